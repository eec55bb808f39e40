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
#include "ssh/detail/login_shell.hpp"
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
  if (auto t = s->keptIdle()) l.keptIdle = *t;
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

// The script. `run SECONDS COMMAND...` starts every command at once, each in a subshell of one
// shell (bash, as every command the program sends runs in, or sh where there is none; no positional
// parameters, standard input /dev/null), its
// standard output, standard error and exit status (written by the subshell's EXIT trap, which TERM
// clears) in files of a private folder; all of them run under one timeout (TERM to the whole
// process group it makes, KILL 2 s later), so that each command has the limit from the same start,
// and what it started ends with it (GNU timeout: it signals the process group it makes; another
// timeout's status ends the script, and the caller runs the commands one session each). A command
// whose status file stays empty was ended by the limit; when the limit did not come, that is a
// shell whose subshells do not run their EXIT trap, and ends the script too. When the limit came,
// timeout ends as soon as its shell has, while what it ended may still be ending (a subshell
// telling on its standard error that its command was terminated): the rest of timeout's process
// group is killed, and waited for, before any file is counted or read.
// A command that runs sudo gets the password as one it runs alone would (detail/login_shell.hpp):
// the script is then sent as the command itself, behind the connection's sudo shim, which reads the
// password first; `run` hands it on through a pipe (`feed`) to the shell of the commands, which
// defines the same `sudo` function for them (a password that sudo refuses ends that shell: the script fails,
// and the caller runs the commands one by one, where the refusal is reported as it is there).
// Then one status line per command "@@vorn-check ID STATUS TIMEDOUT", the byte counts of every
// output file as one `wc -c` gives them, and the files themselves as one `cat` gives them: a shell,
// a timeout, a mktemp, a wc and a cat for the whole batch and one fork per command (forks are
// cheap on a server; execs and sessions are not).
// clang-format off
constexpr std::string_view kBatchHead = R"sh(command -v timeout >/dev/null 2>&1 || { echo '@@vorn-batch: no timeout'; exit 3; }
d=$(mktemp -d 2>/dev/null) || { echo '@@vorn-batch: no mktemp'; exit 3; }
trap 'rm -rf "$d"' EXIT
sh=$(command -v bash 2>/dev/null || echo /bin/sh)
inner='d=$1; shift; i=0; for c do i=$((i+1)); (trap "echo \$? >&4" EXIT; trap "trap - EXIT; exit" TERM; set --; eval "$c") </dev/null >"$d/$i.o" 2>"$d/$i.e" 4>"$d/$i.s" & done; wait'
pre=
feed() { :; }
run() {
  l=$1; shift
  feed | timeout -k 2 "$l" "$sh" -c "$pre$inner" "${sh##*/}" "$d" "$@" >/dev/null 2>&1 &
  t=$!
  wait "$t"
  s=$?
  case $s in
    0) late=0 ;;
    124|137)
      late=1
      kill -s KILL -- "-$t" 2>/dev/null
      n=0
      while kill -0 -- "-$t" 2>/dev/null && [ "$n" -lt 100 ]; do sleep 0.05; n=$((n+1)); done ;;
    *) echo "@@vorn-batch: the batch ended with status $s"; exit 3 ;;
  esac
  cd "$d" || exit 3
}
frames() {
  i=0
  while [ "$i" -lt "$1" ]; do
    i=$((i+1))
    [ -s "$i.s" ] || [ "$late" = 1 ] || { echo "@@vorn-batch: command $i ended without its status"; exit 3; }
  done
  i=0
  while [ "$i" -lt "$1" ]; do
    i=$((i+1))
    if read s <"$i.s"; then t=0; else s=0 t=1; fi
    printf '@@vorn-check %s %s %s\n' "$i" "$s" "$t"
  done
}
)sh";
// clang-format on
// For commands that run sudo: the password the shim read (when it did) goes down the pipe, and the
// commands' shell defines its `sudo` from it as the shim does.
// clang-format off
constexpr std::string_view kSudoFunction = R"sh(feed() { [ "${vorn_sudo_pw+set}" != set ] || printf '%s\n' "$vorn_sudo_pw"; }
pre='if IFS= read -r vorn_sudo_pw; then sudo() { if ! command sudo -n -v 2>/dev/null; then printf "%s\n" "$vorn_sudo_pw" | command sudo -S -p "" -v 2>/dev/null || case $(LC_ALL=C command sudo -n -v 2>&1) in *"password is required"*) kill -s TERM $$; exit 126 ;; esac; fi; command sudo "$@"; }; fi; '
)sh";
// clang-format on
constexpr std::string_view kFrame = "@@vorn-check ";
constexpr std::string_view kSizes = "@@vorn-sizes\n";
constexpr std::string_view kBytes = "@@vorn-bytes\n";
constexpr std::string_view kEnd = "@@vorn-end\n";

// The limit as timeout(1) reads it: seconds with milliseconds.
std::string secondsText(std::chrono::nanoseconds limit) {
  auto ms = std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  return fmt::format("{}.{:03}", ms / 1000, ms % 1000);
}

// The names of the output files in the order of their bytes: 1.o 1.e 2.o 2.e ...
std::string outputFiles(size_t count) {
  std::string names;
  for (size_t i = 1; i <= count; ++i) names += fmt::format("{}{}.o {}.e", i == 1 ? "" : " ", i, i);
  return names;
}

Result<std::string> batchScript(std::span<const std::string> commands, std::chrono::nanoseconds limit) {
  std::string script(kBatchHead);
  if (std::any_of(commands.begin(), commands.end(), [](const std::string& c) { return detail::usesSudo(c); }))
    script += kSudoFunction;
  auto start = shellLine("run {}", cmd::word(secondsText(limit)));
  if (!start) return fail(start.error());
  std::string line = start->sent();
  for (const auto& c : commands) {
    auto word = shellLine(" {}", cmd::quoted(CommandLine::literal(c)));
    if (!word) return fail(word.error());
    line += word->sent();
  }
  script += line + "\n";
  std::string files = outputFiles(commands.size());
  script += fmt::format(
      "frames {}\necho '@@vorn-sizes'\nwc -c {}\necho '@@vorn-bytes'\ncat {}\necho '@@vorn-end'\n",
      commands.size(), files, files);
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

// The next line of `answer` from `pos` (without its newline); false when there is none.
bool nextLine(std::string_view answer, size_t& pos, std::string_view& line) {
  size_t nl = answer.find('\n', pos);
  if (nl == std::string_view::npos) return false;
  line = answer.substr(pos, nl - pos);
  pos = nl + 1;
  return true;
}

// The results from the script's answer; an error when it is not whole.
Result<std::vector<CommandResult>> readFrames(const Executor& exec, std::string_view answer, size_t count,
                                              std::chrono::nanoseconds limit) {
  struct Frame {
    std::int64_t status = 0;
    bool timedOut = false;
    std::int64_t outBytes = 0, errBytes = 0;
  };
  std::vector<Frame> frames(count);
  size_t pos = 0;
  std::string_view line;
  for (size_t i = 0; i < count; ++i) {
    if (!nextLine(answer, pos, line) || !line.starts_with(kFrame))
      return fail(errorf("no frame for command {}", i + 1));
    auto f = splitBlanks(line.substr(kFrame.size()));
    std::int64_t id = 0, timedOut = 0;
    if (f.size() != 3 || !readNumber(f[0], id) || !readNumber(f[1], frames[i].status) ||
        !readNumber(f[2], timedOut) || id != static_cast<std::int64_t>(i + 1) || timedOut > 1)
      return fail(errorf("a broken frame for command {}", i + 1));
    frames[i].timedOut = timedOut == 1;
  }
  if (answer.substr(pos, kSizes.size()) != kSizes) return fail(Error("no byte counts in the answer"));
  pos += kSizes.size();
  // wc -c: "COUNT NAME" a file, in the order named, then a total line (there are always two files
  // at least)
  std::int64_t sum = 0;
  for (size_t i = 0; i < 2 * count; ++i) {
    auto name = fmt::format("{}.{}", i / 2 + 1, i % 2 == 0 ? 'o' : 'e');
    std::int64_t n = 0;
    std::vector<std::string_view> f;
    if (nextLine(answer, pos, line)) f = splitBlanks(line);
    if (f.size() != 2 || f[1] != name || !readNumber(f[0], n))
      return fail(errorf("no byte count for command {}", i / 2 + 1));
    (i % 2 == 0 ? frames[i / 2].outBytes : frames[i / 2].errBytes) = n;
    sum += n;
  }
  std::int64_t total = 0;
  std::vector<std::string_view> f;
  if (nextLine(answer, pos, line)) f = splitBlanks(line);
  if (f.size() != 2 || !readNumber(f[0], total) || total != sum)
    return fail(Error("the byte counts do not add up"));
  if (answer.substr(pos, kBytes.size()) != kBytes) return fail(Error("no output in the answer"));
  pos += kBytes.size();
  if (answer.size() - pos != static_cast<size_t>(sum) + kEnd.size() || answer.substr(pos + sum) != kEnd)
    return fail(Error("the answer does not end where it should"));
  std::vector<CommandResult> results(count);
  for (size_t i = 0; i < count; ++i) {
    const Frame& fr = frames[i];
    std::string out(answer.substr(pos, static_cast<size_t>(fr.outBytes)));
    std::string err(answer.substr(pos + static_cast<size_t>(fr.outBytes), static_cast<size_t>(fr.errBytes)));
    pos += static_cast<size_t>(fr.outBytes + fr.errBytes);
    CommandResult& r = results[i];
    r.errorOutput = err;
    if (fr.timedOut) {  // the limit came first: as a command ended by the connection's own limit
      r.outcome = CommandResult::Outcome::TimedOut;
      r.error = detail::timeoutError(limit);
    } else if (fr.status != 0) {
      r.outcome = CommandResult::Outcome::Failed;
      r.exitStatus = static_cast<int>(fr.status);
      r.error = exec.failedCommandError(fmt::format("process exited with status {}", fr.status), out, err);
      r.output = out + err;
    } else {
      r.exitStatus = 0;
      r.output = std::move(out);
    }
  }
  return results;
}

}  // namespace

Result<std::vector<CommandResult>> ExecuteReadsInOneSession(Executor& exec,
                                                            std::span<const std::string> commands,
                                                            std::chrono::nanoseconds limit) {
  // a command that several callers named runs once, and each of them gets its result
  std::vector<std::string> distinct;
  std::vector<size_t> which(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    auto at = std::find(distinct.begin(), distinct.end(), commands[i]);
    which[i] = static_cast<size_t>(at - distinct.begin());
    if (at == distinct.end()) distinct.push_back(commands[i]);
  }
  if (distinct.empty()) return std::vector<CommandResult>{};
  auto script = batchScript(distinct, limit);
  if (!script) return fail(script.error());
  // the script ends its commands at their limit; its own limit leaves room for the kill and the frames
  // (the script is the command itself: a command in it that runs sudo puts it behind the sudo shim)
  auto r =
      exec.run(CommandLine::literal(*script), {.limit = limit + std::chrono::seconds(20), .trace = false});
  if (!r.ok()) {
    std::string said(trimSpace(r.output));
    return fail(said.starts_with("@@vorn-batch: ") ? Error(said.substr(14)) : *r.error);
  }
  auto answers = readFrames(exec, r.output, distinct.size(), limit);
  if (!answers) return fail(answers.error());
  std::vector<CommandResult> results;
  results.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) results.push_back((*answers)[which[i]]);
  return results;
}

Result<std::unique_ptr<Executor>> NewExecutor(const ServerConfig& server) {
  if (server.Type == kServerTypeHub && server.JumpHost) {
    // The jump host is always reached at its public address, the Hub behind it at its private one.
    const ServerConfig& jump = *server.JumpHost;
    auto c = NewJumpHostClient(
        {jump.PublicIP, portNumber(jump.SSHPort), jump.SSHUser, jump.SSHPassword, jump.SudoPassword},
        {server.PrivateIP, portNumber(server.SSHPort), server.SSHUser, server.SSHPassword,
         server.SudoPassword});
    if (!c) return fail(c.error());
    return std::unique_ptr<Executor>(std::move(*c));
  }
  const std::string& host = server.PublicIP.empty() ? server.PrivateIP : server.PublicIP;
  ConnectOptions options;
  options.sudoPassword = server.SudoPassword;
  auto c = NewClient(host, portNumber(server.SSHPort), server.SSHUser, server.SSHPassword, options);
  if (!c) return fail(c.error());
  return std::unique_ptr<Executor>(std::move(*c));
}

namespace {

// Whether the account's sudo asks for a password: one line for a connection test's details (the
// program gives it the password when it asks, see detail/login_shell.hpp).
constexpr const char* kSudoProbe =
    "if ! command -v sudo >/dev/null 2>&1; then echo none; "
    "elif m=$(LC_ALL=C command sudo -n -v 2>&1); then echo quiet; "
    "else case $m in *'password is required'*) echo asks ;; *) echo none ;; esac; fi";

std::string sudoLine(const CommandResult& r) {
  std::string said(trimSpace(r.output));
  if (said == "quiet") return "Sudo: no password asked\n";
  if (said == "asks") return "Sudo: asks for the account's password\n";
  if (said == "none") return "Sudo: not available to this account\n";
  return "";
}

std::string detailsOf(const HostInfo& info, const CommandResult& sudo) {
  std::string details;
  if (auto it = info.find("hostname"); it != info.end()) details += "Hostname: " + it->second + "\n";
  if (auto it = info.find("os"); it != info.end()) details += "OS: " + it->second + "\n";
  if (auto it = info.find("kernel"); it != info.end()) details += "Kernel: " + it->second + "\n";
  return details + sudoLine(sudo);
}

// The test's reads (the test command, host info, the sudo probe) in one session, each with its
// own result; none when the server cannot run them so.
std::optional<SSHTestResult> testInOneSession(Executor& e) {
  std::vector<std::string> lines = {detail::kTestCommand};
  for (const auto& [key, command] : detail::hostInfoReads()) lines.emplace_back(command);
  lines.emplace_back(kSudoProbe);
  auto batch = ExecuteReadsInOneSession(e, lines, limits().connectionTest);
  if (!batch) return std::nullopt;
  traceLine("[TestConnection] 执行连接测试...");
  if (const CommandResult& test = (*batch)[0]; test.error) {
    tracef("[TestConnection] 连接测试失败: {}", test.error->text());
    return SSHTestResult{false, "SSH connection test failed", test.error->text(), ""};
  }
  traceLine("[TestConnection] 连接成功，获取主机信息...");
  HostInfo info;
  size_t i = 1;
  for (const auto& [key, command] : detail::hostInfoReads()) {
    if ((*batch)[i].ok()) info[key] = (*batch)[i].output;
    ++i;
  }
  traceLine("[TestConnection] 测试完成，构建结果...");
  return SSHTestResult{true, "SSH connection successful", "", detailsOf(info, (*batch)[i])};
}

}  // namespace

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
  if (auto once = testInOneSession(e)) {
    result = std::move(*once);
  } else {
    // one session per read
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
        CommandResult sudo = e.ExecuteWithTimeout(CommandLine::literal(kSudoProbe), limits().connectionTest);
        result = {true, "SSH connection successful", "", detailsOf(*info, sudo)};
      }
    }
  }
  (void)e.Close();
  return result;
}

CommandResult ExecuteCommand(const ServerConfig& server, const std::string& command) {
  auto exec = NewExecutor(server);
  if (!exec) return CommandResult::connectionError(exec.error());
  // the operator's own command, in the account's own locale
  CommandResult r = (*exec)->run(CommandLine::literal(command),
                                 {.limit = limits().command, .bareText = true, .accountLocale = true});
  (void)(*exec)->Close();
  return r;
}

}  // namespace vorn::ssh
