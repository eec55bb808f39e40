#include "core/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/home.hpp"

namespace vorn {
namespace {
using vorn::testing::IsolatedHome;
using vorn::testing::slurp;
using vorn::testing::TempDir;
namespace fs = std::filesystem;

unsigned mode(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(Settings, FoldersFollowXdgWithDefaults) {
  IsolatedHome isolated("vorn-settings-test");  // gives every variable back afterwards
  ::setenv("XDG_CONFIG_HOME", "/x/cfg", 1);
  ::setenv("XDG_DATA_HOME", "/x/data", 1);
  EXPECT_EQ(settingsPath(), fs::path("/x/cfg/vorn/settings.json"));
  EXPECT_EQ(knownHostsPath(), fs::path("/x/data/vorn/known_hosts"));
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("XDG_CACHE_HOME", "relative/ignored", 1);
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "/";
  EXPECT_EQ(configDir(), fs::path(home) / ".config/vorn");
  EXPECT_EQ(dataDir(), fs::path(home) / ".local/share/vorn");
  EXPECT_EQ(cacheDir(), fs::path(home) / ".cache/vorn");
  ::unsetenv("XDG_CACHE_HOME");
}

TEST(Settings, AccountsAreHashedStoredPrivatelyAndVerified) {
  TempDir h("vorn-settings-test");
  fs::path file = h.path / "cfg" / "settings.json";
  Settings s;
  ASSERT_TRUE(s.setAccount("alice", "s3cret & <pw>", "admin"));
  ASSERT_TRUE(s.setAccount("bob", "other", "user"));
  EXPECT_FALSE(s.setAccount("carol", "x", "root"));
  EXPECT_FALSE(s.setAccount("", "x", "user"));
  s.setCmDbPassword("dbpw");
  ASSERT_TRUE(s.save(file));
  EXPECT_EQ(mode(file), 0600u);
  std::string stored = slurp(file);
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_NE(stored.find("$argon2id$"), std::string::npos);

  auto loaded = Settings::load(file);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->verify("alice", "s3cret & <pw>"), std::optional<std::string>("admin"));
  EXPECT_EQ(loaded->verify("bob", "other"), std::optional<std::string>("user"));
  EXPECT_EQ(loaded->verify("alice", "wrong"), std::nullopt);
  EXPECT_EQ(loaded->verify("nobody", "other"), std::nullopt);
  EXPECT_EQ(loaded->cmDbPassword().value_or("(unreadable)"), "dbpw");
  ::setenv(kCmDbPasswordEnv, "fromenv", 1);
  EXPECT_EQ(loaded->cmDbPassword().value_or("(unreadable)"), "fromenv");
  ::unsetenv(kCmDbPasswordEnv);

  // Setting an existing account replaces its password and role; removal works once.
  ASSERT_TRUE(loaded->setAccount("bob", "new", "admin"));
  EXPECT_EQ(loaded->accounts().size(), 2u);
  EXPECT_EQ(loaded->verify("bob", "other"), std::nullopt);
  EXPECT_EQ(loaded->verify("bob", "new"), std::optional<std::string>("admin"));
  EXPECT_TRUE(loaded->removeAccount("bob"));
  EXPECT_FALSE(loaded->removeAccount("bob"));
}

TEST(Settings, MissingFileIsEmptyAndBrokenFileIsAnError) {
  TempDir h("vorn-settings-test");
  auto none = Settings::load(h.path / "absent.json");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->accounts().empty());
  { std::ofstream(h.path / "broken.json") << "{not json"; }
  EXPECT_FALSE(Settings::load(h.path / "broken.json"));
}

// The first login is recorded; files written before that field existed read as "not yet", and the
// fields that were there before keep their keys.
TEST(Settings, FirstLoginIsRecordedNextToTheOlderFields) {
  TempDir h("vorn-settings-test");
  fs::path file = h.path / "settings.json";
  { std::ofstream(file) << R"({"accounts":[],"cmDbPassword":"db"})"; }
  auto older = Settings::load(file);
  ASSERT_TRUE(older);
  EXPECT_FALSE(older->firstLoginDone());
  older->setFirstLoginDone();
  ASSERT_TRUE(older->save(file));
  EXPECT_EQ(mode(file), 0600u);
  auto j = nlohmann::json::parse(slurp(file));
  EXPECT_EQ(j.at("cmDbPassword"), "db");
  EXPECT_TRUE(j.at("accounts").is_array());
  auto reloaded = Settings::load(file);
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->firstLoginDone());
  EXPECT_EQ(reloaded->cmDbPassword().value_or("(unreadable)"), "db");
}

// A settings file from Windows holds the password sealed by that system: here it cannot be opened,
// which is an error naming the field (never a password), kept as it was by a save until a password
// is set here. Linux keeps its password in the clear in the 0600 file.
TEST(Settings, APasswordSealedElsewhereIsAnErrorNamingTheField) {
  TempDir h("vorn-settings-test");
  fs::path file = h.path / "settings.json";
  { std::ofstream(file) << R"({"accounts":[],"cmDbPasswordProtected":"AQAAANCMnd8BFdERjHoAwE"})"; }
  auto s = Settings::load(file);
  ASSERT_TRUE(s) << s.error().text();
  auto password = s->cmDbPassword();
  ASSERT_FALSE(password) << *password;
  EXPECT_NE(password.error().text().find("cmDbPasswordProtected in " + file.string() + " cannot be read"),
            std::string::npos)
      << password.error().text();
  EXPECT_FALSE(protectStoredSecrets(file));
  ASSERT_TRUE(s->save(file));
  auto j = nlohmann::json::parse(slurp(file));
  EXPECT_EQ(j.at("cmDbPasswordProtected"), "AQAAANCMnd8BFdERjHoAwE");
  s->setCmDbPassword("set-here");
  ASSERT_TRUE(s->save(file));
  j = nlohmann::json::parse(slurp(file));
  EXPECT_EQ(j.at("cmDbPassword"), "set-here");
  EXPECT_FALSE(j.contains("cmDbPasswordProtected"));
  EXPECT_EQ(Settings::load(file)->cmDbPassword().value_or("(unreadable)"), "set-here");
}

// Page defaults written by someone else survive the program's own saves (an account added); a
// value that is not a text, or a field that is not an object, makes the file unreadable.
TEST(Settings, PageDefaultsAreKeptAcrossSavesAndMustBeTexts) {
  TempDir h("vorn-settings-test");
  fs::path file = h.path / "settings.json";
  const std::string form = R"({"orvHost":"198.51.100.10","disk1":"/dev/loop5"})";
  {
    std::ofstream(file) << nlohmann::json(
        {{"accounts", nlohmann::json::array()}, {"pageDefaults", {{"hubExpansionConfig", form}}}});
  }
  auto s = Settings::load(file);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->setAccount("demo", "pw one", "admin"));
  ASSERT_TRUE(s->save(file));
  auto again = Settings::load(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pageDefaults(), (std::map<std::string, std::string>{{"hubExpansionConfig", form}}));
  EXPECT_EQ(again->verify("demo", "pw one"), std::optional<std::string>("admin"));

  // none at all: the field is not written
  TempDir other("vorn-settings-test");
  ASSERT_TRUE(Settings().save(other.path / "settings.json"));
  EXPECT_FALSE(nlohmann::json::parse(slurp(other.path / "settings.json")).contains("pageDefaults"));

  for (const char* bad : {R"({"pageDefaults":["x"]})", R"({"pageDefaults":{"theme":1}})",
                          R"({"pageDefaults":{"hubExpansionConfig":{"orvHost":"x"}}})"}) {
    { std::ofstream(file, std::ios::trunc) << bad; }
    auto r = Settings::load(file);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("pageDefaults"), std::string::npos) << r.error().message();
  }
}

TEST(Settings, FirstAccountIsCreatedOnceWithPasswordInPrivateFile) {
  TempDir h("vorn-settings-test");
  fs::path file = h.path / "cfg" / "settings.json";
  auto created = ensureFirstAccount(file);
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->has_value());
  fs::path pwFile = **created;
  EXPECT_EQ(pwFile, initialPasswordPath(file));
  EXPECT_EQ(mode(pwFile), 0600u);
  std::string content = slurp(pwFile);
  auto at = content.find("password: ");
  ASSERT_NE(at, std::string::npos);
  std::string password = content.substr(at + 10, content.find('\n', at) - at - 10);
  EXPECT_GE(password.size(), 16u);
  auto s = Settings::load(file);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->verify("admin", password), std::optional<std::string>("admin"));
  EXPECT_EQ(slurp(file).find(password), std::string::npos);
  auto again = ensureFirstAccount(file);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {
using vorn::testing::TempDir;
namespace fs = std::filesystem;

// The limits an operator may set: read, kept across a save, absent when not set, refused unless a
// positive whole number (the error names the field).
TEST(Settings, LimitsAreReadKeptAndChecked) {
  TempDir h("vorn-settings-test");
  fs::path file = h.path / "settings.json";
  {
    std::ofstream(file)
        << R"({"commandTimeoutSeconds":7200,"outputLimitBytes":1048576,"preCheckServersAtOnce":4})";
  }
  auto s = Settings::load(file);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(s->save(file));
  auto again = Settings::load(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->commandTimeout(), std::optional(std::chrono::seconds(7200)));
  EXPECT_EQ(again->outputLimit(), std::optional<std::uint64_t>(1048576));
  EXPECT_EQ(again->preCheckServersAtOnce(), std::optional<std::uint64_t>(4));
  EXPECT_FALSE(Settings().preCheckServersAtOnce());

  for (const char* field : {"commandTimeoutSeconds", "outputLimitBytes", "preCheckServersAtOnce"}) {
    for (const char* value : {"0", "-3", "1.5", "\"8\""}) {
      { std::ofstream(file, std::ios::trunc) << "{\"" << field << "\":" << value << "}"; }
      auto r = Settings::load(file);
      ASSERT_FALSE(r) << field << "=" << value;
      EXPECT_NE(r.error().message().find(field), std::string::npos) << r.error().message();
    }
  }
}

// The workstation's id is made once and kept in its settings beside what they held; another
// workstation's settings get another.
TEST(Settings, TheWorkstationIdIsMadeOnceAndKept) {
  TempDir h("vorn-settings-test");
  const auto one = h.path / "one" / "settings.json";
  const auto two = h.path / "two" / "settings.json";
  auto s = Settings::load(one);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->setAccount("li", "pw-1234567", "user"));
  ASSERT_TRUE(s->save(one));
  const std::string id = workstationId(one);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  auto again = Settings::load(one);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->workstation(), id);
  EXPECT_EQ(again->accounts().size(), 1u) << "the settings keep what they held";
  EXPECT_EQ(workstationId(one), id);
  EXPECT_NE(workstationId(two), id);
}

}  // namespace
}  // namespace vorn
