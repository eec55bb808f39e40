/*
 * Gives each SSH lab test a temporary home and a captured console trace, then searches that trace
 * for the lab's passwords when the test ends. SetUp has to run before the trace or the known-hosts
 * path is used, since both live in members it fills. The connect helpers log in with the lab's
 * operator account and hand ownership of the client to the test. The free functions count
 * descriptors, threads and log lines, which tests compare before and after an action.
 */
#pragma once
// What the SSH lab tests share: a fresh known-hosts store per test, the console trace captured (and
// checked for passwords), the lab's addresses and accounts, and descriptor and thread counts.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "core/console.hpp"
#include "ssh/client.hpp"
#include "ssh/jumphost.hpp"
#include "support/files.hpp"
#include "support/home.hpp"
#include "support/lab.hpp"
#include "support/trace.hpp"

namespace vorn::ssh::testing {

using namespace std::chrono_literals;
using vorn::testing::labEnv;
using vorn::testing::labExec;
using vorn::testing::slurp;

// Entries in a /proc folder: /proc/self/fd (open descriptors), /proc/self/task (threads).
inline int countEntries(const char* dir) {
  // Stays 0 when the folder cannot be opened.
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  // Listing /proc/self/fd itself holds a descriptor open: with three others open the loop counts
  // 4, and 3 is returned.
  return n - (std::string(dir) == "/proc/self/fd" ? 1 : 0);  // the folder's own descriptor
}
inline int openFds() {
  return countEntries("/proc/self/fd");
}
inline int threads() {
  return countEntries("/proc/self/task");
}

class SshLab : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_LAB();
    home_.emplace("vorn-ssh-test");  // keeps the real known_hosts out of it
    trace_ = std::make_unique<vorn::testing::TraceCapture>();
  }

  // Does nothing when SetUp ended before it made the home. Otherwise the text is copied first,
  // because trace() returns an empty string once the capture is gone, and the home goes last.
  void TearDown() override {
    if (!home_) return;
    std::string t = trace();
    trace_.reset();
    for (const char* key : {"LAB_OPERATOR_PASSWORD", "LAB_ROOT_PASSWORD"}) {
      EXPECT_EQ(t.find(lab()[key]), std::string::npos) << key << " appears in the console trace";
    }
    home_.reset();
  }

  static const vorn::testing::LabEnv& lab() { return labEnv(); }
  static std::string user() { return lab().user(); }
  static std::string password() { return lab().password(); }
  static std::string cm() { return lab()["LAB_CM_PUBLIC"]; }
  static std::string sbc() { return lab()["LAB_SBC_PUBLIC"]; }
  static std::string proxy() { return lab()["LAB_PROXY_PUBLIC"]; }
  static std::string hub() { return lab()["LAB_HUB_INTERNAL"]; }
  static std::string proxyInternal() { return lab()["LAB_PROXY_INTERNAL"]; }

  // Everything written to the console trace so far.
  std::string trace() const { return trace_ ? trace_->text() : std::string(); }

  // Valid only between SetUp and TearDown, while home_ holds a value.
  std::filesystem::path knownHosts() const { return home_->data() / "vorn" / "known_hosts"; }

  // A failed login is recorded without ending the test, as gtest's ASSERT macros need a function
  // returning void. The caller gets null and must check it before use.
  std::unique_ptr<Client> connect(const std::string& host, const ConnectOptions& options = {}) {
    auto c = NewClient(host, 22, user(), password(), options);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return c ? std::move(*c) : nullptr;
  }

  // Uses port 22 and the same account on both hops, and returns null on failure as connect does.
  std::unique_ptr<JumpHostClient> jumpTo(const std::string& jumpHost, const std::string& target,
                                         const ConnectOptions& options = {}) {
    auto c = NewJumpHostClient({jumpHost, 22, user(), password()}, {target, 22, user(), password()}, options);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text());
    return c ? std::move(*c) : nullptr;
  }

  // sshd's own log on a lab host.
  static std::string sshdLog(const std::string& host) {
    return labExec(host, "cat /var/log/sshd.log").output;
  }

  // Declared before trace_, so that destruction too ends the capture before the home.
  std::optional<vorn::testing::IsolatedHome> home_;
  std::unique_ptr<vorn::testing::TraceCapture> trace_;
};

// Counts matches that do not overlap: "aa" occurs twice in "aaaa". The searched text must not be
// empty, or the position would never advance.
inline size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

inline bool startsWith(const std::string& s, const std::string& prefix) {
  // Searching backwards from position 0 can match only at the start, so the rest of the string is
  // not scanned.
  return s.rfind(prefix, 0) == 0;
}

}  // namespace vorn::ssh::testing
