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
#include "ipchange/ipchange.hpp"

using namespace std::chrono_literals;

namespace vorn::ipchange {

namespace {

constexpr auto kRestartLimit = std::chrono::seconds(5min);

// $@ the command; its output is collected in a file and printed when it has ended.
constexpr const char* kForeground =
    "t=$(mktemp /tmp/vorn-restart.XXXXXX) || exit 1; \"$@\" </dev/null >\"$t\" 2>&1; rc=$?; cat -- \"$t\"; "
    "rm -f -- \"$t\"; exit $rc";

const StepKind kRestartKind{"[重启服务]", "重启完成", "", false, std::chrono::seconds(kRestartLimit)};

// A foreground restart: the row's command as the arguments of kForeground.
Result<CommandLine> foreground(const RestartStep& row) {
  auto line = shellLine("sudo bash -c {} vorn-restart", cmd::quoted(CommandLine::literal(kForeground)));
  if (line) line->append(CommandLine::literal(row.Command));
  return line;
}

// A cluster restart: the row's command as a whole detached in the root login shell, its output in
// the row's log file. The command and the log file are the table's own text: no value passes
// through the login shell.
Result<CommandLine> detached(const RestartStep& row) {
  auto inner = shellLine("nohup bash -c {} > {} 2>&1 < /dev/null &",
                         cmd::quoted(CommandLine::literal(row.Command)), cmd::path(row.LogFile));
  if (!inner) return inner;
  return shellLine("sudo -i bash -c {}", cmd::quoted(*inner));
}

constexpr RestartStep kSteps[] = {
    {"5.1", "重启 SBC Cluster 服务", "SBC", "/etc/init.d/clusterservice restart", 5, &foreground},
    {"5.2", "重启 Proxy Cluster 服务", "Proxy", "/etc/init.d/clusterservice restart", 5, &foreground},
    {"5.3", "重启 DM Server", "CM", "/etc/init.d/dm_server restart", 10, &foreground},
    {"5.4", "重启 Java（SBC）", "SBC", "/home/env/java/start_java.sh", 10, &foreground},
    {"5.5", "重启 Java（Hub）", "Hub", "/home/env/java/start_java.sh", 10, &foreground},
    {"5.6", "等待 PCE 启动", "", "sleep 60", 60},
    {"5.7", "重启 SBC Cluster", "SBC", "/home/env/stop_cluster.sh && /home/env/start_cluster.sh", 10,
     &detached, "/tmp/sbc_restart.log"},
    {"5.8", "重启 Proxy Cluster", "Proxy", "/home/env/stop_cluster.sh && /home/env/start_cluster.sh", 10,
     &detached, "/tmp/proxy_restart.log"},
};

std::span<const RestartStep> steps() {
  return kSteps;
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

StepResult runRestart(std::string_view id, const StepInput& input) {
  logf("[重启服务] 开始执行步骤: {}", id);
  const RestartStep* s = findStep(steps(), id);
  if (!s) return unknownStep(kRestartKind, id);
  StepResult r = beginStep(kRestartKind, headOf(*s));
  if (s->Server.empty()) {
    logf("[重启服务] 等待 PCE 启动 {} 秒", s->WaitSec);
    input.env.pause(std::chrono::seconds(s->WaitSec));
    r.Command = std::string(s->Command);
    r.Complete(true, "等待完成", "");
    logf("[重启服务] 等待完成: {}", s->ID);
    return r;
  }
  auto line = s->Line(*s);
  if (!line) {
    refusedLine(kRestartKind, r, line.error());
    return r;
  }
  if (!s->LogFile.empty())
    logf("[重启服务] 使用 root 环境后台执行并记录日志到 {}: {}", s->LogFile, line->shown());
  r.Command = line->shown();
  logf("[重启服务] 执行命令: {}", r.Command);
  withConnection(input, s->Server, kRestartKind, r, [&](ssh::Executor& exec) {
    logText("[重启服务] ⏳ 正在执行命令，等待远程服务器响应...");
    ssh::CommandResult out = runLine(exec, StdinCommand{*line, {}}, kRestartKind.limit);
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
    r.Complete(true, std::string(kRestartKind.success), output);
    // the pause comes after the result is complete, before the connection closes; the call
    // returns after it
    if (s->WaitSec > 0) input.env.pause(std::chrono::seconds(s->WaitSec));
  });
  return r;
}

StepResult refused(std::string_view id, const Error& why) {
  return refusedStep(kRestartKind, steps(), id, why);
}

}  // namespace

std::vector<RestartStep> GetRestartSteps() {
  return {std::begin(kSteps), std::end(kSteps)};
}

StepResult ExecuteRestartStep(std::string_view stepID, const IPChangeConfig& config, const Environment& env) {
  StepInput input(config, env);
  return runChangingOne(
      config, stepID, [&](std::string_view id) { return runRestart(id, input); }, refused);
}

std::vector<StepResult> RestartAllServices(const IPChangeConfig& config, const Environment& env) {
  std::vector<std::string_view> ids;
  for (const auto& s : kSteps) ids.push_back(s.ID);
  StepInput input(config, env);
  return runChangingEach(
      config, ids, [&](std::string_view id) { return runRestart(id, input); }, refused);
}

}  // namespace vorn::ipchange
