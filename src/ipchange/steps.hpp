#pragma once
// The step tables of the phases, each defined in a file of its own (*_steps.cpp).
#include <array>
#include <span>
#include <string_view>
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
// The order in which the CM's two steps run: the guard first, so that it cannot start the stopped
// DM Server again.
inline constexpr std::array<std::string_view, 2> kCMStopOrder{"3.1.2", "3.1.1"};

// The configuration file groups (4.1 to 4.4) as rows: identifier, name and server of the group's
// result.
std::vector<PhaseStep> configGroupSteps();

// The database group (4.5): all statements in one transaction on CM.
inline constexpr std::string_view kDatabaseGroupID = "4.5";
inline constexpr std::string_view kDatabaseGroupName = "更新数据库";
inline constexpr std::string_view kDatabaseServer = "CM";

// Watchdog restore (7.1 to 7.4), tolerant.
extern const StepKind kWatchdogKind;
std::span<const WatchdogStep> watchdogRestoreSteps();

// Restarts (5.1 to 5.8): the message of a step whose cluster restart has not ended, and whether
// no cluster restart (a detached stop-and-start pair) still runs on the cluster's servers: the
// error says which does, in Chinese, for the watchdog restore's refusal.
inline constexpr std::string_view kRestartRunning = "集群重启未结束";
Status clusterRestartsEnded(const StepInput& input);

}  // namespace vorn::ipchange
