// The fault matrix: every way a server or the network lets a connection down, provoked on the lab.
// For each fault: the error text the caller sees, within a bound that follows from the connection's
// limits; the next call works once the fault is gone; and the process's descriptors and threads are
// back to where they were.
//
// The limits are shortened for the test (the bounds scale with them):
//   keep-alive interval 500 ms: a silent server is given up after three intervals without a word
//     (1.5 s), noticed at the next keep-alive tick; bound 4 s (detection plus one interval, plus the
//     slowness of the sanitizer builds);
//   TCP connect limit 2 s, handshake limit 10 s (both only matter when a fault hides a host);
//   command time limit 1 s: the limit, then a second command on the same connection ends the
//     command's process tree; bound 5 s.
// A server side that dies closes its TCP connection, which arrives at once: bound 3 s. A refused
// connect, a refused channel and a changed host key are answers the server gives at once: bound 5 s.
// A refused password is answered after PAM's delay for failed logins (about 3 s on the lab): 8 s.
#include <functional>
#include <future>
#include <thread>

#include "ssh/executor.hpp"
#include "ssh_lab.hpp"

namespace vorn::ssh::testing {
namespace {

using Clock = std::chrono::steady_clock;

const ConnectOptions kShort{.connectTimeout = 2s, .handshakeTimeout = 10s, .keepAliveInterval = 500ms};

std::string labCommand(const std::string& args) {
  return vorn::testing::shellWord(vorn::testing::sourceDir() + "/lab/lab.sh") + " " + args;
}

bool labDo(const std::string& args) {
  auto r = vorn::testing::runLocal(labCommand(args));
  EXPECT_EQ(r.status, 0) << "lab.sh " << args << ": " << r.output;
  return r.status == 0;
}

class SshFaultMatrix : public SshLab {};

// What one fault produced: the error text and how long the failing call took from the fault on.
struct Observed {
  std::string error;  // empty: the call did not fail
  Clock::duration took{};
};

struct Fault {
  const char* name;
  std::string expect;  // the error text, or its beginning when it ends with "…"
  std::chrono::milliseconds bound;
  // Provokes the fault and makes the call that meets it.
  std::function<Observed()> provoke;
  // Takes the fault away again (may be empty).
  std::string heal;
  // The next call once the fault is gone: its output must be the host's name.
  std::function<std::string()> next;
  std::string host;  // the host name `next` answers
};

template <typename Fn>
Observed timed(Fn fn) {
  auto start = Clock::now();
  std::string e = fn();
  return {e, Clock::now() - start};
}

std::string errorOf(const CommandResult& r) {
  return r.error ? r.error->text() : "";
}

// The call that waits out a fault that strikes while it runs: the fault comes once the command
// runs on `where` (not after a fixed pause, which a loaded machine can outlast before the command
// has even started); the time counts from the fault.
Observed meetDuringCommand(Executor& e, const std::string& where, const std::string& fault,
                           std::chrono::milliseconds timeout) {
  labExec(where, "pkill -x -f 'sleep 31'");  // one left by an earlier case would look like ours
  auto pending = std::async(std::launch::async, [&e] { return e.Execute("sleep 31"); });
  auto until = Clock::now() + 20s;
  while (labExec(where, "pgrep -x -f 'sleep 31'").status != 0 && Clock::now() < until)
    std::this_thread::sleep_for(50ms);
  EXPECT_LT(Clock::now(), until) << "the command never started on " << where;
  auto start = Clock::now();
  labDo(fault);
  if (pending.wait_for(timeout) != std::future_status::ready) {
    // the fault is taken away by the caller's heal; wait for the call so nothing outlives the case
    Observed o{"<no answer>", timeout};
    pending.wait();
    return o;
  }
  return {errorOf(pending.get()), Clock::now() - start};
}

std::string hostnameVia(std::unique_ptr<Executor> e) {
  if (!e) return "<no connection>";
  auto r = e->Execute("hostname");
  return r.ok() ? r.output : r.error->text();
}

std::string directHostname(const std::string& host) {
  auto c = NewClient(host, 22, vorn::testing::labEnv().user(), vorn::testing::labEnv().password(), kShort);
  return c ? hostnameVia(std::move(*c)) : c.error().text();
}

std::string jumpHostname(const std::string& jump, const std::string& target) {
  const auto& env = vorn::testing::labEnv();
  auto c = NewJumpHostClient({jump, 22, env.user(), env.password()}, {target, 22, env.user(), env.password()},
                             kShort);
  return c ? hostnameVia(std::move(*c)) : c.error().text();
}

// Forgets what the store knows of `address` (the operator accepting a new host key).
void forgetHostKey(const std::filesystem::path& store, const std::string& address) {
  std::string kept, line;
  std::istringstream in(slurp(store));
  while (std::getline(in, line)) {
    if (line.rfind(address + " ", 0) != 0) kept += line + "\n";
  }
  std::ofstream(store, std::ios::trunc) << kept;
}

TEST_F(SshFaultMatrix, EveryFaultIsReportedInTimeAndLeavesNothingBehind) {
  const std::string cmA = cm(), sbcA = sbc(), proxyA = proxy(), hubA = hub(), proxyIn = proxyInternal();
  std::string store = knownHosts();

  const Fault faults[] = {
      {"server side killed during a command", "failed to run command: connection lost: …", 3000ms,
       [&] {
         auto c = connect(sbcA, kShort);
         return meetDuringCommand(*c, "sbc", "drop sbc", 10s);
       },
       "", [&] { return directHostname(sbcA); }, "sbc"},
      {"link cut during a command", "failed to run command: connection lost: no answer from the server for …",
       4000ms,
       [&] {
         auto c = connect(proxyA, kShort);
         return meetDuringCommand(*c, "proxy", "cut proxy", 10s);
       },
       "mend proxy", [&] { return directHostname(proxyA); }, "proxy"},
      {"link cut while idle", "failed to create session: connection lost: no answer from the server for …",
       4000ms,
       [&] {
         auto c = connect(proxyA, kShort);
         auto start = Clock::now();
         labDo("cut proxy");
         // idle past the point where the keep-alive gives up; the call then fails at once
         std::this_thread::sleep_for(2500ms);
         auto r = c->Execute("hostname");
         return Observed{errorOf(r), Clock::now() - start};
       },
       "mend proxy", [&] { return directHostname(proxyA); }, "proxy"},
      {"jump host's connection dropped while the target runs a command", "命令执行失败: connection lost: …",
       3000ms,
       [&] {
         auto c = jumpTo(cmA, hubA, kShort);
         return meetDuringCommand(*c, "hub", "drop cm", 10s);
       },
       "", [&] { return jumpHostname(cmA, hubA); }, "hub"},
      // Two keep-alives race here: the target's own ("no answer from the server for ...") and the
      // jump host's, whose end closes the target's stream first ("Socket error: disconnected").
      {"jump host's link cut while the target runs a command", "命令执行失败: connection lost: …", 4000ms,
       [&] {
         auto c = jumpTo(sbcA, hubA, kShort);
         return meetDuringCommand(*c, "hub", "cut sbc", 10s);
       },
       "mend sbc", [&] { return jumpHostname(sbcA, hubA); }, "hub"},
      {"target refuses the connection",
       "failed to dial: dial tcp 198.51.100.10:2: connect: connection refused", 5000ms,
       [&] {
         return timed([&] {
           auto c = NewClient(cmA, 2, user(), password(), kShort);
           return c ? std::string() : c.error().text();
         });
       },
       "", [&] { return directHostname(cmA); }, "cm"},
      {"target behind the jump host refuses the connection",
       "failed to dial target 198.18.0.20:2 through jumphost: the server refused the channel: connect "
       "failed: Connection refused",
       5000ms,
       [&] {
         return timed([&] {
           auto c = NewJumpHostClient({cmA, 22, user(), password()}, {hubA, 2, user(), password()}, kShort);
           return c ? std::string() : c.error().text();
         });
       },
       "", [&] { return jumpHostname(cmA, hubA); }, "hub"},
      {"wrong password", "failed to dial: ssh login to 198.51.100.12:22 as operator failed: password refused",
       8000ms,
       [&] {
         return timed([&] {
           auto c = NewClient(proxyA, 22, user(), "not the password", kShort);
           return c ? std::string() : c.error().text();
         });
       },
       "", [&] { return directHostname(proxyA); }, "proxy"},
      {"wrong password of the target behind the jump host",
       "failed to create SSH connection to target: ssh login to 198.18.0.20:22 as operator failed: password "
       "refused",
       8000ms,
       [&] {
         return timed([&] {
           auto c = NewJumpHostClient({cmA, 22, user(), password()}, {hubA, 22, user(), "not the password"},
                                      kShort);
           return c ? std::string() : c.error().text();
         });
       },
       "", [&] { return jumpHostname(cmA, hubA); }, "hub"},
      {"changed host key", "failed to dial: host key verification failed for 198.51.100.12:22: …", 5000ms,
       [&] {
         EXPECT_EQ(directHostname(proxyA), "proxy\n");  // recorded
         labDo("rekey proxy");
         return timed([&] { return directHostname(proxyA); });
       },
       "",
       [&] {
         forgetHostKey(store, proxyA);
         return directHostname(proxyA);
       },
       "proxy"},
      {"changed host key behind the jump host",
       "failed to create SSH connection to target: host key verification failed for 198.18.0.12:22: …",
       5000ms,
       [&] {
         EXPECT_EQ(jumpHostname(cmA, proxyIn), "proxy\n");  // recorded
         labDo("rekey proxy");
         return timed([&] { return jumpHostname(cmA, proxyIn); });
       },
       "",
       [&] {
         forgetHostKey(store, proxyIn);
         forgetHostKey(store, proxyA);
         return jumpHostname(cmA, proxyIn);
       },
       "proxy"},
      {"command past its time limit", "command timeout after 1s", 5000ms,
       [&] {
         auto c = connect(cmA, kShort);
         auto o = timed([&] { return errorOf(c->ExecuteWithTimeout("sleep 30", 1s)); });
         EXPECT_EQ(c->Execute("echo same connection").output, "same connection\n");
         return o;
       },
       "", [&] { return directHostname(cmA); }, "cm"},
      {"sshd stopped and started again between two calls", "failed to create session: connection lost: …",
       3000ms,
       [&] {
         auto c = connect(sbcA, kShort);
         EXPECT_EQ(c->Execute("hostname").output, "sbc\n");
         labDo("reboot sbc --wait");
         auto o = timed([&] { return errorOf(c->Execute("hostname")); });
         // the same object dials again
         auto again = c->Reconnect();
         EXPECT_TRUE(again) << (again ? "" : again.error().text());
         EXPECT_EQ(c->Execute("hostname").output, "sbc\n");
         return o;
       },
       "", [&] { return directHostname(sbcA); }, "sbc"},
  };

  // what the process keeps for good after its first connections (libssh's set-up, the sanitizer's
  // own threads) is in the baseline
  EXPECT_EQ(directHostname(cmA), "cm\n");
  EXPECT_EQ(jumpHostname(cmA, hubA), "hub\n");
  const int fds = openFds(), ths = threads();

  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    Observed o = f.provoke();
    if (!f.heal.empty()) labDo(f.heal);
    if (f.expect.ends_with("…")) {
      EXPECT_TRUE(startsWith(o.error, f.expect.substr(0, f.expect.size() - 3))) << o.error;
    } else {
      EXPECT_EQ(o.error, f.expect);
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(o.took).count();
    std::fprintf(stderr, "fault: %s: %lld ms\n", f.name, static_cast<long long>(ms));
    EXPECT_LT(o.took, f.bound) << "the error came after " << ms << " ms";
    EXPECT_EQ(f.next(), f.host + "\n") << "the next call once the fault is gone";
    EXPECT_EQ(openFds(), fds) << "descriptors left open";
    EXPECT_EQ(threads(), ths) << "threads left running";
  }
}

}  // namespace
}  // namespace vorn::ssh::testing
