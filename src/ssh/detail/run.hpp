#pragma once
// What the direct and the jump-host client share when they run commands.
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ssh/detail/connection.hpp"
#include "ssh/executor.hpp"

namespace vorn::ssh::detail {

// The texts hidden in console trace lines and error texts of one run: those the caller named plus
// the login passwords of the connection.
class Secrets {
 public:
  Secrets(std::span<const std::string> named, std::span<const std::string> passwords);
  // A command as shown: -p values as six asterisks, secrets as "***".
  std::string command(std::string_view cmd) const;
  // Any other text as shown: secrets as "***".
  std::string text(std::string_view s) const;

 private:
  std::vector<std::string> list_;
};

// ExecuteWithTimeout of both clients (no console trace lines).
CommandResult runWithTimeout(Connection& c, const std::string& command, std::chrono::nanoseconds limit,
                             const Secrets& secrets);

// GetHostInfo of both clients: three commands through `exec`, failed ones left out.
HostInfo hostInfo(Executor& exec);

// The command of `Test`.
inline constexpr const char* kTestCommand = "echo 'connection test'";

}  // namespace vorn::ssh::detail
