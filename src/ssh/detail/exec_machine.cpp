// The state machine of one command on its session channel (see exec_machine.hpp).
#include "ssh/detail/exec_machine.hpp"

#include <algorithm>
#include <string_view>

#include "core/text.hpp"
#include "ssh/detail/login_shell.hpp"
#include "ssh/detail/session.hpp"

namespace vorn::ssh::detail {

namespace {
using namespace std::chrono_literals;

constexpr auto kRetryEvery = 25ms;  // a refused session open is tried again after this

// ---- channel callbacks: inside libssh calls of the I/O thread; they only record -------------

// Standard error before its marker's line is the banner's: the line gives the process id, and what
// follows is the command's own.
void takeErrStart(ExecOp& op) {
  std::string& err = op.result.err;
  StartSplit s = findStart(err, op.marker, true);
  if (!s.found) return;
  if (s.pid > 0) op.shared->pid = s.pid;
  op.bannerErr.assign(err, 0, s.bannerEnd);
  err.erase(0, s.restBegin);
  op.errStarted = true;
}

// The shim's line for a password that sudo refused (looked for from `from` on, a line that began
// in an earlier piece included): kept as a flag, taken out of the error output.
bool takeSudoRefusal(ExecOp& op, size_t from) {
  std::string line = sudoRefusedLine(op.marker);
  std::string& err = op.result.err;
  size_t at = err.find(line, from > line.size() ? from - line.size() : 0);
  if (at == std::string::npos) return false;
  op.result.sudoRefused = true;
  err.erase(at, line.size());
  return true;
}

// The same for standard output, whose marker is a line of its own.
void takeOutStart(ExecOp& op) {
  StartSplit s = findStart(op.outHead, op.marker, false);
  if (!s.found) return;
  op.bannerOut.assign(op.outHead, 0, s.bannerEnd);
  std::string_view rest = std::string_view(op.outHead).substr(s.restBegin);
  op.out.append(rest.data(), rest.size());
  if (op.onData && !rest.empty()) op.onData(false, rest);
  op.outHead.clear();
  op.outStarted = true;
}

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
  auto* op = static_cast<ExecOp*>(user);
  if (op->overLimit) return static_cast<int>(len);
  if (op->outputLimit > 0 && op->out.size() + op->outHead.size() + op->result.err.size() +
                                     op->bannerOut.size() + op->bannerErr.size() + len >
                                 op->outputLimit) {
    op->overLimit = true;  // ended by the step that follows
    return static_cast<int>(len);
  }
  std::string_view piece(static_cast<const char*>(data), len);
  if (isStderr) {
    const size_t from = op->result.err.size();
    op->result.err.append(piece);
    if (op->marker.empty()) {
      if (op->onData) op->onData(true, piece);
    } else if (op->errStarted) {
      bool refused = takeSudoRefusal(*op, from);
      if (op->onData && !refused) op->onData(true, piece);
    } else {
      takeErrStart(*op);  // what came before the marker stays out; what came after it goes on
      if (op->errStarted) takeSudoRefusal(*op, 0);
      if (op->errStarted && op->onData && !op->result.err.empty()) op->onData(true, op->result.err);
    }
  } else if (op->outStarted || op->marker.empty()) {
    op->out.append(piece.data(), piece.size());
    if (op->onData) op->onData(false, piece);
  } else {
    op->outHead.append(piece);
    takeOutStart(*op);
  }
  return static_cast<int>(len);
}

void onExitStatus(ssh_session, ssh_channel, int status, void* user) {
  static_cast<ExecOp*>(user)->result.exitStatus = status;
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int core, const char*, const char*,
                  void* user) {
  auto* op = static_cast<ExecOp*>(user);
  op->result.exitSignal = signal ? signal : "?";
  op->result.coreDumped = core != 0;
}

void onClose(ssh_session, ssh_channel, void* user) {
  static_cast<ExecOp*>(user)->remoteClosed = true;
}

bool deadlinePassed(const ExecOp& op, SteadyClock::time_point now) {
  return op.deadline && now >= *op.deadline;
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

// A command whose shell never started: what the login shell printed says why.
void notStarted(ExecOp& op) {
  using K = ExecOutcome::Kind;
  std::string said = op.bannerOut + op.outHead + op.bannerErr + op.result.err;
  said = std::string(trimSpace(said));
  if (said.size() > 2000) said = said.substr(0, 2000) + "...";
  std::string how = op.result.kind == K::TimedOut   ? "before the time limit"
                    : op.result.exitStatus          ? fmt::format("(exit status {})", *op.result.exitStatus)
                    : !op.result.exitSignal.empty() ? fmt::format("(signal {})", op.result.exitSignal)
                                                    : std::string("(it ended)");
  op.result.cause = said.empty() ? errorf("the login shell did not start the command {}", how)
                                 : errorf("the login shell did not start the command {}: {}", how, said);
  op.result.kind = K::NotStarted;
  op.result.banner = said;
  op.result.err.clear();
  op.outHead.clear();
  op.out.take();
}

}  // namespace

void answer(ExecOp& op) {
  if (op.answered) return;
  op.answered = true;
  using K = ExecOutcome::Kind;
  // (a limit that came before the shell had printed anything is the limit, not the shell's fault)
  bool printed =
      !op.outHead.empty() || !op.bannerOut.empty() || !op.result.err.empty() || !op.bannerErr.empty();
  bool ran = op.result.kind == K::Finished || (op.result.kind == K::TimedOut && printed);
  if (!op.marker.empty() && ran && (!op.outStarted || !op.errStarted)) {
    notStarted(op);
  } else {
    op.result.banner = op.bannerOut + op.bannerErr;
  }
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

void releaseChannel(ExecOp& op, LiveSession& s) {
  if (!op.ch) return;
  ssh_remove_channel_callbacks(op.ch, &op.cb);
  ssh_channel_free(op.ch);  // sends CLOSE when the channel is still open
  op.ch = nullptr;
  --s.openSessions;
}

void stepExec(ExecOp& op, LiveSession& s) {
  auto now = SteadyClock::now();
  if (op.state == ExecOp::State::Queued) {
    if (deadlinePassed(op, now)) {
      answerTimeout(op);
      op.done = true;
      return;
    }
    if (now < op.nextTry || s.openSessions >= s.sessionLimit) return;
    op.ch = ssh_channel_new(s.session);
    if (!op.ch) {
      answerNoSession(op, Error(sshError(s.session, "cannot create a channel")));
      op.done = true;
      return;
    }
    ++s.openSessions;
    op.cb = {};
    ssh_callbacks_init(&op.cb);
    op.cb.userdata = &op;
    op.cb.channel_data_function = &onData;
    op.cb.channel_exit_status_function = &onExitStatus;
    op.cb.channel_exit_signal_function = &onExitSignal;
    op.cb.channel_close_function = &onClose;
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
      std::string why = channelError(s.session, "the server refused the session");
      releaseChannel(op, s);
      if (s.gone()) return;  // answered with the reason once the loop sees it
      if (op.answered) {
        op.done = true;
      } else if (s.openSessions > 0) {
        // A server that allows fewer sessions per connection than we opened (sshd's MaxSessions):
        // open no more than it holds now, and wait for one of ours to close. No limit of its own
        // runs out meanwhile, only the command's deadline.
        s.sessionLimit = std::min(s.sessionLimit, s.openSessions);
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
      releaseChannel(op, s);
      op.done = true;
      return;
    }
    op.state = ExecOp::State::Execing;
  }
  if (op.state == ExecOp::State::Execing) {
    int rc = ssh_channel_request_exec(op.ch, op.command.c_str());
    if (rc == SSH_AGAIN) {
      if (deadlinePassed(op, now) && !op.answered) answerTimeout(op);  // KILL follows once it runs
      // The request is on its way: the input (the sudo shim's password, a script) follows it at
      // once instead of a round trip later, as OpenSSH's own client sends it. sshd handles a
      // channel's packets in order, so the command exists when its input arrives.
      if (!op.answered) feedInput(op);
      return;
    }
    if (rc != SSH_OK) {
      std::string why = sshError(s.session, "the server refused to run the command");
      releaseChannel(op, s);
      if (s.gone()) return;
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
      releaseChannel(op, s);
      op.done = true;
      return;
    }
  }
  if (op.state == ExecOp::State::Running) {
    feedInput(op);
    if (op.overLimit && !op.answered) {
      op.result.kind = ExecOutcome::Kind::TooMuchOutput;
      op.result.cause = errorf("command output over {} bytes: the command was ended", op.outputLimit);
      answer(op);
      if (!op.callerEndsTree) {
        // no caller ends its processes: sshd ends the command's process group on KILL
        ssh_channel_request_send_signal(op.ch, "KILL");
        releaseChannel(op, s);
        op.done = true;
        return;
      }
    }
    if (op.remoteClosed) {
      op.result.kind = ExecOutcome::Kind::Finished;
      releaseChannel(op, s);
      answer(op);
      op.done = true;
      return;
    }
    if (deadlinePassed(op, now)) {
      // sshd kills the command's process group on a signal request; closing alone would leave it
      ssh_channel_request_send_signal(op.ch, "KILL");
      releaseChannel(op, s);
      answerTimeout(op);
      op.done = true;
    }
  }
}

}  // namespace vorn::ssh::detail
