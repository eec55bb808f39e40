// Soak run (by hand, not a test; bench/soak.sh): many commands, several at a time, on one
// connection, with idle periods longer than the keep-alive interval between bursts. Prints after
// every burst the commands done, the errors, and the process's resident memory, then a summary.
//
//   soak HOST USER [COMMANDS [PARALLEL [BURST [IDLE_MS [KEEPALIVE_MS [JUMP_HOST]]]]]]
//   password: environment VORN_SOAK_PASSWORD (the jump host's login is the same)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/console.hpp"
#include "ssh/client.hpp"
#include "ssh/jumphost.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Reads this process's resident memory from /proc. It returns 0 when the VmRSS line is not found,
// and main takes a 0 in firstRss as "no reading yet".
long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "VmRSS:") {
      in >> value;
      return value;
    }
    // Dropping the rest of the line makes the next word read a label again; from "VmRSS: 51200 kB"
    // the function returns 51200.
    in.ignore(4096, '\n');
  }
  return 0;
}

// Counts a directory's entries. For /proc/self/fd the total includes the descriptor the iterator
// itself holds open, a constant extra of one, so growth between bursts is what matters.
int count(const char* dir) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vorn::ssh;
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: soak HOST USER [COMMANDS [PARALLEL [BURST [IDLE_MS [KEEPALIVE_MS [JUMP]]]]]]\n");
    return 2;
  }
  const char* pw = std::getenv("VORN_SOAK_PASSWORD");
  std::string host = argv[1], user = argv[2], password = pw ? pw : "";
  int commands = argc > 3 ? std::atoi(argv[3]) : 10000;
  int parallel = argc > 4 ? std::atoi(argv[4]) : 16;
  int burst = argc > 5 ? std::atoi(argv[5]) : 1000;
  int idleMs = argc > 6 ? std::atoi(argv[6]) : 5000;
  int keepAliveMs = argc > 7 ? std::atoi(argv[7]) : 2000;
  std::string jump = argc > 8 ? argv[8] : "";

  // the console trace (two lines and more per command) would drown the figures
  if (std::FILE* null = std::fopen("/dev/null", "w")) vorn::setTraceStream(null);
  ConnectOptions options;
  options.keepAliveInterval = std::chrono::milliseconds(keepAliveMs);
  std::unique_ptr<Executor> conn;
  // Both branches end in the same Executor pointer, so the bursts below run unchanged over a
  // direct or a jump-host connection.
  if (jump.empty()) {
    auto c = NewClient(host, 22, user, password, options);
    // The comma expression prints the error and then returns 1.
    if (!c) return std::fprintf(stderr, "soak: %s\n", c.error().text().c_str()), 1;
    conn = std::move(*c);
  } else {
    auto c = NewJumpHostClient({jump, 22, user, password}, {host, 22, user, password}, options);
    if (!c) return std::fprintf(stderr, "soak: %s\n", c.error().text().c_str()), 1;
    conn = std::move(*c);
  }
  std::printf("soak: %d commands, %d at a time, bursts of %d, idle %d ms, keep-alive %d ms, %s\n", commands,
              parallel, burst, idleMs, keepAliveMs, jump.empty() ? "direct" : ("through " + jump).c_str());
  std::printf("%8s %8s %8s %10s %6s %8s %10s\n", "done", "errors", "wrong", "rss KiB", "fds", "threads",
              "burst s");
  // Shared by all workers: next is the number of the next command to claim, the other two only
  // count up.
  std::atomic<int> next{0}, errors{0}, wrong{0};
  // Failures grouped by the first 80 characters of their text. Workers write under kindsMu; the
  // summary reads without it because every worker has been joined by then.
  std::map<std::string, int> kinds;
  std::mutex kindsMu;
  auto start = Clock::now();
  long firstRss = 0, lastRss = 0, peakRss = 0;
  for (int done = 0; done < commands;) {
    // The last burst may be short: 2500 commands in bursts of 1000 stop at 1000, 2000 and 2500.
    int until = std::min(commands, done + burst);
    auto burstStart = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < parallel; ++t) {
      pool.emplace_back([&] {
        // Each worker claims numbers until it draws one at or past the burst's end, so every
        // number below it is run once.
        for (int i; (i = next.fetch_add(1)) < until;) {
          // Odd numbers take the plain call and even ones the call with a time limit, so both
          // share the connection. Echoing the number shows whether a command got another one's
          // output.
          auto r = i % 2 ? conn->Execute(fmt::format("echo {}", i))
                         : conn->ExecuteWithTimeout(fmt::format("echo {}", i), std::chrono::seconds(60));
          if (!r.ok()) {
            ++errors;
            std::lock_guard lock(kindsMu);
            ++kinds[r.error->text().substr(0, 80)];
          } else if (r.output != fmt::format("{}\n", i)) {
            ++wrong;
          }
        }
      });
    }
    for (auto& th : pool) th.join();
    // Each worker's last draw overshoots: 16 workers ending at 1000 leave next at 1016. Without
    // this reset, commands 1000 to 1015 would be skipped in the next burst.
    next = until;
    done = until;
    double secs = std::chrono::duration<double>(Clock::now() - burstStart).count();
    lastRss = rssKiB();
    // The baseline is taken after the first burst, so memory claimed while warming up does not
    // look like growth.
    if (!firstRss) firstRss = lastRss;
    peakRss = std::max(peakRss, lastRss);
    std::printf("%8d %8d %8d %10ld %6d %8d %10.2f\n", done, errors.load(), wrong.load(), lastRss,
                count("/proc/self/fd"), count("/proc/self/task"), secs);
    std::fflush(stdout);
    // With the defaults, 5000 ms idle spans two keep-alive intervals of 2000 ms. There is no pause
    // after the last burst.
    if (done < commands) std::this_thread::sleep_for(std::chrono::milliseconds(idleMs));
  }
  // Includes the idle pauses, unlike the per-burst seconds: the default 10 bursts contain nine
  // pauses, about 45 s.
  double total = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "soak: %d commands in %.1f s, %d errors, %d wrong outputs; rss after the first burst %ld KiB, "
      "at the end %ld KiB, peak %ld KiB\n",
      commands, total, errors.load(), wrong.load(), firstRss, lastRss, peakRss);
  for (const auto& [text, n] : kinds) std::printf("  %d x %s\n", n, text.c_str());
  (void)conn->Close();
  // One failed command or one wrong output is enough for exit status 1.
  return errors || wrong ? 1 : 0;
}
