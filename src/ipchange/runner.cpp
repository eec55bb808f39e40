#include "ipchange/runner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <random>
#include <thread>

#include "core/call.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "core/step_record.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "ipchange/config_check.hpp"
#include "platform/platform.hpp"
#include "ssh/client.hpp"
#include "ssh/kept.hpp"

namespace vorn::ipchange {

namespace {

// A UTC time stamp for a backup set's name, to the millisecond: 20250315T102233.123Z
std::string setStamp(Clock::time_point t) {
  // Seconds and milliseconds come from one count, so they cannot disagree: 1742034153123 ms gives
  // second 1742034153 and remainder 123, printed as 20250315T102233.123Z.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm = platform::utcTime(secs);
  // Zero-padding keeps the name at 20 characters, the length setTime tests for, and makes name
  // order equal time order. The scripts that look for the newest set depend on that order, since
  // they keep the last match of a sorted glob.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// Puts the note on a line of its own, which matters because reportedExitStatus reads only the last
// line. Output "x" with note "(exit status 1)" gives "x\n(exit status 1)"; empty output gives the
// note alone.
std::string withNote(std::string output, const std::string& note) {
  if (!output.empty() && output.back() != '\n') output.push_back('\n');
  return output + note;
}

}  // namespace

const Environment& defaultEnvironment() {
  static const Environment env{
      // the steps and calls of one change share a server's connection while it is not idle long
      [](const ServerConfig& server) { return ssh::BorrowExecutor(server); },
      []() -> Result<std::string> {
        auto settings = Settings::load();
        if (!settings) return fail(Error("cannot read the settings", settings.error()));
        return settings->cmDbPassword();
      },
      [](const ServerConfig& server, const std::string& keyOf) -> Result<std::unique_ptr<ssh::Executor>> {
        if (keyOf.empty() || (server.Type == kServerTypeHub && server.JumpHost))
          return ssh::NewExecutor(server);
        const std::string& host = server.PublicIP.empty() ? server.PrivateIP : server.PublicIP;
        auto c = ssh::NewMovedClient(host, portNumber(server.SSHPort), server.SSHUser, server.SSHPassword,
                                     keyOf, server.SudoPassword);
        if (!c) return fail(c.error());
        return std::unique_ptr<ssh::Executor>(std::move(*c));
      },
      // a followed call sees the pause as a countdown, and a cancel cuts it short
      [](std::chrono::seconds s) { (void)pauseFor(s, "等待服务启动"); },
  };
  return env;
}

StepInput::StepInput(const IPChangeConfig& c, const Environment& e)
    : config(c),
      env(e),
      backupSet(std::string(kBackupRoot) + "/" + setStamp(Clock::now())),
      run(steprec::currentRun()) {}

// Any kind other than the three tested here means the CM server, an unknown name included. The
// result refers into config, which must outlive it.
const ServerConfig& selectServer(const IPChangeConfig& config, std::string_view kind) {
  if (kind == "Hub") return config.HubServer;
  if (kind == "SBC") return config.SBCServer;
  if (kind == "Proxy") return config.ProxyServer;
  return config.CMServer;
}

// Does nothing when no call is current on this thread of work, so steps can also run unfollowed.
void reportStep(std::string_view id, std::string_view name) {
  if (Call* call = currentCall()) call->step(id, name, "running");
}

void reportStep(std::string_view id, std::string_view name, bool success) {
  if (Call* call = currentCall()) call->step(id, name, success ? "done" : "failed");
}

void reportStep(const StepResult& result) {
  reportStep(result.StepID, result.Name, result.Success);
}

ssh::CommandResult runLine(ssh::Executor& executor, const StdinCommand& line,
                           std::chrono::nanoseconds limit) {
  StreamOutput live;  // a step's output as it comes, for a followed call
  ssh::CommandResult r = executor.ExecuteWithTimeout(line.line, limit, line.input);
  steprec::noteCommand(line.line.shown(), r.exitStatus);
  if (!r.ok() && r.output.empty()) r.output = r.outputSoFar;
  if (!r.ok() && !r.errorOutput.empty() && !r.output.ends_with(r.errorOutput)) r.output += r.errorOutput;
  return r;
}

// Reads the status a command line printed about itself as its last line: "done\n(exit status 3)\n"
// gives 3. Any other ending gives no value, which is different from a reported 0.
std::optional<int> reportedExitStatus(std::string_view output) {
  std::string_view rest = trimSpace(output);
  std::string_view last = rest.substr(rest.rfind('\n') == std::string_view::npos ? 0 : rest.rfind('\n') + 1);
  constexpr std::string_view head = "(exit status ";
  if (!last.starts_with(head) || !last.ends_with(")")) return std::nullopt;
  // The head is 13 characters, so "(exit status 12)" with 16 leaves 16 - 13 - 1 = 2 digits. The
  // head does not end in ")", so a line passing both tests has at least 14 characters and the
  // subtraction cannot wrap.
  std::string_view digits = last.substr(head.size(), last.size() - head.size() - 1);
  // Three digits at most keep n at 999 or below, so the loop cannot overflow.
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Says in one bracketed line how a command ended. A timeout skips the status and signal and gives
// the error text instead. The status form is the one reportedExitStatus parses, so the two must
// change together.
std::string endingNote(const ssh::CommandResult& r) {
  if (r.outcome != ssh::CommandResult::Outcome::TimedOut) {
    if (r.exitStatus) return fmt::format("(exit status {})", *r.exitStatus);
    if (!r.exitSignal.empty()) return fmt::format("(ended by signal {})", r.exitSignal);
  }
  return fmt::format("({})", r.error ? r.error->text() : std::string("no exit status"));
}

// The result is a failure for each kind; unknownIsError only decides whether it also carries an
// error.
StepResult unknownStep(const StepKind& kind, std::string_view id) {
  logf("{} 步骤不存在: {}", kind.tag, id);
  StepResult r = StepResult::Start(std::string(id));
  if (kind.unknownIsError) {
    r.Complete(false, "步骤不存在", "", errorf("invalid step ID: {}", id));
  } else {
    r.Complete(false, "步骤不存在", "");
  }
  return r;
}

// Makes the failed result of a step that was never started. Without a head only the ID is known,
// so the result is started without name or server.
StepResult refusedStep(const StepKind& kind, std::string_view id, const Error& why,
                       std::optional<StepHead> head, std::string_view message) {
  logf("{} 开始执行步骤: {}", kind.tag, id);
  logf("{} {}，未执行: {}", kind.tag, message, why);
  StepResult r = head ? StepResult::Start(std::string(id), std::string(head->Name), std::string(head->Server))
                      : StepResult::Start(std::string(id));
  r.Complete(false, std::string(message), "", why);
  return r;
}

StepResult beginStep(const StepKind& kind, const StepHead& head) {
  logf("{} {} - {} (服务器: {})", kind.tag, head.ID, head.Name, head.Server);
  return StepResult::Start(std::string(head.ID), std::string(head.Name), std::string(head.Server));
}

// The connection error is masked before it is logged or stored, because its text comes from
// outside this step and could repeat a secret.
void noConnection(const StepKind& kind, StepResult& r, const Error& why,
                  std::span<const std::string> secrets) {
  Error e(SecretSet(secrets).hide(why.text()));
  logf("{} SSH 连接失败: {}", kind.tag, e);
  r.Complete(false, std::string(kNoConnection), "", e);
}

// A command line that could not be built fails the step even for a tolerant kind: tolerance covers
// commands that ran and went wrong, not ones that were never sent.
void refusedLine(const StepKind& kind, StepResult& r, const Error& why) {
  logf("{} 执行失败: {}, 输出: ", kind.tag, why);
  r.Complete(false, std::string(kind.tolerant() ? std::string_view("步骤未执行") : kind.failure), "", why);
}

void readAgain(std::string_view tag, const Error& why) {
  logf("{} 连接中断，在新连接上重读: {}", tag, why);
}

// The counterpart of noConnection for reads that return a value and have no StepResult to
// complete.
Result<std::string> readFailed(std::string_view tag, const Error& why) {
  logf("{} SSH 连接失败: {}", tag, why);
  return fail(Error(std::string(kNoConnection), why));
}

StepResult runFound(const StepKind& kind, const StepHead& head,
                    const std::function<Result<StdinCommand>()>& build, const StepInput& input) {
  StepResult r = beginStep(kind, head);
  auto line = build();
  if (!line) {
    refusedLine(kind, r, line.error());
    return r;
  }
  const auto& secrets = line->line.secrets();
  const SecretSet hidden(secrets);
  r.Command = line->line.shown();
  logf("{} 执行命令: {}", kind.tag, r.Command);

  withConnection(
      input, head.Server, kind, r,
      [&](ssh::Executor& exec) {
        ssh::CommandResult out = runLine(exec, *line, kind.limit);
        std::string output = hidden.hide(out.output);
        if (out.error && out.connectionFailed()) {
          // the link was lost while the command ran: it may have run in part or whole, and is not
          // run again; a tolerant kind does not count it as done
          Error e("the connection was lost while the command ran (it may have run in part)",
                  Error(hidden.hide(out.error->text())));
          logf("{} {}: {}, 输出: {}", kind.tag, kNoConnection, e, output);
          r.Complete(false, std::string(kind.tolerant() ? kNoConnection : kind.failure), output, e);
        } else if (out.error) {
          Error e(hidden.hide(out.error->text()));
          if (kind.tolerant()) {
            logf("{} 执行完成（有错误但继续）: {}, 输出: {}", kind.tag, e, output);
            r.Complete(true, std::string(kind.success), withNote(output, endingNote(out)));
          } else {
            logf("{} 执行失败: {}, 输出: {}", kind.tag, e, output);
            r.Complete(false, std::string(kind.failure), output, e);
          }
        } else if (auto status = reportedExitStatus(output); kind.tolerant() && status && *status != 0) {
          // the line itself reported that its command failed
          logf("{} 执行完成（有错误但继续）: {}, 输出: {}", kind.tag, errorf("exit status {}", *status),
               output);
          r.Complete(true, std::string(kind.success), output);
        } else {
          logf("{} 执行成功: {}", kind.tag, head.ID);
          r.Complete(true, std::string(kind.success), output);
        }
      },
      secrets);
  return r;
}

// Looks the step up, then passes the building of its command as a callback, so that runFound can
// run it after the result has been started.
StepResult runStep(const StepKind& kind, std::span<const TableStep> table, std::string_view id,
                   const StepInput& input) {
  logf("{} 开始执行步骤: {}", kind.tag, id);
  const TableStep* step = findStep(table, id);
  if (!step) return unknownStep(kind, id);
  return runFound(
      kind, headOf(*step), [&] { return step->Command(*step, input); }, input);
}

// Runs the steps named in order first and the rest in table order, yet returns results by table
// position. With table A, B, C and order {C}, the run is C, A, B and the results are A, B, C. A
// failed step does not stop the ones after it.
std::vector<StepResult> runTable(const StepKind& kind, std::span<const TableStep> table,
                                 const StepInput& input, std::span<const std::string_view> order) {
  std::vector<StepResult> results(table.size());
  std::vector<bool> done(table.size(), false);
  auto run = [&](size_t i) {
    // Makes a repeated ID in order harmless, and lets the last loop pass over the steps already
    // run.
    if (done[i]) return;
    done[i] = true;
    reportStep(table[i].ID, table[i].Name);
    results[i] = runStep(kind, table, table[i].ID, input);
    reportStep(results[i]);
  };
  // An ID that the table lacks matches no row and is skipped without a result.
  for (std::string_view id : order) {
    for (size_t i = 0; i < table.size(); ++i)
      if (table[i].ID == id) run(i);
  }
  for (size_t i = 0; i < table.size(); ++i) run(i);
  return results;
}

namespace {

// Identifies a cluster by its CM server. Port 0 is read as 22, so a config without a usable port
// and one that says 22 share the same mutex.
std::string lockKey(const ServerConfig& cm) {
  const std::string& host = cm.PublicIP.empty() ? cm.PrivateIP : cm.PublicIP;
  return fmt::format("{}:{}", host, portNumber(cm.SSHPort) == 0 ? 22 : portNumber(cm.SSHPort));
}

constexpr auto kLockLimit = std::chrono::seconds(30);

// The lock's folder ($1, kChangeLockBase): made 0700 by root where it is missing, and used only
// while it is a folder of root's own (the user the script runs as) that no one else may write to,
// not a link; else refused with exit 77. Inside it, nobody but root can make, replace or link
// anything, so the lock folder and the readers' files there are root's alone. Every value (the
// token, the holder's lines) comes on standard input, never on a command line.
#define VORN_LOCK_BASE                                                                           \
  "b=$1; d=$b/ipchange.lock; r=$b/ipchange.readers; umask 077; "                                 \
  "if [ ! -e \"$b\" ] && [ ! -L \"$b\" ]; then mkdir -m 700 -- \"$b\" 2>/dev/null; fi; "         \
  "if [ -L \"$b\" ] || [ ! -d \"$b\" ] || [ \"$(stat -c %u -- \"$b\")\" != \"$(id -u)\" ] || "   \
  "[ \"$(stat -c %a -- \"$b\")\" != 700 ]; then echo \"vorn-lock-folder $b\" >&2; exit 77; fi; " \
  "IFS= read -r t || exit 2; n=${t#token=}; case $n in '' | *[!0-9a-f]*) exit 2 ;; esac; "
#define VORN_LOCK_AGE(of) \
  "echo \"age=$(( $(date +%s) - $(stat -c %Y -- " of " 2>/dev/null || date +%s) ))\"; "

// The exclusive lock: the lock folder is made by one `mkdir` (atomic: of two programs, one makes
// it); its holder file (the token line, then the holder's lines) is written right after. A held
// lock prints its holder file and its age in seconds, by the server's clock, on standard error, and
// exits 75; so does a reader's file found once the folder is made (the folder is removed again).
constexpr const char* kAcquire = VORN_LOCK_BASE
    "h=$(cat); if mkdir -- \"$d\" 2>/dev/null; then "
    "printf '%s\\n' \"$t\" \"$h\" > \"$d/holder\" || { rm -rf -- \"$d\"; exit 1; }; "
    "f=$(find \"$r\" -maxdepth 1 -type f -mmin -30 2>/dev/null | head -n 1); "
    "[ -z \"$f\" ] && echo acquired && exit 0; rm -rf -- \"$d\"; exec 1>&2; cat -- \"$f\"; "
    VORN_LOCK_AGE("\"$f\"") "exit 75; fi; "
    "exec 1>&2; cat -- \"$d/holder\" 2>/dev/null; " VORN_LOCK_AGE("\"$d\"") "exit 75";

// A reader: its file (named by its token, written without replacing or following anything there)
// first, then the lock folder looked for: a held lock removes the file and answers as kAcquire.
constexpr const char* kAcquireRead = VORN_LOCK_BASE
    "h=$(cat); if [ -L \"$r\" ] || { [ -e \"$r\" ] && [ ! -d \"$r\" ]; }; then rm -f -- \"$r\"; fi; "
    "mkdir -p -- \"$r\" || exit 1; set -C; printf '%s\\n' \"$t\" \"$h\" > \"$r/$n\" || exit 1; set +C; "
    "[ -d \"$d\" ] || { echo acquired; exit 0; }; rm -f -- \"$r/$n\"; exec 1>&2; "
    "cat -- \"$d/holder\" 2>/dev/null; " VORN_LOCK_AGE("\"$d\"") "exit 75";

// A reader's release: its file goes.
constexpr const char* kReleaseRead = VORN_LOCK_BASE "rm -f -- \"$r/$n\" && echo released";

// The lock's release: removed only while it is still this holder's.
constexpr const char* kRelease = VORN_LOCK_BASE
    "if grep -qxF -- \"$t\" \"$d/holder\" 2>/dev/null; then rm -rf -- \"$d\" && echo released; "
    "else echo 'not held by this call'; fi";
#undef VORN_LOCK_BASE
#undef VORN_LOCK_AGE

// The refusal of a lock folder that is not root's own.
Error notRootsFolder() {
  return Error(
      fmt::format("CM 服务器上的变更锁文件夹 {} 不是 root "
                  "自己的文件夹（是链接、不是文件夹、属于其他用户或其他用户可写），"
                  "拒绝使用：请检查是谁创建了它，确认后删除它再重试",
                  kChangeLockBase));
}

std::string localHostName() {
  return platform::hostName();
}

std::string localUserName() {
  return platform::userName();
}

// Three groups of eight hex digits. The token proves ownership when the lock is released and also
// names a reader's file, so it must stay free of characters special in a path.
std::string newToken() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}{:08x}", rd(), rd(), rd());
}

// The holder file's "key=value" lines.
std::map<std::string, std::string> holderFields(std::string_view text) {
  std::map<std::string, std::string> fields;
  for (const auto& line : splitOn(text, "\n")) {
    // Splits at the first "=", so a value may contain more of them. Lines without one are dropped,
    // and a repeated key keeps its last value.
    auto eq = line.find('=');
    if (eq != std::string_view::npos)
      fields[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return fields;
}

// Examples: 119 gives "119 秒", 120 gives "2 分钟", 7500 gives "2 小时 5 分钟". A negative age means
// unknown, which is what heldBy passes when no age line came back.
std::string ageText(long seconds) {
  if (seconds < 0) return "?";
  if (seconds < 120) return fmt::format("{} 秒", seconds);
  if (seconds < 7200) return fmt::format("{} 分钟", seconds / 60);
  return fmt::format("{} 小时 {} 分钟", seconds / 3600, seconds % 3600 / 60);
}

// The refusal of a held lock: who holds it, since when, and how to break it.
Error heldBy(std::string_view output) {
  auto f = holderFields(output);
  auto field = [&](const char* key) { return f.contains(key) ? f[key] : std::string("?"); };
  long age = -1;
  if (f.contains("age")) age = std::strtol(f["age"].c_str(), nullptr, 10);
  std::string note;
  if (f.contains("workstation") && f["workstation"] == workstationId() && f.contains("pid")) {
    // this workstation's: stale when its process is gone, or the id names another process now
    long pid = std::strtol(f["pid"].c_str(), nullptr, 10);
    auto start = platform::processStart(pid);
    bool another = f.contains("started") && start && std::to_string(*start) != f["started"];
    if (platform::processGone(pid) || another)
      note = "；该进程在本工作站上已不存在，这是程序异常退出后残留的锁";
  } else if (age > 3600) {
    note = "；已持有超过 1 小时，可能是程序异常退出后残留的锁";
  }
  return errorf(
      "集群正被另一个 IP 更换操作锁定（CM 服务器上的 {}）：工作站 {}，用户 {}，进程 {}，操作 {}，"
      "开始于 {}（已持有 {}）{}。请等待该操作结束后重试；确认它已不再运行时，在 CM 服务器上执行 {} "
      "解除锁定",
      kChangeLockDir, field("host"), field("user"), field("pid"), field("operation"), field("since"),
      ageText(age), note, kBreakChangeLock);
}

}  // namespace

// The CM server's lock while this call holds it: released (if it is still this call's) when the
// call ends.
struct ChangeLock::Held {
  ExecutorFactory connect;  // set once the lock is taken
  ServerConfig cm;
  std::string token;    // "token=..." line of the holder file
  bool shared = false;  // a reader's file, not the lock folder

  ~Held() {
    if (!connect) return;
    // released even when the call was cancelled: a lock left behind would refuse every later step
    // (the release is not the call's own work, so its cancel does not end it)
    const std::string caller = currentCaller();
    CallScope detached(nullptr, caller);
    auto line = shellLine("sudo bash -c {} vorn-change-lock {}",
                          cmd::quoted(CommandLine::literal(shared ? kReleaseRead : kRelease)),
                          cmd::path(kChangeLockBase));
    if (!line) return;
    withExecutor(
        connect(cm), [](const Error& why) { logf("[IP更换] ⚠ 释放变更锁失败: {}", why); },
        [&](ssh::Executor& e) {
          ssh::CommandResult r = e.ExecuteWithTimeout(*line, kLockLimit, token + "\n");
          if (r.error) logf("[IP更换] ⚠ 释放变更锁失败: {}, 输出: {}", *r.error, r.output);
        });
  }
};

// Takes only this process's layer and waits until it is free, whereas a lock held on the server is
// refused at once by acquire.
ChangeLock::ChangeLock(const ServerConfig& cm, bool shared) {
  static std::mutex guard;
  static std::map<std::string, std::weak_ptr<std::shared_mutex>> locks;
  {
    // Guards the map only. The block ends before the wait below, so a call waiting for one cluster
    // does not hold up calls for another.
    std::lock_guard<std::mutex> g(guard);
    // The map holds weak pointers, so a mutex dies with its last ChangeLock; the sweep drops such
    // dead entries before a slot is taken.
    for (auto it = locks.begin(); it != locks.end();)
      it = it->second.expired() ? locks.erase(it) : std::next(it);
    auto& slot = locks[lockKey(cm)];
    // Empty for a new key; otherwise the live mutex is shared, which is what makes two calls on
    // one cluster exclude each other.
    mutex_ = slot.lock();
    if (!mutex_) {
      mutex_ = std::make_shared<std::shared_mutex>();
      slot = mutex_;
    }
  }
  if (shared) {
    shared_ = std::shared_lock<std::shared_mutex>(*mutex_);
  } else {
    lock_ = std::unique_lock<std::shared_mutex>(*mutex_);
  }
}

ChangeLock::~ChangeLock() {
  // In the other order, a call waiting in this process could wake up, find the folder still on the
  // server and be refused.
  held_.reset();  // the server's lock first, then this process's
}

std::unique_ptr<ChangeLock> ChangeLock::take(const IPChangeConfig& config, const Environment& env,
                                             std::string_view operation,
                                             std::optional<LockRefusal>& refused) {
  return acquire(config, env, operation, refused, false);
}

// Shared holders exclude changes but not each other: each one writes its own file beside the lock
// folder. A change looks only at reader files modified within the last 30 minutes, so an older one
// no longer blocks it.
std::unique_ptr<ChangeLock> ChangeLock::takeShared(const IPChangeConfig& config, const Environment& env,
                                                   std::string_view operation,
                                                   std::optional<LockRefusal>& refused) {
  return acquire(config, env, operation, refused, true);
}

std::unique_ptr<ChangeLock> ChangeLock::acquire(const IPChangeConfig& config, const Environment& env,
                                                std::string_view operation,
                                                std::optional<LockRefusal>& refused, bool shared) {
  auto lock = std::make_unique<ChangeLock>(config.CMServer, shared);
  auto held = std::make_unique<Held>();
  held->cm = config.CMServer;
  held->token = "token=" + newToken();
  held->shared = shared;
  auto line = shellLine("sudo bash -c {} vorn-change-lock {}",
                        cmd::quoted(CommandLine::literal(shared ? kAcquireRead : kAcquire)),
                        cmd::path(kChangeLockBase));
  // the token first, then the holder's lines, each on a line of its own
  auto oneLine = [](std::string v) {
    std::replace(v.begin(), v.end(), '\n', ' ');
    return v;
  };
  const std::string lines =
      fmt::format("{}\nhost={}\nworkstation={}\nuser={}\npid={}\nstarted={}\noperation={}\nsince={}\n",
                  held->token, oneLine(localHostName()), workstationId(), oneLine(localUserName()),
                  platform::processId(), platform::processStart(platform::processId()).value_or(0),
                  oneLine(std::string(operation)), rfc3339(Clock::now()));
  if (!line) {
    refused = LockRefusal{std::string(kNoConnection), line.error()};
    return nullptr;
  }
  bool taken = false;
  withExecutor(
      env.connect(config.CMServer),
      [&](const Error& why) {
        logf("[IP更换] 无法获取变更锁: {}", why);
        refused = LockRefusal{std::string(kNoConnection),
                              Error("cannot take the cluster's change lock on the CM server", why)};
      },
      [&](ssh::Executor& e) {
        ssh::CommandResult r = runLine(e, StdinCommand{*line, lines}, kLockLimit);
        if (!r.error) {
          taken = true;
          return;
        }
        if (r.exitStatus && *r.exitStatus == 77) {
          Error why = notRootsFolder();
          logf("[IP更换] {}: {}", kLockHeld, why);
          refused = LockRefusal{std::string(kLockHeld), why};
          return;
        }
        if (r.exitStatus && *r.exitStatus == 75) {
          Error why = heldBy(r.output);
          logf("[IP更换] {}: {}", kLockHeld, why);
          refused = LockRefusal{std::string(kLockHeld), why};
          return;
        }
        logf("[IP更换] 无法获取变更锁: {}, 输出: {}", *r.error, r.output);
        refused = LockRefusal{std::string(kLockHeld),
                              Error("cannot take the cluster's change lock on the CM server", *r.error)};
        // Cancelled, out of time or cut off: the server may have taken the lock before its answer
        // was lost. Released by this call's token as `held` ends (a no-op when it never became
        // ours), so that no later step finds it held.
        held->connect = env.connect;
      });
  if (!taken) return nullptr;
  held->connect = env.connect;  // from now on released when the call ends
  lock->held_ = std::move(held);
  return lock;
}

// Joins tag and IDs with spaces, as in "[恢复] 9.1 9.2". The text goes into the holder file, where a
// refused caller reads what is running.
std::string operationName(std::string_view tag, std::span<const std::string_view> ids) {
  std::string name(tag);
  for (std::string_view id : ids) name += " " + std::string(id);
  return name;
}

StepResult runChangingStep(const StepKind& kind, std::span<const TableStep> table, std::string_view id,
                           const IPChangeConfig& config, const Environment& env, const Precondition* pre) {
  // a step the table does not hold answers so at once: no lock taken, no connection opened
  if (!findStep(table, id)) {
    logf("{} 开始执行步骤: {}", kind.tag, id);
    return unknownStep(kind, id);
  }
  return runChangingOne(
      config, env, kind.tag, id,
      [&](std::string_view one) {
        StepInput input(config, env);
        return runStep(kind, table, one, input);
      },
      [&](std::string_view one, const Error& why, std::string_view message) {
        return refusedStep(kind, table, one, why, message);
      },
      pre);
}

// Holds one lock over the whole table. If entry is refused, nothing runs and each step gets a
// failed result with the same reason, in table order.
std::vector<StepResult> runChangingTable(const StepKind& kind, std::span<const TableStep> table,
                                         const IPChangeConfig& config, const Environment& env,
                                         std::span<const std::string_view> order, const Precondition* pre) {
  std::vector<std::string_view> ids;
  for (const auto& s : table) ids.push_back(s.ID);
  std::unique_ptr<ChangeLock> lock;
  if (auto no = enterChange(config, env, operationName(kind.tag, ids), pre, lock)) {
    std::vector<StepResult> results;
    for (auto id : ids) results.push_back(refusedStep(kind, table, id, no->why, no->message));
    return results;
  }
  // One input for all steps puts them in the same backup set, named only after any wait for the
  // lock is over.
  StepInput input(config, env);
  return runTable(kind, table, input, order);
}

// An empty return means the change may go ahead, with lock handed to the caller, who must keep it
// until the work is done. The config is checked first because that needs no server.
std::optional<LockRefusal> enterChange(const IPChangeConfig& config, const Environment& env,
                                       std::string_view operation, const Precondition* pre,
                                       std::unique_ptr<ChangeLock>& lock) {
  if (Status st = checkConfig(config); !st) return LockRefusal{"配置无效", st.error()};
  std::optional<LockRefusal> refused;
  lock = ChangeLock::take(config, env, operation, refused);
  // acquire fills refused whenever it returns null, so this cannot be mistaken for the empty value
  // that means success.
  if (!lock) return refused;
  if (pre) {
    // Checked while the lock is held, so another change that takes the lock cannot alter what was
    // checked before the steps run. This input is separate from the one the steps get, and so is
    // its backupSet.
    StepInput input(config, env);
    if (Status st = pre->check(input); !st) return LockRefusal{std::string(pre->message), st.error()};
  }
  return std::nullopt;
}

}  // namespace vorn::ipchange
