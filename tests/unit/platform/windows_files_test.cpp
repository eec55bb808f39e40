// The Windows program's own files (under Wine): the settings, known hosts and the journal under
// %LOCALAPPDATA%, an earlier version's %APPDATA%\vorn moved there once, the temporary folder, and the
// CM database password stored sealed by the system (DPAPI) and read back; a clear one of an earlier
// version's file sealed; one that cannot be opened an error that names the field. (A blob sealed
// by another user or on another machine cannot be made here: a damaged one stands in for it.)
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "platform/platform.hpp"
#include "support/owners.hpp"

namespace vorn {
namespace {
namespace fs = std::filesystem;

struct Folder {
  fs::path path = fs::temp_directory_path() / fmt::format("vorn-windows-{:x}", std::random_device{}());
  Folder() { fs::create_directories(path); }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Sets an environment variable for the Windows calls and the C runtime's getenv while it lives.
class Env {
 public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* before = std::getenv(name)) before_ = before;
    set(value);
  }
  ~Env() { set(before_); }

 private:
  void set(const std::optional<std::string>& value) {
    std::wstring wide = platform::pathFromText(name_).native();
    ::SetEnvironmentVariableW(wide.c_str(), value ? platform::pathFromText(*value).c_str() : nullptr);
    ::_putenv_s(name_.c_str(), value ? value->c_str() : "");
  }
  std::string name_;
  std::optional<std::string> before_;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(WindowsFiles, SettingsAndJournalAreLocalAndAnEarlierRoamingFolderMovesOnce) {
  Folder home;
  const fs::path roaming = home.path / "Roaming", local = home.path / "Local";
  Env a("APPDATA", platform::pathText(roaming)), b("LOCALAPPDATA", platform::pathText(local));
  EXPECT_EQ(settingsPath(), local / "vorn" / "settings.json");
  EXPECT_EQ(knownHostsPath(), local / "vorn" / "known_hosts");
  EXPECT_EQ(dataDir(), local / "vorn");  // the journal's folder is in it
  EXPECT_EQ(cacheDir(), local / "vorn");

  // an earlier version's files; the window's Edge profile was always local and does not count
  writeFile(roaming / "vorn" / "settings.json", R"({"accounts":[],"firstLoginDone":true})");
  writeFile(roaming / "vorn" / "known_hosts", "198.51.100.10 ssh-ed25519 AAAA\n");
  writeFile(roaming / "vorn" / "initial-admin-password", "user: admin\n");
  writeFile(roaming / "vorn" / "journal" / "run-1.jsonl", "{}\n");
  writeFile(local / "vorn" / "edge" / "Local State", "{}");
  auto notes = platform::moveEarlierFiles();
  ASSERT_EQ(notes.size(), 1u) << fmt::format("{}", fmt::join(notes, "\n"));
  EXPECT_NE(notes[0].find("moved initial-admin-password, journal, known_hosts, settings.json from"),
            std::string::npos)
      << notes[0];
  EXPECT_EQ(slurp(local / "vorn" / "known_hosts"), "198.51.100.10 ssh-ed25519 AAAA\n");
  EXPECT_EQ(slurp(local / "vorn" / "journal" / "run-1.jsonl"), "{}\n");
  EXPECT_TRUE(Settings::load()->firstLoginDone());
  EXPECT_FALSE(fs::exists(roaming / "vorn")) << "nothing is left to roam";
  EXPECT_TRUE(platform::moveEarlierFiles().empty());

  // once the local folder has its own, a roaming folder that comes back is left alone (and said so)
  writeFile(roaming / "vorn" / "settings.json", R"({"accounts":[]})");
  notes = platform::moveEarlierFiles();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("is left as it is"), std::string::npos) << notes[0];
  EXPECT_NE(notes[0].find("already holds settings.json"), std::string::npos) << notes[0];
  EXPECT_TRUE(fs::exists(roaming / "vorn" / "settings.json"));
  EXPECT_TRUE(Settings::load()->firstLoginDone()) << "the local settings stay";
}

// %TEMP% that is another user's is not used for the logs. (Each case runs in a process of its own,
// as ctest runs them: the folder is chosen once a process.)
TEST(WindowsFiles, ATemporaryFolderOfAnotherUsersIsNotUsed) {
  Folder home;
  const fs::path theirs = vorn::testing::foreignFiles(home.path).theirsFolder;
  if (theirs.empty()) GTEST_SKIP() << "no folder of another user's here (tests/support/owners.hpp)";
  Env tmp("TMP", platform::pathText(theirs)), temp("TEMP", platform::pathText(theirs));
  Env local("LOCALAPPDATA", platform::pathText(home.path / "Local"));
  EXPECT_EQ(platform::userTempDir(), home.path / "Local" / "vorn" / "tmp");
  EXPECT_TRUE(platform::isOwnFolder(platform::userTempDir()));
  EXPECT_FALSE(fs::exists(theirs / "vorn"));
}

TEST(WindowsSettings, TheCmDbPasswordIsStoredSealedAndReadBack) {
  Folder dir;
  const fs::path file = dir.path / "settings.json";
  Env none(kCmDbPasswordEnv, std::nullopt);
  const std::string password = "Db-pass wörd \"7\"";
  Settings s;
  s.setCmDbPassword(password);
  ASSERT_TRUE(s.save(file));
  const std::string stored = slurp(file);
  EXPECT_EQ(stored.find("Db-pass"), std::string::npos) << stored;
  auto j = nlohmann::json::parse(stored);
  EXPECT_FALSE(j.contains(kCmDbPasswordField)) << stored;
  ASSERT_TRUE(j.contains(kCmDbPasswordProtectedField)) << stored;

  auto loaded = Settings::load(file);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->cmDbPasswordInTheClear());
  EXPECT_EQ(loaded->cmDbPassword().value_or("(unreadable)"), password);
  // a save for something else keeps it readable; the environment still wins
  loaded->setFirstLoginDone();
  ASSERT_TRUE(loaded->save(file));
  EXPECT_EQ(Settings::load(file)->cmDbPassword().value_or("(unreadable)"), password);
  Env fromEnv(kCmDbPasswordEnv, "from-env");
  EXPECT_EQ(Settings::load(file)->cmDbPassword().value_or("(unreadable)"), "from-env");
}

// An earlier version's file holds the password in the clear: it is read, and sealed at the start.
TEST(WindowsSettings, AClearPasswordOfAnEarlierFileIsSealed) {
  Folder dir;
  const fs::path file = dir.path / "settings.json";
  Env none(kCmDbPasswordEnv, std::nullopt);
  writeFile(file, R"({"accounts":[],"cmDbPassword":"earlier-Clear-pw","firstLoginDone":true})");
  EXPECT_EQ(Settings::load(file)->cmDbPassword().value_or("(unreadable)"), "earlier-Clear-pw");
  auto note = protectStoredSecrets(file);
  ASSERT_TRUE(note);
  EXPECT_NE(note->find("sealed"), std::string::npos) << *note;
  const std::string stored = slurp(file);
  EXPECT_EQ(stored.find("earlier-Clear-pw"), std::string::npos) << stored;
  EXPECT_FALSE(nlohmann::json::parse(stored).contains(kCmDbPasswordField));
  auto again = Settings::load(file);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cmDbPassword().value_or("(unreadable)"), "earlier-Clear-pw");
  EXPECT_TRUE(again->firstLoginDone());
  EXPECT_FALSE(protectStoredSecrets(file)) << "nothing left to do";
}

// What cannot be opened is an error naming the field; the rest of the settings still work, a save
// keeps the field as it was, and the environment's password still serves.
TEST(WindowsSettings, ASealedPasswordThatCannotBeOpenedIsAnErrorNamingTheField) {
  Folder dir;
  const fs::path file = dir.path / "settings.json";
  Env none(kCmDbPasswordEnv, std::nullopt);
  for (const char* sealed : {"bm90IGEgc2VhbGVkIHNlY3JldA==" /* "not a sealed secret" */, "%%% not base64"}) {
    writeFile(file,
              nlohmann::json({{"accounts", nlohmann::json::array()}, {kCmDbPasswordProtectedField, sealed}})
                  .dump());
    auto s = Settings::load(file);
    ASSERT_TRUE(s) << s.error().text();
    auto password = s->cmDbPassword();
    ASSERT_FALSE(password) << sealed << " read as " << *password;
    EXPECT_NE(password.error().text().find("cmDbPasswordProtected in " + platform::pathText(file) +
                                           " cannot be read"),
              std::string::npos)
        << password.error().text();
    ASSERT_TRUE(s->setAccount("li", "pw-1234567", "user"));
    ASSERT_TRUE(s->save(file));
    EXPECT_EQ(nlohmann::json::parse(slurp(file)).at(kCmDbPasswordProtectedField), sealed);
    Env fromEnv(kCmDbPasswordEnv, "from-env");
    EXPECT_EQ(Settings::load(file)->cmDbPassword().value_or("(unreadable)"), "from-env");
  }
}

// Remembered passwords in the Credential Manager: stored, read back by a later read, replaced,
// forgotten; a key that holds none reads as none.
TEST(WindowsKeyring, APasswordIsStoredReadBackAndForgotten) {
  ASSERT_TRUE(platform::keyringState().available) << platform::keyringState().why;
  const std::string key = fmt::format("ssh test-{}@198.51.100.10:22", std::random_device{}());
  const std::string password = "Op $ecret'd & 42 wörd";
  ASSERT_TRUE(platform::keyringStore(key, "VORN test", password));
  auto read = platform::keyringRead(key);
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->value_or("(none)"), password);
  ASSERT_TRUE(platform::keyringStore(key, "VORN test", "another"));
  EXPECT_EQ(platform::keyringRead(key)->value_or("(none)"), "another");
  ASSERT_TRUE(platform::keyringForget(key));
  EXPECT_EQ(platform::keyringRead(key)->value_or("(none)"), "(none)");
  EXPECT_TRUE(platform::keyringForget(key)) << "forgetting what is not there is no error";
}

}  // namespace
}  // namespace vorn
