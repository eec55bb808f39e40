// The pre-check against the lab's real servers. The hosts differ on purpose (lab/README.md):
// CM passes everything, the Proxy has swap and a desktop, the SBC a data disk and a service account
// that needs a password for sudo, the Hub a non-UTF-8 locale.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>

#include <gtest/gtest.h>

#include "app/registry.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "precheck/checker.hpp"
#include "support/home.hpp"
#include "support/lab.hpp"
#include "support/trace.hpp"

namespace vorn::precheck {
namespace {
using vorn::testing::labEnv;
using vorn::testing::labExec;
using vorn::testing::labServer;

class PreCheckLab : public ::testing::Test {
 protected:
  void SetUp() override { VORN_REQUIRE_LAB(); }
  // Keep the workstation's own known hosts out of the tests.
  static void SetUpTestSuite() { home_.emplace("vorn-precheck-lab"); }
  static void TearDownTestSuite() { home_.reset(); }

  static const PreCheckItem& item(const PreCheckResult& r, const std::string& name) {
    for (const auto& i : r.Items)
      if (i.Name == name) return i;
    static PreCheckItem none;
    ADD_FAILURE() << "no item " << name;
    return none;
  }
  static inline std::optional<vorn::testing::IsolatedHome> home_;
};

const std::regex kTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2}))");

TEST_F(PreCheckLab, OneServerGivesTheWholeCatalogueInOrder) {
  auto r = RunPreCheck(labServer("cm"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->ServerType, "cm");
  EXPECT_EQ(r->ServerName, "cm (" + labEnv()["LAB_CM_PUBLIC"] + ")");
  EXPECT_EQ(r->TotalItems, 19);
  ASSERT_EQ(r->Items.size(), 19u);
  int passed = 0;
  bool requiredError = false;
  for (size_t i = 0; i < r->Items.size(); ++i) {
    EXPECT_EQ(r->Items[i].ID, static_cast<int>(i) + 1);
    passed += r->Items[i].Status == "success" || r->Items[i].Status == "info";
    requiredError = requiredError || (r->Items[i].Required && r->Items[i].Status == "error");
  }
  EXPECT_EQ(r->PassedItems, passed);
  EXPECT_EQ(r->Success, !requiredError);
  EXPECT_TRUE(std::regex_match(r->StartTime, kTime)) << r->StartTime;
  EXPECT_TRUE(std::regex_match(r->EndTime, kTime)) << r->EndTime;
  EXPECT_GE(r->Duration, 0);
  EXPECT_LE(r->StartTime, r->EndTime);

  // The things this host is set up to pass.
  EXPECT_EQ(item(*r, "swap").Status, "success");
  EXPECT_EQ(item(*r, "swap").Output, "Total swap: 0");
  EXPECT_EQ(item(*r, "sudo").Status, "success");
  EXPECT_EQ(item(*r, "history").Status, "success");
  EXPECT_EQ(item(*r, "ulimit").Status, "success");
  EXPECT_EQ(item(*r, "locale").Status, "success");
  EXPECT_EQ(item(*r, "kernel").Output,
            labExec("cm", "uname -r").output.substr(0, item(*r, "kernel").Output.size()));
  EXPECT_TRUE(item(*r, "disk").Message.starts_with("系统盘 / : 总计=")) << item(*r, "disk").Message;
  EXPECT_TRUE(item(*r, "disk").Message.ends_with(" | 未检测到额外挂载盘（已跳过）"))
      << item(*r, "disk").Message;

  // The JSON the page gets.
  std::string text = json::encode(*r);
  EXPECT_TRUE(text.starts_with("{\"serverType\":\"cm\",\"serverName\":\"cm (" + labEnv()["LAB_CM_PUBLIC"] +
                               ")\",\"success\":"))
      << text.substr(0, 200);
  EXPECT_NE(text.find(R"("totalItems":19,"passedItems":)"), std::string::npos);
}

TEST_F(PreCheckLab, HostsGiveTheirOwnVerdicts) {
  auto proxy = RunPreCheck(labServer("proxy"));
  ASSERT_TRUE(proxy) << proxy.error().text();
  EXPECT_EQ(item(*proxy, "swap").Status, "warning");
  EXPECT_EQ(item(*proxy, "swap").Message, "Swap未关闭，建议关闭");
  EXPECT_EQ(item(*proxy, "swap").Output, "Total swap: 2097148 KB");
  EXPECT_EQ(item(*proxy, "sudo").Status, "info");
  EXPECT_EQ(item(*proxy, "ulimit").Status, "info");
  EXPECT_EQ(item(*proxy, "ulimit").Output, "not set");
  EXPECT_EQ(item(*proxy, "gui").Message, "系统支持可视化界面");
  // Swap only warns: the server still passes, with at most 18 items passed.
  EXPECT_TRUE(proxy->Success);
  EXPECT_LE(proxy->PassedItems, 18);

  auto sbc = RunPreCheck(labServer("sbc"));
  ASSERT_TRUE(sbc) << sbc.error().text();
  EXPECT_EQ(item(*sbc, "sudo").Status, "info");  // sudo needs quorvel's password there
  EXPECT_EQ(item(*sbc, "sudo").Message, "用户quorvel可能不存在或没有NOPASSWD权限");
  EXPECT_EQ(item(*sbc, "history").Status, "info");
  EXPECT_EQ(item(*sbc, "history").Output, "not set");
  EXPECT_EQ(item(*sbc, "ulimit").Status, "success");
  EXPECT_EQ(item(*sbc, "bandwidth").Message, "speedtest-cli已安装（跳过实际测试）");
  EXPECT_NE(item(*sbc, "disk").Message.find(" | 挂载盘 /data : 总计="), std::string::npos)
      << item(*sbc, "disk").Message;

  // The Hub, through CM: a required check ending in "error" fails the server.
  auto h = RunPreCheck(labServer("hub"));
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->ServerName, "hub ()");
  EXPECT_EQ(item(*h, "locale").Status, "error");
  EXPECT_EQ(item(*h, "locale").Message, "语言环境不是UTF-8编码");
  EXPECT_EQ(item(*h, "locale").Error, "Required UTF-8 locale");
  EXPECT_FALSE(h->Success);
}

// Two runs of one server give the same verdicts; memory and block device figures move between
// runs, every other text is the same.
void expectSameVerdicts(const PreCheckResult& a, const PreCheckResult& b) {
  ASSERT_EQ(b.Items.size(), a.Items.size());
  for (size_t i = 0; i < a.Items.size(); ++i) {
    const PreCheckItem& x = a.Items[i];
    const PreCheckItem& y = b.Items[i];
    EXPECT_EQ(y.ID, static_cast<int>(i) + 1);
    EXPECT_EQ(y.Name, x.Name);
    EXPECT_EQ(y.Status, x.Status) << x.Name << ": " << y.Error;
    EXPECT_EQ(y.Error, x.Error) << x.Name;
    // (block lists every block device of the machine, the other labs' disks too, as they come and go)
    if (x.Name != "memory" && x.Name != "disk" && x.Name != "network" && x.Name != "block") {
      EXPECT_EQ(y.Message, x.Message) << x.Name;
      EXPECT_EQ(y.Output, x.Output) << x.Name;
    }
  }
  EXPECT_EQ(b.PassedItems, a.PassedItems);
  EXPECT_EQ(b.Success, a.Success);
}

PreCheckResult runOn(const ServerConfig& server, Checker::Way way) {
  auto checker = NewChecker(server);
  if (!checker) {
    ADD_FAILURE() << checker.error().text();
    return {};
  }
  return (*checker)->RunAllChecks(way);
}

// On a field lab (LAB_FIELD=1 lab/lab.sh up: banners at every shell start, the operator in Chinese
// on CM and SBC, its sudo asking on the Proxy, accounts with dash, zsh, tcsh and fish), every
// account of every host gets the verdicts the operator gets there, the locale check aside (it reads
// the account's own locale), and those are the quiet lab's (HostsGiveTheirOwnVerdicts holds there).
TEST_F(PreCheckLab, EveryFieldAccountGetsTheOperatorsVerdicts) {
  std::vector<std::string> accounts;
  for (const auto& name : splitBlanks(labEnv()["LAB_FIELD_USERS"])) accounts.emplace_back(name);
  ASSERT_FALSE(accounts.empty()) << "lab.env names the field lab's accounts";
  if (labExec("cm", "id -u " + accounts.front() + " >/dev/null").status != 0)
    GTEST_SKIP() << "not a field lab (LAB_FIELD=1 lab/lab.sh up)";
  for (const char* host : {"cm", "sbc", "proxy", "hub"}) {
    SCOPED_TRACE(host);
    PreCheckResult theOperator = runOn(labServer(host), Checker::Way::OneSession);
    EXPECT_EQ(item(theOperator, "swap").Status, std::string(host) == "proxy" ? "warning" : "success")
        << "the swap check reads figures, not the banner or Chinese rows";
    for (const auto& account : accounts) {
      SCOPED_TRACE(account);
      ServerConfig s = labServer(host);
      s.SSHUser = account;
      PreCheckResult theirs = runOn(s, Checker::Way::OneSession);
      ASSERT_EQ(theirs.Items.size(), theOperator.Items.size());
      for (size_t i = 0; i < theirs.Items.size(); ++i) {
        const PreCheckItem& x = theOperator.Items[i];
        const PreCheckItem& y = theirs.Items[i];
        if (x.Name == "locale" || x.Name == "memory" || x.Name == "disk" || x.Name == "network" ||
            x.Name == "block") {
          EXPECT_EQ(y.Name, x.Name);
          continue;
        }
        EXPECT_EQ(y.Status, x.Status) << x.Name << ": " << y.Error << " / " << y.Output;
        EXPECT_EQ(y.Message, x.Message) << x.Name;
        EXPECT_EQ(y.Output, x.Output) << x.Name;
        EXPECT_EQ(y.Output.find("field lab"), std::string::npos) << x.Name << ": the banner in the output";
      }
    }
  }
}

// The checks as one script on one session give what they give one session each, on every host (the
// Hub through CM), and on a hardened server that allows one session per connection (sshd's
// MaxSessions 1; here a second sshd on CM, started for this test). There the per-check way has its
// channels refused but the first: those checks wait for a free channel, with the same verdicts.
TEST_F(PreCheckLab, OneSessionGivesThePerCheckVerdicts) {
  const int port = 2223;
  const std::string pidFile = "/run/lab/sshd-one-session.pid";
  auto started =
      labExec("cm", "/usr/sbin/sshd -p " + std::to_string(port) + " -o MaxSessions=1 -o PidFile=" + pidFile +
                        " -E /var/log/sshd-one-session.log");
  ASSERT_EQ(started.status, 0) << started.output;
  struct Stop {
    std::string pidFile;
    ~Stop() { labExec("cm", "kill \"$(cat " + pidFile + ")\" && rm -f " + pidFile); }
  } stop{pidFile};

  for (const auto& [name, server] : {std::pair{"cm", labServer("cm")},
                                     {"sbc", labServer("sbc")},
                                     {"proxy", labServer("proxy")},
                                     {"hub", labServer("hub")},
                                     {"cm MaxSessions 1", labServer("cm", port)}}) {
    SCOPED_TRACE(name);
    vorn::testing::TraceCapture trace;
    expectSameVerdicts(runOn(server, Checker::Way::PerCheck), runOn(server, Checker::Way::OneSession));
    EXPECT_EQ(trace.text().find("改为逐项检查"), std::string::npos) << "fell back: " << trace.text();
  }
  // the per-check way did meet the limit: the server's log names the refusals
  EXPECT_NE(labExec("cm", "cat /var/log/sshd-one-session.log").output.find("no more sessions"),
            std::string::npos);
}

TEST_F(PreCheckLab, SeveralServersAtOnceWithOneUnreachable) {
  ServerConfig gone = labServer("sbc");
  gone.SSHPort = 2;  // nothing listens there
  std::map<std::string, ServerConfig> servers = {
      {"orv", labServer("cm")},
      {"proxy-a", labServer("proxy")},
      {"hub-1", labServer("hub")},
      {"dead", gone},
  };
  AllPreCheckResult all = RunPreCheckAll(servers);
  ASSERT_EQ(all.Servers.size(), 4u);
  const PreCheckResult& dead = all.Servers.at("dead");
  EXPECT_EQ(dead.ServerType, "dead");
  EXPECT_EQ(dead.ServerName, "dead (" + labEnv()["LAB_SBC_PUBLIC"] + ")");
  EXPECT_FALSE(dead.Success);
  EXPECT_TRUE(dead.Items.empty());
  EXPECT_EQ(dead.TotalItems, 0);
  EXPECT_EQ(dead.StartTime, "");
  EXPECT_NE(json::encode(dead).find(R"("items":[])"), std::string::npos);
  for (const char* name : {"orv", "proxy-a", "hub-1"}) {
    EXPECT_EQ(all.Servers.at(name).Items.size(), 19u) << name;
    EXPECT_EQ(all.Servers.at(name).ServerType, servers.at(name).Type) << name;
  }
  EXPECT_TRUE(all.Servers.at("orv").Success);
  EXPECT_TRUE(all.Servers.at("proxy-a").Success);
  EXPECT_FALSE(all.Servers.at("hub-1").Success);
  EXPECT_FALSE(all.Success);
  EXPECT_EQ(all.Summary, "2/4 servers passed pre-check");

  AllPreCheckResult none = RunPreCheckAll({});
  EXPECT_TRUE(none.Success);
  EXPECT_TRUE(none.Servers.empty());
  EXPECT_EQ(none.Summary, "0/0 servers passed pre-check");
}

TEST_F(PreCheckLab, UnreachableServerRejectsWithTheThreeTexts) {
  ServerConfig gone = labServer("cm");
  gone.SSHPort = 2;
  auto r = RunPreCheck(gone);
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().text().starts_with("failed to create pre-check checker: failed to create SSH executor: "
                                   "failed to dial: "))
      << r.error().text();
}

// The operations as the page calls them: a record in, the whole result out as JSON.
TEST_F(PreCheckLab, OperationsThroughTheRegistry) {
  App app;
  Registry registry(app);
  LogCapture log;
  ServerConfig cm = labServer("cm");
  Reply one = registry.call("RunPreCheck", std::string_view("[" + json::encode(cm) + "]"));
  ASSERT_TRUE(one.ok()) << one.body;
  auto decoded = json::parse<PreCheckResult>(one.body);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->Items.size(), 19u);
  EXPECT_TRUE(decoded->Success);

  ServerConfig gone = cm;
  gone.SSHPort = 2;
  Reply refused = registry.call("RunPreCheck", std::string_view("[" + json::encode(gone) + "]"));
  EXPECT_EQ(refused.kind, Reply::Kind::Failed);
  EXPECT_TRUE(refused.body.starts_with(
      "failed to create pre-check checker: failed to create SSH executor: failed to dial: "))
      << refused.body;

  Reply all = registry.call("RunPreCheckAll", std::string_view(R"([{"a":)" + json::encode(gone) + "}]"));
  ASSERT_TRUE(all.ok()) << all.body;
  EXPECT_TRUE(all.body.starts_with(
      R"x({"success":false,"servers":{"a":{"serverType":"a","serverName":"a ()x" + cm.PublicIP +
      R"x()","success":false,"totalItems":0,"passedItems":0,"items":[],)x"))
      << all.body;
  EXPECT_TRUE(all.body.ends_with(R"("summary":"0/1 servers passed pre-check"})")) << all.body;
  // Neither operation writes log lines of its own.
  EXPECT_EQ(log.text(), "");
}

}  // namespace
}  // namespace vorn::precheck
