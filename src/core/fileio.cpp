#include "core/fileio.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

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

Status readAll(int fd, std::string& out) {
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error(std::strerror(errno)));
    }
    if (n == 0) return {};
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Error osError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

unsigned currentUmask() {
  // umask(2) cannot be read without setting it, which would race with other threads' creations
  UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  char buf[4096];
  ssize_t n = fd ? ::read(fd.get(), buf, sizeof buf - 1) : -1;
  if (n > 0) {
    buf[n] = 0;
    if (const char* at = std::strstr(buf, "\nUmask:"))
      return static_cast<unsigned>(std::strtoul(at + 8, nullptr, 8));
  }
  return 022;
}

Status replaceFile(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  namespace fs = std::filesystem;
  fs::path target = path;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    fs::path real = fs::weakly_canonical(target, ec);
    if (!ec) target = real;
  }
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  // a name of its own in the same folder, so that the rename stays on one file system
  std::string name = ".";  // (built up step by step: GCC 12 warns falsely on "." + std::string)
  name += target.filename().string();
  name += ".tmp-XXXXXX";
  std::string tmpl = (dir / name).string();
  int raw = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (raw < 0) return fail(osError("create", tmpl, errno));
  UniqueFd fd(raw);
  fs::path tmp = tmpl;
  auto discard = [&](Error e) {
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) return discard(osError("chmod", tmp, errno));
  if (auto st = writeAll(fd.get(), data); !st) return discard(wrapf(st.error(), "write {}", tmp.string()));
  if (::fsync(fd.get()) != 0) return discard(osError("write", tmp, errno));
  if (auto st = fd.close(); !st) return discard(wrapf(st.error(), "write {}", tmp.string()));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return discard(osError("rename", target, errno));
  // the rename itself reaches the disk with the folder
  UniqueFd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirFd) (void)::fsync(dirFd.get());
  return {};
}

std::filesystem::path userTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return tmp;
  static const std::filesystem::path own = [] {
    std::string dir = fmt::format("/tmp/vorn-{}", ::getuid());
    (void)::mkdir(dir.c_str(), 0700);
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) == 0)
      return std::filesystem::path(dir);
    std::string fresh = dir + "-XXXXXX";
    if (::mkdtemp(fresh.data())) return std::filesystem::path(fresh);
    return std::filesystem::path(dir);  // nothing private to be had: opening the files will say so
  }();
  return own;
}

}  // namespace vorn
