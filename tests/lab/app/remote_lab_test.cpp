// The connection and command operations through the registry (as the page calls them), against the
// lab's real servers: answers, refusals and the log lines each operation writes.
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/registry.hpp"
#include "core/log.hpp"
#include "precheck/checker.hpp"
#include "ssh/executor.hpp"
#include "support/home.hpp"
#include "support/lab.hpp"

namespace vorn {
namespace {
using nlohmann::json;
using vorn::testing::labEnv;
using vorn::testing::labExec;

// Socket descriptors this process holds: a connection left open shows here.
int openSockets() {
  // The count is only good for comparison: tests take it before and after their calls, so sockets
  // that were already open cancel out.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // The error_code form skips a descriptor that can't be read, such as one closed since the
    // listing, where the throwing form would end the test.
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // A socket's link reads "socket:[inode]"; files, pipes and the descriptor of this directory
    // listing have other targets and are not counted.
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test gets a fresh App and Registry, while the isolated home lasts for the whole suite. The
// derived fixtures inherit the suite functions too, so each of those suites sets up a home of its
// own.
class RemoteOps : public ::testing::Test {
 protected:
  // known hosts of the tests' own, not the workstation's
  static void SetUpTestSuite() { home_.emplace("vorn-app-lab"); }
  static void TearDownTestSuite() { home_.reset(); }

  // Builds the server object the operations take as an argument. It is a new value on each call,
  // so a test can spoil one field of its copy (port or password) and leave the others valid.
  static json server(const std::string& type, const std::string& ip) {
    return {{"type", type},
            {"publicIP", ip},
            {"sshPort", 22},
            {"sshUser", labEnv().user()},
            {"sshPassword", labEnv().password()}};
  }
  static json cm() { return server("cm", labEnv()["LAB_CM_PUBLIC"]); }
  static std::string cmIP() { return labEnv()["LAB_CM_PUBLIC"]; }
  static std::string hubIP() { return labEnv()["LAB_HUB_INTERNAL"]; }

  // The arguments are a JSON array matched by position, so a single server still has to be wrapped
  // in json::array.
  Reply call(const char* name, json args) { return registry.call(name, args); }

  App app;
  // Built from app, so it must stay declared after it: members are constructed in this order and
  // destroyed in reverse.
  Registry registry{app};
  static inline std::optional<vorn::testing::IsolatedHome> home_;
};

// Runs without VORN_REQUIRE_LAB, since the only machine it dials is this one.
TEST_F(RemoteOps, GetServerInfoOnAnUnreachableServerRejects) {
  // nothing listens on port 1 of this machine: the connection is refused at once
  LogCapture log;
  json unreachable = server("cm", "127.0.0.1");
  unreachable["sshPort"] = 1;
  Reply r = call("GetServerInfo", json::array({unreachable}));
  EXPECT_EQ(r.kind, Reply::Kind::Failed);
  EXPECT_TRUE(r.body.starts_with("failed to create SSH executor: ")) << r.body;
  EXPECT_TRUE(contains(log.text(), ": [SSH] 获取服务器信息: 127.0.0.1\n")) << log.text();
  EXPECT_TRUE(contains(log.text(), ": [SSH] ✗ 创建SSH执行器失败: ")) << log.text();
  EXPECT_FALSE(contains(log.text(), "failed to create SSH executor"))
      << "the log line carries the cause alone";
}

TEST_F(RemoteOps, TestSSHConnection) {
  VORN_REQUIRE_LAB();
  // Taken before the first call, so that both the successful and the failed connection below must
  // have closed their sockets by the end.
  int before = openSockets();
  LogCapture log;
  Reply ok = call("TestSSHConnection", json::array({cm()}));
  ASSERT_TRUE(ok.ok()) << ok.body;
  json result = json::parse(ok.body);
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["message"], "SSH connection successful");
  EXPECT_TRUE(contains(log.text(), ": [SSH] 测试SSH连接: " + cmIP() + ":22\n")) << log.text();
  EXPECT_TRUE(contains(log.text(), ": [SSH] ✓ 连接成功: " + cmIP() + "\n")) << log.text();

  json wrong = cm();
  wrong["sshPassword"] = "wrong password";
  Reply bad = call("TestSSHConnection", json::array({wrong}));
  ASSERT_TRUE(bad.ok()) << "a failed test is an answer, not a rejection";
  json badResult = json::parse(bad.body);
  EXPECT_EQ(badResult["success"], false);
  // A missing "error" gives an empty string and fails the next check rather than throwing. The
  // same text is then looked for in the log line, which ties the answer and the log to one cause.
  std::string error = badResult.value("error", "");
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(contains(log.text(), ": [SSH] ✗ 连接失败: " + cmIP() + " - " + error + "\n")) << log.text();
  // The capture spans both calls, so this covers the login that succeeded with the real password
  // as well as the refused one.
  EXPECT_FALSE(contains(log.text(), labEnv().password())) << "the password reached the log";
  EXPECT_EQ(openSockets(), before) << "a connection was left open";
}

TEST_F(RemoteOps, ExecuteCommandAnswersOutputAndLogsTheMaskedCommand) {
  VORN_REQUIRE_LAB();
  LogCapture log;
  // the database client's password option and the login password itself are hidden in the log
  std::string command = "echo hello; true -pS3cret; echo \"" + labEnv().password() + "\" >/dev/null";
  // Only "hello" can come back: true ignores its arguments, and the second echo writes to
  // /dev/null. The two secrets are there just to pass through the logging.
  Reply r = call("ExecuteCommand", json::array({cm(), command}));
  ASSERT_TRUE(r.ok()) << r.body;
  // The body is JSON text, so the output arrives quoted, and the line end that echo wrote is kept
  // as an escaped \n.
  EXPECT_EQ(r.body, "\"hello\\n\"");
  // The two secrets are masked differently: the option keeps its -p and gets six stars, the login
  // password becomes three. The rest of the command must stay readable.
  EXPECT_TRUE(contains(
      log.text(), ": [SSH] 执行命令: " + cmIP() + " - echo hello; true -p******; echo \"***\" >/dev/null\n"))
      << log.text();
  EXPECT_TRUE(contains(log.text(), ": [SSH] ✓ 命令执行成功\n")) << log.text();
  EXPECT_FALSE(contains(log.text(), "S3cret"));
  EXPECT_FALSE(contains(log.text(), labEnv().password()));
}

TEST_F(RemoteOps, AFailingCommandRejectsWithItsStandardErrorOnly) {
  VORN_REQUIRE_LAB();
  int before = openSockets();
  LogCapture log;
  // Writes to both streams before exiting with 3, so the checks can tell which stream the error
  // text was taken from. Unlike a failed connection test, a failed command is a rejection.
  Reply r = call("ExecuteCommand", json::array({cm(), "echo visible-out; echo visible-err >&2; exit 3"}));
  EXPECT_EQ(r.kind, Reply::Kind::Failed);
  EXPECT_TRUE(contains(r.body, ", stderr: visible-err")) << r.body;
  EXPECT_FALSE(contains(r.body, "visible-out")) << "standard output reached the page: " << r.body;
  EXPECT_TRUE(contains(log.text(), ": [SSH] ✗ 命令执行失败: " + r.body)) << log.text();
  EXPECT_EQ(openSockets(), before) << "a connection was left open";
}

TEST_F(RemoteOps, GetServerInfoAnswersTheHostInformation) {
  VORN_REQUIRE_LAB();
  LogCapture log;
  Reply r = call("GetServerInfo", json::array({cm()}));
  ASSERT_TRUE(r.ok()) << r.body;
  json info = json::parse(r.body);
  // Asked of the server by another route than the operation under test, and compared untrimmed:
  // the answer keeps the line end that hostname prints.
  std::string hostname = labExec("cm", "hostname").output;
  EXPECT_EQ(info.value("hostname", ""), hostname);
  // Only presence is checked for these two, as their values depend on the host. Presence does mean
  // something: a query that failed is left out of the answer.
  EXPECT_TRUE(info.contains("os"));
  EXPECT_TRUE(info.contains("kernel"));
  EXPECT_TRUE(contains(log.text(), ": [SSH] 获取服务器信息: " + cmIP() + "\n"));
  EXPECT_TRUE(contains(log.text(), ": [SSH] ✓ 获取服务器信息成功\n")) << log.text();
}

class HubViaJumphost : public RemoteOps {
 protected:
  // Both hops use the same user, but each password can be set alone: the ORV one inside the server
  // object, the Hub one as the last argument. That lets a test break either hop by itself.
  Reply test(json orv, std::int64_t port, const std::string& hubPassword) {
    return call("TestHubConnectionViaJumphost",
                json::array({orv, hubIP(), port, labEnv().user(), hubPassword}));
  }
  // The closing line end is part of the match: without it, the line expected for port 2 would also
  // be found in one for port 22.
  std::string beforeLine(std::int64_t port) {
    return ": [Hub] 通过ORV跳板机测试Hub连接: ORV=" + cmIP() + ", Hub=" + hubIP() + ":" +
           std::to_string(port) + "\n";
  }
};

TEST_F(HubViaJumphost, ConnectsThroughTheOrvServer) {
  VORN_REQUIRE_LAB();
  int before = openSockets();
  LogCapture log;
  Reply r = test(cm(), 22, labEnv().password());
  ASSERT_TRUE(r.ok()) << r.body;
  json result = json::parse(r.body);
  std::string hostname = labExec("hub", "hostname").output;  // with its line end, as received
  // With an empty name the log check below would pass on its fixed prefix alone, so the test stops
  // here.
  ASSERT_FALSE(hostname.empty());
  EXPECT_EQ(result["success"], true);
  EXPECT_EQ(result["message"], "Connected! Host: " + hostname);
  EXPECT_EQ(result["details"], "Hostname: " + hostname);
  EXPECT_FALSE(result.contains("error"));
  EXPECT_TRUE(contains(log.text(), beforeLine(22))) << log.text();
  // No "\n" is added here because hostname already ends with one.
  EXPECT_TRUE(contains(log.text(), ": [Hub] ✓ Hub连接测试成功: " + hostname)) << log.text();
  EXPECT_EQ(openSockets(), before) << "a connection was left open";
}

TEST_F(HubViaJumphost, ARefusedHubPortSaysSo) {
  VORN_REQUIRE_LAB();
  int before = openSockets();
  LogCapture log;
  Reply r = test(cm(), 2, labEnv().password());  // nothing listens on port 2 of the Hub
  ASSERT_TRUE(r.ok()) << "a failed test is an answer, not a rejection: " << r.body;
  json result = json::parse(r.body);
  EXPECT_EQ(result["success"], false);
  // "message" is the advice chosen for the reader, "error" the underlying cause. Here the cause
  // shows that the first hop worked and the dial from it to the Hub failed.
  EXPECT_EQ(result["message"],
            "Connection refused: check that the Hub SSH port is open and reachable from ORV")
      << result.dump();
  std::string error = result.value("error", "");
  EXPECT_TRUE(error.starts_with("failed to dial target " + hubIP() + ":2 through jumphost")) << error;
  EXPECT_TRUE(contains(log.text(), beforeLine(2))) << log.text();
  EXPECT_TRUE(contains(log.text(), ": [Hub] ✗ 跳板机连接失败: " + error + "\n")) << log.text();
  EXPECT_EQ(openSockets(), before) << "a connection was left open";
}

TEST_F(HubViaJumphost, WrongPasswordsAnswerOneOfTheFourMessages) {
  VORN_REQUIRE_LAB();
  const std::string messages[] = {
      "Connection refused: check that the Hub SSH port is open and reachable from ORV",
      "No route to host: check the Hub internal IP address",
      "Authentication failed: check Hub SSH credentials",
      "Connection failed: unable to reach Hub via jumphost",
  };
  // Which of the four is given is left open; the prefix of "error" is what pins down the hop that
  // failed, the jumphost in the first call and the target in the second.
  auto isOneOfThem = [&](const std::string& m) {
    for (const auto& x : messages)
      if (m == x) return true;
    return false;
  };
  int before = openSockets();
  json wrongOrv = cm();
  wrongOrv["sshPassword"] = "not the password";
  LogCapture log;
  Reply r = test(wrongOrv, 22, labEnv().password());
  ASSERT_TRUE(r.ok()) << r.body;
  json result = json::parse(r.body);
  EXPECT_EQ(result["success"], false);
  EXPECT_TRUE(isOneOfThem(result["message"])) << result.dump();
  EXPECT_TRUE(result.value("error", "").starts_with("failed to connect to jumphost ")) << result.dump();
  EXPECT_TRUE(contains(log.text(), ": [Hub] ✗ 跳板机连接失败: ")) << log.text();

  Reply hub = test(cm(), 22, "not the hub password");
  ASSERT_TRUE(hub.ok()) << hub.body;
  json hubResult = json::parse(hub.body);
  EXPECT_EQ(hubResult["success"], false);
  EXPECT_TRUE(isOneOfThem(hubResult["message"])) << hubResult.dump();
  EXPECT_TRUE(hubResult.value("error", "").starts_with("failed to create SSH connection to target: "))
      << hubResult.dump();
  EXPECT_FALSE(contains(log.text(), labEnv().password())) << "a password reached the log";
  EXPECT_EQ(openSockets(), before) << "a connection was left open";
}

// Every remote command has a time limit. The operator's command that hangs is ended at its limit,
// with what it started, and the error says the limit; the toolkit's own commands (connection tests,
// host information, pre-check) answer at theirs instead of waiting.
class RemoteLimits : public RemoteOps {
 protected:
  // The limits are set through free functions and outlive the fixture, so they are saved here and
  // put back in TearDown, which runs even after a failed ASSERT. Otherwise a 1 ms limit would
  // carry over into later tests.
  void SetUp() override { saved_ = ssh::limits(); }
  void TearDown() override { ssh::setLimits(saved_); }
  ssh::Limits saved_;
};

TEST_F(RemoteLimits, AHangingCommandEndsAtItsLimitWithNothingLeft) {
  VORN_REQUIRE_LAB();
  using namespace std::chrono_literals;
  // Starting from the saved limits changes just the one under test.
  auto l = saved_;
  l.command = 1500ms;
  ssh::setLimits(l);
  // The process id makes the sleeps recognisable: with pid 4242 the command runs "sleep 311.4242",
  // a valid fractional duration that a leftover from another run would hardly share.
  std::string tag = std::to_string(::getpid());
  auto start = std::chrono::steady_clock::now();
  // One sleep goes to the background and one stays in front, so ending only the foreground process
  // would leave the other to be found below.
  Reply r = call("ExecuteCommand", json::array({cm(), "sleep 311." + tag + " & sleep 312." + tag}));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.kind, Reply::Kind::Failed);
  EXPECT_EQ(r.body, "command timeout after 1.5s");
  // Far below the 311 seconds of the shorter sleep, yet roomy enough for connecting and for the
  // 1.5 s limit itself.
  EXPECT_LT(took, 10s);
  std::string left;
  // The processes may take a moment to disappear: up to 20 looks, 100 ms apart, before a survivor
  // counts as a failure.
  for (int i = 0; i < 20; ++i) {
    // The brackets keep pgrep from finding the shell that runs it: "[s]leep" matches "sleep" but
    // not its own spelling. pgrep exits with 1 when nothing matches, hence the "|| true".
    left = labExec("cm", "pgrep -af '[s]leep 31[12]." + tag + "' || true").output;
    if (left.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "") << "the command still runs on the server";
}

TEST_F(RemoteLimits, ConnectionTestsAndPreCheckAnswerAtTheirLimits) {
  VORN_REQUIRE_LAB();
  using namespace std::chrono_literals;
  // limits no command can meet: each operation must answer with the limit, not wait
  auto l = saved_;
  l.connectionTest = 1ms;
  l.preCheck = 2ms;
  ssh::setLimits(l);

  json test = json::parse(call("TestSSHConnection", json::array({cm()})).body);
  EXPECT_EQ(test["success"], false);
  EXPECT_EQ(test["error"], "command timeout after 1ms");

  Reply hub = call("TestHubConnectionViaJumphost",
                   json::array({cm(), hubIP(), 22, labEnv().user(), labEnv().password()}));
  ASSERT_TRUE(hub.ok()) << hub.body;
  EXPECT_EQ(json::parse(hub.body)["error"], "command timeout after 1ms");

  // host information leaves out what failed: nothing here
  Reply info = call("GetServerInfo", json::array({cm()}));
  ASSERT_TRUE(info.ok()) << info.body;
  EXPECT_EQ(info.body, "{}");

  auto checked = precheck::RunPreCheck(vorn::testing::labServer("cm"));
  ASSERT_TRUE(checked) << checked.error().text();
  ASSERT_EQ(checked->Items.size(), 19u);
  // The checks run as one script: their limit counts from each check's own start on the server,
  // where a check of shell builtins alone (or one whose program is missing) can end within 2 ms;
  // most of those that run programs meet it (12 or 13 of the 19 here).
  int timedOut = 0;
  for (const auto& item : checked->Items)
    if (item.Error.find("command timeout after 2ms") != std::string::npos) ++timedOut;
  EXPECT_GE(timedOut, 5);

  // One session per check: the limit also holds each session's start, which no check can meet.
  // A check that reads its verdict from the output gives its own error on none; the rest say the limit.
  auto checker = precheck::NewChecker(vorn::testing::labServer("cm"));
  ASSERT_TRUE(checker) << checker.error().text();
  PreCheckResult perCheck = (*checker)->RunAllChecks(precheck::Checker::Way::PerCheck);
  ASSERT_EQ(perCheck.Items.size(), 19u);
  timedOut = 0;
  for (const auto& item : perCheck.Items) {
    EXPECT_NE(item.Status, "success") << item.Name;
    if (item.Error.find("command timeout after 2ms") != std::string::npos) ++timedOut;
  }
  EXPECT_GE(timedOut, 10);
}

TEST_F(RemoteLimits, OutputOverTheLimitEndsTheCommand) {
  VORN_REQUIRE_LAB();
  using namespace std::chrono_literals;
  auto l = saved_;
  // Low enough that yes passes it quickly, and the second command below is sized to it.
  l.outputLimit = 100000;
  ssh::setLimits(l);
  std::string tag = std::to_string(::getpid());
  // a runaway writer: without the limit it would fill the workstation's memory
  Reply r = call("ExecuteCommand", json::array({cm(), "yes vorn-flood-" + tag + "; sleep 315." + tag}));
  EXPECT_EQ(r.kind, Reply::Kind::Failed);
  EXPECT_TRUE(contains(r.body, "command output over 100000 bytes: the command was ended")) << r.body;
  std::string left;
  for (int i = 0; i < 20; ++i) {
    // Looks for the writer and for the sleep after it: if only yes were ended, the shell would go
    // on to the sleep and the command would still be alive.
    left = labExec("cm", "pgrep -af '[v]orn-flood-" + tag + "|[s]leep 315." + tag + "' || true").output;
    if (left.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "") << "the command still runs on the server";

  // output within the limit is whole
  Reply ok = call("ExecuteCommand", json::array({cm(), "head -c 99999 /dev/zero | tr '\\0' x"}));
  ASSERT_TRUE(ok.ok()) << ok.body;
  // 99999 bytes is one below the limit of 100000, so nothing may be cut. head adds no line end,
  // and tr turns the zero bytes into letters that can be compared plainly once the JSON is parsed.
  EXPECT_EQ(json::parse(ok.body).get<std::string>(), std::string(99999, 'x'));
}

}  // namespace
}  // namespace vorn
