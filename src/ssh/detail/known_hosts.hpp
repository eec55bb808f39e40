#pragma once
// The toolkit's known-hosts store: one file of OpenSSH "host keytype base64" lines ("[host]:port"
// for ports other than 22), shared by every connection of the process and kept between runs. A host
// seen for the first time has its key recorded and is let in; a host that presents another key than
// the one recorded is refused.
#include <filesystem>
#include <string>
#include <vector>

#include <libssh/libssh.h>

#include "core/error.hpp"
#include "ssh/detail/connection.hpp"

namespace vorn::ssh::detail {

// Checks the host key of `session` (connected, handshake done) against `store` under the name of
// s.host and s.port, recording it when the host is new; when s.sameKeyAs is set, a new host must
// present the key recorded for that address (see NewMovedClient). One process-wide lock is held
// around every check-then-record, so concurrent first connections record a host once. Called by
// the thread that runs the handshake, before the session is handed to its I/O thread.
Status checkHostKey(ssh_session session, const DialSettings& s, const std::filesystem::path& store);

// The keys (base64) recorded in `store` for `name` ("host", or "[host]:port" when the port is not
// 22, as libssh writes them); a line may name several hosts, separated by commas.
std::vector<std::string> recordedKeys(const std::filesystem::path& store, const std::string& name);

}  // namespace vorn::ssh::detail
