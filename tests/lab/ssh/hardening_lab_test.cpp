// Standard input, time limits that end what runs under sudo, typed command lines at two shell
// levels, keyboard-interactive login and connections shared between calls, against the lab.
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "cluster/database.hpp"
#include "core/command.hpp"
#include "ssh/executor.hpp"
#include "ssh/holder.hpp"
#include "ssh_lab.hpp"
#include "support/shell.hpp"

namespace vorn::ssh::testing {
namespace {

using Clock = std::chrono::steady_clock;
using vorn::testing::hostileValues;

std::string tag() {
  static std::mt19937_64 rng(std::random_device{}());
  return std::to_string(100000 + rng() % 900000);
}

class SshHardeningLab : public SshLab {};

// A command that reads its standard input ends when the input does; bytes handed to it arrive.
TEST_F(SshHardeningLab, StandardInputIsClosedOrFed) {
  auto c = connect(cm());
  ASSERT_TRUE(c);
  auto start = Clock::now();
  EXPECT_EQ(c->Execute("cat; echo done").output, "done\n");
  EXPECT_EQ(c->ExecuteWithTimeout("cat; echo done", 20s).output, "done\n");
  EXPECT_EQ(c->Execute(CommandLine::literal("sudo cat; echo done")).output, "done\n");
  EXPECT_LT(Clock::now() - start, 10s) << "a command waited for input that never comes";

  std::string big(300 * 1024, 'x');  // more than one channel window
  big += "\nend\n";
  auto sum = c->ExecuteWithTimeout(CommandLine::literal("wc -c"), 20s, big);
  EXPECT_EQ(sum.output, std::to_string(big.size()) + "\n");
  auto jump = jumpTo(cm(), hub());
  ASSERT_TRUE(jump);
  EXPECT_EQ(jump->Execute(CommandLine::literal("sudo cat"), "via the jump host\n").output,
            "via the jump host\n");
}

// A password handed over on standard input is never on the server's command lines: ps sampled
// on the server while the command runs never shows it.
TEST_F(SshHardeningLab, SecretOnStandardInputStaysOffTheServersCommandLines) {
  auto c = connect(sbc());
  ASSERT_TRUE(c);
  std::string secret = "Stdin-" + tag() + "-$ecret";
  vorn::testing::CommandLineSampler sampler("sbc");
  auto r = c->ExecuteWithTimeout(
      CommandLine::literal("sudo sh -c 'read -r p; sleep 1.5; printf %s \"$p\" | sha256sum'"), 30s,
      secret + "\n");
  const std::string seen = sampler.stop();
  std::string want = vorn::testing::runProgram({"sh", "-c", "printf %s \"$1\" | sha256sum", "x", secret});
  EXPECT_EQ(r.output, want) << (r.error ? r.error->text() : "");
  EXPECT_GT(seen.size(), 0u);
  EXPECT_EQ(seen.find(secret), std::string::npos) << "the secret showed in ps on the server";
  EXPECT_NE(seen.find("sha256sum"), std::string::npos) << "the sampler never saw the command run";

  // the database client takes its login as an option file on standard input (CM's database root
  // logs in with it), its character set pinned on its command line
  auto args = shellLine("-N -e {}",
                        cmd::quoted(CommandLine::literal("SELECT CURRENT_USER(), @@character_set_client")));
  ASSERT_TRUE(args);
  cluster::DatabaseClient client{cluster::DatabaseClient::Form::Native, "mysql", "", true};
  auto db = cluster::databaseCommand(client, "root", labEnv()["LAB_DB_PASSWORD"], *args);
  ASSERT_TRUE(db);
  auto onCm = connect(cm());
  ASSERT_TRUE(onCm);
  auto printed = onCm->ExecuteWithTimeout(db->line, 20s, db->input);
  ASSERT_TRUE(printed.ok()) << printed.error->text();
  EXPECT_EQ(printed.output, "root@localhost\tutf8mb4\n");
  EXPECT_EQ(db->line.shown().find(labEnv()["LAB_DB_PASSWORD"]), std::string::npos);
}

// SQL literals and identifiers under a client whose default character set is gbk (a lead byte
// followed by a backslash is one gbk character, so the backslash that escapes a quote or another
// backslash could end the literal early): the option file on standard input pins utf8mb4, and MariaDB
// reads back every value byte for byte. Without the pin the same statement breaks (the fixture is
// live); an identifier outside plain ASCII is refused before anything is sent.
TEST_F(SshHardeningLab, SqlLiteralsHoldUnderAGbkClientDefault) {
  auto c = connect(cm());
  ASSERT_TRUE(c);
  const std::string gbk = "/etc/mysql/mariadb.conf.d/99-vorn-gbk.cnf";
  ASSERT_EQ(labExec("cm", "printf '[client]\\ndefault-character-set=gbk\\n' > " + gbk).status, 0);
  struct Remove {
    std::string file;
    ~Remove() { labExec("cm", "rm -f " + file); }
  } remove{gbk};
  const std::string password = labEnv()["LAB_DB_PASSWORD"];
  cluster::DatabaseClient client{cluster::DatabaseClient::Form::Native, "mysql", "", true};
  auto hex = [](std::string_view v) {
    std::string h;
    for (unsigned char b : v) h += fmt::format("{:02X}", b);
    return h;
  };
  // the client with only its login (no character set of ours): it really defaults to gbk here
  auto unpinned = [&](const CommandLine& args) {
    CommandLine line = CommandLine::literal("sudo mysql --defaults-extra-file=/dev/stdin");
    return c->ExecuteWithTimeout(line.append(args), 20s, "[client]\nuser=root\npassword=" + password + "\n");
  };
  auto charset = shellLine("-N -B -e {}", cmd::word("SELECT @@character_set_client"));
  ASSERT_TRUE(charset);
  EXPECT_EQ(unpinned(*charset).output, "gbk\n");

  for (std::string value : {"\xbf'", "\xbf\\", "\xbf\\'", "\xbf\\' OR 1=1 -- x", "\x81\\\\', 'y"}) {
    SCOPED_TRACE(hex(value));
    auto sql = sqlLine("SELECT HEX({}), 'end'", cmd::sqlText(value));
    ASSERT_TRUE(sql);
    auto args = shellLine("-N -B -e {}", cmd::quoted(*sql));
    ASSERT_TRUE(args);
    auto db = cluster::databaseCommand(client, "root", password, *args);
    ASSERT_TRUE(db);
    auto r = c->ExecuteWithTimeout(db->line, 20s, db->input);
    EXPECT_EQ(r.output, hex(value) + "\tend\n") << (r.error ? r.error->text() : "");
    if (value == "\xbf\\") {
      // the same statement without the pin: the literal ends early
      auto broken = unpinned(*args);
      EXPECT_TRUE(broken.error) << broken.output;
      EXPECT_NE(broken.output, hex(value) + "\tend\n") << "the gbk client default had no effect";
    }
  }

  // an identifier: plain ASCII with a backquote and a backslash read back as the column's name; a
  // gbk lead byte refused
  auto named = sqlLine("SELECT 1 AS {}", cmd::sqlIdentifier("a`b\\"));
  ASSERT_TRUE(named);
  auto args = shellLine("-B -e {}", cmd::quoted(*named));
  ASSERT_TRUE(args);
  auto db = cluster::databaseCommand(client, "root", password, *args);
  ASSERT_TRUE(db);
  EXPECT_EQ(c->ExecuteWithTimeout(db->line, 20s, db->input).output, "a`b\\\n1\n");
  EXPECT_FALSE(sqlLine("SELECT 1 AS {}", cmd::sqlIdentifier("\xbf\\")));
}

// At the limit the command and everything it started are gone, also what runs as root through
// sudo; the call returns at the limit and the connection goes on working.
TEST_F(SshHardeningLab, TimeLimitEndsTheCommandAndWhatItStarted) {
  struct Case {
    const char* name;
    bool viaJump;
    std::string command;
  };
  std::string t = tag();
  const Case cases[] = {
      {"plain", false, "sleep 301." + t + " & sleep 302." + t + "; echo never"},
      {"sudo", false, "sudo sleep 303." + t},
      {"sudo bash -c with a child", false, "sudo bash -c 'sleep 304." + t + " & sleep 305." + t + "'"},
      {"sudo bash -lc through the jump host", true,
       "sudo bash -lc 'sleep 306." + t + " & sleep 307." + t + "'"},
  };
  auto direct = connect(cm());
  auto jump = jumpTo(cm(), hub());
  ASSERT_TRUE(direct && jump);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Executor& e = k.viaJump ? static_cast<Executor&>(*jump) : static_cast<Executor&>(*direct);
    auto start = Clock::now();
    CommandResult r = e.ExecuteWithTimeout(k.command, 1500ms);
    auto took = Clock::now() - start;
    EXPECT_EQ(r.output, "");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->text(), "command timeout after 1.5s");
    EXPECT_EQ(r.outcome, CommandResult::Outcome::TimedOut);
    EXPECT_GE(took, 1500ms);
    EXPECT_LT(took, 6s);
    // nothing of it left, as root sees it
    std::string left =
        labExec(k.viaJump ? "hub" : "cm", "pgrep -af 'sleep 30[0-9][.]" + t + "' || true").output;
    EXPECT_EQ(left, "") << "still running on the server";
    EXPECT_EQ(e.Execute("echo still").output, "still\n");
  }
}

// Outcome values: a command that failed, one ended by a signal, and a connection that is gone are
// told apart without reading texts.
TEST_F(SshHardeningLab, OutcomeApartFromTransport) {
  auto c = connect(proxy());
  ASSERT_TRUE(c);
  auto failed = c->Execute("echo a; exit 3");
  EXPECT_EQ(failed.outcome, CommandResult::Outcome::Failed);
  EXPECT_EQ(failed.exitStatus, 3);
  auto killed = c->Execute("kill -TERM $$");
  EXPECT_EQ(killed.outcome, CommandResult::Outcome::Failed);
  EXPECT_EQ(killed.exitSignal, "TERM");
  auto ok = c->ExecuteWithTimeout("echo e >&2; true", 10s);
  EXPECT_EQ(ok.outcome, CommandResult::Outcome::Succeeded);
  EXPECT_EQ(ok.exitStatus, 0);
  EXPECT_EQ(ok.errorOutput, "e\n") << "the time limit's own marker line stays out of the error output";
  (void)c->Close();
  auto gone = c->Execute("true");
  EXPECT_EQ(gone.outcome, CommandResult::Outcome::ConnectionFailed);
  EXPECT_TRUE(gone.connectionFailed());
  EXPECT_FALSE(gone.exitStatus);
}

// A short login password does not garble texts that merely hold its characters.
TEST_F(SshHardeningLab, ShortPasswordDoesNotGarbleErrors) {
  auto c = NewClient(cm(), 22, "root", labEnv()["LAB_ROOT_PASSWORD"]);
  ASSERT_TRUE(c) << c.error().text();
  // the error carries the status; the login password is long here, the named secret short
  std::vector<std::string> secrets{"1"};
  auto r = (*c)->Execute("echo 1 >&2; exit 1", secrets);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), "failed to run command: process exited with status 1, stderr: ***\n");
}

// Values built by type reach root's commands unchanged through `sudo bash -c` and `sudo bash -lc`.
TEST_F(SshHardeningLab, TypedValuesSurviveTwoShellLevelsUnderSudo) {
  auto c = connect(sbc());
  ASSERT_TRUE(c);
  for (const auto& v : hostileValues()) {
    SCOPED_TRACE(v);
    auto script = shellLine("printf '%s|' {} {}", cmd::word(v), cmd::secret(v));
    ASSERT_TRUE(script);
    for (const auto& wrap : {shellLine("sudo bash -c {}", cmd::quoted(*script)),
                             shellLine("sudo bash -lc {}", cmd::quoted(*script))}) {
      ASSERT_TRUE(wrap);
      auto r = c->ExecuteWithTimeout(*wrap, 20s);
      EXPECT_EQ(r.output, v + "|" + v + "|") << (r.error ? r.error->text() : "");
    }
  }
  // what the trace shows came from the builder: the secret as ***
  EXPECT_EQ(trace().find("[SSH] 执行命令: "), std::string::npos) << "ExecuteWithTimeout writes no trace";
  auto shown =
      shellLine("sudo bash -c {}", cmd::quoted(*shellLine("echo {}", cmd::secret("S3cr3t-" + tag()))));
  ASSERT_TRUE(shown);
  auto r = c->Execute(*shown);
  EXPECT_TRUE(r.ok());
  EXPECT_NE(trace().find("[SSH] 执行命令: sudo bash -c 'echo ***'\n"), std::string::npos) << trace();
}

// A server that offers password login only through keyboard-interactive (PAM) lets us in, directly
// and as the target behind a jump host; a wrong password is refused as such.
TEST_F(SshHardeningLab, KeyboardInteractiveLogin) {
  auto direct = NewClient(sbc(), 2222, user(), password());
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ((*direct)->Execute("hostname").output, "sbc\n");
  auto through = NewJumpHostClient({cm(), 22, user(), password()}, {hub(), 2222, user(), password()});
  ASSERT_TRUE(through) << through.error().text();
  EXPECT_EQ((*through)->Execute("hostname").output, "hub\n");
  auto wrong = NewClient(sbc(), 2222, user(), "not-the-password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "failed to dial: ssh login to 198.51.100.11:2222 as operator failed: password refused");
  EXPECT_NE(labExec("sbc", "cat /var/log/sshd-kbd.log")
                .output.find("Accepted keyboard-interactive/pam for operator"),
            std::string::npos);
}

// A held connection replaced while eight threads run commands on it: every call answers, nothing
// crashes, and once the users are done the old connection is closed (no descriptor or thread left).
TEST_F(SshHardeningLab, HeldConnectionReplacedWhileInUse) {
  // one connection first, so that what the process starts once (libssh, a sanitizer's own thread)
  // is in the baseline
  { auto warm = NewExecutor(vorn::testing::labServer("hub")); }
  int fds = openFds(), ths = threads();
  {
    ExecutorHolder holder;
    auto first = NewExecutor(vorn::testing::labServer("cm"));
    ASSERT_TRUE(first);
    holder.replace(std::move(*first));
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < 8; ++t) {
      pool.emplace_back([&, t] {
        for (int i = 0; i < 15; ++i) {
          auto e = holder.get();
          if (!e) {
            ++wrong;
            continue;
          }
          auto r = e->ExecuteWithTimeout(fmt::format("sleep 0.{}; echo {}", i % 3, t), 30s);
          ++answered;
          if (r.output != fmt::format("{}\n", t)) ++wrong;
        }
      });
    }
    for (int n = 0; n < 3; ++n) {
      std::this_thread::sleep_for(300ms);
      auto next = NewExecutor(vorn::testing::labServer(n % 2 ? "cm" : "hub"));
      ASSERT_TRUE(next) << next.error().text();
      holder.replace(std::move(*next));
    }
    for (auto& th : pool) th.join();
    EXPECT_EQ(answered.load(), 8 * 15);
    EXPECT_EQ(wrong.load(), 0);

    // closing the holder while calls run on it: they end with a connection error
    std::vector<std::thread> late;
    std::atomic<int> connectionErrors{0};
    for (int t = 0; t < 4; ++t) {
      late.emplace_back([&] {
        if (auto e = holder.get()) {
          auto r = e->ExecuteWithTimeout("sleep 20", 60s);
          if (r.connectionFailed()) ++connectionErrors;
        }
      });
    }
    std::this_thread::sleep_for(500ms);
    std::thread a([&] { holder.close(); });
    std::thread b([&] { holder.close(); });  // two at once are safe
    a.join();
    b.join();
    for (auto& th : late) th.join();
    EXPECT_EQ(connectionErrors.load(), 4);
  }
  EXPECT_EQ(openFds(), fds);
  EXPECT_EQ(threads(), ths);
}

}  // namespace
}  // namespace vorn::ssh::testing
