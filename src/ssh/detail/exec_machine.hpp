#pragma once
// One command run on a session channel of its own, as a state machine stepped by the connection's
// I/O thread: Queued (waits for a free channel slot) -> Opening -> Execing -> Running -> done.
//
// Everything here runs on that I/O thread only (see detail/connection.hpp): it alone calls libssh
// for the session and its channels. The channel callbacks run inside libssh calls made by that
// thread and only record what arrived. Other threads see a command only through its ExecState: the
// promise the caller waits on, and the remote process id once it is known.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "ssh/detail/connection.hpp"
#include "ssh/detail/live_session.hpp"
#include "ssh/detail/output_buffer.hpp"

namespace vorn::ssh::detail {

// A refused session open is tried again for at most this long when the run has no deadline.
inline constexpr auto kOpenRetryWindow = std::chrono::seconds(10);

// What the caller of a command holds: shared with the I/O thread.
struct ExecState {
  int id = 0;
  std::atomic<long> pid{0};
  std::string marker;  // the command's start marker, set before it is handed to the loop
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
  // the start marker (detail/login_shell.hpp; empty for a probe) and whether it came on each stream
  std::string marker;
  bool outStarted = false;
  bool errStarted = false;
  std::string outHead;               // standard output until its marker has come
  std::string bannerOut, bannerErr;  // what came before the markers
  bool callerEndsTree = false;
  std::function<void(bool err, std::string_view data)> onData;  // see ExecRequest::onData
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
  size_t outputLimit = 0;  // standard output and error together; 0: none
  bool overLimit = false;  // more arrived: what follows is dropped and the command ended
  bool remoteClosed = false;
  std::shared_ptr<ExecState> shared;  // what the caller waits on
};

// Moves the command on as far as it can go now; sets op.done when nothing is left to do for it.
void stepExec(ExecOp& op, LiveSession& s);

// Gives the caller its outcome (once); the channel may still need cleaning up.
void answer(ExecOp& op);
void answerNoSession(ExecOp& op, Error cause);
void answerTimeout(ExecOp& op);

// Frees the command's channel (sending CLOSE when it is still open) and its slot.
void releaseChannel(ExecOp& op, LiveSession& s);

}  // namespace vorn::ssh::detail
