#include "hub/install_steps.hpp"

#include "cluster/tmp_names.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "hub/database.hpp"
#include "hub/install_log.hpp"

namespace vorn::hub {

InstallContext::InstallContext(ssh::Executor& hub, const HubInstallConfig& config, bool oneRun,
                               std::function<std::string(std::string_view)> hide)
    : hub_(hub), config_(config), oneRun_(oneRun), hide_(std::move(hide)) {}

const std::string& InstallContext::partition1() {
  if (!p1_) p1_ = GetDiskPartition(hub_, config_.Disk1).value_or("");
  return *p1_;
}

const std::string& InstallContext::partition2() {
  if (!p2_) p2_ = GetDiskPartition(hub_, config_.Disk2).value_or("");
  return *p2_;
}

namespace {

InstallLog& ilog() {
  return InstallLog::instance();
}

bool isDevPath(const std::string& disk) {
  if (disk.rfind("/dev/", 0) != 0 || disk.size() <= 5) return false;
  for (char c : disk) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return false;
  }
  return disk.find("/../") == std::string::npos && !disk.ends_with("/..");
}

// A disk about to be partitioned or formatted must not be in use: neither it nor a partition on it
// may be mounted (the root file system and swap included).
std::optional<StepStop> notInUse(ssh::Executor& executor, const std::string& device) {
  auto refused = [](const Error& e) { return StepStop{StepStop::Kind::Refused, e.text()}; };
  auto probe = shellLine("sudo lsblk -nro MOUNTPOINT {}", cmd::path(device));
  if (!probe) return refused(probe.error());
  auto r = executor.ExecuteWithTimeout(*probe, kProbeLimit);
  if (r.error) return refused(wrapf(*r.error, "无法检查磁盘 {}", device));
  for (std::string_view rest = r.output; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    if (!line.empty()) return refused(errorf("磁盘正在使用，拒绝操作: {}（挂载于 {}）", device, line));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  return std::nullopt;
}

// ---- checks ---------------------------------------------------------------------------------------

std::optional<StepStop> disk1Free(InstallContext& c) {
  return notInUse(c.hub(), c.config().Disk1);
}
std::optional<StepStop> disk2Free(InstallContext& c) {
  return notInUse(c.hub(), c.config().Disk2);
}
std::optional<StepStop> partition1Free(InstallContext& c) {
  return notInUse(c.hub(), c.partition1());
}
std::optional<StepStop> partition2Free(InstallContext& c) {
  return notInUse(c.hub(), c.partition2());
}

// A single activation from the page first makes sure that the Hub is not activated yet (the
// one-run installation checked that before its first step). Read as root: a folder the login user
// cannot search must not read as "not activated".
std::optional<StepStop> notActivated(InstallContext& c) {
  if (c.oneRun()) return std::nullopt;
  auto probe = c.hub().ExecuteWithTimeout(
      CommandLine::literal("sudo test -f /home/env/config.ini && echo exists || echo not_found"),
      kProbeLimit);
  std::string answer(trimSpace(probe.output));
  if (answer == "exists") {
    ilog().write("❌ 检测到 config.ini 已存在，阻止重复激活");
    return StepStop{StepStop::Kind::AlreadyActivated,
                    "Hub 已激活（/home/env/config.ini 已存在），请勿重复激活。如需重新安装请先初始化云盘。"};
  }
  if (probe.error || answer != "not_found") {
    std::string why = probe.error ? c.hide(probe.error->text()) : "unexpected answer " + answer;
    ilog().write(fmt::format("❌ 无法确认激活状态: {}", why));
    return StepStop{StepStop::Kind::Blocked, "无法确认激活状态: " + why};
  }
  return std::nullopt;
}

// The installer's memory check wants 320 GB unless its script is changed; a Hub with 32 GB or more
// keeps it as it is.
std::optional<StepStop> memoryShort(InstallContext& c) {
  long long gb = CheckMemory(c.hub()).value_or(0);
  if (c.oneRun()) ilog().write(fmt::format("检测到内存大小: {} GB", gb));
  if (gb >= 32) {
    if (c.oneRun()) ilog().write("内存充足，无需修改脚本");
    return StepStop{StepStop::Kind::Skipped, "跳过（内存充足）"};
  }
  if (c.oneRun()) ilog().write("内存 < 32GB，需要修改 install_precheck.sh");
  return std::nullopt;
}

// ---- commands -------------------------------------------------------------------------------------
// Disks and partitions are values of the builder; the shell scripts given to root take their values
// as positional arguments.

Result<CommandLine> partition(const std::string& disk) {
  return shellLine(
      "sudo parted -s {} mklabel gpt && sudo parted -s {} mkpart primary ext4 0% 100% && sudo partprobe {}",
      cmd::path(disk), cmd::path(disk), cmd::path(disk));
}
Result<CommandLine> partitionDisk1(InstallContext& c) {
  return partition(c.config().Disk1);
}
Result<CommandLine> partitionDisk2(InstallContext& c) {
  return partition(c.config().Disk2);
}

Result<CommandLine> formatPartition1(InstallContext& c) {
  return shellLine("sudo mkfs.ext4 {}", cmd::path(c.partition1()));
}
Result<CommandLine> formatPartition2(InstallContext& c) {
  return shellLine("sudo mkfs.ext4 {}", cmd::path(c.partition2()));
}

Result<CommandLine> createMountPoints(InstallContext&) {
  return CommandLine::literal("sudo mkdir -p /mnt/pbxdata /mnt/recording");
}

Result<CommandLine> mountPartition1(InstallContext& c) {
  return shellLine("sudo mount {} /mnt/pbxdata/", cmd::path(c.partition1()));
}
Result<CommandLine> mountPartition2(InstallContext& c) {
  return shellLine("sudo mount {} /mnt/recording/", cmd::path(c.partition2()));
}

// fstab lines by UUID; a partition without one fails the step instead of writing a line without a
// device.
constexpr const char* kPersistMount =
    "u1=$(blkid -s UUID -o value -- \"$1\"); u2=$(blkid -s UUID -o value -- \"$2\")\n"
    "[ -n \"$u1\" ] || { echo \"no UUID found for $1\" >&2; exit 1; }\n"
    "[ -n \"$u2\" ] || { echo \"no UUID found for $2\" >&2; exit 1; }\n"
    "echo \"UUID=$u1 /mnt/pbxdata ext4 defaults,nofail 0 0\" >> /etc/fstab && "
    "echo \"UUID=$u2 /mnt/recording ext4 defaults,nofail 0 0\" >> /etc/fstab";

Result<CommandLine> persistMount(InstallContext& c) {
  const std::string& p1 = c.partition1();
  const std::string& p2 = c.partition2();
  return shellLine("sudo bash -c {} persist-mount {} {}", cmd::quoted(CommandLine::literal(kPersistMount)),
                   cmd::path(p1), cmd::path(p2));
}

// Comments the storage-mode block of the environment checker; a block already commented is left
// alone (the range would otherwise run to the end of the file).
constexpr const char* kCommentCheck =
    "sudo bash -c 'f=/home/env/check_env_config_correct.sh; "
    "if grep -q \"^#if.*pbxhub.*storage_mode.*nas.*drbd.*local\" \"$f\"; then echo \"已注释，跳过\"; "
    "else sed -i \"/if.*pbxhub.*storage_mode.*nas.*drbd.*local/,/^fi/s/^/#/\" \"$f\"; fi'";

Result<CommandLine> commentCheck(InstallContext&) {
  return CommandLine::literal(kCommentCheck);
}

constexpr const char* kActivate =
    "IFS= read -r code || exit 1\n"
    "exec /usr/local/cluster_java/script/active.sh \"$1\" \"$code\"\n";

Result<CommandLine> activate(InstallContext& c) {
  std::string prefix = c.config().SNPrefix;
  if (prefix.empty()) {
    prefix = c.config().RegionKey + "-pbxhub-a-1";
    ilog().write(fmt::format("⚠ SNPrefix为空，使用默认前缀: {}", prefix));
  } else {
    ilog().write(fmt::format("✓ 使用配置的主机名前缀: {}", prefix));
  }
  // the code reaches the script through standard input, never on a command line of the Hub that
  // sudo's log or `ps` would show (the script's own argument list still carries it: its interface)
  return shellLine("sudo bash -c {} activate {}", cmd::quoted(CommandLine::literal(kActivate)),
                   cmd::word(prefix));
}

std::string activationInput(InstallContext& c) {
  return c.config().AuthCode + "\n";
}

Result<CommandLine> showConfig(InstallContext&) {
  return CommandLine::literal("sudo cat /home/env/config.ini");
}

Result<CommandLine> lowerMemoryCheck(InstallContext&) {
  return CommandLine::literal("sudo sed -i 's/expr 320 /expr 32 /g' /home/env/install_precheck.sh");
}

// Starts the installer detached, one at a time on a Hub: the start takes the installer's lock (a
// file in root's /run) and the background shell that runs the installer keeps it until the
// installer ends; the installer itself and what it starts do not inherit it. A start that finds the
// lock taken, or an installer process running that another start began (by hand, say), changes
// nothing and ends with kInstallerRunning. Only then is the log of an earlier run
// removed, so that it can never be read as this run's outcome, and the start's time noted for the
// follow-up. The log is a fresh private file renamed onto its name before the installer writes
// into it (through the descriptor opened on it); a name another user made first refuses the start
// (cluster::kNameTaken, cluster/tmp_names.hpp). The whole background list has its own standard
// streams: a list that kept the session's pipes would hold the call until the installer ends.
constexpr const char* kStartInstaller =
    "exec 9>>/run/pbxhub-install.lock || exit 1\n"
    "flock -n 9; rc=$?\n"
    "[ \"$rc\" = 0 ] || { [ \"$rc\" = 1 ] && exit 75; echo \"flock: status $rc\" >&2; exit 1; }\n"
    "vorn_installer_runs && exit 75\n"
    "vorn_may_take /tmp/pbxhub-install.log f || exit 73\n"
    "rm -f /tmp/pbxhub-install.log || exit 1\n"
    "date +%s > /run/pbxhub-install.started\n"
    "cd /home/env || exit 1\n"
    "t=$(vorn_fresh /tmp/pbxhub-install.log f) || exit 73\n"
    "exec 3>\"$t\" && vorn_place \"$t\" /tmp/pbxhub-install.log || { rm -f -- \"$t\"; exit 73; }\n"
    "nohup bash -c './install.sh 9>&- >&3 2>&1 3>&-; exit $?' < /dev/null > /dev/null 2>&1 "
    "&\n";

Result<CommandLine> startInstaller(InstallContext&) {
  return shellLine("sudo bash -c {} start-installer",
                   cmd::quoted(CommandLine::literal(std::string(kInstallerProcess) +
                                                    cluster::withTmpNames(kStartInstaller))));
}

constexpr InstallStep kSteps[] = {
    // number, one run, name, label, limit, disks, partitions, check, command, background, input
    {2, 1, "分区硬盘1", "partitionDisk1", kDiskStepLimit, true, false, disk1Free, partitionDisk1, false,
     nullptr},
    {3, 2, "分区硬盘2", "partitionDisk2", kDiskStepLimit, true, false, disk2Free, partitionDisk2, false,
     nullptr},
    {4, 3, "格式化分区1", "formatPartition1", kDiskStepLimit, true, true, partition1Free, formatPartition1,
     false, nullptr},
    {5, 4, "格式化分区2", "formatPartition2", kDiskStepLimit, true, true, partition2Free, formatPartition2,
     false, nullptr},
    {6, 5, "创建挂载点", "createMountPoints", kStepLimit, false, false, nullptr, createMountPoints, false,
     nullptr},
    {7, 6, "挂载分区1", "mountPartition1", kStepLimit, true, true, nullptr, mountPartition1, false, nullptr},
    {8, 7, "挂载分区2", "mountPartition2", kStepLimit, true, true, nullptr, mountPartition2, false, nullptr},
    {9, 8, "持久化挂载", "persistMount", kStepLimit, true, true, nullptr, persistMount, false, nullptr},
    {10, 9, "注释 storage_mode 检查", "commentCheck", kStepLimit, false, false, nullptr, commentCheck, false,
     nullptr},
    {11, 10, "激活并获取配置", "activateConfig", kStepLimit, false, false, notActivated, activate, false,
     activationInput},
    {12, 11, "验证配置文件", "verifyConfig", kStepLimit, false, false, nullptr, showConfig, false, nullptr},
    {13, 13, "修改内存检查脚本", "modifyScript", kStepLimit, false, false, memoryShort, lowerMemoryCheck,
     false, nullptr},
    {14, 14, "执行安装脚本", "executeInstall", kProbeLimit, false, false, nullptr, startInstaller, true,
     nullptr},
};

}  // namespace

std::span<const InstallStep> installSteps() {
  return kSteps;
}

const InstallStep* findInstallStep(int number) {
  for (const auto& s : kSteps)
    if (s.number == number) return &s;
  return nullptr;
}

Status checkDiskPaths(const std::string& disk1, const std::string& disk2) {
  for (const auto* d : {&disk1, &disk2}) {
    if (!isDevPath(*d)) return fail(errorf("磁盘路径无效: {:?}（须为 /dev/ 下的绝对路径）", *d));
  }
  if (disk1 == disk2) return fail(errorf("两块数据盘不能相同: {}", disk1));
  return {};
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

}  // namespace vorn::hub
