// `vorn call` interrupted with Ctrl-C while its command runs on a lab server: the call answers the
// cancelled error, the program exits 130, nothing of the command is left on the server (looked at
// with a plain login), and the next call works.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/home.hpp"
#include "support/lab.hpp"

namespace vorn {
namespace {
using namespace std::chrono_literals;
using vorn::testing::labEnv;
using vorn::testing::labExec;

struct Ran {
  int status = -1;
  std::string out, err;
};

// Starts `vorn call ARGS...` with its output in files; `whileRunning` gets its process id.
template <class F>
Ran runVornCall(const std::vector<std::string>& args, const std::filesystem::path& dir, F whileRunning) {
  auto out = dir / "out", err = dir / "err";
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<std::string> all{VORN_BIN, "call"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    FILE* o = std::fopen(out.c_str(), "w");
    FILE* e = std::fopen(err.c_str(), "w");
    ::dup2(fileno(o), STDOUT_FILENO);
    ::dup2(fileno(e), STDERR_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  whileRunning(pid);
  int st = 0;
  ::waitpid(pid, &st, 0);
  auto slurp = [](const std::filesystem::path& p) {
    std::ostringstream s;
    s << std::ifstream(p).rdbuf();
    return s.str();
  };
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, slurp(out), slurp(err)};
}

TEST(CallInterrupt, CtrlCEndsTheRemoteCommandAndTheNextCallWorks) {
  VORN_REQUIRE_LAB();
  vorn::testing::IsolatedHome home("vorn-interrupt-lab");
  nlohmann::json server = {{"type", "cm"},
                           {"publicIP", labEnv()["LAB_CM_PUBLIC"]},
                           {"sshPort", 22},
                           {"sshUser", labEnv().user()},
                           {"sshPassword", labEnv().password()}};
  std::string tag = std::to_string(::getpid());
  std::string sleeper = "sleep 302." + tag;
  auto running = [&] {
    return labExec("cm", "pgrep -u " + labEnv().user() + " -f '^" + sleeper + "$'").status == 0;
  };

  Ran r = runVornCall({"ExecuteCommand", server.dump(), nlohmann::json(sleeper + "; echo x").dump()},
                      home.path(), [&](pid_t pid) {
                        auto until = std::chrono::steady_clock::now() + 30s;
                        while (!running() && std::chrono::steady_clock::now() < until)
                          std::this_thread::sleep_for(100ms);
                        ::kill(pid, SIGINT);
                      });
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.ends_with("操作已取消\n")) << r.err;
  EXPECT_FALSE(running()) << "the command is still running on the server";

  Ran next = runVornCall({"ExecuteCommand", server.dump(), R"("echo x")"}, home.path(), [](pid_t) {});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out, "\"x\\n\"\n");
}

}  // namespace
}  // namespace vorn
