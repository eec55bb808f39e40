// What the SSH layer does without a server: bounded connects to servers that never answer, refused
// connects, addresses, and what trace lines hide.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/console.hpp"
#include "core/secrets.hpp"
#include "ssh/client.hpp"
#include "ssh/detail/connection.hpp"
#include "ssh/detail/output_buffer.hpp"
#include "ssh/detail/run.hpp"
#include "ssh/jumphost.hpp"
#include "support/home.hpp"

namespace vorn::ssh {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// A loopback listener that completes TCP connections (the kernel does) and never says a word.
struct MuteServer {
  int fd = -1;
  int port = 0;
  MuteServer() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~MuteServer() { ::close(fd); }
};

class SshUnit : public ::testing::Test {
 protected:
  void SetUp() override { setTraceStream(nullptr); }
  void TearDown() override { setTraceStream(stdout); }
  vorn::testing::IsolatedHome home_{"vorn-ssh-unit"};
};

TEST_F(SshUnit, HandshakeWithAMuteServerIsBounded) {
  MuteServer mute;
  ConnectOptions o;
  o.handshakeTimeout = 1s;
  {  // first use loads what libssh and its crypto keep for good
    auto warm = NewClient("127.0.0.1", mute.port, "u", "p", o);
  }
  int fds = countEntries("/proc/self/fd"), threads = countEntries("/proc/self/task");

  auto start = Clock::now();
  auto c = NewClient("127.0.0.1", mute.port, "u", "p", o);
  auto took = Clock::now() - start;
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(),
            fmt::format("failed to dial: ssh handshake with 127.0.0.1:{} timed out after 1s", mute.port));
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 2500ms);

  auto j = NewJumpHostClient({"127.0.0.1", mute.port, "u", "p"}, {"10.0.0.1", 22, "u", "p"}, o);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().text(), fmt::format("failed to connect to jumphost 127.0.0.1:{0}: ssh handshake with "
                                          "127.0.0.1:{0} timed out after 1s",
                                          mute.port));

  EXPECT_EQ(countEntries("/proc/self/fd"), fds);
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
  EXPECT_FALSE(std::filesystem::exists(home_.data() / "vorn" / "known_hosts"));
}

TEST_F(SshUnit, RefusedAndMalformedAddresses) {
  int port;
  {
    MuteServer closed;  // a port that was just free again
    port = closed.port;
  }
  struct Case {
    std::string host;
    int port;
    std::string error;
  };
  const Case cases[] = {
      {"127.0.0.1", port,
       fmt::format("failed to dial: dial tcp 127.0.0.1:{}: connect: connection refused", port)},
      {"", 0, "failed to dial: dial tcp :22: missing address"},
      {"127.0.0.1", 70000, "failed to dial: dial tcp 127.0.0.1:70000: invalid port"},
      {"::1", port, fmt::format("failed to dial: dial tcp [::1]:{}: connect: connection refused", port)},
      // refused before any lookup: a resolver would otherwise be asked for it
      {"cm\n.example", 22, "failed to dial: dial tcp cm\n.example:22: invalid host name"},
      {"host\x7f", 22, "failed to dial: dial tcp host\x7f:22: invalid host name"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.host);
    auto c = NewClient(k.host, k.port, "u", "p");
    ASSERT_FALSE(c);
    if (k.host == "::1" && c.error().text().find("cannot assign") != std::string::npos)
      continue;  // no IPv6 here
    EXPECT_EQ(c.error().text(), k.error);
  }
  // a record's port beyond any port stays invalid rather than wrapping round to another one
  for (std::int64_t p : {65536LL, 4294967318LL, -1LL}) EXPECT_EQ(portNumber(p), -1) << p;
  EXPECT_EQ(portNumber(0), 0);
  EXPECT_EQ(portNumber(2222), 2222);
}

TEST(SshAddress, SplitHostPort) {
  struct Case {
    std::string addr, host;
    int port;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", 8080, true},
      {":22", "", 22, true},
      {"[::1]:22", "::1", 22, true},
      {"host:0", "host", 0, true},
      {"host", "", 0, false},
      {"host:70000", "", 0, false},
      {"host:x1", "", 0, false},
      {"host:", "", 0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.addr);
    auto r = detail::splitHostPort(k.addr);
    ASSERT_EQ(r.has_value(), k.ok);
    if (k.ok) {
      EXPECT_EQ(r->first, k.host);
      EXPECT_EQ(r->second, k.port);
    }
  }
}

// Trace lines hide the -p value, the named secrets and the login passwords, also when a command
// carries them quoted for the shell.
TEST(SshSecrets, HiddenInTraceLines) {
  std::vector<std::string> named = {"CODE-1"};
  std::vector<std::string> passwords = {"it's pa$$", ""};
  SecretSet hide(named);
  hide.add(passwords);
  EXPECT_EQ(hide.hideCommand("mysql -p'db' -e x; act CODE-1; echo 'it'\\''s pa$$' | sudo -S true"),
            "mysql -p****** -e x; act ***; echo *** | sudo -S true");
  EXPECT_EQ(hide.hide("stderr: it's pa$$ CODE-1"), "stderr: *** ***");
}

TEST(SshOutcome, FailureTexts) {
  detail::ExecOutcome o;
  o.exitStatus = 2;
  EXPECT_EQ(o.failure().text(), "process exited with status 2");
  o.exitSignal = "SEGV";
  o.coreDumped = true;
  EXPECT_EQ(o.failure().text(), "process killed by signal SEGV (core dumped)");
  detail::ExecOutcome none;
  EXPECT_EQ(none.failure().text(), "remote command exited without exit status or exit signal");
  EXPECT_FALSE(none.succeeded());
}

// A command's output comes back byte for byte whatever the size and the pieces it arrived in:
// within the plain string, just across it, across several blocks, ending on a block's edge.
TEST(SshOutputBuffer, GivesBackEveryByteInOrder) {
  using detail::OutputBuffer;
  const size_t sizes[] = {0,
                          1,
                          OutputBuffer::kInline,
                          OutputBuffer::kInline + 1,
                          OutputBuffer::kInline + OutputBuffer::kBlockSize,
                          OutputBuffer::kInline + 2 * OutputBuffer::kBlockSize + 12345};
  const size_t pieces[] = {1, 4096, 32768 + 7, 3u << 20};
  OutputBuffer buffer;  // one buffer for all: take() leaves it empty and usable
  for (size_t size : sizes) {
    for (size_t piece : pieces) {
      if (size > (4u << 20) && piece == 1) continue;  // byte by byte only where it stays quick
      std::string expected(size, '\0');
      for (size_t i = 0; i < size; ++i) expected[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
      for (size_t at = 0; at < size; at += piece)
        buffer.append(expected.data() + at, std::min(piece, size - at));
      EXPECT_EQ(buffer.size(), size);
      std::string got = buffer.take();
      ASSERT_EQ(got.size(), size) << size << " in pieces of " << piece;
      EXPECT_TRUE(got == expected) << size << " in pieces of " << piece;
      EXPECT_EQ(buffer.size(), 0u);
      EXPECT_TRUE(buffer.take().empty());
    }
  }
}

}  // namespace
}  // namespace vorn::ssh

namespace vorn::ssh {
namespace {

// An executor that answers every command line with one fixed result.
struct Answering : Executor {
  CommandResult answer;
  std::string sent;
  Status Close() override { return {}; }
  CommandResult run(const CommandLine& line, const RunOptions&) override {
    sent = line.sent();
    return answer;
  }
  Result<HostInfo> GetHostInfo() override { return HostInfo{}; }
  Status Test() override { return {}; }
};

// The one-session script's answer is read by its byte counts; anything but a whole answer is an
// error (the caller then runs the commands one by one), never a result made up for a command. A
// command named twice runs once and both get its result.
TEST(SshOneSession, ReadsWholeAnswersOnly) {
  const std::vector<std::string> asked = {"a", "b", "a"};
  auto printed = [](std::string output) {
    CommandResult r;
    r.output = std::move(output);
    return r;
  };
  auto failed = [](std::string output, int status) {
    CommandResult r;
    r.output = std::move(output);
    r.outcome = CommandResult::Outcome::Failed;
    r.exitStatus = status;
    r.error = Error("failed to run command");
    return r;
  };
  const std::string frames = "@@vorn-check 1 0 0\n@@vorn-check 2 2 0\n";
  const std::string sizes = "@@vorn-sizes\n3 1.o\n0 1.e\n1 2.o\n4 2.e\n8 total\n";
  const std::string bytes = "@@vorn-bytes\n@@\nxoops";
  struct Case {
    std::string name;
    CommandResult answer;
    std::string error;  // empty: read
  } cases[] = {
      {"whole", printed(frames + sizes + bytes + "@@vorn-end\n"), ""},
      {"wc pads its counts",
       printed(frames + "@@vorn-sizes\n  3 1.o\n  0 1.e\n  1 2.o\n  4 2.e\n  8 total\n" + bytes +
               "@@vorn-end\n"),
       ""},
      {"no timeout on the server", failed("@@vorn-batch: no timeout\n", 3), "no timeout"},
      {"a restricted shell", failed("rbash: sh: command not found\n", 127), "failed to run command"},
      {"cut short", printed(frames + sizes + "@@vorn-bytes\n@@\nxoo"),
       "the answer does not end where it should"},
      {"a frame missing", printed("@@vorn-check 1 0 0\n" + sizes + bytes + "@@vorn-end\n"),
       "no frame for command 2"},
      {"out of order", printed("@@vorn-check 2 0 0\n@@vorn-check 1 0 0\n" + sizes + bytes + "@@vorn-end\n"),
       "a broken frame"},
      {"a file not counted",
       printed(frames + "@@vorn-sizes\n3 1.o\n0 1.e\n4 2.e\n7 total\n" + bytes + "@@vorn-end\n"),
       "no byte count for command 2"},
      {"counts that do not add up",
       printed(frames + "@@vorn-sizes\n3 1.o\n0 1.e\n1 2.o\n4 2.e\n9 total\n" + bytes + "@@vorn-end\n"),
       "the byte counts do not add up"},
      {"more than counted", printed(frames + sizes + bytes + "more@@vorn-end\n"),
       "the answer does not end where it should"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answering exec;
    exec.answer = c.answer;
    auto got = ExecuteReadsInOneSession(exec, asked, std::chrono::seconds(5));
    EXPECT_NE(exec.sent.find("\nrun 5.000 'a' 'b'\n"), std::string::npos) << exec.sent;
    EXPECT_EQ(exec.sent.find("sudo"), std::string::npos)
        << "no sudo password asked for commands without sudo";
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_TRUE((*got)[0].ok());
    EXPECT_EQ((*got)[0].output, "@@\n");
    EXPECT_EQ((*got)[1].output, "xoops");
    EXPECT_EQ((*got)[1].exitStatus, 2);
    EXPECT_EQ((*got)[1].error->text(), "failed to run command: process exited with status 2, stderr: oops");
    EXPECT_EQ((*got)[2].output, (*got)[0].output);
  }
  // a command the limit ended: its frame says so, whatever status the shell left
  Answering exec;
  exec.answer =
      printed("@@vorn-check 1 0 1\n@@vorn-sizes\n0 1.o\n0 1.e\n0 total\n@@vorn-bytes\n@@vorn-end\n");
  auto late = ExecuteReadsInOneSession(exec, std::vector<std::string>{"sleep 9"}, std::chrono::seconds(5));
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_EQ((*late)[0].outcome, CommandResult::Outcome::TimedOut);
  EXPECT_EQ((*late)[0].error->text(), "command timeout after 5s");
}

}  // namespace
}  // namespace vorn::ssh
