#include "core/text.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include <gtest/gtest.h>

namespace vorn {
namespace {

// Runs `script` with /bin/sh and returns what it printed.
std::string sh(const std::string& script) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status;
  ::waitpid(pid, &status, 0);
  return out;
}

const std::array<std::string, 12> kHostile = {
    "plain",
    "",
    "it's",
    "'",
    "a\"b",
    "$(touch /tmp/vorn-pwned)",
    "`id`",
    "x; rm -rf /tmp/nothing",
    "line1\nline2",
    "  two  blanks\t",
    "pa$$ w\"rd'&|<>*?~!#\\",
    "\\'\\\"",
};

TEST(ShellQuote, ShellReadsBackExactlyTheValue) {
  for (const auto& v : kHostile) {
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
  };
  for (const auto& c : cases) EXPECT_EQ(maskCommand(c.command, c.secrets), c.shown) << c.command;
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
