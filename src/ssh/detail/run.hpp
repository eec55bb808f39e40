#pragma once
// What the direct and the jump-host client share when they run commands.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/call.hpp"
#include "core/secrets.hpp"
#include "ssh/detail/connection.hpp"
#include "ssh/executor.hpp"

namespace vorn::ssh::detail {

// Runs a command and waits for its end, with the time limit when there is one (runLimited, as
// also for a command run for a call: see there).
// The console trace shows the login's banner (what the login shell printed before the command)
// once per connection.
ExecOutcome runOnce(Connection& c, const std::string& command, std::string_view input,
                    std::optional<std::chrono::nanoseconds> limit, const SecretSet& secrets,
                    bool accountLocale = false);

// Runs a command with a time limit (none: no limit). When the limit comes first, the command and
// every process it started (also those that run as root through sudo) are ended before this
// returns: the command reports its shell's process id on a marked standard-error line (taken out of
// the error output), and on the limit a second command on the same connection stops that process
// tree and kills it, through `sudo -n` where allowed, else as the login user; then the command's
// channel is sent KILL and closed.
//
// Run for a call (core/call.hpp), the command is also watched for the call's cancel, which ends it
// the same way (outcome Cancelled; a call already cancelled runs nothing), and while StreamOutput
// is active on this thread its output goes to the call as output events as it arrives, with
// `secrets` hidden.
ExecOutcome runLimited(Connection& c, const std::string& command, std::string_view input,
                       std::optional<std::chrono::nanoseconds> limit, const SecretSet& secrets,
                       bool accountLocale = false);

// "command timeout after %v".
Error timeoutError(std::chrono::nanoseconds limit);

// ExecuteWithTimeout of both clients (no console trace lines).
CommandResult runWithTimeout(Connection& c, const std::string& command, std::string_view input,
                             std::chrono::nanoseconds limit, const SecretSet& secrets,
                             bool accountLocale = false);

// The outcome fields of a result (how it ended, exit status, signal, standard error).
void setOutcome(CommandResult& r, const ExecOutcome& o);

// How a client words a traced run (Executor::run with the console trace): the direct client and
// the jump-host client each have their own words for the same outcomes.
struct TraceWords {
  std::string_view tag;  // "[SSH]": the start of every trace line
  std::string target;    // the line after the command's: where it runs
  // The error of a command that did not run as asked (the login shell did not start it, sudo
  // refused the password, it ended with a failure), from what went wrong.
  Error (*notRun)(std::string detail);
  std::string_view mark;  // what the trace line of such an error puts before the error's text
  // A failed command: its streams on trace lines of their own and its standard error in the error
  // (true), or both streams, where not empty, in the error and its trace line (false).
  bool streamsApart;
};

// Executor::run of both clients on the connection `c`, with `hide` the texts to hide.
CommandResult runTraced(Connection& c, const CommandLine& line, const RunOptions& options,
                        const SecretSet& hide, const TraceWords& words);

// GetHostInfo of both clients: three commands through `exec`, failed ones left out.
HostInfo hostInfo(Executor& exec);
// Its reads: each key of HostInfo and the command that reads it.
std::span<const std::pair<const char*, const char*>> hostInfoReads();

// The error of a command whose sudo asked for the account's password and refused the one given.
inline constexpr const char* kSudoRefused =
    "sudo 要求输入密码，但密码被拒绝 (sudo asked for the account's password and refused the one given)";

// The command of `Test`.
inline constexpr const char* kTestCommand = "echo 'connection test'";

}  // namespace vorn::ssh::detail
