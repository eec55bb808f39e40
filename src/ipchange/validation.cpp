// The validation after an IP change: on each of the four servers, every service of its table is
// looked for as a running process and as a listening TCP port. Nothing changes on a server.
#include <chrono>
#include <functional>

#include "cluster/services.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "ipchange/ipchange.hpp"
#include "platform/platform.hpp"

using namespace std::chrono_literals;

namespace vorn::ipchange {

namespace {

// Bounds one remote command, not a whole check: a check that runs both its commands may take twice
// this.
constexpr auto kCheckLimit = std::chrono::seconds(30s);

// A server kind's service table (cluster/services.hpp) as the checks to make.
std::vector<ValidationCheckItem> checksOf(std::span<const cluster::Service> services) {
  // Each row starts as not passed, with empty message fields; checkProcessAndPort fills these in
  // on its own copy.
  std::vector<ValidationCheckItem> checks;
  for (const auto& s : services) checks.push_back({s.name, s.process, s.ports, s.least, false, "", ""});
  return checks;
}

// RFC 3339 local time to the second: 2025-03-15T10:22:33+08:00
std::string secondsStamp(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm = platform::localTime(secs);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The offset is asked for the same instant as the local time, so the two agree across a daylight
  // saving change.
  long off = platform::utcOffset(secs);
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is kept apart first because division and remainder of a negative offset would give
  // negative parts. For example, -12600 seconds becomes '-' and 12600, which prints as -03:30.
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

// What one validate call works on. The record is held by reference, so the configuration must
// outlive the table; the callers below build the table as a temporary for the length of the call.
struct ServerTable {
  const char* type;
  const ServerConfig& record;
  std::string name;
  std::vector<ValidationCheckItem> checks;
};

std::vector<ValidationCheckItem> checkAll(ssh::Executor& executor,
                                          const std::vector<ValidationCheckItem>& checks);

ServerValidationResult validate(const ServerTable& t, const Environment& env) {
  logf("[验证] 开始验证 {} 服务器", t.type);
  auto start = std::chrono::system_clock::now();
  ServerValidationResult r;
  r.ServerType = t.type;
  r.ServerName = t.name;
  r.Success = true;
  r.StartTime = secondsStamp(start);
  auto finish = [&] {
    auto end = std::chrono::system_clock::now();
    r.EndTime = secondsStamp(end);
    r.Duration = std::chrono::duration_cast<std::chrono::seconds>(end - start).count();
  };
  // The validation only reads: a connection lost while it read is replaced once, and the server
  // read again on the new one.
  for (int attempt = 0;; ++attempt) {
    bool lost = false;
    withExecutor(
        env.connect(t.record),
        [&](const Error& why) {
          logf("[验证] {} SSH 连接失败: {}", t.type, why);
          r.Success = false;
          r.Summary = fmt::format("SSH 连接失败: {}", why);
          finish();
        },
        [&](ssh::Executor& exec) {
          std::vector<ValidationCheckItem> items = checkAll(exec, t.checks);
          if (attempt == 0 && !exec.Alive()) {
            lost = true;
            return;
          }
          size_t passed = 0;
          for (auto& done : items) {
            if (done.Success) {
              ++passed;
            } else {
              r.Success = false;
            }
            r.Items.push_back(std::move(done));
          }
          finish();
          r.Summary = fmt::format("{} 验证完成: {}/{} 项通过", t.type, passed, t.checks.size());
          logf("[验证] {}", r.Summary);
        });
    if (!lost) return r;
    logf("[验证] {} 连接中断，在新连接上重新验证", t.type);
  }
}

}  // namespace

std::vector<ValidationCheckItem> GetCMValidationChecks() {
  return checksOf(cluster::cmServices());
}

std::vector<ValidationCheckItem> GetSBCValidationChecks() {
  return checksOf(cluster::sbcServices());
}

namespace {

// A check's two reads: how many processes of its name run, and how many of their sockets listen on
// one of its ports.
struct CheckReads {
  Result<CommandLine> running, listening;
};
CheckReads readsOf(const ValidationCheckItem& check) {
  return {shellLine("ps -ef | grep {} | grep -v grep | wc -l", cmd::word(check.Process)),
          shellLine("sudo netstat -ntlp 2>/dev/null | grep {} | grep -E {} | wc -l", cmd::word(check.Process),
                    cmd::word(check.Ports))};
}

using Read = std::function<ssh::CommandResult()>;

// The check's verdict from its reads (the port is read only for a process that runs).
ValidationCheckItem judge(ValidationCheckItem check, const Read& readRunning, const Read& readListening) {
  logf("[验证] 检查 {} (进程: {}, 端口: {})", check.Name, check.Process, check.Ports);
  ssh::CommandResult running = readRunning();
  if (running.error) {
    check.Success = false;
    check.MessageKey = "processCheckFailed";
    check.Message = fmt::format("进程检查失败: {}", *running.error);
    logf("[验证] {} - 进程检查失败: {}", check.Name, *running.error);
    return check;
  }
  if (trimSpace(running.output) == "0") {
    check.Success = false;
    check.MessageKey = "processNotRunning";
    check.Message = fmt::format("进程 {} 未运行", check.Process);
    logf("[验证] {} - 进程未运行", check.Name);
    return check;
  }
  ssh::CommandResult listening = readListening();
  if (listening.error) {
    check.Success = false;
    check.MessageKey = "portCheckFailed";
    check.Message = fmt::format("端口检查失败: {}", *listening.error);
    logf("[验证] {} - 端口检查失败: {}", check.Name, *listening.error);
    return check;
  }
  std::string_view count = trimSpace(listening.output);
  if (count == "0" || count.empty()) {
    check.Success = false;
    check.MessageKey = "portNotListening";
    check.Message = fmt::format("进程运行正常，但端口 {} 未监听", check.Ports);
    logf("[验证] {} - 端口未监听", check.Name);
    return check;
  }
  check.Success = true;
  check.MessageKey = "checkPassed";
  check.Message = fmt::format("进程运行正常，端口 {} 已监听", check.Ports);
  logf("[验证] {} - 检查通过", check.Name);
  return check;
}

// A read run on its own session (a line that could not be built: its error).
Read alone(ssh::Executor& executor, const Result<CommandLine>& line) {
  return [&executor, &line] {
    if (line) return executor.ExecuteWithTimeout(*line, kCheckLimit);
    ssh::CommandResult r;
    r.error = line.error();
    return r;
  };
}

// Every check of a server: all their reads in one session where the server can run them so (each
// with its own output, status and limit), else one session per read as a check alone makes them.
std::vector<ValidationCheckItem> checkAll(ssh::Executor& executor,
                                          const std::vector<ValidationCheckItem>& checks) {
  std::vector<CheckReads> reads;
  std::vector<std::string> lines;
  bool built = true;
  for (const auto& check : checks) {
    reads.push_back(readsOf(check));
    built = built && reads.back().running && reads.back().listening;
    if (built) {
      lines.push_back(reads.back().running->sent());
      lines.push_back(reads.back().listening->sent());
    }
  }
  std::vector<ValidationCheckItem> done;
  auto batch = built ? ssh::ExecuteReadsInOneSession(executor, lines, kCheckLimit)
                     : Result<std::vector<ssh::CommandResult>>(fail(Error("a read could not be built")));
  for (size_t i = 0; i < checks.size(); ++i) {
    if (batch) {
      auto given = [&](size_t at) -> Read { return [&batch, at] { return (*batch)[at]; }; };
      done.push_back(judge(checks[i], given(2 * i), given(2 * i + 1)));
    } else {
      done.push_back(
          judge(checks[i], alone(executor, reads[i].running), alone(executor, reads[i].listening)));
    }
  }
  return done;
}

}  // namespace

ValidationCheckItem checkProcessAndPort(ssh::Executor& executor, ValidationCheckItem check) {
  CheckReads reads = readsOf(check);
  return judge(std::move(check), alone(executor, reads.running), alone(executor, reads.listening));
}

ServerValidationResult ValidateCM(const IPChangeConfig& c, const Environment& env) {
  return validate({"CM", c.CMServer, c.CMServer.PublicIP, GetCMValidationChecks()}, env);
}

ServerValidationResult ValidateSBC(const IPChangeConfig& c, const Environment& env) {
  return validate({"SBC", c.SBCServer, c.SBCServer.PublicIP, GetSBCValidationChecks()}, env);
}

ServerValidationResult ValidateProxy(const IPChangeConfig& c, const Environment& env) {
  return validate({"Proxy", c.ProxyServer, c.ProxyServer.PublicIP, checksOf(cluster::proxyServices())}, env);
}

ServerValidationResult ValidateHub(const IPChangeConfig& c, const Environment& env) {
  // Named by its private address, unlike the other three servers.
  return validate({"Hub", c.HubServer, c.HubServer.PrivateIP, checksOf(cluster::hubServices())}, env);
}

// The servers are checked one after another, and a failed one does not keep the rest from being
// checked. With three of four passing, Success is false and the summary shows 3/4.
AllValidationResult ValidateAllServers(const IPChangeConfig& c, const Environment& env) {
  logText("[验证] 开始验证所有服务器");
  AllValidationResult all;
  all.Success = true;
  all.Servers["CM"] = ValidateCM(c, env);
  all.Servers["SBC"] = ValidateSBC(c, env);
  all.Servers["Proxy"] = ValidateProxy(c, env);
  all.Servers["Hub"] = ValidateHub(c, env);
  size_t passed = 0;
  for (const auto& [key, r] : all.Servers) passed += r.Success ? 1 : 0;
  if (passed < 4) all.Success = false;
  all.Summary = fmt::format("验证完成: {}/{} 台服务器通过检查", passed, 4);
  logf("[验证] {}", all.Summary);
  return all;
}

}  // namespace vorn::ipchange
