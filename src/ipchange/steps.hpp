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

// Restarts (5.1 to 5.8): the message of a step whose cluster restart has not ended, and whether
// no cluster restart (a detached stop-and-start pair) still runs on the cluster's servers: the
// error says which does, in Chinese, for the watchdog restore's refusal.
inline constexpr std::string_view kRestartRunning = "集群重启未结束";
Status clusterRestartsEnded(const StepInput& input);

}  // namespace vorn::ipchange
