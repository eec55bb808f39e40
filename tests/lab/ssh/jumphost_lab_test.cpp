// The jump-host client: the Hub reached through CM or SBC.
#include <atomic>
#include <future>
#include <random>
#include <thread>
#include <vector>

#include <fmt/ranges.h>

#include "ssh/jumphost.hpp"
#include "ssh_lab.hpp"

namespace vorn::ssh::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Drives a client that logs in to a target through a second SSH server and checks both what it
// returns and what it writes to the trace. Tests get a client from jumpTo, or from
// NewJumpHostClient where the ports, the password or the error matter, then run commands on the
// target or on the jump host itself. Expected texts hold the lab's fixed addresses, so they match
// only against that lab. Open descriptors and threads are counted for the whole process, so a
// count means something only against a baseline taken in the same test.
class SshJumpLab : public SshLab {};

TEST_F(SshJumpLab, ReachesTheHubOnlyThroughAJumpHost) {
  // The 3s limit bounds the wait if the network drops the packets instead of refusing them.
  auto direct = NewClient(hub(), 22, user(), password(), {.connectTimeout = 3s});
  ASSERT_FALSE(direct);

  // Both rounds write to one trace, which is read after the loop: the connection steps looked for
  // there carry CM's address, the command lines SBC's, so each round is covered by one of the two
  // checks.
  for (const auto& jump : {cm(), sbc()}) {
    SCOPED_TRACE(jump);
    // ports 0 mean 22 on both hops
    auto c = NewJumpHostClient({jump, 0, user(), password()}, {hub(), 0, user(), password()});
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ((*c)->JumpPort(), 22);
    EXPECT_EQ((*c)->TargetPort(), 22);
    EXPECT_EQ((*c)->Execute("hostname").output, "hub\n");
    EXPECT_EQ((*c)->ExecuteOnJumpHost("hostname").output, jump == cm() ? "cm\n" : "sbc\n");
    EXPECT_TRUE((*c)->Test());
    EXPECT_TRUE((*c)->IsJumpHostConnected());
    EXPECT_TRUE((*c)->IsTargetConnected());
    auto info = (*c)->GetHostInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at("hostname"), "hub\n");
  }
  std::string tr = trace();
  EXPECT_NE(tr.find("[JumpHost] 开始建立跳板机连接\n"
                    "[JumpHost] 跳板机: 198.51.100.10:22 (用户: operator)\n"
                    "[JumpHost] 目标主机: 198.18.0.20:22 (用户: operator)\n"
                    "[JumpHost] 步骤1: 连接跳板机 198.51.100.10:22\n"
                    "[JumpHost] ✓ 跳板机连接成功\n"
                    "[JumpHost] 步骤2: 通过跳板机连接目标 198.18.0.20:22\n"
                    "[JumpHost] ✓ 目标连接建立成功\n"
                    "[JumpHost] 步骤3: 创建SSH客户端连接\n"
                    "[JumpHost] ✓ SSH客户端连接创建成功\n"),
            std::string::npos)
      << tr;
  // The 4 bytes are "hub" and its newline; the length counts the output as received, untrimmed.
  EXPECT_NE(tr.find("[JumpHost] 执行命令: hostname\n[JumpHost] 目标: 198.18.0.20:22 (通过 198.51.100.11:22)\n"
                    "[JumpHost] ✓ 命令执行成功\n[JumpHost] stdout长度: 4 字节\n"),
            std::string::npos)
      << tr;
}

TEST_F(SshJumpLab, OutputAndErrors) {
  auto c = jumpTo(cm(), hub());
  ASSERT_TRUE(c);
  struct Case {
    std::string command;
    std::string output;
    std::string error;
  };
  // On success the output is stdout alone, so "echo err >&2" gives an empty one. On failure it is
  // stdout followed by stderr ("ab"), while the error text names stderr first and leaves out a
  // stream that stayed empty.
  const Case cases[] = {
      {"printf 'x\\n\\ny  '", "x\n\ny  ", ""},
      {"echo err >&2", "", ""},
      {"exit 2", "", "命令执行失败: process exited with status 2"},
      {"printf a; printf b >&2; exit 1", "ab",
       "命令执行失败: process exited with status 1, stderr: b, stdout: a"},
      {"printf b >&2; exit 1", "b", "命令执行失败: process exited with status 1, stderr: b"},
      {"printf a; exit 1", "a", "命令执行失败: process exited with status 1, stdout: a"},
      {"kill -KILL $$", "", "命令执行失败: process killed by signal KILL"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.command);
    CommandResult r = c->Execute(k.command);
    EXPECT_EQ(r.output, k.output);
    EXPECT_EQ(r.error ? r.error->text() : "", k.error);
    if (r.error) {
      EXPECT_EQ(r.error->cause(), nullptr) << "the message carries no separate cause";
    }
  }
  std::string tr = trace();
  EXPECT_NE(tr.find("[JumpHost] ✗ 命令执行失败: process exited with status 1, stderr: b, stdout: a\n"),
            std::string::npos)
      << tr;
  EXPECT_NE(tr.find("[JumpHost] stderr: err\n"), std::string::npos) << tr;

  // Unlike Execute on the target, a failure here returns no output at all, and the error names
  // stderr only: the "a" on stdout shows up in neither.
  CommandResult onJump = c->ExecuteOnJumpHost("printf a; printf x >&2; exit 4");
  EXPECT_EQ(onJump.output, "");
  ASSERT_TRUE(onJump.error);
  EXPECT_EQ(onJump.error->text(),
            "failed to run command on jumphost: process exited with status 4, stderr: x");

  // more than any buffer, both ways through the bridge: a long command line out, a long output back
  std::string big(90 * 1024, 'q');
  // 90 * 1024 is 92160, so wc prints "92160" and a newline, 6 bytes, and the 30000000 z's follow
  // directly. Checking the size, the head and the rest separately catches lost, added and altered
  // bytes without printing 30 MB on a failure.
  CommandResult r = c->Execute("printf %s " + big + " | wc -c; head -c 30000000 /dev/zero | tr '\\0' z");
  ASSERT_TRUE(r.ok()) << r.error->text();
  EXPECT_EQ(r.output.size(), 6 + 30000000u);
  EXPECT_EQ(r.output.substr(0, 6), "92160\n");
  EXPECT_EQ(r.output.find_first_not_of('z', 6), std::string::npos);

  // a command line the login shell could not be started with is refused before it is sent
  CommandResult tooLong = c->Execute(std::string(100 * 1024, 'x'));
  ASSERT_TRUE(tooLong.error);
  // 102400 is itself below 131071: the limit applies to the line as sent, which is longer than the
  // command given. That length is left out of the check, so only the two ends of the text are
  // compared.
  EXPECT_TRUE(tooLong.error->text().starts_with("命令执行失败: command line too long (102400 bytes, "))
      << tooLong.error->text();
  EXPECT_TRUE(tooLong.error->text().ends_with(" as sent, at most 131071)")) << tooLong.error->text();
  // The refusal must cost only that one call; the connection stays usable.
  EXPECT_EQ(c->Execute("hostname").output, "hub\n");
}

TEST_F(SshJumpLab, ExecuteWithTimeoutOnTheTarget) {
  auto c = jumpTo(cm(), hub());
  ASSERT_TRUE(c);
  // The random fraction makes this sleep recognisable in the target's process list, apart from
  // those of other runs.
  std::string tag = std::to_string(std::random_device{}() % 1000000);
  auto start = Clock::now();
  CommandResult r = c->ExecuteWithTimeout("sleep 303." + tag, 1s);
  EXPECT_GE(Clock::now() - start, 1s);
  EXPECT_LT(Clock::now() - start, 2500ms);
  EXPECT_EQ(r.output, "");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "command timeout after 1s");
  std::string left;
  // The process may outlive the call for a moment, so it gets up to 20 looks, 100ms apart.
  for (int i = 0; i < 20; ++i) {
    // The pattern [s]leep matches "sleep" but not its own spelling, so the shell that carries this
    // pgrep line is not found. "|| true" is there because pgrep exits with 1 when nothing matches,
    // which is the result hoped for.
    left = c->Execute("pgrep -af '[s]leep 303." + tag + "' || true").output;
    if (left.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, "");
  EXPECT_EQ(c->ExecuteWithTimeout("hostname", 10s).output, "hub\n");
}

TEST_F(SshJumpLab, ConcurrentCommandsThroughTheJumpHost) {
  auto c = jumpTo(sbc(), hub());
  ASSERT_TRUE(c);
  constexpr int kThreads = 8, kPerThread = 20;
  std::atomic<int> wrong{0};
  // One slot per thread, so the workers append without a lock; the strings are read only after the
  // joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> pool;
  for (int t = 0; t < kThreads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // i stays below 100, so no two commands share a number and an answer delivered to the
        // wrong caller shows. With t = 3 and i = 7, n is 307: odd, so the command exits with 1 and
        // both out307 and err307 are expected in the output.
        int n = t * 100 + i;
        // Every fifth command sleeps first, so quick ones overtake it and answers come back out of
        // order.
        std::string cmd = fmt::format("{}echo out{}; echo err{} >&2; exit {}",
                                      i % 5 == 0 ? "sleep 0.3; " : "", n, n, n % 2);
        CommandResult r = c->Execute(cmd);
        std::string wantOut = fmt::format("out{}\n", n) + (n % 2 ? fmt::format("err{}\n", n) : "");
        std::string wantErr =
            n % 2 ? fmt::format(
                        "命令执行失败: process exited with status 1, stderr: err{}\n, stdout: out{}\n", n, n)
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
}

// Failures while connecting close everything they opened: no connection, thread or descriptor stays.
TEST_F(SshJumpLab, ConnectFailuresLeaveNothingOpen) {
  { auto warm = jumpTo(cm(), hub()); }
  // Taken after the warm-up connection is gone, so what the process sets up once on first use is
  // not counted as a leak.
  int fds = openFds(), ths = threads();
  struct Case {
    std::string jump;
    std::string target;
    int targetPort;
    std::string targetPassword;
    std::string prefix;
  };
  // Each case stops at a different point: the target's port refuses, the target's login fails, the
  // target's address does not answer, and the jump host itself cannot be reached. In the first
  // three the connection to the jump host is already up and has to be taken down again.
  const Case cases[] = {
      {cm(), hub(), 2, password(),
       "failed to dial target 198.18.0.20:2 through jumphost: the server refused the channel: connect "
       "failed: "
       "Connection refused"},
      {cm(), hub(), 22, "wrong", "failed to create SSH connection to target: "},
      {cm(), "198.18.0.99", 22, password(), "failed to dial target 198.18.0.99:22 through jumphost: "},
      {hub(), cm(), 22, password(), "failed to connect to jumphost 198.18.0.20:22: "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.prefix);
    auto c = NewJumpHostClient({k.jump, 22, user(), password()},
                               {k.target, k.targetPort, user(), k.targetPassword}, {.connectTimeout = 3s});
    ASSERT_FALSE(c);
    EXPECT_TRUE(startsWith(c.error().text(), k.prefix)) << c.error().text();
    // Compared at once, without a grace period: the cleanup must be complete when
    // NewJumpHostClient returns.
    EXPECT_EQ(openFds(), fds);
    EXPECT_EQ(threads(), ths);
  }
  std::string tr = trace();
  EXPECT_NE(tr.find("[JumpHost] ✗ 通过跳板机连接目标失败: "), std::string::npos) << tr;
  EXPECT_NE(
      tr.find(
          "[JumpHost] ✗ 创建SSH连接失败: ssh login to 198.18.0.20:22 as operator failed: password refused"),
      std::string::npos)
      << tr;
  EXPECT_NE(tr.find("[JumpHost] ✗ 连接跳板机失败: dial tcp 198.18.0.20:22: connect: no route to host"),
            std::string::npos)
      << tr;
}

// The jump host dropped the connection: the target object still exists, Test says what happened.
TEST_F(SshJumpLab, TestAfterTheJumpHostDroppedTheConnection) {
  auto c = jumpTo(cm(), hub());
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Test());
  auto lab = vorn::testing::shellWord(vorn::testing::sourceDir() + "/lab/lab.sh");
  ASSERT_EQ(vorn::testing::runLocal(lab + " drop cm").status, 0);
  // Started after the drop, so the 2s below cover only how long Test needs to notice the loss
  // rather than wait for a reply.
  auto start = Clock::now();
  auto st = c->Test();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "jumphost connection lost");
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_FALSE(c->IsJumpHostConnected());
  EXPECT_FALSE(c->IsTargetConnected());
  CommandResult r = c->Execute("hostname");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(startsWith(r.error->text(), "failed to create session: connection lost")) << r.error->text();

  // Reconnect brings back the same object, both hops included, so callers need not build a new
  // client.
  ASSERT_TRUE(c->Reconnect());
  EXPECT_EQ(c->Execute("hostname").output, "hub\n");
  EXPECT_TRUE(c->Close());
  // A connection closed on purpose is reported with the same text as one that was dropped.
  EXPECT_EQ(c->Test().error().text(), "jumphost connection lost");
}

// The target's keep-alive requests travel through the jump host to the Hub's sshd.
TEST_F(SshJumpLab, KeepAliveThroughTheBridge) {
  const std::string line = "server_input_global_request: rtype keepalive@openssh.com want_reply 1";
  // The log already holds requests from earlier connections, so only the growth from here on
  // counts.
  auto before = countOf(sshdLog("hub"), line);
  auto c = jumpTo(cm(), hub(), {.keepAliveInterval = 500ms});
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(2600ms);
  // 2600ms hold five intervals of 500ms; asking for 4 leaves room for one late request.
  EXPECT_GE(countOf(sshdLog("hub"), line) - before, 4u);
  EXPECT_EQ(c->Execute("echo alive").output, "alive\n");
}

TEST_F(SshJumpLab, PortForwardThroughTheJumpHost) {
  auto c = jumpTo(cm(), hub());
  ASSERT_TRUE(c);
  // Port 0 lets the system pick a free one; Addr() tells which it was.
  auto l = c->CreatePortForward("127.0.0.1:0", hub() + ":22");
  ASSERT_TRUE(l) << l.error().text();
  // the Hub's sshd greets through the forward; the socket stays open for writing while the greeting
  // travels (a client that half-closes at once may give up before it arrives on a loaded machine)
  auto greeting = vorn::testing::runLocal(
      "timeout 10 bash -c 'a=$1; exec 3<>/dev/tcp/${a%:*}/${a##*:}; head -c 8 <&3' _ " + (*l)->Addr());
  EXPECT_EQ(greeting.output, "SSH-2.0-");
  EXPECT_TRUE((*l)->Close());
}

}  // namespace
}  // namespace vorn::ssh::testing
