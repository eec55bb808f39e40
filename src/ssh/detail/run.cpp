#include "ssh/detail/run.hpp"

#include <memory>
#include <mutex>

#include "core/call.hpp"

#include "core/command.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"

namespace vorn::ssh::detail {

namespace {
using namespace std::chrono_literals;

// How long the clean-up after a time limit may take at most.
constexpr auto kStopLimit = 10s;
// How often a command run for a call looks whether the call was cancelled, and how long a cancelled
// command that has not yet told its process id is given to tell it.
constexpr auto kCancelCheckEvery = 50ms;
constexpr auto kPidWait = 2s;

// Stops the process tree under $1 (SIGSTOP, so that nothing in it can start more or escape by
// being reparented), grows the set until it holds still, then kills it; only when $1 is still the
// command's own shell, whose environment holds its start marker $2 as VORN_RUN: a process id told
// earlier may have ended and been taken by another process since (root's, say, when the stop runs
// under sudo).
constexpr const char* kStopTree =
    "tr '\\0' '\\n' </proc/\"$1\"/environ 2>/dev/null | grep -qxF \"VORN_RUN=$2\" || exit 0\n"
    "r=$1; s=\" $r \"; p=\n"
    "while [ \"$s\" != \"$p\" ]; do\n"
    "  p=$s\n"
    "  kill -STOP $p 2>/dev/null\n"
    "  s=\" $(ps -eo pid=,ppid= | awk -v s=\"$p\" 'index(s, \" \" $1 \" \") || index(s, \" \" $2 \" \") "
    "{ print $1 }' | sort -n | tr '\\n' ' ')\"\n"
    "done\n"
    "kill -KILL $s 2>/dev/null\n"
    "exit 0\n";

}  // namespace

ExecOutcome runOnce(Connection& c, const std::string& command, std::string_view input,
                    std::optional<std::chrono::nanoseconds> limit, const SecretSet& secrets,
                    bool accountLocale) {
  ExecOutcome o = limit || currentCall()
                      ? runLimited(c, command, input, limit, secrets, accountLocale)
                      : c.exec(ExecRequest{command, std::string(input), std::nullopt, {}, {}, accountLocale});
  if (o.kind != ExecOutcome::Kind::NotStarted && !trimSpace(o.banner).empty() && c.firstBannerNotice())
    traceLine("[SSH] 登录时服务器输出（不属于命令输出）: " + secrets.hide(std::string(trimSpace(o.banner))));
  return o;
}

namespace {

// A command's output on its way to its call: each stream cut where no secret or character is split.
// (or to the reader of the StreamOutput that asked for it).
struct OutputEvents {
  std::mutex mu;
  Call* call;
  StreamOutput::Reader reader;
  StreamMasker out, err;
  OutputEvents(Call* c, StreamOutput::Reader r, const SecretSet& secrets)
      : call(c), reader(std::move(r)), out(secrets), err(secrets) {}

  void give(bool isErr, const std::string& text) {
    if (text.empty()) return;
    if (reader)
      reader(isErr, text);
    else
      call->output(isErr, text);
  }
  void push(bool isErr, std::string_view data) {
    std::lock_guard lock(mu);
    if (call) give(isErr, (isErr ? err : out).push(data));
  }
  // At the command's end: what is held back goes, and nothing after it.
  void finish() {
    std::lock_guard lock(mu);
    if (!call) return;
    give(false, out.flush());
    give(true, err.flush());
    call = nullptr;
  }
};

}  // namespace

Error timeoutError(std::chrono::nanoseconds limit) {
  return errorf("command timeout after {}", durationText(limit));
}

ExecOutcome runLimited(Connection& c, const std::string& command, std::string_view input,
                       std::optional<std::chrono::nanoseconds> limit, const SecretSet& secrets,
                       bool accountLocale) {
  Call* call = currentCall();
  if (call && call->cancelled()) {
    ExecOutcome o;
    o.kind = ExecOutcome::Kind::Cancelled;
    o.cause = Error(kCallCancelled);
    return o;
  }
  std::optional<SteadyClock::time_point> deadline;
  if (limit) deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(*limit);
  std::shared_ptr<OutputEvents> events;
  if (const StreamOutput* stream = StreamOutput::current(); call && stream) {
    SecretSet all = secrets;
    all.add(stream->secrets());
    events = std::make_shared<OutputEvents>(call, stream->reader(), all);
  }
  ExecRequest request{command, std::string(input), std::nullopt, true, {}, accountLocale};
  if (events) request.onData = [events](bool isErr, std::string_view data) { events->push(isErr, data); };
  RunningExec run = c.start(std::move(request));
  struct Finish {
    std::shared_ptr<OutputEvents>& events;
    ~Finish() {
      if (events) events->finish();
    }
  } finish{events};
  auto stopTree = [&] {
    if (long pid = run.remotePid(); pid > 1 && !run.marker().empty()) {
      const auto script = CommandLine::literal(kStopTree);
      auto stop = shellLine("sudo -n sh -c {} vorn-stop {} {} 2>/dev/null || sh -c {} vorn-stop {} {}",
                            cmd::quoted(script), cmd::number(pid), cmd::word(run.marker()),
                            cmd::quoted(script), cmd::number(pid), cmd::word(run.marker()));
      if (stop) (void)c.exec(stop->sent(), SteadyClock::now() + kStopLimit);
    }
    run.cancel();
  };
  // Waits in short steps when a cancel may come, else for the whole limit at once.
  bool cancelled = false;
  for (;;) {
    auto now = SteadyClock::now();
    auto until = call ? now + kCancelCheckEvery : deadline.value_or(SteadyClock::time_point::max());
    if (deadline && *deadline < until) until = *deadline;
    if (run.waitUntil(until)) {
      ExecOutcome o = run.get();
      if (o.kind == ExecOutcome::Kind::TooMuchOutput) stopTree();  // its channel was held open for this
      return o;
    }
    if (call && call->cancelled()) {
      cancelled = true;
      break;
    }
    if (deadline && SteadyClock::now() >= *deadline) break;
  }
  if (cancelled) {
    // a command cancelled right after its start may not have told its process id yet
    auto waitPid = SteadyClock::now() + kPidWait;
    while (run.remotePid() == 0 && SteadyClock::now() < waitPid &&
           !run.waitUntil(SteadyClock::now() + std::chrono::milliseconds(20))) {
    }
  }
  stopTree();
  ExecOutcome o = run.get();
  if (o.kind == ExecOutcome::Kind::Finished || o.kind == ExecOutcome::Kind::TimedOut) {
    // ended by us
    o.kind = cancelled ? ExecOutcome::Kind::Cancelled : ExecOutcome::Kind::TimedOut;
    if (cancelled) o.cause = Error(kCallCancelled);
  }
  return o;
}

void setOutcome(CommandResult& r, const ExecOutcome& o) {
  using K = ExecOutcome::Kind;
  r.exitStatus = o.exitStatus;
  r.exitSignal = o.exitSignal;
  r.errorOutput = o.err;
  switch (o.kind) {
    case K::TimedOut:
      r.outcome = CommandResult::Outcome::TimedOut;
      break;
    case K::Cancelled:
      r.outcome = CommandResult::Outcome::Cancelled;
      break;
    case K::TooMuchOutput:
      r.outcome = CommandResult::Outcome::Failed;
      break;
    case K::NoSession:
    case K::Broken:
      r.outcome = CommandResult::Outcome::ConnectionFailed;
      break;
    case K::Finished:
    default:
      r.outcome = o.succeeded() ? CommandResult::Outcome::Succeeded : CommandResult::Outcome::Failed;
      break;
  }
}

CommandResult runWithTimeout(Connection& c, const std::string& command, std::string_view input,
                             std::chrono::nanoseconds limit, const SecretSet& secrets, bool accountLocale) {
  ExecOutcome o = runLimited(c, command, input, limit, secrets, accountLocale);
  CommandResult r;
  setOutcome(r, o);
  switch (o.kind) {
    case ExecOutcome::Kind::TimedOut:
      r.error = timeoutError(limit);
      r.outputSoFar = o.out;
      return r;
    case ExecOutcome::Kind::Cancelled:
      r.error = Error(kCallCancelled);
      return r;
    case ExecOutcome::Kind::NoSession:
      r.error = Error("failed to create session", Error(secrets.hide(o.cause.text())));
      return r;
    case ExecOutcome::Kind::NotStarted:
      r.error = Error("failed to run command", Error(secrets.hide(o.cause.text())));
      return r;
    default:
      break;
  }
  if (o.sudoRefused) {
    r.error = Error("failed to run command", Error(kSudoRefused));
    r.output = o.out + o.err;
    return r;
  }
  if (o.succeeded()) {
    r.output = std::move(o.out);
    return r;
  }
  r.error = Error("failed to run command", Error(o.failure().text() + ", stderr: " + secrets.hide(o.err)));
  r.outputSoFar = o.out;
  return r;
}

CommandResult runTraced(Connection& c, const CommandLine& line, const RunOptions& options,
                        const SecretSet& hide, const TraceWords& w) {
  if (!options.trace && options.limit)
    return runWithTimeout(c, line.sent(), options.input, *options.limit, hide, options.accountLocale);
  tracef("{} 执行命令: {}", w.tag, options.bareText ? hide.hideCommand(line.sent()) : line.shown());
  tracef("{} {}", w.tag, w.target);

  ExecOutcome o = runOnce(c, line.sent(), options.input, options.limit, hide, options.accountLocale);
  CommandResult r;
  setOutcome(r, o);
  auto notRun = [&](std::string detail) {
    r.error = w.notRun(std::move(detail));
    tracef("{} {}{}", w.tag, w.mark, r.error->text());
  };
  switch (o.kind) {
    case ExecOutcome::Kind::TimedOut:
      r.error = timeoutError(*options.limit);
      tracef("{} ✗ 命令执行失败: {}", w.tag, r.error->text());
      return r;
    case ExecOutcome::Kind::Cancelled:
      tracef("{} ✗ 命令执行失败: {}", w.tag, o.cause.text());
      r.error = Error(kCallCancelled);
      return r;
    case ExecOutcome::Kind::NoSession:
      tracef("{} ✗ 创建会话失败: {}", w.tag, o.cause.text());
      r.error = Error("failed to create session", o.cause);
      return r;
    case ExecOutcome::Kind::NotStarted:
      notRun(hide.hide(o.cause.text()));
      return r;
    default:
      break;
  }
  if (o.sudoRefused) {
    notRun(kSudoRefused);
    r.output = o.out + o.err;
    return r;
  }
  if (!o.succeeded()) {
    std::string cause = o.failure().text();
    if (w.streamsApart) {
      tracef("{} ✗ 命令执行失败: {}", w.tag, cause);
      tracef("{} stderr: {}", w.tag, hide.hide(o.err));
      tracef("{} stdout: {}", w.tag, hide.hide(o.out));
      r.error = w.notRun(cause + ", stderr: " + hide.hide(o.err));
    } else {
      if (!o.err.empty()) cause += ", stderr: " + hide.hide(o.err);
      if (!o.out.empty()) cause += ", stdout: " + hide.hide(o.out);
      notRun(std::move(cause));
    }
    r.output = o.out + o.err;
    return r;
  }
  tracef("{} ✓ 命令执行成功", w.tag);
  tracef("{} stdout长度: {} 字节", w.tag, o.out.size());
  if (!o.err.empty()) tracef("{} stderr: {}", w.tag, hide.hide(o.err));
  r.output = std::move(o.out);
  return r;
}

namespace {
const std::pair<const char*, const char*> kHostInfoReads[] = {
    {"hostname", "hostname"},
    {"os", "cat /etc/os-release | grep PRETTY_NAME | cut -d '=' -f2 | tr -d '\"'"},
    {"kernel", "uname -r"},
};
}  // namespace

std::span<const std::pair<const char*, const char*>> hostInfoReads() {
  return kHostInfoReads;
}

HostInfo hostInfo(Executor& exec) {
  const auto& commands = kHostInfoReads;
  HostInfo info;
  // the three reads in one session, each with its own output, status and limit; a server that
  // cannot run them so (no timeout or mktemp, say) is read one session per command
  std::vector<std::string> lines;
  for (const auto& [key, command] : commands) lines.emplace_back(command);
  if (auto batch = ExecuteReadsInOneSession(exec, lines, limits().connectionTest)) {
    for (size_t i = 0; i < lines.size(); ++i)
      if ((*batch)[i].ok()) info[commands[i].first] = std::move((*batch)[i].output);
    return info;
  }
  for (const auto& [key, command] : commands) {
    CommandResult r = exec.Execute(command, limits().connectionTest);
    if (r.ok()) info[key] = std::move(r.output);
  }
  return info;
}

}  // namespace vorn::ssh::detail
