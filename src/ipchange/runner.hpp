#pragma once
// The one way every phase of an IP change runs a step table.
//
// A table is data: rows of (identifier, name, server kind, how the line is built from the row),
// one table per phase in a file of its own; what a row shows is what runs. A kind gives the words
// (log tag, messages), whether a failed command fails the step (strict) or still counts as done
// (tolerant), and the time limit of its commands. For every step the runner builds the line,
// opens a connection to the server the row names, runs the line under the kind's time limit,
// judges it and closes the connection, on every path; a table always runs to its end, one
// connection per step.
//
// Phases whose steps differ (group steps, transactions, pauses, their own output logging) use the
// same parts: unknownStep, refusedStep, beginStep, runFound (a found row's line through the common
// judging), withConnection (a connection for one step, its failure as the step's result), runLine.
#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "ipchange/config_check.hpp"
#include "ipchange/records.hpp"
#include "ssh/executor.hpp"

namespace vorn::ipchange {

// Opens a connection for a server record (ssh::NewExecutor in the program).
using ExecutorFactory = std::function<Result<std::unique_ptr<ssh::Executor>>(const ServerConfig&)>;

// Where the operations take their connections and settings from.
struct Environment {
  ExecutorFactory connect;
  // The password of the CM database's backup account (settings, or VORN_CM_DB_PASSWORD).
  std::function<Result<std::string>()> cmDbPassword;
  // A connection to a server that has moved: when `keyOf` is not empty and no key is known for the
  // record's address yet, the server must present the key known for the address `keyOf`.
  std::function<Result<std::unique_ptr<ssh::Executor>>(const ServerConfig&, const std::string& keyOf)>
      connectMoved;
  // The restart phase's pauses on this workstation.
  std::function<void(std::chrono::seconds)> pause;
};

// Connections through ssh::NewExecutor, the password from the toolkit's settings.
const Environment& defaultEnvironment();

// The folder that holds every backup set on a server; a set is a folder below it named by the
// time of the call that made it.
inline constexpr std::string_view kBackupRoot = "/var/backups/vorn-ipchange";

// What the lines of one call are built from.
struct StepInput {
  const IPChangeConfig& config;
  const Environment& env;
  std::string backupSet;  // this call's backup set: kBackupRoot + "/" + a UTC time stamp
  std::string run;        // the journal's run this call is recorded in; empty when none

  StepInput(const IPChangeConfig& c, const Environment& e);
};

// The server record for a server kind: exactly "Hub", "SBC" or "Proxy" give their record,
// anything else (CM, empty, "sbc") the CM record.
const ServerConfig& selectServer(const IPChangeConfig& config, std::string_view kind);

// The words and rules of one kind of step.
struct StepKind {
  std::string_view tag;      // "[备份]"
  std::string_view success;  // message of a step that counts as done
  std::string_view failure;  // message of a failed command; empty: tolerant kind
  bool unknownIsError;       // an unknown identifier also sets the error "invalid step ID: %s"
  std::chrono::seconds limit;
  bool tolerant() const { return failure.empty(); }
};

// Closes an executor when a scope ends, on every path; the outcome of closing is not looked at.
struct ExecutorCloser {
  ssh::Executor* executor;
  ~ExecutorCloser() {
    if (executor) (void)executor->Close();
  }
};

// The message of a step whose server could not be reached.
inline constexpr std::string_view kNoConnection = "SSH 连接失败";

// `fn` on the connection `opened`, closed when `fn` returns, on every path; when none opened,
// `failed(error)` instead (converted to what `fn` gives).
template <class Failed, class Fn>
std::invoke_result_t<Fn, ssh::Executor&> withExecutor(Result<std::unique_ptr<ssh::Executor>> opened,
                                                      Failed&& failed, Fn&& fn) {
  if (!opened) return failed(opened.error());
  ExecutorCloser closer{opened->get()};
  return fn(**opened);
}

// The identifier, name and server of a row, whatever its table.
struct StepHead {
  std::string_view ID;
  std::string_view Name;
  std::string_view Server;
};

template <class Row>
StepHead headOf(const Row& row) {
  return {row.ID, row.Name, row.Server};
}

// The first row of `table` whose identifier equals `id` byte for byte, or nullptr.
template <class Row>
const Row* findStep(std::span<const Row> table, std::string_view id) {
  for (const auto& row : table)
    if (row.ID == id) return &row;
  return nullptr;
}

// Runs `line` with its standard input under a time limit. The output of a failed command is its
// standard output followed by its standard error.
ssh::CommandResult runLine(ssh::Executor& executor, const StdinCommand& line, std::chrono::nanoseconds limit);

// The end of a tolerant kind's line: the remote shell prints how the command before it ended, so
// that the output shows it (a failed command still counts as done) and the runner can log it.
#define VORN_EXIT_STATUS "echo \"(exit status $?)\""

// The status that a line ending in VORN_EXIT_STATUS printed as its output's last line.
std::optional<int> reportedExitStatus(std::string_view output);

// How a command ended, for the output of a tolerant step whose command failed:
// "(exit status 1)", "(ended by signal KILL)", "(command timeout after 5m0s)".
std::string endingNote(const ssh::CommandResult& r);

// The result of an identifier that names no step: "<tag> 步骤不存在: <id>" logged, message
// "步骤不存在"; only a kind with unknownIsError carries the error "invalid step ID: <id>".
StepResult unknownStep(const StepKind& kind, std::string_view id);

// The result of a step that was not run because the configuration was refused (the start and the
// refusal logged), with the row's name and server when `head` is given.
// `message` says why ("配置无效" for a refused configuration).
StepResult refusedStep(const StepKind& kind, std::string_view id, const Error& why,
                       std::optional<StepHead> head = std::nullopt, std::string_view message = "配置无效");

// The same for an identifier of `table`: the row's name and server when it names one.
template <class Row>
StepResult refusedStep(const StepKind& kind, std::span<const Row> table, std::string_view id,
                       const Error& why, std::string_view message = "配置无效") {
  const Row* row = findStep(table, id);
  return refusedStep(kind, id, why, row ? std::optional<StepHead>(headOf(*row)) : std::nullopt, message);
}

// A found row's result, started now: "<tag> <id> - <name> (服务器: <server>)" logged.
StepResult beginStep(const StepKind& kind, const StepHead& head);

// A step whose line was refused before anything ran (no connection is opened): the refusal
// logged, `r` completed with the kind's failure message ("步骤未执行" for a tolerant kind).
void refusedLine(const StepKind& kind, StepResult& r, const Error& why);

// A step's connection: `fn` runs on a connection to the server of kind `server` (selectServer),
// closed when it returns, on every path. When none opens, "<tag> SSH 连接失败: <why>" is logged
// and `r` completed with "SSH 连接失败" and the error (`secrets` hidden in it); `fn` does not run.
void noConnection(const StepKind& kind, StepResult& r, const Error& why,
                  std::span<const std::string> secrets);
template <class Fn>
void withConnection(const StepInput& input, std::string_view server, const StepKind& kind, StepResult& r,
                    Fn&& fn, std::span<const std::string> secrets = {}) {
  withExecutor(
      input.env.connect(selectServer(input.config, server)),
      [&](const Error& why) { noConnection(kind, r, why, secrets); }, [&](ssh::Executor& e) { fn(e); });
}

// A reader's connection (a file or a table shown to the operator): when none opens,
// "<tag> SSH 连接失败: <why>" is logged and the call fails with "SSH 连接失败: <why>". A read whose
// connection was lost while it ran is tried once more on a new connection (it changes nothing).
Result<std::string> readFailed(std::string_view tag, const Error& why);
void readAgain(std::string_view tag, const Error& why);
template <class Fn>
Result<std::string> readWithConnection(std::string_view tag, const Environment& env,
                                       const ServerConfig& server, Fn&& fn) {
  bool lost = false;
  auto once = [&] {
    return withExecutor(
        env.connect(server), [&](const Error& why) { return readFailed(tag, why); },
        [&](ssh::Executor& e) -> Result<std::string> {
          auto r = fn(e);
          lost = !r && !e.Alive();
          return r;
        });
  };
  auto r = once();
  if (!lost) return r;
  readAgain(tag, r.error());
  return once();
}

// The line of a found row (from `build`, called after the row is logged) run as every step of a
// table runs: the line's command shown, a connection to the row's server, the line under the
// kind's time limit, the outcome judged by the kind (strict or tolerant), the connection closed. A
// refused line runs nothing and opens no connection.
StepResult runFound(const StepKind& kind, const StepHead& head,
                    const std::function<Result<StdinCommand>()>& build, const StepInput& input);

// One step of `table` (an unknown identifier gives the "步骤不存在" result).
StepResult runStep(const StepKind& kind, std::span<const TableStep> table, std::string_view id,
                   const StepInput& input);

// Every step of `table`, one result per step in table order. `order` (identifiers) is the order
// in which they run when it differs from the table's; steps it leaves out run afterwards.
std::vector<StepResult> runTable(const StepKind& kind, std::span<const TableStep> table,
                                 const StepInput& input, std::span<const std::string_view> order = {});

// Changing operations on one cluster never interleave.
//
// In this process: keyed by the CM server's address and port, a second call waits for the first.
// Across programs and workstations: a lock folder on the CM server itself (kChangeLockDir, made
// by an atomic `mkdir` as root inside kChangeLockBase, a folder only root may write to: made 0700
// and refused when it is a link or not root's own, so that no other user of the server can plant a
// name or a link there) holding a file that says who holds it (workstation and its id, user,
// process, operation, since when); a call that finds it held is refused, with the holder and the
// lock's age in its error, and the operator breaks a lock left by a program that died with the
// command kBreakChangeLock on the CM server. The server's lock is released when the call ends. The
// holder's token and lines travel on standard input, never on a command line.
//
// A call that only reads (a preview) takes the lock shared: in this process beside other readers,
// never beside a changing call; on the CM server it leaves a file of its own in the folder beside
// the lock's (kChangeLockReaders) and is refused while the lock folder exists, and a
// changing call that finds a reader's file younger than 30 minutes is refused in turn,
// naming the reader (each announces itself before it looks for the other, so that of two starting
// at once at least one sees the other).
inline constexpr std::string_view kChangeLockBase = "/run/vorn";
inline constexpr std::string_view kChangeLockDir = "/run/vorn/ipchange.lock";
inline constexpr std::string_view kChangeLockReaders = "/run/vorn/ipchange.readers";
inline constexpr std::string_view kBreakChangeLock = "sudo rm -rf /run/vorn/ipchange.lock";

// The message of a step refused because another program holds the cluster's lock.
inline constexpr std::string_view kLockHeld = "变更锁被占用";

// Why a changing call could not take its cluster's lock: `message` goes into each step's result
// (kLockHeld, or kNoConnection when the CM server cannot be reached).
struct LockRefusal {
  std::string message;
  Error why;
};

class ChangeLock {
 public:
  // The lock of this process only.
  explicit ChangeLock(const ServerConfig& cm, bool shared = false);
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;
  ~ChangeLock();

  // This process's lock (waiting for it), then the CM server's for `operation`. Null, with
  // `refused` set, when another program holds it (the error names the holder) or when the CM
  // server cannot be reached.
  static std::unique_ptr<ChangeLock> take(const IPChangeConfig& config, const Environment& env,
                                          std::string_view operation, std::optional<LockRefusal>& refused);
  // The same lock taken for reading only.
  static std::unique_ptr<ChangeLock> takeShared(const IPChangeConfig& config, const Environment& env,
                                                std::string_view operation,
                                                std::optional<LockRefusal>& refused);

 private:
  struct Held;
  static std::unique_ptr<ChangeLock> acquire(const IPChangeConfig& config, const Environment& env,
                                             std::string_view operation, std::optional<LockRefusal>& refused,
                                             bool shared);
  std::shared_ptr<std::shared_mutex> mutex_;
  std::unique_lock<std::shared_mutex> lock_;
  std::shared_lock<std::shared_mutex> shared_;
  std::unique_ptr<Held> held_;  // the CM server's lock, when taken
};

// What must hold before a changing call runs its steps, looked at under the lock; when it does not
// hold, every step is refused with `message` and the error.
struct Precondition {
  std::string_view message;
  std::function<Status(const StepInput&)> check;
};

// A changing single-step operation: the configuration checked (refused: nothing runs), the
// cluster's lock held (here and on the CM server), the precondition looked at, then the step.
StepResult runChangingStep(const StepKind& kind, std::span<const TableStep> table, std::string_view id,
                           const IPChangeConfig& config, const Environment& env,
                           const Precondition* pre = nullptr);

// A changing run of a whole table, in the same way.
std::vector<StepResult> runChangingTable(const StepKind& kind, std::span<const TableStep> table,
                                         const IPChangeConfig& config, const Environment& env,
                                         std::span<const std::string_view> order = {},
                                         const Precondition* pre = nullptr);

// The name of a changing call for the lock's holder file: the kind's tag and the identifiers.
std::string operationName(std::string_view tag, std::span<const std::string_view> ids);

// Every identifier of `ids` through `one(id)` under the cluster's lock, here and on the CM
// server; when the configuration is refused, the lock cannot be taken or the precondition does
// not hold, nothing runs and each identifier gives `refused(id, why, message)`.
// The start of a changing call: the configuration checked, the cluster's lock taken (into `lock`),
// the precondition looked at. The refusal (each step's message and error) when one fails.
std::optional<LockRefusal> enterChange(const IPChangeConfig& config, const Environment& env,
                                       std::string_view operation, const Precondition* pre,
                                       std::unique_ptr<ChangeLock>& lock);

// A step event of the call being followed, if any: a step starts ("running"), or its result.
void reportStep(std::string_view id, std::string_view name);
void reportStep(std::string_view id, std::string_view name, bool success);
void reportStep(const StepResult& result);

template <class Ids, class One, class Refused>
std::vector<StepResult> runChangingEach(const IPChangeConfig& config, const Environment& env,
                                        std::string_view tag, const Ids& ids, One one, Refused refused,
                                        const Precondition* pre = nullptr) {
  std::vector<std::string_view> names(std::begin(ids), std::end(ids));
  std::unique_ptr<ChangeLock> lock;
  std::vector<StepResult> results;
  if (auto no = enterChange(config, env, operationName(tag, names), pre, lock)) {
    for (const auto& id : ids) results.push_back(refused(id, no->why, no->message));
    return results;
  }
  for (const auto& id : ids) {
    reportStep(id, "");
    results.push_back(one(id));
    reportStep(results.back());
  }
  return results;
}

// One identifier in the same way.
template <class One, class Refused>
StepResult runChangingOne(const IPChangeConfig& config, const Environment& env, std::string_view tag,
                          std::string_view id, One one, Refused refused, const Precondition* pre = nullptr) {
  return std::move(
      runChangingEach(config, env, tag, std::array<std::string_view, 1>{id}, one, refused, pre).front());
}

}  // namespace vorn::ipchange

namespace vorn::ipchange {

// A table row's fixed line (no value in it), sent and shown as written.
template <const char* Line>
Result<StdinCommand> fixedLine(const TableStep&, const StepInput&) {
  return StdinCommand{CommandLine::literal(Line), {}};
}

}  // namespace vorn::ipchange
