// The known-hosts store (see known_hosts.hpp).
#include "ssh/detail/known_hosts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/fileio.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "ssh/detail/session.hpp"

namespace vorn::ssh::detail {
namespace fs = std::filesystem;

namespace {

// One lock around every check-then-record on the known-hosts store, for the whole process.
std::mutex& knownHostsMutex() {
  static std::mutex mu;
  return mu;
}

// Adds the session's host key to the store: the store is replaced whole (a crash while it is written
// leaves the old store, never a cut line). Called under knownHostsMutex().
Status recordHostKey(ssh_session session, const fs::path& store) {
  char* raw = nullptr;
  if (ssh_session_export_known_hosts_entry(session, &raw) != SSH_OK || !raw)
    return fail(Error(sshError(session)));
  std::string entry = raw;
  ssh_string_free_char(raw);
  if (entry.empty() || entry.back() != '\n') entry += '\n';
  std::string content;
  {
    // closed before the store is replaced (Windows replaces no file that is open)
    UniqueFd fd(platform::openForReading(store));
    if (!fd && errno != ENOENT) return fail(errorf("read {}: {}", store.string(), std::strerror(errno)));
    if (fd) {
      if (auto st = readAll(fd.get(), content); !st)
        return fail(wrapf(st.error(), "read {}", store.string()));
    }
  }
  if (!content.empty() && content.back() != '\n') content += '\n';
  return replaceFile(store, content + entry, 0600);
}

// A server seen at this address for the first time that must be the one known at `s.sameKeyAs`.
Status sameKeyAsBefore(ssh_session session, const DialSettings& s, const fs::path& store) {
  std::string name = joinHostPort(s.host, s.port);
  std::string before = s.port == 22 ? s.sameKeyAs : fmt::format("[{}]:{}", s.sameKeyAs, s.port);
  auto keys = recordedKeys(store, before);
  if (keys.empty()) {
    return fail(errorf("host key verification failed for {}: no key is recorded for {} to compare it with",
                       name, joinHostPort(s.sameKeyAs, s.port)));
  }
  ssh_key key = nullptr;
  char* blob = nullptr;
  if (ssh_get_server_publickey(session, &key) != SSH_OK ||
      ssh_pki_export_pubkey_base64(key, &blob) != SSH_OK) {
    ssh_key_free(key);
    return fail(errorf("cannot read the host key of {}: {}", name, sshError(session)));
  }
  std::string presented(blob);
  ssh_string_free_char(blob);
  ssh_key_free(key);
  if (std::find(keys.begin(), keys.end(), presented) == keys.end()) {
    return fail(
        errorf("host key verification failed for {}: the server's key differs from the one recorded "
               "for {}",
               name, joinHostPort(s.sameKeyAs, s.port)));
  }
  return {};
}

}  // namespace

std::vector<std::string> recordedKeys(const fs::path& store, const std::string& name) {
  std::vector<std::string> keys;
  std::ifstream in(store);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string hosts, type, blob;
    if (!(fields >> hosts >> type >> blob) || hosts.starts_with('#') || hosts.starts_with('@')) continue;
    for (auto h : splitOn(hosts, ","))
      if (h == name) keys.push_back(blob);
  }
  return keys;
}

Status checkHostKey(ssh_session session, const DialSettings& s, const fs::path& store) {
  std::lock_guard lock(knownHostsMutex());
  std::error_code ec;
  fs::create_directories(store.parent_path(), ec);
  if (ec) return fail(errorf("cannot create {}: {}", store.parent_path().string(), ec.message()));
  platform::makePrivateFolder(store.parent_path());
  std::string name = joinHostPort(s.host, s.port);
  switch (ssh_session_is_known_server(session)) {
    case SSH_KNOWN_HOSTS_OK:
      return {};
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      // A host seen for the first time: remember its key and go on.
      if (!s.sameKeyAs.empty()) {
        if (auto st = sameKeyAsBefore(session, s, store); !st) return st;
      }
      if (auto st = recordHostKey(session, store); !st) {
        return fail(
            errorf("cannot record the host key of {} in {}: {}", name, store.string(), st.error().text()));
      }
      return {};
    case SSH_KNOWN_HOSTS_CHANGED:
      return fail(
          errorf("host key verification failed for {}: the server's key differs from the one recorded in {}",
                 name, store.string()));
    case SSH_KNOWN_HOSTS_OTHER:
      return fail(
          errorf("host key verification failed for {}: the server offers a key of another type than the one "
                 "recorded in {}",
                 name, store.string()));
    case SSH_KNOWN_HOSTS_ERROR:
    default:
      return fail(errorf("cannot check the host key of {}: {}", name, sshError(session)));
  }
}

}  // namespace vorn::ssh::detail
