// What the toolkit knows of a cluster: the database client's line and login, the password's log line,
// and the service tables.
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cluster/database.hpp"
#include "cluster/services.hpp"
#include "core/text.hpp"
#include "support/shell.hpp"

namespace vorn::cluster {
namespace {

using testing::runProgram;

// The password is the first run of non-blank characters after the first "mysql=": "mysql=first
// mysql=second" gives "first", and "mysql=   spaced tail" skips the blanks and gives "spaced". A
// line without "mysql=", or with nothing after it, gives an error.
TEST(ClusterDatabase, PasswordFromTheLastLogLine) {
  struct Case {
    const char* line;
    const char* password;  // nullptr: not found
  } cases[] = {
      {"start mysql user=root mysql=Db$x'q port=3306\n", "Db$x'q"},
      {"mysql=first mysql=second", "first"},
      {"mysql=   spaced tail", "spaced"},
      {"mysql started, port 3306", nullptr},
      {"... mysql=", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto p = passwordFromLogLine(c.line);
    if (c.password) {
      ASSERT_TRUE(p) << c.line;
      EXPECT_EQ(*p, c.password);
    } else {
      ASSERT_FALSE(p) << c.line;
      // The error quotes the trimmed line, so an empty line leaves nothing between "last line: "
      // and the closing bracket.
      EXPECT_EQ(
          p.error().text(),
          fmt::format("MySQL password not found in /var/log/mysql.log (last line: {})", trimSpace(c.line)));
    }
  }
}

TEST(ClusterServices, EveryServerKindHasItsTable) {
  // Names must be unique within one table only: the set is made anew for each, so two kinds of
  // server may share a service name.
  for (auto table : {cmServices(), sbcServices(), proxyServices(), hubServices()}) {
    ASSERT_FALSE(table.empty());
    std::set<std::string> names;
    for (const auto& s : table) {
      // insert().second is false when the name is already in the set, which is how a repeated row
      // is caught.
      EXPECT_TRUE(names.insert(s.name).second) << "twice: " << s.name;
      EXPECT_GE(s.least, 1) << s.name;
      EXPECT_NE(std::string(s.ports), "") << s.name;
    }
  }
  // This pins a position, so the hub table needs at least two rows and moving its second row
  // breaks the test.
  EXPECT_STREQ(hubServices()[1].process, "dockerd");
}

// The password travels as a client option file on standard input: the real client's own reading of
// that file must give back exactly the password.
TEST(DatabaseCommand, OptionFileCarriesAnyPasswordExactly) {
  if (!std::filesystem::exists("/usr/bin/mysql")) GTEST_SKIP() << "no database client on this machine";
  // The values hold what an option file could misread: quotes, a backslash, comment signs, outer
  // blanks, line breaks, an equals sign and text outside ASCII.
  for (const std::string pw : {"plain", "Op $ecret'd & 42", "quo\"te\\back#hash ;semi", " lead and trail ",
                               "line\nbreak\ttab", "=equals=", "数据库"}) {
    SCOPED_TRACE(pw);
    // With --print-defaults the client prints the options it read and exits, so no database server
    // is needed.
    std::string printed = runProgram({"mysql", "--defaults-extra-file=/dev/stdin", "--print-defaults"},
                                     databaseOptionFile("u s'er", pw));
    // the client lists the options it read, each followed by a blank
    EXPECT_NE(printed.find(" --user=u s'er --password=" + pw + " --default-character-set=utf8mb4 \n"),
              std::string::npos)
        << printed;
  }
}

TEST(DatabaseCommand, NativeAndContainerForms) {
  auto args = shellLine("-N -B qv_dm -e {}", cmd::quoted(CommandLine::literal("SELECT 1")));
  ASSERT_TRUE(args);
  DatabaseClient native{DatabaseClient::Form::Native, "/qvdata/server/cmenv/mysql/bin/mysql", "", true};
  auto n = databaseCommand(native, "root", "pw'1", *args);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->line.sent(),
            "sudo /qvdata/server/cmenv/mysql/bin/mysql --defaults-extra-file=/dev/stdin "
            "--default-character-set=utf8mb4 "
            "-N -B qv_dm -e 'SELECT 1'");
  EXPECT_EQ(n->line.sent(), n->line.shown());
  EXPECT_EQ(n->input, "[client]\nuser=\"root\"\npassword=\"pw'1\"\ndefault-character-set=utf8mb4\n");
  EXPECT_EQ(n->line.secrets(), std::vector<std::string>{"pw'1"});
  DatabaseClient container{DatabaseClient::Form::Container, "mysqldump", "mysql", true};
  auto c = databaseCommand(container, "root", "x", CommandLine::literal("qv_dm cluster"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->line.sent(),
            "sudo docker exec -i mysql mysqldump --defaults-extra-file=/dev/stdin "
            "--default-character-set=utf8mb4 qv_dm "
            "cluster");
  // every statement script starts with the session's character set pinned and checked
  EXPECT_EQ(pinnedStatements(CommandLine::literal("SELECT 1;")).sent(),
            "SET NAMES utf8mb4; DO IF(@@character_set_client = 'utf8mb4', 0, (SELECT 1 UNION SELECT 2)); "
            "SELECT 1;");
}

}  // namespace
}  // namespace vorn::cluster
