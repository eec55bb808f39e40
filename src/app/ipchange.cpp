// The IP change operations: each logs its call as the page's operations do and hands the work to
// the ipchange package. The database password read from the CM server is answered to the page
// and never logged.
#include <string>

#include "app/app.hpp"
#include "app/detail/own_step.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "ipchange/config_check.hpp"
#include "ipchange/ipchange.hpp"
#include "ipchange/restore.hpp"
#include "ssh/executor.hpp"

namespace vorn {

namespace {

// The result of a step refused because the journal cannot record it.
ipchange::StepResult unrecorded(std::string_view stepID, const Error& why) {
  // A refusal takes the same shape as a step that ran and failed: it is started, then completed at
  // once as unsuccessful with journal::kRefused and the journal's error. Callers can therefore
  // return it in place of a real result.
  auto r = ipchange::StepResult::Start(std::string(stepID));
  r.Complete(false, std::string(journal::kRefused), "", why);
  return r;
}

// Counts the results whose Success is set, for the summary lines below. Two successes among three
// results give 2, logged as 2/3; an empty list gives 0/0.
template <class T>
size_t successes(const std::vector<T>& results) {
  size_t n = 0;
  for (const auto& r : results) n += r.Success ? 1 : 0;
  return n;
}

}  // namespace

// The name is logged in full on success, unlike the password in the next operation. A failure is
// logged here and the same Result goes back unchanged, so the caller still gets the error.
Result<std::string> App::GetClusterName(const ServerConfig& server) {
  logf("[IP更换] 获取Cluster名称: {}", server.PublicIP);
  auto name = ipchange::GetClusterName(server);
  if (!name) {
    logf("[IP更换] ✗ 获取Cluster名称失败: {}", name.error());
    return name;
  }
  logf("[IP更换] ✓ 获取Cluster名称成功: {}", *name);
  return name;
}

Result<std::string> App::GetMySQLPassword(const ServerConfig& server) {
  logf("[IP更换] 获取MySQL密码: {}", server.PublicIP);
  auto password = ipchange::GetMySQLPassword(server);
  if (!password) {
    logf("[IP更换] ✗ 获取MySQL密码失败: {}", password.error());
    return password;
  }
  logText("[IP更换] ✓ 获取MySQL密码成功");
  return password;
}

// The pattern of the changing operations here: open a journal entry, refuse if that fails, then
// run the package's work. The local `change` holds the journal call and the observer scope, so it
// must stay alive until the work returns; as an unnamed temporary it would end before the first
// step and nothing would be observed.
std::vector<ipchange::StepResult> App::ExecuteAllBackups(const ipchange::IPChangeConfig& config) {
  logText("[IP更换] 开始执行所有备份操作");
  auto change = beginIPChange(config, "ExecuteAllBackups");
  // No step was reached, so the operation's own name stands in as the step ID. The list holds one
  // failed result rather than none, which keeps a refusal distinct from a run that had nothing to
  // do. beginChange has already logged the reason.
  if (!change) return {unrecorded("ExecuteAllBackups", change.error())};
  auto results = ipchange::ExecuteAllBackups(config);
  logf("[IP更换] 备份完成: 成功={}/{}", successes(results), results.size());
  return results;
}

// The single-step form. A refusal carries the step ID that was asked for, not the operation's
// name. The package takes the step ID first and the config second, the reverse of this signature.
ipchange::StepResult App::ExecuteBackupStep(const ipchange::IPChangeConfig& config,
                                            const std::string& stepID) {
  auto change = beginIPChange(config, "ExecuteBackupStep");
  if (!change) return unrecorded(stepID, change.error());
  return ipchange::ExecuteBackupStep(stepID, config);
}

// No journal entry is opened here, so this runs even when the journal cannot record. The log line
// counts the entries whose Match is set: three matches among four entries are logged as 3/4, while
// the full map goes back to the caller.
std::map<std::string, ipchange::DNSCheckResult> App::CheckAllDNS(const ipchange::IPChangeConfig& config) {
  logText("[IP更换] 检查所有域名解析");
  auto results = ipchange::CheckAllDNS(config);
  size_t matches = 0;
  for (const auto& [key, r] : results) matches += r.Match ? 1 : 0;
  logf("[IP更换] DNS检查完成: 匹配={}/{}", matches, results.size());
  return results;
}

std::vector<ipchange::StepResult> App::StopCMServices(const ipchange::IPChangeConfig& config) {
  auto change = beginIPChange(config, "StopCMServices");
  if (!change) return {unrecorded("StopCMServices", change.error())};
  // The return value is built before `change` is destroyed, so the steps run inside this call are
  // still observed.
  return ipchange::StopCMServices(config);
}

std::vector<ipchange::StepResult> App::StopClusterServices(const ipchange::IPChangeConfig& config) {
  auto change = beginIPChange(config, "StopClusterServices");
  if (!change) return {unrecorded("StopClusterServices", change.error())};
  return ipchange::StopClusterServices(config);
}

ipchange::StepResult App::ExecuteServiceStep(const ipchange::IPChangeConfig& config,
                                             const std::string& stepID) {
  auto change = beginIPChange(config, "ExecuteServiceStep");
  if (!change) return unrecorded(stepID, change.error());
  return ipchange::ExecuteServiceStep(stepID, config);
}

std::vector<ipchange::StepResult> App::RestoreWatchdog(const ipchange::IPChangeConfig& config) {
  auto change = beginIPChange(config, "RestoreWatchdog");
  if (!change) return {unrecorded("RestoreWatchdog", change.error())};
  return ipchange::RestoreWatchdog(config);
}

ipchange::StepResult App::ExecuteWatchdogStep(const ipchange::IPChangeConfig& config,
                                              const std::string& stepID) {
  auto change = beginIPChange(config, "ExecuteWatchdogStep");
  if (!change) return unrecorded(stepID, change.error());
  return ipchange::ExecuteWatchdogStep(stepID, config);
}

// The start line is logged before the journal is asked. A refused call thus leaves a start line
// and the refusal, but no completion line with counts.
std::vector<ipchange::StepResult> App::UpdateAllConfigs(const ipchange::IPChangeConfig& config) {
  logText("[IP更换] 开始更新所有配置文件");
  auto change = beginIPChange(config, "UpdateAllConfigs");
  if (!change) return {unrecorded("UpdateAllConfigs", change.error())};
  auto results = ipchange::UpdateAllConfigs(config);
  logf("[IP更换] 配置更新完成: 成功={}/{}", successes(results), results.size());
  return results;
}

ipchange::StepResult App::ExecuteConfigUpdate(const ipchange::IPChangeConfig& config,
                                              const std::string& stepID) {
  auto change = beginIPChange(config, "ExecuteConfigUpdate");
  if (!change) return unrecorded(stepID, change.error());
  return ipchange::ExecuteConfigUpdate(stepID, config);
}

Result<std::string> App::GetConfigFile(const ipchange::IPChangeConfig& config, const std::string& server,
                                       const std::string& path) {
  auto text = ipchange::GetConfigFile(server, path, config);
  if (!text) return text;
  return withinEncodedLimit(std::move(*text), 2 * ssh::limits().outputLimit);
}

Result<std::string> App::QueryDatabaseTable(const ipchange::IPChangeConfig& config,
                                            const std::string& table) {
  // the configuration's passwords stay out of the answer, wherever the rows hold them
  SecretSet hidden;
  hidden.add(config.MySQLPassword);
  for (const ServerConfig* s : {&config.CMServer, &config.SBCServer, &config.ProxyServer, &config.HubServer})
    hidden.add(s->SSHPassword).add(s->SudoPassword);
  auto rows = ipchange::QueryDatabaseTable(table, config);
  if (!rows) return fail(Error(hidden.hide(rows.error().text())));
  return withinEncodedLimit(hidden.hide(*rows), 2 * ssh::limits().outputLimit);
}

// The results come back whole, failed steps included. The counts in the log are only a summary,
// and a partial failure is not turned into an error here.
std::vector<ipchange::StepResult> App::UpdateDatabase(const ipchange::IPChangeConfig& config) {
  logText("[IP更换] 开始更新数据库");
  auto change = beginIPChange(config, "UpdateDatabase");
  if (!change) return {unrecorded("UpdateDatabase", change.error())};
  auto results = ipchange::UpdateDatabase(config);
  logf("[IP更换] 数据库更新完成: 成功={}/{}", successes(results), results.size());
  return results;
}

ipchange::StepResult App::ExecuteDatabaseUpdate(const ipchange::IPChangeConfig& config,
                                                const std::string& stepID) {
  auto change = beginIPChange(config, "ExecuteDatabaseUpdate");
  if (!change) return unrecorded(stepID, change.error());
  return ipchange::ExecuteDatabaseUpdate(stepID, config);
}

// Unlike the list operations, this one answers a Result, so a journal refusal is returned as an
// error and not as a failed step. The addresses are logged first, so the log names the target even
// if the switch never starts.
Result<std::vector<ipchange::IPSwitchResult>> App::SwitchToNewIP(const ipchange::IPChangeConfig& config) {
  logf("[IP更换] 切换到新IP: CM={}, SBC={}, Proxy={}", config.NewIPs.CM, config.NewIPs.SBC,
       config.NewIPs.Proxy);
  // the switch rewrites its own copy; the page passes the new addresses to the later steps itself
  auto change = beginIPChange(config, "SwitchToNewIP");
  if (!change) return fail(change.error());
  ipchange::IPChangeConfig copy = config;
  // The package reports failure in a field of its outcome. The lambda turns that into a failed
  // Result so that ownStep is handed an error and not a value; on that path the caller receives
  // the error alone, without the outcome's list of results.
  auto out = ownStep("switch", "切换到新IP", "CM", [&]() -> Result<ipchange::SwitchOutcome> {
    auto o = ipchange::SwitchToNewIP(copy);
    if (o.error) return fail(*o.error);
    return o;
  });
  if (!out) {
    logf("[IP更换] ✗ IP切换失败: {}", out.error());
    return fail(out.error());
  }
  logText("[IP更换] ✓ IP切换成功");
  // `out` is a local and results only a member of it, which the language would copy on return; the
  // explicit move hands the list over instead.
  return std::move(out->results);
}

std::vector<ipchange::StepResult> App::RestartAllServices(const ipchange::IPChangeConfig& config) {
  logText("[IP更换] 开始重启所有服务");
  auto change = beginIPChange(config, "RestartAllServices");
  if (!change) return {unrecorded("RestartAllServices", change.error())};
  auto results = ipchange::RestartAllServices(config);
  logf("[IP更换] 服务重启完成: 成功={}/{}", successes(results), results.size());
  return results;
}

ipchange::StepResult App::ExecuteRestartStep(const ipchange::IPChangeConfig& config,
                                             const std::string& stepID) {
  auto change = beginIPChange(config, "ExecuteRestartStep");
  if (!change) return unrecorded(stepID, change.error());
  return ipchange::ExecuteRestartStep(stepID, config);
}

// Validation opens no journal entry. The overall Success only picks the log line; the detailed
// result is returned either way.
ipchange::AllValidationResult App::ValidateAllServers(const ipchange::IPChangeConfig& config) {
  logText("[IP更换] 开始验证所有服务器");
  auto result = ipchange::ValidateAllServers(config);
  logText(result.Success ? "[IP更换] ✓ 所有服务器验证通过" : "[IP更换] ✗ 部分服务器验证失败");
  return result;
}

// Only a failed check is logged; a passing one leaves no trace here.
Status App::CheckIPChangeConfig(const ipchange::IPChangeConfig& config) {
  auto checked = ipchange::checkConfig(config);
  if (!checked) logf("[IP更换] ✗ 配置检查未通过: {}", checked.error());
  return checked;
}

Result<std::vector<ipchange::PhaseStep>> App::GetPhaseSteps(const std::string& phase) {
  return ipchange::phaseSteps(phase);
}

// Restoring changes servers, so it is journaled like the forward steps and is refused when no
// entry can be opened.
std::vector<ipchange::StepResult> App::RestoreFromBackup(const ipchange::IPChangeConfig& config) {
  logText("[IP更换] 开始从备份集恢复");
  auto change = beginIPChange(config, "RestoreFromBackup");
  if (!change) return {unrecorded("RestoreFromBackup", change.error())};
  auto results = ipchange::RestoreFromBackup(config);
  logf("[IP更换] 恢复完成: 成功={}/{}", successes(results), results.size());
  return results;
}

ipchange::StepResult App::ExecuteRestoreStep(const ipchange::IPChangeConfig& config,
                                             const std::string& stepID) {
  auto change = beginIPChange(config, "ExecuteRestoreStep");
  if (!change) return unrecorded(stepID, change.error());
  return ipchange::ExecuteRestoreStep(stepID, config);
}

}  // namespace vorn
