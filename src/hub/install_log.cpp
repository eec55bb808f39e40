#include "hub/install_log.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "core/console.hpp"
#include "core/secrets.hpp"
#include "platform/platform.hpp"

namespace vorn::hub {

std::string hideSecrets(std::string_view text, std::span<const std::string> secrets) {
  return SecretSet(secrets).hide(text);
}

InstallLog& InstallLog::instance() {
  static InstallLog log;
  return log;
}

std::filesystem::path InstallLog::path() {
  return userTempDir() / "hub-install.log";
}

Status InstallLog::begin() {
  std::lock_guard lock(mu_);
  if (runs_ == 0) {
    std::string p = path().string();
    // never through a link planted in the shared temporary folder, never anything but a file
    int fd = platform::openLogForAppend(path(), 0600);
    if (fd < 0 && errno == EINVAL)
      return fail(Error("创建日志文件失败", errorf("open {}: not a regular file", p)));
    if (fd < 0) return fail(Error("创建日志文件失败", errorf("open {}: {}", p, std::strerror(errno))));
    UniqueFd owned(fd);
    if (platform::truncateFile(fd, 0) != 0) {
      return fail(Error("创建日志文件失败", errorf("truncate {}: {}", p, std::strerror(errno))));
    }
    fd_ = std::move(owned);
  }
  ++runs_;
  return {};
}

void InstallLog::end() {
  std::lock_guard lock(mu_);
  // With two runs open, the first end() takes the count from 2 to 1 and the file stays open; a
  // surplus end() does nothing.
  if (runs_ > 0 && --runs_ == 0) (void)fd_.close();
}

void InstallLog::write(std::string_view message, std::span<const std::string> secrets) {
  std::string text = hideSecrets(message, secrets);
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm = platform::localTime(now);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = fmt::format("[{}] {}\n", stamp, text);
  {
    std::lock_guard lock(mu_);
    if (fd_) (void)writeAll(fd_.get(), line);
  }
  traceLine(line.substr(0, line.size() - 1));
}

}  // namespace vorn::hub
