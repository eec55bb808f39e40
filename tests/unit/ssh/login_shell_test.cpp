// The line every login shell is given (ssh/detail/login_shell.hpp), run as sshd runs it: the
// account's shell with -c LINE, its start-up files in a home of the test's own printing a banner on
// both streams (bash reads ~/.bashrc for a command from sshd, zsh ~/.zshenv, tcsh ~/.tcshrc, fish
// config.fish), the command's input on standard input.
#include "ssh/detail/login_shell.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/command.hpp"

// Checks that a command wrapped for a login shell gives exactly its own output and exit status,
// whatever the account's start-up files print first. The fixture writes those files,
// loginShellLine wraps the command around a fresh marker, and runUnder starts a real shell and
// collects both streams and the status. findStart then splits each stream at the marker into
// banner and command output; on stderr the marker also carries a process id. The last test feeds
// findStart fixed strings, without any shell.
extern char** environ;

namespace vorn::ssh::detail {
namespace {

namespace fs = std::filesystem;

struct Ran {
  std::string out, err;
  // Stays -1 when the shell could not be spawned, a value no finished process gives.
  int status = -1;
};

// A file that is missing or cannot be opened reads as an empty string, so a run that wrote nothing
// needs no special case.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// SHELL -c LINE with `input` on standard input and HOME = `home`, as sshd starts a command.
Ran runUnder(const std::string& shell, const std::string& line, const std::string& input,
             const fs::path& home) {
  fs::path dir = home / "run";
  fs::create_directories(dir);
  // The temporary stream closes at the end of this statement, so the whole input is on disk before
  // the shell opens it.
  std::ofstream(dir / "in", std::ios::binary) << input;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, (dir / "in").c_str(), O_RDONLY, 0);
  // Files rather than pipes: the shell can write any amount while waitpid blocks, with no full
  // pipe to stall it. O_TRUNC matters because every run under one home reuses these names.
  posix_spawn_file_actions_addopen(&fa, 1, (dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, (dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Replaces the test's own environment entirely, so no locale variable but LANG gets in. With
  // standard input a file and not a socket, SSH_CLIENT is what tells a bash built to look at it
  // that sshd started it, so that it reads ~/.bashrc.
  std::vector<std::string> env = {"HOME=" + home.string(),
                                  "PATH=/usr/local/bin:/usr/bin:/bin",
                                  "SSH_CLIENT=198.51.100.1 50000 22",
                                  "LANG=zh_CN.UTF-8",
                                  "USER=op",
                                  "SHELL=" + shell};
  // Holds pointers into the strings of env, which must stay alive and unchanged until the spawn.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string dashC = "-c";
  std::string arg0 = shell, text = line;
  char* argv[] = {arg0.data(), dashC.data(), text.data(), nullptr};
  pid_t pid = 0;
  Ran r;
  if (posix_spawn(&pid, shell.c_str(), &fa, nullptr, argv, envp.data()) == 0) {
    int st = 0;
    waitpid(pid, &st, 0);
    // A signal is reported the way shells do it: ended by SIGKILL (9) gives 137.
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = readAll(dir / "out");
  r.err = readAll(dir / "err");
  return r;
}

class LoginShells : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's homes; what
    // an earlier run left under the same id is removed first.
    home_ = fs::temp_directory_path() / ("vorn-login-shells-" + std::to_string(getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_ / ".config/fish");
    // banners on both streams, one without its newline
    std::ofstream(home_ / ".bashrc") << "printf 'Welcome to bash'\necho 'bash says hi' >&2\n";
    std::ofstream(home_ / ".zshenv") << "echo 'zsh banner'\necho 'zsh says hi' >&2\n";
    std::ofstream(home_ / ".tcshrc") << "echo 'tcsh banner'\necho 'tcsh says hi' > /dev/stderr\n";
    // tcsh reads this file only when there is no ~/.tcshrc, so this banner is for a csh that is
    // not tcsh.
    std::ofstream(home_ / ".cshrc") << "echo 'csh banner'\n";
    std::ofstream(home_ / ".config/fish/config.fish") << "echo 'fish banner'\necho 'fish says hi' >&2\n";
  }
  void TearDown() override { fs::remove_all(home_); }
  fs::path home_;
};

struct Case {
  const char* name;
  std::string command;
  std::string input;
  std::string out;
  std::string err;
  int status;
};

TEST_F(LoginShells, EveryShellRunsTheCommandAloneAndItsBannerStaysApart) {
  // Characters that some shell treats specially, a line break and non-ASCII text. The `!` is there
  // for the csh family, which expands history even inside single quotes.
  const std::string value = "it's $HOME & `id` \\ ! \"q\" * ~ %s {a,b} #x\n中文";
  auto quoted = shellLine("printf '%s' {}", cmd::word(value));
  ASSERT_TRUE(quoted);
  // The expected values hold under every shell. The locale case wants C for two variables runUnder
  // never sets, so they must come from the wrapped line, while LANG passes through. The long one
  // prints the length of x, 70 * 1024 = 71680.
  const std::vector<Case> cases = {
      {"plain", "echo hello; echo oops >&2", "", "hello\n", "oops\n", 0},
      {"a value quoted by the builder", quoted->sent(), "", value, "", 0},
      {"input on standard input", "cat; echo done", "line 1\nline 2\n", "line 1\nline 2\ndone\n", "", 0},
      {"a failing command", "echo before; exit 3", "", "before\n", "", 3},
      {"the shell the commands are written for", "[[ a == a ]] && echo \"${BASH_VERSION:+bash}\"", "",
       "bash\n", "", 0},
      {"messages and numbers of the C locale", "echo \"$LC_MESSAGES $LC_NUMERIC $LANG\"", "",
       "C C zh_CN.UTF-8\n", "", 0},
      {"a long command", "x='" + std::string(70 * 1024, 'y') + "'; echo ${#x}", "", "71680\n", "", 0},
  };
  const std::vector<std::string> shells = {"/bin/sh",  "/bin/dash",     "/bin/bash", "/usr/bin/zsh",
                                           "/bin/ksh", "/usr/bin/tcsh", "/bin/csh",  "/usr/bin/fish"};
  int tried = 0;
  for (const auto& shell : shells) {
    // Shells not installed are skipped; the count after the loop keeps the test from passing with
    // hardly any tried.
    if (access(shell.c_str(), X_OK) != 0) continue;
    ++tried;
    for (const auto& c : cases) {
      SCOPED_TRACE(shell + ": " + c.name);
      std::string marker = newStartMarker();
      Ran r = runUnder(shell, loginShellLine(c.command, marker, false), c.input, home_);
      EXPECT_EQ(r.status, c.status);
      StartSplit out = findStart(r.out, marker, false);
      StartSplit err = findStart(r.err, marker, true);
      // Stops here because the offsets used below mean nothing unless both markers were found.
      ASSERT_TRUE(out.found && err.found) << r.out << r.err;
      EXPECT_EQ(r.out.substr(out.restBegin), c.out);
      EXPECT_EQ(r.err.substr(err.restBegin), c.err);
      EXPECT_GT(err.pid, 1);
      // what came before the markers is the banner, whatever the shell printed
      EXPECT_EQ(r.out.substr(0, out.bannerEnd).find(marker), std::string::npos);
    }
  }
  EXPECT_GE(tried, 3) << "sh, dash and bash at least";
}

TEST_F(LoginShells, TheCommandKeepsTheShellsProcessIdAndTheAccountsLocaleWhenAsked) {
  std::string marker = newStartMarker();
  // The last argument is true here, so LC_MESSAGES stays unset as in the account's environment,
  // where the runs above get C.
  Ran r = runUnder("/bin/bash", loginShellLine("echo $$; echo \"${LC_MESSAGES:-unset}\"", marker, true), "",
                   home_);
  StartSplit out = findStart(r.out, marker, false);
  StartSplit err = findStart(r.err, marker, true);
  ASSERT_TRUE(out.found && err.found);
  EXPECT_EQ(r.out.substr(out.restBegin), std::to_string(err.pid) + "\nunset\n")
      << "the pid the marker gives is the command's own shell (the one a time limit ends)";
  // This banner has no newline, so the split must fall right after its last letter and add nothing
  // to it.
  EXPECT_EQ(r.out.substr(0, out.bannerEnd), "Welcome to bash");
  EXPECT_EQ(r.err.substr(0, err.bannerEnd), "bash says hi\n");
}

TEST_F(LoginShells, AShellThatCannotStartItGivesNoMarker) {
  std::string marker = newStartMarker();
  // /bin/false ignores its arguments and prints nothing, so neither stream can hold a marker. That
  // is how a line that never ran differs from a command that ran and failed.
  Ran r = runUnder("/bin/false", loginShellLine("echo hi", marker, false), "", home_);
  EXPECT_FALSE(findStart(r.out, marker, false).found);
  EXPECT_FALSE(findStart(r.err, marker, true).found);
}

TEST(StartMarker, IsFoundOnlyWhole) {
  const std::string m = "vornstartabc";
  EXPECT_FALSE(findStart("banner\nvornstartab", m, false).found);
  EXPECT_FALSE(findStart("vornstartabc 12", m, true).found) << "the pid's line is not whole yet";
  StartSplit s = findStart("x vornstartabc 4321\nrest", m, true);
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.pid, 4321);
  // "x " takes offsets 0 and 1, the marker 2 to 13, then a space, 4321 at 15 to 18 and the newline
  // at 19, so the rest begins at 20.
  EXPECT_EQ(s.bannerEnd, 2u);
  EXPECT_EQ(s.restBegin, 20u);
}

}  // namespace
}  // namespace vorn::ssh::detail
