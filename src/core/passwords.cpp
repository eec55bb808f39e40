#include "core/passwords.hpp"

#include <sodium.h>

#include <map>
#include <mutex>

namespace vorn::passwords {
namespace {

// The passwords kept for the run, wiped when they go.
class RunStore {
 public:
  ~RunStore() {
    for (auto& [key, value] : values_) wipe(value);
  }
  void put(const std::string& key, const std::string& value) {
    std::lock_guard lock(mu_);
    if (auto it = values_.find(key); it != values_.end()) wipe(it->second);
    values_[key] = value;
  }
  void erase(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = values_.find(key); it != values_.end()) {
      wipe(it->second);
      values_.erase(it);
    }
  }
  std::optional<std::string> get(const std::string& key) const {
    std::lock_guard lock(mu_);
    if (auto it = values_.find(key); it != values_.end()) return it->second;
    return std::nullopt;
  }

 private:
  static void wipe(std::string& s) {
    if (!s.empty()) sodium_memzero(s.data(), s.size());
  }
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
};

RunStore& run() {
  static RunStore store;
  return store;
}

}  // namespace

std::string_view keptName(Kept where) {
  switch (where) {
    case Kept::Run:
      return "run";
    case Kept::Computer:
      return "computer";
    case Kept::None:
      break;
  }
  return "";
}

std::optional<Kept> keptFromName(std::string_view name) {
  if (name.empty() || name == "none") return Kept::None;
  if (name == "run") return Kept::Run;
  if (name == "computer") return Kept::Computer;
  return std::nullopt;
}

platform::KeyringState keyring() {
  return platform::keyringState();
}

Status remember(const std::string& key, const std::string& label, const std::string& password, Kept where) {
  if (where == Kept::None) return forget(key);
  if (password.empty()) return fail(Error("an empty password is not remembered"));
  if (where == Kept::Run) {
    run().put(key, password);
    // the keyring's copy goes, where there is one to reach
    if (keyring().available) {
      if (auto st = platform::keyringForget(key); !st) return st;
    }
    return {};
  }
  if (auto st = platform::keyringStore(key, label, password); !st)
    return fail(wrapf(st.error(), "not remembered on this computer"));
  run().erase(key);
  return {};
}

Status forget(const std::string& key) {
  run().erase(key);
  if (!keyring().available) return {};
  return platform::keyringForget(key);
}

Result<std::optional<std::string>> lookup(const std::string& key) {
  if (auto v = run().get(key)) return v;
  if (!keyring().available) return std::optional<std::string>{};
  return platform::keyringRead(key);
}

Kept where(const std::string& key) {
  if (run().get(key)) return Kept::Run;
  if (!keyring().available) return Kept::None;
  auto v = platform::keyringRead(key);
  if (!v || !*v) return Kept::None;
  sodium_memzero(v->value().data(), v->value().size());
  return Kept::Computer;
}

}  // namespace vorn::passwords
