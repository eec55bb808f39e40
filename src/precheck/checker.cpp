/*
 * Probes a server over SSH with a fixed catalogue of shell commands and grades the answers. A
 * check's place in the catalogue is its id, and commands, answers and items keep that same order,
 * so an answer finds its evaluator by index alone. A checker owns one connection, runs the
 * commands on it, grades them and folds the items into one verdict; closing it drops the
 * connection. For a set of servers, a bounded group of threads takes one server at a time, each
 * with its own checker, and merges the results under a mutex.
 */
#include "precheck/checker.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/call.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"

namespace vorn::precheck {
namespace {

using ssh::CommandResult;

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

std::string trimmed(const CommandResult& r) {
  return std::string(trimSpace(r.output));
}

// A failing command, unless the check says otherwise: "error" with the error's text.
void failed(PreCheckItem& item, const CommandResult& r) {
  // Call this only when ok() is false, since the error is dereferenced unchecked. Message and
  // Output keep their defaults.
  item.Status = "error";
  item.Error = r.error->text();
}

// Checks whose only job is to show what the command printed.
void infoOf(PreCheckItem& item, const CommandResult& r, const char* message) {
  if (!r.ok()) return failed(item, r);
  item.Status = "info";
  item.Message = message;
  item.Output = trimmed(r);
}

// Checks that read a setting: "warning" when the command fails, "success" when the output has
// `marker`, "info" otherwise.
void settingOf(PreCheckItem& item, const CommandResult& r, std::string_view marker, const char* failMsg,
               const char* okMsg, const char* missingMsg) {
  if (!r.ok()) {
    item.Status = "warning";
    item.Message = failMsg;
    item.Error = r.error->text();
    return;
  }
  // The commands graded here end in an echo fallback, so a grep that finds nothing still exits
  // with zero and lands here as "info"; the warning above is left for commands that could not be
  // run properly.
  bool found = contains(r.output, marker);
  item.Status = found ? "success" : "info";
  item.Message = found ? okMsg : missingMsg;
  item.Output = trimmed(r);
}

// One catalogue entry. The evaluator is a plain function pointer, so its lambda cannot capture; it
// gets an item whose ID, Name and Required are already filled in and sets the rest.
struct Check {
  const char* name;
  bool required;
  const char* command;
  void (*evaluate)(PreCheckItem&, const CommandResult&);
};

// Entry 0 is id 1, so inserting or moving an entry renumbers those after it. The number of entries
// must match kCheckCount: with too few, the tail would hold null evaluators that crash when
// called.
const std::array<Check, kCheckCount> kCatalogue = {{
    {"swap", true, "free | grep -i swap | awk '{print $2}'",
     [](PreCheckItem& i, const CommandResult& r) {
       if (!r.ok()) return failed(i, r);
       std::string total = trimmed(r);
       // awk prints the total column, so "0" means no swap at all, while "2097148" gives a
       // warning. Though the check is required, a warning does not fail the server; only "error"
       // does.
       if (total == "0") {
         i.Status = "success";
         i.Message = "Swap已关闭";
         i.Output = "Total swap: 0";
       } else {
         i.Status = "warning";
         i.Message = "Swap未关闭，建议关闭";
         i.Output = fmt::format("Total swap: {} KB", total);
       }
     }},
    {"kernel", false, "uname -r", [](PreCheckItem& i, const CommandResult& r) { infoOf(i, r, "内核版本"); }},
    {"ubuntu", false, "cat /etc/issue | head -n 1",
     [](PreCheckItem& i, const CommandResult& r) { infoOf(i, r, "系统版本"); }},
    {"network", false, "ip addr show | grep -E 'inet |^[0-9]+:'",
     [](PreCheckItem& i, const CommandResult& r) { infoOf(i, r, "网络接口信息"); }},
    {"cpu", false, "lscpu | grep -E 'CPU\\(s\\)|Model name|Architecture'",
     [](PreCheckItem& i, const CommandResult& r) { infoOf(i, r, "CPU信息"); }},
    {"memory", true, "free -h", [](PreCheckItem& i, const CommandResult& r) { infoOf(i, r, "内存信息"); }},
    {"ram", false, "grep -c '^Mem' /proc/meminfo",
     [](PreCheckItem& i, const CommandResult& r) { infoOf(i, r, "RAM条目数"); }},
    {"disk", true, "df -h",
     [](PreCheckItem& i, const CommandResult& r) {
       if (!r.ok()) return failed(i, r);
       i.Status = "info";
       // The summary is parsed from the raw table, while Output keeps the whole table for the
       // reader.
       i.Message = diskMessage(r.output);
       i.Output = trimmed(r);
     }},
    {"block", false, "lsblk", [](PreCheckItem& i, const CommandResult& r) { infoOf(i, r, "块设备树"); }},
    {"locale", true, "locale | grep UTF-8",
     [](PreCheckItem& i, const CommandResult& r) {
       // grep exits with non-zero when no line matches, so a failed command and a missing UTF-8
       // locale look alike here; both become the same error, which fails the server because the
       // check is required.
       std::string out = r.ok() ? trimmed(r) : std::string();
       if (out.empty()) {
         i.Status = "error";
         i.Message = "语言环境不是UTF-8编码";
         i.Error = "Required UTF-8 locale";
         return;
       }
       i.Status = "success";
       i.Message = "语言环境为UTF-8编码";
       i.Output = out;
     }},
    {"sse42", true, "grep -o 'sse4_2' /proc/cpuinfo | head -n 1",
     [](PreCheckItem& i, const CommandResult& r) {
       // The pipeline ends in head, whose exit status normally hides a grep miss, so empty output
       // has to be tested as well as ok().
       if (!r.ok() || trimmed(r).empty()) {
         i.Status = "error";
         i.Message = "CPU不支持SSE4.2";
         i.Error = "SSE4.2 required";
         return;
       }
       i.Status = "success";
       i.Message = "CPU支持SSE4.2";
       i.Output = "sse4_2";
     }},
    {"sudo", false, "sudo -lU quorvel 2>/dev/null | grep NOPASSWD || echo 'not found'",
     [](PreCheckItem& i, const CommandResult& r) {
       settingOf(i, r, "NOPASSWD", "无法检查用户权限", "用户quorvel拥有NOPASSWD权限",
                 "用户quorvel可能不存在或没有NOPASSWD权限");
     }},
    {"history", false, "grep HISTTIMEFORMAT /etc/profile || echo 'not set'",
     [](PreCheckItem& i, const CommandResult& r) {
       settingOf(i, r, "HISTTIMEFORMAT", "无法检查历史命令配置", "历史命令显示时间已开启",
                 "历史命令显示时间未开启");
     }},
    {"ulimit", false, "grep 'nofile 65535' /etc/security/limits.conf || echo 'not set'",
     [](PreCheckItem& i, const CommandResult& r) {
       settingOf(i, r, "nofile 65535", "无法检查文件限制配置", "文件打开数限制已解除",
                 "文件打开数限制未解除");
     }},
    {"gui", false, "command -v startx >/dev/null 2>&1 && echo 'yes' || echo 'no'",
     [](PreCheckItem& i, const CommandResult& r) {
       i.Status = "info";
       i.Message = !r.ok()               ? "无法检测可视化界面"
                   : trimmed(r) == "yes" ? "系统支持可视化界面"
                                         : "系统不支持可视化界面";
     }},
    {"bandwidth", false,
     "command -v speedtest-cli >/dev/null 2>&1 && echo 'installed' || echo 'not installed'",
     [](PreCheckItem& i, const CommandResult& r) {
       i.Status = "info";
       // This compares for equality because "not installed" contains "installed": a substring
       // search would report the tool as present in both cases.
       i.Message = !r.ok()                     ? "无法检查speedtest-cli"
                   : trimmed(r) == "installed" ? "speedtest-cli已安装（跳过实际测试）"
                                               : "speedtest-cli未安装";
     }},
    {"secureboot", false, "mokutil --sb-state 2>/dev/null || echo 'not available'",
     [](PreCheckItem& i, const CommandResult& r) {
       if (!r.ok()) {
         i.Status = "info";
         i.Message = "无法检查安全启动状态";
         return;
       }
       // Set before the branches so that all three outcomes below show the raw state.
       i.Output = trimmed(r);
       // "not available" is the command's own fallback text when mokutil is missing or fails, and
       // it counts as success, just like a disabled state.
       if (contains(r.output, "SecureBoot disabled") || contains(r.output, "not available")) {
         i.Status = "success";
         i.Message = "安全启动未开启或已禁用";
       } else if (contains(r.output, "SecureBoot enabled")) {
         i.Status = "warning";
         i.Message = "安全启动已开启";
       } else {
         i.Status = "info";
         i.Message = "无法确定安全启动状态";
       }
     }},
    {"fstab", false, "cat /etc/fstab",
     [](PreCheckItem& i, const CommandResult& r) { infoOf(i, r, "fstab内容"); }},
    {"firewall", false, "ufw status 2>/dev/null || echo 'ufw not installed'",
     [](PreCheckItem& i, const CommandResult& r) {
       i.Status = "info";
       // A failure here stays "info" and so still counts as a passed item.
       if (!r.ok()) {
         i.Message = "无法检查防火墙状态";
         return;
       }
       i.Message = "防火墙状态";
       i.Output = trimmed(r);
     }},
}};

std::string serverName(std::string_view name, const ServerConfig& c) {
  return fmt::format("{} ({})", name, c.PublicIP);
}

}  // namespace

std::string_view checkCommand(int id) {
  // Ids start at 1. An id of 0 wraps to a huge index, so at() throws std::out_of_range for it as
  // for an id past the end.
  return kCatalogue.at(static_cast<size_t>(id - 1)).command;
}

// Needs no connection: it grades whatever result it is given, so a made-up connection error goes
// through the same evaluators as a real answer.
PreCheckItem evaluateCheck(int id, const CommandResult& result) {
  const Check& check = kCatalogue.at(static_cast<size_t>(id - 1));
  PreCheckItem item;
  item.ID = id;
  item.Name = check.name;
  item.Required = check.required;
  check.evaluate(item, result);
  return item;
}

// Turns df output into one line: the root disk first, then other device mounts, joined by " | ".
std::string diskMessage(std::string_view dfOutput) {
  std::vector<std::string> system, mounted;
  size_t pos = 0;
  // The bound is inclusive so that a last line without a newline is still read; pos then becomes
  // size + 1, which ends the loop. A trailing newline only yields an empty line, dropped by the
  // field count.
  while (pos <= dfOutput.size()) {
    size_t nl = dfOutput.find('\n', pos);
    std::string_view line =
        dfOutput.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? dfOutput.size() + 1 : nl + 1;
    auto f = splitBlanks(line);
    // A row needs device, size, used, available, use% and mount point. The header has enough words
    // to pass, but its sixth is "Mounted" and its first is no /dev/ path, so neither branch below
    // takes it.
    if (f.size() < 6) continue;
    std::string_view fs = f[0];
    if (fs.starts_with("tmpfs") || fs.starts_with("devtmpfs") || fs.starts_with("udev") ||
        fs.starts_with("overlay") || fs.starts_with("shm"))
      continue;
    // Tested before the /dev/ prefix so that the root disk is not listed again as a mounted one.
    // "/dev/sda1 50G 20G 28G 42% /" gives 总计=50G 已用=20G 可用=28G 使用率=42%.
    if (f[5] == "/") {
      system.push_back(fmt::format("系统盘 / : 总计={} 已用={} 可用={} 使用率={}", f[1], f[2], f[3], f[4]));
    } else if (fs.starts_with("/dev/") && !contains(fs, "/dev/loop")) {
      // Only real device paths get here; loop devices and network mounts such as host:/share are
      // left out.
      mounted.push_back(
          fmt::format("挂载盘 {} : 总计={} 已用={} 可用={} 使用率={}", f[5], f[1], f[2], f[3], f[4]));
    }
  }
  if (mounted.empty()) mounted.emplace_back("未检测到额外挂载盘（已跳过）");
  system.insert(system.end(), mounted.begin(), mounted.end());
  return fmt::format("{}", fmt::join(system, " | "));
}

// Always returns a full list of items, even after Close(), when each check is graded against a
// connection error instead of an answer.
PreCheckResult Checker::RunAllChecks(Way way) {
  auto start = Clock::now();
  PreCheckResult result;
  result.ServerType = config_.Type;
  result.ServerName = serverName(config_.Type, config_);
  result.StartTime = rfc3339(start);
  result.TotalItems = kCheckCount;
  // The checks only read: they run at once on the one connection, their items in catalogue order.
  std::vector<std::string> commands;
  for (int id = 1; id <= kCheckCount; ++id) commands.emplace_back(checkCommand(id));
  std::vector<CommandResult> answers;
  // The one-session way is tried first when asked for. If it fails, answers stays empty, which is
  // what sends the run to the check-by-check path below.
  if (executor_ && way == Way::OneSession) {
    auto batch = ssh::ExecuteReadsInOneSession(*executor_, commands, ssh::limits().preCheck);
    if (batch) {
      answers = std::move(*batch);
    } else {
      tracef("[PreCheck] {}: 检查脚本无法在一个会话中运行（{}），改为逐项检查", result.ServerName,
             batch.error());
    }
  }
  if (executor_ && answers.empty()) answers = ssh::ExecuteReads(*executor_, commands, ssh::limits().preCheck);
  for (int id = 1; id <= kCheckCount; ++id) {
    // Relies on one answer per command, in command order. Each answer is moved out, so it can be
    // read only once.
    CommandResult r = executor_ ? std::move(answers[static_cast<size_t>(id - 1)])
                                : CommandResult::connectionError(Error("checker is closed"));
    result.Items.push_back(evaluateCheck(id, r));
  }
  result.Success = true;
  for (const auto& item : result.Items) {
    // The count and the verdict are separate: with swap on and all else fine, PassedItems is one
    // below TotalItems, yet Success stays true.
    if (item.Status == "success" || item.Status == "info") ++result.PassedItems;
    if (item.Required && item.Status == "error") result.Success = false;
  }
  auto end = Clock::now();
  result.EndTime = rfc3339(end);
  // Whole seconds, rounded down: a run of 2.9 s is stored as 2.
  result.Duration = std::chrono::duration_cast<std::chrono::seconds>(end - start).count();
  return result;
}

// Can be called twice: the reset makes the second call do nothing. The result of closing is
// dropped on purpose.
void Checker::Close() {
  if (executor_) {
    (void)executor_->Close();
    executor_.reset();
  }
}

Result<std::unique_ptr<Checker>> NewChecker(const ServerConfig& config) {
  auto executor = ssh::NewExecutor(config);
  if (!executor) return fail(wrapf(executor.error(), "failed to create SSH executor"));
  return std::make_unique<Checker>(std::move(*executor), config);
}

// An error return means that no checker could be created. Failing checks are not errors: they come
// back in the result with Success false.
Result<PreCheckResult> RunPreCheck(const ServerConfig& server) {
  auto checker = NewChecker(server);
  if (!checker) return fail(wrapf(checker.error(), "failed to create pre-check checker"));
  PreCheckResult result = (*checker)->RunAllChecks();
  (*checker)->Close();
  return result;
}

// Calls task once for each index below count, on at most atOnce threads, and returns when all have
// ended. Tasks run concurrently and must not throw: an exception leaving a helper thread ends the
// process.
void runBounded(size_t count, size_t atOnce, const std::function<void(size_t)>& task) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    // fetch_add hands each index to exactly one worker, so a slow task holds up only its own
    // thread. The counter runs past count as the workers finish, which is harmless.
    for (size_t i; (i = next.fetch_add(1)) < count;) task(i);
  };
  // With 3 tasks and a limit of 8 this gives 3 workers, two helpers and the caller. A limit of 0
  // is raised to 1, and a count of 0 starts nothing.
  size_t workers = std::min(count, std::max<size_t>(1, atOnce));
  // Declared after next and work, which the helpers use by reference, so the threads are joined
  // before those go away, even when the stack unwinds.
  std::vector<std::jthread> helpers;
  helpers.reserve(workers);
  Call* call = currentCall();             // the helpers work for the same call
  for (size_t t = 1; t < workers; ++t) {  // this thread is the first worker
    try {
      helpers.emplace_back([&work, call] {
        CallScope scope(call);
        work();
      });
    } catch (const std::system_error&) {
      break;  // fewer workers: every task still runs, on the threads there are
    }
  }
  work();
  helpers.clear();  // joins: every task has ended
}

// One server's failure does not stop the others. An empty map gives Success true and "0/0 servers
// passed pre-check".
AllPreCheckResult RunPreCheckAll(const std::map<std::string, ServerConfig>& servers) {
  AllPreCheckResult answer;
  answer.Success = true;
  std::mutex mu;
  // Pointers into the caller's map give the workers access by index without copying configs. They
  // hold because the map is not changed during the run; the order is that of its keys.
  std::vector<const std::pair<const std::string, ServerConfig>*> queue;
  for (const auto& entry : servers) queue.push_back(&entry);
  // a followed call hears of each server as its check starts and ends: by its index in the list
  // and its host
  auto check = [&answer, &mu](size_t index, const std::string& name, const ServerConfig& config) {
    const std::string host = config.PublicIP.empty() ? config.PrivateIP : config.PublicIP;
    if (Call* call = currentCall()) call->step(std::to_string(index), host, "running");
    auto record = [&](PreCheckResult result) {
      if (Call* call = currentCall())
        call->step(std::to_string(index), host, result.Success ? "done" : "failed");
      // Several workers write to answer, and inserting into its map may rebalance it, so the lock
      // is needed. The step is reported before it is taken, so progress reporting does not block
      // other servers.
      std::lock_guard lock(mu);
      if (!result.Success) answer.Success = false;
      answer.Servers[name] = std::move(result);
    };
    // whatever a task throws becomes that server's failed answer, never the end of the process
    auto broken = [&](const std::string& why) {
      PreCheckResult r;
      r.ServerType = name;
      r.ServerName = serverName(name, config);
      PreCheckItem item;
      item.Name = "precheck";
      item.Status = "error";
      item.Message = "pre-check failed";
      item.Error = why;
      r.Items.push_back(std::move(item));
      record(std::move(r));
    };
    try {
      auto checker = NewChecker(config);
      if (!checker) {
        // Unlike in RunPreCheck, a checker that cannot be created becomes a result without items,
        // so the server still appears in the answer and in the summary's total.
        PreCheckResult unreachable;
        unreachable.ServerType = name;
        unreachable.ServerName = serverName(name, config);
        record(std::move(unreachable));
        return;
      }
      PreCheckResult result = (*checker)->RunAllChecks();
      (*checker)->Close();
      record(std::move(result));
    } catch (const std::exception& e) {
      broken(e.what());
    } catch (...) {
      broken("unknown failure");
    }
  };
  runBounded(queue.size(), ssh::limits().preCheckServersAtOnce,
             [&](size_t i) { check(i, queue[i]->first, queue[i]->second); });
  // The helpers have been joined, so answer is read without the lock. Three servers with one
  // failure give "2/3 servers passed pre-check".
  size_t passed = 0;
  for (const auto& [name, r] : answer.Servers) passed += r.Success ? 1 : 0;
  answer.Summary = fmt::format("{}/{} servers passed pre-check", passed, answer.Servers.size());
  return answer;
}

}  // namespace vorn::precheck
