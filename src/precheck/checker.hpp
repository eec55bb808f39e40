#pragma once
// The installation pre-check: nineteen read-only checks run on one server, or on several servers at
// once, each check one shell command whose output becomes a PreCheckItem.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "models/server.hpp"
#include "ssh/executor.hpp"

namespace vorn::precheck {

class Checker {
 public:
  Checker(std::unique_ptr<ssh::Executor> executor, ServerConfig config)
      : executor_(std::move(executor)), config_(std::move(config)) {}
  ~Checker() { Close(); }
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // How the checks reach the server: all of them as one script on one session (the default), or
  // one session per check on the one connection, which is also the way when the server cannot run
  // the script (the console trace then says so). A session costs an OpenSSH server a process and
  // an exec of the user's shell per check; the script starts one shell for all of them and a
  // subshell each.
  enum class Way { OneSession, PerCheck };
  // Runs the whole catalogue in order; never fails: a failing check becomes its item.
  PreCheckResult RunAllChecks(Way way = Way::OneSession);
  // Closes the connection; later calls do nothing.
  void Close();

 private:
  std::unique_ptr<ssh::Executor> executor_;
  ServerConfig config_;
};

// Opens a connection for the server: "failed to create SSH executor: %w" when it cannot.
Result<std::unique_ptr<Checker>> NewChecker(const ServerConfig& config);

// One check of the catalogue applied to what its command gave.
PreCheckItem evaluateCheck(int id, const ssh::CommandResult& result);
// The catalogue's size and the command of check `id` (1-based).
inline constexpr int kCheckCount = 19;
std::string_view checkCommand(int id);

// The message of the disk check built from `df -h` output.
std::string diskMessage(std::string_view dfOutput);

// Runs task(0) ... task(count - 1), each once, with at most `atOnce` (at least 1) running together,
// in index order of their start; returns when every one has ended. The calling thread is one of them.
void runBounded(size_t count, size_t atOnce, const std::function<void(size_t)>& task);

// The two operations offered to the page; RunPreCheckAll checks limits().preCheckServersAtOnce
// servers at a time.
Result<PreCheckResult> RunPreCheck(const ServerConfig& server);
AllPreCheckResult RunPreCheckAll(const std::map<std::string, ServerConfig>& servers);

}  // namespace vorn::precheck
