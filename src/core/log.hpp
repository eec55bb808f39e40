#pragma once
// The process-wide application logger. Every entry is one line (or several when the message carries
// line breaks) prefixed with "YYYY/MM/DD HH:MM:SS file.cpp:LINE: ", written with a single write(2)
// under a lock, so entries from different threads never interleave. Until setupLogging() succeeds the
// logger writes to standard error.
#include <filesystem>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/error.hpp"
#include "core/fileio.hpp"

namespace vorn {

namespace detail {
void logWrite(std::string_view message, const std::source_location& where);

// A format string that also remembers where the logging statement stands.
template <class... Args>
struct LogFormat {
  fmt::format_string<Args...> format;
  std::source_location where;
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view>
  consteval LogFormat(const S& s, std::source_location w = std::source_location::current())
      : format(s), where(w) {}
};
}  // namespace detail

// logf("[SSH] 测试SSH连接: {}:{}", host, port)
template <class... Args>
void logf(detail::LogFormat<std::type_identity_t<Args>...> f, Args&&... args) {
  detail::logWrite(fmt::format(f.format, std::forward<Args>(args)...), f.where);
}

// A message taken as it is (no formatting).
void logText(std::string_view message, std::source_location where = std::source_location::current());

// The path of today's log file: the temporary directory ($TMPDIR, else /tmp) joined with
// "vorn-operator-YYYY-MM-DD.log" for the local date.
std::filesystem::path logFilePath();

// Opens `path` for appending (created 0666 less the umask when missing). Refuses to follow a
// symbolic link and refuses anything but a regular file: the folder is shared with other users.
Result<UniqueFd> openLogFile(const std::filesystem::path& path);

// Opens today's log file and points the logger at it, then writes the two opening lines. When the
// file cannot be opened, writes "Failed to open log file ..." to standard error and keeps logging
// there.
void setupLogging();

// Points the logger at `fd` (not owned; -1 means standard error). Used by setupLogging and tests.
void setLogDescriptor(int fd);

// Captures every entry written while it lives (tests, and callers that need what was logged).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() const;

 private:
  struct State;
  State* state_;
};

}  // namespace vorn
