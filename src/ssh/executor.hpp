#pragma once
// The interface through which all feature code runs commands on a server, and the factory that
// picks a direct or a jump-host connection for a server record.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.hpp"
#include "models/server.hpp"

namespace vorn::ssh {

// What a command run gives back: its output and, when it failed, the error. A failed command still
// carries output (standard output and standard error together), so both travel side by side.
struct CommandResult {
  std::string output;
  std::optional<Error> error;
  bool ok() const { return !error.has_value(); }
};

using HostInfo = std::map<std::string, std::string>;  // "hostname", "os", "kernel"

class Executor {
 public:
  virtual ~Executor() = default;
  // Ends the connection(s); the executor is not used afterwards. Safe to call twice.
  virtual Status Close() = 0;
  // Runs one shell command line and waits for it. `secrets` are further texts to hide in the
  // console trace (the command sent to the server is unchanged).
  virtual CommandResult Execute(const std::string& command, std::span<const std::string> secrets = {}) = 0;
  virtual CommandResult ExecuteWithTimeout(const std::string& command, std::chrono::nanoseconds limit,
                                           std::span<const std::string> secrets = {}) = 0;
  virtual Result<HostInfo> GetHostInfo() = 0;
  virtual Status Test() = 0;
};

// A direct Client, or a JumpHostClient for a "hub" record that has a jump host.
Result<std::unique_ptr<Executor>> NewExecutor(const ServerConfig& server);

// Connection test: every outcome is in the record.
SSHTestResult TestConnection(const ServerConfig& server);

// One command on a connection of its own.
CommandResult ExecuteCommand(const ServerConfig& server, const std::string& command);

}  // namespace vorn::ssh
