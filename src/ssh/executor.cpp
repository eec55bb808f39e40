#include "ssh/executor.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/command.hpp"
#include "core/console.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "ssh/client.hpp"
#include "ssh/detail/connection.hpp"
#include "ssh/detail/run.hpp"
#include "ssh/jumphost.hpp"

namespace vorn::ssh {

namespace {

Limits fromSettings() {
  Limits l;
  auto s = Settings::load();
  if (!s) return l;  // unreadable settings: the defaults (the page reports the file where it reads it)
  if (auto t = s->commandTimeout()) l.command = *t;
  if (auto n = s->outputLimit()) l.outputLimit = *n;
  if (auto n = s->preCheckServersAtOnce()) l.preCheckServersAtOnce = *n;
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

namespace {

// The script's head: `one ID SECONDS COMMAND` runs COMMAND under the user's shell, as a session of
// its own would (the same $0), in the background with its own limit (TERM, then KILL 2 s later, to
// the whole process group timeout makes). Its standard output, standard error (on descriptor 3, so
// that timeout's own words stay apart) and status go to files of a private folder, timeout's words
// (only when the limit came) to a fourth. After every command ended, each gives a frame line
// "@@vorn-check ID STATUS TIMEDOUT OUTBYTES ERRBYTES" followed by exactly those bytes.
// clang-format off
constexpr std::string_view kBatchHead = R"sh(command -v timeout >/dev/null 2>&1 || { echo '@@vorn-batch: no timeout'; exit 3; }
d=$(mktemp -d 2>/dev/null) || { echo '@@vorn-batch: no mktemp'; exit 3; }
trap 'rm -rf "$d"' EXIT
sh=${SHELL:-/bin/sh}
one() {
  timeout --verbose -k 2 "$2" "$sh" -c "exec 2>&3 3>&-; $3" "${sh##*/}" 3>"$d/$1.e" >"$d/$1.o" 2>"$d/$1.t" </dev/null
  echo $? >"$d/$1.s"
}
frame() {
  t=0; [ -s "$d/$1.t" ] && t=1
  printf '@@vorn-check %s %s %s %s %s\n' "$1" "$(cat "$d/$1.s")" "$t" $(wc -c <"$d/$1.o") $(wc -c <"$d/$1.e")
  cat "$d/$1.o" "$d/$1.e"
}
)sh";
// clang-format on
constexpr std::string_view kFrame = "@@vorn-check ";
constexpr std::string_view kEnd = "@@vorn-end\n";

// The limit as timeout(1) reads it: seconds with milliseconds.
std::string secondsText(std::chrono::nanoseconds limit) {
  auto ms = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

Result<std::string> batchScript(std::span<const std::string> commands, std::chrono::nanoseconds limit) {
  std::string script(kBatchHead);
  std::string seconds = secondsText(limit);
  for (size_t i = 0; i < commands.size(); ++i) {
    auto line = shellLine("one {} {} {} &", cmd::number(static_cast<std::int64_t>(i + 1)), cmd::word(seconds),
                          cmd::quoted(CommandLine::literal(commands[i])));
    if (!line) return fail(line.error());
    script += line->sent() + "\n";
  }
  script += "wait\n";
  for (size_t i = 0; i < commands.size(); ++i) script += fmt::format("frame {}\n", i + 1);
  script += "echo '@@vorn-end'\n";
  return script;
}

bool readNumber(std::string_view text, std::int64_t& out) {
  text = trimSpace(text);
  if (text.empty() || text.size() > 18) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// The results from the script's answer; an error when it is not whole.
Result<std::vector<CommandResult>> readFrames(const Executor& exec, std::string_view answer, size_t count,
                                              std::chrono::nanoseconds limit) {
  std::vector<CommandResult> results(count);
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t nl = answer.find('\n', pos);
    if (nl == std::string_view::npos || answer.substr(pos, kFrame.size()) != kFrame)
      return fail(errorf("no frame for command {}", i + 1));
    std::string_view head = answer.substr(pos + kFrame.size(), nl - pos - kFrame.size());
    std::int64_t v[5];
    size_t at = 0;
    for (auto& n : v) {
      size_t sp = head.find(' ', at);
      if (!readNumber(head.substr(at, sp == std::string_view::npos ? std::string_view::npos : sp - at), n))
        return fail(errorf("a broken frame for command {}", i + 1));
      at = sp == std::string_view::npos ? head.size() : sp + 1;
    }
    if (v[0] != static_cast<std::int64_t>(i + 1) || nl + 1 + static_cast<size_t>(v[3] + v[4]) > answer.size())
      return fail(errorf("a broken frame for command {}", i + 1));
    std::string out(answer.substr(nl + 1, static_cast<size_t>(v[3])));
    std::string err(answer.substr(nl + 1 + static_cast<size_t>(v[3]), static_cast<size_t>(v[4])));
    pos = nl + 1 + static_cast<size_t>(v[3] + v[4]);
    CommandResult& r = results[i];
    r.errorOutput = err;
    if (v[2] != 0) {  // the limit came first: as a command ended by the connection's own limit
      r.outcome = CommandResult::Outcome::TimedOut;
      r.error = detail::timeoutError(limit);
    } else if (v[1] != 0) {
      r.outcome = CommandResult::Outcome::Failed;
      r.exitStatus = static_cast<int>(v[1]);
      r.error = exec.failedCommandError(fmt::format("process exited with status {}", v[1]), out, err);
      r.output = out + err;
    } else {
      r.exitStatus = 0;
      r.output = std::move(out);
    }
  }
  if (answer.substr(pos) != kEnd) return fail(Error("the answer does not end where it should"));
  return results;
}

}  // namespace

Result<std::vector<CommandResult>> ExecuteReadsInOneSession(Executor& exec,
                                                            std::span<const std::string> commands,
                                                            std::chrono::nanoseconds limit) {
  auto script = batchScript(commands, limit);
  if (!script) return fail(script.error());
  // the script ends its commands at their limit; its own limit leaves room for the kill and the frames
  auto r =
      exec.run(CommandLine::literal("sh -s"), {.limit = limit + std::chrono::seconds(20), .input = *script});
  if (!r.ok()) {
    std::string said(trimSpace(r.output));
    return fail(said.starts_with("@@vorn-batch: ") ? Error(said.substr(14)) : *r.error);
  }
  return readFrames(exec, r.output, commands.size(), limit);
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
