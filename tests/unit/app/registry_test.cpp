// The operation registry: the table and its contracts, refusals before anything runs, answers as
// JSON, Login and the first-start notice.
#include "app/registry.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/detail/registry_impl.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "support/files.hpp"
#include "support/home.hpp"

namespace vorn {
namespace {
using vorn::testing::IsolatedHome;
using vorn::testing::slurp;
using vorn::testing::TempDir;
namespace fs = std::filesystem;
using nlohmann::json;

// Drives the operation registry as its callers do: a name and JSON arguments go in, and a Reply
// with a kind and a body of text comes out. Some tests read the static table, others call the real
// operations, and a few hand the registry a small table of their own to reach cases such as a
// throw or a long pause. The login tests share state through the settings file under an isolated
// home, so there the order of saving and calling matters. Running calls are shared between
// registries, which lets one registry cancel a call that another one runs.
class RegistryTest : public ::testing::Test {
 protected:
  // Declared before the registry, because members are constructed in this order and the registry
  // is built from it.
  App app;
  Registry registry{app};
};

// A lower bound, not the full list: a further operation, such as CheckIPChangeConfig in the answer
// table below, does not fail this test, while a renamed or dropped one does.
TEST_F(RegistryTest, TableHoldsEveryOperationOfThisBuildByExactName) {
  std::set<std::string> names;
  for (const auto& op : Registry::operations()) names.insert(std::string(op.name));
  for (const char* want : {"Greet",
                           "TestSSHConnection",
                           "ExecuteCommand",
                           "GetServerInfo",
                           "TestHubConnectionViaJumphost",
                           "GetDatabaseTables",
                           "ExportConfig",
                           "ImportConfig",
                           "SaveConfigToFile",
                           "LoadConfigFromFile",
                           "ExportValidationReport",
                           "Login",
                           "LoginNotice",
                           "GetPageDefaults",
                           "Logout",
                           "RunPreCheck",
                           "RunPreCheckAll",
                           "ListClusters",
                           "GetCluster",
                           "SaveCluster",
                           "RenameCluster",
                           "DeleteCluster",
                           "GetPasswordKeeping",
                           "RememberPassword",
                           "ForgetPassword",
                           "RememberedPasswords"})
    EXPECT_TRUE(names.count(want)) << want;
  // The set swallows repeats, so its size equals the table's only when each name is there once.
  EXPECT_EQ(names.size(), Registry::operations().size()) << "a name appears twice";
  EXPECT_NE(Registry::find("Greet"), nullptr);
  EXPECT_EQ(Registry::find("greet"), nullptr) << "names are matched with their letter case";
}

// Kinds stand in argument order, one entry for each argument, and are the same words that a
// refusal quotes after "want". An operation without arguments has an empty list.
TEST_F(RegistryTest, ArgumentKindsComeFromTheOperations) {
  EXPECT_EQ(Registry::find("Greet")->kinds, std::vector<std::string>{"text"});
  EXPECT_EQ(Registry::find("ExportConfig")->kinds, std::vector<std::string>{"map of ServerConfig"});
  EXPECT_TRUE(Registry::find("GetDatabaseTables")->kinds.empty());
  EXPECT_EQ(Registry::find("TestHubConnectionViaJumphost")->kinds,
            (std::vector<std::string>{"ServerConfig", "text", "integer", "text", "text"}));
  EXPECT_EQ(Registry::find("ExecuteCommand")->kinds, (std::vector<std::string>{"ServerConfig", "text"}));
  EXPECT_EQ(Registry::find("RunPreCheckAll")->kinds, std::vector<std::string>{"map of ServerConfig"});
}

// The answer kind and whether a call can reject come from the member's return type.
TEST_F(RegistryTest, AnswerKindsAndRejectionsComeFromTheOperations) {
  struct Case {
    const char* name;
    const char* answer;
    // Not to be derived from the answer kind: Greet and ExecuteCommand both answer "text", yet
    // only the second can reject.
    bool rejects;
  };
  const Case cases[] = {
      {"Greet", "text", false},
      {"TestSSHConnection", "SSHTestResult", false},
      {"ExecuteCommand", "text", true},
      {"GetServerInfo", "map of text", true},
      {"GetDatabaseTables", "list of text", false},
      {"RunPreCheck", "PreCheckResult", true},
      {"RunPreCheckAll", "AllPreCheckResult", false},
      {"ExportConfig", "nothing", true},
      {"ImportConfig", "ServerConfigFile or null", true},
      {"LoadConfigFromFile", "text", true},
      {"Login", "LoginResult", true},
      {"LoginNotice", "FirstStartNotice or null", false},
      {"GetPageDefaults", "map of text", false},
      {"Logout", "nothing", true},
      {"CheckIPChangeConfig", "nothing", true},
      {"GetPhaseSteps", "list of PhaseStep", true},
      {"ListClusters", "list of Cluster", true},
      {"GetPasswordKeeping", "PasswordKeeping", false},
      {"RememberedPasswords", "list of text", false},
  };
  for (const auto& c : cases) {
    const Operation* op = Registry::find(c.name);
    // Ends the test on a missing name, before the pointer is followed below.
    ASSERT_NE(op, nullptr) << c.name;
    EXPECT_EQ(op->answer, c.answer) << c.name;
    EXPECT_EQ(op->rejects, c.rejects) << c.name;
  }
  // Goes over the whole table, so an operation that has no row in the cases above still needs an
  // answer kind and a function to run.
  for (const auto& op : Registry::operations()) {
    EXPECT_FALSE(op.answer.empty()) << op.name;
    EXPECT_NE(op.run, nullptr) << op.name;
  }
}

TEST_F(RegistryTest, AnswersAsJson) {
  Reply r = registry.call("Greet", json::array({"x"}));
  ASSERT_TRUE(r.ok()) << r.body;
  // The body is JSON text, so the quotes around the greeting belong to it.
  EXPECT_EQ(r.body, "\"Hello x, It's show time!\"");
  // the record rules of the JSON layer: <, > and & escaped
  EXPECT_EQ(registry.call("Greet", json::array({"<a&b>"})).body,
            "\"Hello \\u003ca\\u0026b\\u003e, It's show time!\"");
  // arguments as JSON text, as browser mode hands them over
  EXPECT_EQ(registry.call("Greet", std::string_view(R"(["y"])")).body, "\"Hello y, It's show time!\"");
}

TEST_F(RegistryTest, GetDatabaseTablesIsStable) {
  // Compared as one string, which fixes the order of the tables as well as their names.
  const std::string want = R"(["cluster","cluster_server_node","cluster_domain_setting","server_info"])";
  for (int i = 0; i < 3; ++i) {
    Reply r = registry.call("GetDatabaseTables", json::array());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.body, want);
  }
}

// Refusals happen before the operation runs: nothing is logged, the kind tells the shells apart.
TEST_F(RegistryTest, RefusesBadCallsWithoutRunningOrLogging) {
  struct Case {
    const char* name;
    // Raw text rather than a json value, so that a case can hold something that does not parse. It
    // is a std::string because the deeply nested case is put together at run time.
    std::string args;
    Reply::Kind kind;
    const char* text;
  };
  // Unknown is for a name the table lacks, even when the arguments would fit, as with greet and
  // ["x"]. Refused is for a known name with unusable arguments. Arguments are numbered from 1, and
  // a fault inside a map is named by its path, as in cm.sshPort. The last case has one outer
  // bracket and 70 inner ones, 71 levels against the 64 allowed.
  const Case cases[] = {
      {"Greet", "[]", Reply::Kind::Refused, "wrong number of arguments for Greet: want 1 (text), got 0"},
      {"Greet", R"(["a","b"])", Reply::Kind::Refused,
       "wrong number of arguments for Greet: want 1 (text), got 2"},
      {"Greet", "[5]", Reply::Kind::Refused,
       "invalid argument 1 of Greet (want text): cannot decode number 5 as string"},
      {"ExportConfig", R"([{"cm":{"sshPort":"22"}}])", Reply::Kind::Refused,
       "invalid argument 1 of ExportConfig (want map of ServerConfig): field cm.sshPort: cannot decode "
       "string as "
       "integer"},
      {"ExportConfig", R"([[1]])", Reply::Kind::Refused,
       "invalid argument 1 of ExportConfig (want map of ServerConfig): cannot decode array as object"},
      {"Greet", R"({"name":"x"})", Reply::Kind::Refused, "the arguments of Greet must be a JSON array"},
      {"Greet", "not json", Reply::Kind::Refused, "the arguments of Greet are not valid JSON"},
      {"NoSuchOperation", "[]", Reply::Kind::Unknown, "unknown operation: NoSuchOperation"},
      {"greet", R"(["x"])", Reply::Kind::Unknown, "unknown operation: greet"},
      {"", "[]", Reply::Kind::Unknown, "unknown operation: "},
      {"ExportConfig", "[" + std::string(70, '[') + std::string(70, ']') + "]", Reply::Kind::Refused,
       "the arguments of ExportConfig are refused: value nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that a stray log line is charged to the call that wrote
    // it.
    LogCapture log;
    Reply r = registry.call(c.name, std::string_view(c.args));
    EXPECT_EQ(r.kind, c.kind) << c.name << " " << c.args;
    EXPECT_EQ(r.body, c.text) << c.name << " " << c.args;
    EXPECT_EQ(log.text(), "") << c.name << " " << c.args;
  }
}

TEST_F(RegistryTest, TextWhereAnIntegerIsWantedIsRefused) {
  LogCapture log;
  // Only the third argument is wrong here: the port is the text "22", and text is not converted to
  // a number even when it holds only digits.
  Reply r =
      registry.call("TestHubConnectionViaJumphost",
                    json::parse(R"([{"publicIP":"198.51.100.10"},"198.18.0.20","22","operator","pw"])"));
  EXPECT_EQ(r.kind, Reply::Kind::Refused);
  EXPECT_EQ(
      r.body,
      "invalid argument 3 of TestHubConnectionViaJumphost (want integer): cannot decode string as integer");
  EXPECT_EQ(log.text(), "");
  // a number with a fraction is no integer either
  r = registry.call("TestHubConnectionViaJumphost",
                    json::parse(R"([{"publicIP":"198.51.100.10"},"198.18.0.20",22.5,"operator","pw"])"));
  // 22.5 is refused rather than cut down to 22.
  EXPECT_EQ(r.kind, Reply::Kind::Refused);
  EXPECT_EQ(log.text(), "");
}

TEST_F(RegistryTest, NullArgumentsLeaveTheValueEmpty) {
  // The null counts as one argument, so the count check passes and the name is decoded as empty
  // text. That leaves nothing between "Hello " and the comma.
  Reply r = registry.call("Greet", json::array({nullptr}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.body, "\"Hello , It's show time!\"");
}

TEST_F(RegistryTest, OperationsWithoutAWindowAnswerTheDialogError) {
  NoDialogContext ctx("no file dialog in browser mode");
  // The operations take their dialogs from the context given at startup, so this must come before
  // the calls.
  app.startup(&ctx);
  // An empty map is a valid argument. The call therefore gets past the checks and fails inside the
  // operation, which is why the kind is Failed and not Refused.
  Reply r = registry.call("ExportConfig", json::parse(R"([{}])"));
  EXPECT_EQ(r.kind, Reply::Kind::Failed);
  EXPECT_EQ(r.body, "failed to show save dialog: no file dialog in browser mode");
  r = registry.call("LoadConfigFromFile", json::array());
  EXPECT_EQ(r.body, "failed to show open dialog: no file dialog in browser mode");
}

// Whatever an operation throws becomes an error reply (and a log line), never a lost call.
TEST(RegistryBoundary, AnythingThrownBecomesAnErrorReply) {
  // One row throws a standard exception and one throws a plain int. The int carries no message, so
  // its reply ends after the operation's name, while the first one's goes on with ": boom".
  const Operation table[] = {
      {"Throws",
       {},
       "nothing",
       true,
       [](App&, const json&, std::string_view) -> Reply { throw std::runtime_error("boom"); }},
      {"ThrowsOther", {}, "nothing", true, [](App&, const json&, std::string_view) -> Reply { throw 42; }},
      operation<&App::Greet>("Fine"),
  };
  App app;
  Registry registry(app, table);
  LogCapture log;
  Reply r = registry.call("Throws", json::array());
  EXPECT_EQ(r.kind, Reply::Kind::Failed);
  EXPECT_EQ(r.body, "internal error in Throws: boom");
  r = registry.call("ThrowsOther", json::array());
  EXPECT_EQ(r.kind, Reply::Kind::Failed);
  EXPECT_EQ(r.body, "internal error in ThrowsOther");
  EXPECT_NE(log.text().find("[App] ✗ Throws: internal error: boom"), std::string::npos) << log.text();
  // The same registry keeps answering after two calls that threw.
  EXPECT_EQ(registry.call("Fine", json::array({"z"})).body, "\"Hello z, It's show time!\"");
  // The row "Fine" runs App::Greet, but a call is looked up by the row's name, so "Greet" is
  // unknown to this table.
  EXPECT_EQ(registry.call("Greet", json::array({"z"})).kind, Reply::Kind::Unknown) << "only its own table";
  // A call that left by an exception must be counted out too, or the number would stay above zero
  // for the rest of the process.
  EXPECT_EQ(Registry::callsInFlight(), 0u);
}

TEST(RegistryBoundary, CallsInFlightCountsRunningCalls) {
  const Operation table[] = {
      {"Count",
       {},
       "text",
       false,
       [](App&, const json&, std::string_view) {
         // Read from inside the operation, so the call counts itself and the body is "1". The
         // count is static and covers the whole process, so the test relies on no other call
         // running at the same time.
         return Reply{Reply::Kind::Ok, std::to_string(Registry::callsInFlight())};
       }},
  };
  App app;
  Registry registry(app, table);
  EXPECT_EQ(Registry::callsInFlight(), 0u);
  EXPECT_EQ(registry.call("Count", json::array()).body, "1");
  EXPECT_EQ(Registry::callsInFlight(), 0u);
}

TEST(Lifecycle, StartupDomReadyShutdownLogTheirLines) {
  App app;
  NoDialogContext ctx("none");
  LogCapture log;
  app.startup(&ctx);
  app.domReady(&ctx);
  // A second page load within the same run, which must log its line again.
  app.domReady(&ctx);
  app.shutdown(&ctx);
  std::string text = log.text();
  // Gives the first occurrence, so the order checks at the end compare where each line first
  // appears.
  auto at = [&](const char* s) { return text.find(s); };
  ASSERT_NE(at("=== 应用启动 ===\n"), std::string::npos);
  ASSERT_NE(at("=== 前端资源加载完成 ===\n"), std::string::npos);
  // Starting one byte after the first match leaves only a later one to be found. The assertion
  // above is needed for this: npos + 1 would wrap to 0 and the search would find the first line
  // again.
  EXPECT_NE(text.find("=== 前端资源加载完成 ===", at("=== 前端资源加载完成 ===") + 1), std::string::npos)
      << "every page load logs again";
  ASSERT_NE(at("=== 正在关闭应用，清理资源 ===\n"), std::string::npos);
  ASSERT_NE(at("=== 资源清理完成 ===\n"), std::string::npos);
  // The order is checked within each pair only: start before page load, and closing before cleaned
  // up.
  EXPECT_LT(at("应用启动"), at("前端资源加载完成"));
  EXPECT_LT(at("正在关闭应用"), at("资源清理完成"));
}

class LoginTest : public ::testing::Test {
 protected:
  // Runs after the members below are constructed, so the isolated home is already in place when
  // the accounts are saved. Two accounts with different roles let a test tell whose role came
  // back.
  void SetUp() override {
    Settings s;
    ASSERT_TRUE(s.setAccount("admin", "right & $afe", "admin"));
    ASSERT_TRUE(s.setAccount("ops", "other", "user"));
    ASSERT_TRUE(s.save());
  }
  // Comes first so that it outlives the app and the registry, which are destroyed before it.
  IsolatedHome home{"vorn-registry-test"};
  App app;
  Registry registry{app};
};

TEST_F(LoginTest, AnswersTheRoleOrOneRefusalForAnyMismatch) {
  LogCapture log;
  EXPECT_EQ(registry.call("Login", json::array({"admin", "right & $afe"})).body, R"({"role":"admin"})");
  EXPECT_EQ(registry.call("Login", json::array({"ops", "other"})).body, R"({"role":"user"})");
  // Three different mismatches: a known name with a wrong password, an unknown name with a
  // password that exists, and a known name with another account's password. All must give the same
  // text, so the reply does not tell which part was wrong.
  Reply wrong = registry.call("Login", json::array({"admin", "wrong"}));
  Reply unknown = registry.call("Login", json::array({"nobody", "right & $afe"}));
  Reply otherUsersPassword = registry.call("Login", json::array({"ops", "right & $afe"}));
  for (const Reply& r : {wrong, unknown, otherUsersPassword}) {
    EXPECT_EQ(r.kind, Reply::Kind::Failed);
    EXPECT_EQ(r.body, "invalid username or password");
  }
  // Looks for this one password only. It was sent both in a login that succeeded and in two that
  // failed.
  EXPECT_EQ(log.text().find("right & $afe"), std::string::npos) << "a password reached the log";
}

TEST_F(LoginTest, SeesAccountsChangedWhileRunning) {
  EXPECT_FALSE(registry.call("Login", json::array({"late", "pw"})).ok());
  // Loads, adds and saves, so the accounts from SetUp are kept. The app and registry stay the same
  // objects, so the next login succeeds only if it looks at the file again.
  auto s = Settings::load();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->setAccount("late", "pw", "user"));
  ASSERT_TRUE(s->save());
  EXPECT_EQ(registry.call("Login", json::array({"late", "pw"})).body, R"({"role":"user"})");
}

// A settings file that cannot be read is its own error, never taken for a wrong password.
TEST_F(LoginTest, UnreadableSettingsAreNotAWrongPassword) {
  // Three ways to be unreadable: no JSON at all, JSON of the wrong type, and an account entry that
  // has only a name.
  const std::string corrupt[] = {"{not json", "[]", R"({"accounts":[{"name":"admin"}]})"};
  for (const auto& content : corrupt) {
    { std::ofstream(settingsPath(), std::ios::trunc) << content; }
    // The right password for admin, so the failure can come only from the settings.
    Reply r = registry.call("Login", json::array({"admin", "right & $afe"}));
    EXPECT_EQ(r.kind, Reply::Kind::Failed) << content;
    EXPECT_TRUE(r.body.starts_with("cannot read the settings: read " + settingsPath().string() + ": "))
        << content << " -> " << r.body;
  }
  fs::remove(settingsPath());
  // A folder in the file's place makes the reading itself fail, rather than the parsing. Only the
  // start of the message is compared here.
  fs::create_directory(settingsPath());
  Reply r = registry.call("Login", json::array({"admin", "right & $afe"}));
  EXPECT_TRUE(r.body.starts_with("cannot read the settings: ")) << r.body;
}

class LoginNoticeTest : public ::testing::Test {
 protected:
  // The reply's raw JSON: "null" when there is nothing to show, otherwise an object that names the
  // file.
  std::string notice() { return registry.call("LoginNotice", json::array()).body; }
  std::string firstPassword() {
    std::string text = slurp(initialPasswordPath());
    auto at = text.find("password: ");
    // The label is 10 characters long, and the value runs to the end of its line. For "password:
    // abc\n" with the label at 0, the newline is at 13 and the length is 13 - 0 - 10 = 3. Without
    // a newline the length is huge and substr stops at the end of the text. Without the label the
    // result is empty.
    return at == std::string::npos ? "" : text.substr(at + 10, text.find('\n', at) - at - 10);
  }
  IsolatedHome home{"vorn-notice-test"};
  App app;
  Registry registry{app};
};

TEST_F(LoginNoticeTest, NamesThePasswordFileUntilTheFirstLogin) {
  EXPECT_EQ(notice(), "null") << "no settings, no file";
  auto created = ensureFirstAccount();
  // Two checks: that the call succeeded, and that it reports having made the account. A later call
  // can succeed without making one.
  ASSERT_TRUE(created && *created);
  const std::string want =
      json({{"initialPasswordFile", (home.config() / "vorn" / "initial-admin-password").string()}}).dump();
  EXPECT_EQ(notice(), want);
  // a failed attempt changes nothing
  EXPECT_EQ(registry.call("Login", json::array({"admin", "wrong"})).body, "invalid username or password");
  EXPECT_EQ(notice(), want);

  // The refused attempt above must not have set the stored mark. A successful login sets it.
  ASSERT_TRUE(Settings::load()->firstLoginDone() == false);
  // The password is read from the file, so the file must still be there at this point.
  EXPECT_EQ(registry.call("Login", json::array({"admin", firstPassword()})).body, R"({"role":"admin"})");
  EXPECT_EQ(notice(), "null");
  EXPECT_TRUE(fs::exists(initialPasswordPath())) << "the file stays for the operator";
  // recording the login kept the accounts, the stored password and the private mode
  auto s = Settings::load();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->firstLoginDone());
  // verify gives the account's role, here "admin", which shows that the stored password survived
  // the rewrite of the settings.
  EXPECT_EQ(s->verify("admin", firstPassword()), std::optional<std::string>("admin"));
  // Exactly mode 0600: read and write for the owner, nothing for anyone else.
  EXPECT_EQ(fs::status(settingsPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // a later start with the file still there shows nothing either
  App again;
  // A new App has no memory of the login, so "null" here must come from the mark in the saved
  // settings, although the password file still exists.
  EXPECT_EQ(Registry(again).call("LoginNotice", json::array()).body, "null");
}

// The settings' page defaults as they are stored; none while the settings cannot be read.
TEST_F(LoginNoticeTest, PageDefaultsComeFromTheSettings) {
  auto defaults = [&] { return registry.call("GetPageDefaults", json::array()).body; };
  EXPECT_EQ(defaults(), "{}") << "no settings";
  Settings s;
  s.setPageDefault("hubExpansionConfig", R"({"orvHost":"198.51.100.10"})");
  s.setPageDefault("theme", "dark");
  ASSERT_TRUE(s.save());
  // Values are stored as text. One that is itself JSON comes back as a string with its quotes
  // escaped, not as a nested object.
  EXPECT_EQ(defaults(), R"({"hubExpansionConfig":"{\"orvHost\":\"198.51.100.10\"}","theme":"dark"})");
  { std::ofstream(settingsPath(), std::ios::trunc) << "{not json"; }
  // Unreadable settings give the same empty object as missing ones, not an error.
  EXPECT_EQ(defaults(), "{}");
}

TEST_F(LoginNoticeTest, NothingWithoutTheFileOrWithUnreadableSettings) {
  ASSERT_TRUE(ensureFirstAccount());
  fs::remove(initialPasswordPath());
  EXPECT_EQ(notice(), "null") << "file removed";
  ASSERT_TRUE(ensureFirstAccount());  // the account exists: no new file
  EXPECT_FALSE(fs::exists(initialPasswordPath()));

  // A second, empty config folder gives a fresh start, since the first one already has its account
  // and would get no new password file.
  TempDir other{"vorn-notice-test"};
  ::setenv("XDG_CONFIG_HOME", other.path.c_str(), 1);
  // Creates both the settings and the password file. Only the settings are then spoiled, so the
  // "null" below is not caused by a missing file.
  ASSERT_TRUE(ensureFirstAccount());
  { std::ofstream(settingsPath(), std::ios::trunc) << "{not json"; }
  EXPECT_EQ(notice(), "null") << "settings unreadable";
}

// A followed call: its events go to its sink, CancelCall ends it (by the caller that made it only),
// and it then answers the cancelled error whatever the operation itself answered. The operation
// stands for any long one: output, then a planned pause that only a cancel cuts short.
TEST(FollowedCall, EventsGoToTheSinkAndCancelCallEndsIt) {
  static const Operation rows[] = {{"Long",
                                    {},
                                    "text",
                                    false,
                                    [](App&, const json&, std::string_view) {
                                      // There is a current call only when the registry was given
                                      // an id, hence the check for null.
                                      if (Call* c = currentCall()) c->output(false, "started\n");
                                      // Announces itself with a countdown event and returns true
                                      // when a cancel ended it. With a full hour to wait, the test
                                      // can finish only through a cancel.
                                      bool cancelled = pauseFor(std::chrono::hours(1), "等待");
                                      return Reply{Reply::Kind::Ok, cancelled ? "\"cut\"" : "\"slept\""};
                                    },
                                    {}}};
  App app;
  // The first registry knows only "Long", while the second has the program's own table with
  // CancelCall. The cancel still arrives, because running calls are not kept per registry.
  Registry table(app, rows), program(app);
  const std::string id = "00112233445566778899aabbccddeeff";
  // The sink runs on the thread of the call while the test reads the events, so both take this
  // lock.
  std::mutex mu;
  std::vector<std::string> events;
  CallOptions options{id, "page-a", [&](const std::string& e) {
                        std::lock_guard lock(mu);
                        events.push_back(e);
                      }};
  auto answer = std::async(std::launch::async, [&] { return table.call("Long", json::array(), options); });

  auto cancel = [&](const char* caller) {
    // Carries a caller but no id, so the cancelling call is not a followed call itself.
    return program.call("CancelCall", json::array({id}), CallOptions{.caller = caller}).body;
  };
  // wait until it runs (its first event), then the wrong page, then the right one
  for (;;) {
    std::lock_guard lock(mu);
    // One event is the output and the other the countdown of the pause, so by now the operation
    // has got as far as pausing.
    if (events.size() >= 2) break;
  }
  EXPECT_EQ(table.call("Long", json::array(), options).kind, Reply::Kind::Refused) << "the same id twice";
  EXPECT_EQ(cancel("page-b"), "false");
  EXPECT_EQ(cancel("page-a"), "true");
  // Waits for the call to end, after which nothing adds events and they can be read without the
  // lock.
  Reply r = answer.get();
  // The operation itself returned Ok with "cut". The cancel replaces both the kind and the body.
  EXPECT_EQ(r.kind, Reply::Kind::Failed);
  EXPECT_EQ(r.body, "操作已取消");
  EXPECT_EQ(cancel("page-a"), "false") << "it has answered";
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(json::parse(events[0])["text"], "started\n");
  EXPECT_EQ(json::parse(events[1])["type"], "countdown");

  // an id without a sink: no events, and still cancellable; an id that is no call id is refused
  events.clear();
  // Without a sink nothing tells when the call has begun, so this thread keeps trying until a
  // cancel succeeds. It has to be started first, because the call below blocks until then.
  std::thread([&] {
    while (!RunningCalls::cancel(id, "")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }).detach();
  Reply plain = table.call("Long", json::array({}), CallOptions{id, "", {}});
  EXPECT_EQ(plain.body, "操作已取消") << "a followed call without a sink can still be cancelled";
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(table.call("Long", json::array(), CallOptions{"not-hex", "", {}}).kind, Reply::Kind::Refused);
}

}  // namespace
}  // namespace vorn
