// The I/O thread of one SSH connection: it alone calls libssh for the session and its channels.
#include "ssh/detail/connection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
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
#include "ssh/detail/output_buffer.hpp"
#include "ssh/detail/session.hpp"

namespace vorn::ssh::detail {

namespace {
using namespace std::chrono_literals;

constexpr auto kRetryEvery = 25ms;         // a refused session open is tried again after this
constexpr auto kOpenRetryWindow = 10s;     // ... for at most this long when the run has no deadline
constexpr auto kForwardOpenLimit = 30s;    // a forwarded connection waits this long for its channel
constexpr size_t kBridgeBuffer = 1 << 20;  // channel data held for a bridge's socket at most
constexpr size_t kChunk = 32 * 1024;
constexpr int kMissedKeepAlives = 3;  // silence over this many intervals means the peer is gone
constexpr size_t kMaxCommandBytes = 250 * 1024;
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
    case Kind::NoSession:
    case Kind::Broken:
    default:
      return cause;
  }
}

// ---------------------------------------------------------------------------------------------
// Work items owned by the I/O thread.

struct ExecState {
  int id = 0;
  std::atomic<long> pid{0};
  std::promise<ExecOutcome> promise;
  std::future<ExecOutcome> future;
};

struct ExecOp {
  enum class State { Queued, Opening, Execing, Running };
  State state = State::Queued;
  std::string command;
  std::string input;
  size_t inputSent = 0;
  bool eofSent = false;
  std::string pidMarker;
  bool pidDone = false;  // the marker was found, or looked for long enough
  bool probe = false;
  int state_id() const { return shared ? shared->id : 0; }
  std::optional<SteadyClock::time_point> deadline;
  SteadyClock::time_point retryUntil;
  SteadyClock::time_point nextTry;
  bool answered = false;  // the caller has its answer; what is left is cleaning up
  bool done = false;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  ExecOutcome result;  // its standard output is in `out` until answered
  OutputBuffer out;
  bool remoteClosed = false;
  std::shared_ptr<ExecState> shared;  // what the caller waits on
};

struct Bridge {
  enum class State { Opening, Open };
  State state = State::Opening;
  std::string host;
  int port = 0;
  std::string origHost = "127.0.0.1";
  int origPort = 0;
  SteadyClock::time_point deadline;
  int fd = -1;    // our side: bridged to the channel
  int peer = -1;  // openStream only: the caller's end until handed over
  std::optional<std::promise<Result<int>>> promise;
  bool abandoned = false;
  bool done = false;
  ssh_channel ch = nullptr;
  ssh_channel_callbacks_struct cb{};
  std::string toFd;      // channel data not yet written to fd
  bool held = false;     // libssh holds channel data we did not take yet
  bool chanEof = false;  // the remote side sent EOF
  bool chanClosed = false;
  bool fdEof = false;   // fd gave EOF; the channel was sent EOF
  bool fdShut = false;  // shutdown(SHUT_WR) done after the remote EOF
  bool broken = false;  // the socket failed
  short revents = 0;
};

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
      : session_(session), fd_(fd), settings_(std::move(settings)) {}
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
    if (wake_ >= 0) ::close(wake_);
  }

  Status start() {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_ < 0) return fail(errorf("eventfd: {}", std::strerror(errno)));
    event_ = ssh_event_new();
    if (!event_ || ssh_event_add_session(event_, session_) != SSH_OK) {
      return fail(Error("cannot set up the connection's event loop"));
    }
    counter_ = {};
    ssh_set_counters(session_, &counter_, nullptr);
    try {
      thread_ = std::thread([self = shared_from_this()] { self->run(); });
    } catch (const std::system_error& e) {
      ssh_set_counters(session_, nullptr, nullptr);
      return fail(errorf("cannot start the connection's thread: {}", e.what()));
    }
    return {};
  }

  // Gives up a session whose loop could not start (the caller frees it).
  void abandon() {
    if (event_) ssh_event_free(event_);
    event_ = nullptr;
    session_ = nullptr;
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
    if (wake_ >= 0) wake();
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
      if (op->state_id() != id || op->answered) continue;
      if (op->state == ExecOp::State::Queued) {
        answerTimeout(*op);
        op->done = true;
      } else if (op->state == ExecOp::State::Running) {
        ssh_channel_request_send_signal(op->ch, "KILL");
        releaseChannel(*op);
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
      ::close(l->fd);
      return;
    }
    listeners_.push_back(std::move(l));
  }

  bool removeListener(int id) {
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
      if ((*it)->id == id) {
        ::close((*it)->fd);
        listeners_.erase(it);
        return true;
      }
    }
    return false;
  }

  int nextListenerId() { return ++listenerIds_; }

 private:
  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  }

  // ---- the loop ------------------------------------------------------------------------------

  void run() {
    auto now = SteadyClock::now();
    lastRecv_ = now;
    nextKeepAlive_ = now + settings_.keepAliveInterval;
    std::vector<pollfd> fds;
    while (true) {
      fds.clear();
      fds.push_back({wake_, POLLIN, 0});
      short sev = POLLIN;
      if (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) sev |= POLLOUT;
      fds.push_back({fd_, sev, 0});
      size_t firstBridge = fds.size();
      for (auto& b : bridges_) {
        short ev = 0;
        if (b->state == Bridge::State::Open) {
          if (!b->fdEof && !b->broken && !b->chanClosed && ssh_channel_window_size(b->ch) > 0) ev |= POLLIN;
          if (!b->toFd.empty()) ev |= POLLOUT;
        }
        fds.push_back({ev ? b->fd : -1, ev, 0});
      }
      size_t firstListener = fds.size();
      for (auto& l : listeners_) fds.push_back({l->fd, POLLIN, 0});

      int timeout = pollTimeout();
      int n = ::poll(fds.data(), fds.size(), timeout);
      if (n < 0 && errno != EINTR) break;

      if (fds[0].revents) {
        uint64_t v;
        while (::read(wake_, &v, sizeof v) > 0) {
        }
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
    int open = openSessions_;
    for (auto& op : execs_) {
      if (op->deadline && !op->answered) next = std::min(next, *op->deadline);
      if (op->state == ExecOp::State::Queued && open < sessionLimit_) next = std::min(next, op->nextTry);
    }
    for (auto& b : bridges_) {
      if (b->state == Bridge::State::Opening) next = std::min(next, b->deadline);
      if (b->held && b->toFd.size() < kBridgeBuffer) next = now;
    }
    auto ms = std::chrono::duration_cast<Millis>(next - now).count();
    return static_cast<int>(std::clamp<long long>(ms, 0, 1000));
  }

  // ---- death ---------------------------------------------------------------------------------

  bool sessionGone() const {
    return ssh_get_fd(session_) != fd_ || !ssh_is_connected(session_) ||
           (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  }

  // Ends the connection when libssh saw it fail. Never called while execs_ or bridges_ are walked.
  bool checkDead() {
    if (dead_) return true;
    if (!sessionGone()) return false;
    endWith("connection lost: " + sshError(session_, "the server closed the connection"));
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
    ssh_send_keepalive(session_);
    ssh_send_keepalive(session_);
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
      releaseChannel(*op);
    }
    execs_.clear();
    for (auto& b : bridges_) {
      if (b->state == Bridge::State::Opening) {
        failBridge(*b, Error(reason));
      }
      releaseBridge(*b);
    }
    bridges_.clear();
    for (auto& l : listeners_) ::close(l->fd);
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
    ssh_set_counters(session_, nullptr, nullptr);
    int held = ssh_get_fd(session_);
    ssh_disconnect(session_);
    ssh_event_remove_session(event_, session_);
    ssh_event_free(event_);
    event_ = nullptr;
    ssh_free(session_);
    session_ = nullptr;
    if (held == fd_) ::close(fd_);
    fd_ = -1;
  }

  // ---- commands ------------------------------------------------------------------------------

  static int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
    auto* op = static_cast<ExecOp*>(user);
    if (isStderr) {
      op->result.err.append(static_cast<const char*>(data), len);
      if (!op->pidDone) takePid(*op);
    } else {
      op->out.append(static_cast<const char*>(data), len);
    }
    return static_cast<int>(len);
  }

  // Takes the line "<marker> <pid>" out of the error output and keeps the number.
  static void takePid(ExecOp& op) {
    constexpr size_t kLookWithin = 64 * 1024;  // what a login shell may print before it
    std::string& err = op.result.err;
    std::string head = op.pidMarker + " ";
    size_t at = err.find(head);
    while (at != std::string::npos && at != 0 && err[at - 1] != '\n') at = err.find(head, at + 1);
    if (at == std::string::npos) {
      if (err.size() > kLookWithin) op.pidDone = true;
      return;
    }
    size_t end = err.find('\n', at);
    if (end == std::string::npos) return;  // the rest of the line is still on its way
    long pid = 0;
    auto digits = std::string_view(err).substr(at + head.size(), end - at - head.size());
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (ec == std::errc() && ptr == digits.data() + digits.size() && pid > 1) op.shared->pid = pid;
    err.erase(at, end + 1 - at);
    op.pidDone = true;
  }
  static void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
    static_cast<ExecOp*>(user)->result.exitStatus = status;
  }
  static void onExitSignal(ssh_session, ssh_channel, const char* signal, int core, const char*, const char*,
                           void* user) {
    auto* op = static_cast<ExecOp*>(user);
    op->result.exitSignal = signal ? signal : "?";
    op->result.coreDumped = core != 0;
  }
  static void onClose(ssh_session, ssh_channel, void* user) {
    static_cast<ExecOp*>(user)->remoteClosed = true;
  }

  void answer(ExecOp& op) {
    if (op.answered) return;
    op.answered = true;
    op.result.out = op.out.take();
    op.shared->promise.set_value(std::move(op.result));
  }
  void answerNoSession(ExecOp& op, Error cause) {
    op.result.kind = ExecOutcome::Kind::NoSession;
    op.result.cause = std::move(cause);
    answer(op);
  }
  void answerTimeout(ExecOp& op) {
    op.result.kind = ExecOutcome::Kind::TimedOut;
    answer(op);
  }

  void releaseChannel(ExecOp& op) {
    if (!op.ch) return;
    ssh_remove_channel_callbacks(op.ch, &op.cb);
    ssh_channel_free(op.ch);  // sends CLOSE when the channel is still open
    op.ch = nullptr;
    --openSessions_;
  }

  bool deadlinePassed(const ExecOp& op, SteadyClock::time_point now) const {
    return op.deadline && now >= *op.deadline;
  }

  void stepExecs() {
    for (auto& op : execs_) {
      if (dead_) return;
      stepExec(*op);
    }
    std::erase_if(execs_, [](const auto& op) { return op->done; });
    // once nothing waits for a channel, the next batch may try the full number again
    if (std::none_of(execs_.begin(), execs_.end(),
                     [](const auto& op) { return op->state == ExecOp::State::Queued; })) {
      sessionLimit_ = kMaxSessions;
    }
  }

  void stepExec(ExecOp& op) {
    auto now = SteadyClock::now();
    if (op.state == ExecOp::State::Queued) {
      if (deadlinePassed(op, now)) {
        answerTimeout(op);
        op.done = true;
        return;
      }
      if (now < op.nextTry || openSessions_ >= sessionLimit_) return;
      op.ch = ssh_channel_new(session_);
      if (!op.ch) {
        answerNoSession(op, Error(sshError(session_, "cannot create a channel")));
        op.done = true;
        return;
      }
      ++openSessions_;
      op.cb = {};
      ssh_callbacks_init(&op.cb);
      op.cb.userdata = &op;
      op.cb.channel_data_function = &Core::onData;
      op.cb.channel_exit_status_function = &Core::onExitStatus;
      op.cb.channel_exit_signal_function = &Core::onExitSignal;
      op.cb.channel_close_function = &Core::onClose;
      ssh_set_channel_callbacks(op.ch, &op.cb);
      op.state = ExecOp::State::Opening;
    }
    if (op.state == ExecOp::State::Opening) {
      int rc = ssh_channel_open_session(op.ch);
      if (rc == SSH_AGAIN) {
        if (deadlinePassed(op, now) && !op.answered) answerTimeout(op);  // the channel is closed once open
        return;
      }
      if (rc != SSH_OK) {
        std::string why = channelError(session_, "the server refused the session");
        releaseChannel(op);
        if (sessionGone()) return;  // answered with the reason once the loop sees it
        if (op.answered) {
          op.done = true;
        } else if (openSessions_ > 0) {
          // A server that allows fewer sessions per connection than we opened (sshd's MaxSessions):
          // open no more than it holds now, and wait for one of ours to close. No limit of its own
          // runs out meanwhile, only the command's deadline.
          sessionLimit_ = std::min(sessionLimit_, openSessions_);
          op.state = ExecOp::State::Queued;
          op.nextTry = now;
          if (!op.deadline) op.retryUntil = now + kOpenRetryWindow;
        } else if (now + kRetryEvery < op.retryUntil) {
          // sshd refuses a session that arrives before it has let go of a just-closed one
          op.state = ExecOp::State::Queued;
          op.nextTry = now + kRetryEvery;
        } else {
          answerNoSession(op, Error(why));
          op.done = true;
        }
        return;
      }
      if (op.answered || op.probe) {
        if (op.probe) {
          op.result.kind = ExecOutcome::Kind::Finished;
          op.result.exitStatus = 0;
          answer(op);
        }
        releaseChannel(op);
        op.done = true;
        return;
      }
      op.state = ExecOp::State::Execing;
    }
    if (op.state == ExecOp::State::Execing) {
      int rc = ssh_channel_request_exec(op.ch, op.command.c_str());
      if (rc == SSH_AGAIN) {
        if (deadlinePassed(op, now) && !op.answered) answerTimeout(op);  // KILL follows once it runs
        return;
      }
      if (rc != SSH_OK) {
        std::string why = sshError(session_, "the server refused to run the command");
        releaseChannel(op);
        if (sessionGone()) return;
        if (!op.answered) {
          op.result.kind = ExecOutcome::Kind::Broken;
          op.result.cause = errorf("exec request failed: {}", why);
          answer(op);
        }
        op.done = true;
        return;
      }
      op.state = ExecOp::State::Running;
      if (op.answered) {
        // the time limit passed while the command was being started: stop it now
        ssh_channel_request_send_signal(op.ch, "KILL");
        releaseChannel(op);
        op.done = true;
        return;
      }
    }
    if (op.state == ExecOp::State::Running) {
      feedInput(op);
      if (op.remoteClosed) {
        op.result.kind = ExecOutcome::Kind::Finished;
        releaseChannel(op);
        answer(op);
        op.done = true;
        return;
      }
      if (deadlinePassed(op, now)) {
        // sshd kills the command's process group on a signal request; closing alone would leave it
        ssh_channel_request_send_signal(op.ch, "KILL");
        releaseChannel(op);
        answerTimeout(op);
        op.done = true;
      }
    }
  }

  // Standard input: the request's bytes as far as the channel's window allows, then end-of-input.
  // A command that does not read its input must not hang waiting for more.
  void feedInput(ExecOp& op) {
    if (op.eofSent || op.remoteClosed) return;
    while (op.inputSent < op.input.size()) {
      uint32_t window = ssh_channel_window_size(op.ch);
      if (window == 0) return;
      size_t n = std::min<size_t>({op.input.size() - op.inputSent, window, kChunk});
      int w = ssh_channel_write(op.ch, op.input.data() + op.inputSent, static_cast<uint32_t>(n));
      if (w <= 0) {
        op.inputSent = op.input.size();  // the command stopped reading: nothing more to give
        break;
      }
      op.inputSent += static_cast<size_t>(w);
    }
    ssh_channel_send_eof(op.ch);
    op.eofSent = true;
  }

  // ---- bridges -------------------------------------------------------------------------------

  static int onBridgeData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
    auto* b = static_cast<Bridge*>(user);
    if (isStderr) return static_cast<int>(len);  // a TCP channel has no second stream
    size_t room = b->toFd.size() >= kBridgeBuffer ? 0 : kBridgeBuffer - b->toFd.size();
    size_t take = std::min<size_t>(room, len);
    b->toFd.append(static_cast<const char*>(data), take);
    if (take < len) b->held = true;  // the rest stays with libssh, which holds the window back
    return static_cast<int>(take);
  }
  static void onBridgeEof(ssh_session, ssh_channel, void* user) {
    static_cast<Bridge*>(user)->chanEof = true;
  }
  static void onBridgeClose(ssh_session, ssh_channel, void* user) {
    auto* b = static_cast<Bridge*>(user);
    b->chanClosed = true;
    b->chanEof = true;
  }

  void failBridge(Bridge& b, Error why) {
    if (b.promise) {
      b.promise->set_value(fail(std::move(why)));
      b.promise.reset();
    }
    if (b.peer >= 0) ::close(b.peer);
    b.peer = -1;
  }

  void releaseBridge(Bridge& b) {
    if (b.ch) {
      ssh_remove_channel_callbacks(b.ch, &b.cb);
      ssh_channel_free(b.ch);
      b.ch = nullptr;
    }
    if (b.fd >= 0) ::close(b.fd);
    b.fd = -1;
    if (b.peer >= 0) ::close(b.peer);
    b.peer = -1;
  }

  void stepBridges() {
    for (auto& b : bridges_) {
      if (dead_) return;
      stepBridge(*b);
      if (b->done) releaseBridge(*b);
    }
    std::erase_if(bridges_, [](const auto& b) { return b->done; });
  }

  void stepBridge(Bridge& b) {
    auto now = SteadyClock::now();
    if (b.state == Bridge::State::Opening) {
      if (!b.ch) {
        b.ch = ssh_channel_new(session_);
        if (!b.ch) {
          failBridge(b, Error(sshError(session_, "cannot create a channel")));
          b.done = true;
          return;
        }
        b.cb = {};
        ssh_callbacks_init(&b.cb);
        b.cb.userdata = &b;
        b.cb.channel_data_function = &Core::onBridgeData;
        b.cb.channel_eof_function = &Core::onBridgeEof;
        b.cb.channel_close_function = &Core::onBridgeClose;
        ssh_set_channel_callbacks(b.ch, &b.cb);
      }
      int rc = ssh_channel_open_forward(b.ch, b.host.c_str(), b.port, b.origHost.c_str(), b.origPort);
      if (rc == SSH_AGAIN) {
        if (now >= b.deadline && !b.abandoned) {
          failBridge(b, errorf("no answer from the server within {}",
                               durationText(std::chrono::duration_cast<Millis>(kForwardOpenLimit))));
          b.abandoned = true;
        }
        return;
      }
      if (rc != SSH_OK) {
        std::string why = channelError(session_, "the server refused the connection");
        if (sessionGone()) return;
        failBridge(b, Error(why));
        b.done = true;
        return;
      }
      if (b.abandoned) {
        b.done = true;
        return;
      }
      b.state = Bridge::State::Open;
      if (b.promise) {
        b.promise->set_value(b.peer);
        b.promise.reset();
        b.peer = -1;  // the caller's now
      }
    }

    // channel -> socket
    auto flush = [&] {
      while (!b.toFd.empty() && !b.broken) {
        ssize_t n = ::send(b.fd, b.toFd.data(), b.toFd.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          b.toFd.erase(0, static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
          break;
        } else {
          b.broken = true;
        }
      }
    };
    flush();
    while (b.held && !b.broken && b.toFd.size() < kBridgeBuffer) {
      std::array<char, kChunk> buf;
      uint32_t want = static_cast<uint32_t>(std::min(buf.size(), kBridgeBuffer - b.toFd.size()));
      int n = ssh_channel_read_nonblocking(b.ch, buf.data(), want, 0);
      if (n <= 0) {
        b.held = false;
        break;
      }
      b.toFd.append(buf.data(), static_cast<size_t>(n));
      flush();
    }
    if (b.chanEof && !b.held && b.toFd.empty() && !b.fdShut && !b.broken) {
      ::shutdown(b.fd, SHUT_WR);
      b.fdShut = true;
    }

    // socket -> channel
    if (!b.fdEof && !b.broken && !b.chanClosed && (b.revents & (POLLIN | POLLHUP | POLLERR))) {
      uint32_t window = ssh_channel_window_size(b.ch);
      for (int rounds = 0; window > 0 && rounds < 16; ++rounds) {
        std::array<char, kChunk> buf;
        size_t want = std::min<size_t>(buf.size(), window);
        ssize_t n = ::recv(b.fd, buf.data(), want, MSG_DONTWAIT);
        if (n > 0) {
          int w = ssh_channel_write(b.ch, buf.data(), static_cast<uint32_t>(n));
          if (w < 0) {
            b.broken = true;
            break;
          }
          window = ssh_channel_window_size(b.ch);
        } else if (n == 0) {
          b.fdEof = true;
          ssh_channel_send_eof(b.ch);
          break;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          break;
        } else {
          b.broken = true;
          break;
        }
      }
    }
    b.revents = 0;

    bool drained = b.toFd.empty() && !b.held;
    if (b.broken || (b.chanClosed && drained) || (b.fdEof && b.chanEof && drained)) b.done = true;
  }

  void acceptForwards() {
    for (auto& l : listeners_) {
      if (!(l->revents & POLLIN)) continue;
      l->revents = 0;
      while (true) {
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int fd = ::accept4(l->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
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

  ssh_session session_;
  int fd_;
  DialSettings settings_;
  ssh_event event_ = nullptr;
  int wake_ = -1;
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
  int openSessions_ = 0;
  int sessionLimit_ = kMaxSessions;  // lowered while the server refuses more (see stepExec)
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
  return exec(ExecRequest{command, {}, deadline, {}});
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
  if (request.command.size() > kMaxCommandBytes) {
    // sshd drops the whole connection (every command on it) on a request packet over 256 KiB
    ExecOutcome o;
    o.kind = ExecOutcome::Kind::Broken;
    o.cause =
        errorf("command line too long ({} bytes, at most {})", request.command.size(), kMaxCommandBytes);
    return RunningExec(core_, answered(std::move(o)));
  }
  auto op = std::make_unique<ExecOp>();
  op->command = std::move(request.command);
  op->input = std::move(request.input);
  op->deadline = request.deadline;
  op->pidMarker = std::move(request.pidMarker);
  op->pidDone = op->pidMarker.empty();
  auto st = std::make_shared<ExecState>();
  st->id = core_->nextExecId();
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
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) {
    return fail(errorf("socketpair: {}", std::strerror(errno)));
  }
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
    ::close(sv[0]);
    ::close(sv[1]);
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
    ::close(listenFd);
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
