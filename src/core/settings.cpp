#include "core/settings.hpp"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/fileio.hpp"
#include "platform/platform.hpp"

namespace vorn {
namespace fs = std::filesystem;

namespace {

// The static makes the first caller initialise the library, also when threads race; later calls
// only test the result. sodium_init() returns 1 when it was already initialised, hence the test
// for zero or more.
void initSodium() {
  static const bool ok = sodium_init() >= 0;
  if (!ok) std::abort();
}

Status ensureDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(errorf("create {}: {}", dir.string(), ec.message()));
  platform::makePrivateFolder(dir);
  return {};
}

// Writes `content` to `path` as a 0600 file replaced whole: a reader sees the old file or the new
// one, never a part, also after a crash or on a full disk.
Status writePrivateFile(const fs::path& path, const std::string& content) {
  if (auto st = ensureDir(path.parent_path()); !st) return st;
  return replaceFile(path, content, 0600);
}

// The resulting string carries its own random salt and cost limits. Verifying therefore needs
// nothing else, hashes made under other limits stay valid, and the same password gives a different
// string each time.
Result<std::string> hashPassword(const std::string& password) {
  initSodium();
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    return fail(Error("hash password: out of memory"));
  }
  return std::string(out);
}

std::string toBase64(std::string_view bytes) {
  initSodium();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::optional<std::string> fromBase64(std::string_view text) {
  initSodium();
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t n = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &n, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || n == 0)
    return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace

fs::path configDir() {
  return platform::configHome();
}
fs::path dataDir() {
  return platform::dataHome();
}
fs::path cacheDir() {
  return platform::cacheHome();
}
fs::path settingsPath() {
  return configDir() / "settings.json";
}
// Follows the settings file: "/a/settings.json" gives "/a/initial-admin-password".
fs::path initialPasswordPath(const fs::path& settings) {
  return settings.parent_path() / "initial-admin-password";
}
fs::path knownHostsPath() {
  return dataDir() / "known_hosts";
}

Result<Settings> Settings::load(const fs::path& path) {
  Settings s;
  s.source_ = path;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT || !fs::exists(path)) return s;
    return fail(errorf("read {}: {}", path.string(), std::strerror(errno)));
  }
  std::stringstream buf;
  buf << in.rdbuf();
  auto j = nlohmann::json::parse(buf.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return fail(errorf("read {}: not a JSON object", path.string()));
  try {
    if (auto it = j.find("accounts"); it != j.end() && it->is_array()) {
      for (const auto& a : *it) {
        s.accounts_.push_back({a.at("name").get<std::string>(), a.value("role", std::string("user")),
                               a.at("hash").get<std::string>()});
      }
    }
    if (auto it = j.find(kCmDbPasswordField); it != j.end() && it->is_string())
      s.cmDbPassword_ = it->get<std::string>();
    if (auto it = j.find(kCmDbPasswordProtectedField); it != j.end()) {
      if (!it->is_string())
        return fail(errorf("read {}: {} is not a text", path.string(), kCmDbPasswordProtectedField));
      s.cmDbPasswordSealed_ = it->get<std::string>();
    }
    if (auto it = j.find("firstLoginDone"); it != j.end() && it->is_boolean())
      s.firstLoginDone_ = it->get<bool>();
    if (auto it = j.find("workstationId"); it != j.end() && it->is_string())
      s.workstationId_ = it->get<std::string>();
    // a limit of zero or less would end every command at once: refused like any malformed value
    if (auto it = j.find("commandTimeoutSeconds"); it != j.end()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() <= 0)
        return fail(Error(
            fmt::format("read {}: commandTimeoutSeconds is not a positive whole number", path.string())));
      s.commandTimeout_ = std::chrono::seconds(it->get<std::int64_t>());
    }
    if (auto it = j.find("outputLimitBytes"); it != j.end()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() <= 0)
        return fail(errorf("read {}: outputLimitBytes is not a positive whole number", path.string()));
      s.outputLimit_ = it->get<std::uint64_t>();
    }
    if (auto it = j.find("preCheckServersAtOnce"); it != j.end()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() <= 0)
        return fail(Error(
            fmt::format("read {}: preCheckServersAtOnce is not a positive whole number", path.string())));
      s.preCheckServersAtOnce_ = it->get<std::uint64_t>();
    }
    if (auto it = j.find("journalMaxBytes"); it != j.end()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() <= 0)
        return fail(errorf("read {}: journalMaxBytes is not a positive whole number", path.string()));
      s.journalMaxBytes_ = it->get<std::uint64_t>();
    }
    if (auto it = j.find("keptConnectionIdleSeconds"); it != j.end()) {
      if (!it->is_number_integer() || it->get<std::int64_t>() < 0)
        return fail(
            errorf("read {}: keptConnectionIdleSeconds is not a whole number of 0 or more", path.string()));
      s.keptIdle_ = std::chrono::seconds(it->get<std::int64_t>());
    }
    if (auto it = j.find("pageDefaults"); it != j.end()) {
      if (!it->is_object()) return fail(errorf("read {}: pageDefaults is not an object", path.string()));
      for (const auto& [key, text] : it->items()) {
        if (!text.is_string())
          return fail(errorf("read {}: pageDefaults \"{}\" is not a text", path.string(), key));
        s.pageDefaults_[key] = text.get<std::string>();
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return fail(errorf("read {}: malformed account entry", path.string()));
  }
  return s;
}

Status Settings::save(const fs::path& path) const {
  nlohmann::json j = nlohmann::json::object();
  j["accounts"] = nlohmann::json::array();
  for (const auto& a : accounts_)
    j["accounts"].push_back({{"name", a.name}, {"role", a.role}, {"hash", a.hash}});
  // a clear password is sealed where the system can; a sealed one is kept as it was read, also one
  // that cannot be opened here (it may be another machine's)
  if (platform::secretsCanBeProtected()) {
    if (!cmDbPassword_.empty()) {
      auto sealed = platform::protectSecret(cmDbPassword_);
      if (!sealed)
        return fail(wrapf(sealed.error(), "write {}: the CM database password cannot be sealed ({})",
                          platform::pathText(path), kCmDbPasswordProtectedField));
      j[kCmDbPasswordProtectedField] = toBase64(*sealed);
    } else if (!cmDbPasswordSealed_.empty()) {
      j[kCmDbPasswordProtectedField] = cmDbPasswordSealed_;
    }
  } else {
    j[kCmDbPasswordField] = cmDbPassword_;
    if (cmDbPassword_.empty() && !cmDbPasswordSealed_.empty())
      j[kCmDbPasswordProtectedField] = cmDbPasswordSealed_;
  }
  j["firstLoginDone"] = firstLoginDone_;
  if (!pageDefaults_.empty()) j["pageDefaults"] = pageDefaults_;
  if (commandTimeout_) j["commandTimeoutSeconds"] = commandTimeout_->count();
  if (outputLimit_) j["outputLimitBytes"] = *outputLimit_;
  if (preCheckServersAtOnce_) j["preCheckServersAtOnce"] = *preCheckServersAtOnce_;
  if (journalMaxBytes_) j["journalMaxBytes"] = *journalMaxBytes_;
  if (keptIdle_) j["keptConnectionIdleSeconds"] = keptIdle_->count();
  if (!workstationId_.empty()) j["workstationId"] = workstationId_;
  return writePrivateFile(path, j.dump(2) + "\n");
}

std::string workstationId(const fs::path& path) {
  static std::mutex mu;
  static std::map<fs::path, std::string> known;
  std::lock_guard lock(mu);
  if (auto it = known.find(path); it != known.end()) return it->second;
  std::random_device rd;
  std::string fresh = fmt::format("{:08x}{:08x}", rd(), rd());
  auto s = Settings::load(path);
  if (s && !s->workstation().empty()) return known[path] = s->workstation();
  if (s) {
    s->setWorkstation(fresh);
    (void)s->save(path);
  }
  return known[path] = fresh;
}

Status Settings::setAccount(const std::string& name, const std::string& password, const std::string& role) {
  if (name.empty()) return fail(Error("account name must not be empty"));
  if (role != "admin" && role != "user") return fail(errorf("unknown role \"{}\": use admin or user", role));
  if (password.empty()) return fail(Error("password must not be empty"));
  auto hash = hashPassword(password);
  if (!hash) return fail(hash.error());
  for (auto& a : accounts_) {
    if (a.name == name) {
      a.role = role;
      a.hash = *hash;
      return {};
    }
  }
  accounts_.push_back({name, role, *hash});
  return {};
}

bool Settings::removeAccount(const std::string& name) {
  return std::erase_if(accounts_, [&](const Account& a) { return a.name == name; }) > 0;
}

// Returns the role on success. A wrong password and an unknown name both give nullopt, so the
// caller cannot tell them apart.
std::optional<std::string> Settings::verify(const std::string& name, const std::string& password) const {
  initSodium();
  for (const auto& a : accounts_) {
    if (a.name == name) {
      if (crypto_pwhash_str_verify(a.hash.c_str(), password.data(), password.size()) == 0) return a.role;
      return std::nullopt;
    }
  }
  // Unknown name: spend the same effort as a real check so that names cannot be probed by timing.
  static const std::string dummy = hashPassword("\x01 no such account").value_or(std::string());
  // The result is dropped on purpose: even a password that matches the dummy ends in nullopt.
  if (!dummy.empty()) (void)!crypto_pwhash_str_verify(dummy.c_str(), password.data(), password.size());
  return std::nullopt;
}

Result<std::string> Settings::cmDbPassword() const {
  const char* env = std::getenv(kCmDbPasswordEnv);
  if (env && *env) return std::string(env);
  if (!cmDbPassword_.empty() || cmDbPasswordSealed_.empty()) return cmDbPassword_;
  auto unreadable = [&](const std::string& why) {
    return fail(errorf(
        "{} in {} cannot be read: {} (write the CM database password there again "
        "as {}, or set {})",
        kCmDbPasswordProtectedField, platform::pathText(source_), why, kCmDbPasswordField, kCmDbPasswordEnv));
  };
  auto sealed = fromBase64(cmDbPasswordSealed_);
  if (!sealed) return unreadable("not base64");
  auto password = platform::unprotectSecret(*sealed);
  if (!password) return unreadable(password.error().text());
  return password;
}

std::optional<std::string> protectStoredSecrets(const fs::path& path) {
  if (!platform::secretsCanBeProtected()) return std::nullopt;
  auto s = Settings::load(path);
  if (!s || !s->cmDbPasswordInTheClear()) return std::nullopt;
  if (auto st = s->save(path); !st)
    return fmt::format("Settings: the CM database password in {} stays in the clear: {}",
                       platform::pathText(path), st.error().text());
  return fmt::format("Settings: the CM database password in {} is sealed for this user now ({})",
                     platform::pathText(path), kCmDbPasswordProtectedField);
}

// Gives the password file's path when an account was made and an empty optional when accounts
// already exist. The password file is written before the settings: if a later step fails, the
// settings still hold no account and the next call starts over with a new password. The other
// order could leave an account whose password nobody knows.
Result<std::optional<fs::path>> ensureFirstAccount(const fs::path& settings) {
  auto s = Settings::load(settings);
  if (!s) return fail(s.error());
  if (!s->accounts().empty()) return std::optional<fs::path>();
  initSodium();
  static constexpr char alphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  std::string password;
  // The 57 characters leave out the look-alikes I, O, l, 0 and 1. The size less one excludes the
  // terminating NUL, and randombytes_uniform() picks each index without modulo bias.
  for (int i = 0; i < 20; ++i) password.push_back(alphabet[randombytes_uniform(sizeof(alphabet) - 1)]);
  fs::path file = initialPasswordPath(settings);
  if (auto st = writePrivateFile(file, fmt::format("user: admin\npassword: {}\n", password)); !st)
    return fail(st.error());
  if (auto st = s->setAccount("admin", password, "admin"); !st) return fail(st.error());
  if (auto st = s->save(settings); !st) return fail(st.error());
  // Unlike a plain memset, this wipe is not optimised away before the string is freed.
  sodium_memzero(password.data(), password.size());
  return std::optional<fs::path>(file);
}

}  // namespace vorn
