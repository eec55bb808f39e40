#pragma once
// The install log "hub-install.log" in the temporary folder: one writer for the whole process. A
// run (one install step, or a whole installation) starts the file afresh unless another run is still
// writing to it; the status check writes nothing and never empties it. Each line is
// "[YYYY-MM-DD HH:MM:SS] message", written whole and at once, and echoed to the console trace.
#include <filesystem>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fileio.hpp"

namespace vorn::hub {

class InstallLog {
 public:
  static InstallLog& instance();

  // The file's path ($TMPDIR or /tmp, then "hub-install.log").
  static std::filesystem::path path();

  // Starts a run. Errors: "创建日志文件失败: %w".
  Status begin();
  // Ends a run.
  void end();

  // Writes one line; every secret (raw and shell-quoted) shows as "***".
  void write(std::string_view message, std::span<const std::string> secrets = {});

 private:
  InstallLog() = default;
  std::mutex mu_;
  UniqueFd fd_;
  int runs_ = 0;
};

// A run of the install log for the lifetime of the object.
class InstallLogRun {
 public:
  InstallLogRun() : status_(InstallLog::instance().begin()) {}
  ~InstallLogRun() {
    if (status_) InstallLog::instance().end();
  }
  InstallLogRun(const InstallLogRun&) = delete;
  InstallLogRun& operator=(const InstallLogRun&) = delete;
  const Status& status() const { return status_; }

 private:
  Status status_;
};

// Hides secrets (raw and in their shell-quoted form) in a text.
std::string hideSecrets(std::string_view text, std::span<const std::string> secrets);

}  // namespace vorn::hub
