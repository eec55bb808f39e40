#pragma once
// The Hub expansion service: the one object that keeps SSH connections from one page call to the
// next (the ORV server, and the new Hub reached through it), and the operations of the wizard.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "hub/records.hpp"
#include "ssh/holder.hpp"

namespace vorn::hub {

class HubExpansionService {
 public:
  HubExpansionService() = default;
  HubExpansionService(const HubExpansionService&) = delete;
  HubExpansionService& operator=(const HubExpansionService&) = delete;

  Status ConnectORV(const ServerConfig& server);
  Result<ORVConfig> GetORVConfig();
  Status ConnectHub(const HubExpansionConfig& config);
  Result<std::string> CreateHubConfigFile(const HubExpansionConfig& config);
  Status DownloadPackage(const std::string& url);
  // The download with an expected SHA-256 (empty: not checked); answers the sum computed on the Hub.
  Result<std::string> DownloadPackageChecked(const std::string& url, const std::string& sha256);
  Status ExtractPackage();
  Result<StepResult> ExecuteInstallStep(int step, const HubInstallConfig& config);
  Result<HubInstallResult> InstallHub(const HubInstallConfig& config);
  Result<StepResult> CheckInstallStatus();
  Status RebootHub();
  Result<HubVerifyResult> VerifyHubInstallation(const std::string& hubIP);
  // Closes both held connections (at shutdown); calls still running on them end with a
  // connection error.
  void Close();

  // The held connections (null when absent), for tests.
  std::shared_ptr<ssh::Executor> cm() const { return cm_.get(); }
  std::shared_ptr<ssh::Executor> hubConn() const { return hub_.get(); }

 private:
  std::vector<std::string> secrets() const;
  void addSecret(const std::string& s);

  ssh::ExecutorHolder cm_;
  ssh::ExecutorHolder hub_;
  mutable std::mutex mu_;  // the fields below
  std::string packageFileName_;
  std::string packageSum_;  // the SHA-256 of the download last checked; empty: none
  // How the Hub's connection was made (a new one after a reboot), set by ConnectHub
  std::function<Result<std::unique_ptr<ssh::Executor>>()> reconnectHub_;
  std::vector<std::string> secrets_;  // passwords and codes seen in this run, hidden in every output
};

}  // namespace vorn::hub
