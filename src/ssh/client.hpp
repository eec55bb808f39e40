#pragma once
// The direct SSH connection to one server: password login, host keys checked against the
// toolkit's known-hosts store, keep-alive, and shell commands each on a session channel of its own.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "ssh/executor.hpp"

namespace vorn::ssh {

namespace detail {
class Connection;
class ForwardHandle;
struct DialSettings;
}  // namespace detail

// Time limits of a connection. The defaults are what the toolkit uses; tests shorten them.
struct ConnectOptions {
  // TCP connect limit; zero means the default of the kind of connection (30 s for a direct
  // connection, 10 s for a jump host).
  std::chrono::milliseconds connectTimeout{0};
  // SSH handshake, host-key check and password login after the TCP connect.
  std::chrono::milliseconds handshakeTimeout{30000};
  // Interval of the keep-alive requests (zero: none). Three intervals without a word from the
  // server end the connection.
  std::chrono::milliseconds keepAliveInterval{30000};
  // What the account's sudo is given when it asks for a password (empty: the login password).
  std::string sudoPassword{};
};

// Where and as whom to log in.
struct Endpoint {
  std::string host;
  int port = 22;  // 0 means 22
  std::string user;
  std::string password;
  std::string sudoPassword{};  // empty: `password`
};

// A local TCP listener whose connections are forwarded through an SSH connection.
class Listener {
 public:
  explicit Listener(std::unique_ptr<detail::ForwardHandle> handle);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // The address it listens on ("127.0.0.1:40123"; the real port when 0 was asked for).
  std::string Addr() const;
  // Stops new forwarding; connections already forwarded stay open until they end.
  Status Close();

 private:
  std::unique_ptr<detail::ForwardHandle> handle_;
};

namespace detail {
// Listens on `localAddr` and carries every accepted connection through `conn` to `remoteAddr`.
Result<std::unique_ptr<Listener>> listenAndForward(Connection& conn, const std::string& localAddr,
                                                   const std::string& remoteAddr);
}  // namespace detail

class Client final : public Executor {
 public:
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Executor
  Status Close() override;
  CommandResult run(const CommandLine& line, const RunOptions& options) override;
  Result<HostInfo> GetHostInfo() override;
  Error failedCommandError(const std::string& failure, std::string_view out,
                           std::string_view err) const override;
  Status Test() override;
  bool Alive() const override;
  bool Answers() override;

  // Opens a session and closes it at once: true when that worked.
  bool IsConnected();
  // Closes the connection and dials again with the same settings.
  Status Reconnect();
  // Listens on localAddr ("host:port") and forwards each accepted connection to remoteAddr
  // ("host:port", connected from the server). Close the listener to stop.
  Result<std::unique_ptr<Listener>> CreateTunnel(const std::string& localAddr, const std::string& remoteAddr);
  // Not available: always "upload not implemented yet" / "download not implemented yet".
  Status Upload(const std::string& localPath, const std::string& remotePath);
  Status Download(const std::string& remotePath, const std::string& localPath);

  const std::string& Host() const { return host_; }
  int Port() const { return port_; }

 private:
  friend Result<std::unique_ptr<Client>> dialClient(detail::DialSettings);
  Client();
  std::shared_ptr<detail::Connection> connection() const;

  struct Settings;
  std::unique_ptr<Settings> config_;
  mutable std::mutex mu_;  // guards the pointer only, for Reconnect
  std::shared_ptr<detail::Connection> client_;
  std::string host_;
  int port_ = 22;
};

// Connects and logs in; port 0 means 22. Errors: "failed to dial: %w".
Result<std::unique_ptr<Client>> NewClient(const std::string& host, int port, const std::string& user,
                                          const std::string& password, const ConnectOptions& options = {});

// NewClient for a server that moved to `host` from the address `sameKeyAs` (same port): when no key
// is recorded yet for `host`, the server must present the key recorded for `sameKeyAs`, else the
// login is refused. A server that moved keeps its key; anything else at the new address is not
// taken on trust.
Result<std::unique_ptr<Client>> NewMovedClient(const std::string& host, int port, const std::string& user,
                                               const std::string& password, const std::string& sameKeyAs,
                                               const std::string& sudoPassword = {});

}  // namespace vorn::ssh
