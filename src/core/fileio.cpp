#include "core/fileio.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace vorn {

void UniqueFd::reset(int fd) {
  int old = std::exchange(fd_, fd);
  // Not retried on EINTR: on Linux the descriptor is released either way.
  if (old >= 0) ::close(old);
}

Status UniqueFd::close() {
  int old = release();
  if (old < 0) return {};
  // EINTR counts as closed. The member was cleared by release() beforehand, so the destructor
  // cannot close the same number twice.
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
    // Without this exit a zero return would leave the data unchanged and the loop would spin.
    if (n == 0) return fail(Error("the write made no progress"));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status readAll(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // What was read before the failure stays in the caller's string.
      return fail(Error(std::strerror(errno)));
    }
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Error osError(std::string_view op, const std::filesystem::path& path, int err) {
  return errorf("{} {}: {}", op, path.string(), std::strerror(err));
}

unsigned currentUmask() {
  return platform::currentUmask();
}

Status replaceFile(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  // a symbolic link is written through: the file it names is replaced
  namespace fs = std::filesystem;
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    fs::path real = fs::weakly_canonical(target, ec);
    if (!ec) target = real;
  }
  return platform::replaceFile(target, data, mode);
}

std::filesystem::path userTempDir() {
  return platform::userTempDir();
}

}  // namespace vorn
