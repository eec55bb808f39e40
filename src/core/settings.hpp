#pragma once
// The toolkit's settings: login accounts of the page (stored as argon2id hashes, never in the clear),
// the CM database backup password, and the folders the program keeps its files in.
//
//   $XDG_CONFIG_HOME/vorn/settings.json   (default ~/.config/vorn), mode 0600
//   $XDG_DATA_HOME/vorn/known_hosts       (default ~/.local/share/vorn)
//   $XDG_CACHE_HOME/vorn                  (default ~/.cache/vorn)
//   Windows: all in %LOCALAPPDATA%\vorn
//
// The CM database password is kept as "cmDbPassword" in the clear (the file is 0600) where the
// system cannot seal a secret (platform::secretsCanBeProtected); where it can (Windows: DPAPI), as
// "cmDbPasswordProtected", the sealed bytes in base64, and a clear one found in the file (an
// earlier version's, or written there by hand) is sealed at the next save.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vorn {

struct Account {
  std::string name;
  std::string role;  // "admin" or "user"
  std::string hash;  // argon2id, libsodium's encoded form
};

std::filesystem::path configDir();
std::filesystem::path dataDir();
std::filesystem::path cacheDir();
std::filesystem::path settingsPath();
std::filesystem::path knownHostsPath();
// The first-start password file, next to the settings file `settings`.
std::filesystem::path initialPasswordPath(const std::filesystem::path& settings = settingsPath());

// Environment variable that overrides the stored CM database backup password.
inline constexpr const char* kCmDbPasswordEnv = "VORN_CM_DB_PASSWORD";
// The settings file's fields of that password: in the clear, and sealed.
inline constexpr const char* kCmDbPasswordField = "cmDbPassword";
inline constexpr const char* kCmDbPasswordProtectedField = "cmDbPasswordProtected";

class Settings {
 public:
  // Reads the settings file; a missing file gives empty settings.
  static Result<Settings> load(const std::filesystem::path& path = settingsPath());
  // Writes the file atomically with mode 0600 (folder 0700).
  Status save(const std::filesystem::path& path = settingsPath()) const;

  const std::vector<Account>& accounts() const { return accounts_; }
  // Adds the account, or sets the password and role of an existing one. Role: "admin" or "user".
  Status setAccount(const std::string& name, const std::string& password, const std::string& role);
  // False when there was no such account.
  bool removeAccount(const std::string& name);
  // The role of the account when the password matches, otherwise nothing. Takes the same time for
  // an unknown name as for a wrong password.
  std::optional<std::string> verify(const std::string& name, const std::string& password) const;

  // The CM database backup password: the environment variable when set, else the stored value.
  // A sealed one that cannot be opened here (sealed by another user or on another machine, or
  // damaged) is an error that names the field, never a password.
  Result<std::string> cmDbPassword() const;
  void setCmDbPassword(std::string password) {
    cmDbPassword_ = std::move(password);
    cmDbPasswordSealed_.clear();
  }
  // Whether the file held the password in the clear (or it was set since it was read).
  bool cmDbPasswordInTheClear() const { return !cmDbPassword_.empty(); }

  // Whether anyone has logged in to the page yet (the first-start notice shows until then).
  bool firstLoginDone() const { return firstLoginDone_; }
  void setFirstLoginDone() { firstLoginDone_ = true; }

  // Texts the page takes into its local storage at start, each under its key where it holds
  // nothing yet: e.g. under "hubExpansionConfig" a prepared wizard form, written as the page
  // itself stores it. Stored as "pageDefaults", an object of texts.
  const std::map<std::string, std::string>& pageDefaults() const { return pageDefaults_; }
  void setPageDefault(const std::string& key, std::string text) { pageDefaults_[key] = std::move(text); }

  // The time limit of the operator's own command on a server (ExecuteCommand), stored as
  // "commandTimeoutSeconds"; and the most output a command may give, "outputLimitBytes". None: the
  // toolkit's defaults.
  std::optional<std::chrono::seconds> commandTimeout() const { return commandTimeout_; }
  void setCommandTimeout(std::optional<std::chrono::seconds> t) { commandTimeout_ = t; }
  std::optional<std::uint64_t> outputLimit() const { return outputLimit_; }
  void setOutputLimit(std::optional<std::uint64_t> n) { outputLimit_ = n; }
  // How many servers a pre-check of several checks at once, "preCheckServersAtOnce".
  std::optional<std::uint64_t> preCheckServersAtOnce() const { return preCheckServersAtOnce_; }
  void setPreCheckServersAtOnce(std::optional<std::uint64_t> n) { preCheckServersAtOnce_ = n; }
  // How long an IP change keeps a connection after its last use for its next step or call,
  // "keptConnectionIdleSeconds" (0: none kept). None: the toolkit's default (60 s).
  std::optional<std::chrono::seconds> keptIdle() const { return keptIdle_; }
  void setKeptIdle(std::optional<std::chrono::seconds> t) { keptIdle_ = t; }
  // The most the journal's folder may hold, "journalMaxBytes"; the oldest runs go first.
  std::optional<std::uint64_t> journalMaxBytes() const { return journalMaxBytes_; }
  void setJournalMaxBytes(std::optional<std::uint64_t> n) { journalMaxBytes_ = n; }
  // This workstation's random id, "workstationId" (empty until workstationId() makes it).
  const std::string& workstation() const { return workstationId_; }
  void setWorkstation(std::string id) { workstationId_ = std::move(id); }

 private:
  std::vector<Account> accounts_;
  std::optional<std::chrono::seconds> commandTimeout_;
  std::optional<std::uint64_t> outputLimit_;
  std::optional<std::uint64_t> preCheckServersAtOnce_;
  std::optional<std::uint64_t> journalMaxBytes_;
  std::optional<std::chrono::seconds> keptIdle_;
  std::string cmDbPassword_;
  std::string cmDbPasswordSealed_;  // as stored: base64, kept as it is until a new one is set
  std::filesystem::path source_;    // the file read (named in errors)
  bool firstLoginDone_ = false;
  std::map<std::string, std::string> pageDefaults_;
  std::string workstationId_;
};

// This workstation's id: random, made on first use and kept in the settings (names the holder of a
// cluster's change lock on its CM server, where two workstations may share a host name). When the
// settings cannot be written, an id for this process alone.
std::string workstationId(const std::filesystem::path& settings = settingsPath());

// Seals a CM database password that the settings file holds in the clear, where the system can
// (see above): a line for the log saying it was done, or why not; none when there was nothing to do.
std::optional<std::string> protectStoredSecrets(const std::filesystem::path& settings = settingsPath());

// When no login account exists, creates "admin" with a random password, writes that password to a
// 0600 file in the configuration folder and returns the file's path; otherwise returns nothing.
Result<std::optional<std::filesystem::path>> ensureFirstAccount(
    const std::filesystem::path& settings = settingsPath());

}  // namespace vorn
