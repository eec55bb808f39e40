// The state machine of one bridged TCP channel (see bridge_machine.hpp).
#include "ssh/detail/bridge_machine.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/timefmt.hpp"
#include "platform/platform.hpp"
#include "ssh/detail/session.hpp"

namespace vorn::ssh::detail {

namespace {

// ---- channel callbacks: inside libssh calls of the I/O thread; they only record -------------

int onBridgeData(ssh_session, ssh_channel, void* data, uint32_t len, int isStderr, void* user) {
  auto* b = static_cast<Bridge*>(user);
  if (isStderr) return static_cast<int>(len);  // a TCP channel has no second stream
  // With 1,040,000 bytes waiting, room is 8,576: of a 16,384-byte packet that much is taken, 7,808
  // bytes stay in libssh and held is set. The return value tells libssh how much was consumed.
  size_t room = b->toFd.size() >= kBridgeBuffer ? 0 : kBridgeBuffer - b->toFd.size();
  size_t take = std::min<size_t>(room, len);
  b->toFd.append(static_cast<const char*>(data), take);
  if (take < len) b->held = true;  // the rest stays with libssh, which holds the window back
  return static_cast<int>(take);
}

void onBridgeEof(ssh_session, ssh_channel, void* user) {
  static_cast<Bridge*>(user)->chanEof = true;
}

void onBridgeClose(ssh_session, ssh_channel, void* user) {
  auto* b = static_cast<Bridge*>(user);
  // A close also counts as EOF, so the socket still gets its half-close once the waiting data is
  // written.
  b->chanClosed = true;
  b->chanEof = true;
}

}  // namespace

void failBridge(Bridge& b, Error why) {
  // A promise can be answered only once, so it is dropped after the answer and a second call finds
  // nothing to do. The bridge's own fd is left to releaseBridge.
  if (b.promise) {
    b.promise->set_value(fail(std::move(why)));
    b.promise.reset();
  }
  if (b.peer >= 0) platform::closeSocket(b.peer);
  b.peer = -1;
}

void releaseBridge(Bridge& b) {
  if (b.ch) {
    // The callback struct and its userdata live inside the bridge, so libssh must let go of them
    // before the bridge is destroyed.
    ssh_remove_channel_callbacks(b.ch, &b.cb);
    ssh_channel_free(b.ch);
    b.ch = nullptr;
  }
  if (b.fd >= 0) platform::closeSocket(b.fd);
  b.fd = -1;
  if (b.peer >= 0) platform::closeSocket(b.peer);
  b.peer = -1;
}

void stepBridge(Bridge& b, const LiveSession& s) {
  auto now = SteadyClock::now();
  if (b.state == Bridge::State::Opening) {
    // The channel is created on the first step only; later steps repeat the open call on the same
    // one until the server answers.
    if (!b.ch) {
      b.ch = ssh_channel_new(s.session);
      if (!b.ch) {
        failBridge(b, Error(sshError(s.session, "cannot create a channel")));
        b.done = true;
        return;
      }
      b.cb = {};
      ssh_callbacks_init(&b.cb);
      // libssh keeps these addresses, so a bridge must not move in memory while its channel
      // exists.
      b.cb.userdata = &b;
      b.cb.channel_data_function = &onBridgeData;
      b.cb.channel_eof_function = &onBridgeEof;
      b.cb.channel_close_function = &onBridgeClose;
      ssh_set_channel_callbacks(b.ch, &b.cb);
    }
    int rc = ssh_channel_open_forward(b.ch, b.host.c_str(), b.port, b.origHost.c_str(), b.origPort);
    if (rc == SSH_AGAIN) {
      // The waiting caller is answered at the deadline, but the bridge stays in Opening until the
      // server replies; abandoned keeps this from happening again.
      if (now >= b.deadline && !b.abandoned) {
        failBridge(b, errorf("no answer from the server within {}",
                             durationText(std::chrono::duration_cast<Millis>(kForwardOpenLimit))));
        b.abandoned = true;
      }
      return;
    }
    if (rc != SSH_OK) {
      std::string why = channelError(s.session, "the server refused the connection");
      // When the whole session has died, the bridge is left as it is: the loop then ends the
      // connection and answers with that reason.
      if (s.gone()) return;
      failBridge(b, Error(why));
      b.done = true;
      return;
    }
    // The channel opened too late for a caller that already got an error, so it is only released.
    if (b.abandoned) {
      b.done = true;
      return;
    }
    b.state = Bridge::State::Open;
    // Only openStream sets a promise. Clearing peer after the handover keeps releaseBridge from
    // closing the caller's descriptor.
    if (b.promise) {
      b.promise->set_value(b.peer);
      b.promise.reset();
      b.peer = -1;  // the caller's now
    }
  }

  // channel -> socket
  auto flush = [&] {
    // A partial send drops only the bytes that went out. When the socket is full the rest stays in
    // toFd, and the loop polls for writability while it is not empty.
    while (!b.toFd.empty() && !b.broken) {
      long n = platform::sendSome(b.fd, b.toFd.data(), b.toFd.size());
      if (n > 0) {
        b.toFd.erase(0, static_cast<size_t>(n));
      } else if (n < 0 && platform::wouldBlock(platform::socketError())) {
        break;
      } else {
        b.broken = true;
      }
    }
  };
  flush();
  // Takes up what onBridgeData had to refuse, as far as the buffer has room; held is cleared once
  // libssh has no more to give.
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
  // The half-close waits until both the buffer and libssh are empty, otherwise the tail of the
  // data could no longer be sent.
  if (b.chanEof && !b.held && b.toFd.empty() && !b.fdShut && !b.broken) {
    platform::shutdownSend(b.fd);
    b.fdShut = true;
  }

  // socket -> channel
  if (!b.fdEof && !b.broken && !b.chanClosed &&
      (b.revents & (platform::kPollIn | platform::kPollHup | platform::kPollErr))) {
    // Reads no more than the server will currently accept, because the bridge has no buffer for
    // this direction: a window of 100 means at most 100 bytes. The 16 rounds keep one busy socket
    // from holding up the thread's other work.
    uint32_t window = ssh_channel_window_size(b.ch);
    for (int rounds = 0; window > 0 && rounds < 16; ++rounds) {
      std::array<char, kChunk> buf;
      size_t want = std::min<size_t>(buf.size(), window);
      long n = platform::receiveSome(b.fd, buf.data(), want);
      if (n > 0) {
        int w = ssh_channel_write(b.ch, buf.data(), static_cast<uint32_t>(n));
        if (w < 0) {
          b.broken = true;
          break;
        }
        window = ssh_channel_window_size(b.ch);
      } else if (n == 0) {
        // Ends this direction only; channel data can still arrive and be written to the socket.
        b.fdEof = true;
        ssh_channel_send_eof(b.ch);
        break;
      } else if (platform::wouldBlock(platform::socketError())) {
        break;
      } else {
        b.broken = true;
        break;
      }
    }
  }
  b.revents = 0;

  // A broken socket ends the bridge at once, but a closed channel does not: with 300 bytes still
  // in toFd it lives on until they are written. Two EOFs end it under the same condition.
  bool drained = b.toFd.empty() && !b.held;
  if (b.broken || (b.chanClosed && drained) || (b.fdEof && b.chanEof && drained)) b.done = true;
}

}  // namespace vorn::ssh::detail
