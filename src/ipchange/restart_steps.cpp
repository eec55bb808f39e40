// The restart phase: the cluster's services started again in a fixed order, each step followed by
// its pause. A restart whose command fails still counts as done (the failure is logged and shown
// in the output); only an unknown step or an unreachable server fails a step.
//
// Every command returns: the foreground restarts run with their standard streams in a log file on
// the server (a daemon they start cannot hold the connection's channel open) under a time limit,
// and the log is printed afterwards; the two cluster restarts run detached in the background in a
// root login shell, stop and start together, with their output in their log file.
#include <chrono>
#include <thread>

#include "core/log.hpp"
#include "core/text.hpp"
#include "ipchange/config_check.hpp"
#include "ipchange/ipchange.hpp"

using namespace std::chrono_literals;

namespace vorn::ipchange {

namespace {

constexpr auto kRestartLimit = std::chrono::seconds(5min);

// $@ the command; its output is collected in a file and printed when it has ended.
constexpr const char* kForeground =
    "t=$(mktemp /tmp/vorn-restart.XXXXXX) || exit 1; \"$@\" </dev/null >\"$t\" 2>&1; rc=$?; cat -- \"$t\"; "
    "rm -f -- \"$t\"; exit $rc";

constexpr RestartStep kSteps[] = {
    {"5.1", "重启 SBC Cluster 服务", "SBC", "/etc/init.d/clusterservice restart", 5},
    {"5.2", "重启 Proxy Cluster 服务", "Proxy", "/etc/init.d/clusterservice restart", 5},
    {"5.3", "重启 DM Server", "CM", "/etc/init.d/dm_server restart", 10},
    {"5.4", "重启 Java（SBC）", "SBC", "/home/env/java/start_java.sh", 10},
    {"5.5", "重启 Java（Hub）", "Hub", "/home/env/java/start_java.sh", 10},
    {"5.6", "等待 PCE 启动", "", "sleep 60", 60},
    {"5.7", "重启 SBC Cluster", "SBC", "/home/env/stop_cluster.sh && /home/env/start_cluster.sh", 10},
    {"5.8", "重启 Proxy Cluster", "Proxy", "/home/env/stop_cluster.sh && /home/env/start_cluster.sh", 10},
};

// The two cluster restarts: the pair as a whole detached in the root login shell, both scripts'
// output in the step's log. Fixed lines: no value passes through the login shell.
constexpr char kSBCCluster[] =
    "sudo -i bash -c 'nohup bash -c '\\''/home/env/stop_cluster.sh && /home/env/start_cluster.sh'\\'' > "
    "/tmp/sbc_restart.log 2>&1 < /dev/null &'";
constexpr char kProxyCluster[] =
    "sudo -i bash -c 'nohup bash -c '\\''/home/env/stop_cluster.sh && /home/env/start_cluster.sh'\\'' > "
    "/tmp/proxy_restart.log 2>&1 < /dev/null &'";

// The line of a step that runs a command.
CommandLine restartLine(const RestartStep& s, std::string& logFile) {
  if (s.ID == "5.7") {
    logFile = "/tmp/sbc_restart.log";
    return CommandLine::literal(kSBCCluster);
  }
  if (s.ID == "5.8") {
    logFile = "/tmp/proxy_restart.log";
    return CommandLine::literal(kProxyCluster);
  }
  CommandLine line =
      *shellLine("sudo bash -c {} vorn-restart", cmd::quoted(CommandLine::literal(kForeground)));
  line.append(CommandLine::literal(s.Command));
  return line;
}

void logOutput(std::string_view id, const std::string& output) {
  if (output.empty()) {
    logText("[重启服务] ⚠️ 命令无输出");
    return;
  }
  logf("[重启服务] ===== SSH 输出开始 (步骤 {}) =====", id);
  auto pieces = splitOn(output, "\n");
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (!trimSpace(pieces[i]).empty()) logf("[重启服务] [输出-{}] {}", i + 1, pieces[i]);
  }
  logf("[重启服务] ===== SSH 输出结束 (步骤 {}) =====", id);
}

StepResult runRestart(std::string_view id, const IPChangeConfig& c, const Environment& env) {
  logf("[重启服务] 开始执行步骤: {}", id);
  const RestartStep* s = nullptr;
  for (const auto& row : kSteps)
    if (row.ID == id) s = &row;
  if (!s) {
    logf("[重启服务] 步骤不存在: {}", id);
    StepResult r = StepResult::Start(std::string(id));
    r.Complete(false, "步骤不存在", "");
    return r;
  }
  logf("[重启服务] {} - {} (服务器: {})", s->ID, s->Name, s->Server);
  StepResult r = StepResult::Start(std::string(s->ID), std::string(s->Name), std::string(s->Server));
  if (s->Server.empty()) {
    logf("[重启服务] 等待 PCE 启动 {} 秒", s->WaitSec);
    env.pause(std::chrono::seconds(s->WaitSec));
    r.Command = std::string(s->Command);
    r.Complete(true, "等待完成", "");
    logf("[重启服务] 等待完成: {}", s->ID);
    return r;
  }
  std::string logFile;
  CommandLine line = restartLine(*s, logFile);
  if (!logFile.empty()) logf("[重启服务] 使用 root 环境后台执行并记录日志到 {}: {}", logFile, line.shown());
  r.Command = line.shown();
  logf("[重启服务] 执行命令: {}", r.Command);
  auto exec = env.connect(selectServer(c, s->Server));
  if (!exec) {
    logf("[重启服务] SSH 连接失败: {}", exec.error());
    r.Complete(false, "SSH 连接失败", "", exec.error());
    return r;
  }
  ExecutorCloser closer{exec->get()};
  logText("[重启服务] ⏳ 正在执行命令，等待远程服务器响应...");
  ssh::CommandResult out = runLine(**exec, StdinCommand{line, {}}, kRestartLimit);
  logOutput(s->ID, out.output);
  std::string output = out.output;
  if (out.error) {
    logf("[重启服务] ⚠️ 执行完成（有错误但继续）: {}", *out.error);
    logf("[重启服务] 错误详情: {}", out.error->text());
    if (!output.empty() && output.back() != '\n') output += '\n';
    output += endingNote(out);
  } else {
    logf("[重启服务] ✅ 执行成功: {}", s->ID);
  }
  r.Complete(true, "重启完成", output);
  // the pause comes after the result is complete; the call returns after it
  if (s->WaitSec > 0) env.pause(std::chrono::seconds(s->WaitSec));
  return r;
}

StepResult refused(std::string_view id, const Error& why) {
  logf("[重启服务] 开始执行步骤: {}", id);
  logf("[重启服务] 配置无效，未执行: {}", why);
  StepResult r = StepResult::Start(std::string(id));
  for (const auto& row : kSteps)
    if (row.ID == id) r = StepResult::Start(std::string(id), std::string(row.Name), std::string(row.Server));
  r.Complete(false, "配置无效", "", why);
  return r;
}

}  // namespace

std::vector<RestartStep> GetRestartSteps() {
  return {std::begin(kSteps), std::end(kSteps)};
}

StepResult ExecuteRestartStep(std::string_view stepID, const IPChangeConfig& config, const Environment& env) {
  if (auto st = checkConfig(config); !st) return refused(stepID, st.error());
  ChangeLock lock(config.CMServer);
  return runRestart(stepID, config, env);
}

std::vector<StepResult> RestartAllServices(const IPChangeConfig& config, const Environment& env) {
  std::vector<std::string_view> ids;
  for (const auto& s : kSteps) ids.push_back(s.ID);
  return runChangingEach(
      config, ids, [&](std::string_view id) { return runRestart(id, config, env); }, refused);
}

}  // namespace vorn::ipchange
