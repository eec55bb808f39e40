// The journal's side of the App: who is recorded as the user, the start of every changing
// operation, and the operations that read the journal for the page.
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "core/log.hpp"

namespace vorn {

std::string App::journalUser() const {
  if (loginNamesUser_) {
    std::lock_guard lock(userMu_);
    if (!pageUser_.empty()) return pageUser_;
  }
  return journal::osUser();
}

Result<App::Change> App::beginChange(journal::RunKind kind, std::string cluster, std::string_view operation,
                                     std::string server, std::map<std::string, std::string> addresses) {
  auto call = journal_.begin({kind, std::move(cluster), journalUser(), std::string(operation),
                              std::move(server), std::move(addresses)});
  if (!call) {
    logf("[App] ✗ {}: {}", operation, call.error());
    return fail(call.error());
  }
  Change change;
  change.call = std::move(*call);
  change.scope = std::make_unique<steprec::ObserverScope>(change.call.get());
  return change;
}

Result<App::Change> App::beginIPChange(const ipchange::IPChangeConfig& config, std::string_view operation) {
  // the cluster's name and the CM server's move: the same through one change (the page passes the
  // new addresses to the steps after the switch, the old and new sets stay), another for the next
  std::string name = config.ClusterName.empty() ? std::string("cluster") : config.ClusterName;
  std::string cluster = config.OldIPs.CM.empty() && config.NewIPs.CM.empty()
                            ? fmt::format("{} ({})", name, config.CMServer.PublicIP)
                            : fmt::format("{} ({} → {})", name, config.OldIPs.CM, config.NewIPs.CM);
  return beginChange(journal::RunKind::IPChange, std::move(cluster), operation, config.CMServer.PublicIP,
                     {{"CM", config.CMServer.PublicIP},
                      {"SBC", config.SBCServer.PublicIP},
                      {"Proxy", config.ProxyServer.PublicIP},
                      {"Hub", config.HubServer.PublicIP}});
}

Result<App::Change> App::beginHubChange(std::string_view operation) {
  std::string cluster, address;
  {
    std::lock_guard lock(userMu_);
    cluster = hubCluster_;
    address = hubAddress_;
  }
  return beginChange(journal::RunKind::Hub, cluster, operation, address, {{"Hub", address}});
}

Result<std::vector<journal::JournalRun>> App::ListRuns() {
  return journal::listRuns(journal_.folder());
}

Result<journal::JournalRunDetail> App::GetRun(const std::string& runID) {
  return journal::readRun(runID, journal_.folder());
}

Result<std::string> App::GetRunReport(const std::string& runID) {
  auto run = journal::readRun(runID, journal_.folder());
  if (!run) return fail(run.error());
  return journal::reportText(*run);
}

}  // namespace vorn
