// The operations of the backup, service stop and watchdog restore phases: their tables run by the
// common runner.
#include <array>

#include "ipchange/ipchange.hpp"
#include "ipchange/steps.hpp"

namespace vorn::ipchange {

namespace {

std::vector<ServiceStep> allServiceSteps() {
  std::vector<ServiceStep> all(cmServiceSteps().begin(), cmServiceSteps().end());
  for (const auto& s : GetStopClusterServiceSteps()) all.push_back(s);
  return all;
}

}  // namespace

StepResult ExecuteBackupStep(std::string_view stepID, const IPChangeConfig& config, const Environment& env) {
  return runChangingStep(kBackupKind, backupSteps(), stepID, config, env);
}

std::vector<StepResult> ExecuteAllBackups(const IPChangeConfig& config, const Environment& env) {
  return runChangingTable(kBackupKind, backupSteps(), config, env);
}

StepResult ExecuteServiceStep(std::string_view stepID, const IPChangeConfig& config, const Environment& env) {
  return runChangingStep(kServiceKind, allServiceSteps(), stepID, config, env);
}

std::vector<StepResult> StopCMServices(const IPChangeConfig& config, const Environment& env) {
  return runChangingTable(kServiceKind, cmServiceSteps(), config, env, kCMStopOrder);
}

std::vector<StepResult> StopClusterServices(const IPChangeConfig& config, const Environment& env) {
  return runChangingTable(kServiceKind, GetStopClusterServiceSteps(), config, env);
}

// The watchdog comes back only when no cluster restart runs any more: enabled in the middle of one,
// it would start the services that the restart is about to start.
const Precondition kRestartsEnded{"守护进程未恢复", &clusterRestartsEnded};

StepResult ExecuteWatchdogStep(std::string_view stepID, const IPChangeConfig& config,
                               const Environment& env) {
  return runChangingStep(kWatchdogKind, watchdogRestoreSteps(), stepID, config, env, &kRestartsEnded);
}

std::vector<StepResult> RestoreWatchdog(const IPChangeConfig& config, const Environment& env) {
  return runChangingTable(kWatchdogKind, watchdogRestoreSteps(), config, env, {}, &kRestartsEnded);
}

}  // namespace vorn::ipchange
