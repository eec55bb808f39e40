// The restart phase: the cluster's services started again in a fixed order, each step followed by
// its pause. A restart whose command fails still counts as done (the failure is logged and shown
// in the output); only an unknown step or an unreachable server fails a step.
//
// Every command returns: the foreground restarts run with their standard streams in a log file on
// the server (a daemon they start cannot hold the connection's channel open) under a time limit,
// and the log is printed afterwards; the two cluster restarts run detached in the background in a
// root login shell, stop and start together, with their output in their log file, and the step
// then waits (bounded) for that pair to end: the pair leaves its process id beside its log
// (LOG.pid) and, when it ends, its exit status (LOG.status); the step's output is the tail of the
// log and the pair's exit status. A step ends only when its pair has ended, so the phase does too;
// a pair still running when the wait is over fails its step, and while one runs the watchdog is not
// restored (clusterRestartsEnded) and no second pair is started on that server. The log and the
// two files beside it are root's own, made fresh and renamed into place: a name another user made
// first in /tmp refuses the restart before anything starts (cluster/tmp_names.hpp), and what is
// read back is read only from root's own files.
#include <chrono>
#include <thread>

#include "cluster/tmp_names.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "ipchange/ipchange.hpp"
#include "ipchange/steps.hpp"

using namespace std::chrono_literals;

namespace vorn::ipchange {

namespace {

constexpr auto kRestartLimit = std::chrono::seconds(5min);
// The message of a cluster restart refused before it started (its log's name was not free).
constexpr std::string_view kRestartNotStarted = "集群重启未启动";
// How long a step waits for its cluster's stop-and-start pair to end.
constexpr auto kPairWait = std::chrono::seconds(10min);

// The script of a cluster restart, read by the root login shell from standard input after a
// `set -- LOG COMMAND` line (so that nothing passes through that shell's command line): $1 the log
// file, $2 the pair's command.
// Refuses (75) while a pair of this log still runs; refuses (kNameTaken) when the log or a file
// beside it is not absent or root's own (cluster/tmp_names.hpp); else the pair detached, writing
// into a fresh log already renamed into place, LOG.pid its process, LOG.status its exit status once
// it has ended (each a fresh file renamed onto its name).
constexpr const char* kPairStart =
    "log=$1\n"
    "for n in \"$log\" \"$log.pid\" \"$log.status\"; do vorn_may_take \"$n\" f || exit 73; done\n"
    "p=$(cat -- \"$log.pid\" 2>/dev/null)\n"
    "if [ -n \"$p\" ] && [ ! -e \"$log.status\" ] && grep -qsF vorn-cluster-pair \"/proc/$p/cmdline\"; then\n"
    "  echo \"cluster restart still running (pid $p, log $log)\" >&2; exit 75\n"
    "fi\n"
    "rm -f -- \"$log.status\" \"$log.pid\"\n"
    "t=$(vorn_fresh \"$log\" f) && s=$(vorn_fresh \"$log.status\" f) && q=$(vorn_fresh \"$log.pid\" f) &&\n"
    "  exec 3>\"$t\" && vorn_place \"$t\" \"$log\" || { rm -f -- ${t:+\"$t\"} ${s:+\"$s\"} ${q:+\"$q\"}; "
    "exit 73; }\n"
    "nohup bash -c 'bash -c \"$2\"; echo $? > \"$3\"; mv -fT -- \"$3\" \"$1.status\"' "
    "vorn-cluster-pair \"$log\" \"$2\" \"$s\" >&3 2>&1 3>&- < /dev/null &\n"
    "echo $! > \"$q\"; vorn_place \"$q\" \"$log.pid\" || exit 73\n"
    "echo \"cluster restart started (pid $!, log $log)\"\n";

// $1 the log file, $2 seconds at most: waits for the pair's status, then prints the log's tail
// and "(exit status N)"; when the pair still runs (75) or ended without a status (76), the same
// on standard error. Only root's own files are read (vorn_own): a status or a log that another
// user put there is not the pair's.
constexpr const char* kPairWaitScript =
    "log=$1; i=0; pid() { vorn_own \"$log.pid\" && cat -- \"$log.pid\"; }; "
    "while ! vorn_own \"$log.status\" && [ \"$i\" -lt \"$2\" ]; do "
    "p=$(pid); "
    "if [ -z \"$p\" ] || ! kill -0 \"$p\" 2>/dev/null; then sleep 1; break; fi; sleep 1; i=$((i+1)); done; "
    "p=$(pid); "
    "if vorn_own \"$log.status\"; then rc=0; elif [ -n \"$p\" ] && kill -0 \"$p\" 2>/dev/null; then rc=75; "
    "else rc=76; fi; [ $rc = 0 ] || exec 1>&2; "
    "echo \"----- $log -----\"; if vorn_own \"$log\"; then tail -n 20 -- \"$log\" 2>&1; "
    "else vorn_may_take \"$log\" f 2>&1; fi; "
    "case $rc in 0) echo \"(exit status $(cat -- \"$log.status\"))\" ;; "
    "75) echo \"(still running after $2 s, pid $p)\" ;; *) echo '(ended without an exit status)' ;; esac; "
    "exit $rc";

// $1 the log file: "running PID SECONDS" while a pair of this log runs, nothing otherwise.
constexpr const char* kPairCheck =
    "log=$1; vorn_own \"$log.pid\" || exit 0; p=$(cat -- \"$log.pid\" 2>/dev/null) || exit 0; "
    "[ -n \"$p\" ] || exit 0; "
    "! vorn_own \"$log.status\" || exit 0; grep -qsF vorn-cluster-pair \"/proc/$p/cmdline\" || exit 0; "
    "echo \"running $p $(( $(date +%s) - $(stat -c %Y -- \"$log.pid\") ))\"";

// $@ the command; its output is collected in a file and printed when it has ended.
constexpr const char* kForeground =
    "t=$(mktemp /tmp/vorn-restart.XXXXXX) || exit 1; \"$@\" </dev/null >\"$t\" 2>&1; rc=$?; cat -- \"$t\"; "
    "rm -f -- \"$t\"; exit $rc";

const StepKind kRestartKind{"[重启服务]", "重启完成", "", false, std::chrono::seconds(kRestartLimit)};

// A foreground restart: the row's command as the arguments of kForeground.
Result<StdinCommand> foreground(const RestartStep& row) {
  auto line = shellLine("sudo bash -c {} vorn-restart", cmd::quoted(CommandLine::literal(kForeground)));
  if (!line) return fail(line.error());
  line->append(CommandLine::literal(row.Command));
  return StdinCommand{std::move(*line), {}};
}

// A cluster restart: kPairStart in the root login shell, read from standard input together with
// its two arguments (the row's log file and command, quoted by the builder), so that the login
// shell's command line carries no value at all.
Result<StdinCommand> detached(const RestartStep& row) {
  auto args = shellLine("set -- {} {}", cmd::path(row.LogFile), cmd::word(row.Command));
  if (!args) return fail(args.error());
  return StdinCommand{CommandLine::literal("sudo -i bash -s"),
                      args->sent() + "\n" + cluster::withTmpNames(kPairStart)};
}

// The wait for a detached row's pair.
Result<CommandLine> pairWait(const RestartStep& row) {
  return shellLine("sudo bash -c {} vorn-cluster-wait {} {}",
                   cmd::quoted(CommandLine::literal(cluster::withTmpNames(kPairWaitScript))),
                   cmd::path(row.LogFile), cmd::number(kPairWait.count()));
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
    logf("[重启服务] 使用 root 环境后台执行并记录日志到 {}: {}", s->LogFile, line->line.shown());
  r.Command = line->line.shown();
  logf("[重启服务] 执行命令: {}", r.Command);
  withConnection(input, s->Server, kRestartKind, r, [&](ssh::Executor& exec) {
    logText("[重启服务] ⏳ 正在执行命令，等待远程服务器响应...");
    ssh::CommandResult out = runLine(exec, *line, kRestartKind.limit);
    logOutput(s->ID, out.output);
    std::string output = out.output;
    auto addLine = [&](const std::string& more) {
      if (!output.empty() && output.back() != '\n') output += '\n';
      output += more;
    };
    if (!s->LogFile.empty()) {
      // a detached pair: the step ends when the pair has ended
      if (out.exitStatus && *out.exitStatus == 75) {
        logf("[重启服务] ✗ 集群重启仍在进行，未再次启动: {}", s->ID);
        r.Complete(false, std::string(kRestartRunning), output,
                   errorf("a cluster restart on this server is still running ({})", s->LogFile));
        return;
      }
      if (out.exitStatus && *out.exitStatus == cluster::kNameTaken) {
        // the log's name (or one beside it) was another user's: nothing was started
        std::string why(trimSpace(out.errorOutput));
        logf("[重启服务] ✗ 集群重启未启动: {}", why);
        r.Complete(false, std::string(kRestartNotStarted), output, Error(why));
        return;
      }
      if (!out.error) {
        auto wait = pairWait(*s);
        if (!wait) {
          r.Complete(false, std::string(kRestartRunning), output, wait.error());
          return;
        }
        logf("[重启服务] ⏳ 等待集群重启结束（最长 {} 秒）: {}", kPairWait.count(), s->LogFile);
        out = runLine(exec, StdinCommand{*wait, {}}, kPairWait + 1min);
        logOutput(s->ID, out.output);
        addLine(out.output);
        bool endedWithoutStatus = out.exitStatus && *out.exitStatus == 76;
        if (out.error && !endedWithoutStatus) {
          logf("[重启服务] ✗ 集群重启未在等待时间内结束: {}", *out.error);
          if (!out.exitStatus) addLine(endingNote(out));
          r.Complete(false, std::string(kRestartRunning), output,
                     wrapf(*out.error, "the cluster restart has not ended ({})", s->LogFile));
          return;
        }
        if (auto status = reportedExitStatus(output); status && *status != 0)
          logf("[重启服务] ⚠️ 集群重启结束，退出状态 {}", *status);
      }
    }
    if (out.error) {
      logf("[重启服务] ⚠️ 执行完成（有错误但继续）: {}", *out.error);
      logf("[重启服务] 错误详情: {}", out.error->text());
      addLine(endingNote(out));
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

StepResult refused(std::string_view id, const Error& why, std::string_view message) {
  return refusedStep(kRestartKind, steps(), id, why, message);
}

}  // namespace

std::vector<RestartStep> GetRestartSteps() {
  return {std::begin(kSteps), std::end(kSteps)};
}

StepResult ExecuteRestartStep(std::string_view stepID, const IPChangeConfig& config, const Environment& env) {
  StepInput input(config, env);
  return runChangingOne(
      config, env, kRestartKind.tag, stepID, [&](std::string_view id) { return runRestart(id, input); },
      refused);
}

std::vector<StepResult> RestartAllServices(const IPChangeConfig& config, const Environment& env) {
  std::vector<std::string_view> ids;
  for (const auto& s : kSteps) ids.push_back(s.ID);
  StepInput input(config, env);
  return runChangingEach(
      config, env, kRestartKind.tag, ids, [&](std::string_view id) { return runRestart(id, input); },
      refused);
}

Status clusterRestartsEnded(const StepInput& input) {
  std::vector<std::string> running;
  for (const auto& row : kSteps) {
    if (row.LogFile.empty()) continue;
    auto line = shellLine("sudo bash -c {} vorn-cluster-check {}",
                          cmd::quoted(CommandLine::literal(cluster::withTmpNames(kPairCheck))),
                          cmd::path(row.LogFile));
    if (!line) return fail(line.error());
    // a server that cannot be reached is not looked at here: its own restore step says so
    withExecutor(
        input.env.connect(selectServer(input.config, row.Server)), [](const Error&) {},
        [&](ssh::Executor& e) {
          ssh::CommandResult r = e.ExecuteWithTimeout(*line, std::chrono::seconds(30));
          auto words = splitOn(trimSpace(r.output), " ");
          if (r.error || words.size() != 3 || words[0] != "running") return;
          running.push_back(fmt::format("{} 的集群重启（{}，进程 {}，已运行 {} 秒）", row.Server, row.LogFile,
                                        words[1], words[2]));
        });
  }
  if (running.empty()) return {};
  std::string list;
  for (const auto& r : running) list += (list.empty() ? "" : "；") + r;
  return fail(
      errorf("集群重启仍在进行中：{}。此时启用守护进程会把服务再启动一次，"
             "请等待重启结束（重启步骤会显示其结果）后再恢复守护进程",
             list));
}

}  // namespace vorn::ipchange
