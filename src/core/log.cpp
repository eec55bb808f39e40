#include "core/log.hpp"

#include "core/fileio.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "platform/platform.hpp"

namespace vorn {
namespace {

struct Sink {
  std::mutex mu;
  int fd = -1;  // -1: standard error
  // Points into the state of each live LogCapture; guarded by the mutex like the descriptor.
  std::vector<std::string*> captures;
};

Sink& sink() {
  static Sink* s = new Sink();  // never destroyed: threads may log during exit
  return *s;
}

// "/a/core/log.cpp" gives "log.cpp"; a name without a slash is returned whole.
std::string_view baseName(std::string_view file) {
  auto slash = file.find_last_of('/');
  return slash == std::string_view::npos ? file : file.substr(slash + 1);
}

}  // namespace

namespace detail {
void logWrite(std::string_view message, const std::source_location& where) {
  std::tm tm = platform::localTime(std::time(nullptr));
  std::string entry =
      fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} {}:{}: ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec, baseName(where.file_name()), where.line());
  entry.append(message);
  if (message.empty() || message.back() != '\n') entry.push_back('\n');

  Sink& s = sink();
  std::lock_guard lock(s.mu);
  for (std::string* c : s.captures) c->append(entry);
  // A failed write has nowhere to be reported: the log is where failures go.
  (void)writeAll(s.fd >= 0 ? s.fd : STDERR_FILENO, entry);
}
}  // namespace detail

void logText(std::string_view message, std::source_location where) {
  detail::logWrite(message, where);
}

std::filesystem::path logFilePath() {
  std::filesystem::path dir = userTempDir();
  std::tm tm = platform::localTime(std::time(nullptr));
  return dir /
         fmt::format("vorn-operator-{:04}-{:02}-{:02}.log", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

Result<UniqueFd> openLogFile(const std::filesystem::path& path) {
  UniqueFd fd(platform::openLogForAppend(path, 0600));
  if (!fd) {
    int err = errno;
    if (err == ELOOP) return fail(errorf("open {}: refusing to follow a symbolic link", path.string()));
    if (err == EINVAL) return fail(errorf("open {}: not a regular file", path.string()));
    if (err == EPERM) return fail(errorf("open {}: the file is another user's", path.string()));
    return fail(errorf("open {}: {}", path.string(), std::strerror(err)));
  }
  return fd;
}

// The descriptor set before is not closed here; it stays with whoever opened it.
void setLogDescriptor(int fd) {
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  s.fd = fd;
}

void setupLogging() {
  auto path = logFilePath();
  auto fd = openLogFile(path);
  if (!fd) {
    logf("Failed to open log file {}: {}", path.string(), fd.error());
    return;
  }
  setLogDescriptor(fd->release());  // open until the process ends
  logText("=== VORN Operator Application Started ===");
  logf("Log file: {}", path.string());
}

struct LogCapture::State {
  std::string text;
};

LogCapture::LogCapture() : state_(new State()) {
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  s.captures.push_back(&state_->text);
}

LogCapture::~LogCapture() {
  {
    // Once the pointer is erased under the lock, no logging thread can still be appending to this
    // text, so the state can be freed after the block.
    Sink& s = sink();
    std::lock_guard lock(s.mu);
    std::erase(s.captures, &state_->text);
  }
  delete state_;
}

std::string LogCapture::text() const {
  Sink& s = sink();
  std::lock_guard lock(s.mu);
  // The copy is made while the lock is held, since another thread may be appending.
  return state_->text;
}

}  // namespace vorn
