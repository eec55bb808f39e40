#pragma once
// The session of one connection as the channel state machines see it (detail/exec_machine.hpp,
// detail/bridge_machine.hpp). Like the session itself, it is used on the connection's I/O thread
// only (see detail/connection.hpp).
#include <cstddef>

#include <libssh/libssh.h>

#include "ssh/detail/connection.hpp"

namespace vorn::ssh::detail {

// Bytes moved per channel write or socket read, at most.
inline constexpr size_t kChunk = 32 * 1024;

struct LiveSession {
  ssh_session session = nullptr;
  int fd = -1;                      // the socket the session runs over
  int openSessions = 0;             // session channels open now
  int sessionLimit = kMaxSessions;  // lowered while the server refuses more (see stepExec)

  // True once libssh saw the connection end: closed, failed, or its socket let go.
  bool gone() const {
    return static_cast<int>(ssh_get_fd(session)) != fd || !ssh_is_connected(session) ||
           (ssh_get_status(session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0;
  }
};

}  // namespace vorn::ssh::detail
