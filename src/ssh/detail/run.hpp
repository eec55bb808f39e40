#pragma once
// What the direct and the jump-host client share when they run commands.
#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/secrets.hpp"
#include "ssh/detail/connection.hpp"
#include "ssh/executor.hpp"

namespace vorn::ssh::detail {

// Runs a command and waits for its end, with the time limit when there is one (runLimited).
ExecOutcome runOnce(Connection& c, const std::string& command, std::string_view input,
                    std::optional<std::chrono::nanoseconds> limit);

// Runs a command with a time limit. When the limit comes first, the command and every process it
// started (also those that run as root through sudo) are ended before this returns: the command
// reports its shell's process id on a marked standard-error line (taken out of the error output),
// and on the limit a second command on the same connection stops that process tree and kills it,
// through `sudo -n` where allowed, else as the login user; then the command's channel is sent KILL
// and closed.
ExecOutcome runLimited(Connection& c, const std::string& command, std::string_view input,
                       std::chrono::nanoseconds limit);

// "command timeout after %v".
Error timeoutError(std::chrono::nanoseconds limit);

// ExecuteWithTimeout of both clients (no console trace lines).
CommandResult runWithTimeout(Connection& c, const std::string& command, std::string_view input,
                             std::chrono::nanoseconds limit, const SecretSet& secrets);

// The outcome fields of a result (how it ended, exit status, signal, standard error).
void setOutcome(CommandResult& r, const ExecOutcome& o);

// GetHostInfo of both clients: three commands through `exec`, failed ones left out.
HostInfo hostInfo(Executor& exec);

// The command of `Test`.
inline constexpr const char* kTestCommand = "echo 'connection test'";

}  // namespace vorn::ssh::detail
