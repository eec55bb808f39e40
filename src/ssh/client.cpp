#include "ssh/client.hpp"

#include <unistd.h>

#include "core/console.hpp"
#include "core/secrets.hpp"
#include "ssh/detail/connection.hpp"
#include "ssh/detail/run.hpp"

namespace vorn::ssh {

using detail::Connection;
using detail::ExecOutcome;

// Wraps the dial settings, which the header only forward-declares, so config_ can own them through
// a pointer to an incomplete type.
struct Client::Settings {
  detail::DialSettings dial;
};

Client::Client() = default;

// Closing explicitly ends the connection's thread even while another holder still has a reference
// to the connection.
Client::~Client() {
  (void)Close();
}

// The copy keeps the connection object alive for its user while Reconnect swaps in another. A
// command under way then fails on a closed connection instead of touching a freed one.
std::shared_ptr<Connection> Client::connection() const {
  std::lock_guard lock(mu_);
  return client_;
}

Result<std::unique_ptr<Client>> dialClient(detail::DialSettings s) {
  auto conn = Connection::dial(s);
  if (!conn) return fail(Error("failed to dial", conn.error()));
  std::unique_ptr<Client> c(new Client());
  // Host and port are copied out before s is moved into config_ below, as the move leaves s.host
  // unspecified.
  c->host_ = s.host;
  c->port_ = s.port;
  c->config_ = std::make_unique<Client::Settings>(Client::Settings{std::move(s)});
  c->client_ = std::move(*conn);
  return c;
}

namespace {

detail::DialSettings dialSettings(const std::string& host, int port, const std::string& user,
                                  const std::string& password, const ConnectOptions& options) {
  detail::DialSettings s;
  s.host = host;
  s.port = port == 0 ? 22 : port;
  s.user = user;
  s.password = password;
  s.sudoPassword = options.sudoPassword;
  s.connectTimeout = options.connectTimeout.count() > 0 ? options.connectTimeout : std::chrono::seconds(30);
  s.handshakeTimeout = options.handshakeTimeout;
  s.keepAliveInterval = options.keepAliveInterval;
  return s;
}

}  // namespace

Result<std::unique_ptr<Client>> NewClient(const std::string& host, int port, const std::string& user,
                                          const std::string& password, const ConnectOptions& options) {
  return dialClient(dialSettings(host, port, user, password, options));
}

Result<std::unique_ptr<Client>> NewMovedClient(const std::string& host, int port, const std::string& user,
                                               const std::string& password, const std::string& sameKeyAs,
                                               const std::string& sudoPassword) {
  ConnectOptions options;
  options.sudoPassword = sudoPassword;
  auto s = dialSettings(host, port, user, password, options);
  s.sameKeyAs = sameKeyAs;
  return dialClient(std::move(s));
}

Error Client::failedCommandError(const std::string& failure, std::string_view, std::string_view err) const {
  SecretSet hide;
  hide.add(config_->dial.password).add(config_->dial.sudoPassword);
  return Error("failed to run command", Error(failure + ", stderr: " + hide.hide(err)));
}

CommandResult Client::run(const CommandLine& line, const RunOptions& options) {
  auto conn = connection();
  if (!conn) return CommandResult::connectionError(Error("SSH client not connected"));
  SecretSet hide(line.secrets());
  hide.add(options.extraSecrets).add(config_->dial.password).add(config_->dial.sudoPassword);
  static constexpr auto notRun = [](std::string detail) {
    return Error("failed to run command", Error(std::move(detail)));
  };
  return detail::runTraced(
      *conn, line, options, hide,
      {"[SSH]", fmt::format("目标主机: {}:{}", host_, port_), notRun, "✗ 命令执行失败: ", true});
}

Status Client::Test() {
  if (!connection()) return fail(Error("SSH client not connected"));
  CommandResult r = Execute(detail::kTestCommand, limits().connectionTest);
  if (r.error) return fail(std::move(*r.error));
  return {};
}

Result<HostInfo> Client::GetHostInfo() {
  return detail::hostInfo(*this);
}

Status Client::Close() {
  auto conn = connection();
  if (conn) conn->close();  // the closed connection stays: later commands fail at the session step
  return {};
}

bool Client::Alive() const {
  auto conn = connection();
  return conn && conn->alive();
}

bool Client::Answers() {
  return IsConnected();
}

bool Client::IsConnected() {
  auto conn = connection();
  return conn && conn->probe();
}

Status Client::Reconnect() {
  // The old connection goes first, which also ends its running commands and closes its tunnels'
  // listeners; they are not set up again. If the dial then fails, client_ still points to the
  // closed connection.
  if (auto conn = connection()) conn->close();
  auto fresh = Connection::dial(config_->dial);
  if (!fresh) return fail(Error("failed to reconnect", fresh.error()));
  std::shared_ptr<Connection> next = std::move(*fresh);
  std::lock_guard lock(mu_);
  // After the swap, next holds the replaced connection. It was declared before the lock, so it is
  // destroyed after the unlock, and joining a connection's thread there does not block other users
  // of mu_.
  client_.swap(next);
  return {};
}

Result<std::unique_ptr<Listener>> Client::CreateTunnel(const std::string& localAddr,
                                                       const std::string& remoteAddr) {
  auto conn = connection();
  if (!conn) return fail(Error("SSH client not connected"));
  return detail::listenAndForward(*conn, localAddr, remoteAddr);
}

Result<std::unique_ptr<Listener>> detail::listenAndForward(Connection& conn, const std::string& localAddr,
                                                           const std::string& remoteAddr) {
  auto remote = splitHostPort(remoteAddr);
  if (!remote) return fail(wrapf(remote.error(), "invalid remote address {}", remoteAddr));
  auto fd = listenTCP(localAddr);
  if (!fd) return fail(wrapf(fd.error(), "failed to listen on {}", localAddr));
  auto handle = conn.forward(*fd, remote->first, remote->second);
  if (!handle) return fail(wrapf(handle.error(), "failed to listen on {}", localAddr));
  return std::make_unique<Listener>(std::move(*handle));
}

Status Client::Upload(const std::string&, const std::string&) {
  return fail(Error("upload not implemented yet"));
}

Status Client::Download(const std::string&, const std::string&) {
  return fail(Error("download not implemented yet"));
}

Listener::Listener(std::unique_ptr<detail::ForwardHandle> handle) : handle_(std::move(handle)) {}
Listener::~Listener() = default;

std::string Listener::Addr() const {
  return handle_->addr();
}

Status Listener::Close() {
  return handle_->close();
}

}  // namespace vorn::ssh
