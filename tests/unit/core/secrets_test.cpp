#include "core/secrets.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.hpp"

namespace vorn {
namespace {

// Each value in each form a command or its output may carry it shows as "***", and nothing around
// it changes (the short value "1" leaves "10" alone).
TEST(SecretSet, HidesEveryValueInEachOfItsForms) {
  const std::string values[] = {"hunter2", "it's pa$$", "1", "Op $ecret'\\''d & 42", "x \"y\" `z` \\n"};
  const struct Form {
    const char* name;
    std::function<std::string(const std::string&)> of;
  } forms[] = {
      {"raw", [](const std::string& v) { return v; }},
      {"shell-quoted", [](const std::string& v) { return shellQuote(v); }},
      {"quoted twice", [](const std::string& v) { return shellQuote(shellQuote(v)); }},
  };
  for (const auto& value : values) {
    SecretSet set(std::span(&value, 1));
    for (const auto& form : forms) {
      std::string text = "sh -c " + form.of(value) + "; exit 10";
      EXPECT_EQ(set.hide(text), "sh -c ***; exit 10") << form.name << " form of " << value;
      EXPECT_EQ(set.hideCommand(text), "sh -c ***; exit 10") << form.name << " form of " << value;
    }
  }
}

// Several values: the longest form goes first, so a value inside another one leaves nothing of the
// longer one shown; empty values hide nothing.
TEST(SecretSet, LongestFirstAndEmptyValuesIgnored) {
  struct Case {
    std::vector<std::string> values;
    std::string text, shown;
  } cases[] = {
      {{"s3cr3t", "s3cr3t-admin"}, "login s3cr3t-admin then s3cr3t", "login *** then ***"},
      {{"s3cr3t-admin", "s3cr3t"}, "echo 's3cr3t-admin' s3cr3t", "echo *** ***"},
      {{"ab", "xab'"}, "echo 'xab'\\''' ab", "echo *** ***"},
      {{"", ""}, "nothing to hide ''", "nothing to hide ''"},
  };
  for (const auto& c : cases) EXPECT_EQ(SecretSet(c.values).hide(c.text), c.shown) << c.text;
  EXPECT_TRUE(SecretSet(std::vector<std::string>{""}).empty());
}

TEST(SecretSet, CommandsShowPasswordOptionsAndNamedSecretsMasked) {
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
  for (const auto& c : cases) EXPECT_EQ(SecretSet(c.secrets).hideCommand(c.command), c.shown) << c.command;
}

// A value of six bytes or more wherever it stands (glued to an option or a word); a shorter one
// only where it stands as a whole.
TEST(SecretSet, LongValuesWhereverTheyStandShortOnesOnlyAsAWhole) {
  struct Case {
    std::string text, secret, shown;
  } cases[] = {
      {"process exited with status 1", "1", "process exited with status ***"},
      {"status 10, code 21", "1", "status 10, code 21"},
      {"user=admin password=hunter2;", "hunter2", "user=admin password=***;"},
      {"xhunter2 hunter2x hunter22", "hunter2", "x*** ***x ***2"},
      {"mysql -phunter2 --password=hunter2 -e q", "hunter2", "mysql -p*** --password=*** -e q"},
      {"ab1 1ab a1b", "1", "ab1 1ab a1b"},
      {"'Op $ecret'\\''d & 42'", "Op $ecret'\\''d & 42", "'***'"},
      {"$ecret! and a$ecret!", "$ecret!", "*** and a***"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> secrets{c.secret};
    EXPECT_EQ(SecretSet(secrets).hide(c.text), c.shown) << c.text;
  }
}

}  // namespace
}  // namespace vorn
