#pragma once
// The IP change operations of this package. Single-step operations take the step's identifier and
// the configuration and never fail as calls: every problem is inside the returned StepResult.
// Operations that change something on a server check the configuration first (a refused one runs
// nothing) and hold the cluster's change lock for their whole length.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "ipchange/records.hpp"
#include "ipchange/runner.hpp"

namespace vorn::ipchange {

// Backups (1.1 to 1.8).
StepResult ExecuteBackupStep(std::string_view stepID, const IPChangeConfig& config,
                             const Environment& env = defaultEnvironment());
std::vector<StepResult> ExecuteAllBackups(const IPChangeConfig& config,
                                          const Environment& env = defaultEnvironment());

// Service stop: one step of the CM or the cluster table, the CM's steps (the guard is put out of
// action before DM Server stops, so that it cannot start it again in between; the results stay in
// table order), the cluster's nine steps.
StepResult ExecuteServiceStep(std::string_view stepID, const IPChangeConfig& config,
                              const Environment& env = defaultEnvironment());
std::vector<StepResult> StopCMServices(const IPChangeConfig& config,
                                       const Environment& env = defaultEnvironment());
std::vector<StepResult> StopClusterServices(const IPChangeConfig& config,
                                            const Environment& env = defaultEnvironment());

// Watchdog restore (7.1 to 7.4).
StepResult ExecuteWatchdogStep(std::string_view stepID, const IPChangeConfig& config,
                               const Environment& env = defaultEnvironment());
std::vector<StepResult> RestoreWatchdog(const IPChangeConfig& config,
                                        const Environment& env = defaultEnvironment());

// Cluster discovery on the CM server. GetClusterName answers the one folder of /home/clusters/
// that holds both <name>-sbc-a-1.ini and <name>-proxy-a-1.ini (a Hub region's folder, or another
// cluster's, is never taken for this one); none or several is an error.
Result<std::string> GetClusterName(const ServerConfig& server, const Environment& env = defaultEnvironment());
// The database root password from the last line of /var/log/mysql.log.
Result<std::string> GetMySQLPassword(const ServerConfig& server,
                                     const Environment& env = defaultEnvironment());
// The cluster's name for an IP change: the operator's ClusterName when there is one (checked to be
// a single folder name), otherwise what GetClusterName finds on the CM server.
Result<std::string> clusterNameFor(const IPChangeConfig& config,
                                   const Environment& env = defaultEnvironment());

// The names of a /home/clusters listing: trimmed lines, neither empty nor exactly "ls:".
std::vector<std::string> clusterNamesFromListing(std::string_view listing);
// The token after the first "mysql=" of the (trimmed) line, up to the first blank.
Result<std::string> passwordFromLogLine(std::string_view lastLine);

// DNS check on this workstation: IPv4 addresses of `domain` from the system's resolver, within
// kDNSDeadline; the first one is compared with `expectedIP` as text.
inline constexpr std::chrono::seconds kDNSDeadline{10};
DNSCheckResult CheckDNSResolution(const std::string& domain, const std::string& expectedIP);
// The check of every non-empty domain, under "cm", "sbc" and "proxy".
std::map<std::string, DNSCheckResult> CheckAllDNS(const IPChangeConfig& config);

}  // namespace vorn::ipchange
