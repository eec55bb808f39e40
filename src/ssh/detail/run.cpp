#include "ssh/detail/run.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "core/timefmt.hpp"

namespace vorn::ssh::detail {

Secrets::Secrets(std::span<const std::string> named, std::span<const std::string> passwords) {
  // each secret also in the form a command carries it when it was quoted for the shell
  auto add = [&](const std::string& s) {
    if (s.empty()) return;
    list_.push_back(s);
    if (std::string q = shellQuote(s); q != "'" + s + "'") list_.push_back(std::move(q));
  };
  for (const auto& s : named) add(s);
  for (const auto& s : passwords) add(s);
  // longer texts first, so that a secret inside another one cannot leave part of the longer one shown
  std::sort(list_.begin(), list_.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  list_.erase(std::unique(list_.begin(), list_.end()), list_.end());
}

std::string Secrets::command(std::string_view cmd) const {
  return maskCommand(cmd, list_);
}

std::string Secrets::text(std::string_view s) const {
  return maskSecrets(s, list_);
}

CommandResult runWithTimeout(Connection& c, const std::string& command, std::chrono::nanoseconds limit,
                             const Secrets& secrets) {
  auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(limit);
  ExecOutcome o = c.exec(command, deadline);
  switch (o.kind) {
    case ExecOutcome::Kind::TimedOut:
      return {"", errorf("command timeout after {}", durationText(limit))};
    case ExecOutcome::Kind::NoSession:
      return {"", Error("failed to create session", o.cause)};
    default:
      break;
  }
  if (o.succeeded()) return {std::move(o.out), std::nullopt};
  return {"", Error("failed to run command", Error(secrets.text(o.failure().text() + ", stderr: " + o.err)))};
}

HostInfo hostInfo(Executor& exec) {
  static const std::pair<const char*, const char*> commands[] = {
      {"hostname", "hostname"},
      {"os", "cat /etc/os-release | grep PRETTY_NAME | cut -d '=' -f2 | tr -d '\"'"},
      {"kernel", "uname -r"},
  };
  HostInfo info;
  for (const auto& [key, command] : commands) {
    CommandResult r = exec.Execute(command);
    if (r.ok()) info[key] = std::move(r.output);
  }
  return info;
}

}  // namespace vorn::ssh::detail
