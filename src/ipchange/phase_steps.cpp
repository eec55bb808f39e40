// The rows of each phase, taken from the tables that run them, for a page that shows a phase before
// it runs.
#include <algorithm>

#include "ipchange/ipchange.hpp"
#include "ipchange/steps.hpp"

namespace vorn::ipchange {

namespace {

template <class Row>
PhaseStep rowOf(const Row& r) {
  return {std::string(r.ID), std::string(r.Name), std::string(r.Server)};
}

template <class Rows>
std::vector<PhaseStep> rowsOf(const Rows& table) {
  std::vector<PhaseStep> rows;
  for (const auto& r : table) rows.push_back(rowOf(r));
  return rows;
}

std::vector<PhaseStep> serviceStopRows() {
  // the CM's two steps in the order StopCMServices runs them, then the cluster's
  std::vector<PhaseStep> rows;
  for (auto id : kCMStopOrder) {
    auto cm = cmServiceSteps();
    auto it = std::ranges::find_if(cm, [&](const ServiceStep& s) { return s.ID == id; });
    if (it != cm.end()) rows.push_back(rowOf(*it));
  }
  for (const auto& s : GetStopClusterServiceSteps()) rows.push_back(rowOf(s));
  return rows;
}

}  // namespace

Result<std::vector<PhaseStep>> phaseSteps(std::string_view phase) {
  if (phase == "backup") return rowsOf(backupSteps());
  if (phase == "serviceStop") return serviceStopRows();
  if (phase == "configUpdate") return configGroupSteps();
  if (phase == "database")
    return std::vector<PhaseStep>{
        {std::string(kDatabaseGroupID), std::string(kDatabaseGroupName), std::string(kDatabaseServer)}};
  if (phase == "restart") return rowsOf(GetRestartSteps());
  if (phase == "watchdogRestore") return rowsOf(watchdogRestoreSteps());
  return fail(errorf("unknown phase: {}", phase));
}

}  // namespace vorn::ipchange
