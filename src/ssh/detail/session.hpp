#pragma once
// TCP connect and the SSH handshake, below Connection.
#include <libssh/libssh.h>

#include "core/error.hpp"
#include "ssh/detail/connection.hpp"

namespace vorn::ssh::detail {

// A non-blocking TCP connection to host:port within `timeout` (every address the name resolves to is
// tried in turn until the time is up). Errors read "dial tcp <host:port>: ...".
Result<int> tcpConnect(const std::string& host, int port, Millis timeout);

// Handshake, host-key check against the known-hosts store, then password login over `fd` (connected,
// non-blocking), all within settings.handshakeTimeout. The session is left non-blocking. On failure
// the descriptor is closed.
Result<ssh_session> handshake(int fd, const DialSettings& settings);

// Ends and frees a session that runs over `fd`, and closes `fd` unless libssh already did.
void destroySession(ssh_session session, int fd);

// libssh's last error for the session, or `fallback` when it has none.
std::string sshError(ssh_session session, const char* fallback = "unknown error");

// The same for a refused channel open, with the server's reason in words.
std::string channelError(ssh_session session, const char* fallback);

}  // namespace vorn::ssh::detail
