// The install-step rows through a fake Hub: the command each row builds for one context, the typed
// stops, and the one-run installation's numbering and partition look-up.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hub/install_steps.hpp"
#include "hub/installer.hpp"
#include "hub/package.hpp"
#include "hub/reboot.hpp"

namespace vorn::hub {
namespace {

// A Hub that answers each command line by its text, and records what was sent and what was shown.
struct FakeHub : ssh::Executor {
  struct Sent {
    std::string sent, shown;
    std::chrono::nanoseconds limit;
    std::string input;
  };
  std::vector<Sent> runs;
  // Answers for lines that contain a key; the first match wins. Anything else succeeds silently.
  struct Answer {
    std::string key, output;
    int status = 0;  // another exit status fails the command
    std::string errorOutput{};
  };
  std::vector<Answer> answers;

  Status Close() override { return {}; }
  ssh::CommandResult run(const CommandLine& line, const ssh::RunOptions& options) override {
    if (!options.limit) ADD_FAILURE() << "a command without a time limit: " << line.shown();
    if (options.bareText) ADD_FAILURE() << "a command line not built by type: " << line.shown();
    auto limit = options.limit.value_or(std::chrono::nanoseconds(0));
    runs.push_back({line.sent(), line.shown(), limit, std::string(options.input)});
    ssh::CommandResult r;
    for (const auto& a : answers) {
      if (line.sent().find(a.key) != std::string::npos) {
        r.output = a.output;
        if (a.status != 0) {
          r.outcome = ssh::CommandResult::Outcome::Failed;
          r.exitStatus = a.status;
          r.errorOutput = a.errorOutput;
          r.error = Error(fmt::format("Process exited with status {}", a.status));
        }
        break;
      }
    }
    return r;
  }
  Result<ssh::HostInfo> GetHostInfo() override { return ssh::HostInfo{}; }
  Status Test() override { return {}; }

  int count(std::string_view key) const {
    int n = 0;
    for (const auto& r : runs) n += r.sent.find(key) != std::string::npos ? 1 : 0;
    return n;
  }
};

// What the Hub says of its installer: the lock's state (0 free, 1 held), the seconds since the start,
// the log's marker lines and its last lines.
std::string installerState(int lock, int age, std::string markers, std::string tail) {
  return fmt::format("lock={}\nage={}\n--- markers\n{}--- tail\n{}", lock, age, markers, tail);
}

// A fresh Hub with two blank disks and 16 GB of memory, whose installer succeeds.
std::shared_ptr<FakeHub> freshHub() {
  auto hub = std::make_shared<FakeHub>();
  hub->answers = {
      {"lsblk -nlo NAME,TYPE /dev/vdb", "vdb1\n"},
      {"lsblk -nlo NAME,TYPE /dev/vdc", "vdc1\n"},
      {"free -g", "16\n"},
      {"test -f /home/env/config.ini", "not_found\n"},
      {"mountpoint -q /mnt/pbxdata", "not_mounted\n"},
      {"installer-state", installerState(0, 12, "install succ\n", "step 9\ninstall succ\n")},
  };
  return hub;
}

HubInstallConfig config() {
  return {"lab-r1", "C0de'$x", "lab-r1-pbxhub-b-1", "/dev/vdb", "/dev/vdc"};
}

HubInstaller installerOn(std::shared_ptr<FakeHub> hub, std::vector<std::chrono::seconds>* pauses = nullptr) {
  return HubInstaller(hub, {"C0de'$x"}, [pauses](std::chrono::seconds s) {
    if (pauses) pauses->push_back(s);
  });
}

TEST(HubInstallRows, EachRowBuildsItsCommandFromTheContext) {
  using namespace std::chrono_literals;
  struct Case {
    int step;
    const char* shown;  // the step's own command, as shown (the last line sent)
    std::chrono::seconds limit;
  } cases[] = {
      {2,
       "sudo parted -s /dev/vdb mklabel gpt && sudo parted -s /dev/vdb mkpart primary ext4 0% 100% && sudo "
       "partprobe /dev/vdb",
       30min},
      {3,
       "sudo parted -s /dev/vdc mklabel gpt && sudo parted -s /dev/vdc mkpart primary ext4 0% 100% && sudo "
       "partprobe /dev/vdc",
       30min},
      {4, "sudo mkfs.ext4 /dev/vdb1", 30min},
      {5, "sudo mkfs.ext4 /dev/vdc1", 30min},
      {6, "sudo mkdir -p /mnt/pbxdata /mnt/recording", 10min},
      {7, "sudo mount /dev/vdb1 /mnt/pbxdata/", 10min},
      {8, "sudo mount /dev/vdc1 /mnt/recording/", 10min},
      {10, nullptr, 10min},
      {11, nullptr, 10min},
      {12, "sudo cat /home/env/config.ini", 10min},
      {13, "sudo sed -i 's/expr 320 /expr 32 /g' /home/env/install_precheck.sh", 10min},
  };
  for (const auto& c : cases) {
    auto hub = freshHub();
    StepResult r = installerOn(hub).ExecuteSingleStep(c.step, config());
    EXPECT_TRUE(r.Success) << c.step << ": " << r.Error;
    EXPECT_EQ(r.StepNumber, c.step);
    EXPECT_EQ(r.StepName, findInstallStep(c.step)->name);
    ASSERT_FALSE(hub->runs.empty()) << c.step;
    if (c.shown) {
      EXPECT_EQ(hub->runs.back().shown, c.shown) << c.step;
    }
    EXPECT_EQ(hub->runs.back().limit, c.limit) << c.step;
  }
  // the code reaches the activation script on standard input, never on the command line; step 9
  // gives both partitions to its script
  auto hub = freshHub();
  installerOn(hub).ExecuteSingleStep(11, config());
  EXPECT_TRUE(hub->runs.back().sent.ends_with(" activate lab-r1-pbxhub-b-1")) << hub->runs.back().sent;
  EXPECT_EQ(hub->runs.back().input, "C0de'$x\n");
  EXPECT_EQ(hub->runs.back().sent.find("C0de"), std::string::npos) << hub->runs.back().sent;
  hub = freshHub();
  installerOn(hub).ExecuteSingleStep(9, config());
  EXPECT_TRUE(hub->runs.back().sent.ends_with(" persist-mount /dev/vdb1 /dev/vdc1")) << hub->runs.back().sent;
}

TEST(HubInstallRows, TypedStopsEndAStepBeforeItsCommand) {
  struct Case {
    int step;
    FakeHub::Answer answer;  // what the Hub answers differently
    HubInstallConfig cfg;
    bool success;
    const char* text;     // the error, or the output of a skipped step
    const char* notSent;  // the step's own command, never sent
  } cases[] = {
      {11,
       {"test -f /home/env/config.ini", "exists\n"},
       config(),
       false,
       "Hub 已激活（/home/env/config.ini 已存在），请勿重复激活。如需重新安装请先初始化云盘。",
       "active.sh"},
      {11,
       {"test -f /home/env/config.ini", "maybe\n"},
       config(),
       false,
       "无法确认激活状态: unexpected answer maybe",
       "active.sh"},
      {13, {"free -g", "64\n"}, config(), true, "跳过（内存充足）", "sed -i"},
      {2,
       {"lsblk -nro MOUNTPOINT /dev/vdb", "/\n"},
       config(),
       false,
       "磁盘正在使用，拒绝操作: /dev/vdb（挂载于 /）",
       "parted"},
      {4,
       {"lsblk -nro MOUNTPOINT /dev/vdb1", "/mnt/pbxdata\n"},
       config(),
       false,
       "磁盘正在使用，拒绝操作: /dev/vdb1（挂载于 /mnt/pbxdata）",
       "mkfs"},
      {7, {}, {"lab-r1", "c", "", "/dev/vdb", "/dev/vdb"}, false, "两块数据盘不能相同: /dev/vdb", "mount"},
      {99, {}, config(), false, "无效的步骤ID", "sudo"},
  };
  for (const auto& c : cases) {
    auto hub = freshHub();
    if (!c.answer.key.empty()) hub->answers.insert(hub->answers.begin(), c.answer);
    StepResult r = installerOn(hub).ExecuteSingleStep(c.step, c.cfg);
    EXPECT_EQ(r.Success, c.success) << c.step;
    EXPECT_EQ(c.success ? r.Output : r.Error, c.text) << c.step;
    EXPECT_EQ(hub->count(c.notSent), 0) << c.step << " sent its command";
  }
}

TEST(HubInstallRows, OneRunNumbersItsStepsAndLooksPartitionsUpOnce) {
  auto hub = freshHub();
  std::vector<std::chrono::seconds> pauses;
  HubInstallResult r = installerOn(hub, &pauses).Install(config());
  EXPECT_FALSE(r.AlreadyInstalled);
  ASSERT_EQ(r.Steps.size(), 13u);
  EXPECT_EQ(r.TotalSteps, 13);
  std::vector<std::int64_t> numbers;
  for (const auto& s : r.Steps) numbers.push_back(s.StepNumber);
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14}));
  EXPECT_TRUE(r.Success) << r.SuccessSteps;
  EXPECT_EQ(r.Steps.back().Output, "安装成功\n\n日志最后20行:\nstep 9\ninstall succ\n");
  EXPECT_EQ(hub->count("lsblk -nlo NAME,TYPE"), 2) << "each partition is looked up once";
  EXPECT_EQ(hub->count("active.sh"), 1);
  EXPECT_EQ(pauses, (std::vector<std::chrono::seconds>{std::chrono::seconds(15)}));

  // an installed Hub: nothing runs after the probe
  hub = freshHub();
  hub->answers.insert(hub->answers.begin(), {"test -f /home/env/config.ini", "exists\n"});
  r = installerOn(hub).Install(config());
  EXPECT_TRUE(r.AlreadyInstalled);
  EXPECT_EQ(r.AlreadyInstalledReason, "/home/env/config.ini already exists");
  EXPECT_TRUE(r.Steps.empty());
  EXPECT_EQ(hub->runs.size(), 1u);
}

TEST(HubInstallRows, StepSixNeedsNoDisks) {
  auto hub = freshHub();
  StepResult r = installerOn(hub).ExecuteSingleStep(6, {"lab-r1", "c", "", "", ""});
  EXPECT_TRUE(r.Success) << r.Error;
  EXPECT_EQ(hub->runs.back().shown, "sudo mkdir -p /mnt/pbxdata /mnt/recording");
}

// One installer at a time: a start that finds the installer's lock taken is refused with its own
// text (the start line itself removes nothing then), in both modes.
TEST(HubInstaller, SecondStartWhileOneRunsIsRefused) {
  for (bool oneRun : {false, true}) {
    auto hub = freshHub();
    hub->answers.insert(hub->answers.begin(), {"start-installer", "", kInstallerRunning});
    auto installer = installerOn(hub);
    StepResult r =
        oneRun ? installer.Install(config()).Steps.back() : installer.ExecuteSingleStep(14, config());
    EXPECT_FALSE(r.Success);
    EXPECT_FALSE(r.InProgress);
    EXPECT_EQ(r.Error, "安装脚本正在运行中，不能重复启动；请等待其结束，或点击「检查状态」查看进度");
    EXPECT_EQ(hub->count("installer-state"), 0) << "nothing is followed after a refused start";
  }
  // the start takes the lock before it removes the old log
  auto hub = freshHub();
  installerOn(hub).ExecuteSingleStep(14, config());
  const std::string& start = hub->runs.front().sent;
  ASSERT_NE(start.find("flock -n 9"), std::string::npos) << start;
  EXPECT_LT(start.find("flock -n 9"), start.find("rm -f /tmp/pbxhub-install.log")) << start;
}

// A log name in the Hub's /tmp that another user made first: the start and the status say which
// name was refused, and nothing is followed.
TEST(HubInstaller, ALogNameAnotherUserMadeIsRefused) {
  const std::string refusal = "已存在且不属于 root（或是链接），拒绝写入：/tmp/pbxhub-install.log";
  auto hub = freshHub();
  hub->answers.insert(hub->answers.begin(), {"start-installer", "", 73, refusal + "\n"});
  hub->answers.insert(hub->answers.begin(), {"installer-state", "", 73, refusal + "\n"});
  auto installer = installerOn(hub);
  StepResult started = installer.ExecuteSingleStep(14, config());
  EXPECT_FALSE(started.Success);
  EXPECT_FALSE(started.InProgress);
  EXPECT_EQ(started.Error, "启动安装失败: " + refusal);
  EXPECT_EQ(hub->count("installer-state"), 0);
  StepResult status = installer.CheckInstallStatus();
  EXPECT_FALSE(status.Success);
  EXPECT_FALSE(status.InProgress);
  EXPECT_EQ(status.Error, "读取日志失败: " + refusal);
}

// The status reads the markers of the whole log (a real installer goes on printing after them; the
// last of them is its result), and
// the follow-up ends: an installer that ended without a result, or one past its 30 minutes, is an
// unknown state with the log's last lines, no longer "in progress".
TEST(HubInstaller, StatusFindsTheMarkerAnywhereAndAlwaysEnds) {
  const std::string tail = "post-install cleanup 40/40\n";
  struct Case {
    std::string answer;
    bool success, inProgress;
    const char* error;   // prefix
    const char* output;  // prefix
  } cases[] = {
      {"LOG_NOT_FOUND\n", false, false, "日志文件 /tmp/pbxhub-install.log 不存在", "请先执行步骤14启动安装"},
      {installerState(0, 90, "install succ\ncheck main app run ok\n", tail), true, false, "",
       "✓ 安装已成功完成！\n\n日志最后30行:\npost-install"},
      {installerState(0, 90, "x install fail\ninstall succ\n", tail), true, false, "", "✓"},
      // the result the installer gave last decides: a success followed by a failure is a failure
      {installerState(0, 90, "install succ\npbxhub main app start error, install fail\n", tail), false, false,
       "安装脚本执行失败", "日志最后30行:\npost-install"},
      {installerState(0, 90, "pbxhub main app start error, install fail\n", tail), false, false,
       "安装脚本执行失败", "日志最后30行:\npost-install"},
      {installerState(1, 60, "", "installing (3/10)\n"), false, true, "", "Installation still in progress."},
      {installerState(0, 60, "", tail), false, false, "安装状态未知：安装脚本已结束",
       "日志最后30行:\npost-install"},
      {installerState(1, 1801, "", tail), false, false, "安装状态未知：安装脚本已运行超过 30 分钟",
       "日志最后30行:\n"},
  };
  for (const auto& c : cases) {
    auto hub = freshHub();
    hub->answers.insert(hub->answers.begin(), {"installer-state", c.answer});
    StepResult r = installerOn(hub).CheckInstallStatus();
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(r.Success, c.success);
    EXPECT_EQ(r.InProgress, c.inProgress);
    EXPECT_TRUE(r.Error.starts_with(c.error)) << r.Error;
    EXPECT_TRUE(r.Output.starts_with(c.output)) << r.Output;
    EXPECT_EQ(r.StepNumber, 14);
    EXPECT_EQ(r.StepName, "检查安装状态");
  }
}

// The one-run installation stops following when the installer ended without a result.
TEST(HubInstaller, OneRunEndsWhenTheInstallerEndedWithoutAResult) {
  auto hub = freshHub();
  hub->answers.insert(hub->answers.begin(), {"installer-state", installerState(0, 20, "", "last line\n")});
  std::vector<std::chrono::seconds> pauses;
  StepResult r = installerOn(hub, &pauses).Install(config()).Steps.back();
  EXPECT_FALSE(r.Success);
  EXPECT_FALSE(r.InProgress);
  EXPECT_TRUE(r.Error.starts_with("安装状态未知：安装脚本已结束")) << r.Error;
  EXPECT_EQ(pauses.size(), 1u);
}

// A reboot is decided by the Hub's boot id on a fresh connection, not by how the script ended.
TEST(HubReboot, DecidedByTheBootId) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    int scriptStatus;              // the reboot script's exit status (0: ended well, -1: connection cut)
    std::vector<const char*> ids;  // what each fresh connection reads (nullptr: no connection)
    bool rebooted;
    const char* error;  // prefix
  } cases[] = {
      {"cut, down, back", -1, {nullptr, nullptr, "new"}, true, ""},
      {"stops services, exits 1, reboots", 1, {"old", nullptr, "new"}, true, ""},
      {"exits 0, reboots later", 0, {"old", "old", "old", "new"}, true, ""},
      {"exits 1, never reboots",
       1,
       {"old", "old", "old", "old", "old", "old", "old", "old", "old", "old"},
       false,
       "重启失败: Hub 没有重启，启动标识未改变（重启脚本: "},
      {"never comes back", -1, {}, false, "重启失败: Hub 在 1 分钟 内没有以新的启动标识恢复"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHub hub;
    hub.answers = {{"boot_id", "old\n"}};
    if (c.scriptStatus != 0)
      hub.answers.push_back({"reboot.sh", "rebooting", c.scriptStatus == -1 ? 255 : 1});
    size_t tries = 0;
    std::vector<std::chrono::seconds> pauses;
    Reconnect reconnect = [&]() -> Result<std::unique_ptr<ssh::Executor>> {
      const char* id = tries < c.ids.size() ? c.ids[tries] : nullptr;
      ++tries;
      if (!id) return fail(Error("failed to dial"));
      auto fresh = std::make_unique<FakeHub>();
      fresh->answers = {{"boot_id", std::string(id) + "\n"}};
      return std::unique_ptr<ssh::Executor>(std::move(fresh));
    };
    RebootTiming timing{10min, 20s, 60s, 5s};
    auto r = RebootHub(hub, reconnect, timing, [&](std::chrono::seconds s) { pauses.push_back(s); }, {});
    EXPECT_EQ(bool(r), c.rebooted) << (r ? "" : r.error().text());
    if (!r) {
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
    } else {
      EXPECT_EQ(tries, c.ids.size()) << "answered at the first new id";
    }
    EXPECT_EQ(hub.runs[0].shown, "cat /proc/sys/kernel/random/boot_id") << "the id is read before the script";
    EXPECT_EQ(hub.runs[1].limit, std::chrono::nanoseconds(10min));
  }
  // no boot id before: nothing is run
  FakeHub hub;
  hub.answers = {{"boot_id", ""}};
  auto r = RebootHub(hub, {}, {}, [](std::chrono::seconds) {}, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("重启失败: 无法读取 Hub 的启动标识: ")) << r.error().text();
  EXPECT_EQ(hub.count("reboot.sh"), 0);
}

}  // namespace
}  // namespace vorn::hub

namespace vorn::hub {
namespace {

// The package's sum: always answered; an expected sum that differs removes the file before anything
// can extract it, and the error names both sums; a sum that is not one is refused before the download.
TEST(HubPackage, TheDownloadIsCheckedByItsSum) {
  const std::string sum(64, 'a');
  const std::string other = std::string(63, 'a') + "b";
  struct Case {
    std::string typed;    // the expected sum as typed
    std::string refusal;  // the error before anything runs, or
    bool removed;         // the file removed after the download
  } cases[] = {
      {"", "", false},
      {" " + std::string(64, 'A') + "  hub.tgz\n", "", false},  // upper case, a sha256sum line
      {other, "", true},
      {"abc", "安装包SHA-256格式不正确：应为64位十六进制字符", false},
      {std::string(64, 'g'), "安装包SHA-256格式不正确：应为64位十六进制字符", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    auto source = packageSource("http://h/pkg/hub.tgz", c.typed);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(source);
      EXPECT_EQ(source.error().text(), c.refusal);
      continue;
    }
    ASSERT_TRUE(source) << source.error().text();
    FakeHub hub;
    hub.answers = {{"sha256sum", sum + "  /root/hub.tgz\n"}};
    auto got = DownloadPackage(hub, *source, {});
    EXPECT_EQ(hub.count("' remove "), c.removed ? 1 : 0);
    EXPECT_EQ(hub.count("' place "), c.removed ? 0 : 1) << "only a checked download gets the package's name";
    if (c.removed) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(),
                "下载安装包失败：SHA-256不匹配（期望 " + other + "，实际 " + sum + "），已删除下载的文件");
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, sum);
    }
  }
  // an empty file is still the old error; a sum that cannot be computed is not a success
  FakeHub empty;
  empty.answers = {{"sha256sum", "empty\n"}};
  auto e = DownloadPackage(empty, *packageSource("http://h/pkg/hub.tgz"), {});
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "下载安装包失败：文件不存在或大小为0，请检查URL是否正确");
  FakeHub broken;
  broken.answers = {{"sha256sum", "sha256sum: command not found\n", 127}};
  EXPECT_FALSE(DownloadPackage(broken, *packageSource("http://h/pkg/hub.tgz"), {}));
}

}  // namespace
}  // namespace vorn::hub
