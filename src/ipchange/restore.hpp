#pragma once
// The way back from a change's own backup set: the configuration files and the database tables
// that the backups (1.1 to 1.8) copied, put back on the servers at the addresses the records give
// (where they answer now). The set is resolved once for a whole restore: each item from the first
// copy of the change's latest run (restore_steps.cpp says how); a set that lacks anything the
// restore needs is refused as a whole, naming what is missing, before anything is written.
#include <string>
#include <string_view>
#include <vector>

#include "ipchange/records.hpp"
#include "ipchange/runner.hpp"

namespace vorn::ipchange {

// A change's backup set: its folder on the servers, the time it was made (RFC 3339, UTC) and what
// the restore needs that it lacks ("SBC: <set>/1.3/config.ini"); empty when it is complete.
struct BackupSetInfo {
  std::string Path;
  std::string Time;
  std::vector<std::string> Missing;
  bool operator==(const BackupSetInfo&) const = default;
};

// Restores (9.1 to 9.8), strict: the cluster's folder, the six files, the four tables.
extern const StepKind kRestoreKind;
std::span<const TableStep> restoreSteps();

// The message of every restore step when the set is incomplete (or not found).
inline constexpr std::string_view kSetIncomplete = "备份集不完整";

// The backup set a restore of this change takes (the dump's folder, its time) and what it lacks;
// an error when the change has no copy at all.
Result<BackupSetInfo> FindBackupSet(const IPChangeConfig& config,
                                    const Environment& env = defaultEnvironment());
// One restore step, or all of them (never stopping early), under the cluster's change lock.
StepResult ExecuteRestoreStep(std::string_view stepID, const IPChangeConfig& config,
                              const Environment& env = defaultEnvironment());
std::vector<StepResult> RestoreFromBackup(const IPChangeConfig& config,
                                          const Environment& env = defaultEnvironment());

// "20250315T102233.123Z" (a set's folder name) as "2025-03-15T10:22:33.123Z"; empty when it is not one.
std::string setTime(std::string_view name);

}  // namespace vorn::ipchange

namespace vorn::json {

template <>
struct Fields<ipchange::BackupSetInfo> {
  using R = ipchange::BackupSetInfo;
  static constexpr auto list =
      std::make_tuple(field("path", &R::Path), field("time", &R::Time), field("missing", &R::Missing));
};

}  // namespace vorn::json
