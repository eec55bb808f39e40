// The switch to the new addresses: CM, SBC and Proxy must each answer over SSH at the new address,
// as the same server (the key it presents there is the key known for its old address), before the
// records are rewritten. Nothing changes on a server: the only command is "whoami".
#include <chrono>

#include "core/call.hpp"
#include "core/text.hpp"
#include "ipchange/config_check.hpp"
#include "ipchange/ipchange.hpp"
#include "ipchange/runner.hpp"

using namespace std::chrono_literals;

namespace vorn::ipchange {

namespace {

constexpr auto kWhoamiLimit = std::chrono::seconds(30s);

// The new address of the server whose old public address is `old`, or `old` when it is none of
// the three.
std::string movedAddress(const std::string& old, const IPChangeConfig& c) {
  if (old.empty()) return old;
  if (old == c.OldIPs.CM) return c.NewIPs.CM;
  if (old == c.OldIPs.SBC) return c.NewIPs.SBC;
  if (old == c.OldIPs.Proxy) return c.NewIPs.Proxy;
  return old;
}

}  // namespace

IPSwitchResult testNewIPConnection(ServerConfig& server, const std::string& newIP, const std::string& name,
                                   const std::string& oldIP, const Environment& env) {
  IPSwitchResult r{name, oldIP, newIP, false, "", ""};
  ServerConfig moved = server;
  moved.PublicIP = newIP;
  // the key at the new address must be the one known at the old address
  withExecutor(
      env.connectMoved(moved, newIP == oldIP ? std::string() : oldIP),
      [&](const Error& why) {
        r.Error = why.text();
        r.Message = fmt::format("无法连接到 {} 新 IP ({})", name, newIP);
      },
      [&](ssh::Executor& exec) {
        StreamOutput live;  // its output, for a followed call
        ssh::CommandResult who = exec.ExecuteWithTimeout(CommandLine::literal("whoami"), kWhoamiLimit);
        if (who.error) {
          r.Error = who.error->text();
          r.Message = fmt::format("{} 新 IP 连接测试失败", name);
          return;
        }
        r.Success = true;
        r.Message = fmt::format("{} 新 IP 连接成功 (用户: {})", name, trimSpace(who.output));
        server.PublicIP = newIP;
      });
  return r;
}

SwitchOutcome SwitchToNewIP(IPChangeConfig& config, const Environment& env) {
  SwitchOutcome out;
  if (auto st = checkConfig(config); !st) {
    out.error = Error("配置无效", st.error());
    return out;
  }
  struct Target {
    ServerConfig& record;
    const char* name;
    const std::string& newIP;
    const std::string& oldIP;
  };
  Target targets[] = {
      {config.CMServer, "CM", config.NewIPs.CM, config.OldIPs.CM},
      {config.SBCServer, "SBC", config.NewIPs.SBC, config.OldIPs.SBC},
      {config.ProxyServer, "Proxy", config.NewIPs.Proxy, config.OldIPs.Proxy},
  };
  for (auto& t : targets) {
    // a step event for each server's test (its id and name: the server)
    reportStep(t.name, t.name);
    out.results.push_back(testNewIPConnection(t.record, t.newIP, t.name, t.oldIP, env));
    reportStep(t.name, t.name, out.results.back().Success);
    if (!out.results.back().Success) {
      out.error = errorf("{} 新 IP 连接失败: {}", t.name, out.results.back().Error);
      return out;
    }
  }
  config.CMServer.PublicIP = config.NewIPs.CM;
  config.SBCServer.PublicIP = config.NewIPs.SBC;
  config.ProxyServer.PublicIP = config.NewIPs.Proxy;
  // The Hub's jump host follows the server it is (the SBC, or the CM as the Hub expansion uses).
  if (config.HubServer.JumpHost) {
    auto& jump = *config.HubServer.JumpHost;
    jump.PublicIP = movedAddress(jump.PublicIP, config);
  }
  return out;
}

}  // namespace vorn::ipchange
