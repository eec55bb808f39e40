#pragma once
// Access to the lab of real test servers (lab/lab.sh) from GoogleTest.
//
//   VORN_REQUIRE_LAB();                 // in a test or SetUp: skips when the lab is down, fails in CI
//   const LabEnv& lab = labEnv();       // addresses and accounts from lab/lab.env
//   labExec("hub", "cat /etc/hostname") // a command as root inside a lab host
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "models/server.hpp"

namespace vorn::testing {

inline std::string sourceDir() {
  const char* dir = std::getenv("VORN_SOURCE_DIR");
  return dir ? dir : ".";
}

struct LabEnv {
  std::map<std::string, std::string> values;
  const std::string& operator[](const std::string& key) const {
    static const std::string empty;
    auto it = values.find(key);
    return it == values.end() ? empty : it->second;
  }
  std::string user() const { return (*this)["LAB_OPERATOR_USER"]; }
  std::string password() const { return (*this)["LAB_OPERATOR_PASSWORD"]; }
};

// Reads lab/lab.env: KEY="value" lines where \$, \", \\ and \` are escapes.
inline const LabEnv& labEnv() {
  static const LabEnv env = [] {
    LabEnv e;
    std::ifstream in(sourceDir() + "/lab/lab.env");
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
      std::string key = line.substr(0, eq), raw = line.substr(eq + 1), value;
      if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') {
        raw = raw.substr(1, raw.size() - 2);
        for (size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] == '\\' && i + 1 < raw.size() &&
              std::string("$\"\\`").find(raw[i + 1]) != std::string::npos)
            ++i;
          value.push_back(raw[i]);
        }
      } else {
        value = raw;
      }
      e.values[key] = value;
    }
    return e;
  }();
  return env;
}

struct ExecOutput {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command line on the workstation.
inline ExecOutput runLocal(const std::string& command) {
  ExecOutput r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::string shellWord(const std::string& v) {
  std::string out = "'";
  for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `command` with bash as root inside lab host `host` ("cm", "sbc", "proxy", "hub").
inline ExecOutput labExec(const std::string& host, const std::string& command) {
  return runLocal(shellWord(sourceDir() + "/lab/lab.sh") + " exec " + host + " -- bash -c " +
                  shellWord(command));
}

// The command lines of every process on a lab host, sampled from inside the host every 20 ms until
// stop(), by one process there (a `ps` started per sample would cost the host's CPU more than the
// test it watches): each distinct line once, its arguments joined by blanks as ps shows them.
class CommandLineSampler {
 public:
  explicit CommandLineSampler(std::string host) : host_(std::move(host)) {
    static int count = 0;
    name_ = "/run/vorn-cmdlines-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
    static const char* const kSampler = R"(import os, sys, time
flag, out = sys.argv[1], sys.argv[2]
seen = set()
while True:
    going = os.path.exists(flag)
    for p in os.listdir('/proc'):
        if not p.isdigit():
            continue
        try:
            with open('/proc/' + p + '/cmdline', 'rb') as f:
                line = f.read()
        except OSError:
            continue
        if line:
            seen.add(line.rstrip(b'\0').replace(b'\0', b' '))
    if not going:
        break
    time.sleep(0.02)
with open(out + '.part', 'wb') as f:
    f.write(b''.join(line + b'\n' for line in sorted(seen)))
os.rename(out + '.part', out)
)";
    labExec(host_, "rm -f " + name_ + ".out; touch " + name_ + ".on; python3 -c " + shellWord(kSampler) +
                       " " + name_ + ".on " + name_ + ".out >/dev/null 2>&1 </dev/null &");
  }
  ~CommandLineSampler() {
    if (!stopped_) stop();
  }
  CommandLineSampler(const CommandLineSampler&) = delete;
  CommandLineSampler& operator=(const CommandLineSampler&) = delete;

  // Ends the sampling (one last look first) and gives what was seen.
  std::string stop() {
    stopped_ = true;
    return labExec(host_, "rm -f " + name_ + ".on; for i in $(seq 100); do [ -e " + name_ +
                              ".out ] && break; sleep 0.05; done; cat " + name_ + ".out; rm -f " + name_ +
                              ".out")
        .output;
  }

 private:
  std::string host_;
  std::string name_;
  bool stopped_ = false;
};

inline bool labUp() {
  static const bool up = runLocal(shellWord(sourceDir() + "/lab/lab.sh") + " status >/dev/null").status == 0;
  return up;
}

// A lab host as a server record with the operator's login: "cm", "sbc" and "proxy" at their public
// addresses, "hub" at its internal address behind CM as jump host.
inline ServerConfig labServer(const std::string& host, std::int64_t port = 22) {
  const LabEnv& lab = labEnv();
  ServerConfig s;
  s.Type = host;
  s.SSHPort = port;
  s.SSHUser = lab.user();
  s.SSHPassword = lab.password();
  if (host == "hub") {
    s.PrivateIP = lab["LAB_HUB_INTERNAL"];
    s.JumpHost = labServer("cm");
  } else {
    std::string key = host;
    for (auto& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    s.PublicIP = lab["LAB_" + key + "_PUBLIC"];
    s.PrivateIP = lab["LAB_" + key + "_INTERNAL"];
  }
  return s;
}

inline bool inCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

}  // namespace vorn::testing

// Skips the test when the lab is not up; in CI (CI=true) a missing lab is a failure.
#define VORN_REQUIRE_LAB()                                                                         \
  do {                                                                                             \
    if (!::vorn::testing::labUp()) {                                                               \
      if (::vorn::testing::inCI()) FAIL() << "the lab is not up (lab/lab.sh status failed)";       \
      GTEST_SKIP() << "the lab is not up: run `lab/lab.sh up` as root (needs network namespaces)"; \
    }                                                                                              \
  } while (0)
