// The Hub expansion operations: each logs its call and its outcome and hands the work to the App's
// one HubExpansionService.
#include <string>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/detail/own_step.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace vorn {

namespace {
const std::string kRule(40, '=');

// The cluster of a Hub installation as the journal names its run.
std::string hubClusterOf(const hub::HubExpansionConfig& config) {
  // Region key "r1" with Hub address H gives "r1 (Hub H)"; without a region key it is "Hub H".
  if (config.RegionKey.empty()) return "Hub " + config.HubInternalIP;
  return fmt::format("{} (Hub {})", config.RegionKey, config.HubInternalIP);
}
}  // namespace

Status App::ConnectORV(const ServerConfig& server) {
  logf("[Hub] 连接ORV服务器: {}:{}", server.PublicIP, server.SSHPort);
  auto st = hub_.ConnectORV(server);
  if (!st) {
    logf("[Hub] ✗ ORV连接失败: {}", st.error());
    return st;
  }
  logText("[Hub] ✓ ORV连接成功");
  return {};
}

Result<hub::ORVConfig> App::GetORVConfig() {
  logText("[Hub] 从ORV数据库获取配置信息");
  auto c = hub_.GetORVConfig();
  if (!c) {
    logf("[Hub] ✗ 获取ORV配置失败: {}", c.error());
    return c;
  }
  logf("[Hub] ✓ 获取ORV配置成功: RegionKey={}", c->RegionKey);
  return c;
}

Status App::ConnectHub(const hub::HubExpansionConfig& config) {
  logf("[Hub] 通过ORV跳板连接Hub: {}", config.HubInternalIP);
  {
    // the page sends the region key with the configuration file, not with the connection: the
    // same Hub keeps the cluster it was named with
    std::lock_guard lock(userMu_);
    // Connecting with key "r1" to H stores "r1 (Hub H)"; connecting again to H without a key keeps
    // it, and a different address H2 without a key gives "Hub H2". The comparison needs the old
    // hubAddress_, so it must come before the assignment below. The lock ends with this block and
    // is not held during the connection.
    if (!config.RegionKey.empty() || hubAddress_ != config.HubInternalIP) hubCluster_ = hubClusterOf(config);
    hubAddress_ = config.HubInternalIP;
  }
  auto st = hub_.ConnectHub(config);
  if (!st) {
    logf("[Hub] ✗ Hub连接失败: {}", st.error());
    return st;
  }
  logText("[Hub] ✓ Hub连接成功");
  return {};
}

Result<std::string> App::CreateHubConfigFile(const hub::HubExpansionConfig& config) {
  logf("[Hub] 在ORV创建Hub配置文件: RegionKey={}", config.RegionKey);
  {
    // Here the name is replaced without a condition, since this configuration is the one that
    // brings the region key. The block releases userMu_ before beginChange and the remote work.
    std::lock_guard lock(userMu_);
    hubCluster_ = hubClusterOf(config);
    hubAddress_ = config.HubInternalIP;
  }
  // If the change can't begin, nothing is done on the ORV. The local stays alive until the
  // function returns, so the step below starts and ends within it.
  auto change = beginChange(journal::RunKind::Hub, hubClusterOf(config), "CreateHubConfigFile",
                            config.OrvServer.PublicIP, {{"ORV", config.OrvServer.PublicIP}});
  if (!change) return fail(change.error());
  // ownStep runs the lambda before it returns, so capturing by reference is fine, and it passes
  // the result back unchanged after reporting its outcome and duration.
  auto prefix = ownStep("config", "创建Hub配置文件", "ORV", [&] { return hub_.CreateHubConfigFile(config); });
  if (!prefix) {
    logf("[Hub] ✗ 创建配置文件失败: {}", prefix.error());
    return prefix;
  }
  logf("[Hub] ✓ 配置文件创建成功，主机名前缀: {}", *prefix);
  return prefix;
}

Status App::DownloadHubPackage(const std::string& url) {
  // A URL may hold a user name and password, so the log gets the masked form while the download
  // below gets the full one.
  logf("[Hub] 下载安装包: {}", maskCredentials(url));
  auto change = beginHubChange("DownloadHubPackage");
  if (!change) return fail(change.error());
  auto st = ownStep("download", "下载安装包", "Hub", [&] { return hub_.DownloadPackage(url); });
  if (!st) {
    logf("[Hub] ✗ 下载失败: {}", st.error());
    return st;
  }
  logText("[Hub] ✓ 下载成功");
  return {};
}

Result<std::string> App::DownloadHubPackageChecked(const std::string& url, const std::string& sha256) {
  logf("[Hub] 下载安装包: {}", maskCredentials(url));
  auto change = beginHubChange("DownloadHubPackageChecked");
  if (!change) return fail(change.error());
  // The expected sum is handed on as given, and the string that comes back goes to the caller
  // unchanged.
  auto sum =
      ownStep("download", "下载安装包", "Hub", [&] { return hub_.DownloadPackageChecked(url, sha256); });
  if (!sum) {
    logf("[Hub] ✗ 下载失败: {}", sum.error());
    return sum;
  }
  logText("[Hub] ✓ 下载成功");
  return sum;
}

Status App::ExtractHubPackage() {
  logText("[Hub] 解压安装包");
  auto change = beginHubChange("ExtractHubPackage");
  if (!change) return fail(change.error());
  auto st = ownStep("extract", "解压安装包", "Hub", [&] { return hub_.ExtractPackage(); });
  if (!st) {
    logf("[Hub] ✗ 解压失败: {}", st.error());
    return st;
  }
  logText("[Hub] ✓ 解压成功");
  return {};
}

Result<hub::HubInstallResult> App::InstallHub(const hub::HubInstallConfig& config) {
  logf("[Hub] 开始Hub安装: RegionKey={}, Disk1={}, Disk2={}", config.RegionKey, config.Disk1, config.Disk2);
  auto change = beginHubChange("InstallHub");
  if (!change) return fail(change.error());
  // Not wrapped in ownStep: the result counts several steps, so the call as a whole is not one
  // step of the journal.
  auto r = hub_.InstallHub(config);
  if (!r) {
    logf("[Hub] ✗ 安装失败: {}", r.error());
    return r;
  }
  logf("[Hub] ✓ 安装完成: 成功步骤={}/{}", r->SuccessSteps, r->TotalSteps);
  return r;
}

Result<hub::StepResult> App::ExecuteHubInstallStep(std::int64_t step, const hub::HubInstallConfig& config) {
  logText("\n" + kRule);
  logf("[App] 执行单个安装步骤: StepID={}", step);
  logf("[App] RegionKey={}, SNPrefix={}", config.RegionKey, config.SNPrefix);
  logf("[App] Disk1={}, Disk2={}", config.Disk1, config.Disk2);
  logText(kRule);
  auto change = beginHubChange("ExecuteHubInstallStep");
  if (!change) return fail(change.error());
  logText("[App] 调用 hubService.ExecuteInstallStep()...");
  // a number beyond int is no step at all
  int number = step >= -1000000 && step <= 1000000 ? static_cast<int>(step) : -1;
  // number is -1 for a step outside -1000000 to 1000000. With a 32-bit int the cast alone would
  // turn 4294967297 into 1 and run step 1 instead.
  auto r = hub_.ExecuteInstallStep(number, config);
  if (!r) {
    logf("[App] ✗ 步骤{}执行失败: {}", step, r.error());
    return r;
  }
  // Failure has two levels: an error means there is no step result, while a result with Success
  // false describes a step that failed and is still returned as a value. Callers must check both.
  if (r->Success) {
    logf("[App] ✓ 步骤{}执行成功: {} (耗时: {}s)", step, r->StepName, r->Duration);
  } else {
    logf("[App] ✗ 步骤{}执行失败: {} - {}", step, r->StepName, r->Error);
  }
  logf("[App] 返回结果给前端: Success={}, Duration={}", r->Success, r->Duration);
  logText(kRule + "\n");
  return r;
}

Result<hub::StepResult> App::CheckHubInstallStatus() {
  logText("\n" + kRule);
  logText("[App] 检查Hub安装状态");
  logText(kRule);
  // Begins no change and reports no step, unlike the operations that alter the Hub.
  auto r = hub_.CheckInstallStatus();
  if (!r) {
    logf("[App] ✗ 检查失败: {}", r.error());
    return r;
  }
  // Success false doesn't tell a running installation from a failed one, hence the wording of the
  // log; the details stay in the result.
  if (r->Success) {
    logText("[App] ✓ 安装已完成");
  } else {
    logf("[App] ⏳ 安装进行中或失败: {}", r->Error);
  }
  logText(kRule + "\n");
  return r;
}

Status App::RebootHub() {
  logText("[Hub] 重启Hub服务器");
  auto change = beginHubChange("RebootHub");
  if (!change) return fail(change.error());
  // Success here stands for the reboot command having been sent, as the log line says, and doesn't
  // tell whether the Hub is up again.
  auto st = ownStep("reboot", "重启Hub", "Hub", [&] { return hub_.RebootHub(); });
  if (!st) {
    logf("[Hub] ✗ 重启命令发送失败: {}", st.error());
    return st;
  }
  logText("[Hub] ✓ 重启命令已发送");
  return {};
}

Result<hub::HubVerifyResult> App::VerifyHubInstallation(const std::string& hubIP) {
  logf("[Hub] 验证Hub安装: {}", hubIP);
  auto r = hub_.VerifyHubInstallation(hubIP);
  if (!r) {
    logf("[Hub] ✗ 验证失败: {}", r.error());
    return r;
  }
  // Problems found by the verification are a value with Success false, not an error, so the caller
  // still gets the full result.
  logText(r->Success ? "[Hub] ✓ 验证成功" : "[Hub] ⚠ 验证发现问题");
  return r;
}

}  // namespace vorn
