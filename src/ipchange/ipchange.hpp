#pragma once
// The IP change operations of this package. Single-step operations take the step's identifier and
// the configuration and never fail as calls: every problem is inside the returned StepResult.
// Operations that change something on a server check the configuration first (a refused one runs
// nothing) and hold the cluster's change lock for their whole length.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "ipchange/records.hpp"
#include "ipchange/runner.hpp"

namespace vorn::ipchange {

// The rows of a phase, in the order its whole-phase operation runs them: "backup", "serviceStop",
// "configUpdate" (the four groups), "database" (the one group), "restart", "watchdogRestore".
Result<std::vector<PhaseStep>> phaseSteps(std::string_view phase);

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

// DNS check on this workstation: IPv4 addresses of `domain` from the system's resolver, within
// kDNSDeadline; the first one is compared with `expectedIP` as text.
inline constexpr std::chrono::seconds kDNSDeadline{10};
DNSCheckResult CheckDNSResolution(const std::string& domain, const std::string& expectedIP);
// The check of every non-empty domain, under "cm", "sbc" and "proxy".
std::map<std::string, DNSCheckResult> CheckAllDNS(const IPChangeConfig& config);

// ---- configuration files (4.1 to 4.4) ----------------------------------------------------------

// The substitution line of one sub-step (refused when an address is not a dotted IPv4 address).
Result<CommandLine> substitution(const ConfigUpdateStep& step);
// The line that shows what the sub-steps `steps` (all of `file`, in the order they run) would
// change in it, writing nothing, by the rule their substitutions follow.
Result<CommandLine> substitutionPreview(const std::string& file,
                                        std::span<const ConfigUpdateStep* const> steps);
// The sub-steps of a group (4.1 to 4.4) or the one sub-step of `id`; an unknown one is an error.
Result<std::vector<ConfigUpdateStep>> configStepsOf(std::string_view id, const IPChangeConfig& config,
                                                    const Environment& env = defaultEnvironment());
// The fifteen sub-steps in catalogue order.
std::vector<ConfigUpdateStep> configCatalogue(const IPChangeConfig& config,
                                              const Environment& env = defaultEnvironment());
// The seven sub-steps of 4.1, and the four of 4.2 (after finding the cluster's name: the
// operator's when given, else the one cluster folder on CM; when neither is known they are
// refused with the reason).
std::vector<ConfigUpdateStep> GetCMConfigSteps(const IPChangeConfig& config);
std::vector<ConfigUpdateStep> GetClusterConfigSteps(const IPChangeConfig& config,
                                                    const Environment& env = defaultEnvironment());
// One group as one step; every sub-step runs on a connection of its own.
StepResult executeGroupConfig(std::string_view groupID, std::string_view groupName, std::string_view server,
                              const std::vector<ConfigUpdateStep>& steps, const IPChangeConfig& config,
                              const Environment& env = defaultEnvironment());
// A group (4.1 to 4.4) or one sub-step.
StepResult ExecuteConfigUpdate(std::string_view stepID, const IPChangeConfig& config,
                               const Environment& env = defaultEnvironment());
// The fifteen sub-steps, one result each in catalogue order.
std::vector<StepResult> UpdateAllConfigs(const IPChangeConfig& config,
                                         const Environment& env = defaultEnvironment());
// A file of a server ("CM", "SBC", "Proxy", "Hub"; anything else is CM), read as root.
Result<std::string> GetConfigFile(std::string_view serverKind, const std::string& path,
                                  const IPChangeConfig& config,
                                  const Environment& env = defaultEnvironment());
// The service account's home folder on the connected server; a failure is only logged.
void ensureHomeDirectory(ssh::Executor& executor);

// ---- database (4.5) -------------------------------------------------------------------------------

std::span<const DatabaseUpdateStep> databaseSteps();
// The query that reads the rows a step may change, or "" when the step has none.
std::string BuildSQL(const DatabaseUpdateStep& step, const IPChangeConfig& config);
// The rows each step of `table` would change, in table order, read on `exec` with nothing written
// (the rows the step's own statements would then change, their values before and after). With
// `warnings`, each step's warning beside them: its table's engine keeps no transactions (the same
// warning the run gives), else empty.
Result<std::vector<std::vector<DatabaseRow>>> databaseRowsToChange(
    ssh::Executor& exec, const IPChangeConfig& config, std::span<const DatabaseUpdateStep> table,
    std::vector<std::string>* warnings = nullptr);
// "4.5" runs the group as one transaction, "4.5.1" to "4.5.8" one statement.
StepResult ExecuteDatabaseUpdate(std::string_view stepID, const IPChangeConfig& config,
                                 const Environment& env = defaultEnvironment());
// The eight statements one by one, each on its own connection.
std::vector<StepResult> UpdateDatabase(const IPChangeConfig& config,
                                       const Environment& env = defaultEnvironment());
// One table of qv_dm as the client prints it vertically.
Result<std::string> QueryDatabaseTable(const std::string& table, const IPChangeConfig& config,
                                       const Environment& env = defaultEnvironment());

// ---- switch to the new addresses ------------------------------------------------------------------

struct SwitchOutcome {
  std::vector<IPSwitchResult> results;
  std::optional<Error> error;  // set unless all three answered at their new addresses
};
IPSwitchResult testNewIPConnection(ServerConfig& server, const std::string& newIP, const std::string& name,
                                   const std::string& oldIP, const Environment& env = defaultEnvironment());
// CM, SBC and Proxy in turn; all three passed: the records (and the Hub's jump host) carry the new
// addresses.
SwitchOutcome SwitchToNewIP(IPChangeConfig& config, const Environment& env = defaultEnvironment());

// ---- restart (5.1 to 5.8) -------------------------------------------------------------------------

std::vector<RestartStep> GetRestartSteps();
StepResult ExecuteRestartStep(std::string_view stepID, const IPChangeConfig& config,
                              const Environment& env = defaultEnvironment());
std::vector<StepResult> RestartAllServices(const IPChangeConfig& config,
                                           const Environment& env = defaultEnvironment());

// ---- validation -----------------------------------------------------------------------------------

std::vector<ValidationCheckItem> GetCMValidationChecks();
std::vector<ValidationCheckItem> GetSBCValidationChecks();
ValidationCheckItem checkProcessAndPort(ssh::Executor& executor, ValidationCheckItem check);
ServerValidationResult ValidateCM(const IPChangeConfig& config,
                                  const Environment& env = defaultEnvironment());
ServerValidationResult ValidateSBC(const IPChangeConfig& config,
                                   const Environment& env = defaultEnvironment());
ServerValidationResult ValidateProxy(const IPChangeConfig& config,
                                     const Environment& env = defaultEnvironment());
ServerValidationResult ValidateHub(const IPChangeConfig& config,
                                   const Environment& env = defaultEnvironment());
AllValidationResult ValidateAllServers(const IPChangeConfig& config,
                                       const Environment& env = defaultEnvironment());

}  // namespace vorn::ipchange
