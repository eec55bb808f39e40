// The toolkit's figures side by side with their yardsticks, measured in one run, in turns (one run
// of ours, one of the yardstick's, and again) so that the machine's drift hits both alike. Prints
// one table; a figure that cannot be measured says why in its row and the others still print.
// bench/bench.sh builds everything and runs this under Xvfb with the lab up.
//
//   vorn_bench --vorn PATH --bare-window PATH --page DIR --user USER --hosts A,B,C [--quick]
//              [--breakdown]
//   vorn_bench --far --lab LAB_SH --rtt MS [--internal-rtt MS] --vorn PATH --user USER --hosts A,B,C
//              [--quick] [--only F1,F7]
//
// The login password comes from $SSHPASS (as `sshpass -e` reads it); the far rows also read the
// lab's settings from the environment (LAB_DB_PASSWORD, LAB_DB_CM_PASSWORD, LAB_AUTH_CODE,
// LAB_REGION_KEY, LAB_HUB_INTERNAL, LAB_CM_INTERNAL, LAB_SBC_INTERNAL, LAB_PROXY_INTERNAL).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <nlohmann/json.hpp>

#include "core/console.hpp"
#include "hub/records.hpp"
#include "models/json.hpp"
#include "precheck/checker.hpp"
#include "ssh/client.hpp"
#include "ssh/detail/session.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using vorn::ServerConfig;

// ---- small tools -----------------------------------------------------------------------------

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double cpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// User and system time of a getrusage(2) answer, in ms.
double cpuMs(const rusage& u) {
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A started program: its pid and, when asked for, pipes to its standard input and output.
struct Child {
  pid_t pid = -1;
  int in = -1;   // our end of its standard input
  int out = -1;  // our end of its standard output
};

// Without pipes, its standard output and error go to the files named (empty: /dev/null).
Child spawn(const Args& args, bool pipes, const std::vector<std::string>& env = {},
            const std::string& outFile = {}, const std::string& errFile = {}) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) envText.emplace_back(*e);
  for (const auto& e : env) envText.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (pipes) {
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw Failure("pipe failed");
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (outFile.empty())
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    else
      posix_spawn_file_actions_addopen(&fa, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  if (errFile.empty())
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  else
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Child c;
  int rc = posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (pipes) {
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    c.in = inPipe[1];
    c.out = outPipe[0];
  }
  if (rc != 0) throw Failure(fmt::format("cannot start {}: {}", args[0], std::strerror(rc)));
  return c;
}

struct Ended {
  int status = -1;  // exit status, -1 for a signal
  double maxRssMb = 0;
};

Ended reap(pid_t pid) {
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ru.ru_maxrss / 1024.0};
}

// Runs a program with its output thrown away.
Ended run(const Args& args) {
  return reap(spawn(args, false).pid);
}

// Reads the child's standard output until a line starts with `prefix` (or the limit).
std::optional<std::string> readLine(int fd, const std::string& prefix, std::chrono::seconds limit) {
  auto until = Clock::now() + limit;
  std::string buf;
  while (Clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    int left =
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count());
    if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<size_t>(n));
    size_t at;
    while ((at = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, at);
      buf.erase(0, at + 1);
      if (line.starts_with(prefix)) return line;
    }
  }
  return std::nullopt;
}

// Resident memory of a process and all its descendants, in MB (proportional: shared pages split).
double treeMemoryMb(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream st(e.path() / "stat");
    std::string line;
    if (!std::getline(st, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  auto inTree = [&](pid_t p) {
    for (int hops = 0; p > 1 && hops < 64; ++hops) {
      if (p == root) return true;
      auto it = parent.find(p);
      if (it == parent.end()) return false;
      p = it->second;
    }
    return false;
  };
  double kb = 0;
  for (const auto& [pid, ppid] : parent) {
    if (!inTree(pid)) continue;
    std::ifstream f(fmt::format("/proc/{}/smaps_rollup", pid));
    std::string key;
    double value;
    std::string unit;
    while (f >> key) {
      if (key == "Pss:") {
        f >> value >> unit;
        kb += value;
        break;
      }
      std::getline(f, unit);
    }
  }
  return kb / 1024;
}

double rssMb(pid_t pid) {
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  std::string key;
  while (f >> key) {
    if (key == "VmRSS:") {
      double kb;
      f >> kb;
      return kb / 1024;
    }
    std::string rest;
    std::getline(f, rest);
  }
  return 0;
}

// ---- the table -------------------------------------------------------------------------------

struct Row {
  std::string id, what, ours, theirs, ratio, goal, note;
  bool failed = false;
};

std::string msText(double v) {
  return v >= 1000 ? fmt::format("{:.2f} s", v / 1000) : fmt::format("{:.1f} ms", v);
}
std::string mbText(double v) {
  return fmt::format("{:.1f} MB", v);
}
std::string ratioText(double ours, double theirs) {
  return theirs > 0 ? fmt::format("{:.2f}x", ours / theirs) : "-";
}

struct Setup {
  fs::path vorn, bareWindow, page;
  std::string user, password;
  std::vector<std::string> hosts;
  bool quick = false;
  bool breakdown = false;
  std::string only;  // ",P5,P8,": only these figures (empty: all)
  fs::path dir;      // scratch: known hosts, sockets
  std::string knownHosts;
};

Setup S;

int turns(int n) {
  return S.quick ? std::max(1, n / 4) : n;
}

// OpenSSH's ssh with password login through sshpass and a known-hosts file of this run.
Args ssh(Args extra, bool password = true) {
  Args a;
  if (password) a = {"sshpass", "-e"};
  Args base = {"ssh",
               "-F",
               "/dev/null",
               "-o",
               "UserKnownHostsFile=" + S.knownHosts,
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
  a.insert(a.end(), base.begin(), base.end());
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

// One ssh ControlMaster to a host: started, commands through it, ended.
class Master {
 public:
  explicit Master(const std::string& host) : dest_(S.user + "@" + host) {
    static int n = 0;
    sock_ = (S.dir / fmt::format("cm{}.sock", n++)).string();
    // in the foreground under sshpass: a master sent to the background with -f dies with sshpass's
    // terminal now and then
    pid_ = spawn(ssh({"-o", "ControlMaster=yes", "-o", "ControlPath=" + sock_, "-N", dest_}), false).pid;
    auto until = Clock::now() + std::chrono::seconds(30);
    while (run(ssh({"-o", "ControlPath=" + sock_, "-O", "check", dest_}, false)).status != 0) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) throw Failure("the ssh ControlMaster did not start");
      if (Clock::now() > until) {
        ::kill(pid_, SIGKILL);
        reap(pid_);
        throw Failure("the ssh ControlMaster did not answer within 30 s");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Master() {
    run(ssh({"-o", "ControlPath=" + sock_, "-O", "exit", dest_}, false));
    reap(pid_);
  }
  bool exec(const std::string& command) { return status(command) == 0; }
  // the command's exit status; 255 when ssh itself failed
  int status(const std::string& command) {
    return run(ssh({"-o", "ControlPath=" + sock_, dest_, command}, false)).status;
  }

 private:
  std::string dest_, sock_;
  pid_t pid_ = -1;
};

ServerConfig server(const std::string& host) {
  ServerConfig s;
  s.Type = "bench";
  s.PublicIP = host;
  s.SSHPort = 22;
  s.SSHUser = S.user;
  s.SSHPassword = S.password;
  return s;
}

std::unique_ptr<vorn::ssh::Client> connect(const std::string& host) {
  auto c = vorn::ssh::NewClient(host, 22, S.user, S.password);
  if (!c) throw Failure(c.error().text());
  return std::move(*c);
}

// The CPU time the lab's servers have spent so far, in ms: the whole machine's busy time (every
// core, from /proc/stat) less this process's own and that of the programs it started and reaped
// (the yardsticks' clients). Counting the servers' processes themselves falls short: what a session
// started is not always reaped by the listening sshd, and the kernel's own work for them (process
// starts, the loopback network) counts nowhere else.
double serverCpuMs() {
  static const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::ifstream stat("/proc/stat");
  std::string cpu;
  double user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0, steal = 0;
  stat >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq >> steal;
  double machine = (user + nice + system + irq + softirq + steal) / tick * 1000;
  rusage self{}, children{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return machine - cpuMs(self) - cpuMs(children);
}

// What the servers spent on one run of ours, for the rows' notes, and the floor it sets on this
// machine's cores (the lab's servers share them with the client): no run of ours can take less
// than the servers' CPU spread over every core. Means, not medians: the kernel counts busy time
// in ticks of 10 ms, which a short run's median would round to a tick or to nothing.
// The cores are those this process may run on (taskset, a cgroup's cpuset), which the lab shares
// when it was brought up under the same set.
double lastServerCpu = 0, lastServerCpuTheirs = 0;
unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}
double serverFloor() {
  return lastServerCpu / usableCores();
}
std::string serverNote(double ours) {
  unsigned cores = usableCores();
  double floor = serverFloor();
  return fmt::format(
      "servers' CPU per run of ours {} (floor on {} cores: {}; ours over it: {}), per run of the yardstick "
      "{}",
      msText(lastServerCpu), cores, msText(floor),
      floor > 0 ? fmt::format("{:+.0f} %", (ours / floor - 1) * 100) : std::string("-"),
      msText(lastServerCpuTheirs));
}

double mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Times `ours` and `theirs` in turns, `n` times each; the medians in ms.
std::pair<double, double> inTurns(int n, const std::function<bool()>& ours,
                                  const std::function<bool()>& theirs) {
  std::vector<double> a, b, server, serverTheirs;
  for (int i = 0; i < n; ++i) {
    double cpu = serverCpuMs();
    auto t = Clock::now();
    if (!ours()) throw Failure("a run of ours failed");
    a.push_back(msSince(t));
    server.push_back(serverCpuMs() - cpu);
    cpu = serverCpuMs();
    t = Clock::now();
    if (!theirs()) throw Failure("a run of the yardstick failed");
    b.push_back(msSince(t));
    serverTheirs.push_back(serverCpuMs() - cpu);
  }
  lastServerCpu = mean(server);
  lastServerCpuTheirs = mean(serverTheirs);
  return {median(a), median(b)};
}

Row timeRow(std::string id, std::string what, std::string goal, double goalRatio, double ours, double theirs,
            std::string note = {}) {
  Row r{std::move(id),           std::move(what), msText(ours),   msText(theirs),
        ratioText(ours, theirs), std::move(goal), std::move(note)};
  if (theirs > 0 && ours / theirs > goalRatio)
    r.note = "goal not met" + (r.note.empty() ? "" : "; " + r.note);
  return r;
}

// ---- the figures -----------------------------------------------------------------------------

Row p1() {
  const std::string& host = S.hosts.at(0);
  auto client = connect(host);
  Master master(host);
  (void)client->Execute("true");
  master.exec("true");
  auto [ours, theirs] = inTurns(
      turns(60), [&] { return client->Execute("true").ok(); }, [&] { return master.exec("true"); });
  return timeRow("P1", "a command on an open connection", "<= 0.30x", 0.3, ours, theirs,
                 "yardstick: ssh through a ControlMaster; " + serverNote(ours));
}

Row p2() {
  const std::string& host = S.hosts.at(0);
  std::string dest = S.user + "@" + host;
  run(ssh({dest, "true"}));  // records the host key
  auto [ours, theirs] = inTurns(
      turns(12),
      [&] {
        auto c = vorn::ssh::NewClient(host, 22, S.user, S.password);
        bool ok = c && (*c)->Execute("true").ok();
        if (c) (void)(*c)->Close();
        return ok;
      },
      [&] {
        return run(ssh({dest, "true"})).status == 0;
      });
  return timeRow("P2", "cold: connect, login, command, close", "<= 0.60x", 0.6, ours, theirs,
                 "yardstick: ssh without a ControlMaster; " + serverNote(ours));
}

std::vector<std::string> catalogue() {
  std::vector<std::string> c;
  for (int id = 1; id <= vorn::precheck::kCheckCount; ++id) c.emplace_back(vorn::precheck::checkCommand(id));
  return c;
}

bool ourPreCheck(const std::string& host) {
  auto r = vorn::precheck::RunPreCheck(server(host));
  return r && r->Items.size() == static_cast<size_t>(vorn::precheck::kCheckCount);
}

double preCheckOne = 0;  // P3's median of ours, for P4's second goal

Row p3() {
  const std::string& host = S.hosts.at(0);
  auto commands = catalogue();
  auto [ours, theirs] = inTurns(
      turns(6), [&] { return ourPreCheck(host); },
      [&] {
        Master master(host);
        bool ok = true;  // a check may fail: its status is its verdict; 255 is ssh's own failure
        for (const auto& c : commands) ok = master.status(c) != 255 && ok;
        return ok;
      });
  preCheckOne = ours;
  return timeRow(
      "P3", "pre-check of one server (19 checks)", "<= 0.45x", 0.45, ours, theirs,
      "yardstick: the 19 commands in a loop through one ControlMaster (its start and end included); " +
          serverNote(ours));
}

// `n` entries over the lab's hosts, repeated.
std::map<std::string, ServerConfig> entriesOf(int n) {
  std::map<std::string, ServerConfig> entries;
  for (int i = 0; i < n; ++i)
    entries[fmt::format("s{:02}", i)] = server(S.hosts[static_cast<size_t>(i) % S.hosts.size()]);
  return entries;
}

Row p4() {
  auto entries = entriesOf(16);
  fs::path hostsFile = S.dir / "pssh-hosts";
  {
    std::ofstream f(hostsFile);
    for (const auto& [name, e] : entries) f << S.user << "@" << e.PublicIP << "\n";
  }
  std::string script;
  for (const auto& c : catalogue()) script += (script.empty() ? "" : "; ") + ("(" + c + ")");
  Args pssh = {"sshpass",
               "-e",
               "-P",
               "assword",
               "parallel-ssh",
               "-A",
               "-p",
               "16",
               "-t",
               "120",
               "-h",
               hostsFile.string(),
               "-x",
               "-F /dev/null -o UserKnownHostsFile=" + S.knownHosts +
                   " -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=accept-new "
                   "-o PreferredAuthentications=password -o PubkeyAuthentication=no",
               script};
  auto [ours, theirs] = inTurns(
      turns(4),
      [&] {
        auto all = vorn::precheck::RunPreCheckAll(entries);
        for (const auto& [name, r] : all.Servers)
          if (r.Items.size() != static_cast<size_t>(vorn::precheck::kCheckCount)) return false;
        return all.Servers.size() == entries.size();
      },
      [&] { return run(pssh).status == 0; });
  Row r =
      timeRow("P4", "pre-check of 16 server entries at once", "<= 0.85x", 0.85, ours, theirs,
              "yardstick: parallel-ssh, the 19 commands as one command line per entry; " + serverNote(ours));
  // the second goal: the servers spend less per entry on ours than on the yardstick
  r.note += fmt::format("; servers' CPU per entry {} vs {}", msText(lastServerCpu / 16),
                        msText(lastServerCpuTheirs / 16));
  if (lastServerCpu > lastServerCpuTheirs && !r.note.starts_with("goal not met"))
    r.note = "goal not met (servers' CPU); " + r.note;
  if (preCheckOne > 0) r.note += fmt::format("; wall time {:.2f}x one server", ours / preCheckOne);
  return r;
}

// A fleet: `vorn call RunPreCheckAll` over 64 entries against the same over 16, in turns, each
// sampled while it runs for its resident memory and its threads. The 64 take their turn in groups
// (`preCheckServersAtOnce`, default 16), so their time grows with the list, their memory and threads
// do not.
Row p4Fleet() {
  struct Sample {
    double ms = 0, peakMb = 0;
    int threads = 0;
  };
  auto argsFile = [&](int n) {
    fs::path f = S.dir / fmt::format("fleet-{}.json", n);
    std::ofstream(f) << vorn::json::encode(entriesOf(n));
    fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);  // it holds the password
    return f;
  };
  const fs::path f16 = argsFile(16), f64 = argsFile(64);
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (S.dir / "fleet").string(),
                                  "XDG_CONFIG_HOME=" + (S.dir / "fleet").string()};
  auto once = [&](const fs::path& file) {
    Sample out;
    auto start = Clock::now();
    Child c = spawn({S.vorn.string(), "call", "RunPreCheckAll", "@" + file.string()}, false, env);
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        out.peakMb = std::max(out.peakMb, rssMb(c.pid));
        int threads = 0;
        std::error_code ec;
        for (auto it = fs::directory_iterator(fmt::format("/proc/{}/task", c.pid), ec);
             !ec && it != fs::directory_iterator(); it.increment(ec))
          ++threads;
        out.threads = std::max(out.threads, threads);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    Ended e = reap(c.pid);
    out.ms = msSince(start);
    done = true;
    sampler.join();
    if (e.status != 0)
      throw Failure(fmt::format("`vorn call RunPreCheckAll` over {} exited {}", file.string(), e.status));
    return out;
  };
  std::vector<double> t16, t64, m64, n64;
  for (int i = 0; i < turns(3); ++i) {
    t16.push_back(once(f16).ms);
    Sample s = once(f64);
    t64.push_back(s.ms);
    m64.push_back(s.peakMb);
    n64.push_back(s.threads);
  }
  double a = median(t16), b = median(t64);
  Row r{"P4f",
        "pre-check of 64 entries (`vorn call`) / peak memory, threads",
        fmt::format("{} / {}, {:.0f}", msText(b), mbText(median(m64)), median(n64)),
        msText(a),
        ratioText(b, a),
        "<= 4.00x",
        "yardstick: the same call over 16 entries; servers checked at once: 16 (preCheckServersAtOnce)"};
  if (a > 0 && b / a > 4) r.note = "goal not met; " + r.note;
  return r;
}

// The 50 MB figure of ours runs in a process of its own so that its peak memory is its own.
constexpr const char* kBigOutput = "head -c 52428800 /dev/zero";

int p5Child(const std::string& host) {
  auto client = connect(host);
  (void)client->Execute("true");
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  double base = rssMb(::getpid());
  auto t = Clock::now();
  auto r = client->Execute(kBigOutput);
  double took = msSince(t);
  if (!r.ok() || r.output.size() != 52428800) return 1;
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // The floor of holding the output at all: fresh pages for 50 MB, as the kernel hands them out here
  // (zeroed on first touch; huge pages asked for, as the SSH layer does).
  auto f = Clock::now();
  void* fresh = ::mmap(nullptr, 52428800, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fresh == MAP_FAILED) return 1;
  ::madvise(fresh, 52428800, MADV_HUGEPAGE);
  std::memset(fresh, 1, 52428800);
  double touch = msSince(f);
  ::munmap(fresh, 52428800);
  std::printf("P5 %.3f %.3f %.3f %.3f\n", took, after.ru_maxrss / 1024.0 - base, touch,
              cpuMs(after) - cpuMs(before));
  return 0;
}

Row p5(const std::string& self) {
  const std::string& host = S.hosts.at(0);
  Master master(host);
  std::vector<double> peak, took, touch, clientCpu;
  auto [turn, theirs] = inTurns(
      turns(4),
      [&] {
        Child c = spawn({self, "--p5-child", host, "--user", S.user}, true);
        ::close(c.in);
        auto line = readLine(c.out, "P5 ", std::chrono::seconds(120));
        ::close(c.out);
        reap(c.pid);
        if (!line) return false;
        double ms = 0, mb = 0, fresh = 0, cpu = 0;
        if (std::sscanf(line->c_str(), "P5 %lf %lf %lf %lf", &ms, &mb, &fresh, &cpu) != 4) return false;
        clientCpu.push_back(cpu);
        took.push_back(ms);
        peak.push_back(mb);
        touch.push_back(fresh);
        return true;
      },
      [&] { return master.exec(kBigOutput); });
  (void)turn;  // the turn of ours also holds a process start and a login: the child times the command
  return timeRow(
      "P5", "50 MB of command output", "<= 1.00x", 1.0, median(took), theirs,
      fmt::format("yardstick: ssh through a ControlMaster (writes to a pipe, holds nothing); our client's "
                  "CPU {} of it; memory of ours above its start: {} (goal: at most one copy, 50 MB); fresh "
                  "memory for 50 MB takes {} here, and ours takes it twice (the blocks the output arrives "
                  "in, the one string it is handed over in)",
                  msText(median(clientCpu)), mbText(median(peak)), msText(median(touch))));
}

// Starts a window program, waits for its "page ready" line, measures the memory of its processes,
// then lets it close. Time in ms and memory in MB.
std::pair<double, double> windowRun(const Args& args, const std::vector<std::string>& env) {
  auto t = Clock::now();
  Child c = spawn(args, true, env);
  auto line = readLine(c.out, "VORN-TEST-RESULT", std::chrono::seconds(60));
  double took = msSince(t);
  double mem = line ? treeMemoryMb(c.pid) : 0;
  ::close(c.in);  // the end on standard input closes the window
  ::close(c.out);
  auto until = Clock::now() + std::chrono::seconds(20);
  int status = 0;
  while (::waitpid(c.pid, &status, WNOHANG) == 0) {
    if (Clock::now() > until) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!line) throw Failure(fmt::format("`{}` never said its page was ready", args[0]));
  return {took, mem};
}

Row p6() {
  if (!std::getenv("DISPLAY")) throw Failure("no display (bench/bench.sh runs this under Xvfb)");
  fs::path home = S.dir / "window";
  std::vector<std::string> env = {"XDG_CONFIG_HOME=" + (home / "config").string(),
                                  "XDG_DATA_HOME=" + (home / "data").string(),
                                  "XDG_CACHE_HOME=" + (home / "cache").string(),
                                  "GSETTINGS_BACKEND=memory",
                                  "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                  "VORN_TEST_SCRIPT=return 1;"};
  std::vector<double> ot, om, bt, bm;
  for (int i = 0; i < turns(4); ++i) {
    auto [t1, m1] = windowRun({S.vorn.string()}, env);
    auto [t2, m2] = windowRun({S.bareWindow.string(), S.page.string()}, env);
    ot.push_back(t1);
    om.push_back(m1);
    bt.push_back(t2);
    bm.push_back(m2);
  }
  double oursT = median(ot), theirsT = median(bt), oursM = median(om), theirsM = median(bm);
  Row r{"P6",
        "the window: start to page ready / memory",
        msText(oursT) + " / " + mbText(oursM),
        msText(theirsT) + " / " + mbText(theirsM),
        ratioText(oursT, theirsT) + " / " + ratioText(oursM, theirsM),
        "<= 1.20x / 1.10x",
        "yardstick: a bare WebKitGTK window with the same page files; memory: PSS of all its processes"};
  if (oursT / theirsT > 1.2 || oursM / theirsM > 1.1) r.note = "goal not met; " + r.note;
  return r;
}

// What the login screen loads: the scripts and style sheets index.html names (the entry and what
// it preloads; each tab's own files come when the tab is first opened), gzipped; all of them
// together in the note.
Row p7() {
  auto gzipped = [](const fs::path& file) {
    FILE* p = ::popen(("gzip -9c " + file.string() + " | wc -c").c_str(), "r");
    if (!p) throw Failure("gzip failed");
    long bytes = 0;
    if (std::fscanf(p, "%ld", &bytes) != 1) bytes = 0;
    ::pclose(p);
    return bytes / 1024.0;
  };
  std::ifstream in(S.page / "index.html");
  std::string html((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (html.empty()) throw Failure(fmt::format("no index.html in {}", S.page.string()));
  double first = 0;
  std::set<std::string> named;
  static const std::regex ref(R"re((?:src|href)="/(assets/[^"]+\.(?:js|css))")re");
  for (std::sregex_iterator m(html.begin(), html.end(), ref), e; m != e; ++m) {
    if (named.insert((*m)[1].str()).second) first += gzipped(S.page / (*m)[1].str());
  }
  double total = 0;
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(S.page)) {
    auto ext = e.path().extension();
    if (ext != ".js" && ext != ".css") continue;
    total += gzipped(e.path());
    ++files;
  }
  if (first == 0) throw Failure(fmt::format("index.html in {} names no script or style", S.page.string()));
  Row r{"P7",
        "the login screen's script and style, gzipped",
        fmt::format("{:.1f} KB", first),
        "90 KB (goal)",
        fmt::format("{:.2f}x", first / 90),
        "<= 1.00x",
        fmt::format("against the goal itself; all {} files of the page with the tabs': {:.1f} KB", files,
                    total)};
  if (first > 90) r.note = "goal not met; " + r.note;
  return r;
}

// `vorn call Greet '"x"'`: the time to the answer and the peak memory, in turns with the start of
// a program that does nothing (/bin/true): the floor of any program's start on this machine. Times
// come from starts made straight from here; the peak memory from other starts through
// /usr/bin/time (a program started straight from here would report this process's memory too, as
// it stood before the exec), whose own start would otherwise count in the times.
Row p8() {
  std::vector<double> t, m, tt, tm;
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (S.dir / "call").string(),
                                  "XDG_CONFIG_HOME=" + (S.dir / "call").string()};
  std::string rssFile = (S.dir / "rss").string();
  auto peak = [&] {
    std::ifstream f(rssFile);
    double kb = 0;
    f >> kb;
    return kb / 1024;
  };
  const Args call = {S.vorn.string(), "call", "Greet", "\"x\""};
  auto answered = [&](const Args& args) {
    Child c = spawn(args, true, env);
    ::close(c.in);
    auto line = readLine(c.out, "\"", std::chrono::seconds(30));
    ::close(c.out);
    Ended e = reap(c.pid);
    if (!line || e.status != 0) throw Failure("`vorn call Greet '\"x\"'` gave no answer");
  };
  Args timedCall = {"/usr/bin/time", "-o", rssFile, "-f", "%M"};
  timedCall.insert(timedCall.end(), call.begin(), call.end());
  for (int i = 0; i < turns(12); ++i) {
    auto start = Clock::now();
    answered(call);
    t.push_back(msSince(start));
    start = Clock::now();
    if (run({"/bin/true"}).status != 0) throw Failure("/bin/true failed");
    tt.push_back(msSince(start));
    answered(timedCall);
    m.push_back(peak());
    (void)run({"/usr/bin/time", "-o", rssFile, "-f", "%M", "/bin/true"});
    tm.push_back(peak());
  }
  FILE* p = ::popen(("ldd " + S.vorn.string() + " | wc -l").c_str(), "r");
  int libs = 0;
  if (p) {
    if (std::fscanf(p, "%d", &libs) != 1) libs = 0;
    ::pclose(p);
  }
  double time = median(t), mem = median(m);
  Row r{"P8",
        "start of `vorn call Greet` to its answer / memory",
        msText(time) + " / " + mbText(mem),
        msText(median(tt)) + " / " + mbText(median(tm)),
        ratioText(time, median(tt)) + " / " + ratioText(mem, median(tm)),
        "20 ms / 15 MB",
        fmt::format("yardstick: /bin/true started the same way (the floor of a start here); {} shared "
                    "libraries linked at start",
                    libs)};
  if (time > 20 || mem > 15) r.note = "goal not met; " + r.note;
  return r;
}

// `vorn --serve` with folders of its own under `home`, logged in through its API with the first
// start's admin password (browser mode answers a logged-in page only); ended with the object.
class Browser {
 public:
  explicit Browser(const fs::path& home) {
    std::vector<std::string> env = {"XDG_DATA_HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string()};
    auto start = Clock::now();
    c_ = spawn({S.vorn.string(), "--serve"}, true, env);
    auto line = readLine(c_.out, "http://", std::chrono::seconds(30));
    if (!line) {
      stop();
      throw Failure("`vorn --serve` printed no address");
    }
    readyMs = msSince(start);
    auto hash = line->find("/#token=");
    std::string base = line->substr(7, hash - 7);
    token_ = line->substr(hash + 8);
    auto colon = base.rfind(':');
    http_.emplace(base.substr(0, colon), std::stoi(base.substr(colon + 1)));
    http_->set_read_timeout(300, 0);
    std::ifstream secret(home / "vorn" / "initial-admin-password");
    std::string password;
    for (std::string l; std::getline(secret, l);)
      if (l.starts_with("password: ")) password = l.substr(10);
    if (!call("Login", "[\"admin\"," + nlohmann::json(password).dump() + "]")) {
      stop();
      throw Failure("the login through browser mode's API failed");
    }
  }
  ~Browser() { stop(); }
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // One call with its arguments as a JSON array; its answer, or nothing when it was refused.
  std::optional<std::string> call(const std::string& name, const std::string& args) {
    auto res =
        http_->Post("/api/call/" + name, {{"Authorization", "Bearer " + token_}}, args, "application/json");
    if (!res || res->status != 200) return std::nullopt;
    return res->body;
  }
  pid_t pid() const { return c_.pid; }
  double readyMs = 0;  // from its start to its address

 private:
  void stop() {
    if (c_.pid < 0) return;
    ::kill(c_.pid, SIGTERM);
    ::close(c_.in);
    ::close(c_.out);
    reap(c_.pid);
    c_.pid = -1;
  }
  Child c_;
  std::string token_;
  std::optional<httplib::Client> http_;
};

// `vorn --serve`: memory idle, and at its peak during the pre-check of 16 entries through its API.
Row serveMemory() {
  Browser browser(S.dir / "serve");
  const pid_t pid = browser.pid();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double idle = rssMb(pid);
  auto entries = entriesOf(16);
  std::atomic<bool> done{false};
  double peak = idle;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, rssMb(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto res = browser.call("RunPreCheckAll", "[" + vorn::json::encode(entries) + "]");
  done = true;
  sampler.join();
  if (!res) throw Failure("the pre-check through browser mode's API failed");
  return Row{"M",
             "`vorn --serve`: memory idle / during 16-server pre-check",
             mbText(idle) + " / " + mbText(peak),
             "-",
             "-",
             "-",
             fmt::format("resident; {} from start to its address", msText(browser.readyMs))};
}

// ---- the far rows ----------------------------------------------------------------------------

// What the far rows measure is how many round trips of a far link each operation costs: each figure
// runs on the same lab shard twice, its far links off (`lab.sh far off`) and on again (`far on`),
// and (far - near) / RTT is what the link added, in round trips. The floor beside it is the least
// the protocol needs: a cold login and one command wait for the TCP handshake (1), the key exchange
// (2: the server's algorithms, its key), the user-authentication service (1), the password (1), the
// session channel (1) and the command's answer (1); a command on an open connection for its channel
// and its answer (2).
struct FarSetup {
  fs::path lab;              // lab/lab.sh (its shard from $LAB_SHARD)
  double rtt = 0;            // the workstation's round trip to the public network, ms
  double internalRtt = 0;    // the Hub's link to the internal network
  std::string dbCmPassword;  // the cluster database's backup account (the IP change's backups)
  std::string dbPassword;    // its root (the IP change's database phase)
  std::string authCode, regionKey, hubAddress;
  std::map<std::string, std::string> internal;  // cm, sbc, proxy -> internal address
};
FarSetup F;
constexpr int kFloorCold = 7;
constexpr int kFloorOnOpen = 2;

void lab(const Args& args) {
  Args a = {F.lab.string()};
  a.insert(a.end(), args.begin(), args.end());
  std::string what;
  for (const auto& x : args) what += (what.empty() ? "" : " ") + x;
  if (run(a).status != 0) throw Failure("lab.sh " + what + " failed");
}

// A JSON argument in a file of its own (it may hold a password: never on a command line), as
// `vorn call` takes it with @FILE.
std::string argFile(const std::string& json) {
  static int n = 0;
  fs::path f = S.dir / fmt::format("arg-{}.json", n++);
  {
    std::ofstream out(f);
    out << json;
  }
  fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write);
  std::string arg = "@";
  arg += f.native();
  return arg;
}

// One `vorn call`: its time, its answer, and from its events the planned pauses (countdown lines,
// "TEXT (N s)") and the steps it ended ("[ID] NAME done|failed").
struct CallRun {
  double ms = 0, pausedMs = 0;
  int steps = 0;
  nlohmann::json answer;
};

// The environment of the program's calls: a home of their own, the CM database password.
std::vector<std::string> callEnvironment() {
  const fs::path home = S.dir / "far-home";
  return {"XDG_DATA_HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string(),
          "VORN_CM_DB_PASSWORD=" + F.dbCmPassword};
}

// The planned pauses and the ended steps of a call's events.
void countEvents(std::istream& events, CallRun& r) {
  for (std::string line; std::getline(events, line);) {
    if (line.ends_with(" s)")) {
      auto open = line.rfind(" (");
      if (open != std::string::npos) r.pausedMs += std::atof(line.c_str() + open + 2) * 1000;
    } else if (line.starts_with("[") && (line.ends_with(" done") || line.ends_with(" failed"))) {
      ++r.steps;
    }
  }
}

CallRun vornCall(const std::string& name, const std::vector<std::string>& jsonArgs) {
  Args a = {S.vorn.string(), "call", name};
  for (const auto& j : jsonArgs) a.push_back(argFile(j));
  const std::string out = (S.dir / "call.out").string(), err = (S.dir / "call.err").string();
  CallRun r;
  auto start = Clock::now();
  Ended e = reap(spawn(a, false, callEnvironment(), out, err).pid);
  r.ms = msSince(start);
  std::ifstream events(err);
  countEvents(events, r);
  std::ifstream answer(out);
  std::string body((std::istreambuf_iterator<char>(answer)), std::istreambuf_iterator<char>());
  if (e.status != 0) throw Failure(fmt::format("`vorn call {}` exited {}", name, e.status));
  r.answer = nlohmann::json::parse(body, nullptr, false);
  return r;
}

// Calls one after another in one process (`vorn call -`, as the page makes them in one program; its events as
// text lines, as `vorn call` writes them): the connections an IP change keeps live from one call to the next.
// Each call's time is from its line sent to its answer; its events are read from the file they went to.
class CallSequence {
 public:
  CallSequence() : err_((S.dir / "sequence.err").string()) {
    ::signal(SIGPIPE, SIG_IGN);  // a program that ended: the write fails instead
    child_ = spawn({S.vorn.string(), "call", "-"}, true, callEnvironment(), {}, err_);
  }
  ~CallSequence() {
    ::close(child_.in);
    ::close(child_.out);
    reap(child_.pid);
  }
  CallSequence(const CallSequence&) = delete;
  CallSequence& operator=(const CallSequence&) = delete;

  CallRun call(const std::string& name, const std::vector<std::string>& jsonArgs) {
    nlohmann::json line = nlohmann::json::array({name});
    for (const auto& j : jsonArgs) line.push_back(nlohmann::json::parse(j));
    std::string text = line.dump() + "\n";
    CallRun r;
    auto start = Clock::now();
    for (size_t at = 0; at < text.size();) {
      ssize_t n = ::write(child_.in, text.data() + at, text.size() - at);
      if (n <= 0) throw Failure(fmt::format("`vorn call -` took no more calls at {}", name));
      at += static_cast<size_t>(n);
    }
    auto answer = readLine(child_.out, "", std::chrono::minutes(20));
    r.ms = msSince(start);
    std::ifstream events(err_);
    events.seekg(static_cast<std::streamoff>(read_));
    std::string fresh((std::istreambuf_iterator<char>(events)), std::istreambuf_iterator<char>());
    read_ += fresh.size();
    std::istringstream lines(fresh);
    countEvents(lines, r);
    if (!answer) throw Failure(fmt::format("`vorn call -` gave no answer to {}", name));
    r.answer = nlohmann::json::parse(*answer, nullptr, false);
    return r;
  }

 private:
  std::string err_;
  Child child_;
  size_t read_ = 0;
};

// Did every result of a phase (a list of them, or one) succeed?
bool succeeded(const nlohmann::json& answer) {
  if (answer.is_array()) {
    for (const auto& r : answer)
      if (!succeeded(r)) return false;
    return true;
  }
  return !answer.is_object() || !answer.contains("success") || answer["success"] == true;
}

std::string serverJson(const std::string& host) {
  return vorn::json::encode(server(host));
}

// The median time of `n` runs of `f`, after one run not counted (known hosts, caches).
double timed(int n, const std::function<void()>& f) {
  f();
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    f();
    t.push_back(msSince(start));
  }
  return median(t);
}

void callOk(const std::string& name, const std::vector<std::string>& args) {
  CallRun r = vornCall(name, args);
  if (!succeeded(r.answer))
    throw Failure(fmt::format("`vorn call {}` did not succeed: {}", name, r.answer.dump()));
}

// The Hub install step on the connection the Hub service holds (`vorn --serve`: ORV server and Hub
// connected once): step 6, the mount points (`mkdir -p`, the same each time).
double hubStepOnHeldConnection() {
  Browser browser(S.dir / "far-serve");
  const std::string cm = serverJson(S.hosts.at(0));
  if (!browser.call("ConnectORV", "[" + cm + "]")) throw Failure("ConnectORV through browser mode failed");
  vorn::hub::HubExpansionConfig hub;
  hub.OrvServer = server(S.hosts.at(0));
  hub.HubInternalIP = F.hubAddress;
  hub.HubUser = S.user;
  hub.HubPassword = S.password;
  hub.HubPort = 22;
  hub.RegionKey = F.regionKey;
  if (!browser.call("ConnectHub", "[" + vorn::json::encode(hub) + "]"))
    throw Failure("ConnectHub through browser mode failed");
  vorn::hub::HubInstallConfig step;
  step.RegionKey = F.regionKey;
  step.AuthCode = F.authCode;
  step.SNPrefix = F.regionKey + "-pbxhub-a-1";
  const std::string args = "[6," + vorn::json::encode(step) + "]";
  return timed(turns(8), [&] {
    auto r = browser.call("ExecuteHubInstallStep", args);
    if (!r || !succeeded(nlohmann::json::parse(*r, nullptr, false)))
      throw Failure("the Hub install step through browser mode failed: " + r.value_or("refused"));
  });
}

// The whole IP change one way, as the page runs it phase by phase, each phase one call of one
// `vorn call -` (one program, as the page's):
// backups, DNS, services stopped, files and database, the switch, restart and watchdog, validation
// (repeated until the Hub's watchdog has its services back: the calls before the one that
// passes are waits, counted apart). The hosts take their new addresses before the switch (lab.sh
// addr, not timed). The installed cluster's stand-ins are deployed before and reset after.
struct ChangeRun {
  double ms = 0, pausedMs = 0, waitedMs = 0;
  int steps = 0;
  std::vector<std::pair<std::string, double>> phases;  // phase -> ms, pauses apart
};

ChangeRun ipChangeOneWay() {
  lab({"ipchange", "deploy"});
  struct Reset {
    ~Reset() { run({F.lab.string(), "ipchange", "reset"}); }
  } reset;
  const std::vector<std::string> kinds = {"cm", "sbc", "proxy"};
  std::map<std::string, std::string> from, to;
  for (size_t i = 0; i < kinds.size(); ++i) {
    from[kinds[i]] = S.hosts.at(i);
    to[kinds[i]] = S.hosts.at(i).substr(0, S.hosts.at(i).rfind('.') + 1) + std::to_string(20 + i);
  }
  auto config = [&](const std::map<std::string, std::string>& at) {
    auto record = [&](const std::string& kind) {
      nlohmann::json s = nlohmann::json::parse(vorn::json::encode(server(at.at(kind))));
      s["type"] = kind;
      s["privateIP"] = F.internal.at(kind);
      return s;
    };
    nlohmann::json hub = nlohmann::json::parse(vorn::json::encode(server("")));
    hub["type"] = "hub";
    hub["privateIP"] = F.hubAddress;
    hub["jumpHost"] = record("sbc");
    return nlohmann::json{{"cmServer", record("cm")},
                          {"sbcServer", record("sbc")},
                          {"proxyServer", record("proxy")},
                          {"hubServer", hub},
                          {"oldIPs", from},
                          {"newIPs", to},
                          {"domains", {{"cm", ""}, {"sbc", ""}, {"proxy", ""}}},
                          {"internalIPs",
                           {{"cm", F.internal.at("cm")},
                            {"sbc", F.internal.at("sbc")},
                            {"proxy", F.internal.at("proxy")},
                            {"hub", F.hubAddress}}},
                          {"clusterName", ""},
                          {"mysqlPassword", F.dbPassword}}
        .dump();
  };
  const std::string before = config(from), after = config(to);
  ChangeRun c;
  CallSequence calls;
  auto phase = [&](const std::string& name, const std::string& cfg) {
    CallRun r = calls.call(name, {cfg});
    if (!succeeded(r.answer)) throw Failure(fmt::format("{} did not succeed: {}", name, r.answer.dump()));
    c.ms += r.ms;
    c.pausedMs += r.pausedMs;
    c.steps += r.steps;
    c.phases.emplace_back(name, r.ms - r.pausedMs);
  };
  for (const char* p : {"ExecuteAllBackups", "CheckAllDNS", "StopCMServices", "StopClusterServices",
                        "UpdateAllConfigs", "UpdateDatabase"})
    phase(p, before);
  for (const auto& k : kinds) lab({"addr", k, "add", to[k]});
  for (const auto& k : kinds) lab({"addr", k, "del", from[k]});
  phase("SwitchToNewIP", before);
  phase("RestartAllServices", after);
  phase("RestoreWatchdog", after);
  for (int i = 0;; ++i) {
    CallRun r = calls.call("ValidateAllServers", {after});
    if (r.answer.is_object() && r.answer.value("success", false)) {
      c.ms += r.ms;
      c.steps += r.steps + 4;  // (it tells no steps: at least one command on each of the four servers)
      c.phases.emplace_back("ValidateAllServers", r.ms);
      break;
    }
    if (i == 90) throw Failure("the validation never passed: " + r.answer.dump());
    c.waitedMs += r.ms + 1000;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return c;
}

struct FarFigures {
  std::map<std::string, double> ms;
  ChangeRun change;
  std::string failed;  // why the IP change could not be measured
};

bool wanted(const char* id) {
  return S.only.empty() || S.only.find(std::string(",") + id + ",") != std::string::npos;
}

FarFigures measureFar(const char* label) {
  FarFigures f;
  const std::string& host = S.hosts.at(0);
  const std::string cm = serverJson(host);
  auto figure = [&](const char* id, const std::function<double()>& measure) {
    if (!wanted(id)) return;
    std::fprintf(stderr, "vorn_bench: %s %s ...\n", label, id);
    try {
      f.ms[id] = measure();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vorn_bench: %s %s failed: %s\n", label, id, e.what());
      f.ms[id] = -1;
    }
  };
  figure("F1", [&] { return timed(turns(8), [&] { callOk("ExecuteCommand", {cm, "\"true\""}); }); });
  figure("F1s", [&] {
    return timed(turns(8), [&] {
      if (run(ssh({S.user + "@" + host, "true"})).status != 0) throw Failure("ssh failed");
    });
  });
  figure("F1m", [&] {
    Master master(host);
    return timed(turns(8), [&] {
      if (!master.exec("true")) throw Failure("ssh through the ControlMaster failed");
    });
  });
  figure("F2", [&] { return timed(turns(8), [&] { callOk("TestSSHConnection", {cm}); }); });
  figure("F3", [&] { return timed(turns(8), [&] { callOk("GetServerInfo", {cm}); }); });
  figure("F4", [&] {
    return timed(turns(6), [&] {
      CallRun r = vornCall("RunPreCheck", {cm});
      if (!r.answer.is_object()) throw Failure("RunPreCheck gave no report");
    });
  });
  figure("F5", [&] {
    const std::string entries = vorn::json::encode(entriesOf(16));
    return timed(turns(4), [&] {
      CallRun r = vornCall("RunPreCheckAll", {entries});
      if (!r.answer.is_object()) throw Failure("RunPreCheckAll gave no report");
    });
  });
  figure("F6", [&] {
    double ms = hubStepOnHeldConnection();
    lab({"hub-reset"});
    return ms;
  });
  if (wanted("F7")) {
    std::fprintf(stderr, "vorn_bench: %s F7 (the whole IP change: a few minutes) ...\n", label);
    try {
      f.change = ipChangeOneWay();
    } catch (const std::exception& e) {
      f.failed = e.what();
    }
  }
  return f;
}

// The round trip to the public network as measured: TCP connects to the SSH port (one round trip
// each), the median of 20.
double measuredRtt(const std::string& host) {
  std::vector<double> t;
  for (int i = 0; i < 20; ++i) {
    auto start = Clock::now();
    auto fd = vorn::ssh::detail::tcpConnect(host, 22, std::chrono::seconds(10));
    if (!fd) throw Failure("cannot connect to " + host);
    t.push_back(msSince(start));
    ::close(*fd);
  }
  return median(t);
}

int farMain() {
  std::fprintf(stderr, "vorn_bench: near (lab.sh far off) ...\n");
  lab({"far", "off"});
  double nearRtt = measuredRtt(S.hosts.at(0));
  FarFigures nearF = measureFar("near");
  lab({"far", "on"});
  double farRtt = measuredRtt(S.hosts.at(0));
  FarFigures farF = measureFar("far");

  struct FarRow {
    std::string id, what, nearText, farText, trips, floor, goal, note;
  };
  std::vector<FarRow> rows;
  bool anyFailed = false;
  auto tripsOf = [](double far, double near, double rtt) { return (far - near) / rtt; };
  // goal: at most so many round trips (0: none of its own, `goalText` says what it is)
  auto add = [&](const char* id, const char* what, double rtt, int floor, double goal, std::string note,
                 std::string goalText = "-") {
    if (!wanted(id) || !nearF.ms.contains(id)) return;
    double n = nearF.ms[id], f = farF.ms[id];
    if (n < 0 || f < 0) {
      rows.push_back({id, what, "-", "-", "-", "-", "-", "FAILED (see above)"});
      anyFailed = true;
      return;
    }
    double trips = tripsOf(f, n, rtt);
    FarRow r{id,
             what,
             msText(n),
             msText(f),
             fmt::format("{:.1f}", trips),
             std::to_string(floor),
             goal > 0 ? fmt::format("<= {:g}", goal) : goalText,
             std::move(note)};
    if (goal > 0 && trips > goal) r.note = "goal not met" + (r.note.empty() ? "" : "; " + r.note);
    rows.push_back(std::move(r));
  };
  const double rtt = F.rtt, hubRtt = F.rtt + F.internalRtt;
  std::string sshNote;
  if (nearF.ms.contains("F1s") && nearF.ms["F1s"] > 0 && farF.ms["F1s"] > 0 && nearF.ms.contains("F1m") &&
      nearF.ms["F1m"] > 0 && farF.ms["F1m"] > 0)
    sshNote = fmt::format(
        "yardsticks: ssh without a ControlMaster {} / {}, {:.1f} round trips; ssh through an open "
        "ControlMaster {} / {}, {:.1f} round trips",
        msText(nearF.ms["F1s"]), msText(farF.ms["F1s"]), tripsOf(farF.ms["F1s"], nearF.ms["F1s"], rtt),
        msText(nearF.ms["F1m"]), msText(farF.ms["F1m"]), tripsOf(farF.ms["F1m"], nearF.ms["F1m"], rtt));
  add("F1", "cold `ExecuteCommand` (`true`)", rtt, kFloorCold, 8, sshNote);
  add("F2", "`TestSSHConnection`", rtt, kFloorCold, 9, "");
  add("F3", "`GetServerInfo`", rtt, kFloorCold, 9, "");
  add("F4", "`RunPreCheck` of one server", rtt, kFloorCold, 0, "");
  std::string fleet;
  if (farF.ms.contains("F4") && farF.ms.contains("F5") && farF.ms["F4"] > 0 && farF.ms["F5"] > 0)
    fleet = fmt::format("{:.2f}x one far server's", farF.ms["F5"] / farF.ms["F4"]);
  add("F5", "`RunPreCheckAll` of 16 servers", rtt, kFloorCold, 0, fleet, "<= 1.3x F4");
  if (!fleet.empty() && farF.ms["F5"] / farF.ms["F4"] > 1.3)
    rows.back().note = "goal not met; " + rows.back().note;
  add("F6", "Hub install step 6 on the held connection", hubRtt, kFloorOnOpen, 3,
      fmt::format(
          "`vorn --serve`, ConnectORV and ConnectHub once; the Hub through CM: a round trip is {:g} ms",
          hubRtt));
  if (wanted("F7")) {
    if (!nearF.failed.empty() || !farF.failed.empty()) {
      rows.push_back({"F7", "the whole IP change one way (`vorn call -`)", "-", "-", "-", "-", "<= 200",
                      "FAILED: " + (nearF.failed.empty() ? farF.failed : nearF.failed)});
      anyFailed = true;
    } else {
      const ChangeRun &n = nearF.change, &f = farF.change;
      double nearMs = n.ms - n.pausedMs, farMs = f.ms - f.pausedMs, trips = tripsOf(farMs, nearMs, rtt);
      std::string phases;
      for (size_t i = 0; i < f.phases.size() && i < n.phases.size(); ++i)
        phases += fmt::format("{}{} {:.0f}", phases.empty() ? "" : ", ", f.phases[i].first,
                              std::max(0.0, (f.phases[i].second - n.phases[i].second) / rtt));
      FarRow r{
          "F7",
          "the whole IP change one way (`vorn call -`)",
          msText(nearMs),
          msText(farMs),
          fmt::format("{:.0f}", trips),
          std::to_string(kFloorCold + kFloorOnOpen * f.steps),
          "<= 200",
          fmt::format("planned pauses ({}) apart; {} steps (the floor: one login, then one command "
                      "each); validation's waits for the watchdog {} / {}, apart; round trips by phase: {}",
                      msText(f.pausedMs), f.steps, msText(n.waitedMs), msText(f.waitedMs), phases)};
      if (trips > 200) r.note = "goal not met; " + r.note;
      rows.push_back(std::move(r));
    }
  }

  std::printf(
      "\nvorn on a far lab (medians; near: the same shard with its far links off; round trips = "
      "(far - near) / RTT at %g ms%s; measured TCP connect %.2f ms near, %.1f ms far)\n\n",
      F.rtt, F.internalRtt > 0 ? fmt::format(", the Hub's link +{:g} ms", F.internalRtt).c_str() : "",
      nearRtt, farRtt);
  std::printf("| %-3s | %-52s | %-10s | %-10s | %-11s | %-5s | %-10s | %s\n", "", "figure", "near", "far",
              "round trips", "floor", "goal", "note");
  std::printf(
      "|-----|------------------------------------------------------|------------|------------|-------------|"
      "-------|------------|------\n");
  for (const auto& r : rows)
    std::printf("| %-3s | %-52s | %-10s | %-10s | %-11s | %-5s | %-10s | %s\n", r.id.c_str(), r.what.c_str(),
                r.nearText.c_str(), r.farText.c_str(), r.trips.c_str(), r.floor.c_str(), r.goal.c_str(),
                r.note.c_str());
  return anyFailed ? 1 : 0;
}

// ---- the breakdown ---------------------------------------------------------------------------

// Step by step with libssh in blocking mode on this thread: each step's wall time and this thread's
// CPU time in it; the rest of the wall time is the server's work and the wire.
struct Step {
  std::string name;
  std::vector<double> wall, cpu;
};

void breakdown() {
  const std::string& host = S.hosts.at(0);
  std::vector<Step> steps;
  auto step = [&](size_t i, const std::string& name, const std::function<bool()>& f) {
    if (steps.size() <= i) steps.push_back({name, {}, {}});
    double c = cpuMs();
    auto t = Clock::now();
    if (!f()) throw Failure(fmt::format("breakdown: {} failed", name));
    steps[i].wall.push_back(msSince(t));
    steps[i].cpu.push_back(cpuMs() - c);
  };
  std::string kex, hostkey, cipher;
  for (int n = 0; n < turns(12); ++n) {
    int fd = -1;
    ssh_session s = nullptr;
    ssh_channel ch = nullptr;
    size_t i = 0;
    step(i++, "TCP connect", [&] {
      auto r = vorn::ssh::detail::tcpConnect(host, 22, std::chrono::seconds(10));
      if (!r) return false;
      fd = *r;
      int flags = ::fcntl(fd, F_GETFL);
      ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
      return true;
    });
    step(i++, "banner and key exchange", [&] {
      s = ssh_new();
      int no = 0;
      socket_t sock = fd;
      ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
      ssh_options_set(s, SSH_OPTIONS_USER, S.user.c_str());
      ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, S.knownHosts.c_str());
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
      ssh_options_set(s, SSH_OPTIONS_FD, &sock);
      return ssh_connect(s) == SSH_OK;
    });
    step(i++, "host-key check", [&] {
      int k = ssh_session_is_known_server(s);
      if (k == SSH_KNOWN_HOSTS_OK) return true;
      return (k == SSH_KNOWN_HOSTS_NOT_FOUND || k == SSH_KNOWN_HOSTS_UNKNOWN) &&
             ssh_session_update_known_hosts(s) == SSH_OK;
    });
    kex = ssh_get_kex_algo(s) ? ssh_get_kex_algo(s) : "?";
    cipher = ssh_get_cipher_out(s) ? ssh_get_cipher_out(s) : "?";
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(s, &key) == SSH_OK) {
      hostkey = ssh_key_type_to_char(ssh_key_type(key));
      ssh_key_free(key);
    }
    step(i++, "login: ask for the methods", [&] { return ssh_userauth_none(s, nullptr) != SSH_AUTH_ERROR; });
    step(i++, "login: password",
         [&] { return ssh_userauth_password(s, nullptr, S.password.c_str()) == SSH_AUTH_SUCCESS; });
    // the first command on the connection (part of the cold run), then a second one (P1's steps)
    for (const char* again : {"", "again: "}) {
      step(i++, fmt::format("{}channel open", again).c_str(), [&] {
        ch = ssh_channel_new(s);
        return ch && ssh_channel_open_session(ch) == SSH_OK;
      });
      step(i++, fmt::format("{}exec", again).c_str(),
           [&] { return ssh_channel_request_exec(ch, "echo x") == SSH_OK; });
      step(i++, fmt::format("{}first byte", again).c_str(), [&] {
        char b[64];
        return ssh_channel_read(ch, b, sizeof b, 0) > 0;
      });
      step(i++, fmt::format("{}exit status", again).c_str(),
           [&] { return ssh_channel_get_exit_status(ch) == 0; });
      step(i++, fmt::format("{}channel close", again).c_str(), [&] {
        ssh_channel_send_eof(ch);
        ssh_channel_close(ch);
        ssh_channel_free(ch);
        return true;
      });
    }
    step(i++, "disconnect", [&] {
      ssh_disconnect(s);
      ssh_free(s);
      ::close(fd);
      return true;
    });
  }
  // ours on an open connection, through the connection's thread, against the raw steps above
  auto client = connect(host);
  std::vector<double> open;
  for (int n = 0; n < turns(60); ++n) {
    auto t = Clock::now();
    if (!client->Execute("echo x").ok()) throw Failure("breakdown: a command failed");
    open.push_back(msSince(t));
  }
  std::printf("\nBreakdown against %s (libssh step by step, blocking, medians of %d runs; %s, %s, %s)\n\n",
              host.c_str(), turns(12), kex.c_str(), hostkey.c_str(), cipher.c_str());
  std::printf("%-30s %12s %14s %22s\n", "step", "wall", "client CPU", "server and wire");
  double total = 0, onOpen = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    double w = median(steps[i].wall), c = median(steps[i].cpu);
    (steps[i].name.starts_with("again: ") ? onOpen : total) += w;
    std::printf("%-30s %12s %14s %22s\n", steps[i].name.c_str(), msText(w).c_str(), msText(c).c_str(),
                msText(std::max(0.0, w - c)).c_str());
  }
  std::printf("%-30s %12s\n", "cold total (P2's steps)", msText(total).c_str());
  std::printf("%-30s %12s\n", "open connection (P1's steps)", msText(onOpen).c_str());
  std::printf("%-30s %12s   (its thread hop and loop: %s)\n", "P1 through vorn's connection",
              msText(median(open)).c_str(), msText(median(open) - onOpen).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  Args a(argv + 1, argv + argc);
  vorn::setTraceStream(nullptr);  // the console trace would measure the terminal
  const char* pw = std::getenv("SSHPASS");
  if (!pw) {
    std::fprintf(stderr, "vorn_bench: $SSHPASS must hold the login password\n");
    return 2;
  }
  S.password = pw;
  bool far = false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto next = [&]() -> std::string {
      if (i + 1 >= a.size()) {
        std::fprintf(stderr, "vorn_bench: %s needs a value\n", a[i].c_str());
        std::exit(2);
      }
      return a[++i];
    };
    if (a[i] == "--vorn")
      S.vorn = next();
    else if (a[i] == "--bare-window")
      S.bareWindow = next();
    else if (a[i] == "--page")
      S.page = next();
    else if (a[i] == "--user")
      S.user = next();
    else if (a[i] == "--hosts") {
      std::string list = next();
      for (size_t p = 0, q; p <= list.size(); p = q + 1) {
        q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        if (q > p) S.hosts.push_back(list.substr(p, q - p));
      }
    } else if (a[i] == "--quick")
      S.quick = true;
    else if (a[i] == "--breakdown")
      S.breakdown = true;
    else if (a[i] == "--only")
      S.only = "," + next() + ",";
    else if (a[i] == "--far")
      far = true;
    else if (a[i] == "--lab")
      F.lab = next();
    else if (a[i] == "--rtt")
      F.rtt = std::atof(next().c_str());
    else if (a[i] == "--internal-rtt")
      F.internalRtt = std::atof(next().c_str());
    else if (a[i] == "--p5-child") {
      std::string host = next();
      for (size_t j = i + 1; j + 1 < a.size(); ++j)
        if (a[j] == "--user") S.user = a[j + 1];
      return p5Child(host);
    } else {
      std::fprintf(stderr, "vorn_bench: unknown argument %s\n", a[i].c_str());
      return 2;
    }
  }
  if (S.hosts.empty() || S.user.empty()) {
    std::fprintf(stderr,
                 "usage: SSHPASS=... vorn_bench --vorn PATH --bare-window PATH --page DIR --user USER "
                 "--hosts A,B,C [--quick] [--breakdown]\n");
    return 2;
  }
  char tmpl[] = "/tmp/vorn-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  S.dir = tmpl;
  S.knownHosts = (S.dir / "ssh_known_hosts").string();
  ::setenv("XDG_DATA_HOME", (S.dir / "data").c_str(), 1);  // our known-hosts store of this run

  if (far) {
    auto env = [](const char* name) {
      const char* v = std::getenv(name);
      if (!v) {
        std::fprintf(stderr, "vorn_bench: --far needs $%s (lab/lab.env)\n", name);
        std::exit(2);
      }
      return std::string(v);
    };
    if (F.lab.empty() || !(F.rtt > 0)) {
      std::fprintf(stderr, "vorn_bench: --far needs --lab LAB_SH and --rtt MS\n");
      return 2;
    }
    F.dbPassword = env("LAB_DB_PASSWORD");
    F.dbCmPassword = env("LAB_DB_CM_PASSWORD");
    F.authCode = env("LAB_AUTH_CODE");
    F.regionKey = env("LAB_REGION_KEY");
    F.hubAddress = env("LAB_HUB_INTERNAL");
    F.internal = {{"cm", env("LAB_CM_INTERNAL")},
                  {"sbc", env("LAB_SBC_INTERNAL")},
                  {"proxy", env("LAB_PROXY_INTERNAL")}};
    int rc = 1;
    try {
      rc = farMain();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vorn_bench: the far rows failed: %s\n", e.what());
    }
    fs::remove_all(S.dir);
    return rc;
  }

  std::vector<Row> rows;
  auto measure = [&](const char* id, const char* what, const std::function<Row()>& f) {
    if (!S.only.empty() && S.only.find(std::string(",") + id + ",") == std::string::npos) return;
    std::fprintf(stderr, "vorn_bench: %s %s ...\n", id, what);
    try {
      rows.push_back(f());
    } catch (const std::exception& e) {
      rows.push_back(Row{id, what, "-", "-", "-", "-", std::string("FAILED: ") + e.what(), true});
    }
  };
  std::string self = fs::canonical("/proc/self/exe").string();
  measure("P1", "a command on an open connection", p1);
  measure("P2", "cold: connect, login, command, close", p2);
  measure("P3", "pre-check of one server (19 checks)", p3);
  measure("P4", "pre-check of 16 server entries at once", p4);
  measure("P4f", "pre-check of 64 entries (`vorn call`) / peak memory, threads", p4Fleet);
  measure("P5", "50 MB of command output", [&] { return p5(self); });
  measure("P6", "the window: start to page ready / memory", p6);
  measure("P7", "the login screen's script and style, gzipped", p7);
  measure("P8", "start of `vorn call Greet` to its answer / memory", p8);
  measure("M", "`vorn --serve`: memory idle / during 16-server pre-check", serveMemory);

  std::printf("\nvorn against its yardsticks (medians%s; ratio = ours / yardstick, lower is better)\n\n",
              S.quick ? ", --quick: few turns" : "");
  std::printf("| %-3s | %-52s | %-20s | %-20s | %-14s | %-16s | %s\n", "", "figure", "vorn", "yardstick",
              "ratio", "goal", "note");
  std::printf(
      "|-----|------------------------------------------------------|----------------------|------------"
      "----------|----------------|------------------|------\n");
  bool anyFailed = false;
  for (const auto& r : rows) {
    anyFailed = anyFailed || r.failed;
    std::printf("| %-3s | %-52s | %-20s | %-20s | %-14s | %-16s | %s\n", r.id.c_str(), r.what.c_str(),
                r.ours.c_str(), r.theirs.c_str(), r.ratio.c_str(), r.goal.c_str(), r.note.c_str());
  }
  if (S.breakdown) {
    try {
      breakdown();
    } catch (const std::exception& e) {
      std::printf("\nbreakdown FAILED: %s\n", e.what());
      anyFailed = true;
    }
  }
  fs::remove_all(S.dir);
  return anyFailed ? 1 : 0;
}
