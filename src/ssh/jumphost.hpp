#pragma once
// A server reached through another one: an SSH connection to the jump host, a TCP channel from
// there to the target, and a second SSH connection to the target carried inside that channel.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.hpp"
#include "ssh/client.hpp"
#include "ssh/executor.hpp"

namespace vorn::ssh {

class JumpHostClient final : public Executor {
 public:
  ~JumpHostClient() override;
  JumpHostClient(const JumpHostClient&) = delete;
  JumpHostClient& operator=(const JumpHostClient&) = delete;

  // Executor: commands run on the target.
  Status Close() override;
  CommandResult run(const CommandLine& line, const RunOptions& options) override;
  Result<HostInfo> GetHostInfo() override;
  Error failedCommandError(const std::string& failure, std::string_view out,
                           std::string_view err) const override;
  Status Test() override;
  bool Alive() const override;
  bool Answers() override;

  // Runs a command on the jump host itself.
  CommandResult ExecuteOnJumpHost(const std::string& command);
  bool IsJumpHostConnected();
  bool IsTargetConnected();
  // Closes both connections and builds them again.
  Status Reconnect();
  // Listens on localAddr and forwards each connection to remoteAddr as seen from the jump host.
  Result<std::unique_ptr<Listener>> CreatePortForward(const std::string& localAddr,
                                                      const std::string& remoteAddr);

  const std::string& JumpHost() const { return jumpHost_; }
  int JumpPort() const { return jumpPort_; }
  const std::string& TargetHost() const { return targetHost_; }
  int TargetPort() const { return targetPort_; }

 private:
  friend Result<std::unique_ptr<JumpHostClient>> NewJumpHostClient(const Endpoint&, const Endpoint&,
                                                                   const ConnectOptions&);
  JumpHostClient();
  std::shared_ptr<detail::Connection> jump() const;
  std::shared_ptr<detail::Connection> target() const;

  mutable std::mutex mu_;  // guards the two pointers only, for Reconnect
  std::shared_ptr<detail::Connection> jumpClient_;
  std::shared_ptr<detail::Connection> targetClient_;
  std::string jumpHost_;
  int jumpPort_ = 22;
  std::string targetHost_;
  int targetPort_ = 22;
  struct Settings;
  std::shared_ptr<Settings> settings_;
};

// Connects to the jump host (10 s TCP limit), opens a channel to the target (its address as seen
// from the jump host) and logs in to the target over it. Ports 0 mean 22. Errors:
// "failed to connect to jumphost %s: %w", "failed to dial target %s through jumphost: %w",
// "failed to create SSH connection to target: %w".
Result<std::unique_ptr<JumpHostClient>> NewJumpHostClient(const Endpoint& jump, const Endpoint& target,
                                                          const ConnectOptions& options = {});

}  // namespace vorn::ssh
