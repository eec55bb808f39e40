#include "ssh/executor.hpp"

#include "core/console.hpp"
#include "ssh/client.hpp"
#include "ssh/jumphost.hpp"

namespace vorn::ssh {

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
  CommandResult r = (*exec)->Execute(command);
  (void)(*exec)->Close();
  return r;
}

}  // namespace vorn::ssh
