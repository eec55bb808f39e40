#include "hub/service.hpp"

#include <algorithm>
#include <chrono>

#include "core/command.hpp"
#include "core/console.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "hub/config_file.hpp"
#include "hub/database.hpp"
#include "hub/install_log.hpp"
#include "hub/installer.hpp"
#include "hub/package.hpp"
#include "hub/reboot.hpp"
#include "hub/verify.hpp"
#include "ssh/client.hpp"
#include "ssh/jumphost.hpp"

namespace vorn::hub {

namespace {
using namespace std::chrono_literals;

// Splits on runs of whitespace and yields no empty pieces: "r1\tabc\n" gives "r1" and "abc". The
// cast is needed because isspace is undefined for a negative char.
std::vector<std::string> fieldsOf(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) out.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

// Keeps a value once, however often it is added; an empty one names nothing to hide and is
// skipped.
void HubExpansionService::addSecret(const std::string& s) {
  if (s.empty()) return;
  std::lock_guard lock(mu_);
  if (std::find(secrets_.begin(), secrets_.end(), s) == secrets_.end()) secrets_.push_back(s);
}

// Answers a copy, so the caller can use it without the lock. A secret added later is not in that
// copy, so a method has to add its own before it calls this.
std::vector<std::string> HubExpansionService::secrets() const {
  std::lock_guard lock(mu_);
  return secrets_;
}

Status HubExpansionService::ConnectORV(const ServerConfig& server) {
  traceLine("[Hub] 开始连接ORV服务器");
  tracef("[Hub] ORV地址: {}:{}", server.PublicIP, server.SSHPort);
  tracef("[Hub] ORV用户: {}", server.SSHUser);
  auto exec = ssh::NewExecutor(server);
  if (!exec) {
    tracef("[Hub] ✗ ORV连接失败: {}", exec.error());
    return fail(Error("连接ORV失败", exec.error()));
  }
  addSecret(server.SSHPassword);
  addSecret(server.SudoPassword);
  cm_.replace(std::move(*exec));  // the one it replaces closes once calls still on it are done
  traceLine("[Hub] ✓ ORV连接成功");
  return {};
}

Status HubExpansionService::ConnectHub(const HubExpansionConfig& config) {
  if (!cm_.get()) return fail(Error("ORV未连接，无法使用跳板"));
  const ServerConfig& cm = config.OrvServer;
  traceLine("[Hub] 开始通过ORV跳板连接Hub");
  tracef("[Hub] ORV跳板: {}:{}", cm.PublicIP, cm.SSHPort);
  tracef("[Hub] Hub内网IP: {}:{}", config.HubInternalIP, config.HubPort);
  tracef("[Hub] Hub用户: {}", config.HubUser);
  auto dial =
      [jump = ssh::Endpoint{cm.PublicIP, portNumber(cm.SSHPort), cm.SSHUser, cm.SSHPassword, cm.SudoPassword},
       target = ssh::Endpoint{config.HubInternalIP, portNumber(config.HubPort), config.HubUser,
                              config.HubPassword}]() -> Result<std::unique_ptr<ssh::Executor>> {
    auto c = ssh::NewJumpHostClient(jump, target);
    if (!c) return fail(c.error());
    return std::unique_ptr<ssh::Executor>(std::move(*c));
  };
  auto client = dial();
  if (!client) {
    tracef("[Hub] ✗ 跳板机连接Hub失败: {}", client.error());
    return fail(Error("通过跳板机连接Hub失败", client.error()));
  }
  addSecret(cm.SSHPassword);
  addSecret(cm.SudoPassword);
  addSecret(config.HubPassword);
  hub_.replace(std::move(*client));
  {
    std::lock_guard lock(mu_);
    reconnectHub_ = dial;
  }
  traceLine("[Hub] ✓ 通过ORV跳板成功连接Hub");
  return {};
}

void HubExpansionService::Close() {
  cm_.close();
  hub_.close();
}

Result<ORVConfig> HubExpansionService::GetORVConfig() {
  auto cm = cm_.get();
  if (!cm) return fail(Error("ORV未连接"));
  bool docker = deploymentIsDocker(*cm, [](const std::string& line) { logText("[Hub] " + line); });
  auto password = getMySQLPasswordFromExecutor(*cm);
  if (!password) return fail(Error("获取MySQL密码失败", password.error()));
  // Added before the query runs, so that the list taken after it hides this password in a logged
  // failure.
  addSecret(*password);
  logText("[Hub] MySQL密码获取成功");
  auto cmd = buildMySQLCmd(CommandLine::literal("SELECT `key`, auth_code FROM qv_dm.cluster_region LIMIT 1"),
                           *password, docker);
  if (!cmd) return fail(Error("查询数据库失败", cmd.error()));
  logf("[Hub] 执行SQL命令: {}", cmd->line.shown());
  auto r = cm->ExecuteWithTimeout(cmd->line, kQueryLimit, cmd->input);
  auto hidden = secrets();
  if (r.error) {
    logf("[Hub] ✗ SQL查询失败: {}, 输出: {}", hideSecrets(r.error->text(), hidden),
         hideSecrets(r.output, hidden));
    return fail(Error("查询数据库失败", *r.error));
  }
  auto fields = fieldsOf(trimSpace(r.output));
  // the rows themselves stay out of the log (it is readable by others)
  logText("[Hub] ✓ SQL查询成功");
  logf("[Hub] 解析字段数: {}", fields.size());
  // Fields are taken by position, so the output has to begin with the row itself: "r1 abc" gives
  // RegionKey r1 and AuthCode abc. A table without rows gives no fields and ends here.
  if (fields.size() < 2) return fail(errorf("数据库返回格式错误: {}", r.output));
  ORVConfig c{fields[0], fields[1], fields[0]};
  addSecret(c.AuthCode);
  tracef("[Hub] ✓ 配置解析成功: RegionKey={}, AuthCode=***", c.RegionKey);
  return c;
}

Result<std::string> HubExpansionService::CreateHubConfigFile(const HubExpansionConfig& config) {
  auto cm = cm_.get();
  if (!cm) return fail(Error("ORV未连接"));
  // The hub:: prefix selects the free function; the bare name would find this method instead.
  return hub::CreateHubConfigFile(*cm, config);
}

Status HubExpansionService::DownloadPackage(const std::string& url) {
  auto sum = DownloadPackageChecked(url, {});
  if (!sum) return fail(sum.error());
  return {};
}

Result<std::string> HubExpansionService::DownloadPackageChecked(const std::string& url,
                                                                const std::string& sha256) {
  auto hub = hub_.get();
  if (!hub) return fail(Error("Hub未连接"));
  auto source = packageSource(url, sha256);
  if (!source) return fail(source.error());
  {
    std::lock_guard lock(mu_);
    packageFileName_ = source->fileName;
    packageSum_.clear();
  }
  auto sum = hub::DownloadPackage(*hub, *source, secrets());
  if (sum) {
    std::lock_guard lock(mu_);
    packageSum_ = *sum;
  }
  return sum;
}

Status HubExpansionService::ExtractPackage() {
  auto hub = hub_.get();
  if (!hub) return fail(Error("Hub未连接"));
  std::string name, sum;
  {
    std::lock_guard lock(mu_);
    name = packageFileName_;
    sum = packageSum_;
  }
  return hub::ExtractPackage(*hub, name, sum, secrets());
}

// A step that ran and failed is still a value, with Success false. An error means the step was not
// started, for want of a Hub connection or of a usable install log run.
Result<StepResult> HubExpansionService::ExecuteInstallStep(int step, const HubInstallConfig& config) {
  auto hub = hub_.get();
  if (!hub) return fail(Error("Hub未连接"));
  tracef("[HubService] 执行单个安装步骤: StepID={}", step);
  tracef("[HubService] RegionKey: {}", config.RegionKey);
  tracef("[HubService] SNPrefix: {}", config.SNPrefix);
  tracef("[HubService] Disk1: {}", config.Disk1);
  tracef("[HubService] Disk2: {}", config.Disk2);
  traceLine("[HubService] 创建 HubInstaller...");
  addSecret(config.AuthCode);
  InstallLogRun run;
  if (!run.status()) {
    tracef("[HubService] ✗ 创建安装器失败: {}", run.status().error());
    return fail(Error("创建安装器失败", run.status().error()));
  }
  HubInstaller installer(hub, secrets());
  StepResult r = installer.ExecuteSingleStep(step, config);
  tracef("[HubService] 结果: Success={}, Duration={}, Error={}", r.Success, r.Duration, r.Error);
  tracef("[HubService] 输出长度: {} 字节", r.Output.size());
  if (r.Success) {
    tracef("[HubService] ✓ 步骤{}执行成功", step);
  } else {
    tracef("[HubService] ✗ 步骤{}执行失败: {}", step, r.Error);
  }
  return r;
}

// As with a single step, a failed installation comes back as a value whose Success and Steps tell
// what happened, not as an error.
Result<HubInstallResult> HubExpansionService::InstallHub(const HubInstallConfig& config) {
  auto hub = hub_.get();
  if (!hub) return fail(Error("Hub未连接"));
  traceLine("[Hub] 开始Hub安装");
  tracef("[Hub] RegionKey: {}", config.RegionKey);
  traceLine("[Hub] AuthCode: ***");
  tracef("[Hub] Disk1: {}", config.Disk1);
  tracef("[Hub] Disk2: {}", config.Disk2);
  addSecret(config.AuthCode);
  InstallLogRun run;
  if (!run.status()) {
    tracef("[Hub] ✗ 创建安装器失败: {}", run.status().error());
    return fail(Error("创建安装器失败", run.status().error()));
  }
  HubInstaller installer(hub, secrets());
  HubInstallResult r = installer.Install(config);
  tracef("[Hub] 安装完成: 成功步骤={}/{}", r.SuccessSteps, r.TotalSteps);
  return r;
}

Result<StepResult> HubExpansionService::CheckInstallStatus() {
  auto hub = hub_.get();
  if (!hub) return fail(Error("Hub未连接"));
  traceLine("[HubService] 检查安装状态");
  // the status check writes nothing to the install log and never empties it: a step may be
  // writing to it right now
  HubInstaller installer(hub, secrets());
  StepResult r = installer.CheckInstallStatus();
  tracef("[HubService] 检查结果: Success={}", r.Success);
  return r;
}

Status HubExpansionService::RebootHub() {
  auto hub = hub_.get();
  if (!hub) return fail(Error("Hub未连接"));
  // Copied out so that the lock is not held through the reboot: the default timing allows the
  // script alone 600 seconds and the Hub's return another 300.
  std::function<Result<std::unique_ptr<ssh::Executor>>()> reconnect;
  {
    std::lock_guard lock(mu_);
    reconnect = reconnectHub_;
  }
  auto fresh = hub::RebootHub(*hub, reconnect, RebootTiming{}, {}, secrets());
  if (!fresh) return fail(fresh.error());
  hub_.replace(std::move(*fresh));  // the old one went down with the Hub
  return {};
}

Result<HubVerifyResult> HubExpansionService::VerifyHubInstallation(const std::string& hubIP) {
  traceLine("[HubService] 开始验证Hub安装");
  tracef("[HubService] Hub内网IP: {}", hubIP);
  auto hub = hub_.get();
  if (!hub) {
    traceLine("[HubService] ✗ Hub未连接");
    return fail(Error("Hub未连接，请先在步骤1配置并连接Hub"));
  }
  auto cm = cm_.get();
  // VerifyHub itself accepts a missing ORV connection; this method refuses it, so a verification
  // started here includes the database check.
  if (!cm) {
    traceLine("[HubService] ⚠ ORV未连接");
    return fail(Error("ORV未连接，请先在步骤1配置并连接ORV"));
  }
  traceLine("[HubService] ✓ ORV和Hub连接正常");
  // the address goes into an SQL statement: a dotted IPv4 address only
  if (!isIPv4(hubIP)) return fail(errorf("Hub IP 地址无效: {:?}", hubIP));
  traceLine("[HubService] 开始执行验证检查...");
  HubVerifyResult r = VerifyHub(*hub, hubIP, cm.get(), secrets());
  if (r.Success) {
    traceLine("[HubService] ✓ 验证成功 - 所有检查通过");
  } else {
    // Counted for the trace only: two checks with ERROR and no database row make 3, and warnings
    // add nothing.
    int problems = 0;
    for (const auto& c : r.Checks) problems += c.Status == "ERROR" ? 1 : 0;
    if (r.DatabaseInfo && !r.DatabaseInfo->Found) ++problems;
    tracef("[HubService] ⚠ 验证完成 - 发现 {} 个问题", problems);
  }
  return r;
}

}  // namespace vorn::hub
