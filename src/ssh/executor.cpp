#include "ssh/executor.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/console.hpp"
#include "core/settings.hpp"
#include "ssh/client.hpp"
#include "ssh/detail/connection.hpp"
#include "ssh/jumphost.hpp"

namespace vorn::ssh {

namespace {

Limits fromSettings() {
  Limits l;
  auto s = Settings::load();
  if (!s) return l;  // unreadable settings: the defaults (the page reports the file where it reads it)
  if (auto t = s->commandTimeout()) l.command = *t;
  if (auto n = s->outputLimit()) l.outputLimit = *n;
  return l;
}

std::mutex limitsMu;
std::optional<Limits> current;

}  // namespace

Limits limits() {
  std::lock_guard lock(limitsMu);
  if (!current) current = fromSettings();
  return *current;
}

void setLimits(const Limits& l) {
  std::lock_guard lock(limitsMu);
  current = l;
}

std::vector<CommandResult> ExecuteReads(Executor& exec, std::span<const std::string> commands,
                                        std::chrono::nanoseconds limit) {
  std::vector<CommandResult> results(commands.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i; (i = next.fetch_add(1)) < commands.size();) results[i] = exec.Execute(commands[i], limit);
  };
  // The connection opens at most detail::kMaxSessions channels at once and queues the rest: more
  // callers than that would only wait there.
  size_t helpers = std::min<size_t>(commands.size(), detail::kMaxSessions) - (commands.empty() ? 0 : 1);
  std::vector<std::jthread> threads;
  threads.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the commands still all run, on the threads there are
    }
  }
  work();
  threads.clear();  // joins
  return results;
}

Result<std::unique_ptr<Executor>> NewExecutor(const ServerConfig& server) {
  if (server.Type == kServerTypeHub && server.JumpHost) {
    // The jump host is always reached at its public address, the Hub behind it at its private one.
    const ServerConfig& jump = *server.JumpHost;
    auto c =
        NewJumpHostClient({jump.PublicIP, portNumber(jump.SSHPort), jump.SSHUser, jump.SSHPassword},
                          {server.PrivateIP, portNumber(server.SSHPort), server.SSHUser, server.SSHPassword});
    if (!c) return fail(c.error());
    return std::unique_ptr<Executor>(std::move(*c));
  }
  const std::string& host = server.PublicIP.empty() ? server.PrivateIP : server.PublicIP;
  auto c = NewClient(host, portNumber(server.SSHPort), server.SSHUser, server.SSHPassword);
  if (!c) return fail(c.error());
  return std::unique_ptr<Executor>(std::move(*c));
}

SSHTestResult TestConnection(const ServerConfig& server) {
  tracef("[TestConnection] 开始测试连接: Type={}, IP={}, Port={}, User={}", server.Type, server.PublicIP,
         server.SSHPort, server.SSHUser);
  traceLine("[TestConnection] 创建SSH执行器...");
  auto exec = NewExecutor(server);
  if (!exec) {
    tracef("[TestConnection] 创建执行器失败: {}", exec.error().text());
    return {false, "Failed to create SSH connection", exec.error().text(), ""};
  }
  Executor& e = **exec;
  SSHTestResult result;
  traceLine("[TestConnection] 执行连接测试...");
  if (auto st = e.Test(); !st) {
    tracef("[TestConnection] 连接测试失败: {}", st.error().text());
    result = {false, "SSH connection test failed", st.error().text(), ""};
  } else {
    traceLine("[TestConnection] 连接成功，获取主机信息...");
    auto info = e.GetHostInfo();
    if (!info) {
      tracef("[TestConnection] 获取主机信息失败: {}", info.error().text());
      result = {true, "Connection successful, but failed to get host info", "", ""};
    } else {
      traceLine("[TestConnection] 测试完成，构建结果...");
      std::string details;
      if (auto it = info->find("hostname"); it != info->end()) details += "Hostname: " + it->second + "\n";
      if (auto it = info->find("os"); it != info->end()) details += "OS: " + it->second + "\n";
      if (auto it = info->find("kernel"); it != info->end()) details += "Kernel: " + it->second + "\n";
      result = {true, "SSH connection successful", "", details};
    }
  }
  (void)e.Close();
  return result;
}

CommandResult ExecuteCommand(const ServerConfig& server, const std::string& command) {
  auto exec = NewExecutor(server);
  if (!exec) return CommandResult::connectionError(exec.error());
  CommandResult r = (*exec)->Execute(command, limits().command);
  (void)(*exec)->Close();
  return r;
}

}  // namespace vorn::ssh
