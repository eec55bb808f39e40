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

TEST(IPv4, WellFormedDottedAddressesOnly) {
  for (const char* ok : {"0.0.0.0", "198.51.100.10", "255.255.255.255", "10.0.0.1"})
    EXPECT_TRUE(isIPv4(ok)) << ok;
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "1..3.4", "a.b.c.d",
                          "1.2.3.4/24", "1.2.3.-4", "1.2.3.4;id", "host.example"})
    EXPECT_FALSE(isIPv4(bad)) << bad;
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST(MaskCredentials, CommonFormsOfPasswordsAndTokens) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"mysql --password=S3cr3t -e 'x'", "mysql --password=*** -e 'x'"},
      {"mysqldump --password S3cr3t db", "mysqldump --password *** db"},
      {"sshpass -p 'S3cr3t' ssh h", "sshpass -p '***' ssh h"},
      {"sshpass -pS3cr3t ssh h", "sshpass -p*** ssh h"},
      {"MYSQL_PWD=S3cr3t mysql", "MYSQL_PWD=*** mysql"},
      {"wget http://bob:S3cr3t@pkg.example/a.tgz", "wget http://bob:***@pkg.example/a.tgz"},
      {"curl -u bob:S3cr3t https://h/", "curl -u bob:*** https://h/"},
      {"wget 'https://b.s3/x.tgz?X-Amz-Signature=abc123&X-Amz-Date=1'",
       "wget 'https://b.s3/x.tgz?X-Amz-Signature=***&X-Amz-Date=1'"},
      {"https://h/p?token=t0k&a=1&sig=zz", "https://h/p?token=***&a=1&sig=***"},
      // nothing to hide
      {"mkdir -p /x && ls -la", "mkdir -p /x && ls -la"},
      {"http://h:8000/pkg/a.tgz", "http://h:8000/pkg/a.tgz"},
      {"ssh -u user host", "ssh -u user host"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskCredentials(c.in), c.out) << c.in;
}

// An answer's output is counted as the answer carries it: control bytes six times over.
TEST(WithinEncodedLimit, CountsTheEncodedFormAndCutsAtAWholeCharacter) {
  EXPECT_EQ(withinEncodedLimit("short", 100), "short");
  EXPECT_EQ(withinEncodedLimit(std::string(50, 'x'), 52), std::string(50, 'x')) << "the quotes count";
  std::string control(20, '\x01');  // 120 bytes encoded
  EXPECT_EQ(withinEncodedLimit(control, 62),
            std::string(10, '\x01') + "\n[输出编码后超过 62 字节，已截断于第 10 字节]");
  // a character of three bytes is never split
  EXPECT_EQ(withinEncodedLimit("ab中文", 6), "ab\n[输出编码后超过 6 字节，已截断于第 2 字节]");
}

}  // namespace
}  // namespace vorn
