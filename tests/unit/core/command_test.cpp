/*
 * Builds shell and SQL lines from templates with typed values and runs many of them in a real
 * shell, to show that a value arrives unchanged as one argument. shellLine and sqlLine put a value
 * at each {} and give either an error or a line with two texts: sent() is what runs, shown() has
 * the secrets starred out. cmd::quoted turns a finished line into one word of another and carries
 * its secrets along, so nesting keeps both texts right.
 */
#include "core/command.hpp"

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "support/shell.hpp"

namespace vorn {
namespace {

using testing::hostileValues;
using testing::runProgram;
using testing::sh;

// printf %s| with the value as one word: any expansion, split or option reading would show.
TEST(CommandLine, EveryKindOfValueReachesTheShellUnchanged) {
  for (const auto& v : hostileValues()) {
    SCOPED_TRACE(v);
    auto word = shellLine("printf '%s|' {}; printf END", cmd::word(v));
    ASSERT_TRUE(word) << word.error().text();
    // The bar and END stand after the value, so a lost trailing blank or line break shows in the
    // comparison.
    EXPECT_EQ(sh(word->sent()), v + "|END");
    EXPECT_EQ(word->sent(), word->shown());

    auto secret = shellLine("printf '%s|' {}; printf END", cmd::secret(v));
    ASSERT_TRUE(secret);
    EXPECT_EQ(sh(secret->sent()), v + "|END");
    // The stars are the same for each value, the empty one included, so they do not tell its
    // length.
    EXPECT_EQ(secret->shown(), "printf '%s|' ***; printf END");

    // a script handed to `sh -c` as one word, the value quoted inside it: two shell levels
    auto inner = shellLine("printf '%s|' {} {}", cmd::word(v), cmd::secret(v));
    ASSERT_TRUE(inner);
    auto outer = shellLine("sh -c {}; printf END", cmd::quoted(*inner));
    ASSERT_TRUE(outer);
    // printf repeats its format for each further argument, so one '%s|' prints both values.
    EXPECT_EQ(sh(outer->sent()), v + "|" + v + "|END");
    auto hidden = shellLine("sh -c {}", cmd::quoted(*shellLine("x {}", cmd::secret(v))));
    ASSERT_TRUE(hidden);
    EXPECT_EQ(hidden->shown(), "sh -c 'x ***'");
    // An empty secret is not recorded; a filled one is still known to the outer line after
    // quoting.
    EXPECT_EQ(outer->secrets().size(), v.empty() ? 0u : 1u);
  }
}

TEST(CommandLine, PlainWordsStayReadable) {
  auto line =
      shellLine("sudo cat {} {} {}", cmd::path("/home/env/config.ini"), cmd::word("a b"), cmd::number(-42));
  ASSERT_TRUE(line);
  EXPECT_EQ(line->sent(), "sudo cat /home/env/config.ini 'a b' -42");
  // Doubled braces give a literal {}, while braces with other text inside, as in the awk program,
  // pass through as they are.
  auto braces = shellLine("find /x -exec echo {{}} \\; ; awk '{print $1}' {}", cmd::path("/y"));
  ASSERT_TRUE(braces);
  EXPECT_EQ(braces->sent(), "find /x -exec echo {} \\; ; awk '{print $1}' /y");
}

TEST(CommandLine, MalformedValuesAreRefusedBeforeAnythingRuns) {
  struct Case {
    cmd::ShellValue value;
    const char* error;
  } cases[] = {
      {cmd::ipv4("198.51.100.256"), "invalid IPv4 address \"198.51.100.256\""},
      {cmd::ipv4("1.2.3.4; id"), "invalid IPv4 address \"1.2.3.4; id\""},
      {cmd::ipv4(""), "invalid IPv4 address \"\""},
      {cmd::path("-rf"), "invalid path \"-rf\": not an absolute path"},
      {cmd::path("relative/x"), "invalid path \"relative/x\": not an absolute path"},
      {cmd::path(""), "invalid path \"\": not an absolute path"},
      {cmd::path("/tmp/a\nb"), "invalid path \"/tmp/a\\x0ab\": control character"},
      {cmd::path("/tmp/\x7f"), "invalid path \"/tmp/\\x7f\": control character"},
      {cmd::word(std::string("a\0b", 3)), "a shell word cannot hold a NUL byte"},
  };
  // Making a bad value does not fail by itself: the value carries its error until shellLine uses
  // it and returns that error in place of a line.
  for (const auto& c : cases) {
    auto line = shellLine("echo ok {}", c.value);
    ASSERT_FALSE(line) << c.error;
    EXPECT_EQ(line.error().text(), c.error);
  }
  // One bad value is enough to refuse the statement, though the address before it is valid.
  auto sql = sqlLine("SELECT {} {}", cmd::sqlIPv4("10.0.0.1"), cmd::sqlIdentifier(""));
  ASSERT_FALSE(sql);
  EXPECT_EQ(sql.error().text(), "invalid SQL identifier \"\"");
  // outside plain ASCII: a multi-byte client character set could read a byte of it as the quote
  for (const char* name : {"表", "a\xbf`", "tab\tle"}) {
    auto id = sqlLine("SELECT * FROM {}", cmd::sqlIdentifier(name));
    EXPECT_FALSE(id) << name;
  }
  auto path = shellLine("ls {}", cmd::path("/home/clusters/R 1/x'y.ini"));
  ASSERT_TRUE(path);
  // substr(3) drops "ls ", and "set --" turns the rest into the shell's own arguments, so $#
  // counts the words the path became.
  EXPECT_EQ(sh("set -- " + path->sent().substr(3) + "; echo $#:$1"), "1:/home/clusters/R 1/x'y.ini\n")
      << "a path with blanks and quotes arrives as one argument";
}

TEST(SqlLine, LiteralsAndIdentifiers) {
  // Backticks are doubled in an identifier, quotes and backslashes in a text, and a number stays
  // bare.
  auto q = sqlLine("UPDATE {} SET ip = {} WHERE name = {} AND port = {} AND pw = {}",
                   cmd::sqlIdentifier("a`b"), cmd::sqlIPv4("198.51.100.10"), cmd::sqlText("o'brien\\"),
                   cmd::sqlNumber(5060), cmd::sqlSecret("s'3"));
  ASSERT_TRUE(q);
  EXPECT_EQ(
      q->sent(),
      "UPDATE `a``b` SET ip = '198.51.100.10' WHERE name = 'o''brien\\\\' AND port = 5060 AND pw = 's''3'");
  // The stars stand inside the quotes, so the shown statement still reads as SQL.
  EXPECT_EQ(
      q->shown(),
      "UPDATE `a``b` SET ip = '198.51.100.10' WHERE name = 'o''brien\\\\' AND port = 5060 AND pw = '***'");
  // the statement as the argument of -e, one word
  auto run = shellLine("mysql -e {}", cmd::quoted(*q));
  ASSERT_TRUE(run);
  // substr(9) drops "mysql -e ", which leaves just the quoted statement for printf to give back.
  EXPECT_EQ(sh("printf '%s' " + run->sent().substr(9)), q->sent());
}

}  // namespace
}  // namespace vorn
