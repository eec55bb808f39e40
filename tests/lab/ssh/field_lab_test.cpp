// Accounts as real servers have them, made on the SBC for each test: every login shell (sh, dash,
// bash, zsh, tcsh, fish) with start-up files that print a banner on both streams and set a Chinese
// locale, and a sudo that asks for the account's password.
#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "core/text.hpp"
#include "ssh/detail/run.hpp"
#include "ssh/executor.hpp"
#include "ssh_lab.hpp"

namespace vorn::ssh::testing {
namespace {

struct Account {
  const char* name;
  const char* shell;
};
constexpr std::array kAccounts = {
    Account{"vornfsh", "/bin/sh"},         Account{"vornfdash", "/bin/dash"},
    Account{"vornfbash", "/bin/bash"},     Account{"vornfzsh", "/usr/bin/zsh"},
    Account{"vornftcsh", "/usr/bin/tcsh"}, Account{"vornffish", "/usr/bin/fish"},
};
constexpr const char* kPassword = "Fl-2027 x$y";
constexpr const char* kAsks = "vornfasks";

// The accounts, their start-up files (bash reads ~/.bashrc for a command from sshd, zsh ~/.zshenv,
// tcsh ~/.tcshrc, fish config.fish; sh and dash read none when not interactive) and the sudo rule
// that asks, made on the SBC.
std::string makeAccounts() {
  std::string script = "set -e\n";
  auto account = [&](const std::string& name, const std::string& shell) {
    script += "id " + name + " >/dev/null 2>&1 || useradd -m -N -g users -s " + shell + " " + name + "\n";
    script += "echo " + shellQuote(name + ":" + kPassword) + " | chpasswd\n";
    script += "h=/home/" + name + "\n";
    script +=
        "printf '%s\\n' \"printf 'Welcome to the field (bash)'\" 'echo \"bash: field banner\" >&2' "
        "'export LANG=zh_CN.UTF-8' > $h/.bashrc\n";
    script +=
        "printf '%s\\n' 'echo \"Welcome (zsh)\"' 'echo \"zsh: field banner\" >&2' 'export LANG=zh_CN.UTF-8' "
        "> $h/.zshenv\n";
    script +=
        "printf '%s\\n' 'echo \"Welcome (tcsh)\"' 'echo \"tcsh: field banner\" > /dev/stderr' "
        "'setenv LANG zh_CN.UTF-8' > $h/.tcshrc\n";
    script +=
        "mkdir -p $h/.config/fish && printf '%s\\n' 'echo \"Welcome (fish)\"' "
        "'echo \"fish: field banner\" >&2' 'set -gx LANG zh_CN.UTF-8' > $h/.config/fish/config.fish\n";
    script += "chown -R " + name + ":users $h\n";
  };
  for (const auto& a : kAccounts) account(a.name, a.shell);
  account(kAsks, "/bin/bash");
  script += std::string("echo '") + kAsks + " ALL=(ALL:ALL) ALL' > /etc/sudoers.d/vornfasks\n";
  script += "chmod 0440 /etc/sudoers.d/vornfasks\n";
  return script;
}

class SshFieldLab : public SshLab {
 protected:
  void SetUp() override {
    SshLab::SetUp();
    if (IsSkipped()) return;
    auto made = labExec("sbc", makeAccounts());
    ASSERT_EQ(made.status, 0) << made.output;
  }
  void TearDown() override {
    std::string script =
        "rm -f /etc/sudoers.d/vornfasks; pkill -KILL -u " + std::string(kAsks) + " 2>/dev/null; ";
    for (const auto& a : kAccounts) script += std::string("pkill -KILL -u ") + a.name + " 2>/dev/null; ";
    script += "sleep 0.2; ";
    for (const auto& a : kAccounts) script += std::string("userdel -r ") + a.name + " 2>/dev/null; ";
    script += "userdel -r " + std::string(kAsks) + " 2>/dev/null; true";
    labExec("sbc", script);
    SshLab::TearDown();
  }

  std::unique_ptr<Client> login(const std::string& name, const ConnectOptions& options = {}) {
    auto c = NewClient(sbc(), 22, name, kPassword, options);
    EXPECT_TRUE(c.has_value()) << name << ": " << (c ? "" : c.error().text());
    return c ? std::move(*c) : nullptr;
  }
};

struct Step {
  const char* name;
  std::function<CommandResult(Client&)> run;
  std::string output;
  std::string errorOutput;
  CommandResult::Outcome outcome;
  std::optional<int> status;
};

TEST_F(SshFieldLab, EveryLoginShellGivesTheSameResultsAndNoBannerInThem) {
  const std::string value = "it's $HOME & `id` \\ ! \"q\" * ~ 中文";
  auto quoted = shellLine("printf '%s' {}", cmd::word(value));
  ASSERT_TRUE(quoted);
  using O = CommandResult::Outcome;
  const std::vector<Step> runs = {
      {"plain", [](Client& c) { return c.Execute("echo hello; echo oops >&2"); }, "hello\n", "oops\n",
       O::Succeeded, 0},
      {"a value quoted by the builder", [&](Client& c) { return c.Execute(*quoted); }, value, "",
       O::Succeeded, 0},
      {"input on standard input",
       [](Client& c) { return c.Execute(CommandLine::literal("cat; echo done"), "line 1\nline 2\n"); },
       "line 1\nline 2\ndone\n", "", O::Succeeded, 0},
      {"a failing command", [](Client& c) { return c.Execute("echo before; exit 3"); }, "before\n", "",
       O::Failed, 3},
      {"the C locale's words in a table",
       [](Client& c) { return c.Execute("free | head -n 1 | tr -s ' ' | cut -c1-6"); }, " total\n", "",
       O::Succeeded, 0},
      {"a command over its limit",
       [](Client& c) { return c.ExecuteWithTimeout("sleep 30; echo late", std::chrono::seconds(2)); }, "", "",
       O::TimedOut, std::nullopt},
  };
  for (const auto& a : kAccounts) {
    SCOPED_TRACE(std::string(a.name) + " (" + a.shell + ")");
    auto before = trace().size();
    auto c = login(a.name);
    ASSERT_TRUE(c);
    for (const auto& r : runs) {
      SCOPED_TRACE(r.name);
      CommandResult got = r.run(*c);
      EXPECT_EQ(got.outcome, r.outcome) << (got.error ? got.error->text() : "");
      EXPECT_EQ(got.exitStatus, r.status);
      if (r.outcome != O::Failed) {
        EXPECT_EQ(got.output, r.output);
        EXPECT_EQ(got.errorOutput, r.errorOutput);
      } else {
        EXPECT_EQ(got.output, r.output + r.errorOutput) << "a failed command's output is its own";
      }
      for (const char* banner : {"Welcome", "field banner"}) {
        EXPECT_EQ(got.output.find(banner), std::string::npos) << got.output;
        EXPECT_EQ(got.errorOutput.find(banner), std::string::npos) << got.errorOutput;
        if (got.error) {
          EXPECT_EQ(got.error->text().find(banner), std::string::npos) << got.error->text();
        }
      }
    }
    // the banner is shown once for the connection, apart from any command's output
    std::string mine = trace().substr(before);
    bool hasBanner = std::string(a.shell) != "/bin/sh" && std::string(a.shell) != "/bin/dash";
    EXPECT_EQ(countOf(mine, "登录时服务器输出"), hasBanner ? 1u : 0u) << mine;
    if (hasBanner) {
      EXPECT_NE(mine.find("field banner"), std::string::npos) << mine;
    }
  }
}

TEST_F(SshFieldLab, ASudoThatAsksIsGivenThePasswordAndNoOtherIsGivenAnything) {
  // asks, and gets the account's password: the command's own input stays its own
  auto asks = login(kAsks);
  ASSERT_TRUE(asks);
  EXPECT_EQ(asks->Execute("sudo id -u").output, "0\n");
  CommandResult cat =
      asks->Execute(CommandLine::literal("sudo cat; (sudo -n true && echo nested)"), "mine\n");
  EXPECT_TRUE(cat.ok()) << cat.error->text();
  EXPECT_EQ(cat.output, "mine\nnested\n") << "its input is its own; a sudo in a subshell is served too";
  // reads in one session, some with sudo, each get what they get alone
  const std::vector<std::string> reads = {"sudo id -u", "id -un", "sudo -n true && echo cached",
                                          "sudo netstat -ntlp 2>/dev/null | grep -c sshd"};
  auto together = ExecuteReadsInOneSession(*asks, reads, std::chrono::seconds(20));
  ASSERT_TRUE(together) << together.error().text();
  for (size_t i = 0; i < reads.size(); ++i) {
    CommandResult alone = asks->Execute(reads[i]);
    EXPECT_TRUE((*together)[i].ok()) << reads[i] << ": " << (*together)[i].error->text();
    EXPECT_EQ((*together)[i].output, alone.output) << reads[i];
  }
  EXPECT_EQ((*together)[0].output, "0\n");

  // the connection test says so
  ServerConfig record;
  record.Type = "sbc";
  record.PublicIP = sbc();
  record.SSHUser = kAsks;
  record.SSHPassword = kPassword;
  SSHTestResult tested = TestConnection(record);
  EXPECT_TRUE(tested.Success) << tested.Error;
  EXPECT_TRUE(tested.Details.ends_with("\nSudo: asks for the account's password\n")) << tested.Details;

  // a wrong password: refused at once with the clear error, not at the limit
  ConnectOptions wrong;
  wrong.sudoPassword = "not the password";
  auto refused = login(kAsks, wrong);
  ASSERT_TRUE(refused);
  CommandResult r =
      refused->ExecuteWithTimeout(CommandLine::literal("sudo id -u; echo after"), std::chrono::seconds(30));
  EXPECT_EQ(r.outcome, CommandResult::Outcome::Failed);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->text(), std::string("failed to run command: ") + detail::kSudoRefused);
  EXPECT_EQ(r.output.find("after"), std::string::npos) << "the command ends where sudo refused";
  // in one session: no answer made up; the caller's reads one by one say the refusal as above
  EXPECT_FALSE(ExecuteReadsInOneSession(*refused, std::vector<std::string>{"sudo id -u", "id -u"},
                                        std::chrono::seconds(20)));

  // a sudo that does not ask (operator's NOPASSWD): nothing reaches its input but the command's own
  auto quiet = connect(sbc());
  ASSERT_TRUE(quiet);
  CommandResult mine = quiet->Execute(CommandLine::literal("sudo cat"), "only mine\n");
  EXPECT_EQ(mine.output, "only mine\n");
  // and the password is on no command line sudo logged
  std::string log = labExec("sbc", "cat /var/log/sudo.log").output;
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find(password()), std::string::npos);
}

}  // namespace
}  // namespace vorn::ssh::testing
