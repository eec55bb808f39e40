// The journal without servers: IP change steps through the step runner with executors of the
// test's own, a program killed in the middle of a step, a data folder on a full disk, the page
// user, and the folder kept under its size.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "core/settings.hpp"
#include "ipchange/ipchange.hpp"
#include "journal/journal.hpp"
#include "support/files.hpp"
#include "support/home.hpp"

namespace vorn::journal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string everyFile(const fs::path& folder) {
  std::string all;
  for (const auto& e : fs::directory_iterator(folder)) all += slurp(e.path());
  return all;
}

ServerConfig server(const std::string& type, const std::string& ip) {
  ServerConfig s;
  s.Type = type;
  s.PublicIP = ip;
  s.SSHUser = "operator";
  s.SSHPassword = "login-pw-71";
  return s;
}

ipchange::IPChangeConfig config() {
  ipchange::IPChangeConfig c;
  c.CMServer = server("cm", "198.51.100.10");
  c.SBCServer = server("sbc", "198.51.100.11");
  c.ProxyServer = server("proxy", "198.51.100.12");
  c.HubServer = server("hub", "198.51.100.13");
  c.OldIPs = {"198.51.100.10", "198.51.100.11", "198.51.100.12"};
  c.NewIPs = {"198.51.100.20", "198.51.100.21", "198.51.100.22"};
  c.InternalIPs = {"198.18.0.10", "198.18.0.11", "198.18.0.12", "198.18.0.20"};
  c.ClusterName = "demo";
  return c;
}

// Executors whose commands answer through `answer`; the change lock's commands succeed.
struct FakeServers {
  std::function<ssh::CommandResult(const CommandLine&)> answer = [](const CommandLine&) {
    ssh::CommandResult r;
    r.exitStatus = 0;
    r.output = "ok\n";
    return r;
  };

  struct Exec : ssh::Executor {
    FakeServers& s;
    explicit Exec(FakeServers& servers) : s(servers) {}
    Status Close() override { return {}; }
    ssh::CommandResult run(const CommandLine& line, const ssh::RunOptions&) override {
      if (contains(line.sent(), "vorn-change-lock") || contains(line.sent(), "vorn-cluster-check")) {
        ssh::CommandResult r;
        r.exitStatus = 0;
        return r;
      }
      return s.answer(line);
    }
    Result<ssh::HostInfo> GetHostInfo() override { return ssh::HostInfo{}; }
    Status Test() override { return {}; }
  };

  ipchange::Environment env(std::string password) {
    auto open = [this](const ServerConfig&) -> Result<std::unique_ptr<ssh::Executor>> {
      return std::unique_ptr<ssh::Executor>(new Exec(*this));
    };
    return {open, [password]() -> Result<std::string> { return password; },
            [open](const ServerConfig& s, const std::string&) { return open(s); },
            [](std::chrono::seconds) {}};
  }
};

ssh::CommandResult failedWith(int status, const std::string& err) {
  ssh::CommandResult r;
  r.outcome = ssh::CommandResult::Outcome::Failed;
  r.exitStatus = status;
  r.errorOutput = err;
  r.error = Error("failed to run command", Error(fmt::format("Process exited with status {}", status)));
  return r;
}

CallInfo ipCall(std::string_view operation) {
  auto c = config();
  return {RunKind::IPChange,
          c.ClusterName,
          "alice",
          std::string(operation),
          c.CMServer.PublicIP,
          {{"CM", c.CMServer.PublicIP}, {"SBC", c.SBCServer.PublicIP}}};
}

// One IP change step with the journal's call installed, as the App runs it.
void recordedStep(Journal& journal, const std::string& id, const ipchange::Environment& env) {
  auto call = journal.begin(ipCall("ExecuteBackupStep"));
  ASSERT_TRUE(call) << call.error().text();
  steprec::ObserverScope scope(call->get());
  ipchange::ExecuteBackupStep(id, config(), env);
}

TEST(Journal, StepsAreRecordedWithTheirShownCommandOutcomeAndExitStatusAndNoSecret) {
  testing::TempDir dir("vorn-journal");
  Journal journal(dir.path, kDefaultMaxBytes);
  FakeServers servers;
  const std::string password = "Bk'p $w-93";
  recordedStep(journal, "1.2", servers.env(password));
  // the database dump carries the password on its standard input; a server that echoes it back
  // must not bring it into the journal either
  servers.answer = [&](const CommandLine&) { return failedWith(2, "denied for " + password + "\n"); };
  recordedStep(journal, "1.8", servers.env(password));

  auto runs = listRuns(dir.path);
  ASSERT_TRUE(runs) << runs.error().text();
  ASSERT_EQ(runs->size(), 1u) << "two calls on one cluster make one run";
  const JournalRun& run = runs->front();
  EXPECT_EQ(run.Kind, "ipchange");
  EXPECT_EQ(run.Cluster, "demo");
  EXPECT_EQ(run.User, "alice");
  EXPECT_EQ(run.Outcome, "failed");
  EXPECT_EQ(run.StepCount, 2);
  EXPECT_EQ(run.FailedSteps, 1);

  auto detail = readRun(run.ID, dir.path);
  ASSERT_TRUE(detail) << detail.error().text();
  ASSERT_EQ(detail->Steps.size(), 2u);
  const JournalStep& ok = detail->Steps[0];
  EXPECT_EQ(ok.StepID, "1.2");
  EXPECT_EQ(ok.Name, "备份 CM config.ini");
  EXPECT_EQ(ok.Server, "CM 198.51.100.10");
  EXPECT_EQ(ok.Operation, "ExecuteBackupStep");
  EXPECT_EQ(ok.Outcome, "success");
  EXPECT_EQ(ok.ExitStatus, 0);
  EXPECT_TRUE(contains(ok.Command, "config.ini")) << ok.Command;
  EXPECT_EQ(ok.Output, "ok\n");
  const JournalStep& failed = detail->Steps[1];
  EXPECT_EQ(failed.StepID, "1.8");
  EXPECT_EQ(failed.Outcome, "failed");
  EXPECT_EQ(failed.ExitStatus, 2);
  EXPECT_TRUE(contains(failed.Command, "mysqldump")) << failed.Command;
  EXPECT_TRUE(contains(failed.Output + failed.Error, "denied for ***")) << failed.Output << failed.Error;
  EXPECT_FALSE(failed.End.empty());

  // the failed step run again with success: the run is done
  servers.answer = [](const CommandLine&) {
    ssh::CommandResult r;
    r.exitStatus = 0;
    return r;
  };
  recordedStep(journal, "1.8", servers.env(password));
  runs = listRuns(dir.path);
  ASSERT_TRUE(runs && runs->size() == 1u);
  EXPECT_EQ(runs->front().Outcome, "succeeded");
  EXPECT_EQ(runs->front().StepCount, 3);
  EXPECT_EQ(runs->front().FailedSteps, 0);

  EXPECT_FALSE(contains(everyFile(dir.path), password));
  EXPECT_FALSE(contains(everyFile(dir.path), "Bk'p"));
  std::string report = reportText(*detail);
  EXPECT_TRUE(contains(report, "mysqldump")) << report;
  EXPECT_FALSE(contains(report, password));
}

TEST(Journal, AProgramKilledInTheMiddleOfAStepLeavesItsRunInterruptedAtThatStep) {
  testing::TempDir dir("vorn-journal-kill");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    Journal journal(dir.path, kDefaultMaxBytes);
    FakeServers servers;
    recordedStep(journal, "1.2", servers.env("pw"));
    // the next step's command never ends: the parent kills the program while it runs
    servers.answer = [&](const CommandLine&) -> ssh::CommandResult {
      (void)!::write(ready[1], "x", 1);
      for (;;) ::pause();
    };
    recordedStep(journal, "1.3", servers.env("pw"));
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the step never started";
  ::close(ready[0]);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  // a crash in the middle of a write leaves a part of a line behind
  fs::path file = fs::directory_iterator(dir.path)->path();
  std::ofstream(file, std::ios::app) << R"({"type":"end","seq":2,"time":"2026)";

  auto runs = listRuns(dir.path);
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ(runs->front().Outcome, "interrupted");
  EXPECT_EQ(runs->front().LastStepID, "1.3");
  EXPECT_EQ(runs->front().LastStepName, "备份 SBC config.ini");
  auto detail = readRun(runs->front().ID, dir.path);
  ASSERT_TRUE(detail);
  ASSERT_EQ(detail->Steps.size(), 2u);
  EXPECT_EQ(detail->Steps[0].Outcome, "success");
  EXPECT_EQ(detail->Steps[1].Outcome, "interrupted");
  EXPECT_EQ(detail->Steps[1].Server, "SBC 198.51.100.11");
  EXPECT_EQ(detail->SkippedLines, 1);
}

// A small tmpfs mounted as the data folder, filled up; skipped where mounting is not allowed.
class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home.data());
    if (::mount("tmpfs", home.data().c_str(), "tmpfs", 0, "size=64k") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2(home.data().c_str(), MNT_DETACH);
  }
  void fill() {
    std::ofstream out(home.data() / "filler", std::ios::binary);
    std::string block(4096, 'x');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  testing::IsolatedHome home{"vorn-journal-full"};
  bool mounted = false;
};

TEST_F(FullDisk, ChangingOperationsRefuseWithTheReasonWhileReadingOnesWork) {
  ServerConfig nowhere = server("cm", "127.0.0.1");
  nowhere.SSHPort = 1;  // refused at once: the call is recorded and fails
  {
    App earlier;
    ASSERT_FALSE(earlier.ExecuteCommand(nowhere, "uptime"));
  }

  // (a program's run in progress may still fit a record or two into its file's last page; a new
  // one has no room at all)
  fill();
  App app;
  auto refused = app.ExecuteCommand(nowhere, "uptime");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with(std::string(kRefused))) << refused.error().text();
  EXPECT_TRUE(contains(refused.error().text(), "No space left on device")) << refused.error().text();
  // a new run cannot begin either; the answer's form is each operation's own
  auto step = app.ExecuteBackupStep(config(), "1.2");
  EXPECT_FALSE(step.Success);
  EXPECT_EQ(step.Message, kRefused);
  EXPECT_TRUE(contains(step.Error, "No space left on device")) << step.Error;
  auto reboot = app.RebootHub();
  ASSERT_FALSE(reboot);
  EXPECT_TRUE(reboot.error().text().starts_with(std::string(kRefused))) << reboot.error().text();

  auto after = app.ListRuns();
  ASSERT_TRUE(after) << after.error().text();
  ASSERT_EQ(after->size(), 1u) << "no run left behind by the refusals";
  auto run = app.GetRun(after->front().ID);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->Steps.size(), 1u);
  EXPECT_EQ(run->SkippedLines, 0) << "a failed write is cut off again";
  EXPECT_TRUE(app.GetRunReport(after->front().ID));
}

TEST(Journal, TheUserIsThePagesLoginInBrowserModeAndTheProgramsUserOtherwise) {
  testing::IsolatedHome home{"vorn-journal-user"};
  auto settings = Settings::load();
  ASSERT_TRUE(settings);
  ASSERT_TRUE(settings->setAccount("carol", "secret-1", "user"));
  ASSERT_TRUE(settings->save());
  ServerConfig nowhere = server("cm", "127.0.0.1");
  nowhere.SSHPort = 1;

  for (bool browser : {true, false}) {
    App app;
    app.setLoginNamesUser(browser);
    ASSERT_TRUE(app.Login("carol", "secret-1"));
    // the login password in the operator's own command reads *** in the journal
    (void)app.ExecuteCommand(nowhere, "echo login-pw-71");
    auto runs = app.ListRuns();
    ASSERT_TRUE(runs && !runs->empty());
    auto run = app.GetRun(runs->front().ID);
    ASSERT_TRUE(run && run->Steps.size() == 1u);
    EXPECT_EQ(run->Steps[0].User, browser ? "carol" : osUser());
    EXPECT_EQ(run->Steps[0].Command, "echo ***");
    EXPECT_EQ(run->Steps[0].Outcome, "failed");
  }
  EXPECT_FALSE(contains(everyFile(home.data() / "vorn" / "journal"), "login-pw-71"));
}

TEST(Journal, TheOldestRunsAreRemovedFirstWhenTheFolderOutgrowsItsSize) {
  testing::TempDir dir("vorn-journal-prune");
  // three older runs of 1000 bytes each; the limit leaves room for two of them beside a new one
  const std::vector<std::string> old = {"20250101T000000.000Z-hub-1", "20250102T000000.000Z-hub-1",
                                        "20250103T000000.000Z-hub-1"};
  for (const auto& id : old) {
    std::string head = R"({"type":"run","kind":"hub","ms":1,"time":"2025-01-01T00:00:00Z"})";
    head += std::string(1000 - head.size() - 1, ' ') + "\n";
    std::ofstream(dir.path / (id + ".jsonl")) << head;
  }
  Journal journal(dir.path, 2600);
  ASSERT_TRUE(journal.begin(ipCall("ExecuteBackupStep")));
  EXPECT_FALSE(fs::exists(dir.path / (old[0] + ".jsonl")));
  EXPECT_TRUE(fs::exists(dir.path / (old[1] + ".jsonl")));
  EXPECT_TRUE(fs::exists(dir.path / (old[2] + ".jsonl")));
  auto runs = listRuns(dir.path);
  ASSERT_TRUE(runs && runs->size() == 3u);
  EXPECT_EQ(runs->front().Kind, "ipchange") << "newest first";
  EXPECT_EQ(runs->back().ID, old[1]);
  // names that are not a run's are not read
  EXPECT_FALSE(readRun("../settings", dir.path));
}

}  // namespace
}  // namespace vorn::journal
