// The direct client against the lab's real sshd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "core/call.hpp"
#include "ssh/client.hpp"
#include "ssh/detail/connection.hpp"
#include "ssh_lab.hpp"

namespace vorn::ssh::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string unique() {
  static std::mt19937_64 rng(std::random_device{}());
  return std::to_string(rng() % 1000000000ULL);
}

class SshClientLab : public SshLab {};

// How stdout, stderr and the exit status come back from both run operations.
TEST_F(SshClientLab, OutputAndErrors) {
  auto c = connect(cm());
  ASSERT_TRUE(c);
  struct Case {
    std::string command;
    std::string output;  // Execute's output
    std::string error;   // "" = success
  };
  const Case cases[] = {
      {"printf 'x\\n\\ny  '", "x\n\ny  ", ""},  // exactly as received, nothing trimmed
      {"echo err >&2", "", ""},                 // stderr alone with status 0: empty output, no error
      {"printf a; printf b >&2; exit 1", "ab",
       "failed to run command: process exited with status 1, stderr: b"},
      {"exit 3", "", "failed to run command: process exited with status 3, stderr: "},
      {"echo out; kill -TERM $$", "out\n", "failed to run command: process killed by signal TERM, stderr: "},
      {"echo a | tr a b && false || echo c > /dev/stdout", "b\nc\n", ""},  // the login shell reads the line
      {"nosuchcommand-vorn", "bash: line 1: nosuchcommand-vorn: command not found\n",
       "failed to run command: process exited with status 127, stderr: bash: line 1: nosuchcommand-vorn: "
       "command "
       "not found\n"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    CommandResult r = c->Execute(k.command);
    EXPECT_EQ(r.output, k.output);
    EXPECT_EQ(r.error ? r.error->text() : "", k.error);
    if (r.error) {
      EXPECT_EQ(r.error->message(), "failed to run command");
    }

    // ExecuteWithTimeout: standard output alone on success, nothing beside an error
    CommandResult t = c->ExecuteWithTimeout(k.command, 20s);
    EXPECT_EQ(t.output, k.error.empty() ? k.output : "");
    EXPECT_EQ(t.error ? t.error->text() : "", k.error);
  }

  std::string tr = trace();
  EXPECT_NE(tr.find("[SSH] 执行命令: echo err >&2\n[SSH] 目标主机: 198.51.100.10:22\n[SSH] ✓ 命令执行成功\n"
                    "[SSH] stdout长度: 0 字节\n[SSH] stderr: err\n"),
            std::string::npos)
      << tr;
  EXPECT_NE(tr.find("[SSH] 执行命令: printf a; printf b >&2; exit 1\n[SSH] 目标主机: 198.51.100.10:22\n"
                    "[SSH] ✗ 命令执行失败: process exited with status 1\n[SSH] stderr: b\n[SSH] stdout: a\n"),
            std::string::npos)
      << tr;
  EXPECT_EQ(countOf(tr, "[SSH] 执行命令: "), std::size(cases)) << "ExecuteWithTimeout writes no trace lines";
}

TEST_F(SshClientLab, PortZeroMasksAndUnimplemented) {
  auto c = NewClient(cm(), 0, user(), password());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ((*c)->Port(), 22);
  std::vector<std::string> secrets = {"AUTH-CODE-77"};
  // The command reaches the server unchanged; only the trace hides the secrets.
  CommandResult r =
      (*c)->Execute("echo mysql -p'db pass' AUTH-CODE-77 " + vorn::testing::shellWord(password()), secrets);
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.output, "mysql -pdb pass AUTH-CODE-77 " + password() + "\n");
  std::string tr = trace();
  EXPECT_NE(tr.find("[SSH] 执行命令: echo mysql -p****** *** ***\n[SSH] 目标主机: 198.51.100.10:22\n"),
            std::string::npos)
      << tr;
  EXPECT_EQ(tr.find("AUTH-CODE-77"), std::string::npos);

  EXPECT_EQ((*c)->Upload("a", "b").error().text(), "upload not implemented yet");
  EXPECT_EQ((*c)->Download("a", "b").error().text(), "download not implemented yet");
}

// At the limit the command is killed on the server (with what it started), and the connection
// goes on working.
TEST_F(SshClientLab, ExecuteWithTimeoutKillsTheRemoteCommand) {
  auto c = connect(cm());
  ASSERT_TRUE(c);
  std::string tag = unique();
  std::string command = "sleep 301." + tag + " & sleep 302." + tag + "; echo never";
  auto start = Clock::now();
  CommandResult r = c->ExecuteWithTimeout(command, 1500ms);
  auto took = Clock::now() - start;
  EXPECT_EQ(r.output, "");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "command timeout after 1.5s");
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 3s);

  // gone for good: give the server a moment to reap them, then look
  std::string left;
  for (int i = 0; i < 20; ++i) {
    CommandResult ps = c->Execute("pgrep -af '[s]leep 30[12]." + tag + "' || true");
    ASSERT_TRUE(ps.ok()) << ps.error->text();
    left = ps.output;
    if (left.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "") << "the timed-out command still runs on the server";
  EXPECT_EQ(c->Execute("echo still").output, "still\n");
  EXPECT_EQ(c->ExecuteWithTimeout("echo quick", 10s).output, "quick\n");
}

// A command run for a followed call: its output arrives as events while it runs (standard output
// and error apart, the password hidden), and a cancel ends it with what it started on the server;
// the connection goes on working.
TEST_F(SshClientLab, ACancelledCallEndsTheRemoteCommandAfterStreamingItsOutput) {
  auto c = connect(cm());
  ASSERT_TRUE(c);
  std::string tag = unique();
  std::mutex mu;
  std::condition_variable cv;
  std::string out, err;
  auto call = RunningCalls::begin("c0ffee00c0ffee00c0ffee00c0ffee00", "", [&](const std::string& e) {
    auto event = nlohmann::json::parse(e);
    std::lock_guard lock(mu);
    (event["stream"] == "stdout" ? out : err) += event["text"].get<std::string>();
    cv.notify_all();
  });
  ASSERT_TRUE(call);
  std::string command = "echo out-" + tag + "; echo err-" + tag + " " + vorn::testing::shellWord(password()) +
                        " >&2; sleep 301." + tag + " & sleep 302." + tag + "; echo never";
  auto pending = std::async(std::launch::async, [&, running = call->get()] {
    CallScope scope(running);
    StreamOutput live;
    return c->Execute(command);
  });
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return !out.empty() && err.ends_with("\n"); }))
        << "no output while the command runs";
    EXPECT_EQ(out, "out-" + tag + "\n");
    EXPECT_EQ(err, "err-" + tag + " ***\n");
  }
  ASSERT_TRUE(RunningCalls::cancel((*call)->id(), ""));
  CommandResult r = pending.get();
  RunningCalls::end(*call);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "操作已取消");
  EXPECT_EQ(r.outcome, CommandResult::Outcome::Cancelled);

  CommandResult ps = c->Execute("pgrep -af '[s]leep 30[12]." + tag + "' || true");
  ASSERT_TRUE(ps.ok()) << ps.error->text();
  EXPECT_EQ(ps.output, "") << "the cancelled command still runs on the server";
  EXPECT_EQ(c->Execute("echo still").output, "still\n");
}

// Many commands at once on one connection: each gets its own channel and its own result.
TEST_F(SshClientLab, ConcurrentCommandsOnOneConnection) {
  auto c = connect(sbc());
  ASSERT_TRUE(c);
  constexpr int kThreads = 8, kPerThread = 20;
  std::atomic<int> wrong{0};
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int n = t * 100 + i;
        bool slow = i % 5 == 0;
        std::string cmd =
            fmt::format("{}echo out{}; echo err{} >&2; exit {}", slow ? "sleep 0.3; " : "", n, n, n % 3);
        CommandResult r = i % 2 ? c->Execute(cmd) : c->ExecuteWithTimeout(cmd, 60s);
        std::string wantOut = i % 2 || n % 3 == 0 ? fmt::format("out{}\n", n) : "";
        if (i % 2 && n % 3) wantOut += fmt::format("err{}\n", n);
        std::string wantErr =
            n % 3 ? fmt::format("failed to run command: process exited with status {}, stderr: err{}\n",
                                n % 3, n)
                  : "";
        std::string gotErr = r.error ? r.error->text() : "";
        if (r.output != wantOut || gotErr != wantErr) {
          ++wrong;
          failures[t] += fmt::format("[{}] got {:?} / {:?}\n", cmd, r.output, gotErr);
        }
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(wrong.load(), 0) << fmt::format("{}", fmt::join(failures, ""));
  EXPECT_TRUE(c->IsConnected());
}

TEST_F(SshClientLab, CloseReconnectAndTest) {
  auto c = connect(cm());
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->Test());
  EXPECT_TRUE(c->IsConnected());
  EXPECT_NE(trace().find("[SSH] 执行命令: echo 'connection test'\n"), std::string::npos);

  EXPECT_TRUE(c->Close());
  EXPECT_TRUE(c->Close());  // twice is harmless
  CommandResult r = c->Execute("echo hi");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "failed to create session: connection closed");
  EXPECT_NE(trace().find("[SSH] ✗ 创建会话失败: connection closed\n"), std::string::npos);
  EXPECT_EQ(c->ExecuteWithTimeout("echo hi", 5s).error->text(),
            "failed to create session: connection closed");
  EXPECT_EQ(c->Test().error().text(), "failed to create session: connection closed");
  EXPECT_FALSE(c->IsConnected());
  auto info = c->GetHostInfo();
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->empty());

  ASSERT_TRUE(c->Reconnect());
  EXPECT_EQ(c->Execute("hostname").output, "cm\n");
  EXPECT_TRUE(c->IsConnected());
}

TEST_F(SshClientLab, HostInfo) {
  auto c = connect(cm());
  ASSERT_TRUE(c);
  auto info = c->GetHostInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("hostname"), "cm\n");
  EXPECT_EQ(info->at("os"), "Debian GNU/Linux 12 (bookworm)\n");
  EXPECT_EQ(info->at("kernel"), c->Execute("uname -r").output);
  EXPECT_FALSE(info->at("kernel").empty());
}

// A host without /etc/os-release still answers "os" (empty), and a failing command leaves its key out.
TEST_F(SshClientLab, HostInfoOnAnUnusualHost) {
  ASSERT_EQ(labExec("proxy",
                    "mv /etc/os-release /etc/os-release.vorn-away && "
                    "printf '#!/bin/sh\\nexit 1\\n' > /usr/local/bin/uname && chmod 755 /usr/local/bin/uname")
                .status,
            0);
  struct Restore {
    ~Restore() {
      labExec("proxy", "mv /etc/os-release.vorn-away /etc/os-release; rm -f /usr/local/bin/uname");
    }
  } restore;
  auto c = connect(proxy());
  ASSERT_TRUE(c);
  auto info = c->GetHostInfo();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->at("hostname"), "proxy\n");
  EXPECT_EQ(info->at("os"), "");
  EXPECT_EQ(info->count("kernel"), 0u);
}

// Forwarding a local port through the connection, both ways and with more data than any buffer.
// Waits until a service started by the test listens on the server's loopback `port`.
void waitForListener(Client& c, const std::string& port) {
  auto r =
      c.Execute("for i in $(seq 100); do ss -Hltn 'sport = :" + port +
                "' | grep -q . && exit 0; sleep 0.1; done; echo 'nothing listens on " + port + "'; exit 1");
  ASSERT_TRUE(r.ok()) << r.output;
}

TEST_F(SshClientLab, Tunnel) {
  auto c = connect(cm());
  ASSERT_TRUE(c);
  // an echo service on the server, for the duration of the test
  std::string port = std::to_string(17000 + std::random_device{}() % 1000);
  auto echo = std::async(std::launch::async, [&] {
    return c->ExecuteWithTimeout("echo $$ > /tmp/vorn-echo-" + port + ".pid; exec socat TCP-LISTEN:" + port +
                                     ",bind=127.0.0.1,reuseaddr EXEC:/bin/cat",
                                 30s);
  });
  waitForListener(*c, port);

  auto l = c->CreateTunnel("127.0.0.1:0", "127.0.0.1:" + port);
  ASSERT_TRUE(l) << l.error().text();
  auto local = detail::splitHostPort((*l)->Addr());
  ASSERT_TRUE(local);
  EXPECT_EQ(local->first, "127.0.0.1");

  auto talk = [&](size_t size) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(local->second));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + i * 7 % 26);
    std::thread writer([&] {
      size_t off = 0;
      while (off < data.size()) {
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
    });
    std::string back;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) back.append(buf, static_cast<size_t>(n));
    writer.join();
    ::close(fd);
    return back == data;
  };
  EXPECT_TRUE(talk(8 * 1024 * 1024));

  auto busy = c->CreateTunnel((*l)->Addr(), "127.0.0.1:22");
  ASSERT_FALSE(busy);
  EXPECT_EQ(
      busy.error().text(),
      fmt::format("failed to listen on {0}: listen tcp {0}: bind: address already in use", (*l)->Addr()));

  EXPECT_TRUE((*l)->Close());
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(local->second));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "still listening after Close";
  ::close(fd);

  c->Execute("kill $(cat /tmp/vorn-echo-" + port + ".pid); rm -f /tmp/vorn-echo-" + port + ".pid");
  echo.wait();
}

// A server that sends a lot and closes when done: a slow reader still gets every byte, although the
// bridge holds at most 1 MiB and the rest waits in the channel.
TEST_F(SshClientLab, TunnelDeliversEverythingToASlowReader) {
  auto c = connect(cm());
  ASSERT_TRUE(c);
  std::string port = std::to_string(19000 + std::random_device{}() % 1000);
  auto source = std::async(std::launch::async, [&] {
    return c->ExecuteWithTimeout("echo $$ > /tmp/vorn-src-" + port + ".pid; exec socat TCP-LISTEN:" + port +
                                     ",bind=127.0.0.1,reuseaddr SYSTEM:'head -c 8000000 /dev/zero'",
                                 30s);
  });
  waitForListener(*c, port);
  auto l = c->CreateTunnel("127.0.0.1:0", "127.0.0.1:" + port);
  ASSERT_TRUE(l) << l.error().text();
  auto local = detail::splitHostPort((*l)->Addr());
  ASSERT_TRUE(local);

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int small = 16 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(local->second));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::this_thread::sleep_for(1500ms);  // let the sender get well ahead of us
  size_t total = 0;
  bool zeros = true;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    total += static_cast<size_t>(n);
    for (ssize_t i = 0; i < n; ++i) zeros = zeros && buf[i] == 0;
    if (total < 2 * 1024 * 1024) std::this_thread::sleep_for(1ms);  // slow at first
  }
  ::close(fd);
  EXPECT_EQ(total, 8000000u);
  EXPECT_TRUE(zeros);
  EXPECT_TRUE(c->IsConnected());
  c->Execute("kill $(cat /tmp/vorn-src-" + port + ".pid); rm -f /tmp/vorn-src-" + port + ".pid");
  source.wait();
}

// Keep-alive requests reach sshd (its own log shows them), with a shortened interval.
TEST_F(SshClientLab, KeepAliveRequestsReachTheServer) {
  const std::string line = "server_input_global_request: rtype keepalive@openssh.com want_reply 1";
  ConnectOptions o;
  o.keepAliveInterval = 500ms;
  auto before = countOf(sshdLog("proxy"), line);
  auto c = connect(proxy(), o);
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(2600ms);
  auto seen = countOf(sshdLog("proxy"), line) - before;
  // about one request per interval (5 in 2.6 s); when the previous answer was already taken in by
  // the I/O loop, one turn may send two, so a flood is more than two per interval
  EXPECT_GE(seen, 4u);
  EXPECT_LE(seen, 11u);
  EXPECT_EQ(c->Execute("echo alive").output, "alive\n");
}

// The server side killed: the pending command fails at once, and so does every later one.
TEST_F(SshClientLab, DeadConnectionFailsFast) {
  auto c = connect(sbc());
  ASSERT_TRUE(c);
  auto pending = std::async(std::launch::async, [&] { return c->Execute("sleep 60"); });
  std::this_thread::sleep_for(700ms);
  auto start = Clock::now();
  ASSERT_EQ(vorn::testing::runLocal(vorn::testing::shellWord(vorn::testing::sourceDir() + "/lab/lab.sh") +
                                    " drop sbc")
                .status,
            0);
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "the pending command hangs";
  EXPECT_LT(Clock::now() - start, 3s);
  CommandResult r = pending.get();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(startsWith(r.error->text(), "failed to run command: connection lost: ")) << r.error->text();

  auto later = Clock::now();
  CommandResult again = c->Execute("echo hi");
  ASSERT_TRUE(again.error);
  EXPECT_TRUE(startsWith(again.error->text(), "failed to create session: connection lost: "))
      << again.error->text();
  EXPECT_LT(Clock::now() - later, 500ms);
  EXPECT_FALSE(c->IsConnected());
  ASSERT_TRUE(c->Reconnect());
  EXPECT_EQ(c->Execute("hostname").output, "sbc\n");
}

// A server that goes silent (its packets vanish) is noticed by the keep-alive.
TEST_F(SshClientLab, SilentServerIsNoticedByKeepAlive) {
  ConnectOptions o;
  o.keepAliveInterval = 500ms;
  auto c = connect(proxy(), o);
  ASSERT_TRUE(c);
  auto lab = vorn::testing::shellWord(vorn::testing::sourceDir() + "/lab/lab.sh");
  auto pending = std::async(std::launch::async, [&] { return c->Execute("sleep 30"); });
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(vorn::testing::runLocal(lab + " cut proxy").status, 0);
  struct Mend {
    std::string lab;
    ~Mend() { vorn::testing::runLocal(lab + " mend proxy"); }
  } mend{lab};
  ASSERT_EQ(pending.wait_for(6s), std::future_status::ready) << "the pending command hangs";
  CommandResult r = pending.get();
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(
      startsWith(r.error->text(), "failed to run command: connection lost: no answer from the server for "))
      << r.error->text();
}

// Connect failures, and nothing left behind by them.
TEST_F(SshClientLab, DialFailures) {
  { auto warm = connect(cm()); }  // libraries load what they keep for good on first use
  int fds = openFds(), ths = threads();
  struct Case {
    std::string host;
    int port;
    std::string password;
    std::string error;  // the whole text, or its beginning when it ends with "…"
  };
  const Case cases[] = {
      {hub(), 22, password(), "failed to dial: dial tcp 198.18.0.20:22: connect: no route to host"},
      {cm(), 2, password(), "failed to dial: dial tcp 198.51.100.10:2: connect: connection refused"},
      {cm(), 22, "wrong",
       "failed to dial: ssh login to 198.51.100.10:22 as operator failed: password refused"},
      {"", 22, password(), "failed to dial: dial tcp :22: missing address"},
      {"no-such-host.invalid", 22, password(),
       "failed to dial: dial tcp no-such-host.invalid:22: lookup no-such-host…"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.host);
    auto c = NewClient(k.host, k.port, user(), k.password);
    ASSERT_FALSE(c);
    if (k.error.ends_with("…")) {
      EXPECT_TRUE(startsWith(c.error().text(), k.error.substr(0, k.error.size() - 3))) << c.error().text();
    } else {
      EXPECT_EQ(c.error().text(), k.error);
    }
  }
  EXPECT_EQ(openFds(), fds);
  EXPECT_EQ(threads(), ths);
}

// Host keys: recorded on first sight; a changed key is refused, directly and as a jump target, and
// the refusal leaves the store as it was.
TEST_F(SshClientLab, HostKeys) {
  {
    auto direct = connect(proxy());
    ASSERT_TRUE(direct);
    auto through = jumpTo(cm(), proxyInternal());
    ASSERT_TRUE(through);
    EXPECT_EQ(through->Execute("hostname").output, "proxy\n");
  }
  std::string store = slurp(knownHosts());
  EXPECT_NE(store.find("198.51.100.12 "), std::string::npos) << store;
  EXPECT_NE(store.find("198.18.0.12 "), std::string::npos) << store;
  EXPECT_NE(store.find("198.51.100.10 "), std::string::npos) << store;
  {
    auto again = connect(proxy());  // the recorded key is accepted
    ASSERT_TRUE(again);
  }
  EXPECT_EQ(slurp(knownHosts()), store);

  auto lab = vorn::testing::shellWord(vorn::testing::sourceDir() + "/lab/lab.sh");
  ASSERT_EQ(vorn::testing::runLocal(lab + " rekey proxy").status, 0);

  auto direct = NewClient(proxy(), 22, user(), password());
  ASSERT_FALSE(direct);
  EXPECT_TRUE(startsWith(direct.error().text(),
                         "failed to dial: host key verification failed for 198.51.100.12:22: "))
      << direct.error().text();
  auto through = NewJumpHostClient({cm(), 22, user(), password()}, {proxyInternal(), 22, user(), password()});
  ASSERT_FALSE(through);
  EXPECT_TRUE(startsWith(
      through.error().text(),
      "failed to create SSH connection to target: host key verification failed for 198.18.0.12:22: "))
      << through.error().text();
  EXPECT_EQ(slurp(knownHosts()), store);
}

}  // namespace
}  // namespace vorn::ssh::testing
