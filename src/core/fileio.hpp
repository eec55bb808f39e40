#pragma once
// Descriptor ownership, whole reads and writes, for the places that read and write files themselves
// (the log, the settings, the known-hosts store, the operator's files).
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace vorn {

// Owns one open file descriptor and closes it when it goes. Move-only; -1 means none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the current descriptor (its error is lost) and takes `fd`.
  void reset(int fd = -1);
  // Closes now and reports close(2)'s error, which for a written file may be the first news of a
  // failed write. Owns nothing afterwards, also on error.
  Status close();

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, continuing after short writes and interrupted calls. The error's
// text is the system's description (strerror); the caller names the file.
Status writeAll(int fd, std::string_view data);

// Appends everything left to read from `fd` to `out`, continuing after interrupted calls. The
// error's text is the system's description (strerror); the caller names the file.
Status readAll(int fd, std::string& out);

// "<op> <path>: <the system's description of err>", e.g. "open /x: No such file or directory".
Error osError(std::string_view op, const std::filesystem::path& path, int err);

// Replaces the file at `path` whole with `data`: a fresh file in the same folder is written, flushed
// to the disk and renamed over `path`, and the folder is flushed, so that a crash or a full disk at
// any point leaves either the old file or the new one, never a part. The new file gets `mode`
// exactly (no umask). A symbolic link at `path` is written through: the file it names is replaced.
// Errors name the step and the file: "create <tmp>: ...", "write <tmp>: ...", "rename <path>: ...".
Status replaceFile(const std::filesystem::path& path, std::string_view data, unsigned mode);

// The process's file mode creation mask, read without changing it.
unsigned currentUmask();

// The user's temporary folder: $TMPDIR when set; otherwise a folder of this user's own in /tmp,
// "/tmp/vorn-<uid>", made 0700 and checked to be a real folder owned by this user and closed to
// others (the shared /tmp lets anyone make that name first: then a fresh private folder
// "/tmp/vorn-<uid>-XXXXXX" instead, the same one for the rest of the process).
std::filesystem::path userTempDir();

}  // namespace vorn
