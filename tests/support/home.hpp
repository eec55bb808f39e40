#pragma once
// A home of the test's own: the program's folders ($XDG_CONFIG_HOME, $XDG_DATA_HOME,
// $XDG_CACHE_HOME), its temporary folder ($TMPDIR) and $HOME point into one fresh folder while the
// object lives, so no test reads or writes the workstation's settings, known hosts or logs. The
// variables get their earlier values back (or are unset again) when it goes.
//
//   IsolatedHome home{"vorn-ssh-test"};
//   home.data() / "vorn" / "known_hosts"   // where the SSH layer keeps its host keys now
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "support/files.hpp"

namespace vorn::testing {

class IsolatedHome {
 public:
  explicit IsolatedHome(std::string_view prefix = "vorn-home") : dir_(prefix) {
    for (size_t i = 0; i < kVars.size(); ++i) {
      const char* before = std::getenv(kVars[i].first);
      saved_[i] = before ? std::optional<std::string>(before) : std::nullopt;
      std::filesystem::path folder = dir_.path / kVars[i].second;
      std::filesystem::create_directories(folder);
      ::setenv(kVars[i].first, folder.c_str(), 1);
    }
  }
  ~IsolatedHome() {
    for (size_t i = 0; i < kVars.size(); ++i) {
      if (saved_[i])
        ::setenv(kVars[i].first, saved_[i]->c_str(), 1);
      else
        ::unsetenv(kVars[i].first);
    }
  }
  IsolatedHome(const IsolatedHome&) = delete;
  IsolatedHome& operator=(const IsolatedHome&) = delete;

  const std::filesystem::path& path() const { return dir_.path; }
  std::filesystem::path config() const { return dir_.path / "config"; }  // $XDG_CONFIG_HOME
  std::filesystem::path data() const { return dir_.path / "data"; }      // $XDG_DATA_HOME
  std::filesystem::path cache() const { return dir_.path / "cache"; }    // $XDG_CACHE_HOME
  std::filesystem::path tmp() const { return dir_.path / "tmp"; }        // $TMPDIR
  std::filesystem::path home() const { return dir_.path / "home"; }      // $HOME

 private:
  static constexpr std::array<std::pair<const char*, const char*>, 5> kVars = {{
      {"XDG_CONFIG_HOME", "config"},
      {"XDG_DATA_HOME", "data"},
      {"XDG_CACHE_HOME", "cache"},
      {"TMPDIR", "tmp"},
      {"HOME", "home"},
  }};
  TempDir dir_;  // removed after the variables are back (members go after the destructor's body)
  std::array<std::optional<std::string>, kVars.size()> saved_;
};

}  // namespace vorn::testing
