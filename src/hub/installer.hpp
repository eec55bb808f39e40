#pragma once
// The Hub installer: the install steps (a table), the step runner, the disk and memory probes, the
// background installer's status, and the one-run installation.
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "hub/records.hpp"
#include "ssh/executor.hpp"

namespace vorn::hub {

// One row of the install-step table.
struct InstallStep {
  int number;
  const char* name;   // the step's Chinese name (StepName)
  const char* label;  // the page's key under hub.installSteps
};

// Steps 2 to 14, in order.
std::span<const InstallStep> installSteps();

// Runs the steps of one service call on the Hub's executor. `secrets` are hidden in every text the
// steps give back or log (the authorisation code, the passwords).
class HubInstaller {
 public:
  HubInstaller(std::shared_ptr<ssh::Executor> executor, std::vector<std::string> secrets);

  StepResult ExecuteSingleStep(int step, const HubInstallConfig& config);
  HubInstallResult Install(const HubInstallConfig& config);
  StepResult CheckInstallStatus();

  // Runs one command as a step: install log, console trace, timing.
  StepResult ExecuteStep(int number, const std::string& name, const Result<CommandLine>& command,
                         std::chrono::seconds limit);

 private:
  StepResult runStep(int number, const HubInstallConfig& config, bool singleStep, const std::string& p1,
                     const std::string& p2);
  StepResult startInstaller(bool wait);
  std::string hide(std::string_view text) const;

  std::shared_ptr<ssh::Executor> exec_;
  std::vector<std::string> secrets_;
};

// Memory in whole gigabytes as `free -g` reports it.
Result<long long> CheckMemory(ssh::Executor& executor);
// The path of the first partition of `disk` (a device of type "part" under it, else inferred).
Result<std::string> GetDiskPartition(ssh::Executor& executor, const std::string& disk);
// Whether the Hub shows signs of an installation, and why. A probe that cannot answer counts as
// installed (nothing is touched on a Hub whose state is unknown).
std::pair<bool, std::string> checkAlreadyInstalled(ssh::Executor& executor);

// Checks the two data disks before anything runs: absolute paths under /dev/, two different disks.
Status checkDiskPaths(const std::string& disk1, const std::string& disk2);

}  // namespace vorn::hub
