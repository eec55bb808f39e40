// The I/O thread of one SSH connection: it alone calls libssh for the session and its channels.
// Its loop polls the socket, the bridges' sockets and the listeners, runs the tasks other threads
// posted, steps every command (exec_machine.hpp) and every bridge (bridge_machine.hpp), accepts
// forwarded connections, and keeps the connection alive or notices that it died.
#include "ssh/detail/connection.hpp"
#include "ssh/detail/login_shell.hpp"

#include "ssh/executor.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive

#include "core/timefmt.hpp"
#include "platform/platform.hpp"
#include "ssh/detail/bridge_machine.hpp"
#include "ssh/detail/exec_machine.hpp"
#include "ssh/detail/live_session.hpp"
#include "ssh/detail/session.hpp"

namespace vorn::ssh::detail {

namespace {
using namespace std::chrono_literals;

constexpr int kMissedKeepAlives = 3;  // silence over this many intervals means the peer is gone
// The line the login shell gets is one argument of its exec (`SHELL -c LINE`): Linux takes at most
// 128 KiB for one, with its terminating zero.
constexpr size_t kMaxCommandBytes = 128 * 1024 - 1;
constexpr auto kProbeLimit = 10s;  // a liveness probe not answered by then says "no"
constexpr int kReadsPerTurn = 64;  // reads of the socket per turn of the loop, at most

std::string closedText() {
  return "connection closed";
}
}  // namespace

Error ExecOutcome::failure() const {
  switch (kind) {
    case Kind::Finished:
      if (!exitSignal.empty()) {
        return errorf("process killed by signal {}{}", exitSignal, coreDumped ? " (core dumped)" : "");
      }
      if (exitStatus) return errorf("process exited with status {}", *exitStatus);
      return Error("remote command exited without exit status or exit signal");
    case Kind::TimedOut:
      return Error("time limit reached");
    case Kind::TooMuchOutput:
    case Kind::NoSession:
    case Kind::Broken:
    default:
      return cause;
  }
}

// ---------------------------------------------------------------------------------------------
// Work items owned by the I/O thread (commands and bridges: exec_machine.hpp, bridge_machine.hpp).

struct ForwardListener {
  int id = 0;
  int fd = -1;
  std::string host;
  int port = 0;
  short revents = 0;
};

// ---------------------------------------------------------------------------------------------

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(ssh_session session, int fd, DialSettings settings)
      : live_{session, fd}, settings_(std::move(settings)) {}
  const DialSettings& settings() const { return settings_; }
  ~Core() {
    bool own = false;
    {
      std::lock_guard lock(joinMu_);
      if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();  // the loop itself let go of the last reference: it is ending anyway
        own = true;
      }
    }
    if (!own) stop();
  }

  Status start() {
    if (std::string why; !wake_.open(&why)) return fail(Error(why));
    event_ = ssh_event_new();
    if (!event_ || ssh_event_add_session(event_, live_.session) != SSH_OK) {
      return fail(Error("cannot set up the connection's event loop"));
    }
    counter_ = {};
    ssh_set_counters(live_.session, &counter_, nullptr);
    try {
      thread_ = std::thread([self = shared_from_this()] { self->run(); });
    } catch (const std::system_error& e) {
      ssh_set_counters(live_.session, nullptr, nullptr);
      return fail(errorf("cannot start the connection's thread: {}", e.what()));
    }
    return {};
  }

  // Gives up a session whose loop could not start (the caller frees it).
  void abandon() {
    if (event_) ssh_event_free(event_);
    event_ = nullptr;
    live_.session = nullptr;
  }

  // Queues a task for the I/O thread; false when the loop has ended (the task is then dropped).
  bool post(std::move_only_function<void()> task) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return false;
      tasks_.push_back(std::move(task));
    }
    wake();
    return true;
  }

  // Ends the loop and waits for its thread. Several threads may call it at once.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopRequested_ = true;
    }
    if (wake_.fd() >= 0) wake();
    std::lock_guard lock(joinMu_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_ || stopRequested_;
  }
  std::string endReason() const {
    std::lock_guard lock(mu_);
    if (!endReason_.empty()) return endReason_;
    return stopRequested_ ? closedText() : std::string();
  }

  // --- called on the I/O thread only ---------------------------------------------------------

  void addExec(std::unique_ptr<ExecOp> op) {
    auto now = SteadyClock::now();
    op->nextTry = now;
    op->retryUntil = now + kOpenRetryWindow;
    if (op->deadline) op->retryUntil = *op->deadline;
    if (dead_) {
      answerNoSession(*op, Error(deadReason_));
      return;
    }
    execs_.push_back(std::move(op));
  }

  // Stops waiting for a command: see RunningExec::cancel.
  void cancelExec(int id) {
    for (auto& op : execs_) {
      if (op->state_id() != id) continue;
      if (op->answered) {
        // over the output limit: held open until now, so that its processes could be ended first
        if (op->state == ExecOp::State::Running && op->ch) {
          ssh_channel_request_send_signal(op->ch, "KILL");
          releaseChannel(*op, live_);
          op->done = true;
        }
        continue;
      }
      if (op->state == ExecOp::State::Queued) {
        answerTimeout(*op);
        op->done = true;
      } else if (op->state == ExecOp::State::Running) {
        ssh_channel_request_send_signal(op->ch, "KILL");
        releaseChannel(*op, live_);
        answerTimeout(*op);
        op->done = true;
      } else {
        answerTimeout(*op);  // closed (and sent KILL) once its channel or exec is confirmed
      }
    }
    std::erase_if(execs_, [](const auto& op) { return op->done; });
  }

  int nextExecId() { return ++execIds_; }

  void addBridge(std::unique_ptr<Bridge> b) {
    if (dead_) {
      failBridge(*b, Error(deadReason_));
      releaseBridge(*b);
      return;
    }
    bridges_.push_back(std::move(b));
  }

  void addListener(std::unique_ptr<ForwardListener> l) {
    if (dead_) {
      platform::closeSocket(l->fd);
      return;
    }
    listeners_.push_back(std::move(l));
  }

  bool removeListener(int id) {
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if ((*it)->id == id) {
        platform::closeSocket((*it)->fd);
        listeners_.erase(it);
        return true;
      }
    }
    return false;
  }

  int nextListenerId() { return ++listenerIds_; }

 private:
  void wake() { wake_.wake(); }

  // ---- the loop ------------------------------------------------------------------------------

  void run() {
    auto now = SteadyClock::now();
    lastRecv_ = now;
    nextKeepAlive_ = now + settings_.keepAliveInterval;
    std::vector<platform::PollFd> fds;
    while (true) {
      fds.clear();
      fds.push_back({wake_.fd(), platform::kPollIn, 0});
      short sev = platform::kPollIn;
      if (ssh_get_poll_flags(live_.session) & SSH_WRITE_PENDING) sev |= platform::kPollOut;
      fds.push_back({live_.fd, sev, 0});
      size_t firstBridge = fds.size();
      for (auto& b : bridges_) {
        short ev = 0;
        if (b->state == Bridge::State::Open) {
          if (!b->fdEof && !b->broken && !b->chanClosed && ssh_channel_window_size(b->ch) > 0)
            ev |= platform::kPollIn;
          if (!b->toFd.empty()) ev |= platform::kPollOut;
        }
        fds.push_back({ev ? b->fd : -1, ev, 0});
      }
      size_t firstListener = fds.size();
      for (auto& l : listeners_) fds.push_back({l->fd, platform::kPollIn, 0});

      int timeout = pollTimeout();
      int n = platform::poll(fds.data(), fds.size(), timeout);
      if (n < 0) break;

      if (fds[0].revents) {
        wake_.drain();
      }
      {
        size_t i = firstBridge;
        for (auto& b : bridges_) b->revents = fds[i++].revents;
        i = firstListener;
        for (auto& l : listeners_) l->revents = fds[i++].revents;
      }

      bool stopNow = runTasks();
      if (stopNow) {
        endWith(closedText());
        break;
      }

      // libssh takes at most 4 KiB from the socket per poll: go on while the server sends, so that
      // a large output is not read one small piece per turn of this loop
      for (int more = 0; more < kReadsPerTurn; ++more) {
        uint64_t before = counter_.in_bytes;
        ssh_event_dopoll(event_, 0);
        if (counter_.in_bytes == before) break;
      }
      if (counter_.in_bytes != lastInBytes_) {
        lastInBytes_ = counter_.in_bytes;
        lastRecv_ = SteadyClock::now();
      }
      if (checkDead()) break;

      stepExecs();
      stepBridges();
      acceptForwards();
      if (checkDead()) break;
      if (keepAlive()) break;
    }
    teardown();
  }

  // Runs the queued tasks; true when a stop was asked for.
  bool runTasks() {
    std::deque<std::move_only_function<void()>> tasks;
    bool stop;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
      stop = stopRequested_;
    }
    for (auto& t : tasks) t();
    return stop;
  }

  int pollTimeout() {
    auto now = SteadyClock::now();
    auto next = now + 1s;
    if (settings_.keepAliveInterval.count() > 0) next = std::min(next, nextKeepAlive_);
    int open = live_.openSessions;
    for (auto& op : execs_) {
      if (op->deadline && !op->answered) next = std::min(next, *op->deadline);
      if (op->state == ExecOp::State::Queued && open < live_.sessionLimit) next = std::min(next, op->nextTry);
    }
    for (auto& b : bridges_) {
      if (b->state == Bridge::State::Opening) next = std::min(next, b->deadline);
      if (b->held && b->toFd.size() < kBridgeBuffer) next = now;
    }
    auto ms = std::chrono::duration_cast<Millis>(next - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
  }

  // ---- death ---------------------------------------------------------------------------------

  // Ends the connection when libssh saw it fail. Never called while execs_ or bridges_ are walked.
  bool checkDead() {
    if (dead_) return true;
    if (!live_.gone()) return false;
    endWith("connection lost: " + sshError(live_.session, "the server closed the connection"));
    return true;
  }

  // Keep-alive: true when the peer has been silent for too long (the connection then ended).
  bool keepAlive() {
    auto interval = settings_.keepAliveInterval;
    if (interval.count() <= 0) return false;
    auto now = SteadyClock::now();
    if (now < nextKeepAlive_) return false;
    if (now - lastRecv_ > kMissedKeepAlives * interval) {
      endWith(fmt::format("connection lost: no answer from the server for {}",
                          durationText(std::chrono::duration_cast<Millis>(now - lastRecv_))));
      return true;
    }
    // libssh keeps one keep-alive request pending: the first call collects the previous answer, the
    // second sends the next request (when the previous answer is still missing, neither sends).
    ssh_send_keepalive(live_.session);
    ssh_send_keepalive(live_.session);
    nextKeepAlive_ = now + interval;
    return false;
  }

  // Marks the connection ended and answers everything that waits.
  void endWith(const std::string& reason) {
    if (dead_) return;
    dead_ = true;
    deadReason_ = reason;
    {
      std::lock_guard lock(mu_);
      endReason_ = reason;
    }
    for (auto& op : execs_) {
      if (!op->answered) {
        if (op->state == ExecOp::State::Running || op->state == ExecOp::State::Execing) {
          op->result.kind = ExecOutcome::Kind::Broken;
          op->result.cause = Error(reason);
          answer(*op);
        } else {
          answerNoSession(*op, Error(reason));
        }
      }
      releaseChannel(*op, live_);
    }
    execs_.clear();
    for (auto& b : bridges_) {
      if (b->state == Bridge::State::Opening) {
        failBridge(*b, Error(reason));
      }
      releaseBridge(*b);
    }
    bridges_.clear();
    for (auto& l : listeners_) platform::closeSocket(l->fd);
    listeners_.clear();
  }

  void teardown() {
    if (!dead_) endWith(closedText());
    // From here on nothing more is queued; tasks that made it in answer at once.
    std::deque<std::move_only_function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      tasks.swap(tasks_);
    }
    for (auto& t : tasks) t();
    ssh_set_counters(live_.session, nullptr, nullptr);
    int held = static_cast<int>(ssh_get_fd(live_.session));
    ssh_disconnect(live_.session);
    ssh_event_remove_session(event_, live_.session);
    ssh_event_free(event_);
    event_ = nullptr;
    ssh_free(live_.session);
    live_.session = nullptr;
    if (held == live_.fd) platform::closeSocket(live_.fd);
    live_.fd = -1;
  }

  // ---- stepping the work items (their machines: exec_machine.cpp, bridge_machine.cpp) ----------

  void stepExecs() {
    for (auto& op : execs_) {
      if (dead_) return;
      stepExec(*op, live_);
    }
    std::erase_if(execs_, [](const auto& op) { return op->done; });
    // once nothing waits for a channel, the next batch may try the full number again
    if (std::none_of(execs_.begin(), execs_.end(),
                     [](const auto& op) { return op->state == ExecOp::State::Queued; })) {
      live_.sessionLimit = kMaxSessions;
    }
  }

  void stepBridges() {
    for (auto& b : bridges_) {
      if (dead_) return;
      stepBridge(*b, live_);
      if (b->done) releaseBridge(*b);
    }
    std::erase_if(bridges_, [](const auto& b) { return b->done; });
  }

  void acceptForwards() {
    for (auto& l : listeners_) {
      if (!(l->revents & platform::kPollIn)) continue;
      l->revents = 0;
      while (true) {
        int fd = platform::acceptSocket(l->fd);
        if (fd < 0) break;
        auto b = std::make_unique<Bridge>();
        b->host = l->host;
        b->port = l->port;
        b->fd = fd;
        b->deadline = SteadyClock::now() + kForwardOpenLimit;
        bridges_.push_back(std::move(b));
      }
    }
  }

  // ---- state ---------------------------------------------------------------------------------

  LiveSession live_;  // the session, its socket and its channel slots (I/O thread only)
  DialSettings settings_;
  ssh_event event_ = nullptr;
  platform::Waker wake_;
  std::thread thread_;
  ssh_counter_struct counter_{};
  uint64_t lastInBytes_ = 0;

  mutable std::mutex mu_;
  std::deque<std::move_only_function<void()>> tasks_;
  bool stopRequested_ = false;
  bool ended_ = false;
  std::string endReason_;

  // I/O thread only
  bool dead_ = false;
  std::string deadReason_;
  std::list<std::unique_ptr<ExecOp>> execs_;
  std::list<std::unique_ptr<Bridge>> bridges_;
  std::list<std::unique_ptr<ForwardListener>> listeners_;
  int listenerIds_ = 0;
  std::atomic<int> execIds_{0};
  std::mutex joinMu_;
  SteadyClock::time_point lastRecv_;
  SteadyClock::time_point nextKeepAlive_;
};

// ---------------------------------------------------------------------------------------------

Result<std::unique_ptr<Connection>> Connection::dial(const DialSettings& settings) {
  auto fd = tcpConnect(settings.host, settings.port, settings.connectTimeout);
  if (!fd) return fail(fd.error());
  return overStream(*fd, settings);
}

Result<std::unique_ptr<Connection>> Connection::overStream(int fd, const DialSettings& settings) {
  auto session = handshake(fd, settings);
  if (!session) return fail(session.error());
  auto core = std::make_shared<Core>(*session, fd, settings);
  if (auto st = core->start(); !st) {
    core->abandon();
    destroySession(*session, fd);
    return fail(st.error());
  }
  return std::unique_ptr<Connection>(new Connection(std::move(core)));
}

Connection::~Connection() {
  close();
}

void Connection::close() {
  if (core_) core_->stop();
}

bool Connection::alive() const {
  return core_ && !core_->ended();
}

std::string Connection::endReason() const {
  return core_ ? core_->endReason() : closedText();
}

ExecOutcome Connection::exec(const std::string& command, std::optional<SteadyClock::time_point> deadline) {
  return exec(ExecRequest{command, {}, deadline, {}, {}});
}

ExecOutcome Connection::exec(ExecRequest request) {
  return start(std::move(request)).get();
}

namespace {
std::shared_ptr<ExecState> answered(ExecOutcome o) {
  auto st = std::make_shared<ExecState>();
  st->future = st->promise.get_future();
  st->promise.set_value(std::move(o));
  return st;
}
}  // namespace

RunningExec Connection::start(ExecRequest request) {
  auto op = std::make_unique<ExecOp>();
  op->marker = newStartMarker();
  const DialSettings& dial = core_->settings();
  const std::string& sudoPassword = dial.sudoPassword.empty() ? dial.password : dial.sudoPassword;
  if (usesSudo(request.command) && !sudoPassword.empty() && sudoPassword.find('\n') == std::string::npos) {
    // the password goes first on the command's standard input, where only the shim reads it
    request.command = sudoShim(op->marker) + request.command;
    request.input.insert(0, sudoPassword + "\n");
  }
  op->command = loginShellLine(request.command, op->marker, request.accountLocale);
  if (op->command.size() > kMaxCommandBytes) {
    // the login shell could not be started with it (and sshd drops the whole connection, every
    // command on it, on a request packet over 256 KiB)
    ExecOutcome o;
    o.kind = ExecOutcome::Kind::Broken;
    o.cause = errorf("command line too long ({} bytes, {} as sent, at most {})", request.command.size(),
                     op->command.size(), kMaxCommandBytes);
    return RunningExec(core_, answered(std::move(o)));
  }
  op->input = std::move(request.input);
  op->deadline = request.deadline;
  op->callerEndsTree = request.callerEndsTree;
  op->onData = std::move(request.onData);
  op->outputLimit = limits().outputLimit;
  auto st = std::make_shared<ExecState>();
  st->id = core_->nextExecId();
  st->marker = op->marker;
  st->future = st->promise.get_future();
  op->shared = st;
  Core* core = core_.get();
  if (!core_->post([core, op = std::move(op)]() mutable { core->addExec(std::move(op)); })) {
    ExecOutcome o;
    o.kind = ExecOutcome::Kind::NoSession;
    o.cause = Error(endReason());
    return RunningExec(core_, answered(std::move(o)));
  }
  return RunningExec(core_, std::move(st));
}

RunningExec::RunningExec(std::shared_ptr<Core> core, std::shared_ptr<ExecState> state)
    : core_(std::move(core)), state_(std::move(state)) {}

bool RunningExec::waitUntil(SteadyClock::time_point until) {
  return state_->future.wait_until(until) == std::future_status::ready;
}

ExecOutcome RunningExec::get() {
  return state_->future.get();
}

long RunningExec::remotePid() const {
  return state_->pid.load();
}

const std::string& RunningExec::marker() const {
  return state_->marker;
}

void RunningExec::cancel() {
  Core* core = core_.get();
  int id = state_->id;
  // when the loop has ended, every command on it was answered already
  (void)core_->post([core, id] { core->cancelExec(id); });
}

bool Connection::probe() {
  auto op = std::make_unique<ExecOp>();
  op->probe = true;
  op->deadline = SteadyClock::now() + kProbeLimit;
  auto st = std::make_shared<ExecState>();
  st->future = st->promise.get_future();
  op->shared = st;
  Core* core = core_.get();
  if (!core_->post([core, op = std::move(op)]() mutable { core->addExec(std::move(op)); })) return false;
  return st->future.get().succeeded();
}

Result<int> Connection::openStream(const std::string& host, int port, SteadyClock::time_point deadline) {
  if (std::any_of(host.begin(), host.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return fail(errorf("invalid host name {:?}", host));
  }
  int sv[2];
  if (std::string why; !platform::streamPair(sv, &why)) return fail(Error(why));
  auto b = std::make_unique<Bridge>();
  b->host = host;
  b->port = port;
  b->deadline = deadline;
  b->fd = sv[0];
  b->peer = sv[1];
  b->promise.emplace();
  auto answer = b->promise->get_future();
  Core* core = core_.get();
  if (!core_->post([core, b = std::move(b)]() mutable { core->addBridge(std::move(b)); })) {
    // the task and with it the bridge were dropped unrun: close both ends here
    platform::closeSocket(sv[0]);
    platform::closeSocket(sv[1]);
    return fail(Error(endReason()));
  }
  return answer.get();
}

Result<std::unique_ptr<ForwardHandle>> Connection::forward(int listenFd, const std::string& host, int port) {
  auto l = std::make_unique<ForwardListener>();
  l->fd = listenFd;
  l->host = host;
  l->port = port;
  std::promise<int> idp;
  auto idf = idp.get_future();
  Core* core = core_.get();
  std::string addr = localAddr(listenFd);
  if (!core_->post([core, l = std::move(l), idp = std::move(idp)]() mutable {
        l->id = core->nextListenerId();
        idp.set_value(l->id);
        core->addListener(std::move(l));
      })) {
    platform::closeSocket(listenFd);
    return fail(Error(endReason()));
  }
  int id = idf.get();
  return std::make_unique<ForwardHandle>(core_, id, addr);
}

ForwardHandle::~ForwardHandle() {
  close();
}

Status ForwardHandle::close() {
  if (closed_) return {};
  closed_ = true;
  std::promise<void> done;
  auto f = done.get_future();
  Core* core = core_.get();
  int id = id_;
  if (!core_->post([core, id, done = std::move(done)]() mutable {
        core->removeListener(id);
        done.set_value();
      })) {
    return {};  // the connection has ended, and its listeners were closed with it
  }
  f.get();
  return {};
}

}  // namespace vorn::ssh::detail
