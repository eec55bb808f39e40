#pragma once
// The Hub installer: runs the rows of the install-step table (hub/install_steps.hpp) one at a time
// from the page or all in order as the one-run installation, follows the background installer, and
// reports each step's outcome. Everything it sends goes through the executor it is given (the Hub's
// connection in the program, a fake one in tests).
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "hub/install_steps.hpp"
#include "hub/records.hpp"
#include "ssh/executor.hpp"

namespace vorn::hub {

// Waits between looks at the background installer's log (std::this_thread::sleep_for in the
// program).
using Pause = std::function<void(std::chrono::seconds)>;

// Runs the steps of one service call on the Hub's executor. `secrets` are hidden in every text the
// steps give back or log (the authorisation code, the passwords).
class HubInstaller {
 public:
  HubInstaller(std::shared_ptr<ssh::Executor> executor, std::vector<std::string> secrets, Pause pause = {});

  StepResult ExecuteSingleStep(int step, const HubInstallConfig& config);
  HubInstallResult Install(const HubInstallConfig& config);
  // The installer's state from its log. A look made for a followed call first follows the log (its
  // new text as output events, as it is written) until the result, the installer's end or five
  // minutes, then answers as an unfollowed one.
  StepResult CheckInstallStatus();

  // Runs one command as a step: install log, console trace, timing.
  StepResult ExecuteStep(int number, const std::string& name, const Result<CommandLine>& command,
                         std::chrono::seconds limit, std::string_view input = {});

 private:
  // A row's result, and whether it ended on the typed "already activated" stop.
  struct RowOutcome {
    StepResult result;
    bool alreadyActivated = false;
  };
  RowOutcome runRow(const InstallStep& row, InstallContext& context);
  StepResult startInstaller(const InstallStep& row, const CommandLine& start, bool wait);
  std::string hide(std::string_view text) const;
  void followLog();

  std::shared_ptr<ssh::Executor> exec_;
  std::vector<std::string> secrets_;
  Pause pause_;
};

// Whether the Hub shows signs of an installation, and why. A probe that cannot answer counts as
// installed (nothing is touched on a Hub whose state is unknown).
std::pair<bool, std::string> checkAlreadyInstalled(ssh::Executor& executor);

}  // namespace vorn::hub
