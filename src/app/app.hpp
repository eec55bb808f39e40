#pragma once
// The App: the one back-end object whose operations the page calls (through the registry,
// app/registry.hpp), with the lifecycle callbacks the shell drives: startup when the window exists,
// domReady after every page load, shutdown when the window closes.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/clusters.hpp"
#include "app/files.hpp"
#include "app/shell_context.hpp"
#include "core/error.hpp"
#include "hub/service.hpp"
#include "ipchange/preview.hpp"
#include "ipchange/records.hpp"
#include "ipchange/restore.hpp"
#include "journal/journal.hpp"
#include "models/server.hpp"

namespace vorn {

// The answer of `Login`.
struct LoginResult {
  std::string Role;  // "admin" or "user"
  bool operator==(const LoginResult&) const = default;
};

// The answer of `LoginNotice`: where the first-start password of the account "admin" is.
struct FirstStartNotice {
  std::string InitialPasswordFile;  // absolute path
  bool operator==(const FirstStartNotice&) const = default;
};

// Login's refusal of a wrong name or password, and the start of its error when the settings that
// hold the accounts cannot be read. The page tells the two apart by these texts.
inline constexpr const char* kInvalidLogin = "invalid username or password";
inline constexpr const char* kSettingsUnreadable = "cannot read the settings";

namespace json {
template <>
struct Fields<LoginResult> {
  static constexpr auto list = std::make_tuple(field("role", &LoginResult::Role));
};
template <>
struct Fields<FirstStartNotice> {
  static constexpr auto list =
      std::make_tuple(field("initialPasswordFile", &FirstStartNotice::InitialPasswordFile));
};
}  // namespace json

class App {
 public:
  App() = default;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Lifecycle, driven by the shell. `ctx` is what the shell offers the App (its file dialogs); it is
  // stored by startup and stays valid until the shell's run call returns.
  void startup(ShellContext* ctx);
  void domReady(ShellContext* ctx);
  void shutdown(ShellContext* ctx);

  // ---- operations offered to the page (each one row of the registry's table) ----

  std::string Greet(const std::string& name);

  SSHTestResult TestSSHConnection(const ServerConfig& server);
  Result<std::string> ExecuteCommand(const ServerConfig& server, const std::string& command);
  Result<std::map<std::string, std::string>> GetServerInfo(const ServerConfig& server);
  SSHTestResult TestHubConnectionViaJumphost(const ServerConfig& cm, const std::string& hubIP,
                                             std::int64_t hubPort, const std::string& hubUser,
                                             const std::string& hubPassword);
  std::vector<std::string> GetDatabaseTables();

  // Installation pre-check of one server, or of several at once (precheck/checker.hpp).
  Result<PreCheckResult> RunPreCheck(const ServerConfig& server);
  AllPreCheckResult RunPreCheckAll(const std::map<std::string, ServerConfig>& servers);

  // Files chosen by the operator in the shell's dialogs (app/files.cpp).
  Status ExportConfig(const std::map<std::string, ServerConfig>& servers);
  Result<std::optional<ServerConfigFile>> ImportConfig();
  Status SaveConfigToFile(const std::string& content);
  Result<std::string> LoadConfigFromFile();
  Status ExportValidationReport(const std::string& report);

  // Checks a login against the accounts in the settings: the role, or "invalid username or
  // password" whether the name is unknown or the password wrong, or "cannot read the settings: ..."
  // when the settings file is unreadable or corrupt. The first success is recorded in the settings.
  Result<LoginResult> Login(const std::string& username, const std::string& password);
  // For the login screen on a first start: the first-start password file while it exists and
  // nobody has logged in yet, otherwise null.
  std::optional<FirstStartNotice> LoginNotice();
  // Ends the page's login. The App keeps none (the window has one page, which gates itself); browser
  // mode's server, which answers only a logged-in page, ends it on this call.
  Status Logout();
  // What the page takes into its local storage at start where it holds nothing yet (the settings'
  // page defaults); none when the settings cannot be read.
  std::map<std::string, std::string> GetPageDefaults();
  // Tells the running call `callId` to end (it then answers "操作已取消"): true when one made by the
  // same caller was running, false when none is.
  bool CancelCall(const std::string& callId);

  // Hub expansion (app/hub.cpp), each on the App's one service.
  Status ConnectORV(const ServerConfig& server);
  Result<hub::ORVConfig> GetORVConfig();
  Status ConnectHub(const hub::HubExpansionConfig& config);
  Result<std::string> CreateHubConfigFile(const hub::HubExpansionConfig& config);
  Status DownloadHubPackage(const std::string& url);
  // The download with an expected SHA-256 (empty: not checked), answering the computed sum.
  Result<std::string> DownloadHubPackageChecked(const std::string& url, const std::string& sha256);
  Status ExtractHubPackage();
  Result<hub::HubInstallResult> InstallHub(const hub::HubInstallConfig& config);
  Result<hub::StepResult> ExecuteHubInstallStep(std::int64_t step, const hub::HubInstallConfig& config);
  Result<hub::StepResult> CheckHubInstallStatus();
  Status RebootHub();
  Result<hub::HubVerifyResult> VerifyHubInstallation(const std::string& hubIP);

  // IP change (app/ipchange.cpp): cluster discovery, backups, DNS check, service stop, the
  // configuration files, the database, the switch to the new addresses, restart, watchdog restore
  // and validation. Each takes the whole IPChangeConfig first.
  Result<std::string> GetClusterName(const ServerConfig& server);
  Result<std::string> GetMySQLPassword(const ServerConfig& server);
  std::vector<ipchange::StepResult> ExecuteAllBackups(const ipchange::IPChangeConfig& config);
  ipchange::StepResult ExecuteBackupStep(const ipchange::IPChangeConfig& config, const std::string& stepID);
  std::map<std::string, ipchange::DNSCheckResult> CheckAllDNS(const ipchange::IPChangeConfig& config);
  std::vector<ipchange::StepResult> StopCMServices(const ipchange::IPChangeConfig& config);
  std::vector<ipchange::StepResult> StopClusterServices(const ipchange::IPChangeConfig& config);
  ipchange::StepResult ExecuteServiceStep(const ipchange::IPChangeConfig& config, const std::string& stepID);
  std::vector<ipchange::StepResult> RestoreWatchdog(const ipchange::IPChangeConfig& config);
  ipchange::StepResult ExecuteWatchdogStep(const ipchange::IPChangeConfig& config, const std::string& stepID);
  std::vector<ipchange::StepResult> UpdateAllConfigs(const ipchange::IPChangeConfig& config);
  ipchange::StepResult ExecuteConfigUpdate(const ipchange::IPChangeConfig& config, const std::string& stepID);
  Result<std::string> GetConfigFile(const ipchange::IPChangeConfig& config, const std::string& server,
                                    const std::string& path);
  Result<std::string> QueryDatabaseTable(const ipchange::IPChangeConfig& config, const std::string& table);
  std::vector<ipchange::StepResult> UpdateDatabase(const ipchange::IPChangeConfig& config);
  ipchange::StepResult ExecuteDatabaseUpdate(const ipchange::IPChangeConfig& config,
                                             const std::string& stepID);
  Result<std::vector<ipchange::IPSwitchResult>> SwitchToNewIP(const ipchange::IPChangeConfig& config);
  std::vector<ipchange::StepResult> RestartAllServices(const ipchange::IPChangeConfig& config);
  ipchange::StepResult ExecuteRestartStep(const ipchange::IPChangeConfig& config, const std::string& stepID);
  ipchange::AllValidationResult ValidateAllServers(const ipchange::IPChangeConfig& config);
  // For the page: the configuration check that every changing operation makes first (its error
  // names the field), and the rows of a phase before it runs.
  Status CheckIPChangeConfig(const ipchange::IPChangeConfig& config);
  Result<std::vector<ipchange::PhaseStep>> GetPhaseSteps(const std::string& phase);
  // Previews of the configuration file and database phases, writing nothing (app/ipchange_preview.cpp);
  // the change's backup set and the restore from it.
  std::vector<ipchange::StepPreview> PreviewConfigUpdate(const ipchange::IPChangeConfig& config,
                                                         const std::string& stepID);
  std::vector<ipchange::StepPreview> PreviewAllConfigs(const ipchange::IPChangeConfig& config);
  std::vector<ipchange::StepPreview> PreviewDatabaseUpdate(const ipchange::IPChangeConfig& config,
                                                           const std::string& stepID);
  std::vector<ipchange::StepPreview> PreviewDatabase(const ipchange::IPChangeConfig& config);
  Result<ipchange::BackupSetInfo> FindBackupSet(const ipchange::IPChangeConfig& config);
  std::vector<ipchange::StepResult> RestoreFromBackup(const ipchange::IPChangeConfig& config);
  ipchange::StepResult ExecuteRestoreStep(const ipchange::IPChangeConfig& config, const std::string& stepID);

  // The journal of changing operations (app/journal.cpp): the runs newest first, one run with its
  // steps, and one run as a text report.
  Result<std::vector<journal::JournalRun>> ListRuns();
  Result<journal::JournalRunDetail> GetRun(const std::string& runID);
  Result<std::string> GetRunReport(const std::string& runID);
  // The report saved where the operator chooses in the window's dialog (no dialog: refused).
  Status ExportRunReport(const std::string& runID);

  // The clusters the program keeps (app/clusters_ops.cpp): each answered with where its servers'
  // passwords are remembered. Saving over an existing name needs `replace`; a rename keeps the
  // cluster's remembered passwords; deleting one forgets those that no other cluster names.
  Result<std::vector<Cluster>> ListClusters();
  Result<Cluster> GetCluster(const std::string& name);
  Status SaveCluster(const Cluster& cluster, bool replace);
  Status RenameCluster(const std::string& name, const std::string& newName);
  Status DeleteCluster(const std::string& name);
  // Remembered passwords (core/passwords.hpp): whether "on this computer" is offered (and why not);
  // remembering one where asked ("run", "computer"; "" or "none" forgets it); forgetting one; and
  // where each of several is remembered ("", "run", "computer"). None of them answers a password.
  PasswordKeeping GetPasswordKeeping();
  Status RememberPassword(const PasswordRef& ref, const std::string& password, const std::string& where);
  Status ForgetPassword(const PasswordRef& ref);
  std::vector<std::string> RememberedPasswords(const std::vector<PasswordRef>& refs);

  // Browser mode: the journal records the page's login name as the user (the window and the
  // command line record the user of the program).
  void setLoginNamesUser(bool on) { loginNamesUser_ = on; }

  // The journal (tests).
  journal::Journal& journal() { return journal_; }

  // The Hub expansion service (tests).
  hub::HubExpansionService& hubService() { return hub_; }

 private:
  ShellContext* context() const { return ctx_.load(); }
  // Marks in the settings that someone has logged in, which ends the first-start notice.
  void recordFirstLogin();

  // The start of a changing operation: its journal record written (otherwise the operation is
  // refused with the error) and installed on this thread for the steps to report into. Keep the
  // answer until the operation ends.
  struct Change {
    std::unique_ptr<journal::Call> call;
    std::unique_ptr<steprec::ObserverScope> scope;
  };
  Result<Change> beginChange(journal::RunKind kind, std::string cluster, std::string_view operation,
                             std::string server, std::map<std::string, std::string> addresses = {});
  Result<Change> beginIPChange(const ipchange::IPChangeConfig& config, std::string_view operation);
  Result<Change> beginHubChange(std::string_view operation);
  std::string journalUser() const;

  std::atomic<ShellContext*> ctx_{nullptr};

  std::mutex clustersMu_;  // one change of the clusters' file at a time

  journal::Journal journal_;
  std::atomic<bool> loginNamesUser_{false};
  mutable std::mutex userMu_;
  std::string pageUser_;    // the name of the page's login (browser mode)
  std::string hubCluster_;  // the cluster of the Hub installation in progress
  std::string hubAddress_;

  // The one Hub expansion service: its ORV and Hub connections live from one page call to the next;
  // shutdown() closes them.
  hub::HubExpansionService hub_;
};

}  // namespace vorn
