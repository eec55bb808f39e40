// The Hub expansion through the registry, as the wizard drives it, against the lab's cluster
// stand-in: a real database on CM, a package host, the package's scripts on the Hub, its disks and
// a reboot done by the Hub's own init.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/registry.hpp"
#include "core/console.hpp"
#include "core/log.hpp"
#include "hub/config_file.hpp"
#include "hub/install_log.hpp"
#include "hub/service.hpp"
#include "support/files.hpp"
#include "support/home.hpp"
#include "support/lab.hpp"
#include "support/trace.hpp"

namespace vorn {
namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using vorn::testing::labEnv;
using vorn::testing::labExec;
using vorn::testing::runLocal;
using vorn::testing::shellWord;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string lab(const std::string& args) {
  auto r = runLocal(shellWord(vorn::testing::sourceDir() + "/lab/lab.sh") + " " + args);
  EXPECT_EQ(r.status, 0) << args << ": " << r.output;
  return r.output;
}

struct Login {
  std::string user;
  std::string password;
};

class HubLab : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_LAB();
    home_.emplace("vorn-hub-lab");  // known hosts and hub-install.log of this test
    trace_ = std::make_unique<vorn::testing::TraceCapture>();
    lab("hub-reset");
    disks_ = labExec("hub", "cat /etc/lab/disks").output;
    auto nl = disks_.find('\n');
    disk1_ = disks_.substr(0, nl);
    disk2_ = disks_.substr(nl + 1, disks_.find('\n', nl + 1) - nl - 1);
  }

  void TearDown() override {
    if (!home_) return;
    app_.shutdown(nullptr);
    // no secret anywhere: the log, the console trace, the install log
    std::string everything = log_.text() + trace() + slurp(hub::InstallLog::path());
    for (const char* key :
         {"LAB_OPERATOR_PASSWORD", "LAB_ROOT_PASSWORD", "LAB_DB_PASSWORD", "LAB_AUTH_CODE"}) {
      EXPECT_FALSE(contains(everything, labEnv()[key])) << key << " appeared in a log or trace";
    }
    trace_.reset();
    home_.reset();
  }

  static std::string slurp(const std::filesystem::path& p) { return vorn::testing::slurp(p); }

  std::string trace() const { return trace_ ? trace_->text() : std::string(); }

  Reply call(const char* name, json args = json::array()) { return registry_.call(name, args); }

  json ok(const char* name, json args = json::array()) {
    Reply r = call(name, std::move(args));
    EXPECT_TRUE(r.ok()) << name << ": " << r.body;
    return r.ok() ? json::parse(r.body) : json();
  }

  static Login operatorLogin() { return {labEnv().user(), labEnv().password()}; }
  static Login rootLogin() { return {"root", labEnv()["LAB_ROOT_PASSWORD"]}; }

  static json orv(const Login& l) {
    return {{"type", "cm"},
            {"publicIP", labEnv()["LAB_CM_PUBLIC"]},
            {"privateIP", labEnv()["LAB_CM_PUBLIC"]},
            {"sshPort", 22},
            {"sshUser", l.user},
            {"sshPassword", l.password}};
  }
  static json expansion(const Login& l) {
    return {{"ORVConfig", orv(l)},
            {"HubInternalIP", labEnv()["LAB_HUB_INTERNAL"]},
            {"HubUser", l.user},
            {"HubPassword", l.password},
            {"HubPort", 22},
            {"SBCInternalIP", labEnv()["LAB_SBC_INTERNAL"]},
            {"RegionKey", labEnv()["LAB_REGION_KEY"]}};
  }
  json install(const std::string& prefix) const {
    return {{"RegionKey", labEnv()["LAB_REGION_KEY"]},
            {"AuthCode", labEnv()["LAB_AUTH_CODE"]},
            {"SNPrefix", prefix},
            {"Disk1", disk1_},
            {"Disk2", disk2_}};
  }
  static std::string packageURL(const std::string& path = "/pkg/hub-package.tar.gz") {
    return "http://" + labEnv()["LAB_PROXY_INTERNAL"] + ":" + labEnv()["LAB_PKG_PORT"] + path;
  }

  void connect(const Login& l) {
    ok("ConnectORV", {orv(l)});
    ok("ConnectHub", {expansion(l)});
  }

  // Waits for the Hub to come back after a reboot and connects both again.
  void reconnectAfterReboot(const Login& l) {
    for (int i = 0; i < 60; ++i) {
      std::this_thread::sleep_for(1s);
      if (call("ConnectORV", {orv(l)}).ok() && call("ConnectHub", {expansion(l)}).ok()) return;
    }
    FAIL() << "the Hub did not come back after its reboot";
  }

  // The whole installation as the wizard drives it.
  void wizard(const Login& l) {
    connect(l);
    json config = ok("GetORVConfig");
    EXPECT_EQ(config["region_key"], labEnv()["LAB_REGION_KEY"]);
    EXPECT_EQ(config["auth_code"], labEnv()["LAB_AUTH_CODE"]);
    EXPECT_EQ(config["key_name"], labEnv()["LAB_REGION_KEY"]);

    json prefix = ok("CreateHubConfigFile", {expansion(l)});
    const std::string region = labEnv()["LAB_REGION_KEY"];
    EXPECT_EQ(prefix, region + "-pbxhub-a-1");
    std::string file = "/home/clusters/" + region + "/" + region + "-pbxhub-a-1.ini";
    hub::HubExpansionConfig c;
    c.RegionKey = region;
    c.HubInternalIP = labEnv()["LAB_HUB_INTERNAL"];
    c.SBCInternalIP = labEnv()["LAB_SBC_INTERNAL"];
    EXPECT_EQ(labExec("cm", "cat " + file).output, hub::generateConfigFileContent('a', region + "-sbc-a", c));
    EXPECT_EQ(labExec("cm", "stat -c %U " + file).output, l.user + "\n")
        << "the file belongs to the login user";

    ok("DownloadHubPackage", {"wget " + packageURL()});
    ok("ExtractHubPackage");
    for (int step = 2; step <= 14; ++step) {
      json r = ok("ExecuteHubInstallStep", {step, install(prefix)});
      SCOPED_TRACE(r.dump());
      EXPECT_EQ(r["step_number"], step);
      if (step < 14) {
        EXPECT_TRUE(r["success"].get<bool>()) << "step " << step << ": " << r["error"];
      }
      EXPECT_FALSE(contains(r.dump(), labEnv()["LAB_AUTH_CODE"]));
    }
    json status;
    for (int i = 0; i < 60; ++i) {
      status = ok("CheckHubInstallStatus");
      if (!status["in_progress"].get<bool>()) break;
      std::this_thread::sleep_for(1s);
    }
    EXPECT_TRUE(status["success"].get<bool>()) << status.dump();
    EXPECT_TRUE(contains(labExec("hub", "cat /etc/fstab").output, "UUID=")) << "fstab by UUID";

    ok("RebootHub");
    reconnectAfterReboot(l);
    json verify = ok("VerifyHubInstallation", {labEnv()["LAB_HUB_INTERNAL"]});
    EXPECT_TRUE(verify["success"].get<bool>()) << verify.dump(2);
    ASSERT_EQ(verify["checks"].size(), 7u);
    for (const auto& check : verify["checks"]) EXPECT_EQ(check["status"], "OK") << check.dump();
    EXPECT_TRUE(verify["database_info"]["found"].get<bool>());
    EXPECT_TRUE(contains(labExec("hub", "findmnt -n /mnt/pbxdata; findmnt -n /mnt/recording").output,
                         "/mnt/recording"))
        << "the mounts came back from fstab after the reboot";
    EXPECT_FALSE(contains(verify.dump(), labEnv()["LAB_DB_PASSWORD"]));
  }

  App app_;
  Registry registry_{app_};
  LogCapture log_;
  std::optional<vorn::testing::IsolatedHome> home_;
  std::unique_ptr<vorn::testing::TraceCapture> trace_;
  std::string disks_, disk1_, disk2_;
};

TEST_F(HubLab, WholeInstallationAsOperator) {
  // the servers' process lists, sampled all along: no password ever stands on a command line there
  vorn::testing::CommandLineSampler onCM("cm"), onHub("hub");
  wizard(operatorLogin());
  const std::string seen = onCM.stop() + onHub.stop();
  EXPECT_NE(seen.find("sshd"), std::string::npos) << "the sampler saw nothing";
  for (const char* key : {"LAB_OPERATOR_PASSWORD", "LAB_DB_PASSWORD"}) {
    EXPECT_FALSE(contains(seen, labEnv()[key])) << key << " stood on a server's command line";
  }
  std::string logText = log_.text();
  EXPECT_TRUE(contains(logText, "[Hub] ✓ 获取ORV配置成功: RegionKey=" + labEnv()["LAB_REGION_KEY"]));
  EXPECT_TRUE(contains(logText, "[App] ✓ 步骤2执行成功: 分区硬盘1 (耗时: "));
  EXPECT_TRUE(contains(logText, "[Hub] ✓ 验证成功"));
  EXPECT_TRUE(contains(logText, "[Hub] 执行SQL命令: sudo bash -c "));
}

TEST_F(HubLab, WholeInstallationAsRootInContainerForm) {
  lab("docker cm on");
  wizard(rootLogin());
  EXPECT_TRUE(contains(log_.text(), "Docker部署: true"));
  EXPECT_TRUE(contains(
      log_.text(), "[Hub] 执行SQL命令: sudo docker exec -i mysql mysql --defaults-extra-file=/dev/stdin"));
}

// The authorisation code during the activation (step 11): the Hub's process list, sampled inside
// the Hub all along, and sudo's log. The code reaches the activation script on standard input, so
// neither sudo's command line nor the shell that starts the script carries it; the script's own
// argument list (and the request it makes) do: that is the script's interface, the only lines that
// may hold the code.
TEST_F(HubLab, TheAuthorisationCodeStaysOffSudosLogAndTheHubsOtherCommandLines) {
  Login l = operatorLogin();
  connect(l);
  json prefix = ok("CreateHubConfigFile", {expansion(l)});
  ok("DownloadHubPackage", {packageURL()});
  ok("ExtractHubPackage");
  const std::string code = labEnv()["LAB_AUTH_CODE"];
  std::string encoded;  // as the script puts it into its request
  for (unsigned char c : code)
    encoded +=
        std::isalnum(c) || std::string_view("._~-").find(static_cast<char>(c)) != std::string_view::npos
            ? std::string(1, static_cast<char>(c))
            : fmt::format("%{:02X}", c);
  ASSERT_NE(encoded, code);
  labExec("hub", "echo sleep=2 > /etc/lab/activate.conf; : > /var/log/sudo.log");
  vorn::testing::CommandLineSampler sampler("hub");
  json r = ok("ExecuteHubInstallStep", {11, install(prefix)});
  const std::string samples = sampler.stop();
  EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
  const std::string sudoLog = labExec("hub", "cat /var/log/sudo.log").output;

  EXPECT_TRUE(contains(samples, "/usr/local/cluster_java/script/active.sh " + prefix.get<std::string>()))
      << "the sampler saw the activation";
  EXPECT_TRUE(contains(sudoLog, "activate " + prefix.get<std::string>())) << "sudo logged the activation:\n"
                                                                          << sudoLog;
  for (const std::string& form : {code, encoded}) {
    EXPECT_FALSE(contains(sudoLog, form)) << form << " in sudo's log:\n" << sudoLog;
  }
  size_t lines = 0;
  std::istringstream in(samples);
  for (std::string line; std::getline(in, line);) {
    if (!contains(line, code) && !contains(line, encoded)) continue;
    ++lines;
    EXPECT_TRUE(line.starts_with("/bin/bash /usr/local/cluster_java/script/active.sh ") ||
                line.starts_with("wget "))
        << "the code on a command line other than the script's own: " << line;
  }
  EXPECT_GT(lines, 0u) << "the script's own argument list carries the code (its interface)";
}

// The one-run installation on a fresh Hub, and its refusal on an installed one.
TEST_F(HubLab, InstallHubOnceAndRefusedTheSecondTime) {
  lab("mem hub 64");  // the branch that skips the memory edit
  connect(rootLogin());
  json prefix = ok("CreateHubConfigFile", {expansion(rootLogin())});
  ok("DownloadHubPackage", {packageURL()});
  ok("ExtractHubPackage");
  json r = ok("InstallHub", {install(prefix)});
  EXPECT_TRUE(r["success"].get<bool>()) << r.dump(2);
  EXPECT_EQ(r["total_steps"], 13);
  EXPECT_EQ(r["success_steps"], 13);
  ASSERT_EQ(r["steps"].size(), 13u);
  EXPECT_EQ(r["steps"][11]["step_number"], 13);
  EXPECT_EQ(r["steps"][11]["output"], "跳过（内存充足）");
  EXPECT_FALSE(r.contains("already_installed"));
  json again = ok("InstallHub", {install(prefix)});
  EXPECT_FALSE(again["success"].get<bool>());
  EXPECT_TRUE(again["already_installed"].get<bool>());
  EXPECT_EQ(again["already_installed_reason"], "/home/env/config.ini already exists");
  EXPECT_EQ(again["steps"], json::array());
  lab("mem hub off");
}

// A download cut half-way leaves nothing to extract: not its part (removed), not the package of an
// earlier download under the same name (removed before it began), and the extraction refuses to run
// without a download it checked.
TEST_F(HubLab, ADownloadCutHalfWayLeavesNothingToExtract) {
  connect(operatorLogin());
  ok("DownloadHubPackage", {packageURL()});
  std::int64_t bytes = std::stoll(labExec("proxy", "stat -c %s /srv/pkg/hub-package.tar.gz").output);
  Reply cut = registry_.call(
      "DownloadHubPackage",
      json::array({packageURL("/pkg/cut-" + std::to_string(bytes / 2) + "/hub-package.tar.gz")}));
  EXPECT_EQ(cut.kind, Reply::Kind::Failed) << cut.body;
  EXPECT_NE(labExec("hub", "ls /root/hub-package.tar.gz* 2>/dev/null").status, 0)
      << labExec("hub", "ls -l /root").output;
  Reply extract = registry_.call("ExtractHubPackage", json::array());
  EXPECT_EQ(extract.kind, Reply::Kind::Failed) << extract.body;
  EXPECT_TRUE(contains(extract.body, "没有下载并校验过的安装包")) << extract.body;
  EXPECT_NE(labExec("hub", "test -e /home/env/install.sh").status, 0) << "something was extracted";

  // a file put under the package's name after the checked download is not extracted either
  ok("DownloadHubPackage", {packageURL()});
  labExec("hub", "cp /etc/hostname /root/hub-package.tar.gz");
  extract = registry_.call("ExtractHubPackage", json::array());
  EXPECT_EQ(extract.kind, Reply::Kind::Failed) << extract.body;
  EXPECT_TRUE(contains(extract.body, "is not the package that was downloaded and checked")) << extract.body;
}

// A followed download from the package host slowed down: progress events in order, the bytes never
// going back and ending at the file's size, and the answer of an unfollowed one. Then a download
// that stalls, cancelled: wget is gone from the Hub, and the connection serves the next call.
TEST_F(HubLab, AFollowedDownloadShowsItsProgressAndCanBeCancelled) {
  connect(operatorLogin());
  const std::string id = "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0";
  std::mutex mu;
  std::vector<json> events;
  CallOptions followed{id, "", [&](const std::string& e) {
                         std::lock_guard lock(mu);
                         events.push_back(json::parse(e));
                       }};
  std::int64_t bytes = std::stoll(labExec("proxy", "stat -c %s /srv/pkg/hub-package.tar.gz").output);
  // about four seconds for the whole package
  Reply r = registry_.call("DownloadHubPackage",
                           json::array({packageURL() + "?rate=" + std::to_string(bytes / 4)}), followed);
  EXPECT_EQ(r.kind, Reply::Kind::Ok) << r.body;
  EXPECT_EQ(r.body, call("DownloadHubPackage", {packageURL()}).body) << "the same answer as unfollowed";
  std::set<std::int64_t> seenDone;
  std::int64_t last = -1;
  for (size_t i = 0; i < events.size(); ++i) {
    const json& e = events[i];
    EXPECT_EQ(e["call"], id);
    EXPECT_EQ(e["seq"], i + 1);
    EXPECT_EQ(e["type"], "progress") << e;
    if (e["done"].is_null()) continue;
    EXPECT_GE(e["done"].get<std::int64_t>(), last) << e;
    last = e["done"].get<std::int64_t>();
    seenDone.insert(last);
    EXPECT_EQ(e["total"], bytes) << e;
  }
  EXPECT_GE(seenDone.size(), 3u) << "the bytes grew while it ran: " << json(events).dump();
  EXPECT_EQ(last, bytes);

  // cancelled while the host stalls
  auto wgetRuns = [] { return labExec("hub", "pgrep -x wget >/dev/null && echo yes").output == "yes\n"; };
  auto pending = std::async(std::launch::async, [&] {
    return registry_.call("DownloadHubPackage", json::array({packageURL("/pkg/stall")}),
                          CallOptions{id, "", {}});
  });
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!wgetRuns() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(RunningCalls::cancel(id, ""));
  Reply cancelled = pending.get();
  EXPECT_EQ(cancelled.kind, Reply::Kind::Failed);
  EXPECT_EQ(cancelled.body, "操作已取消");
  EXPECT_FALSE(wgetRuns()) << "wget still runs on the Hub";
  EXPECT_EQ(call("DownloadHubPackage", {packageURL()}).kind, Reply::Kind::Ok) << "the connection serves on";
}

// What must fail, fails, with its own text, and changes nothing it must not.
TEST_F(HubLab, NegativePaths) {
  Login l = operatorLogin();
  const std::string region = labEnv()["LAB_REGION_KEY"];
  const std::string dir = "/home/clusters/" + region;

  // before any connect
  EXPECT_EQ(call("GetORVConfig").body, "ORV未连接");
  EXPECT_EQ(call("ConnectHub", {expansion(l)}).body, "ORV未连接，无法使用跳板");
  EXPECT_EQ(call("DownloadHubPackage", {packageURL()}).body, "Hub未连接");
  connect(l);

  // refused inputs: nothing runs on the server
  std::string before = labExec("cm", "ls -la " + dir + "; ls /home/clusters").output;
  for (const char* bad : {"", "..", "../etc", "-x", "a b", "a/b"}) {
    json e = expansion(l);
    e["RegionKey"] = bad;
    Reply r = call("CreateHubConfigFile", {e});
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.body.starts_with("区域标识无效: ")) << r.body;
  }
  json injected = expansion(l);
  injected["SBCInternalIP"] = "198.18.0.11\nstorage_mode=nas";
  EXPECT_TRUE(call("CreateHubConfigFile", {injected}).body.starts_with("配置值无效"));
  EXPECT_EQ(labExec("cm", "ls -la " + dir + "; ls /home/clusters").output, before);

  // the same Hub again keeps its file and prefix; another Hub gets the next letter, never a
  // replaced file; with the count off (a's file removed, b's present) the chosen name exists and
  // nothing is written
  json other = expansion(l);
  other["HubInternalIP"] = "198.18.0.21";
  EXPECT_EQ(ok("CreateHubConfigFile", {expansion(l)}), region + "-pbxhub-a-1");
  EXPECT_EQ(ok("CreateHubConfigFile", {expansion(l)}), region + "-pbxhub-a-1");
  EXPECT_EQ(labExec("cm", "ls " + dir + " | grep -c pbxhub").output, "1\n") << "no second file for one Hub";
  EXPECT_EQ(ok("CreateHubConfigFile", {other}), region + "-pbxhub-b-1");
  labExec("cm", "echo keep-me > " + dir + "/" + region + "-pbxhub-b-1.ini; rm " + dir + "/" + region +
                    "-pbxhub-a-1.ini");
  Reply clash = call("CreateHubConfigFile", {other});
  EXPECT_EQ(clash.body, "写入配置文件失败: 配置文件已存在: " + dir + "/" + region + "-pbxhub-b-1.ini");
  EXPECT_EQ(labExec("cm", "cat " + dir + "/" + region + "-pbxhub-b-1.ini").output, "keep-me\n");
  EXPECT_EQ(labExec("cm", "ls -A " + dir + " | grep -c hub_config || true").output, "0\n")
      << "no temporary file left behind";

  // a region folder the login user cannot read is counted as root: the next letter, not "a"
  labExec("cm", "chmod 0700 " + dir + "; rm -f " + dir + "/*pbxhub*");
  labExec("cm", "touch " + dir + "/" + region + "-pbxhub-a-1.ini");
  EXPECT_EQ(ok("CreateHubConfigFile", {expansion(l)}), region + "-pbxhub-b-1");
  labExec("cm", "chmod 0755 " + dir);

  // packages: a missing one, an empty one
  Reply missing = call("DownloadHubPackage", {packageURL("/pkg/no-such.tar.gz")});
  EXPECT_TRUE(missing.body.starts_with("下载安装包失败: ")) << missing.body;
  EXPECT_EQ(call("DownloadHubPackage", {packageURL("/pkg/empty.tar.gz")}).body,
            "下载安装包失败：文件不存在或大小为0，请检查URL是否正确");
  EXPECT_EQ(call("DownloadHubPackage", {"   "}).body, "安装包URL不能为空");

  // the package's sum: answered always; a wrong one removes the file, so nothing unchecked extracts
  json sum = ok("DownloadHubPackageChecked", {packageURL(), ""});
  std::string onHub = labExec("hub", "sha256sum /root/hub-package.tar.gz").output;
  EXPECT_EQ(onHub.substr(0, 64), sum.get<std::string>());
  EXPECT_EQ(ok("DownloadHubPackageChecked", {packageURL(), sum}), sum);
  std::string wrongSum(64, '0');
  Reply mismatch = call("DownloadHubPackageChecked", {packageURL(), wrongSum});
  EXPECT_EQ(mismatch.body, "下载安装包失败：SHA-256不匹配（期望 " + wrongSum + "，实际 " +
                               sum.get<std::string>() + "），已删除下载的文件");
  EXPECT_EQ(labExec("hub", "test -e /root/hub-package.tar.gz || echo gone").output, "gone\n");
  EXPECT_FALSE(call("ExtractHubPackage").ok());

  // disks refused before anything runs
  json sameDisk = install("");
  sameDisk["Disk2"] = sameDisk["Disk1"];
  json step = ok("ExecuteHubInstallStep", {2, sameDisk});
  EXPECT_FALSE(step["success"].get<bool>());
  EXPECT_TRUE(step["error"].get<std::string>().starts_with("两块数据盘不能相同")) << step.dump();
  json system = install("");
  std::string root = labExec("hub", "findmnt -no SOURCE /").output;
  system["Disk1"] = root.substr(0, root.find('\n'));
  step = ok("ExecuteHubInstallStep", {2, system});
  EXPECT_FALSE(step["success"].get<bool>());
  EXPECT_TRUE(contains(step["error"].get<std::string>(), "磁盘正在使用")) << step.dump();
  for (int n : {0, 1, 15}) {
    json unknown = ok("ExecuteHubInstallStep", {n, install("")});
    EXPECT_EQ(unknown["step_name"], "未知步骤");
    EXPECT_EQ(unknown["error"], "无效的步骤ID");
  }

  // status before the installer ever ran; a stale log from an earlier run is not this run's success
  json status = ok("CheckHubInstallStatus");
  EXPECT_EQ(status["output"], "请先执行步骤14启动安装");
  labExec("hub", "echo 'install succ' > /tmp/pbxhub-install.log");
  ok("DownloadHubPackage", {packageURL()});
  ok("ExtractHubPackage");
  labExec("hub", "printf 'seconds=0\\nmode=nomarker\\n' > /etc/lab/hub-install.conf");
  json start = ok("ExecuteHubInstallStep", {14, install("")});
  EXPECT_FALSE(start["success"].get<bool>()) << "the stale success marker was read: " << start.dump();

  // activation: a refused code is masked in every text; a second activation is refused
  json wrong = install(region + "-pbxhub-a-1");
  wrong["AuthCode"] = "WRONG-" + labEnv()["LAB_AUTH_CODE"];
  json act = ok("ExecuteHubInstallStep", {11, wrong});
  EXPECT_FALSE(act["success"].get<bool>());
  EXPECT_FALSE(contains(act.dump(), "WRONG-")) << act.dump();
  labExec("hub", "mkdir -p /home/env && touch /home/env/config.ini");
  json twice = ok("ExecuteHubInstallStep", {11, install(region + "-pbxhub-a-1")});
  EXPECT_EQ(twice["error"],
            "Hub 已激活（/home/env/config.ini 已存在），请勿重复激活。如需重新安装请先初始化云盘。");

  // a reboot that cannot happen is not reported as done (the Hub's boot id stays)
  labExec("hub", "rm -f /usr/local/cluster_java/script/reboot.sh");
  Reply reboot = call("RebootHub");
  EXPECT_FALSE(reboot.ok());
  EXPECT_TRUE(reboot.body.starts_with("重启失败: Hub 没有重启，启动标识未改变（重启脚本: ")) << reboot.body;

  // verification without services or database row: every problem reported, nothing thrown
  json verify = ok("VerifyHubInstallation", {labEnv()["LAB_HUB_INTERNAL"]});
  EXPECT_FALSE(verify["success"].get<bool>());
  EXPECT_EQ(verify["checks"][1]["messageKey"], "processNotRunning");
  EXPECT_EQ(verify["database_info"]["messageKey"], "dbNotFound");
}

// The installer and the reboot as real ones behave: an installer that prints after its result, a
// second start while one runs, one that ends without a result; reboot scripts that exit non-zero
// on the way down or reboot later.
TEST_F(HubLab, InstallerAndRebootAsRealOnesBehave) {
  Login l = rootLogin();
  connect(l);
  json prefix = ok("CreateHubConfigFile", {expansion(l)});
  ok("DownloadHubPackage", {packageURL()});
  ok("ExtractHubPackage");
  for (int step = 2; step <= 13; ++step) {
    json r = ok("ExecuteHubInstallStep", {step, install(prefix)});
    ASSERT_TRUE(r["success"].get<bool>()) << step << ": " << r.dump();
  }
  // The state once the installer has ended: the result line comes before the lines after it, and
  // on a loaded machine a look between the two already finds the result.
  auto status = [&] {
    for (int i = 0; i < 90; ++i) {
      if (labExec("hub", "flock -n /run/pbxhub-install.lock true").status == 0) break;
      std::this_thread::sleep_for(1s);
    }
    return ok("CheckHubInstallStatus");
  };

  // 40 lines after the result: the marker is out of the last 30, and still found; a second start
  // while the first runs is refused and leaves the first one's log
  labExec("hub", "printf 'seconds=8\\nafter_lines=40\\n' > /etc/lab/hub-install.conf");
  json first = ok("ExecuteHubInstallStep", {14, install(prefix)});
  EXPECT_TRUE(first["in_progress"].get<bool>()) << first.dump();
  json second = ok("ExecuteHubInstallStep", {14, install(prefix)});
  EXPECT_FALSE(second["success"].get<bool>());
  EXPECT_EQ(second["error"], "安装脚本正在运行中，不能重复启动；请等待其结束，或点击「检查状态」查看进度");
  // installers whose parent is not an installer: the installer's own subshells (each `$(...)`)
  // carry its command line for a moment and are not a second installer
  EXPECT_EQ(labExec("hub",
                    "ps -eo pid=,ppid=,args= | awk '$3 == \"/bin/bash\" && $4 == \"./install.sh\" "
                    "{ p[$1] = $2 } END { n = 0; for (k in p) if (!(p[k] in p)) n++; print n }'")
                .output,
            "1\n")
      << "one installer runs";
  json done = status();
  EXPECT_TRUE(done["success"].get<bool>()) << done.dump();
  EXPECT_TRUE(contains(done["output"].get<std::string>(), "post-install cleanup 40/40"));
  EXPECT_FALSE(contains(done["output"].get<std::string>(), "install succ")) << "the marker was in the tail";

  // followed, a look shows the log's lines as the installer writes them and answers at its result
  // line, while the installer still runs (it lingers 30 s after it)
  labExec("hub", "printf 'seconds=10\\nlinger=30\\n' > /etc/lab/hub-install.conf");
  ok("ExecuteHubInstallStep", {14, install(prefix)});
  std::mutex mu;
  std::string shown;
  CallOptions followed{"f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0", "", [&](const std::string& e) {
                         json event = json::parse(e);
                         std::lock_guard lock(mu);
                         if (event["type"] == "output") shown += event["text"].get<std::string>();
                       }};
  Reply looked = registry_.call("CheckHubInstallStatus", json::array(), followed);
  ASSERT_EQ(looked.kind, Reply::Kind::Ok) << looked.body;
  EXPECT_TRUE(json::parse(looked.body)["success"].get<bool>()) << looked.body;
  EXPECT_NE(labExec("hub", "flock -n /run/pbxhub-install.lock true").status, 0) << "the installer still runs";
  {
    std::lock_guard lock(mu);
    size_t last = shown.find("installing pbxhub components (10/10)");
    EXPECT_NE(last, std::string::npos) << shown;
    EXPECT_LT(last, shown.find("install succ")) << shown;
  }
  status();

  // a followed look at a long installer, cancelled: the look ends on the Hub at once, the installer
  // (in the background by design) goes on, and the connection serves the next look
  labExec("hub", "printf 'seconds=20\\n' > /etc/lab/hub-install.conf");
  ok("ExecuteHubInstallStep", {14, install(prefix)});
  auto followRuns = [] {
    return labExec("hub", "pgrep -f 'follow[-]log' >/dev/null && echo yes").output == "yes\n";
  };
  const std::string lookID = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";
  auto looking = std::async(std::launch::async, [&] {
    return registry_.call("CheckHubInstallStatus", json::array(), CallOptions{lookID, "", {}});
  });
  auto until = std::chrono::steady_clock::now() + 30s;
  while (!followRuns() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(RunningCalls::cancel(lookID, ""));
  Reply cancelled = looking.get();
  EXPECT_EQ(cancelled.kind, Reply::Kind::Failed);
  EXPECT_EQ(cancelled.body, "操作已取消");
  EXPECT_FALSE(followRuns()) << "the look still follows the log on the Hub";
  EXPECT_NE(labExec("hub", "flock -n /run/pbxhub-install.lock true").status, 0) << "the installer was ended";
  EXPECT_TRUE(ok("CheckHubInstallStatus")["in_progress"].get<bool>());
  EXPECT_TRUE(status()["success"].get<bool>());

  // an installer that ends without a result: the follow-up ends, the state unknown
  labExec("hub", "printf 'seconds=1\\nmode=nomarker\\n' > /etc/lab/hub-install.conf");
  ok("ExecuteHubInstallStep", {14, install(prefix)});
  json unknown = status();
  EXPECT_FALSE(unknown["in_progress"].get<bool>());
  EXPECT_TRUE(unknown["error"].get<std::string>().starts_with("安装状态未知：安装脚本已结束"))
      << unknown.dump();

  // an installer started by hand holds no lock of ours: it is seen by its process, and a start
  // beside it is refused
  labExec("hub",
          "printf 'seconds=8\\n' > /etc/lab/hub-install.conf && cd /home/env && "
          "{ setsid ./install.sh </dev/null >/dev/null 2>&1 & }");
  json beside = ok("ExecuteHubInstallStep", {14, install(prefix)});
  EXPECT_FALSE(beside["success"].get<bool>()) << beside.dump();
  EXPECT_EQ(beside["error"], "安装脚本正在运行中，不能重复启动；请等待其结束，或点击「检查状态」查看进度");
  EXPECT_TRUE(ok("CheckHubInstallStatus")["in_progress"].get<bool>()) << "the installer by hand is running";
  for (int i = 0; i < 60 && labExec("hub", "pgrep -f '^/bin/bash ./install.sh'").status == 0; ++i)
    std::this_thread::sleep_for(1s);

  // reboots: the script exits 1 after stopping the services, then the Hub reboots; the script
  // exits 0 and the Hub reboots 15 s later. Each time the boot id changes.
  for (const char* conf : {"mode=failstop", "mode=late\\ndelay=15"}) {
    SCOPED_TRACE(conf);
    std::string before = labExec("hub", "cat /proc/sys/kernel/random/boot_id").output;
    labExec("hub", std::string("printf '") + conf + "\\n' > /etc/lab/reboot.conf");
    Reply r = call("RebootHub");
    EXPECT_TRUE(r.ok()) << r.body;
    EXPECT_NE(labExec("hub", "cat /proc/sys/kernel/random/boot_id").output, before);
    EXPECT_TRUE(call("CheckHubInstallStatus").ok()) << "the service holds a working connection again";
  }
}

// A connection replaced while a status check runs on it: no crash, every call answers.
TEST_F(HubLab, ConnectionReplacedUnderARunningStatusCheck) {
  Login l = operatorLogin();
  connect(l);
  std::vector<std::thread> checks;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    checks.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        Reply r = call("CheckHubInstallStatus");
        if (r.ok() || !r.body.empty()) ++answered;
      }
    });
  }
  for (int i = 0; i < 3; ++i) ok("ConnectHub", {expansion(l)});
  for (auto& t : checks) t.join();
  EXPECT_EQ(answered.load(), 20);
}

}  // namespace
}  // namespace vorn
