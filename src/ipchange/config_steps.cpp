// The configuration file phase: fifteen substitutions of an old public address by the new one in
// the files of CM, the cluster's folder on CM, SBC and Proxy, one by one or as groups; reading a
// file for display; the home folder of the service account before the database phase.
//
// A substitution replaces the old address only where it stands as a whole address: its dots are
// literal, and a digit (or a dot and a digit) before or after it makes it part of another address,
// which stays as it is (198.51.100.110 is not an occurrence of 198.51.100.11). A symlinked file is
// edited where it points and stays a link; a file without the address is not rewritten at all. The
// output tells how many occurrences were replaced.
#include <chrono>

#include "core/log.hpp"
#include "ipchange/config_check.hpp"
#include "ipchange/ipchange.hpp"
#include "ipchange/steps.hpp"

using namespace std::chrono_literals;

// The whole-address rule of the configuration files, written once for the rewrite (kSubstitute)
// and its preview (kPreviewSubstitute): with $o the old address, its dots escaped, and $n the new
// one, VORN_WHOLE_ADDRESS_FIND sets $p, the grep -P pattern of a whole occurrence, and
// VORN_WHOLE_ADDRESS_REPLACE is the sed -E program (one shell word) that replaces every one. Both
// scripts run in the C locale and read every file as text (grep -a): a byte is a byte, as in the
// program's own copy of the rule (replaceWholeAddress), whatever the server's locale and whatever
// bytes the file holds (in a UTF-8 locale, sed's [^0-9.] would not match a byte that is not UTF-8,
// and grep would take a file with a NUL for a binary one).
#define VORN_WHOLE_ADDRESS_FIND "p=\"(?<![0-9.])$o(?![0-9]|\\\\.[0-9])\"; "
#define VORN_WHOLE_ADDRESS_REPLACE "\":a;s/(^|[^0-9.])$o(\\$|[^0-9.]|\\\\.\\$|\\\\.[^0-9])/\\\\1$n\\\\2/;ta\""

namespace vorn::ipchange {

namespace {

constexpr auto kConfigLimit = std::chrono::seconds(60s);

// $1 the file, $2 the old address, $3 the new one (both checked to be dotted IPv4 addresses, so
// that the patterns made of them hold digits, dots and the fixed parts alone). The same whole-
// address rule in both: grep -P counts before and after, sed -E replaces (one occurrence per pass
// until none is left, so that two occurrences with one character between them are both found).
constexpr const char* kSubstitute =
    "set -u; export LC_ALL=C; f=$1; o=${2//./\\\\.}; n=$3; "
    "if [ \"$2\" = \"$3\" ]; then echo \"替换 0 处 (地址未变): $f\"; exit 0; fi; " VORN_WHOLE_ADDRESS_FIND
    "m=$(grep -aoP -- \"$p\" \"$f\") || [ $? = 1 ] || exit 2; "
    "c=0; [ -z \"$m\" ] || c=$(printf '%s\\n' \"$m\" | wc -l); "
    "if [ \"$c\" -gt 0 ]; then "
    "sed -E -i --follow-symlinks -e " VORN_WHOLE_ADDRESS_REPLACE
    " -- "
    "\"$f\" || exit 2; "
    "l=$(grep -acP -- \"$p\" \"$f\") || [ $? = 1 ] || exit 2; "
    "[ \"$l\" = 0 ] || { echo \"$f: $l occurrences of $2 left\" >&2; exit 1; }; "
    "fi; "
    "echo \"替换 $c 处: $f\"";

// The preview of the substitutions of one file, writing nothing: $1 the file, then pairs of old
// and new addresses in the order their sub-steps run; each pair is looked at in the file as the
// pairs before it would leave it. For each pair: "@ <count>", then each line that would change as
// "-<line number>:<text now>", then the same lines as "+<line number>:<new text>" (the number and
// its colon stand before the text as a line start would: no digit or dot).
constexpr const char* kPreviewSubstitute =
    R"~(set -u; export LC_ALL=C; f=$1; shift; cat -- "$f" >/dev/null || exit 2; s=(); )~"
    R"~(run() { if [ "$1" -eq 0 ]; then cat -- "$f"; else run $(($1 - 1)) | sed -E -e "${s[$(($1 - 1))]}"; fi; }; )~"
    R"~(while [ $# -ge 2 ]; do o=${1//./\\.}; n=$2; )~"
    R"~(if [ "$1" = "$2" ]; then shift 2; echo "@ 0"; continue; fi; shift 2; )~" VORN_WHOLE_ADDRESS_FIND
    "x=" VORN_WHOLE_ADDRESS_REPLACE
    "; "
    R"~(m=$(run ${#s[@]} | grep -aoP -- "$p") || [ $? = 1 ] || exit 2; )~"
    R"~(c=0; [ -z "$m" ] || c=$(printf '%s\n' "$m" | wc -l); echo "@ $c"; )~"
    R"~(if [ "$c" -gt 0 ]; then run ${#s[@]} | grep -anP -- "$p" | sed 's/^/-/'; )~"
    R"~(run ${#s[@]} | grep -anP -- "$p" | sed -E -e "$x" | sed 's/^/+/'; fi; )~"
    R"~(s+=("$x"); done)~";

constexpr const char* kCMConfig = "/home/env/config.ini";

const StepKind kConfigKind{"[配置更新]", "配置更新成功", "配置更新失败", false, kConfigLimit};

std::vector<ConfigUpdateStep> sbcSteps(const IPChangeConfig& c, const Environment&) {
  return {
      {"4.3.1", "更新 config.ini - cluster_public_ip", "SBC", kCMConfig, c.OldIPs.SBC, c.NewIPs.SBC, {}},
      {"4.3.2", "更新 config.ini - public_ip", "SBC", kCMConfig, c.OldIPs.SBC, c.NewIPs.SBC, {}},
  };
}

std::vector<ConfigUpdateStep> proxySteps(const IPChangeConfig& c, const Environment&) {
  return {
      {"4.4.1",
       "更新 config.ini - cluster_public_ip",
       "Proxy",
       kCMConfig,
       c.OldIPs.Proxy,
       c.NewIPs.Proxy,
       {}},
      {"4.4.2",
       "更新 config.ini - sbc_cluster_public_ip",
       "Proxy",
       kCMConfig,
       c.OldIPs.SBC,
       c.NewIPs.SBC,
       {}},
  };
}

// A group: its identifier, name, the server of its result and how its sub-steps are made.
struct Group {
  std::string_view id;
  std::string_view name;
  std::string_view server;
  std::vector<ConfigUpdateStep> (*steps)(const IPChangeConfig&, const Environment&);
};

constexpr Group kGroups[] = {
    {"4.1", "更新 CM 配置文件", "CM",
     [](const IPChangeConfig& c, const Environment&) { return GetCMConfigSteps(c); }},
    {"4.2", "更新 Cluster 配置文件", "CM", &GetClusterConfigSteps},
    {"4.3", "更新 SBC 配置文件", "SBC", &sbcSteps},
    {"4.4", "更新 Proxy 配置文件", "Proxy", &proxySteps},
};

}  // namespace

std::vector<PhaseStep> configGroupSteps() {
  std::vector<PhaseStep> rows;
  for (const auto& g : kGroups)
    rows.push_back({std::string(g.id), std::string(g.name), std::string(g.server)});
  return rows;
}

namespace {

std::vector<ConfigUpdateStep> catalogue(const IPChangeConfig& c, const Environment& env) {
  std::vector<ConfigUpdateStep> all;
  for (const auto& g : kGroups) {
    auto steps = g.steps(c, env);
    all.insert(all.end(), steps.begin(), steps.end());
  }
  return all;
}

// One sub-step as a step of its own: its substitution (or why it cannot run) through the runner.
StepResult runSub(const ConfigUpdateStep& s, const StepInput& input) {
  return runFound(
      kConfigKind, headOf(s),
      [&]() -> Result<StdinCommand> {
        if (!s.Problem.empty()) return fail(Error(s.Problem));
        auto line = substitution(s);
        // a value that is not an address: nothing runs, no connection is opened
        if (!line) return fail(line.error());
        return StdinCommand{std::move(*line), {}};
      },
      input);
}

StepResult runSingle(std::string_view id, const StepInput& input) {
  logf("[配置更新] 开始执行步骤: {}", id);
  for (const auto& g : kGroups) {
    if (id == g.id)
      return executeGroupConfig(g.id, g.name, g.server, g.steps(input.config, input.env), input.config,
                                input.env);
  }
  auto all = catalogue(input.config, input.env);
  const ConfigUpdateStep* step = findStep(std::span<const ConfigUpdateStep>(all), id);
  if (!step) return unknownStep(kConfigKind, id);
  return runSub(*step, input);
}

std::string_view trailing(const std::string& output) {
  return output.empty() || output.back() == '\n' ? "" : "\n";
}

}  // namespace

Result<CommandLine> substitutionPreview(const std::string& file,
                                        std::span<const ConfigUpdateStep* const> steps) {
  auto line = shellLine("sudo bash -c {} vorn-config-preview {}",
                        cmd::quoted(CommandLine::literal(kPreviewSubstitute)), cmd::path(file));
  if (!line) return line;
  for (const ConfigUpdateStep* s : steps) {
    auto pair = shellLine("{} {}", cmd::ipv4(s->OldVal), cmd::ipv4(s->NewVal));
    if (!pair) return pair;
    line->append(*pair);
  }
  return line;
}

Result<std::vector<ConfigUpdateStep>> configStepsOf(std::string_view id, const IPChangeConfig& config,
                                                    const Environment& env) {
  for (const auto& g : kGroups)
    if (id == g.id) return g.steps(config, env);
  auto all = catalogue(config, env);
  const ConfigUpdateStep* step = findStep(std::span<const ConfigUpdateStep>(all), id);
  if (!step) return fail(errorf("invalid step ID: {}", id));
  return std::vector<ConfigUpdateStep>{*step};
}

std::vector<ConfigUpdateStep> configCatalogue(const IPChangeConfig& config, const Environment& env) {
  return catalogue(config, env);
}

Result<CommandLine> substitution(const ConfigUpdateStep& step) {
  return shellLine("sudo bash -c {} vorn-config {} {} {}", cmd::quoted(CommandLine::literal(kSubstitute)),
                   cmd::path(step.File), cmd::ipv4(step.OldVal), cmd::ipv4(step.NewVal));
}

std::vector<ConfigUpdateStep> GetCMConfigSteps(const IPChangeConfig& c) {
  const std::string &o = c.OldIPs.CM, &n = c.NewIPs.CM;
  return {
      {"4.1.1", "更新 config.ini - public_ip", "CM", kCMConfig, o, n, {}},
      {"4.1.2", "更新 config.ini - websocket_ip", "CM", kCMConfig, o, n, {}},
      {"4.1.3", "更新 config.ini - rocketmq_ip", "CM", kCMConfig, o, n, {}},
      {"4.1.4", "更新 /etc/profile - CM_HOST", "CM", "/etc/profile", o, n, {}},
      {"4.1.5", "更新 /etc/profile - DM_PLATFORM_HOST", "CM", "/etc/profile", o, n, {}},
      {"4.1.6", "更新 nginx 配置", "CM", "/qvdata/server/cmenv/nginx/conf/vhosts/dm.conf", o, n, {}},
      {"4.1.7", "更新 RocketMQ 配置", "CM", "/qvdata/server/cmenv/rocketmq/conf/broker.conf", o, n, {}},
  };
}

std::vector<ConfigUpdateStep> GetClusterConfigSteps(const IPChangeConfig& c, const Environment& env) {
  std::string name, problem;
  if (!c.ClusterName.empty()) {
    auto checked = clusterNameFor(c, env);
    if (checked) {
      name = *checked;
      logf("[配置更新] 使用配置的集群名称: {}", name);
    } else {
      problem = checked.error().text();
    }
  } else if (auto found = GetClusterName(c.CMServer, env); found) {
    name = *found;
    logf("[配置更新] 动态获取集群名称: {}", name);
  } else {
    problem = found.error().text();
  }
  if (!problem.empty()) {
    // no guessing: the cluster's files are not looked for under a made-up name
    logf("[配置更新] 无法确定集群名称: {}", problem);
    problem = "无法确定集群名称: " + problem;
    name = "CLUSTER_NAME";
  }
  std::string sbc = fmt::format("/home/clusters/{}/{}-sbc-a-1.ini", name, name);
  std::string proxy = fmt::format("/home/clusters/{}/{}-proxy-a-1.ini", name, name);
  return {
      {"4.2.1", "更新 sbc-a-1.ini - cluster_public_ip", "CM", sbc, c.OldIPs.SBC, c.NewIPs.SBC, problem},
      {"4.2.2", "更新 sbc-a-1.ini - public_ip", "CM", sbc, c.OldIPs.SBC, c.NewIPs.SBC, problem},
      {"4.2.3", "更新 proxy-a-1.ini - cluster_public_ip", "CM", proxy, c.OldIPs.Proxy, c.NewIPs.Proxy,
       problem},
      {"4.2.4", "更新 proxy-a-1.ini - sbc_cluster_public_ip", "CM", proxy, c.OldIPs.SBC, c.NewIPs.SBC,
       problem},
  };
}

StepResult executeGroupConfig(std::string_view groupID, std::string_view groupName, std::string_view server,
                              const std::vector<ConfigUpdateStep>& steps, const IPChangeConfig& c,
                              const Environment& env) {
  logf("[配置更新] 执行分组步骤 {}: {} ({} 个子步骤)", groupID, groupName, steps.size());
  StepResult r = StepResult::Start(std::string(groupID), std::string(groupName), std::string(server));
  StepInput input(c, env);
  size_t ok = 0, failed = 0;
  std::string output;
  std::optional<Error> first;
  for (const auto& s : steps) {
    StepResult sub = runSub(s, input);
    if (sub.Success) {
      // the sub-step's own report (how many occurrences) follows its line
      output += fmt::format("[{}] 成功\n{}{}", s.ID, sub.Output, trailing(sub.Output));
      ++ok;
      continue;
    }
    if (sub.Message == kNoConnection) {
      output += fmt::format("[{}] SSH 连接失败: {}\n", s.ID, sub.Error);
    } else {
      output += fmt::format("[{}] 失败: {}\n输出: {}{}", s.ID, sub.Error, sub.Output, trailing(sub.Output));
      if (sub.Output.empty()) output += "\n";
    }
    ++failed;
    if (!first) first = Error(sub.Error);
  }
  std::string message = fmt::format("完成 {}/{} 个配置更新", ok, steps.size());
  r.Command = fmt::format("{} ({} 个配置文件)", groupName, steps.size());
  if (failed == 0) {
    logf("[配置更新] {} 全部成功: {} 个配置更新", groupID, ok);
    r.Complete(true, message, output);
  } else {
    logf("[配置更新] {} 部分失败: 成功 {}, 失败 {}", groupID, ok, failed);
    r.Complete(false, message, output, *first);
  }
  return r;
}

StepResult ExecuteConfigUpdate(std::string_view stepID, const IPChangeConfig& config,
                               const Environment& env) {
  StepInput input(config, env);
  return runChangingOne(
      config, env, kConfigKind.tag, stepID, [&](std::string_view id) { return runSingle(id, input); },
      [](std::string_view id, const Error& why, std::string_view message) {
        return refusedStep(kConfigKind, id, why, std::nullopt, message);
      });
}

std::vector<StepResult> UpdateAllConfigs(const IPChangeConfig& config, const Environment& env) {
  // the identifiers alone, under a placeholder name: a refused call looks nothing up
  IPChangeConfig named;
  named.ClusterName = "c";
  const std::vector<ConfigUpdateStep> rows = catalogue(named, env);
  std::vector<std::string_view> ids;
  for (const auto& s : rows) ids.push_back(s.ID);
  std::unique_ptr<ChangeLock> lock;
  if (auto no = enterChange(config, env, operationName(kConfigKind.tag, ids), nullptr, lock)) {
    std::vector<StepResult> results;
    for (auto id : ids) results.push_back(refusedStep(kConfigKind, id, no->why, std::nullopt, no->message));
    return results;
  }
  StepInput input(config, env);
  // every sub-step as it runs alone, from one catalogue: the cluster's name is looked up on CM once
  // for the phase, not once more for each sub-step
  std::vector<StepResult> results;
  for (const auto& s : catalogue(config, env)) {
    logf("[配置更新] 开始执行步骤: {}", s.ID);
    reportStep(s.ID, s.Name);
    results.push_back(runSub(s, input));
    reportStep(results.back());
  }
  return results;
}

Result<std::string> GetConfigFile(std::string_view serverKind, const std::string& path,
                                  const IPChangeConfig& config, const Environment& env) {
  logf("[配置验证] 读取配置文件: {} (服务器: {})", path, serverKind);
  auto line = shellLine("sudo cat -- {}", cmd::word(path));
  if (!line) return fail(Error("读取文件失败", line.error()));
  return readWithConnection("[配置验证]", env, selectServer(config, serverKind),
                            [&](ssh::Executor& exec) -> Result<std::string> {
                              ssh::CommandResult r = exec.ExecuteWithTimeout(*line, kConfigLimit);
                              if (r.error) {
                                logf("[配置验证] 读取文件失败: {}", *r.error);
                                return fail(Error("读取文件失败", *r.error));
                              }
                              logf("[配置验证] 文件读取成功，大小: {} 字节", r.output.size());
                              return std::move(r.output);
                            });
}

void ensureHomeDirectory(ssh::Executor& executor) {
  logText("[数据库更新] 检查并创建家目录");
  // the folder itself only: a recursive chown as root would follow what the account (or another
  // user) left inside, a hard link to a file of root's say, and hand it over
  ssh::CommandResult r = executor.ExecuteWithTimeout(
      CommandLine::literal("sudo mkdir -p /home/quorvel && sudo chown -h quorvel:quorvel /home/quorvel"),
      kConfigLimit);
  if (r.error) {
    logf("[数据库更新] 创建家目录失败: {}, 输出: {}", *r.error, r.output);
  } else {
    logText("[数据库更新] 家目录准备完成");
  }
}

}  // namespace vorn::ipchange
