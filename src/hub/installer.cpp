#include "hub/installer.hpp"

#include <chrono>
#include <thread>

#include "core/command.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "hub/database.hpp"
#include "hub/install_log.hpp"

namespace vorn::hub {

namespace {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kRule(40, '=');

// Time limits: generous for steps that write disks, shorter for the rest; the installer runs in the
// background and is followed by the status check.
constexpr auto kDiskStepLimit = std::chrono::seconds(30min);
constexpr auto kStepLimit = std::chrono::seconds(10min);

constexpr InstallStep kSteps[] = {
    {2, "分区硬盘1", "partitionDisk1"},
    {3, "分区硬盘2", "partitionDisk2"},
    {4, "格式化分区1", "formatPartition1"},
    {5, "格式化分区2", "formatPartition2"},
    {6, "创建挂载点", "createMountPoints"},
    {7, "挂载分区1", "mountPartition1"},
    {8, "挂载分区2", "mountPartition2"},
    {9, "持久化挂载", "persistMount"},
    {10, "注释 storage_mode 检查", "commentCheck"},
    {11, "激活并获取配置", "activateConfig"},
    {12, "验证配置文件", "verifyConfig"},
    {13, "修改内存检查脚本", "modifyScript"},
    {14, "执行安装脚本", "executeInstall"},
};

const InstallStep* stepOf(int number) {
  for (const auto& s : kSteps)
    if (s.number == number) return &s;
  return nullptr;
}

constexpr const char* kSuccessMarkers[] = {"install succ", "check main app run ok"};
constexpr const char* kFailureMarkers[] = {"can't install", "cannot install", "install fail",
                                           "not found ,can't"};
constexpr const char* kInstallFailed = "安装脚本执行失败，请检查前置步骤是否全部成功（如激活配置步骤）";

bool hasSuccessMarker(std::string_view text) {
  for (const char* m : kSuccessMarkers)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

const char* failureMarker(std::string_view text) {
  for (const char* m : kFailureMarkers)
    if (text.find(m) != std::string_view::npos) return m;
  return nullptr;
}

InstallLog& ilog() {
  return InstallLog::instance();
}

// Commands of the step table. Disks and partitions are values of the builder; the shell scripts
// given to root take their values as positional arguments.
Result<CommandLine> partitionCommand(const std::string& disk) {
  return shellLine(
      "sudo parted -s {} mklabel gpt && sudo parted -s {} mkpart primary ext4 0% 100% && sudo partprobe {}",
      cmd::path(disk), cmd::path(disk), cmd::path(disk));
}

// fstab lines by UUID; a partition without one fails the step instead of writing a line without a
// device.
constexpr const char* kPersistMount =
    "u1=$(blkid -s UUID -o value -- \"$1\"); u2=$(blkid -s UUID -o value -- \"$2\")\n"
    "[ -n \"$u1\" ] || { echo \"no UUID found for $1\" >&2; exit 1; }\n"
    "[ -n \"$u2\" ] || { echo \"no UUID found for $2\" >&2; exit 1; }\n"
    "echo \"UUID=$u1 /mnt/pbxdata ext4 defaults,nofail 0 0\" >> /etc/fstab && "
    "echo \"UUID=$u2 /mnt/recording ext4 defaults,nofail 0 0\" >> /etc/fstab";

// Comments the storage-mode block of the environment checker; a block already commented is left
// alone (the range would otherwise run to the end of the file).
constexpr const char* kCommentCheck =
    "sudo bash -c 'f=/home/env/check_env_config_correct.sh; "
    "if grep -q \"^#if.*pbxhub.*storage_mode.*nas.*drbd.*local\" \"$f\"; then echo \"已注释，跳过\"; "
    "else sed -i \"/if.*pbxhub.*storage_mode.*nas.*drbd.*local/,/^fi/s/^/#/\" \"$f\"; fi'";

// Starts the installer detached; the log of an earlier run is removed as root first, so that it
// can never be read as this run's outcome. The whole background list has its own standard streams:
// a list that kept the session's pipes would hold the call until the installer ends.
constexpr const char* kStartInstaller =
    "sudo rm -f /tmp/pbxhub-install.log || exit 1; "
    "{ cd /home/env && nohup sudo bash -c './install.sh > /tmp/pbxhub-install.log 2>&1'; } "
    "> /dev/null 2>&1 < /dev/null &";

bool isDevPath(const std::string& disk) {
  if (disk.rfind("/dev/", 0) != 0 || disk.size() <= 5) return false;
  for (char c : disk) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return disk.find("/../") == std::string::npos && !disk.ends_with("/..");
}

StepResult refusedStep(int number, const std::string& name, const std::string& why) {
  StepResult r;
  r.StepNumber = number;
  r.StepName = name;
  r.Error = why;
  return r;
}

}  // namespace

std::span<const InstallStep> installSteps() {
  return kSteps;
}

Status checkDiskPaths(const std::string& disk1, const std::string& disk2) {
  for (const auto* d : {&disk1, &disk2}) {
    if (!isDevPath(*d)) return fail(errorf("磁盘路径无效: {:?}（须为 /dev/ 下的绝对路径）", *d));
  }
  if (disk1 == disk2) return fail(errorf("两块数据盘不能相同: {}", disk1));
  return {};
}

HubInstaller::HubInstaller(std::shared_ptr<ssh::Executor> executor, std::vector<std::string> secrets)
    : exec_(std::move(executor)), secrets_(std::move(secrets)) {}

std::string HubInstaller::hide(std::string_view text) const {
  return hideSecrets(text, secrets_);
}

StepResult HubInstaller::ExecuteStep(int number, const std::string& name, const Result<CommandLine>& command,
                                     std::chrono::seconds limit) {
  std::string shown = command ? command->shown() : std::string();
  ilog().write(kRule);
  ilog().write(fmt::format("步骤 {}: {}", number, name));
  ilog().write(fmt::format("命令: {}", shown), secrets_);
  ilog().write(kRule);
  tracef("[ExecuteStep] ========== 开始执行步骤 {} ==========", number);
  tracef("[ExecuteStep] 步骤名称: {}", name);
  traceLine("[ExecuteStep] 命令: " + hide(shown));

  StepResult r;
  r.StepNumber = number;
  r.StepName = name;
  auto start = Clock::now();
  if (!command) {
    // refused before anything ran
    r.Error = hide(command.error().text());
    ilog().write(fmt::format("❌ 步骤失败: {}", r.Error));
    tracef("[ExecuteStep] ❌ 步骤 {} 失败: {}", number, r.Error);
  } else {
    ssh::CommandResult out = exec_->ExecuteWithTimeout(*command, limit);
    if (out.error) {
      r.Error = hide(out.error->text());
      ilog().write(fmt::format("❌ 步骤失败: {}", r.Error));
      ilog().write(fmt::format("输出: {}", out.output), secrets_);
      tracef("[ExecuteStep] ❌ 步骤 {} 失败: {}", number, r.Error);
    } else {
      r.Success = true;
      r.Output = hide(out.output);
      ilog().write("✓ 步骤成功");
      ilog().write(fmt::format("输出: {}", r.Output));
      tracef("[ExecuteStep] ✓ 步骤 {} 成功", number);
    }
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ilog().write(fmt::format("耗时: {:.2f} 秒\n", seconds));
  r.Duration = static_cast<std::int64_t>(seconds);
  return r;
}

Result<long long> CheckMemory(ssh::Executor& executor) {
  auto r = executor.ExecuteWithTimeout(CommandLine::literal("free -g | grep Mem: | awk '{print $2}'"),
                                       kProbeLimit);
  if (r.error) return fail(*r.error);
  return leadingInt(trimSpace(r.output));
}

Result<std::string> GetDiskPartition(ssh::Executor& executor, const std::string& disk) {
  if (auto reread =
          shellLine("sudo partprobe {} 2>/dev/null || sudo blockdev --rereadpt {} 2>/dev/null || sleep 2",
                    cmd::path(disk), cmd::path(disk));
      reread) {
    (void)executor.ExecuteWithTimeout(*reread, kProbeLimit);
  }
  // the first device of type "part" under the disk (a path through a link still lists the disk
  // itself first, by its kernel name)
  if (auto list =
          shellLine("sudo lsblk -nlo NAME,TYPE {} 2>/dev/null | awk '$2==\"part\" { print $1; exit }'",
                    cmd::path(disk));
      list) {
    auto r = executor.ExecuteWithTimeout(*list, kProbeLimit);
    std::string name(trimSpace(r.output));
    if (!r.error && !name.empty()) return "/dev/" + name;
  }
  std::string inferred = disk + (disk.find("nvme") != std::string::npos ? "p1" : "1");
  auto check = shellLine("sudo ls -l {} 2>/dev/null", cmd::path(inferred));
  if (check && !executor.ExecuteWithTimeout(*check, kProbeLimit).error) {
    traceLine("[GetDiskPartition] ✓ 验证成功，分区存在");
  } else {
    tracef("[GetDiskPartition] ⚠ 分区验证失败，但仍返回推断路径: {}", inferred);
  }
  return inferred;
}

std::pair<bool, std::string> checkAlreadyInstalled(ssh::Executor& executor) {
  auto config = executor.ExecuteWithTimeout(
      CommandLine::literal("sudo test -f /home/env/config.ini && echo exists || echo not_found"),
      kProbeLimit);
  std::string c(trimSpace(config.output));
  if (c == "exists") return {true, "/home/env/config.ini already exists"};
  if (config.error || c != "not_found") {
    return {true, "cannot tell whether the Hub is installed: " +
                      (config.error ? config.error->text() : "unexpected answer " + c)};
  }
  auto mount = executor.ExecuteWithTimeout(
      CommandLine::literal("sudo mountpoint -q /mnt/pbxdata && echo mounted || echo not_mounted"),
      kProbeLimit);
  std::string m(trimSpace(mount.output));
  if (m == "mounted") return {true, "/mnt/pbxdata already mounted"};
  if (mount.error || m != "not_mounted") {
    return {true, "cannot tell whether the Hub is installed: " +
                      (mount.error ? mount.error->text() : "unexpected answer " + m)};
  }
  return {false, ""};
}

namespace {

// A disk about to be partitioned or formatted must not be in use: neither it nor a partition on it
// may be mounted (the root file system and swap included).
Status checkNotInUse(ssh::Executor& executor, const std::string& device) {
  auto probe = shellLine("sudo lsblk -nro MOUNTPOINT {}", cmd::path(device));
  if (!probe) return fail(probe.error());
  auto r = executor.ExecuteWithTimeout(*probe, kProbeLimit);
  if (r.error) return fail(Error(fmt::format("无法检查磁盘 {}", device), *r.error));
  for (std::string_view rest = r.output; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    if (!line.empty()) return fail(errorf("磁盘正在使用，拒绝操作: {}（挂载于 {}）", device, line));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return {};
}

}  // namespace

StepResult HubInstaller::runStep(int number, const HubInstallConfig& config, bool singleStep,
                                 const std::string& p1In, const std::string& p2In) {
  const InstallStep* step = stepOf(number);
  if (!step) {
    StepResult r;
    r.StepName = "未知步骤";
    r.StepNumber = number;
    r.Error = "无效的步骤ID";
    return r;
  }
  std::string name = step->name;
  ssh::Executor& e = *exec_;

  // steps on the data disks: refused before anything runs when the disks are not what they must be
  if (number >= 2 && number <= 9) {
    if (auto st = checkDiskPaths(config.Disk1, config.Disk2); !st) {
      return ExecuteStep(number, name, fail(st.error()), kStepLimit);
    }
  }
  auto partitions = [&]() -> std::pair<std::string, std::string> {
    if (!singleStep) return {p1In, p2In};
    return {GetDiskPartition(e, config.Disk1).value_or(""), GetDiskPartition(e, config.Disk2).value_or("")};
  };

  switch (number) {
    case 2:
    case 3: {
      const std::string& disk = number == 2 ? config.Disk1 : config.Disk2;
      tracef("[HubInstaller] 执行步骤{}: {}", number, name);
      if (auto st = checkNotInUse(e, disk); !st)
        return ExecuteStep(number, name, fail(st.error()), kStepLimit);
      return ExecuteStep(number, name, partitionCommand(disk), kDiskStepLimit);
    }
    case 4:
    case 5: {
      auto [p1, p2] = number == 4 && singleStep
                          ? std::pair{GetDiskPartition(e, config.Disk1).value_or(""), std::string()}
                      : number == 5 && singleStep
                          ? std::pair{std::string(), GetDiskPartition(e, config.Disk2).value_or("")}
                          : std::pair{p1In, p2In};
      const std::string& part = number == 4 ? p1 : p2;
      if (auto st = checkNotInUse(e, part); !st)
        return ExecuteStep(number, name, fail(st.error()), kStepLimit);
      return ExecuteStep(number, name, shellLine("sudo mkfs.ext4 {}", cmd::path(part)), kDiskStepLimit);
    }
    case 6:
      return ExecuteStep(number, name, CommandLine::literal("sudo mkdir -p /mnt/pbxdata /mnt/recording"),
                         kStepLimit);
    case 7: {
      std::string p1 = singleStep ? GetDiskPartition(e, config.Disk1).value_or("") : p1In;
      return ExecuteStep(number, name, shellLine("sudo mount {} /mnt/pbxdata/", cmd::path(p1)), kStepLimit);
    }
    case 8: {
      std::string p2 = singleStep ? GetDiskPartition(e, config.Disk2).value_or("") : p2In;
      return ExecuteStep(number, name, shellLine("sudo mount {} /mnt/recording/", cmd::path(p2)), kStepLimit);
    }
    case 9: {
      auto [p1, p2] = partitions();
      return ExecuteStep(
          number, name,
          shellLine("sudo bash -c {} persist-mount {} {}", cmd::quoted(CommandLine::literal(kPersistMount)),
                    cmd::path(p1), cmd::path(p2)),
          kStepLimit);
    }
    case 10:
      return ExecuteStep(number, name, CommandLine::literal(kCommentCheck), kStepLimit);
    case 11: {
      if (singleStep) {
        // read as root: a folder the login user cannot search must not read as "not activated"
        auto probe = e.ExecuteWithTimeout(
            CommandLine::literal("sudo test -f /home/env/config.ini && echo exists || echo not_found"),
            kProbeLimit);
        std::string answer(trimSpace(probe.output));
        if (answer == "exists") {
          ilog().write("❌ 检测到 config.ini 已存在，阻止重复激活");
          return refusedStep(
              11, name,
              "Hub 已激活（/home/env/config.ini 已存在），请勿重复激活。如需重新安装请先初始化云盘。");
        }
        if (probe.error || answer != "not_found") {
          std::string why = probe.error ? hide(probe.error->text()) : "unexpected answer " + answer;
          ilog().write(fmt::format("❌ 无法确认激活状态: {}", why));
          return refusedStep(11, name, "无法确认激活状态: " + why);
        }
      }
      std::string prefix = config.SNPrefix;
      if (prefix.empty()) {
        prefix = config.RegionKey + "-pbxhub-a-1";
        ilog().write(fmt::format("⚠ SNPrefix为空，使用默认前缀: {}", prefix));
      } else {
        ilog().write(fmt::format("✓ 使用配置的主机名前缀: {}", prefix));
      }
      return ExecuteStep(number, name,
                         shellLine("sudo /usr/local/cluster_java/script/active.sh {} {}", cmd::word(prefix),
                                   cmd::secret(config.AuthCode)),
                         kStepLimit);
    }
    case 12:
      return ExecuteStep(number, name, CommandLine::literal("sudo cat /home/env/config.ini"), kStepLimit);
    case 13: {
      long long gb = CheckMemory(e).value_or(0);
      if (!singleStep) ilog().write(fmt::format("检测到内存大小: {} GB", gb));
      if (gb >= 32) {
        if (!singleStep) ilog().write("内存充足，无需修改脚本");
        StepResult r;
        r.StepNumber = 13;
        r.StepName = name;
        r.Success = true;
        r.Output = "跳过（内存充足）";
        return r;
      }
      if (!singleStep) ilog().write("内存 < 32GB，需要修改 install_precheck.sh");
      return ExecuteStep(
          number, name,
          CommandLine::literal("sudo sed -i 's/expr 320 /expr 32 /g' /home/env/install_precheck.sh"),
          kStepLimit);
    }
    case 14:
      return startInstaller(!singleStep);
    default:
      return refusedStep(number, "未知步骤", "无效的步骤ID");
  }
}

StepResult HubInstaller::startInstaller(bool wait) {
  StepResult r;
  r.StepNumber = 14;
  r.StepName = "执行安装脚本";
  traceLine("[HubInstaller] 执行步骤14: 执行安装脚本");
  traceLine("[HubInstaller] 启动后台安装进程...");
  auto started = exec_->ExecuteWithTimeout(CommandLine::literal(kStartInstaller), kProbeLimit);
  if (started.error) {
    tracef("[HubInstaller] ✗ 启动后台进程失败: {}", hide(started.error->text()));
    r.Error = "启动安装失败: " + hide(started.error->text());
    return r;
  }
  auto tail = [&](int lines) {
    auto t = exec_->ExecuteWithTimeout(
        CommandLine::literal(fmt::format(
            "sudo tail -n {} /tmp/pbxhub-install.log 2>/dev/null || echo 'log not found'", lines)),
        kProbeLimit);
    return hide(t.output);
  };
  if (!wait) {
    std::this_thread::sleep_for(5s);
    std::string out = tail(20);
    if (hasSuccessMarker(out)) {
      r.Success = true;
      r.Output = "安装脚本已在后台执行完成\n\n日志最后20行:\n" + out;
      r.Duration = 5;
    } else if (out.find("log not found") != std::string::npos) {
      r.InProgress = true;
      r.Output =
          "Installation script started in background, log file not yet generated. Please click 'Check "
          "Status' later "
          "or check below for errors.";
    } else {
      r.InProgress = true;
      r.Output =
          "Installation script is running in background. Please wait and click 'Check Status', or check "
          "below for "
          "errors.\n\nCurrent log:\n" +
          out;
    }
    return r;
  }
  ilog().write("✓ 后台安装进程已启动，等待完成...");
  auto deadline = Clock::now() + 30min;
  std::string out;
  while (Clock::now() < deadline) {
    std::this_thread::sleep_for(15s);
    out = tail(20);
    if (hasSuccessMarker(out) || failureMarker(out)) break;
  }
  if (hasSuccessMarker(out)) {
    r.Success = true;
    r.Output = "安装成功\n\n日志最后20行:\n" + out;
  } else if (failureMarker(out)) {
    r.Output = "日志最后20行:\n" + out;
    r.Error = kInstallFailed;
  } else {
    r.InProgress = true;
    r.Output = "安装脚本仍在执行中，请稍后点击「检查状态」\n\n当前日志:\n" + out;
  }
  return r;
}

StepResult HubInstaller::ExecuteSingleStep(int step, const HubInstallConfig& config) {
  ilog().write(kRule);
  ilog().write(fmt::format("执行单个安装步骤: {}", step));
  ilog().write(kRule + "\n");
  tracef("[HubInstaller] 执行单个安装步骤: {}", step);
  tracef("[HubInstaller] RegionKey: {}", config.RegionKey);
  tracef("[HubInstaller] SNPrefix: {}", config.SNPrefix);
  StepResult r = runStep(step, config, true, "", "");
  bool earlyStop =
      step == 11 && !r.Success && r.Error.rfind("Hub 已激活", 0) == 0 && r.Output.empty() && r.Duration == 0;
  if (!earlyStop) {
    ilog().write(fmt::format("步骤 {} 执行完成: Success={}\n", step, r.Success));
    tracef("[HubInstaller] 步骤 {} 执行完成: Success={}", step, r.Success);
  }
  return r;
}

HubInstallResult HubInstaller::Install(const HubInstallConfig& config) {
  ilog().write(kRule);
  ilog().write("开始 Hub 安装");
  ilog().write(fmt::format("区域标识: {}", config.RegionKey));
  ilog().write(fmt::format("数据盘一: {}", config.Disk1));
  ilog().write(fmt::format("数据盘二: {}", config.Disk2));
  ilog().write(kRule + "\n");
  HubInstallResult result;
  result.TotalSteps = 13;
  auto [installed, reason] = checkAlreadyInstalled(*exec_);
  if (installed) {
    reason = hide(reason);
    ilog().write(fmt::format("❌ 检测到 Hub 已安装，阻止重复安装: {}", reason));
    result.AlreadyInstalled = true;
    result.AlreadyInstalledReason = reason;
    return result;
  }
  ilog().write("✓ 前置检查通过，Hub 未安装");
  // this run's numbers for the steps of the table (there is no 12 here)
  auto add = [&](StepResult r, int number) {
    r.StepNumber = number;
    result.Steps.push_back(std::move(r));
  };
  add(runStep(2, config, false, "", ""), 1);
  add(runStep(3, config, false, "", ""), 2);
  std::string p1, p2;
  if (checkDiskPaths(config.Disk1, config.Disk2)) {
    p1 = GetDiskPartition(*exec_, config.Disk1).value_or("");
    p2 = GetDiskPartition(*exec_, config.Disk2).value_or("");
  }
  ilog().write(fmt::format("检测到磁盘1分区: {}", p1));
  ilog().write(fmt::format("检测到磁盘2分区: {}", p2));
  for (int step = 4; step <= 12; ++step) add(runStep(step, config, false, p1, p2), step - 1);
  add(runStep(13, config, false, p1, p2), 13);
  add(startInstaller(true), 14);
  for (const auto& s : result.Steps) result.SuccessSteps += s.Success ? 1 : 0;
  result.Success = result.SuccessSteps == result.TotalSteps;
  ilog().write("\n" + kRule);
  ilog().write("Hub 安装完成");
  ilog().write(fmt::format("成功步骤: {}/{}", result.SuccessSteps, result.TotalSteps));
  ilog().write(fmt::format("整体状态: {}", result.Success));
  ilog().write(kRule);
  return result;
}

StepResult HubInstaller::CheckInstallStatus() {
  traceLine("[HubInstaller] 检查安装状态");
  StepResult r;
  r.StepNumber = 14;
  r.StepName = "检查安装状态";
  // read as root: the log belongs to root, and a log the login user cannot read is not "missing"
  auto t = exec_->ExecuteWithTimeout(
      CommandLine::literal("sudo tail -n 30 /tmp/pbxhub-install.log 2>/dev/null || echo 'LOG_NOT_FOUND'"),
      kProbeLimit);
  if (t.error) {
    std::string why = hide(t.error->text());
    tracef("[HubInstaller] ✗ 读取日志失败: {}", why);
    r.Error = "读取日志失败: " + why;
    return r;
  }
  std::string out = hide(t.output);
  tracef("[HubInstaller] 日志最后30行:\n{}", out);
  if (out.find("LOG_NOT_FOUND") != std::string::npos) {
    traceLine("[HubInstaller] ✗ 日志文件不存在");
    r.Output = "请先执行步骤14启动安装";
    r.Error = "日志文件 /tmp/pbxhub-install.log 不存在，安装脚本可能未启动";
  } else if (hasSuccessMarker(out)) {
    traceLine("[HubInstaller] ✓ 检测到安装成功标志");
    r.Success = true;
    r.Output = "✓ 安装已成功完成！\n\n日志最后30行:\n" + out;
  } else if (const char* m = failureMarker(out)) {
    tracef("[HubInstaller] ✗ 检测到安装失败标志: {}", m);
    r.Output = "日志最后30行:\n" + out;
    r.Error = kInstallFailed;
  } else {
    traceLine("[HubInstaller] ⏳ 安装仍在进行中");
    r.InProgress = true;
    r.Output =
        "Installation still in progress. Please click 'Check Status' again later, or check below for "
        "errors.\n\n"
        "Current log:\n" +
        out;
  }
  return r;
}

}  // namespace vorn::hub
