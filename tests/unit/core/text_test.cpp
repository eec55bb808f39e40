#include "core/text.hpp"

#include <array>
#include <string>

#include <gtest/gtest.h>

#include "support/shell.hpp"

namespace vorn {
namespace {

using vorn::testing::sh;

TEST(ShellQuote, ShellReadsBackExactlyTheValue) {
  for (const auto& v : vorn::testing::hostileValues()) {
    // printf %s with the quoted word as its only argument: any expansion or word split would show.
    std::string got = sh("printf '%s|' " + shellQuote(v) + " ; printf 'END'");
    EXPECT_EQ(got, v + "|END") << "value: " << v;
  }
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(shellQuote(""), "''");
}

TEST(SqlQuote, StringContentAndIdentifier) {
  struct Case {
    std::string in, string, ident;
  } cases[] = {
      {"cluster", "cluster", "`cluster`"},
      {"o'brien", "o''brien", "`o'brien`"},
      {"a\\b", "a\\\\b", "`a\\b`"},
      {"x' OR '1'='1", "x'' OR ''1''=''1", "`x' OR '1'='1`"},
      {"back`tick", "back`tick", "`back``tick`"},
      {"\\'; DROP TABLE t; --", "\\\\''; DROP TABLE t; --", "`\\'; DROP TABLE t; --`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sqlString(c.in), c.string) << c.in;
    EXPECT_EQ(sqlIdentifier(c.in), c.ident) << c.in;
  }
}

TEST(Mask, PasswordOptionWordAndNamedSecrets) {
  struct Case {
    std::string command;
    std::vector<std::string> secrets;
    std::string shown;
  } cases[] = {
      {"mysql -uroot -psecret -e 'show tables'", {}, "mysql -uroot -p****** -e 'show tables'"},
      {"sudo mysqldump -u cm_user -p'pa ss'\\''x' qv_dm > /tmp/b.sql",
       {},
       "sudo mysqldump -u cm_user -p****** qv_dm > /tmp/b.sql"},
      {"echo 'x' | sudo mysql -u root -p\"a b\";echo", {}, "echo 'x' | sudo mysql -u root -p******;echo"},
      {"mkdir -p /home/quorvel && ls -p", {}, "mkdir -p /home/quorvel && ls -p"},
      {"grep -pattern file", {}, "grep -p****** file"},
      {"sh active.sh -k AUTH123 -r key", {"AUTH123"}, "sh active.sh -k *** -r key"},
      {"a AUTH AUTH", {"AUTH", ""}, "a *** ***"},
      {"no secrets here", {}, "no secrets here"},
      // a -p word that starts right after the quote opening it
      {"sh -c '-pS3cret' x", {}, "sh -c '-p******' x"},
      {"mysql \"-pa b\" -e q", {}, "mysql \"-p******\" -e q"},
      {"echo '-p'", {}, "echo '-p'"},
      // a short secret is hidden only where it stands as a whole
      {"echo 1 && exit 10", {"1"}, "echo *** && exit 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskCommand(c.command, c.secrets), c.shown) << c.command;
}

TEST(Mask, SecretsOnlyWhereTheyStandAsAWhole) {
  struct Case {
    std::string text, secret, shown;
  } cases[] = {
      {"process exited with status 1", "1", "process exited with status ***"},
      {"status 10, code 21", "1", "status 10, code 21"},
      {"user=admin password=hunter2;", "hunter2", "user=admin password=***;"},
      {"xhunter2 hunter2x hunter22", "hunter2", "xhunter2 hunter2x hunter22"},
      {"'Op $ecret'\\''d & 42'", "Op $ecret'\\''d & 42", "'***'"},
      {"$ecret! and a$ecret!", "$ecret!", "*** and a***"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> secrets{c.secret};
    EXPECT_EQ(maskSecrets(c.text, secrets), c.shown) << c.text;
  }
}

TEST(IPv4, WellFormedDottedAddressesOnly) {
  for (const char* ok : {"0.0.0.0", "198.51.100.10", "255.255.255.255", "10.0.0.1"})
    EXPECT_TRUE(isIPv4(ok)) << ok;
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "1..3.4", "a.b.c.d",
                          "1.2.3.4/24", "1.2.3.-4", "1.2.3.4;id", "host.example"})
    EXPECT_FALSE(isIPv4(bad)) << bad;
}

}  // namespace
}  // namespace vorn
