/*
 * Reaches a target server in three steps: log in to the jump host, open a stream through it to the
 * target, then run a second SSH session over that stream. The free function build does those steps
 * for both the first connection and Reconnect, which differ only in console lines and error
 * wording. The dial settings outlive the first connection so that Reconnect can repeat it and so
 * that the passwords can be masked in errors. Methods take a shared copy of a connection pointer
 * under the mutex, then work without holding it.
 */
#include "ssh/jumphost.hpp"

#include <unistd.h>

#include <array>

#include "core/console.hpp"
#include "core/secrets.hpp"
#include "ssh/detail/connection.hpp"
#include "ssh/detail/run.hpp"

namespace vorn::ssh {

using detail::Connection;
using detail::ExecOutcome;
using detail::SteadyClock;

struct JumpHostClient::Settings {
  detail::DialSettings jump;
  detail::DialSettings target;
  // Every password either hop may use, gathered for SecretSet so that text from one host is also
  // masked for the other's passwords.
  std::array<std::string, 4> passwords() const {
    return {jump.password, target.password, jump.sudoPassword, target.sudoPassword};
  }
};

namespace {

struct Built {
  std::shared_ptr<Connection> jump;
  std::shared_ptr<Connection> target;
};

// Tells the caller which step failed, so that it can pick its own wording; build itself adds none.
enum class Step { Jump, Channel, Target };
struct StepError {
  Step step;
  Error cause;
};

// The three steps of connecting; whatever a failed step leaves behind is closed before it answers.
// `trace` is called at each step with (step, failure or nullptr) for the console lines.
std::expected<Built, StepError> build(const detail::DialSettings& jumpSettings,
                                      const detail::DialSettings& targetSettings,
                                      const std::function<void(Step, const Error*)>& trace) {
  // Each trace call comes before its step begins, so a call for Channel also means that the jump
  // login worked, and one for Target that the stream is open.
  trace(Step::Jump, nullptr);
  auto jump = Connection::dial(jumpSettings);
  if (!jump) return std::unexpected(StepError{Step::Jump, jump.error()});
  std::shared_ptr<Connection> j = std::move(*jump);

  trace(Step::Channel, nullptr);
  // The deadline is an absolute time taken here, after the jump login, so a slow login does not
  // eat into the target's handshakeTimeout.
  auto fd = j->openStream(targetSettings.host, targetSettings.port,
                          SteadyClock::now() + targetSettings.handshakeTimeout);
  if (!fd) {
    j->close();
    return std::unexpected(StepError{Step::Channel, fd.error()});
  }

  trace(Step::Target, nullptr);
  // The target session runs over our end of the bridge; a failed handshake closes it, which ends the
  // channel on the jump host's side.
  auto target = Connection::overStream(*fd, targetSettings);
  if (!target) {
    j->close();
    return std::unexpected(StepError{Step::Target, target.error()});
  }
  return Built{std::move(j), std::move(*target)};
}

}  // namespace

JumpHostClient::JumpHostClient() = default;

JumpHostClient::~JumpHostClient() {
  (void)Close();
}

// Returns a copy, so a command in progress keeps its connection object alive even if Reconnect
// replaces the member meanwhile.
std::shared_ptr<Connection> JumpHostClient::jump() const {
  std::lock_guard lock(mu_);
  return jumpClient_;
}

std::shared_ptr<Connection> JumpHostClient::target() const {
  std::lock_guard lock(mu_);
  return targetClient_;
}

Result<std::unique_ptr<JumpHostClient>> NewJumpHostClient(const Endpoint& jumpAt, const Endpoint& targetAt,
                                                          const ConnectOptions& options) {
  const std::string& jumpHost = jumpAt.host;
  const std::string& jumpUser = jumpAt.user;
  const std::string& targetHost = targetAt.host;
  const std::string& targetUser = targetAt.user;
  int jumpPort = jumpAt.port == 0 ? 22 : jumpAt.port;
  int targetPort = targetAt.port == 0 ? 22 : targetAt.port;
  traceLine("[JumpHost] 开始建立跳板机连接");
  tracef("[JumpHost] 跳板机: {}:{} (用户: {})", jumpHost, jumpPort, jumpUser);
  tracef("[JumpHost] 目标主机: {}:{} (用户: {})", targetHost, targetPort, targetUser);

  // js and ts below are references into this shared object, so what is filled in here is also what
  // Reconnect dials with later.
  auto settings = std::make_shared<JumpHostClient::Settings>();
  auto& js = settings->jump;
  js.host = jumpHost;
  js.port = jumpPort;
  js.user = jumpUser;
  js.password = jumpAt.password;
  js.sudoPassword = jumpAt.sudoPassword;
  // Zero or a negative value means 10 seconds; handshakeTimeout is passed on unchanged.
  js.connectTimeout = options.connectTimeout.count() > 0 ? options.connectTimeout : std::chrono::seconds(10);
  js.handshakeTimeout = options.handshakeTimeout;
  // The jump connection keeps its own keep-alive too, so that a jump host gone silent is noticed
  // even while no target session is open.
  js.keepAliveInterval = options.keepAliveInterval;
  auto& ts = settings->target;
  // Copies the whole jump record, so the target inherits both timeouts. Host, port, user and both
  // passwords must then be overwritten, or the jump host's login would be used on the target.
  ts = js;
  ts.host = targetHost;
  ts.port = targetPort;
  ts.user = targetUser;
  ts.password = targetAt.password;
  ts.sudoPassword = targetAt.sudoPassword;
  ts.keepAliveInterval = options.keepAliveInterval;

  std::string jumpAddr = detail::joinHostPort(jumpHost, jumpPort);
  std::string targetAddr = detail::joinHostPort(targetHost, targetPort);
  SecretSet hide(settings->passwords());
  // Each case first reports the success of the step before it, since reaching a step proves that
  // one.
  auto built = build(js, ts, [&](Step step, const Error*) {
    switch (step) {
      case Step::Jump:
        tracef("[JumpHost] 步骤1: 连接跳板机 {}", jumpAddr);
        break;
      case Step::Channel:
        traceLine("[JumpHost] ✓ 跳板机连接成功");
        tracef("[JumpHost] 步骤2: 通过跳板机连接目标 {}", targetAddr);
        break;
      case Step::Target:
        traceLine("[JumpHost] ✓ 目标连接建立成功");
        traceLine("[JumpHost] 步骤3: 创建SSH客户端连接");
        break;
    }
  });
  if (!built) {
    const Error& cause = built.error().cause;
    switch (built.error().step) {
      case Step::Jump:
        tracef("[JumpHost] ✗ 连接跳板机失败: {}", hide.hide(cause.text()));
        return fail(wrapf(cause, "failed to connect to jumphost {}", jumpAddr));
      case Step::Channel:
        tracef("[JumpHost] ✗ 通过跳板机连接目标失败: {}", hide.hide(cause.text()));
        return fail(wrapf(cause, "failed to dial target {} through jumphost", targetAddr));
      // Sharing the default makes every failure return here; falling through would dereference a
      // failed result below.
      case Step::Target:
      default:
        tracef("[JumpHost] ✗ 创建SSH连接失败: {}", hide.hide(cause.text()));
        return fail(Error("failed to create SSH connection to target", cause));
    }
  }
  traceLine("[JumpHost] ✓ SSH客户端连接创建成功");

  // The constructor is private, so make_unique cannot reach it. No lock is needed while filling
  // the members, as no other thread has the object yet.
  std::unique_ptr<JumpHostClient> c(new JumpHostClient());
  c->jumpClient_ = std::move(built->jump);
  c->targetClient_ = std::move(built->target);
  c->jumpHost_ = jumpHost;
  c->jumpPort_ = jumpPort;
  c->targetHost_ = targetHost;
  c->targetPort_ = targetPort;
  c->settings_ = std::move(settings);
  return c;
}

// Empty streams are left out: failure "exit 1" with stderr "denied" and no stdout gives "命令执行失败:
// exit 1, stderr: denied".
Error JumpHostClient::failedCommandError(const std::string& failure, std::string_view out,
                                         std::string_view err) const {
  auto passwords = settings_->passwords();
  SecretSet hide(passwords);
  std::string message = "命令执行失败: " + failure;
  if (!err.empty()) message += ", stderr: " + hide.hide(err);
  if (!out.empty()) message += ", stdout: " + hide.hide(out);
  return Error(std::move(message));
}

CommandResult JumpHostClient::run(const CommandLine& line, const RunOptions& options) {
  auto conn = target();
  if (!conn) return CommandResult::connectionError(Error("target SSH client not connected"));
  auto passwords = settings_->passwords();
  // Masks three sources together: the command line's own secrets, the caller's extras and the
  // connection passwords.
  SecretSet hide(line.secrets());
  hide.add(options.extraSecrets).add(passwords);
  static constexpr auto notRun = [](std::string detail) { return Error("命令执行失败: " + detail); };
  return detail::runTraced(
      *conn, line, options, hide,
      {"[JumpHost]", fmt::format("目标: {}:{} (通过 {}:{})", targetHost_, targetPort_, jumpHost_, jumpPort_),
       notRun, "✗ ", false});
}

CommandResult JumpHostClient::ExecuteOnJumpHost(const std::string& command) {
  auto conn = jump();
  if (!conn) return CommandResult::connectionError(Error("jumphost SSH client not connected"));
  auto passwords = settings_->passwords();
  SecretSet hide(passwords);
  ExecOutcome o = detail::runOnce(*conn, command, {}, std::nullopt, hide);
  CommandResult r;
  // Set before the branches, so the early returns carry the outcome as well as an error.
  detail::setOutcome(r, o);
  if (o.kind == ExecOutcome::Kind::Cancelled) {
    r.error = Error(kCallCancelled);
    return r;
  }
  if (o.kind == ExecOutcome::Kind::NoSession) {
    r.error = Error("failed to create session", o.cause);
    return r;
  }
  // Cancellation and a missing session were handled above, so this is a command that failed
  // otherwise. Its stderr goes into the error; o.out is handed over only on success.
  if (!o.succeeded()) {
    r.error = Error("failed to run command on jumphost",
                    Error(o.failure().text() + ", stderr: " + hide.hide(o.err)));
    return r;
  }
  r.output = std::move(o.out);
  return r;
}

Status JumpHostClient::Test() {
  if (!target()) return fail(Error("target SSH client not connected"));
  // Probed before the command, so that a lost jump host is reported as such and not as a failing
  // target command.
  if (!IsJumpHostConnected()) return fail(Error("jumphost connection lost"));
  CommandResult r = Execute(detail::kTestCommand, limits().connectionTest);
  if (r.error) return fail(std::move(*r.error));
  return {};
}

Result<HostInfo> JumpHostClient::GetHostInfo() {
  return detail::hostInfo(*this);
}

bool JumpHostClient::IsJumpHostConnected() {
  auto conn = jump();
  return conn && conn->probe();
}

// Needs both, because the target session is carried by the jump connection.
bool JumpHostClient::Alive() const {
  auto j = jump();
  auto t = target();
  return j && t && j->alive() && t->alive();
}

bool JumpHostClient::Answers() {
  return IsTargetConnected();
}

bool JumpHostClient::IsTargetConnected() {
  auto conn = target();
  return conn && conn->probe();
}

// The pointers stay set, so a non-null pointer does not mean an open connection. The destructor
// calls this again after an explicit Close, so closing a connection twice has to be harmless.
Status JumpHostClient::Close() {
  // the target first: its session runs inside a channel of the jump connection
  if (auto t = target()) t->close();
  if (auto j = jump()) j->close();
  return {};
}

Status JumpHostClient::Reconnect() {
  (void)Close();
  // Dialing happens outside the mutex, so other methods are not blocked by a slow host. If it
  // fails, the old closed connections stay in place and Reconnect can be called again.
  auto built = build(settings_->jump, settings_->target, [](Step, const Error*) {});
  if (!built) {
    const Error& cause = built.error().cause;
    switch (built.error().step) {
      case Step::Jump:
        return fail(Error("failed to reconnect to jumphost", cause));
      case Step::Channel:
        return fail(Error("failed to dial target through jumphost", cause));
      case Step::Target:
      default:
        return fail(Error("failed to create SSH connection to target", cause));
    }
  }
  std::lock_guard lock(mu_);
  jumpClient_ = std::move(built->jump);
  targetClient_ = std::move(built->target);
  return {};
}

// Needs only the jump connection, not the target session. The forward uses the connection current
// at this call; Reconnect closes that one and does not set up the forward again.
Result<std::unique_ptr<Listener>> JumpHostClient::CreatePortForward(const std::string& localAddr,
                                                                    const std::string& remoteAddr) {
  auto conn = jump();
  if (!conn) return fail(Error("jumphost SSH client not connected"));
  return detail::listenAndForward(*conn, localAddr, remoteAddr);
}

}  // namespace vorn::ssh
