// The install-step rows through a fake Hub: the command each row builds for one context, the typed
// stops, and the one-run installation's numbering and partition look-up.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hub/install_steps.hpp"
#include "hub/installer.hpp"

namespace vorn::hub {
namespace {

// A Hub that answers each command line by its text, and records what was sent and what was shown.
struct FakeHub : ssh::Executor {
  struct Sent {
    std::string sent, shown;
    std::chrono::nanoseconds limit;
  };
  std::vector<Sent> runs;
  // Answers for lines that contain a key; the first match wins. Anything else succeeds silently.
  std::vector<std::pair<std::string, std::string>> answers;

  Status Close() override { return {}; }
  ssh::CommandResult run(const CommandLine& line, const ssh::RunOptions& options) override {
    if (!options.limit) ADD_FAILURE() << "a command without a time limit: " << line.shown();
    if (options.bareText) ADD_FAILURE() << "a command line not built by type: " << line.shown();
    auto limit = options.limit.value_or(std::chrono::nanoseconds(0));
    runs.push_back({line.sent(), line.shown(), limit});
    ssh::CommandResult r;
    for (const auto& [key, out] : answers) {
      if (line.sent().find(key) != std::string::npos) {
        r.output = out;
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

// A fresh Hub with two blank disks and 16 GB of memory, whose installer succeeds.
std::shared_ptr<FakeHub> freshHub() {
  auto hub = std::make_shared<FakeHub>();
  hub->answers = {
      {"lsblk -nlo NAME,TYPE /dev/vdb", "vdb1\n"},
      {"lsblk -nlo NAME,TYPE /dev/vdc", "vdc1\n"},
      {"free -g", "16\n"},
      {"test -f /home/env/config.ini", "not_found\n"},
      {"mountpoint -q /mnt/pbxdata", "not_mounted\n"},
      {"tail -n 20 /tmp/pbxhub-install.log", "step 9\ninstall succ\n"},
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
      {11, "sudo /usr/local/cluster_java/script/active.sh lab-r1-pbxhub-b-1 ***", 10min},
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
  // the code is sent quoted and shown as "***"; step 9 gives both partitions to its script
  auto hub = freshHub();
  installerOn(hub).ExecuteSingleStep(11, config());
  EXPECT_NE(hub->runs.back().sent.find(R"('C0de'\''$x')"), std::string::npos) << hub->runs.back().sent;
  hub = freshHub();
  installerOn(hub).ExecuteSingleStep(9, config());
  EXPECT_TRUE(hub->runs.back().sent.ends_with(" persist-mount /dev/vdb1 /dev/vdc1")) << hub->runs.back().sent;
}

TEST(HubInstallRows, TypedStopsEndAStepBeforeItsCommand) {
  struct Case {
    int step;
    std::pair<std::string, std::string> answer;  // what the Hub answers differently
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
    if (!c.answer.first.empty()) hub->answers.insert(hub->answers.begin(), c.answer);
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

}  // namespace
}  // namespace vorn::hub
