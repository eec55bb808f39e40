#pragma once
// The journal: what was done to which server, kept so that it survives the program.
//
//   $XDG_DATA_HOME/vorn/journal/<run>.jsonl   (default ~/.local/share/vorn/journal), folder 0700
//
// One file per run: a Hub installation, an IP change of one cluster, or a session of single
// commands. Each line is one JSON record, appended and flushed to the disk (fdatasync) before the
// call goes on, so that a crash loses at most the record being written; a record whose write
// failed is cut off again, so that the file stays whole lines. The records:
//
//   {"type":"run", "run", "kind", "cluster", "user", "time", "ms", "pid", "pidStart"}   first line
//   {"type":"call", "time", "ms", "user", "operation", "server"}          a changing call begins
//   {"type":"start", "seq", "time", "ms", "user", "operation", "server", "step", "name", "command"}
//   {"type":"end", "seq", ... as start ..., "outcome", "exitStatus", "seconds", "message", "error",
//    "output"}                                                             `output`: its last 4 KiB
//
// Commands are recorded in their shown form (core/command.hpp): a secret reads "***". A start
// without its end in the file of a program that is no longer running is a step that was
// interrupted.
//
// The folder is kept under a size (the settings' "journalMaxBytes", default 64 MiB): when a run
// begins, the oldest runs are removed until the others fit. A journal that cannot be written makes
// a changing call refuse before it runs anything (kRefused and the reason).
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/step_record.hpp"
#include "models/json.hpp"

namespace vorn::journal {

enum class RunKind { Hub, IPChange, Commands };
std::string_view kindName(RunKind kind);  // "hub", "ipchange", "commands"

// The message of a changing call refused because its record cannot be written.
inline constexpr std::string_view kRefused = "操作日志无法写入，操作未执行";
inline constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{64} << 20;
// How much of a step's output its end record keeps (the end of it).
inline constexpr std::size_t kOutputTail = 4096;

std::filesystem::path defaultFolder();

// ---- what the page and the command line read -----------------------------------------------------

// One step of a run: its start record and its end record taken together.
struct JournalStep {
  std::string Operation;
  std::string Server;
  std::string StepID;
  std::string Name;
  std::string Command;
  std::string User;
  std::string Start;                       // RFC 3339
  std::string End;                         // empty while it has not ended
  std::int64_t DurationMs = 0;             // 0 while it has not ended
  std::string Outcome;                     // "success", "failed", "running", "interrupted"
  std::optional<std::int64_t> ExitStatus;  // of its last command, when it reported one
  std::string Message;
  std::string Error;
  std::string Output;  // the end of it
  bool operator==(const JournalStep&) const = default;
};

// A run as the list shows it.
struct JournalRun {
  std::string ID;
  std::string Kind;  // "hub", "ipchange", "commands"
  std::string Cluster;
  std::string User;  // who began it
  std::string Start;
  std::string End;  // the time of its last record
  std::int64_t DurationMs = 0;
  std::string Outcome;           // "succeeded", "failed", "running", "interrupted" ("empty": no step yet)
  std::int64_t StepCount = 0;    // every attempt
  std::int64_t FailedSteps = 0;  // steps whose last attempt failed
  // Its last step: the one interrupted, for a run that was.
  std::string LastOperation;
  std::string LastStepID;
  std::string LastStepName;
  bool operator==(const JournalRun&) const = default;
};

struct JournalRunDetail {
  JournalRun Run;
  std::vector<JournalStep> Steps;
  // Lines that were not a whole record (the one a crash cut off), left out.
  std::int64_t SkippedLines = 0;
  bool operator==(const JournalRunDetail&) const = default;
};

// Every run in `folder`, newest first (a missing folder holds none).
Result<std::vector<JournalRun>> listRuns(const std::filesystem::path& folder = defaultFolder());
// One run by its identifier (the file's name without ".jsonl").
Result<JournalRunDetail> readRun(const std::string& id,
                                 const std::filesystem::path& folder = defaultFolder());
// A run as a text report: its head, then each step with its command, outcome and output.
std::string reportText(const JournalRunDetail& run);

// ---- writing -------------------------------------------------------------------------------------

class RunFile;

// One changing call: its "call" record is written when it begins; while it is installed on the
// calling thread (steprec::ObserverScope) the steps report their start and end into its run.
// Steps report the kind of their server ("CM", "Hub"); `addresses` turns it into "CM 203.0.113.10".
class Call : public steprec::Observer {
 public:
  Call(std::shared_ptr<RunFile> run, std::string user, std::string operation, std::string server,
       std::map<std::string, std::string> addresses);
  ~Call() override;

  void started(const steprec::StepStart& step) override;
  void ran(std::string_view shown, std::optional<int> status) override;
  void ended(const steprec::StepEnd& step) override;
  // The run's identifier (its file's name without ".jsonl").
  std::string run() const override;

  // The record of a write that failed after the call began (the step still ran).
  const std::optional<Error>& writeError() const { return writeError_; }

 private:
  struct Open {
    std::int64_t seq;
    std::string id;
    std::optional<int> exitStatus;
    std::string lastCommand;
  };
  std::string serverOf(std::string_view kind) const;
  void append(const nlohmann::json& record);

  std::shared_ptr<RunFile> run_;
  std::string user_;
  std::string operation_;
  std::string server_;
  std::map<std::string, std::string> addresses_;
  std::vector<Open> open_;
  std::optional<Error> writeError_;
};

// What a changing call records about itself.
struct CallInfo {
  RunKind kind;
  std::string cluster;  // the run goes on while the cluster stays the same
  std::string user;
  std::string operation;
  std::string server;                            // the address the call works on
  std::map<std::string, std::string> addresses;  // server kind -> address
};

// The journal of one program. Safe to use from several threads.
class Journal {
 public:
  // `folder` empty: defaultFolder(), looked up at the first write; `maxBytes`: the settings'.
  explicit Journal(std::filesystem::path folder = {}, std::optional<std::uint64_t> maxBytes = std::nullopt);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Begins a changing call: its run (the current one of its kind, or a new one when there is none
  // or the cluster changed) and its "call" record, written. An error, "操作日志无法写入，操作未执行:
  // <why>", when it cannot be written: the call must then not run.
  Result<std::unique_ptr<Call>> begin(const CallInfo& info);
  // The next call of `kind` begins a new run (a new installation).
  void endRun(RunKind kind);

  std::filesystem::path folder() const;

 private:
  Result<std::shared_ptr<RunFile>> newRun(const CallInfo& info);
  void prune(const std::filesystem::path& keep);

  mutable std::mutex mu_;
  std::filesystem::path folder_;
  std::optional<std::uint64_t> maxBytes_;
  std::map<RunKind, std::shared_ptr<RunFile>> current_;
};

// The login name of this process's user (the window and the command line record it).
std::string osUser();

}  // namespace vorn::journal

namespace vorn::json {
template <>
struct Fields<journal::JournalStep> {
  using R = journal::JournalStep;
  static constexpr auto list = std::make_tuple(
      field("operation", &R::Operation), field("server", &R::Server), field("stepId", &R::StepID),
      field("name", &R::Name), field("command", &R::Command), field("user", &R::User),
      field("start", &R::Start), field("end", &R::End), field("durationMs", &R::DurationMs),
      field("outcome", &R::Outcome), field("exitStatus", &R::ExitStatus), field("message", &R::Message),
      field("error", &R::Error), field("output", &R::Output));
};
template <>
struct Fields<journal::JournalRun> {
  using R = journal::JournalRun;
  static constexpr auto list = std::make_tuple(
      field("id", &R::ID), field("kind", &R::Kind), field("cluster", &R::Cluster), field("user", &R::User),
      field("start", &R::Start), field("end", &R::End), field("durationMs", &R::DurationMs),
      field("outcome", &R::Outcome), field("stepCount", &R::StepCount), field("failedSteps", &R::FailedSteps),
      field("lastOperation", &R::LastOperation), field("lastStepId", &R::LastStepID),
      field("lastStepName", &R::LastStepName));
};
template <>
struct Fields<journal::JournalRunDetail> {
  using R = journal::JournalRunDetail;
  static constexpr auto list = std::make_tuple(field("run", &R::Run), field("steps", &R::Steps),
                                               field("skippedLines", &R::SkippedLines));
};
}  // namespace vorn::json
