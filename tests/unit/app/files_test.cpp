// The five file operations, with the shell's dialogs replaced by a double that answers a path, a
// cancel or a failure, and records what it was asked.
#include "app/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/registry.hpp"
#include "core/log.hpp"
#include "support/files.hpp"

namespace vorn {
namespace {
using vorn::testing::slurp;
using vorn::testing::TempDir;
namespace fs = std::filesystem;
using nlohmann::json;

// Runs the export, import, save, load and report operations against real files in a fresh folder,
// with the dialogs answered by the test. A test first sets the answer, through choose() for a path
// or directly for a cancel or a failure, and then calls either the App member, to see the typed
// result, or the registry, to see the JSON reply. SetUp must have handed the dialogs to App by
// then. Files are checked by content and by permission bits. The tests outside the fixture call
// the files functions directly with fixed input, so they depend on neither dialogs nor the clock.
void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

unsigned mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // st_mode also holds the file type; the mask leaves the nine permission bits, so a regular file
  // of mode 0600 compares equal to 0600.
  return st.st_mode & 0777;
}

// One answer serves both kinds of dialog: a path is a choice, an empty text a cancel, and an error
// a dialog that could not be shown. The options are recorded before the answer is given, so
// cancelled and failed dialogs can be inspected too.
class FakeDialogs : public ShellContext {
 public:
  Result<std::string> answer = std::string();                // what every dialog answers
  std::vector<std::pair<std::string, DialogOptions>> asked;  // ("save"|"open", options)

  Result<std::string> SaveFileDialog(const DialogOptions& o) override {
    asked.emplace_back("save", o);
    return answer;
  }
  Result<std::string> OpenFileDialog(const DialogOptions& o) override {
    asked.emplace_back("open", o);
    return answer;
  }
};

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed mask makes the mode checks independent of whoever starts the tests. Under 022 a file
    // created with the usual 0666 would end up as 0644, so a result of 0600 can only come from the
    // operation. TearDown puts the process-wide mask back.
    oldMask = ::umask(022);
    app.startup(&dialogs);
  }
  void TearDown() override { ::umask(oldMask); }

  void choose(const fs::path& p) { dialogs.answer = p.string(); }
  // Takes the path of the shells: arguments are decoded from JSON and results or errors come back
  // as reply text.
  Reply call(const char* name, json args) { return registry.call(name, args); }

  mode_t oldMask = 0;
  TempDir dir{"vorn-files-test"};
  // Members are built in this order and destroyed in reverse: the dialogs outlive the App that
  // keeps using them, and the App exists before the registry that refers to it.
  FakeDialogs dialogs;
  App app;
  Registry registry{app};
};

// The & in the password makes the JSON escaping visible in the exported text. The jump host is
// left absent, so a test that wants one sets it itself.
ServerConfig server(const std::string& type, const std::string& ip) {
  ServerConfig s;
  s.Type = type;
  s.PublicIP = ip;
  s.SSHPort = 22;
  s.SSHUser = "operator";
  s.SSHPassword = "pa&ss";
  return s;
}

// Accepts a time in UTC (Z) or with an offset such as +08:00. The export stamps the current time,
// so tests match it with this pattern and replace it by a fixed text before comparing the rest
// exactly.
const std::regex kExportDate(R"re("exportDate": "\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})")re");

TEST_F(FilesTest, ExportOfAnEmptyMapWritesTheLayoutAndIsPrivate) {
  fs::path out = dir.path / "servers.json";
  choose(out);
  Reply r = call("ExportConfig", json::array({json::object()}));
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(r.body, "null");
  std::string text = slurp(out);
  EXPECT_TRUE(std::regex_search(text, kExportDate)) << text;
  EXPECT_EQ(std::regex_replace(text, kExportDate, R"("exportDate": "D")"),
            "{\n  \"version\": \"1.0\",\n  \"exportDate\": \"D\",\n  \"servers\": {}\n}");
  EXPECT_EQ(mode(out), 0600u) << "the file carries login passwords";
}

TEST_F(FilesTest, ExportWritesServersByNameWithoutAbsentJumpHosts) {
  fs::path out = dir.path / "servers.json";
  choose(out);
  ServerConfig hub = server("hub", "");
  hub.PrivateIP = "198.18.0.20";
  hub.JumpHost = server("cm", "198.51.100.10");
  // Handed over out of order on purpose of nothing but the map: std::map sorts by key, which gives
  // the order cm, hub, sbc checked below.
  std::map<std::string, ServerConfig> servers{
      {"sbc", server("sbc", "198.51.100.11")}, {"cm", server("cm", "198.51.100.10")}, {"hub", hub}};
  ASSERT_TRUE(app.ExportConfig(servers));
  std::string text = slurp(out);
  // find gives the first hit, and for each name that is its key in the servers object, ahead of
  // the "type" value that repeats it.
  EXPECT_LT(text.find("\"cm\""), text.find("\"hub\""));
  EXPECT_LT(text.find("\"hub\""), text.find("\"sbc\""));
  EXPECT_EQ(text.back(), '}') << "no final line break";
  EXPECT_NE(text.find("\"sshPassword\": \"pa\\u0026ss\""), std::string::npos);
  // only the hub has a jump host; its nested record is indented one level deeper
  EXPECT_EQ(text.find("jumpHost"), text.rfind("jumpHost"));
  EXPECT_NE(text.find("    \"hub\": {\n      \"type\": \"hub\",\n      \"publicIP\": \"\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"jumpHost\": {\n        \"type\": \"cm\""), std::string::npos) << text;

  // importing gives the same records back
  auto back = app.ImportConfig();
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->Version, "1.0");
  // Compares whole records, so the escaped & must have come back as a plain one and the hub's
  // nested jump host must have survived.
  EXPECT_EQ((*back)->Servers, servers);
  EXPECT_FALSE((*back)->Servers["cm"].JumpHost);
}

TEST_F(FilesTest, ExportNarrowsAnExistingReadableFile) {
  fs::path out = dir.path / "old.json";
  // The old content is longer than the export of an empty map, so a write that did not truncate
  // would leave its tail behind for the search below to find.
  spit(out,
       "a much longer old content that must disappear entirely ..........................................");
  ::chmod(out.c_str(), 0644);
  choose(out);
  ASSERT_TRUE(app.ExportConfig({}));
  EXPECT_EQ(mode(out), 0600u);
  EXPECT_EQ(slurp(out).find("must disappear"), std::string::npos);
}

TEST_F(FilesTest, ImportMatchesKeysIgnoringLetterCaseAndAcceptsAnything) {
  fs::path in = dir.path / "in.json";
  choose(in);
  // The jump host gives a single field and "extra" is a key the record does not have: neither
  // missing nor unknown keys make the import fail.
  spit(in, R"({"VERSION":"9","Servers":{"cm":{"Type":"cm","PUBLICIP":"198.51.100.10","SshPort":22,
            "JumpHost":{"publicip":"198.51.100.11"},"extra":1}}})");
  auto r = app.ImportConfig();
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->Version, "9");
  const ServerConfig& cm = (*r)->Servers.at("cm");
  EXPECT_EQ(cm.Type, "cm");
  EXPECT_EQ(cm.PublicIP, "198.51.100.10");
  EXPECT_EQ(cm.SSHPort, 22);
  ASSERT_TRUE(cm.JumpHost);
  EXPECT_EQ(cm.JumpHost->PublicIP, "198.51.100.11");

  spit(in, "{}");  // no version, no servers: accepted unchanged
  Reply empty = call("ImportConfig", json::array());
  ASSERT_TRUE(empty.ok()) << empty.body;
  // What the file left out comes back as empty texts and an empty map, not as null.
  EXPECT_EQ(empty.body, R"({"version":"","exportDate":"","servers":{}})");
}

// Found by the records fuzzer: a number too large for a double made the parser throw an error of
// another kind than a syntax error, which ended the program.
TEST(ServerConfigFileDecoding, ANumberTooLargeForADoubleIsAnErrorNotACrash) {
  // 33 followed by 400 zeros is 3.3e401, far beyond the largest double of about 1.8e308.
  auto file = files::decodeServerConfigFile("[33" + std::string(400, '0') + "]");
  ASSERT_FALSE(file);
  EXPECT_NE(file.error().text().find("number overflow"), std::string::npos) << file.error().text();
}

TEST_F(FilesTest, ImportErrors) {
  // The three inputs fail at different stages: parsing the text, decoding a field, and opening the
  // file. The first two share the "failed to parse config" prefix, and the decoding error names
  // the path down to the field, servers.cm.sshPort.
  fs::path in = dir.path / "in.json";
  choose(in);
  spit(in, "this is not JSON");
  auto r = app.ImportConfig();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to parse config: ")) << r.error().text();
  spit(in, R"({"servers":{"cm":{"sshPort":"22"}}})");
  r = app.ImportConfig();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "failed to parse config: field servers.cm.sshPort: cannot decode string as integer");
  choose(dir.path / "missing.json");
  r = app.ImportConfig();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("failed to read file: open ")) << r.error().text();
}

TEST_F(FilesTest, CancellingEndsWithoutAnErrorOrAFile) {
  dialogs.answer = std::string();
  for (const char* op : {"ExportConfig", "SaveConfigToFile", "ExportValidationReport"}) {
    // ExportConfig takes a map of servers and the other two take a text; the wrong kind would be
    // refused before any dialog was asked.
    json args = std::string(op) == "ExportConfig" ? json::array({json::object()}) : json::array({"text"});
    Reply r = call(op, args);
    EXPECT_TRUE(r.ok()) << op << ": " << r.body;
    EXPECT_EQ(r.body, "null") << op;
  }
  EXPECT_EQ(call("ImportConfig", json::array()).body, "null");
  // This operation answers a text, so its cancel is the empty text in quotes rather than null.
  EXPECT_EQ(call("LoadConfigFromFile", json::array()).body, "\"\"");
  // One look at the folder covers all the operations above, since it started out empty.
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST_F(FilesTest, TextsAreWrittenAndReadUnchanged) {
  // The carriage return, the characters the JSON layer would escape and the non-ASCII text each
  // show up a conversion on the way to the file or back.
  const std::string content = "{\"a\":1}\r\nline two <&> 中文\n";
  fs::path out = dir.path / "config.json";
  choose(out);
  ASSERT_TRUE(call("SaveConfigToFile", json::array({content})).ok());
  EXPECT_EQ(slurp(out), content);
  EXPECT_EQ(mode(out), 0600u) << "a configuration may hold passwords: the operator's alone";
  auto back = app.LoadConfigFromFile();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, content);

  fs::path report = dir.path / "report.txt";
  choose(report);
  ASSERT_TRUE(app.ExportValidationReport("report\n"));
  EXPECT_EQ(slurp(report), "report\n");

  fs::path empty = dir.path / "empty.json";
  spit(empty, "");
  choose(empty);
  auto loaded = app.LoadConfigFromFile();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, "") << "an empty file reads as the cancel does";
}

TEST_F(FilesTest, DialogAndWriteFailures) {
  dialogs.answer = fail(Error("no display"));
  EXPECT_EQ(call("ExportConfig", json::array({json::object()})).body,
            "failed to show save dialog: no display");
  EXPECT_EQ(call("SaveConfigToFile", json::array({"x"})).body, "failed to show save dialog: no display");
  EXPECT_EQ(call("ImportConfig", json::array()).body, "failed to show open dialog: no display");
  EXPECT_EQ(call("LoadConfigFromFile", json::array()).body, "failed to show open dialog: no display");

  // The dialog succeeds here and the parent folder is missing, so the failure comes from creating
  // the file. Its kind is Failed, not Refused, because the operation did run.
  choose(dir.path / "no-such-folder" / "x.json");
  for (const char* op : {"ExportConfig", "SaveConfigToFile", "ExportValidationReport"}) {
    json args = std::string(op) == "ExportConfig" ? json::array({json::object()}) : json::array({"text"});
    Reply r = call(op, args);
    EXPECT_EQ(r.kind, Reply::Kind::Failed) << op;
    EXPECT_TRUE(r.body.starts_with("failed to write file: create ")) << op << ": " << r.body;
  }
}

TEST_F(FilesTest, FileOperationsLogNothing) {
  choose(dir.path / "x.json");
  // Capturing starts after SetUp, as startup() logs lines of its own. The calls are ordered so
  // that each read finds what the write before it left: the import reads the export, and the load
  // reads the saved "x".
  LogCapture log;
  call("ExportConfig", json::array({json::object()}));
  call("ImportConfig", json::array());
  call("SaveConfigToFile", json::array({"x"}));
  call("LoadConfigFromFile", json::array());
  call("ExportValidationReport", json::array({"x"}));
  EXPECT_EQ(log.text(), "");
}

TEST_F(FilesTest, DialogsCarryTheirTitlesNamesAndOneFilter) {
  // A cancel is enough here, because the options are recorded before the answer is given, and no
  // file gets written.
  dialogs.answer = std::string();
  app.ExportConfig({});
  app.ImportConfig();
  app.SaveConfigToFile("x");
  app.LoadConfigFromFile();
  app.ExportValidationReport("x");
  // The loop below indexes five entries, so a wrong count has to end the test first.
  ASSERT_EQ(dialogs.asked.size(), 5u);
  struct Want {
    const char* kind;
    const char* title;
    const char* name;  // a regular expression
    const char* filter;
    const char* pattern;
  };
  // The rows follow the order of the five calls above. Names with a date or a time are matched by
  // pattern since the operations use the current clock; Unix seconds have ten digits until the
  // year 2286.
  const Want want[] = {
      {"save", "Export Server Configuration", R"(vorn-servers-config-\d{4}-\d{2}-\d{2}\.json)",
       "JSON Files (*.json)", "*.json"},
      {"open", "Import Server Configuration", "", "JSON Files (*.json)", "*.json"},
      {"save", "保存配置文件", R"(ip-change-config-\d{10}\.json)", "JSON Files (*.json)", "*.json"},
      {"open", "选择配置文件", "", "JSON Files (*.json)", "*.json"},
      {"save", "导出验证报告", R"(validation-report-\d{10}\.txt)", "Text Files (*.txt)", "*.txt"},
  };
  for (size_t i = 0; i < 5; ++i) {
    const auto& [kind, o] = dialogs.asked[i];
    EXPECT_EQ(kind, want[i].kind) << i;
    EXPECT_EQ(o.title, want[i].title) << i;
    EXPECT_TRUE(std::regex_match(o.defaultFilename, std::regex(want[i].name))) << o.defaultFilename;
    ASSERT_EQ(o.filters.size(), 1u) << i;
    EXPECT_EQ(o.filters[0].displayName, want[i].filter) << i;
    EXPECT_EQ(o.filters[0].pattern, want[i].pattern) << i;
  }
}

TEST(SuggestedNames, SameDayAndSameSecondGiveTheSameName) {
  // 2026-12-15 in local time: the same at 00:00:01 and 23:59:58 of that day
  std::tm day{};
  // std::tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026.
  day.tm_year = 126;
  day.tm_mon = 11;
  day.tm_mday = 15;
  day.tm_hour = 0;
  day.tm_min = 0;
  day.tm_sec = 1;
  // A negative value lets mktime work out whether daylight saving time applies in the local zone.
  day.tm_isdst = -1;
  std::time_t morning = std::mktime(&day);
  // 86400 - 3 = 86397 seconds after 00:00:01 is 23:59:58 on the same day, given a day without a
  // clock change.
  std::time_t evening = morning + 24 * 3600 - 3;
  EXPECT_EQ(files::exportConfigDialog(morning).defaultFilename, "vorn-servers-config-2026-12-15.json");
  EXPECT_EQ(files::exportConfigDialog(evening).defaultFilename, "vorn-servers-config-2026-12-15.json");
  EXPECT_EQ(files::saveConfigDialog(1765800000).defaultFilename, "ip-change-config-1765800000.json");
  EXPECT_EQ(files::saveConfigDialog(1765800000).defaultFilename,
            files::saveConfigDialog(1765800000).defaultFilename);
  // The name carries whole seconds, so one second more gives another name, while two saves within
  // a second are offered the same one.
  EXPECT_NE(files::saveConfigDialog(1765800000).defaultFilename,
            files::saveConfigDialog(1765800001).defaultFilename);
  EXPECT_EQ(files::validationReportDialog(1765800000).defaultFilename, "validation-report-1765800000.txt");
}

}  // namespace
}  // namespace vorn
