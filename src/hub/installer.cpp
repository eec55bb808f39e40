#include "hub/installer.hpp"

#include <chrono>
#include <thread>

#include "cluster/tmp_names.hpp"
#include "core/call.hpp"
#include "core/command.hpp"
#include "core/console.hpp"
#include "core/fault.hpp"
#include "core/step_record.hpp"
#include "core/text.hpp"
#include "hub/database.hpp"
#include "hub/install_log.hpp"

namespace vorn::hub {

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kRule(40, '=');

constexpr const char* kSuccessMarkers[] = {"install succ", "check main app run ok"};
constexpr const char* kFailureMarkers[] = {"can't install", "cannot install", "install fail",
                                           "not found ,can't"};
constexpr const char* kInstallFailed = "安装脚本执行失败，请检查前置步骤是否全部成功（如激活配置步骤）";

bool hasSuccessMarker(std::string_view text) {
  for (const char* m : kSuccessMarkers)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

const char* failureMarker(std::string_view text) {
  for (const char* m : kFailureMarkers)
    if (text.find(m) != std::string_view::npos) return m;
  return nullptr;
}

// The result the installer gave last: its log's last line with a marker (a run that printed
// "install succ" and then failed ends with the failure).
std::string_view lastMarkerLine(std::string_view markers) {
  std::string_view last;
  for (std::string_view line : splitOn(markers, "\n"))
    if (hasSuccessMarker(line) || failureMarker(line)) last = line;
  return last;
}

InstallLog& ilog() {
  return InstallLog::instance();
}

constexpr const char* kInstallRunning =
    "安装脚本正在运行中，不能重复启动；请等待其结束，或点击「检查状态」查看进度";
constexpr const char* kStateUnknownEnded =
    "安装状态未知：安装脚本已结束，但日志中没有安装结果标志，请查看日志";
constexpr const char* kStateUnknownLate =
    "安装状态未知：安装脚本已运行超过 30 分钟仍没有安装结果标志，请登录 Hub 检查";

// Reads, as root, what the Hub says of its background installer: whether its log exists, whether
// an installer holds the lock or runs (kInstallerProcess), how long ago the last one started, the log's lines
// that hold a result marker (anywhere in the log: a real installer goes on printing after its result) and the
// log's last lines. A log that is not root's own (another user's file or a link) is not read: the
// script refuses it (cluster::kNameTaken).
constexpr const char* kInstallerState =
    "f=/tmp/pbxhub-install.log\n"
    "vorn_may_take \"$f\" f || exit 73\n"
    "[ -e \"$f\" ] || { echo LOG_NOT_FOUND; exit 0; }\n"
    "flock -n /run/pbxhub-install.lock true 2>/dev/null; echo \"lock=$?\"\n"
    "if vorn_installer_runs; then echo proc=1; else echo proc=0; fi\n"
    "s=$(cat /run/pbxhub-install.started 2>/dev/null); case \"$s\" in ''|*[!0-9]*) s=0 ;; esac\n"
    "echo \"age=$(( $(date +%s) - s ))\"\n"
    "n=$1; shift; m=(); for x in \"$@\"; do m+=(-e \"$x\"); done\n"
    "echo '--- markers'\n"
    "grep -F \"${m[@]}\" -- \"$f\" | tail -n 20\n"
    "echo '--- tail'\n"
    "tail -n \"$n\" -- \"$f\"\n";

// Follows the log as the installer writes it, from its last 30 lines on, every half second, until a
// result line is in it, no installer holds the lock or runs any more, or $1 seconds have passed (the caller
// then looks again). What it prints is the log's text and nothing else: for a followed call it
// goes out as the call's output while it comes. A log emptied by a new start is followed from its
// beginning.
constexpr const char* kFollowLog =
    "export LC_ALL=C\n"
    "f=/tmp/pbxhub-install.log\n"
    "vorn_may_take \"$f\" f || exit 73\n"
    "[ -e \"$f\" ] || exit 0\n"
    "end=$(( $(date +%s) + $1 )); shift; m=(); for x in \"$@\"; do m+=(-e \"$x\"); done\n"
    "b=$(( $(stat -c %s -- \"$f\") - $(tail -n 30 -- \"$f\" | wc -c) )); [ \"$b\" -ge 0 ] || b=0\n"
    "while :; do\n"
    "  over=0\n"
    "  { { flock -n /run/pbxhub-install.lock true && ! vorn_installer_runs; } || grep -qF \"${m[@]}\" -- "
    "\"$f\"; "
    "} 2>/dev/null && over=1\n"
    "  [ \"$(date +%s)\" -lt \"$end\" ] || over=1\n"
    "  s=$(stat -c %s -- \"$f\" 2>/dev/null || echo 0); [ \"$s\" -ge \"$b\" ] || b=0\n"
    "  if [ \"$s\" -gt \"$b\" ]; then tail -c +$((b + 1)) -- \"$f\" | head -c $((s - b)); b=$s; fi\n"
    "  [ \"$over\" = 0 ] || exit 0\n"
    "  sleep 0.5\n"
    "done\n";

// How long one followed look follows the log before it answers.
constexpr std::chrono::seconds kFollowLimit{5 * 60};

struct InstallerState {
  bool logFound = false;
  bool running = false;
  long long age = 0;  // seconds since the last start
  std::string markers;
  std::string tail;
};

Result<InstallerState> readInstallerState(ssh::Executor& hub, int tailLines) {
  auto line = shellLine("sudo bash -c {} installer-state {}",
                        cmd::quoted(CommandLine::literal(std::string(kInstallerProcess) +
                                                         cluster::withTmpNames(kInstallerState))),
                        cmd::number(tailLines));
  if (!line) return fail(line.error());
  std::vector<const char*> markers(std::begin(kSuccessMarkers), std::end(kSuccessMarkers));
  markers.insert(markers.end(), std::begin(kFailureMarkers), std::end(kFailureMarkers));
  for (const char* m : markers) {
    auto word = shellLine("{}", cmd::word(m));
    if (!word) return fail(word.error());
    line->append(*word);
  }
  auto r = hub.ExecuteWithTimeout(*line, kProbeLimit);
  if (r.exitStatus == cluster::kNameTaken) return fail(Error(std::string(trimSpace(r.errorOutput))));
  if (r.error) return fail(*r.error);
  InstallerState st;
  std::string_view out = r.output;
  if (trimSpace(out) == "LOG_NOT_FOUND") return st;
  st.logFound = true;
  constexpr std::string_view kMarkers = "--- markers\n", kTail = "--- tail\n";
  size_t m = out.find(kMarkers);
  size_t t = m == std::string_view::npos ? m : out.find(kTail, m);
  if (t == std::string_view::npos) return fail(errorf("unexpected answer {}", out));
  for (std::string_view head : splitOn(out.substr(0, m), "\n")) {
    head = trimSpace(head);
    if (head == "lock=1" || head == "proc=1") st.running = true;
    if (head.starts_with("age=")) st.age = leadingInt(head.substr(4));
  }
  st.markers = std::string(out.substr(m + kMarkers.size(), t - m - kMarkers.size()));
  st.tail = std::string(out.substr(t + kTail.size()));
  return st;
}

StepResult refusedStep(int number, const std::string& name, const std::string& why) {
  StepResult r;
  r.StepNumber = number;
  r.StepName = name;
  r.Error = why;
  return r;
}

// A step that ended without running a command (a probe said no, or there was nothing to do),
// reported as started and ended at once.
StepResult noted(StepResult r) {
  const std::string id = std::to_string(r.StepNumber);
  steprec::stepStarted({id, r.StepName, "Hub", {}});
  steprec::stepEnded({id, r.StepName, "Hub", {}, r.Success, {}, r.Output, r.Error, 0});
  return r;
}

}  // namespace

HubInstaller::HubInstaller(std::shared_ptr<ssh::Executor> executor, std::vector<std::string> secrets,
                           Pause pause)
    : exec_(std::move(executor)), secrets_(std::move(secrets)), pause_(std::move(pause)) {
  if (!pause_) pause_ = [](std::chrono::seconds s) { (void)pauseFor(s, "等待安装脚本"); };
}

std::string HubInstaller::hide(std::string_view text) const {
  return hideSecrets(text, secrets_);
}

StepResult HubInstaller::ExecuteStep(int number, const std::string& name, const Result<CommandLine>& command,
                                     std::chrono::seconds limit, std::string_view input) {
  std::string shown = command ? command->shown() : std::string();
  ilog().write(kRule);
  ilog().write(fmt::format("步骤 {}: {}", number, name));
  ilog().write(fmt::format("命令: {}", shown), secrets_);
  ilog().write(kRule);
  tracef("[ExecuteStep] ========== 开始执行步骤 {} ==========", number);
  tracef("[ExecuteStep] 步骤名称: {}", name);
  traceLine("[ExecuteStep] 命令: " + hide(shown));

  StepResult r;
  r.StepNumber = number;
  r.StepName = name;
  const std::string id = std::to_string(number);
  steprec::stepStarted({id, name, "Hub", shown});
  auto start = Clock::now();
  if (!command) {
    // refused before anything ran
    r.Error = hide(command.error().text());
    ilog().write(fmt::format("❌ 步骤失败: {}", r.Error));
    tracef("[ExecuteStep] ❌ 步骤 {} 失败: {}", number, r.Error);
  } else {
    ssh::CommandResult out;
    {
      StreamOutput live(secrets_);  // the step's output as it comes, for a followed call
      out = exec_->ExecuteWithTimeout(*command, limit, input);
    }
    steprec::noteCommand(shown, out.exitStatus);
    if (out.error) {
      r.Error = hide(out.error->text());
      ilog().write(fmt::format("❌ 步骤失败: {}", r.Error));
      ilog().write(fmt::format("输出: {}", out.output), secrets_);
      tracef("[ExecuteStep] ❌ 步骤 {} 失败: {}", number, r.Error);
    } else {
      r.Success = true;
      r.Output = hide(out.output);
      ilog().write("✓ 步骤成功");
      ilog().write(fmt::format("输出: {}", r.Output));
      tracef("[ExecuteStep] ✓ 步骤 {} 成功", number);
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ilog().write(fmt::format("耗时: {:.2f} 秒\n", seconds));
  r.Duration = static_cast<std::int64_t>(seconds);
  steprec::stepEnded({id, name, "Hub", shown, r.Success, {}, r.Output, r.Error, seconds});
  return r;
}

std::pair<bool, std::string> checkAlreadyInstalled(ssh::Executor& executor) {
  auto config = executor.ExecuteWithTimeout(
      CommandLine::literal("sudo test -f /home/env/config.ini && echo exists || echo not_found"),
      kProbeLimit);
  std::string c(trimSpace(config.output));
  if (c == "exists") return {true, "/home/env/config.ini already exists"};
  if (config.error || c != "not_found") {
    return {true, "cannot tell whether the Hub is installed: " +
                      (config.error ? config.error->text() : "unexpected answer " + c)};
  }
  auto mount = executor.ExecuteWithTimeout(
      CommandLine::literal("sudo mountpoint -q /mnt/pbxdata && echo mounted || echo not_mounted"),
      kProbeLimit);
  std::string m(trimSpace(mount.output));
  if (m == "mounted") return {true, "/mnt/pbxdata already mounted"};
  if (mount.error || m != "not_mounted") {
    return {true, "cannot tell whether the Hub is installed: " +
                      (mount.error ? mount.error->text() : "unexpected answer " + m)};
  }
  return {false, ""};
}

HubInstaller::RowOutcome HubInstaller::runRow(const InstallStep& row, InstallContext& context) {
  const std::string name = row.name;
  tracef("[HubInstaller] 执行步骤{}: {}", row.number, name);
  // steps on the data disks: refused before anything runs when the disks are not what they must be
  if (row.usesDisks) {
    if (auto st = checkDiskPaths(context.config().Disk1, context.config().Disk2); !st) {
      return {ExecuteStep(row.number, name, fail(st.error()), row.limit)};
    }
  }
  if (row.check) {
    if (auto stop = row.check(context)) {
      switch (stop->kind) {
        case StepStop::Kind::Refused:
          return {ExecuteStep(row.number, name, fail(Error(stop->text)), row.limit)};
        case StepStop::Kind::Blocked:
          return {noted(refusedStep(row.number, name, stop->text))};
        case StepStop::Kind::AlreadyActivated:
          return {noted(refusedStep(row.number, name, stop->text)), true};
        case StepStop::Kind::Skipped: {
          StepResult r;
          r.StepNumber = row.number;
          r.StepName = name;
          r.Success = true;
          r.Output = stop->text;
          return {noted(std::move(r))};
        }
      }
    }
  }
  auto command = row.command(context);
  if (row.background && command) {
    const std::string id = std::to_string(row.number);
    steprec::stepStarted({id, name, "Hub", command->shown()});
    auto start = Clock::now();
    StepResult r = startInstaller(row, *command, context.oneRun());
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // started and left running in the background: the step itself did what it should
    steprec::stepEnded({id, name, "Hub", command->shown(), r.Success || r.InProgress,
                        r.InProgress ? "started in the background" : "", r.Output, r.Error, seconds});
    return {r};
  }
  return {ExecuteStep(row.number, name, command, row.limit, row.input ? row.input(context) : std::string())};
}

StepResult HubInstaller::startInstaller(const InstallStep& row, const CommandLine& start, bool wait) {
  StepResult r;
  r.StepNumber = row.number;
  r.StepName = row.name;
  traceLine("[HubInstaller] 启动后台安装进程...");
  auto started = exec_->ExecuteWithTimeout(start, row.limit);
  steprec::noteCommand(start.shown(), started.exitStatus);
  if (started.commandFailed() && started.exitStatus == kInstallerRunning) {
    traceLine("[HubInstaller] ✗ 已有安装脚本在运行，拒绝重复启动");
    ilog().write("❌ 已有安装脚本在运行，拒绝重复启动");
    r.Error = kInstallRunning;
    return r;
  }
  if (started.error) {
    // a refusal says which name was taken
    std::string why =
        hide(started.exitStatus == cluster::kNameTaken ? std::string(trimSpace(started.errorOutput))
                                                       : started.error->text());
    tracef("[HubInstaller] ✗ 启动后台进程失败: {}", why);
    r.Error = "启动安装失败: " + why;
    return r;
  }
  if (!wait) {
    pause_(5s);
    auto st = readInstallerState(*exec_, 20);
    std::string out = st ? hide(st->tail) : std::string();
    if (st && st->logFound && hasSuccessMarker(lastMarkerLine(st->markers))) {
      r.Success = true;
      r.Output = "安装脚本已在后台执行完成\n\n日志最后20行:\n" + out;
      r.Duration = 5;
    } else if (!st || !st->logFound) {
      r.InProgress = true;
      r.Output =
          "Installation script started in background, log file not yet generated. Please click 'Check "
          "Status' later "
          "or check below for errors.";
    } else {
      r.InProgress = true;
      r.Output =
          "Installation script is running in background. Please wait and click 'Check Status', or check "
          "below for "
          "errors.\n\nCurrent log:\n" +
          out;
    }
    return r;
  }
  ilog().write("✓ 后台安装进程已启动，等待完成...");
  // a look every 15 s for as long as the installer may take; for a followed call the log is
  // followed as it is written instead, up to its result
  Result<InstallerState> st = fail(Error("not read yet"));
  const auto followSince = std::chrono::steady_clock::now();
  for (auto waited = 0s; waited < kInstallerDeadline;) {
    if (currentCall() && !callCancelled()) {
      followLog();
    } else {
      pause_(15s);
    }
    if (callCancelled()) break;
    waited =
        currentCall()
            ? std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - followSince)
            : waited + 15s;
    st = readInstallerState(*exec_, 20);
    // ends on a result, and on an installer that ended without one
    if (st && st->logFound &&
        (hasSuccessMarker(lastMarkerLine(st->markers)) || failureMarker(lastMarkerLine(st->markers)) ||
         !st->running || std::chrono::seconds(st->age) > kInstallerDeadline))
      break;
  }
  std::string out = st ? hide(st->tail) : std::string();
  if (st && hasSuccessMarker(lastMarkerLine(st->markers))) {
    r.Success = true;
    r.Output = "安装成功\n\n日志最后20行:\n" + out;
  } else if (st && failureMarker(lastMarkerLine(st->markers))) {
    r.Output = "日志最后20行:\n" + out;
    r.Error = kInstallFailed;
  } else {
    r.Output = "日志最后20行:\n" + out;
    r.Error = st && st->logFound && !st->running ? kStateUnknownEnded : kStateUnknownLate;
  }
  return r;
}

StepResult HubInstaller::ExecuteSingleStep(int step, const HubInstallConfig& config) {
  ilog().write(kRule);
  ilog().write(fmt::format("执行单个安装步骤: {}", step));
  ilog().write(kRule + "\n");
  tracef("[HubInstaller] 执行单个安装步骤: {}", step);
  tracef("[HubInstaller] RegionKey: {}", config.RegionKey);
  tracef("[HubInstaller] SNPrefix: {}", config.SNPrefix);
  RowOutcome o{refusedStep(step, "未知步骤", "无效的步骤ID")};
  if (const InstallStep* row = findInstallStep(step)) {
    InstallContext context(*exec_, config, false, [this](std::string_view t) { return hide(t); });
    o = runRow(*row, context);
  }
  if (!o.alreadyActivated) {
    ilog().write(fmt::format("步骤 {} 执行完成: Success={}\n", step, o.result.Success));
    tracef("[HubInstaller] 步骤 {} 执行完成: Success={}", step, o.result.Success);
  }
  return o.result;
}

HubInstallResult HubInstaller::Install(const HubInstallConfig& config) {
  ilog().write(kRule);
  ilog().write("开始 Hub 安装");
  ilog().write(fmt::format("区域标识: {}", config.RegionKey));
  ilog().write(fmt::format("数据盘一: {}", config.Disk1));
  ilog().write(fmt::format("数据盘二: {}", config.Disk2));
  ilog().write(kRule + "\n");
  HubInstallResult result;
  result.TotalSteps = static_cast<std::int64_t>(installSteps().size());
  auto [installed, reason] = checkAlreadyInstalled(*exec_);
  if (installed) {
    reason = hide(reason);
    ilog().write(fmt::format("❌ 检测到 Hub 已安装，阻止重复安装: {}", reason));
    result.AlreadyInstalled = true;
    result.AlreadyInstalledReason = reason;
    return result;
  }
  ilog().write("✓ 前置检查通过，Hub 未安装");
  InstallContext context(*exec_, config, true, [this](std::string_view t) { return hide(t); });
  bool partitionsKnown = false;
  for (const InstallStep& row : installSteps()) {
    if (row.usesPartitions && !partitionsKnown) {
      // both partitions once, before the first step that works on one (none on refused disks)
      partitionsKnown = true;
      if (checkDiskPaths(config.Disk1, config.Disk2)) {
        context.partition1();
        context.partition2();
      }
      ilog().write(fmt::format("检测到磁盘1分区: {}", context.knownPartition1()));
      ilog().write(fmt::format("检测到磁盘2分区: {}", context.knownPartition2()));
    }
    Call* call = currentCall();
    if (call) call->step(std::to_string(row.oneRunNumber), row.name, "running");
    StepResult r = runRow(row, context).result;
    r.StepNumber = row.oneRunNumber;
    if (call) call->step(std::to_string(row.oneRunNumber), row.name, r.Success ? "done" : "failed");
    result.Steps.push_back(std::move(r));
  }
  for (const auto& s : result.Steps) result.SuccessSteps += s.Success ? 1 : 0;
  result.Success = result.SuccessSteps == result.TotalSteps;
  ilog().write("\n" + kRule);
  ilog().write("Hub 安装完成");
  ilog().write(fmt::format("成功步骤: {}/{}", result.SuccessSteps, result.TotalSteps));
  ilog().write(fmt::format("整体状态: {}", result.Success));
  ilog().write(kRule);
  return result;
}

void HubInstaller::followLog() {
  auto line = shellLine(
      "sudo bash -c {} follow-log {}",
      cmd::quoted(CommandLine::literal(std::string(kInstallerProcess) + cluster::withTmpNames(kFollowLog))),
      cmd::number(kFollowLimit.count()));
  if (!line) return;
  for (const char* m : kSuccessMarkers) line->append(built(shellLine("{}", cmd::word(m))));
  for (const char* m : kFailureMarkers) line->append(built(shellLine("{}", cmd::word(m))));
  StreamOutput live(secrets_);
  // what went wrong, if anything, the look that follows reports
  (void)exec_->ExecuteWithTimeout(*line, kFollowLimit + kProbeLimit);
}

StepResult HubInstaller::CheckInstallStatus() {
  traceLine("[HubInstaller] 检查安装状态");
  // a followed look shows the log as it is written, and answers at the installer's result
  if (currentCall() && !callCancelled()) followLog();
  StepResult r;
  r.StepNumber = 14;
  r.StepName = "检查安装状态";
  // read as root: the log belongs to root, and a log the login user cannot read is not "missing"
  auto st = readInstallerState(*exec_, 30);
  if (!st) {
    std::string why = hide(st.error().text());
    tracef("[HubInstaller] ✗ 读取日志失败: {}", why);
    r.Error = "读取日志失败: " + why;
    return r;
  }
  std::string out = hide(st->tail);
  tracef("[HubInstaller] 日志最后30行:\n{}", out);
  if (!st->logFound) {
    traceLine("[HubInstaller] ✗ 日志文件不存在");
    r.Output = "请先执行步骤14启动安装";
    r.Error = "日志文件 /tmp/pbxhub-install.log 不存在，安装脚本可能未启动";
  } else if (hasSuccessMarker(lastMarkerLine(st->markers))) {
    traceLine("[HubInstaller] ✓ 检测到安装成功标志");
    r.Success = true;
    r.Output = "✓ 安装已成功完成！\n\n日志最后30行:\n" + out;
  } else if (const char* m = failureMarker(lastMarkerLine(st->markers))) {
    tracef("[HubInstaller] ✗ 检测到安装失败标志: {}", m);
    r.Output = "日志最后30行:\n" + out;
    r.Error = kInstallFailed;
  } else if (!st->running || std::chrono::seconds(st->age) > kInstallerDeadline) {
    // the follow-up ends: an installer that ended without a result, or one that outlived its time
    r.Error = st->running ? kStateUnknownLate : kStateUnknownEnded;
    tracef("[HubInstaller] ✗ {}", r.Error);
    r.Output = "日志最后30行:\n" + out;
  } else {
    traceLine("[HubInstaller] ⏳ 安装仍在进行中");
    r.InProgress = true;
    r.Output =
        "Installation still in progress. Please click 'Check Status' again later, or check below for "
        "errors.\n\n"
        "Current log:\n" +
        out;
  }
  return r;
}

}  // namespace vorn::hub
