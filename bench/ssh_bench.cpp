// SSH latency, this toolkit's client against OpenSSH's ssh (with sshpass), on a lab host:
//   - a command on an open connection (ours: Execute on one Client; ssh: through a ControlMaster,
//     or without one a new connection each time),
//   - cold: connect, log in, run a command, disconnect.
// Prints one table of medians and ratios. The password comes from $SSHPASS (as sshpass -e reads it).
//
//   ssh_bench HOST USER [COMMANDS [COLD]]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/console.hpp"
#include "ssh/client.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Runs a program with its output thrown away; the exit status.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <class F>
std::vector<double> times(int n, F&& f) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    if (!f()) {
      std::fprintf(stderr, "ssh_bench: a run failed\n");
      std::exit(1);
    }
    out.push_back(ms(Clock::now() - t));
  }
  return out;
}

std::string cell(double v) {
  return v > 0 ? fmt::format("{:.1f} ms", v) : "-";
}
std::string ratio(double a, double ours) {
  return a > 0 && ours > 0 ? fmt::format("{:.1f}x", a / ours) : "-";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || !std::getenv("SSHPASS")) {
    std::fprintf(stderr, "usage: SSHPASS=... ssh_bench HOST USER [COMMANDS [COLD]]\n");
    return 2;
  }
  std::string host = argv[1], user = argv[2], password = std::getenv("SSHPASS");
  int commands = argc > 3 ? std::atoi(argv[3]) : 200;
  int cold = argc > 4 ? std::atoi(argv[4]) : 20;
  vorn::setTraceStream(nullptr);  // the console trace would measure the terminal

  char tmpl[] = "/tmp/vorn-ssh-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  std::string known = (dir / "ssh_known_hosts").string();
  std::string dest = user + "@" + host;
  std::vector<std::string> sshBase = {"ssh",
                                      "-F",
                                      "/dev/null",
                                      "-o",
                                      "UserKnownHostsFile=" + known,
                                      "-o",
                                      "GlobalKnownHostsFile=/dev/null",
                                      "-o",
                                      "StrictHostKeyChecking=accept-new",
                                      "-o",
                                      "PreferredAuthentications=password",
                                      "-o",
                                      "PubkeyAuthentication=no",
                                      "-o",
                                      "ConnectTimeout=30"};
  auto ssh = [&](std::vector<std::string> extra, bool password) {
    std::vector<std::string> a;
    if (password) a = {"sshpass", "-e"};
    a.insert(a.end(), sshBase.begin(), sshBase.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };

  // ours
  auto client = vorn::ssh::NewClient(host, 22, user, password);
  if (!client) {
    std::fprintf(stderr, "ssh_bench: %s\n", client.error().text().c_str());
    return 1;
  }
  (*client)->Execute("true");  // warm
  double oursOpen = median(times(commands, [&] { return (*client)->Execute("true").ok(); }));
  (void)(*client)->Close();
  double oursCold = median(times(cold, [&] {
    auto c = vorn::ssh::NewClient(host, 22, user, password);
    bool ok = c && (*c)->Execute("true").ok();
    if (c) (void)(*c)->Close();
    return ok;
  }));

  // OpenSSH without a ControlMaster: every command is a new connection
  run(ssh({dest, "true"}, true));  // records the host key
  double sshCold = median(times(cold, [&] { return run(ssh({dest, "true"}, true)) == 0; }));

  // OpenSSH with a ControlMaster: one master, commands through it
  std::string sock = (dir / "cm.sock").string();
  if (run(ssh(
          {"-o", "ControlMaster=yes", "-o", "ControlPath=" + sock, "-o", "ControlPersist=yes", "-fN", dest},
          true)) != 0) {
    std::fprintf(stderr, "ssh_bench: the ControlMaster did not start\n");
    return 1;
  }
  run(ssh({"-o", "ControlPath=" + sock, dest, "true"}, false));  // warm
  double cmOpen = median(times(commands, [&] {
    return run(ssh({"-o", "ControlPath=" + sock, dest, "true"}, false)) == 0;
  }));
  run(ssh({"-o", "ControlPath=" + sock, "-O", "exit", dest}, false));
  // cold with ControlMaster=auto: the first ssh becomes the master, for one command
  std::string sock2 = (dir / "cm2.sock").string();
  double cmCold = median(times(cold, [&] {
    return run(ssh({"-o", "ControlMaster=auto", "-o", "ControlPath=" + sock2, "-o", "ControlPersist=no", dest,
                    "true"},
                   true)) == 0;
  }));
  fs::remove_all(dir);

  std::printf("SSH latency against %s (medians: %d commands on an open connection, %d cold runs)\n\n",
              host.c_str(), commands, cold);
  std::printf("%-40s %12s %16s %20s %10s %10s\n", "", "vorn", "ssh", "ssh+ControlMaster", "ssh/vorn",
              "ssh+CM/vorn");
  std::printf("%-40s %12s %16s %20s %10s %10s\n", "command on an open connection", cell(oursOpen).c_str(),
              (cell(sshCold) + " *").c_str(), cell(cmOpen).c_str(), ratio(sshCold, oursOpen).c_str(),
              ratio(cmOpen, oursOpen).c_str());
  std::printf("%-40s %12s %16s %20s %10s %10s\n", "cold: connect, login, command, close",
              cell(oursCold).c_str(), cell(sshCold).c_str(), cell(cmCold).c_str(),
              ratio(sshCold, oursCold).c_str(), ratio(cmCold, oursCold).c_str());
  std::printf(
      "\n* ssh without a ControlMaster has no open connection to reuse: each command is a new one.\n");
  return 0;
}
