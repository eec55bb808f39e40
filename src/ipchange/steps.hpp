#pragma once
// The step tables of the phases, each defined in a file of its own (*_steps.cpp).
#include <span>
#include <vector>

#include "ipchange/records.hpp"
#include "ipchange/runner.hpp"

namespace vorn::ipchange {

// Backups (1.1 to 1.8), strict.
extern const StepKind kBackupKind;
std::span<const BackupStep> backupSteps();

// Service stop: the CM's two steps (3.1.1, 3.1.2) and the cluster's nine (3.2.1 to 3.2.9),
// tolerant.
extern const StepKind kServiceKind;
std::span<const ServiceStep> cmServiceSteps();
// The cluster's table, built afresh on every call.
std::vector<ServiceStep> GetStopClusterServiceSteps();

// Watchdog restore (7.1 to 7.4), tolerant.
extern const StepKind kWatchdogKind;
std::span<const WatchdogStep> watchdogRestoreSteps();

}  // namespace vorn::ipchange
