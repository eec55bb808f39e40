#pragma once
// A TCP channel of the connection bridged to a local stream socket, as a state machine stepped by
// the connection's I/O thread: Opening (the server is asked to connect onward) -> Open (bytes
// copied both ways, half-closes passed on) -> done.
//
// Everything here runs on that I/O thread only (see detail/connection.hpp). The channel callbacks
// run inside libssh calls made by that thread and only record what arrived. The one thing another
// thread sees is the promise of openStream, answered with the caller's end of the socketpair.
#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <string>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include "ssh/detail/connection.hpp"
#include "ssh/detail/live_session.hpp"

namespace vorn::ssh::detail {

// A forwarded connection waits this long for its channel.
inline constexpr auto kForwardOpenLimit = std::chrono::seconds(30);
// Channel data held for a bridge's socket at most; beyond it libssh keeps the rest and holds the
// channel's window back.
inline constexpr size_t kBridgeBuffer = 1 << 20;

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
  short revents = 0;    // what poll saw on fd in this turn of the loop
};

// Moves the bridge on as far as it can go now; sets b.done when it has ended.
void stepBridge(Bridge& b, const LiveSession& s);

// Answers a waiting openStream with `why` and closes the caller's end that was never handed over.
void failBridge(Bridge& b, Error why);

// Frees the channel and closes the sockets.
void releaseBridge(Bridge& b);

}  // namespace vorn::ssh::detail
