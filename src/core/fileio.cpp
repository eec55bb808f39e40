#include "core/fileio.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorn {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  // Not retried on EINTR: on Linux the descriptor is released either way.
  if (old >= 0) ::close(old);
}

Status UniqueFd::close() {
  int old = release();
  if (old < 0) return {};
  if (::close(old) != 0 && errno != EINTR) return fail(Error(std::strerror(errno)));
  return {};
}

Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(std::strerror(errno)));
    }
    if (n == 0) return fail(Error("the write made no progress"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vorn
