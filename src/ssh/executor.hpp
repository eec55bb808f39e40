#pragma once
// The interface through which all feature code runs commands on a server, and the factory that
// picks a direct or a jump-host connection for a server record.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "models/server.hpp"

namespace vorn::ssh {

// What a command run gives back: its output and, when it failed, the error. A failed command still
// carries output (standard output and standard error together), so both travel side by side.
// Beside the texts, how it ended as values: whether the command ran and how it ended (exit status
// or signal), or whether the connection failed it, so that callers need not read error texts.
struct CommandResult {
  enum class Outcome {
    Succeeded,         // the command ran and ended with status 0
    Failed,            // the command ran and ended with another status, or was ended by a signal
    TimedOut,          // the time limit came first; the command and what it started were ended
    ConnectionFailed,  // no connection or session for it, or the connection broke while it ran
    Cancelled,         // its call was cancelled (core/call.hpp); the command and what it started were ended
  };
  std::string output;
  std::optional<Error> error;
  Outcome outcome = Outcome::Succeeded;
  std::optional<int> exitStatus;  // when the command reported one
  std::string exitSignal;         // "KILL", "TERM"... when a signal ended it
  std::string errorOutput;        // the command's standard error as received
  // A failed or timed-out command's standard output as far as it came (`output` stays empty, as
  // the operation answers): what it printed before it failed, for a caller that reports it.
  std::string outputSoFar;

  bool ok() const { return !error.has_value(); }
  bool commandFailed() const { return outcome == Outcome::Failed; }
  bool connectionFailed() const { return outcome == Outcome::ConnectionFailed; }

  static CommandResult connectionError(Error e) {
    CommandResult r;
    r.error = std::move(e);
    r.outcome = Outcome::ConnectionFailed;
    return r;
  }
};

using HostInfo = std::map<std::string, std::string>;  // "hostname", "os", "kernel"

// The time limits of the commands the toolkit runs on its own behalf and of the operator's own
// command, and how much output a command may give. When the limit comes first, the command and what
// it started are ended (see ExecuteWithTimeout). Read from the settings on first use (commandTimeout
// and outputLimit there); tests set them directly.
struct Limits {
  std::chrono::nanoseconds connectionTest = std::chrono::seconds(30);  // Test and GetHostInfo, each command
  std::chrono::nanoseconds preCheck = std::chrono::seconds(60);        // each pre-check command
  std::chrono::nanoseconds command = std::chrono::hours(1);            // ExecuteCommand
  // Standard output and standard error together; a command that gives more is ended.
  size_t outputLimit = size_t{64} << 20;
  // Servers a pre-check of several checks at once (each a login and a session): a list of hundreds
  // starts no more logins than this together.
  size_t preCheckServersAtOnce = 16;
  // How long a connection of an IP change is kept after its last use for the next step or call
  // (ssh/kept.hpp); zero: none is kept, each step connects anew.
  std::chrono::seconds keptIdle = std::chrono::seconds(60);
};
Limits limits();
void setLimits(const Limits& limits);

// How Executor::run runs one command line.
struct RunOptions {
  // None: wait as long as the command takes. A limit: the command and what it started are ended when
  // the limit comes first ("command timeout after %v").
  std::optional<std::chrono::nanoseconds> limit{};
  // Bytes handed to the command's standard input.
  std::string_view input{};
  // Texts to hide in the console trace and error texts besides the line's own secrets.
  std::span<const std::string> extraSecrets{};
  // The line is a bare text, not built by type: the trace shows it with every -p value as six
  // asterisks and the secrets as "***" (a line built by type is shown as built).
  bool bareText = false;
  // The console trace of Execute; ExecuteWithTimeout writes none.
  bool trace = true;
  // The account's own locale (the operator's own command); else the command's messages and numbers
  // are the C locale's, so that what reads them finds what it knows.
  bool accountLocale = false;
};

class Executor {
 public:
  virtual ~Executor() = default;
  // Ends the connection(s); the executor is not used afterwards. Safe to call twice.
  virtual Status Close() = 0;
  // Runs one command line: what every implementation provides; the forms below come down to it.
  virtual CommandResult run(const CommandLine& line, const RunOptions& options) = 0;
  virtual Result<HostInfo> GetHostInfo() = 0;
  virtual Status Test() = 0;
  // False once its connection is known to have ended (closed, or lost as its keep-alive found);
  // asks the server nothing.
  virtual bool Alive() const { return true; }
  // Whether the server answers now: a session opened and closed (one round trip), within seconds.
  virtual bool Answers() { return Alive(); }
  // The error of a command that ended with `failure` ("process exited with status 1") after
  // printing `out` and `err`, worded as run() words it on this executor.
  virtual Error failedCommandError(const std::string& failure, std::string_view out,
                                   std::string_view err) const {
    (void)out;
    return Error("failed to run command", Error(failure + ", stderr: " + std::string(err)));
  }

  // Runs one shell command line and waits for it. `secrets` are further texts to hide in the
  // console trace (the command sent to the server is unchanged).
  CommandResult Execute(const std::string& command, std::span<const std::string> secrets = {}) {
    return run(CommandLine::literal(command), {.extraSecrets = secrets, .bareText = true});
  }
  // Execute with a time limit: the same trace, and the limit of ExecuteWithTimeout.
  CommandResult Execute(const std::string& command, std::chrono::nanoseconds limit,
                        std::span<const std::string> secrets = {}) {
    return run(CommandLine::literal(command), {.limit = limit, .extraSecrets = secrets, .bareText = true});
  }
  CommandResult ExecuteWithTimeout(const std::string& command, std::chrono::nanoseconds limit,
                                   std::span<const std::string> secrets = {}) {
    return run(CommandLine::literal(command),
               {.limit = limit, .extraSecrets = secrets, .bareText = true, .trace = false});
  }
  // The same for a line built by type (core/command.hpp): the trace shows line.shown(), the line's
  // secrets are hidden in error texts, and `input` goes to the command's standard input.
  CommandResult Execute(const CommandLine& line, std::string_view input = {}) {
    return run(line, {.input = input});
  }
  CommandResult ExecuteWithTimeout(const CommandLine& line, std::chrono::nanoseconds limit,
                                   std::string_view input = {}) {
    return run(line, {.limit = limit, .input = input, .trace = false});
  }
};

// Runs independent read-only commands at once on one executor (each on a channel of its own, as
// many at a time as the connection allows) and gives their results in the order of `commands`.
// Only for steps that change nothing on the server: their order of execution is not kept. Each
// command has the time limit `limit`.
std::vector<CommandResult> ExecuteReads(Executor& exec, std::span<const std::string> commands,
                                        std::chrono::nanoseconds limit);

// The same commands as one script on one session: each command runs in a subshell of the user's
// shell, all at once under one time limit `limit` (ended with what they started when it comes), and
// each result is what ExecuteReads would have given for it alone (output, standard error, exit
// status, the time-limit error), framed by byte counts so that no output can be mistaken for
// another's; a command named more than once runs once. The server needs `sh`, `mktemp`, `timeout`,
// `wc` and `cat`; where the script cannot run (or its answer is not whole) the error says why and
// nothing is answered for any command: the caller runs them one by one instead. (A shell's own
// words differ in one way: a syntax error reads "eval:" where a session of its own reads "-c:". A
// command that sets its own EXIT or TERM trap is not for this script: its status would be lost.)
Result<std::vector<CommandResult>> ExecuteReadsInOneSession(Executor& exec,
                                                            std::span<const std::string> commands,
                                                            std::chrono::nanoseconds limit);

// A direct Client, or a JumpHostClient for a "hub" record that has a jump host.
Result<std::unique_ptr<Executor>> NewExecutor(const ServerConfig& server);

// Connection test: every outcome is in the record.
SSHTestResult TestConnection(const ServerConfig& server);

// One command on a connection of its own, with the time limit limits().command.
CommandResult ExecuteCommand(const ServerConfig& server, const std::string& command);

}  // namespace vorn::ssh
