#include "ssh/detail/run.hpp"

#include <random>

#include "core/command.hpp"
#include "core/timefmt.hpp"

namespace vorn::ssh::detail {

namespace {
using namespace std::chrono_literals;

// How long the clean-up after a time limit may take at most.
constexpr auto kStopLimit = 10s;

// Stops the process tree under $1 (SIGSTOP, so that nothing in it can start more or escape by
// being reparented), grows the set until it holds still, then kills it.
constexpr const char* kStopTree =
    "r=$1; s=\" $r \"; p=\n"
    "while [ \"$s\" != \"$p\" ]; do\n"
    "  p=$s\n"
    "  kill -STOP $p 2>/dev/null\n"
    "  s=\" $(ps -eo pid=,ppid= | awk -v s=\"$p\" 'index(s, \" \" $1 \" \") || index(s, \" \" $2 \" \") "
    "{ print $1 }' | sort -n | tr '\\n' ' ')\"\n"
    "done\n"
    "kill -KILL $s 2>/dev/null\n"
    "exit 0\n";

std::string newMarker() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("vorn-pid-{:016x}", rng());
}

}  // namespace

ExecOutcome runOnce(Connection& c, const std::string& command, std::string_view input,
                    std::optional<std::chrono::nanoseconds> limit) {
  if (limit) return runLimited(c, command, input, *limit);
  return c.exec(ExecRequest{command, std::string(input), std::nullopt, {}});
}

Error timeoutError(std::chrono::nanoseconds limit) {
  return errorf("command timeout after {}", durationText(limit));
}

ExecOutcome runLimited(Connection& c, const std::string& command, std::string_view input,
                       std::chrono::nanoseconds limit) {
  auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(limit);
  std::string marker = newMarker();
  RunningExec run = c.start(ExecRequest{fmt::format("printf '%s %s\\n' {} \"$$\" >&2; {}", marker, command),
                                        std::string(input), std::nullopt, marker});
  auto stopTree = [&] {
    if (long pid = run.remotePid(); pid > 1) {
      const auto script = CommandLine::literal(kStopTree);
      auto stop = shellLine("sudo -n sh -c {} vorn-stop {} 2>/dev/null || sh -c {} vorn-stop {}",
                            cmd::quoted(script), cmd::number(pid), cmd::quoted(script), cmd::number(pid));
      if (stop) (void)c.exec(stop->sent(), SteadyClock::now() + kStopLimit);
    }
    run.cancel();
  };
  if (run.waitUntil(deadline)) {
    ExecOutcome o = run.get();
    if (o.kind == ExecOutcome::Kind::TooMuchOutput) stopTree();  // its channel was held open for this
    return o;
  }
  stopTree();
  ExecOutcome o = run.get();
  if (o.kind == ExecOutcome::Kind::Finished) o.kind = ExecOutcome::Kind::TimedOut;  // ended by us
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
                             std::chrono::nanoseconds limit, const SecretSet& secrets) {
  ExecOutcome o = runLimited(c, command, input, limit);
  CommandResult r;
  setOutcome(r, o);
  switch (o.kind) {
    case ExecOutcome::Kind::TimedOut:
      r.error = timeoutError(limit);
      return r;
    case ExecOutcome::Kind::NoSession:
      r.error = Error("failed to create session", Error(secrets.hide(o.cause.text())));
      return r;
    default:
      break;
  }
  if (o.succeeded()) {
    r.output = std::move(o.out);
    return r;
  }
  r.error = Error("failed to run command", Error(o.failure().text() + ", stderr: " + secrets.hide(o.err)));
  return r;
}

HostInfo hostInfo(Executor& exec) {
  static const std::pair<const char*, const char*> commands[] = {
      {"hostname", "hostname"},
      {"os", "cat /etc/os-release | grep PRETTY_NAME | cut -d '=' -f2 | tr -d '\"'"},
      {"kernel", "uname -r"},
  };
  HostInfo info;
  for (const auto& [key, command] : commands) {
    CommandResult r = exec.Execute(command, limits().connectionTest);
    if (r.ok()) info[key] = std::move(r.output);
  }
  return info;
}

}  // namespace vorn::ssh::detail
