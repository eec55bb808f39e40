// The new Hub's configuration file on the ORV server.
#include <chrono>

#include "core/command.hpp"
#include "core/console.hpp"
#include "core/step_record.hpp"
#include "core/text.hpp"
#include "hub/config_file.hpp"
#include "hub/database.hpp"

namespace vorn::hub {

namespace {
using namespace std::chrono_literals;

// Writes standard input into a private temporary file in the region's folder, then links it to the
// file's name, which fails when a file of that name exists: another Hub's file is never replaced,
// also when two writers race. The file belongs to the login user, as if that user had written it.
constexpr const char* kWriteConfig =
    "set -e\n"
    "tmp=$(mktemp \"$1/.hub_config.XXXXXX\")\n"
    "trap 'rm -f \"$tmp\"' EXIT\n"
    "cat > \"$tmp\"\n"
    "chmod 0644 \"$tmp\"\n"
    "if [ -n \"${SUDO_USER:-}\" ]; then chown -- \"$SUDO_USER\" \"$tmp\"; fi\n"
    "if ! ln -- \"$tmp\" \"$2\" 2>/dev/null; then\n"
    "  if [ -e \"$2\" ]; then echo \"file exists: $2\" >&2; exit 3; fi\n"
    "  ln -- \"$tmp\" \"$2\"\n"
    "fi\n";

// Must stay equal to the "exit 3" in kWriteConfig: it tells a name that is already taken from the
// other ways the write can fail.
constexpr int kFileExists = 3;

// Prints the name (without ".ini") of the first Hub file in folder $1 whose local_ip is $2.
constexpr const char* kFindHub =
    "for f in \"$1\"/*pbxhub*.ini; do\n"
    "  [ -f \"$f\" ] || continue\n"
    "  v=$(sed -n 's/^local_ip=\\([^ #]*\\).*/\\1/p' \"$f\" | head -n 1)\n"
    "  if [ \"$v\" = \"$2\" ]; then n=${f##*/}; echo \"${n%.ini}\"; exit 0; fi\n"
    "done\n";

// Looks for bytes that could end a line of the configuration file or garble it. Spaces and UTF-8
// bytes pass; the cast keeps the latter from comparing as negative.
bool hasControlOrBreak(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

// The key becomes a folder name under /home/clusters/ and the start of file and cluster names. A
// slash, "." or ".." would point to another folder, and a leading dash could read as an option.
Status checkRegionKey(const std::string& key) {
  bool bad =
      key.empty() || key == "." || key == ".." || key.front() == '-' || key.find('/') != std::string::npos;
  for (char c : key) {
    auto u = static_cast<unsigned char>(c);
    // Stricter than hasControlOrBreak: the space (0x20) is refused as well.
    if (u <= 0x20 || u == 0x7f) bad = true;
  }
  if (bad) return fail(errorf("区域标识无效: {:?}", key));
  return {};
}

// Takes the first line that contains "-sbc-" and ends in ".ini", and drops the extension and a
// numeric last part: "north-sbc-a-1.ini" gives "north-sbc-a". Lines that do not match, such as
// those of Hub files, are passed over; when none matches the result is an error.
Result<std::string> sbcClusterNameFromListing(const std::string& listing, const std::string& regionKey) {
  std::string_view rest = trimSpace(listing);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.find("-sbc-") == std::string_view::npos || !line.ends_with(".ini")) continue;
    std::string name(line.substr(0, line.size() - 4));
    // Only a last part made of digits alone is a server number to remove; "north-sbc-a.ini" keeps
    // its "-a".
    if (auto dash = name.rfind('-'); dash != std::string::npos) {
      std::string_view tail = std::string_view(name).substr(dash + 1);
      if (!tail.empty() &&
          std::all_of(tail.begin(), tail.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        name.erase(dash);
      }
    }
    return name;
  }
  return fail(errorf("未在 /home/clusters/{}/ 找到 SBC 配置文件", regionKey));
}

// Builds the file's text from fixed lines and the given values. The values go in unescaped, so the
// caller must have refused line breaks in them. The local_ip line has to start with exactly
// "local_ip=" and have a space or # after the address, because kFindHub reads it back that way to
// recognize the Hub on a later run.
std::string generateConfigFileContent(char letter, const std::string& sbcClusterName,
                                      const HubExpansionConfig& config) {
  // The cluster name has no server number: key "north" and letter b give "north-pbxhub-b", while
  // the file name adds "-1", matching server_id=1 below.
  std::string clusterName = config.RegionKey + "-pbxhub-" + letter;
  const std::string lines[] = {
      "########环境配置分割线########",
      "env_mode=vorn #环境模式，可选 vorn quorvel test",
      "server_platform=other #服务器平台，可选 aws aliyun huawei pbxhub other",
      "server_kind=pbxhub #服务器类型，可选 sbc proxy pbxhub",
      "server_cluster_name=" + clusterName + " #服务器集群名称，格式为 <区域>-<服务器类型>-<标签>",
      "server_id=1 #服务器编号",
      "primary_node=1 "
      "#是否主节点，共享数据库字段由主节点升级，通常为server_id为1的节点；没有双机热备时也设为1",
      "local_ip=" + config.HubInternalIP + " #服务器内网IP，用于不同类型服务器之间的通信",
      "local_mask=255.255.0.0 #内网掩码，集群API的内部接口只接受内网地址",
      "sbc_cluster_name=" + sbcClusterName + " #SBC集群名称，与SBC自身的server_cluster_name一致",
      "sbc_cluster_local_ip=" + config.SBCInternalIP +
          " #SBC集群负载均衡的内网IP，没有负载均衡时填SBC的内网IP",
      "hsb_another_server_ip= #双机热备另一台服务器的IP，没有双机热备时留空",
      "storage_mode=local #存储方式，可选 nas drbd local，通常使用drbd",
      "nas_mount_cmd=\"mount -t nfs -o "
      "vers=3,noacl,nolock,proto=tcp,rsize=1048576,wsize=1048576,hard,timeo=600,"
      "retrans=2,noresvport nas-pbxdata.example-nas.cloud:/share /mnt/pbxdata && mount -t nfs -o "
      "vers=3,noacl,"
      "nolock,proto=tcp,rsize=1048576,wsize=1048576,hard,timeo=600,retrans=2,noresvport "
      "nas-recording.example-nas.cloud:/share /mnt/recording\" #NAS挂载命令，storage_mode为nas时必填",
      "#drbd_pbxdata_dev=/dev/sdb #PBX数据盘",
      "#drbd_recording_dev=/dev/sdc #录音数据盘",
      "drbd_local_ip=  #drbd使用的本机IP，默认为local_ip；跨数据中心时如有单独网卡绑定弹性IP则需设置",
      "drbd_hsb_another_server_ip=  #drbd使用的另一台服务器IP，默认为hsb_another_server_ip；"
      "如其已是另一台服务器的弹性IP可留空",
      "apt_source_list= #只支持留空或163，AWS宁夏区域需要163，否则无法安装openresty",
      "########固定配置分割线########",
      "data_dir=/home/mydata",
      "syslog_dir=/home/mylog",
      "watch_dog=1 #看门狗，1守护进程，0不守护；请勿手动修改，在服务器上用 watchdog.sh enable 和 watchdog.sh "
      "disable 切换",
      "upload_debug_log_to_cloud= #每天0点备份(mylog.tar.gz)时是否同时上传SBC和Proxy的调试日志到云存储；"
      "quorvel和test模式留空即上传，vorn模式不上传(隐私)；设为yes则上传",
      "########端口配置分割线########",
      "ssh_port=1022 #SSH端口",
      "cluster_api_port=8081 #集群API监听端口",
  };
  std::string text;
  for (size_t i = 0; i < std::size(lines); ++i) {
    // The break goes between lines only, so the text ends without one.
    if (i) text.push_back('\n');
    text += lines[i];
  }
  return text;
}

// Returns the host name prefix of the Hub, which is its file's name without ".ini". The checks and
// the three reading commands come first, then the folder and the file are written. Running it
// again for the same internal address finds the earlier file and returns its prefix without
// writing anything.
Result<std::string> CreateHubConfigFile(ssh::Executor& cm, const HubExpansionConfig& config) {
  traceLine("[Hub] 开始创建Hub配置文件");
  tracef("[Hub] RegionKey: {}", config.RegionKey);
  // refused before anything runs: values that would lead root's commands elsewhere or add lines
  if (auto st = checkRegionKey(config.RegionKey); !st) return fail(st.error());
  for (const auto* v : {&config.HubInternalIP, &config.SBCInternalIP}) {
    if (hasControlOrBreak(*v)) return fail(errorf("配置值无效（含换行或控制字符）: {:?}", *v));
  }
  const std::string& region = config.RegionKey;
  std::string dir = "/home/clusters/" + region;

  // A Hub whose file this region has already (the same internal address) keeps it: its prefix is
  // the answer, no second letter is written for it.
  auto find = shellLine("sudo bash -c {} find-hub {} {}", cmd::quoted(CommandLine::literal(kFindHub)),
                        cmd::path(dir), cmd::word(config.HubInternalIP));
  if (!find) return fail(find.error());
  // No match is not an error: the script then prints nothing and the empty output leads on to
  // choosing a new letter. A failed lookup is only logged, and the work goes on in the same way.
  if (auto found = cm.ExecuteWithTimeout(*find, kProbeLimit); !found.error) {
    std::string existing(trimSpace(found.output));
    if (!existing.empty()) {
      tracef("[Hub] 该 Hub 的配置文件已存在: {}/{}.ini，沿用其主机名前缀", dir, existing);
      return existing;
    }
  } else {
    tracef("[Hub] 查找已有配置文件失败（可能目录不存在）: {}", *found.error);
  }

  // counted as root: a folder the login user cannot list must not read as "no Hub yet"
  auto count = shellLine(
      "sudo bash -c {} count {}",
      cmd::quoted(CommandLine::literal("ls -d -- \"$1\"/*pbxhub*.ini 2>/dev/null | wc -l")), cmd::path(dir));
  if (!count) return fail(count.error());
  tracef("[Hub] 执行检查命令: {}", count->shown());
  // wc ends the pipeline and sets its status, so a missing folder counts as 0 without an error.
  // When the command itself fails, countText keeps its "0".
  auto counted = cm.ExecuteWithTimeout(*count, kProbeLimit);
  std::string countText = "0";
  if (counted.error) {
    tracef("[Hub] 检查命令执行失败（可能目录不存在）: {}", *counted.error);
  } else {
    countText = std::string(trimSpace(counted.output));
  }
  tracef("[Hub] 现有Hub配置文件数量: {}", countText);
  long long n = leadingInt(countText);
  if (n < 0) n = 0;
  // One letter for each file: a count of 0 gives 'a', 2 gives 'c' and 25 gives 'z', so 26 has no
  // letter left. The letter comes from the count and not from the names in use; if that name
  // exists already, the write below refuses it and leaves the file as it is.
  if (n >= 26) return fail(errorf("Hub配置文件数量已达上限: {}", n));
  char letter = static_cast<char>('a' + n);
  std::string fileName = region + "-pbxhub-" + letter + "-1.ini";
  std::string filePath = dir + "/" + fileName;
  // The same form that kFindHub prints, so a new Hub and one found again give the caller the same
  // kind of answer.
  std::string prefix = region + "-pbxhub-" + letter + "-1";
  tracef("[Hub] 配置文件后缀: {}", std::string(1, letter));
  tracef("[Hub] 配置文件名: {}", fileName);
  tracef("[Hub] 配置文件路径: {}", filePath);
  tracef("[Hub] 主机名前缀: {}", prefix);

  // the SBC cluster name from the region's folder
  auto list = shellLine("sudo ls -- {}/ 2>/dev/null", cmd::path(dir));
  if (!list) return fail(list.error());
  auto listing = cm.ExecuteWithTimeout(*list, kProbeLimit);
  // A failed listing and a listing without an SBC file end in the same Result, so both are logged
  // and reported in one place.
  Result<std::string> sbc =
      listing.error ? Result<std::string>(fail(wrapf(*listing.error, "读取 /home/clusters/{}/ 失败", region)))
                    : sbcClusterNameFromListing(listing.output, region);
  if (!sbc) {
    tracef("[Hub] ✗ 获取 SBC cluster name 失败: {}", sbc.error());
    return fail(Error("获取 SBC cluster name 失败", sbc.error()));
  }
  tracef("[Hub] SBC cluster name: {}", *sbc);

  std::string text = generateConfigFileContent(letter, *sbc, config);
  tracef("[Hub] 配置文件内容长度: {} 字节", text.size());

  // The first command that changes the server. All that can fail on missing information, the SBC
  // name above all, has been settled before it, so such a failure leaves nothing behind. With -p
  // an existing folder is no error.
  auto mkdir = shellLine("sudo mkdir -p -- {}", cmd::path(dir));
  if (!mkdir) return fail(mkdir.error());
  tracef("[Hub] 执行创建目录命令: {}", mkdir->shown());
  if (auto made = cm.ExecuteWithTimeout(*mkdir, kProbeLimit); made.error) {
    tracef("[Hub] ✗ 创建目录失败: {}", *made.error);
    tracef("[Hub] 输出: {}", made.output);
    return fail(Error("创建目录失败", *made.error));
  }
  traceLine("[Hub] ✓ 目录创建成功");

  // The word after the script becomes its $0, so the folder arrives as $1 and the full file path
  // as $2.
  auto write =
      shellLine("sudo bash -c {} write-config {} {}", cmd::quoted(CommandLine::literal(kWriteConfig)),
                cmd::path(dir), cmd::path(filePath));
  if (!write) return fail(write.error());
  traceLine("[Hub] 执行写入配置文件命令");
  // The text travels on standard input, where the script's cat reads it, so its quotes, # signs
  // and && need no shell quoting.
  auto written = cm.ExecuteWithTimeout(*write, kProbeLimit, text);
  // Reported before the result is looked at, so that an observer sees a failed write with its exit
  // status too.
  steprec::noteCommand(write->shown(), written.exitStatus);
  if (written.error) {
    tracef("[Hub] ✗ 写入配置文件失败: {}", *written.error);
    tracef("[Hub] 输出: {}", written.output);
    // Another writer may have taken the name after the count was made; this case gets a message of
    // its own that names the file.
    if (written.commandFailed() && written.exitStatus == kFileExists) {
      return fail(Error("写入配置文件失败", errorf("配置文件已存在: {}", filePath)));
    }
    return fail(Error("写入配置文件失败", *written.error));
  }
  traceLine("[Hub] ✓ 配置文件写入成功");

  // For the log only: the file is in place by now, so a failure here does not change the result.
  if (auto ls = shellLine("sudo ls -lh -- {}", cmd::path(filePath)); ls) {
    tracef("[Hub] 验证文件: {}", ls->shown());
    auto info = cm.ExecuteWithTimeout(*ls, kProbeLimit);
    tracef("[Hub] 文件信息: {}", info.output);
  }
  return prefix;
}

}  // namespace vorn::hub
