// The connection and command operations: each opens its own connection and closes it before it
// answers.
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/call.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/step_record.hpp"
#include "core/text.hpp"
#include "ssh/executor.hpp"
#include "ssh/jumphost.hpp"

namespace vorn {

namespace {

// What of a command's output goes to the journal: its end (the journal keeps the last 4 KiB; the
// masking that follows is a regular expression, which must not see megabytes).
std::string_view journalTail(std::string_view output) {
  constexpr size_t kKept = 8 * 1024;
  return output.size() > kKept ? output.substr(output.size() - kKept) : output;
}

}  // namespace

SSHTestResult App::TestSSHConnection(const ServerConfig& server) {
  logf("[SSH] 测试SSH连接: {}:{}", server.PublicIP, server.SSHPort);
  SSHTestResult result = ssh::TestConnection(server);
  if (result.Success) {
    logf("[SSH] ✓ 连接成功: {}", server.PublicIP);
  } else {
    logf("[SSH] ✗ 连接失败: {} - {}", server.PublicIP, result.Error);
  }
  return result;
}

Result<std::string> App::ExecuteCommand(const ServerConfig& server, const std::string& command) {
  // The login password has no business in the log either, should the command carry it.
  std::vector<std::string> secrets;
  if (!server.SSHPassword.empty()) secrets.push_back(server.SSHPassword);
  if (!server.SudoPassword.empty()) secrets.push_back(server.SudoPassword);
  const SecretSet hidden(secrets);
  const std::string shown = maskCredentials(hidden.hideCommand(command));
  logf("[SSH] 执行命令: {} - {}", server.PublicIP, shown);
  // the operator's commands of one program make one run
  auto change = beginChange(journal::RunKind::Commands, "", "ExecuteCommand", server.PublicIP);
  if (!change) return fail(change.error());
  auto start = std::chrono::steady_clock::now();
  steprec::stepStarted({"command", "执行命令", {}, shown});
  ssh::CommandResult r;
  {
    StreamOutput live;  // a followed call sees the output as it comes
    r = ssh::ExecuteCommand(server, command);
  }
  steprec::noteCommand(shown, r.exitStatus);
  steprec::stepEnded({"command",
                      "执行命令",
                      {},
                      shown,
                      r.ok(),
                      {},
                      maskCredentials(hidden.hide(journalTail(r.output))),
                      r.error ? maskCredentials(hidden.hide(r.error->text())) : std::string(),
                      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()});
  if (r.error) {
    logf("[SSH] ✗ 命令执行失败: {}", *r.error);
    return fail(
        Error(hidden.hide(r.error->text())));  // the output of a failed command does not reach the page
  }
  logText("[SSH] ✓ 命令执行成功");
  // the login's passwords stay out of the answer too, wherever the output holds them; and the answer
  // stays within twice the output limit once encoded (60 MiB of control bytes would be 360 MiB of
  // JSON; text, newlines and all, never reaches twice its size)
  return withinEncodedLimit(hidden.hide(r.output), 2 * ssh::limits().outputLimit);
}

Result<std::map<std::string, std::string>> App::GetServerInfo(const ServerConfig& server) {
  logf("[SSH] 获取服务器信息: {}", server.PublicIP);
  auto executor = ssh::NewExecutor(server);
  if (!executor) {
    logf("[SSH] ✗ 创建SSH执行器失败: {}", executor.error());
    return fail(wrapf(executor.error(), "failed to create SSH executor"));
  }
  auto info = (*executor)->GetHostInfo();
  if (!info) {
    logf("[SSH] ✗ 获取服务器信息失败: {}", info.error());
  } else {
    logText("[SSH] ✓ 获取服务器信息成功");
  }
  (void)(*executor)->Close();
  return info;
}

namespace {

// The advice shown with a failed jump-host connection, from the words of the error.
std::string jumpFailureMessage(const std::string& error) {
  if (error.find("connection refused") != std::string::npos ||
      error.find("Connection refused") != std::string::npos)
    return "Connection refused: check that the Hub SSH port is open and reachable from ORV";
  if (error.find("no route to host") != std::string::npos)
    return "No route to host: check the Hub internal IP address";
  if (error.find("authentication") != std::string::npos)
    return "Authentication failed: check Hub SSH credentials";
  return "Connection failed: unable to reach Hub via jumphost";
}

}  // namespace

SSHTestResult App::TestHubConnectionViaJumphost(const ServerConfig& cm, const std::string& hubIP,
                                                std::int64_t hubPort, const std::string& hubUser,
                                                const std::string& hubPassword) {
  logf("[Hub] 通过ORV跳板机测试Hub连接: ORV={}, Hub={}:{}", cm.PublicIP, hubIP, hubPort);
  auto client = ssh::NewJumpHostClient({cm.PublicIP, portNumber(cm.SSHPort), cm.SSHUser, cm.SSHPassword},
                                       {hubIP, portNumber(hubPort), hubUser, hubPassword});
  if (!client) {
    logf("[Hub] ✗ 跳板机连接失败: {}", client.error());
    std::string text = client.error().text();
    return SSHTestResult{false, jumpFailureMessage(text), text, ""};
  }
  if (auto st = (*client)->Test(); !st) {
    logf("[Hub] ✗ Hub连接测试失败: {}", st.error());
    (void)(*client)->Close();
    return SSHTestResult{false, "Hub connection test failed: check SSH credentials", st.error().text(), ""};
  }
  std::string hostname;
  if (auto info = (*client)->GetHostInfo(); info) {
    if (auto it = info->find("hostname"); it != info->end()) hostname = it->second;
  }
  logf("[Hub] ✓ Hub连接测试成功: {}", hostname);
  (void)(*client)->Close();
  return SSHTestResult{true, "Connected! Host: " + hostname, "", "Hostname: " + hostname};
}

}  // namespace vorn
