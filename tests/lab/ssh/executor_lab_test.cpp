// The executor factory and the one-shot operations against the lab.
#include <thread>

#include "ssh/executor.hpp"
#include "ssh_lab.hpp"

namespace vorn::ssh::testing {
namespace {

class SshExecutorLab : public SshLab {
 protected:
  ServerConfig server(const std::string& type, const std::string& publicIP,
                      const std::string& privateIP) const {
    ServerConfig s;
    s.Type = type;
    s.PublicIP = publicIP;
    s.PrivateIP = privateIP;
    s.SSHUser = user();
    s.SSHPassword = password();
    return s;
  }
};

// Which connection NewExecutor makes for a record, seen from where the command lands.
TEST_F(SshExecutorLab, ChoosesDirectOrJumpHost) {
  ServerConfig cmJump = server("cm", cm(), "198.18.0.10");
  ServerConfig jumpWithoutPublic = server("cm", "", "198.18.0.10");
  struct Case {
    std::string name;
    ServerConfig record;
    std::string hostname;  // where the command ran, or
    std::string error;     // the error when no executor is made
  };
  auto with = [](ServerConfig s, const ServerConfig& jump) {
    s.JumpHost = jump;
    return s;
  };
  const Case cases[] = {
      {"hub with a jump host: through it, to the private address", with(server("hub", "", hub()), cmJump),
       "hub\n", ""},
      {"Hub with a capital H: direct, to the public address", with(server("Hub", proxy(), hub()), cmJump),
       "proxy\n", ""},
      {"hub without a jump host: direct to the public address", server("hub", sbc(), hub()), "sbc\n", ""},
      {"hub without a jump host or public address: the private one", server("hub", "", sbc()), "sbc\n", ""},
      {"the jump host is reached at its public address only",
       with(server("hub", "", hub()), jumpWithoutPublic), "",
       "failed to connect to jumphost :22: dial tcp :22: missing address"},
      {"no address at all", server("cm", "", ""), "", "failed to dial: dial tcp :22: missing address"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto e = NewExecutor(k.record);
    if (!k.error.empty()) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().text(), k.error);
      continue;
    }
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ((*e)->Execute("hostname").output, k.hostname);
    EXPECT_TRUE((*e)->Close());
  }
}

TEST_F(SshExecutorLab, TestConnectionAnswers) {
  // success: the details as the host information gives them, each entry ending with two line ends
  SSHTestResult ok = TestConnection(server("cm", cm(), ""));
  EXPECT_TRUE(ok.Success);
  EXPECT_EQ(ok.Message, "SSH connection successful");
  EXPECT_EQ(ok.Error, "");
  EXPECT_TRUE(startsWith(ok.Details, "Hostname: cm\n\nOS: Debian GNU/Linux 12 (bookworm)\n\nKernel: "))
      << ok.Details;
  EXPECT_TRUE(ok.Details.ends_with("\n\nSudo: no password asked\n")) << ok.Details;
  std::string tr = trace();
  EXPECT_NE(tr.find("[TestConnection] 开始测试连接: Type=cm, IP=198.51.100.10, Port=0, User=operator\n"
                    "[TestConnection] 创建SSH执行器...\n[TestConnection] 执行连接测试...\n"),
            std::string::npos)
      << tr;
  EXPECT_NE(tr.find("[TestConnection] 连接成功，获取主机信息...\n"), std::string::npos);
  EXPECT_NE(tr.find("[TestConnection] 测试完成，构建结果...\n"), std::string::npos);

  // no connection
  ServerConfig wrong = server("cm", cm(), "");
  wrong.SSHPassword = "wrong";
  SSHTestResult noConn = TestConnection(wrong);
  EXPECT_FALSE(noConn.Success);
  EXPECT_EQ(noConn.Message, "Failed to create SSH connection");
  EXPECT_EQ(noConn.Error,
            "failed to dial: ssh login to 198.51.100.10:22 as operator failed: password refused");
  EXPECT_NE(trace().find("[TestConnection] 创建执行器失败: failed to dial: ssh login"), std::string::npos);

  // logged in, but commands cannot run (an account whose shell refuses them)
  ASSERT_EQ(
      labExec("sbc", "useradd -m -s /usr/sbin/nologin vornnologin && echo 'vornnologin:Nl-4711x' | chpasswd")
          .status,
      0);
  struct Cleanup {
    ~Cleanup() { labExec("sbc", "userdel -r vornnologin"); }
  } cleanup;
  ServerConfig nologin = server("cm", sbc(), "");
  nologin.SSHUser = "vornnologin";
  nologin.SSHPassword = "Nl-4711x";
  SSHTestResult noRun = TestConnection(nologin);
  EXPECT_FALSE(noRun.Success);
  EXPECT_EQ(noRun.Message, "SSH connection test failed");
  // what nologin printed says why, and the result is not taken for the command's own
  EXPECT_EQ(
      noRun.Error,
      "failed to run command: the login shell did not start the command (exit status 1): This account is "
      "currently not available.");
  EXPECT_NE(trace().find("[TestConnection] 连接测试失败: failed to run command: "), std::string::npos);
}

TEST_F(SshExecutorLab, TestConnectionWithoutOneHostInfoEntry) {
  ASSERT_EQ(labExec("proxy",
                    "printf '#!/bin/sh\\nexit 1\\n' > /usr/local/bin/uname && chmod 755 /usr/local/bin/uname")
                .status,
            0);
  struct Restore {
    ~Restore() { labExec("proxy", "rm -f /usr/local/bin/uname"); }
  } restore;
  SSHTestResult r = TestConnection(server("proxy", proxy(), ""));
  EXPECT_TRUE(r.Success);
  EXPECT_EQ(r.Message, "SSH connection successful");
  EXPECT_EQ(r.Details, "Hostname: proxy\n\nOS: Debian GNU/Linux 12 (bookworm)\n\nSudo: no password asked\n");
}

TEST_F(SshExecutorLab, ExecuteCommandPassesResultsThrough) {
  CommandResult r = ExecuteCommand(server("cm", cm(), ""), "printf a; printf b >&2; exit 1");
  EXPECT_EQ(r.output, "ab");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "failed to run command: process exited with status 1, stderr: b");

  ServerConfig h = server("hub", "", hub());
  h.JumpHost = server("cm", sbc(), "");
  CommandResult j = ExecuteCommand(h, "printf a; exit 1");
  EXPECT_EQ(j.output, "a");
  ASSERT_TRUE(j.error);
  EXPECT_EQ(j.error->text(), "命令执行失败: process exited with status 1, stdout: a");

  CommandResult none = ExecuteCommand(server("cm", "", ""), "true");
  EXPECT_EQ(none.output, "");
  EXPECT_EQ(none.error->text(), "failed to dial: dial tcp :22: missing address");
}

// Read-only commands as one script on one session give each what it gives alone: output with and
// without a final newline, standard error, exit statuses, output that looks like the script's own
// framing, binary bytes, $0, and a command that hangs, ended at its limit with what it started while
// the others still answer. Directly and through a jump host (whose errors are worded differently).
TEST_F(SshExecutorLab, OneSessionGivesWhatEachCommandGivesAlone) {
  using namespace std::chrono_literals;
  const std::vector<std::string> commands = {
      "hostname",
      "printf 'no newline'",
      "printf 'out\\n'; printf 'err\\n' >&2; exit 3",
      "printf '@@vorn-check 1 0 0 5 0\\n@@vorn-end\\n'",
      "head -c 300 /dev/urandom | od -An -tx1 | head -n 2; printf '\\000\\377\\n'",
      "grep -c nothing-such /etc/hostname",
      "sleep 297; echo never",
      "echo \"$0\"; echo '$HOME' \"$((6 * 7))\"",
  };
  ServerConfig viaJump = server("hub", "", hub());
  viaJump.JumpHost = server("cm", cm(), "");
  for (const auto& record : {server("cm", cm(), ""), viaJump}) {
    SCOPED_TRACE(record.Type);
    auto e = NewExecutor(record);
    ASSERT_TRUE(e) << e.error().text();
    auto alone = ExecuteReads(**e, commands, 3s);
    auto together = ExecuteReadsInOneSession(**e, commands, 3s);
    ASSERT_TRUE(together) << together.error().text();
    ASSERT_EQ(together->size(), commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
      SCOPED_TRACE(commands[i]);
      const CommandResult& a = alone[i];
      const CommandResult& b = (*together)[i];
      if (commands[i].starts_with("head -c")) {  // random bytes: the same shape
        EXPECT_EQ(b.output.size(), a.output.size());
        EXPECT_TRUE(b.output.ends_with(std::string("\0\377\n", 3)));
      } else {
        EXPECT_EQ(b.output, a.output);
      }
      EXPECT_EQ(b.outcome, a.outcome);
      EXPECT_EQ(b.ok(), a.ok());
      if (a.error && b.error) {
        EXPECT_EQ(b.error->text(), a.error->text());
      }
    }
    EXPECT_EQ((*together)[6].error->text(), "command timeout after 3s");
    // neither way leaves the hanging command behind
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(labExec(record.Type == "hub" ? "hub" : "cm", "pgrep -fc '^sleep 297$' || true").output, "0\n");
    EXPECT_TRUE((*e)->Close());
  }
}

}  // namespace
}  // namespace vorn::ssh::testing
