// The catalogue's verdicts from captured command outputs (the lab tests run them for real).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "precheck/checker.hpp"

namespace vorn::precheck {
namespace {

using ssh::CommandResult;

// Outcome, exit status and error keep their defaults, which evaluateCheck treats as a command that
// succeeded.
CommandResult ok(std::string out) {
  CommandResult r;
  r.output = std::move(out);
  return r;
}
// Sets error, outcome and exit status together, as a consistent failure. The output can still be
// filled, which lets a case show that text printed before the failure is not used for the verdict.
CommandResult bad(std::string out = "") {
  CommandResult r;
  r.output = std::move(out);
  r.error = Error("命令执行失败: exit status 1, stderr: boom");
  r.outcome = CommandResult::Outcome::Failed;
  r.exitStatus = 1;
  return r;
}

TEST(DiskMessage, FromCapturedDfListings) {
  // The cases fix which lines count. Entries such as tmpfs, udev, overlay, shm and /dev/loop0 are
  // dropped, as is the network export, while /dev/mapper/vg-root is kept. The root entry moves to
  // the front even when listed after a data disk. A device name split from its figures by a line
  // break gives no entry, so /x is missing, but tabs and a trailing carriage return are accepted.
  // Without a root line the message begins directly with the data disks.
  struct Case {
    const char* name;
    const char* df;
    const char* message;
  } cases[] = {
      {"root and temporary file systems only",
       "Filesystem      Size  Used Avail Use% Mounted on\n"
       "udev            3.9G     0  3.9G   0% /dev\n"
       "tmpfs           795M  1.2M  794M   1% /run\n"
       "/dev/vda1        50G   12G   36G  25% /\n"
       "tmpfs           3.9G     0  3.9G   0% /dev/shm\n"
       "/dev/loop0       64M   64M     0 100% /snap/core20/2105\n",
       "系统盘 / : 总计=50G 已用=12G 可用=36G 使用率=25% | 未检测到额外挂载盘（已跳过）"},
      {"system disk first, data disks in listing order",
       "Filesystem      Size  Used Avail Use% Mounted on\n"
       "/dev/sdb1       984G   10G  924G   2% /qvdata\n"
       "overlay          50G   12G   36G  25% /var/lib/docker/overlay2/x/merged\n"
       "/dev/mapper/vg-root  50G 12G 36G 25% /\n"
       "shm              64M     0   64M   0% /dev/shm\n"
       "/dev/sdc1       1.8T  1.0G  1.7T   1% /data2\n"
       "devtmpfs        3.9G     0  3.9G   0% /dev\n",
       "系统盘 / : 总计=50G 已用=12G 可用=36G 使用率=25% | 挂载盘 /qvdata : 总计=984G 已用=10G 可用=924G "
       "使用率=2% | "
       "挂载盘 /data2 : 总计=1.8T 已用=1.0G 可用=1.7T 使用率=1%"},
      {"short lines, network file systems and no root line",
       "Filesystem\n/dev/sdb1\n      984G   10G  924G   2% /x\n"
       "server:/export   1T   1G   1T   1% /mnt/nfs\n"
       "/dev/sdd1\t\t10G 1G 9G 10% /tabs\r\n",
       "挂载盘 /tabs : 总计=10G 已用=1G 可用=9G 使用率=10%"},
      {"nothing at all", "", "未检测到额外挂载盘（已跳过）"},
  };
  for (const auto& c : cases) EXPECT_EQ(diskMessage(c.df), c.message) << c.name;
}

// Both arrays are indexed by id - 1 and the loop runs to kCheckCount, so a new check needs an
// entry in each, in id order. The required checks are 1, 6, 8, 10 and 11.
TEST(Catalogue, NamesRequiredFlagsAndCommands) {
  const char* names[] = {"swap", "kernel",    "ubuntu",     "network", "cpu",     "memory",  "ram",
                         "disk", "block",     "locale",     "sse42",   "sudo",    "history", "ulimit",
                         "gui",  "bandwidth", "secureboot", "fstab",   "firewall"};
  const bool required[] = {true, false, false, false, false, true,  false, true,  false, true,
                           true, false, false, false, false, false, false, false, false};
  for (int id = 1; id <= kCheckCount; ++id) {
    // The output "x" is arbitrary: the name, the required flag and the empty fix fields must not
    // depend on what a command printed.
    PreCheckItem item = evaluateCheck(id, ok("x"));
    EXPECT_EQ(item.ID, id);
    EXPECT_EQ(item.Name, names[id - 1]);
    EXPECT_EQ(item.Required, required[id - 1]) << item.Name;
    EXPECT_FALSE(item.AutoFix);
    EXPECT_EQ(item.FixMessage, "");
  }
  // The commands are compared as whole strings, so even a change of quoting or spacing in one of
  // these three has to be repeated here.
  EXPECT_EQ(checkCommand(1), "free | grep -i swap | awk '{print $2}'");
  EXPECT_EQ(checkCommand(5), "lscpu | grep -E 'CPU\\(s\\)|Model name|Architecture'");
  EXPECT_EQ(checkCommand(12), "sudo -lU quorvel 2>/dev/null | grep NOPASSWD || echo 'not found'");
}

TEST(Catalogue, VerdictsFromOutputs) {
  // Expected output is the trimmed command output, except where a check words its own: " 0\n" for
  // check 1 becomes "Total swap: 0", and a non-zero amount also gets the unit KB. A failed command
  // is judged per check. Checks 1 and 2 become errors carrying the command's error text, 10
  // reports its own requirement just as for blank output, 12 is a warning, and 15, 16, 17 and 19
  // give info with an empty error. Check 15 ignores the "yes" of a failed command.
  struct Case {
    int id;
    CommandResult result;
    const char* status;
    const char* message;
    const char* output;
    const char* error;
  } cases[] = {
      {1, ok(" 0\n"), "success", "Swap已关闭", "Total swap: 0", ""},
      {1, ok("2097148\n"), "warning", "Swap未关闭，建议关闭", "Total swap: 2097148 KB", ""},
      {1, bad(), "error", "", "", "命令执行失败: exit status 1, stderr: boom"},
      {2, ok("6.1.0-18-amd64\n"), "info", "内核版本", "6.1.0-18-amd64", ""},
      {2, bad("partial"), "error", "", "", "命令执行失败: exit status 1, stderr: boom"},
      {10, ok("LANG=en_US.UTF-8\n"), "success", "语言环境为UTF-8编码", "LANG=en_US.UTF-8", ""},
      {10, ok("  \n"), "error", "语言环境不是UTF-8编码", "", "Required UTF-8 locale"},
      {10, bad(), "error", "语言环境不是UTF-8编码", "", "Required UTF-8 locale"},
      {11, ok("sse4_2\n"), "success", "CPU支持SSE4.2", "sse4_2", ""},
      {11, ok(""), "error", "CPU不支持SSE4.2", "", "SSE4.2 required"},
      {12, ok("    (ALL) NOPASSWD: ALL\n"), "success", "用户quorvel拥有NOPASSWD权限", "(ALL) NOPASSWD: ALL",
       ""},
      {12, ok("not found\n"), "info", "用户quorvel可能不存在或没有NOPASSWD权限", "not found", ""},
      {12, bad(), "warning", "无法检查用户权限", "", "命令执行失败: exit status 1, stderr: boom"},
      {13, ok("export HISTTIMEFORMAT=\"%F %T \"\n"), "success", "历史命令显示时间已开启",
       "export HISTTIMEFORMAT=\"%F %T \"", ""},
      {13, ok("not set\n"), "info", "历史命令显示时间未开启", "not set", ""},
      {14, ok("* soft nofile 65535\n"), "success", "文件打开数限制已解除", "* soft nofile 65535", ""},
      {14, ok("not set\n"), "info", "文件打开数限制未解除", "not set", ""},
      {15, ok("yes\n"), "info", "系统支持可视化界面", "", ""},
      {15, ok("no\n"), "info", "系统不支持可视化界面", "", ""},
      {15, bad("yes"), "info", "无法检测可视化界面", "", ""},
      {16, ok("installed\n"), "info", "speedtest-cli已安装（跳过实际测试）", "", ""},
      {16, ok("not installed\n"), "info", "speedtest-cli未安装", "", ""},
      {16, bad(), "info", "无法检查speedtest-cli", "", ""},
      {17, ok("SecureBoot disabled\n"), "success", "安全启动未开启或已禁用", "SecureBoot disabled", ""},
      {17, ok("not available\n"), "success", "安全启动未开启或已禁用", "not available", ""},
      {17, ok("SecureBoot enabled\n"), "warning", "安全启动已开启", "SecureBoot enabled", ""},
      {17, ok("EFI variables are not supported\n"), "info", "无法确定安全启动状态",
       "EFI variables are not supported", ""},
      {17, bad(), "info", "无法检查安全启动状态", "", ""},
      {19, ok("ufw not installed\n"), "info", "防火墙状态", "ufw not installed", ""},
      {19, bad(), "info", "无法检查防火墙状态", "", ""},
  };
  for (const auto& c : cases) {
    PreCheckItem item = evaluateCheck(c.id, c.result);
    // Ids repeat in the table, so the trace adds the output to tell which case failed.
    SCOPED_TRACE(::testing::Message() << "check " << c.id << " output [" << c.result.output << "]");
    EXPECT_EQ(item.Status, c.status);
    EXPECT_EQ(item.Message, c.message);
    EXPECT_EQ(item.Output, c.output);
    EXPECT_EQ(item.Error, c.error);
  }
}

}  // namespace
}  // namespace vorn::precheck

namespace vorn::precheck {
namespace {

// A list of servers runs a bounded number at once: never more than asked, every one exactly once,
// and a bound of 0 or beyond the list still runs them all.
TEST(PreCheckBound, RunsEveryTaskOnceWithAtMostTheBoundTogether) {
  // The expected peak is the smaller of count and atOnce, with an atOnce of 0 treated as 1: 5
  // tasks at 16 peak at 5, and 6 tasks at 0 run one by one. With no tasks the callback is never
  // entered and the peak stays 0.
  struct Case {
    size_t count, atOnce, most;  // most: the bound the run must reach and never pass
  } cases[] = {{40, 4, 4}, {5, 16, 5}, {6, 0, 1}, {1, 1, 1}, {0, 3, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.count << " at " << c.atOnce);
    std::mutex mu;
    // Waiting on this releases mu, so other tasks can enter and be counted while earlier ones are
    // held. The wait is timed: if the bound is never reached, the tasks still finish and the test
    // fails on the peak instead of hanging.
    std::condition_variable cv;
    size_t running = 0, peak = 0;
    std::vector<int> runs(c.count, 0);
    // The callback holds references to locals, and the checks below read them without the lock, so
    // runBounded must not return before its last task has ended.
    runBounded(c.count, c.atOnce, [&](size_t i) {
      std::unique_lock lock(mu);
      ++runs[i];
      // running is raised before the comparison, so a task counts itself; a single task gives a
      // peak of 1.
      peak = std::max(peak, ++running);
      // hold each task until the bound is reached or no more can come, so the peak is seen
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return running >= c.most; });
      cv.notify_all();
      --running;
    });
    // Equality catches both faults: a lower peak means the tasks did not overlap enough, a higher
    // one that the bound was passed.
    EXPECT_EQ(peak, c.most);
    // Counts the indexes that ran exactly once, so a skipped or repeated index makes the number
    // fall short of count.
    EXPECT_EQ(std::count(runs.begin(), runs.end(), 1), static_cast<std::ptrdiff_t>(c.count));
  }
}

}  // namespace
}  // namespace vorn::precheck
