// The step runner (which servers a table reaches, in which order, how it judges), the backups' sets,
// the change lock, the watchdog's restore and the discovery's text parsing.
#include "ipchange_fakes.hpp"

namespace vorn::ipchange {
namespace {

using namespace fake;

// Identifiers must match exactly and within their own table. Blanks are not trimmed (" 1.1"), a
// longer number is not cut down to a known one ("1.10", "3.2.10"), and a step of another table is
// unknown too: 7.1 is a watchdog step, so the service runner rejects it.
TEST(IPChangeRunner, UnknownIdentifiersRunNothingOnlyBackupsCarryAnError) {
  Servers servers;
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();
  struct Case {
    std::function<StepResult(std::string_view)> run;
    std::vector<const char*> ids;
    bool error;
  } cases[] = {
      {[&](std::string_view id) { return ExecuteBackupStep(id, config, env); },
       {"1.9", "2.1", " 1.1", "1.1 ", "1.10", "4.1", ""},
       true},
      {[&](std::string_view id) { return ExecuteServiceStep(id, config, env); },
       {"3.1.3", "3.2.10", "3.2", "7.1"},
       false},
      {[&](std::string_view id) { return ExecuteWatchdogStep(id, config, env); },
       {"3.1.2", "7.5", "7"},
       false},
  };
  for (const auto& c : cases) {
    for (const char* id : c.ids) {
      StepResult r = c.run(id);
      EXPECT_EQ(r.StepID, id);
      EXPECT_FALSE(r.Success);
      EXPECT_EQ(r.Message, "步骤不存在");
      EXPECT_EQ(r.Error, c.error ? std::string("invalid step ID: ") + id : "") << id;
      EXPECT_TRUE(r.Name.empty() && r.Server.empty() && r.Command.empty() && r.Output.empty()) << id;
      // Even an unknown step gets a start, an end and a duration, so whoever displays the result
      // never meets an unset time.
      EXPECT_GE(r.Duration.value, 0.0);
      EXPECT_LT(r.Duration.value, 1.0);
      EXPECT_NE(r.StartTime.at, Clock::time_point{});
      EXPECT_GE(r.EndTime.at, r.StartTime.at);
    }
  }
  EXPECT_EQ(servers.opened, 0);
  // The side list records the lock's own commands. It has to be empty as well, since the
  // identifier must be looked up before the lock is taken on CM.
  EXPECT_TRUE(servers.side.empty()) << "an unknown step took the change lock on CM: "
                                    << servers.side.front().sent;
}

TEST(IPChangeRunner, EachStepReachesItsServerAndATableGoesOnPastAnUnreachableOne) {
  Servers servers;
  servers.unreachable = {"198.51.100.12"};  // the Proxy
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();

  auto cluster = StopClusterServices(config, env);
  ASSERT_EQ(cluster.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    const auto& r = cluster[i];
    EXPECT_EQ(r.StepID, fmt::format("3.2.{}", i + 1));
    // Indexes 3 to 5 are steps 3.2.4 to 3.2.6, the Proxy's block in the middle of the table.
    // Placing the failure there shows that the Hub's steps after it are still tried.
    bool proxy = i >= 3 && i <= 5;
    EXPECT_EQ(r.Server, i < 3 ? "SBC" : proxy ? "Proxy" : "Hub");
    EXPECT_EQ(r.Success, !proxy) << r.StepID;
    EXPECT_EQ(r.Message, proxy ? "SSH 连接失败" : "执行完成") << r.StepID;
    EXPECT_EQ(r.Error, proxy ? "failed to dial: connection refused" : "") << r.StepID;
    EXPECT_FALSE(r.Command.empty());
  }
  // Only commands that reached a server are listed, so the Proxy's three steps leave no entry:
  // nine steps give three SBC runs followed by three Hub runs.
  EXPECT_EQ(servers.hosts(), (std::vector<std::string>{"198.51.100.11", "198.51.100.11", "198.51.100.11",
                                                       "hub", "hub", "hub"}));

  // Only the list of runs is cleared. The count of opened connections carries on, which is why the
  // sum below adds both calls: 9 - 3 = 6 from the cluster stop and 8 - 1 = 7 from the backups.
  // Refused dials are not counted, nor are the lock's connections.
  servers.runs.clear();
  auto backups = ExecuteAllBackups(config, env);
  ASSERT_EQ(backups.size(), 8u);
  EXPECT_EQ(backups[3].Message, "SSH 连接失败");  // 1.4 on the Proxy
  EXPECT_EQ(servers.hosts(),
            (std::vector<std::string>{"198.51.100.10", "198.51.100.10", "198.51.100.11", "198.51.100.10",
                                      "198.51.100.10", "198.51.100.10", "198.51.100.10"}));
  // one connection per step, every one closed; a generous limit on every command
  EXPECT_EQ(servers.opened, 6 + 7);
  EXPECT_EQ(servers.closed, servers.opened);
  for (const auto& run : servers.runs) EXPECT_GE(run.limit, std::chrono::nanoseconds(1min)) << run.sent;
}

TEST(IPChangeRunner, StrictStepsFailOnAFailedCommandTolerantOnesShowHowItEnded) {
  Servers servers;
  // One answer serves both kinds of step, so the differences below come from the step alone. A
  // strict step turns status 3 into a failure; a tolerant one stays successful and appends "(exit
  // status 3)" to its output. In both, standard output comes before standard error.
  servers.answer = [](const Sent&) { return failedWith(3, "partial\n", "cp: cannot stat 'x'\n"); };
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();

  StepResult backup = ExecuteBackupStep("1.2", config, env);
  EXPECT_FALSE(backup.Success);
  EXPECT_EQ(backup.Message, "备份失败");
  EXPECT_EQ(backup.Output, "partial\ncp: cannot stat 'x'\n");
  EXPECT_TRUE(contains(backup.Error, "Process exited with status 3")) << backup.Error;

  for (const StepResult& r :
       {ExecuteServiceStep("3.1.1", config, env), ExecuteWatchdogStep("7.3", config, env)}) {
    EXPECT_TRUE(r.Success) << r.StepID;
    EXPECT_EQ(r.Message, r.StepID == "7.3" ? "守护进程恢复完成" : "执行完成");
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Output, "partial\ncp: cannot stat 'x'\n(exit status 3)") << r.StepID;
  }

  // a tolerant line prints how its command ended: a failure is logged, the step still done
  servers.answer = [](const Sent&) {
    ssh::CommandResult r;
    // The command itself ends with 0 while its last line reports 1. The runner has to read that
    // line to know what happened, because the shell's own status says nothing about the tolerated
    // failure.
    r.output = "mv: cannot stat 'x.bak'\n(exit status 1)\n";
    r.exitStatus = 0;
    return r;
  };
  {
    // The capture lives in its own block, so the text searched below comes from this one step and
    // not from the steps around it.
    LogCapture log;
    StepResult r = ExecuteWatchdogStep("7.1", config, env);
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.Output, "mv: cannot stat 'x.bak'\n(exit status 1)\n");
    EXPECT_EQ(r.Error, "");
    EXPECT_TRUE(
        contains(log.text(), "[守护进程] 执行完成（有错误但继续）: exit status 1, 输出: mv: cannot stat"))
        << log.text();
    EXPECT_FALSE(contains(log.text(), "[守护进程] 执行成功"));
  }
  // The status counts only when it closes the output, with or without a final line break. In
  // "(exit status 1) and more" it is ordinary text, so there is no value, which is different from
  // a reported 0.
  EXPECT_EQ(reportedExitStatus("watchdog enabled\n(exit status 0)\n"), 0);
  EXPECT_EQ(reportedExitStatus("(exit status 127)"), 127);
  EXPECT_EQ(reportedExitStatus("(exit status 1) and more"), std::nullopt);
  EXPECT_EQ(reportedExitStatus("no status"), std::nullopt);

  servers.answer = [](const Sent&) {
    ssh::CommandResult r;
    r.outcome = ssh::CommandResult::Outcome::TimedOut;
    r.error = Error("command timeout after 5m0s");
    return r;
  };
  // There is no exit status to show after a timeout, so the error text takes its place in the
  // brackets. With no output before it, the bracketed text stands alone.
  EXPECT_EQ(ExecuteServiceStep("3.2.2", config, env).Output, "(command timeout after 5m0s)");

  // the link lost while the command ran: not done, whatever the kind, and not run again
  servers.answer = [](const Sent&) {
    ssh::CommandResult r = ssh::CommandResult::connectionError(
        Error("failed to run command", Error("connection lost: Socket error: disconnected")));
    // What the command printed before the link broke must still reach the result, because it is
    // the only hint of how far the step got.
    r.outputSoFar = "stopping\n";
    return r;
  };
  servers.runs.clear();
  StepResult stop = ExecuteServiceStep("3.2.2", config, env);
  StepResult copy = ExecuteBackupStep("1.2", config, env);
  // The command may have taken effect before the link was lost, so repeating it could do the work
  // twice. Two steps must therefore leave exactly two runs.
  EXPECT_EQ(servers.runs.size(), 2u) << "each ran once";
  for (const StepResult* r : {&stop, &copy}) {
    EXPECT_FALSE(r->Success) << r->StepID;
    EXPECT_TRUE(contains(r->Error, "the connection was lost while the command ran")) << r->Error;
    EXPECT_EQ(r->Output, "stopping\n");
  }
  // Both steps fail, but each with its own headline: the tolerant stop reports the connection,
  // while the strict backup keeps its usual failure message and leaves the cause to Error.
  EXPECT_EQ(stop.Message, "SSH 连接失败");
  EXPECT_EQ(copy.Message, "备份失败");
  EXPECT_EQ(servers.closed, servers.opened);
}

// Running order and result order differ on purpose here. Step 3.1.2, which deals with the guard
// script, is sent first and 3.1.1, which stops dm_server, second, yet the caller gets 3.1.1 at
// index 0. Sorting out one order must not change the other.
TEST(IPChangeRunner, TheCMGuardIsPutOutOfActionBeforeDMServerStopsResultsInTableOrder) {
  Servers servers;
  Environment env = servers.env();
  auto results = StopCMServices(goodConfig(), env);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].StepID, "3.1.1");
  EXPECT_EQ(results[1].StepID, "3.1.2");
  ASSERT_EQ(servers.runs.size(), 2u);
  EXPECT_TRUE(contains(servers.runs[0].sent, "services_guard.sh.bak")) << servers.runs[0].sent;
  EXPECT_TRUE(servers.runs[1].sent.starts_with("sudo /etc/init.d/dm_server stop")) << servers.runs[1].sent;
  // The two checks on the sent commands show the order of sending; the times show that the first
  // step had also finished before the other began.
  EXPECT_LE(results[1].EndTime.at, results[0].StartTime.at) << "3.1.2 ran first";
}

TEST(IPChangeRunner, TheHubIsReachedThroughItsOwnRecordAndAnyOtherKindMeansCM) {
  IPChangeConfig config = goodConfig();
  // Addresses are compared, not contents, so selectServer has to return a reference into the given
  // configuration, which must outlive its use. The match is case-sensitive: "hub" and "PROXY"
  // select CM just like an empty kind.
  EXPECT_EQ(&selectServer(config, "Hub"), &config.HubServer);
  EXPECT_EQ(&selectServer(config, "SBC"), &config.SBCServer);
  EXPECT_EQ(&selectServer(config, "Proxy"), &config.ProxyServer);
  for (const char* other : {"CM", "", "sbc", "hub", "PROXY"})
    EXPECT_EQ(&selectServer(config, other), &config.CMServer);
}

TEST(IPChangeBackups, TheDumpsPasswordTravelsOnStandardInputAndAnEmptyOneIsRefused) {
  Servers servers;
  // The quote, the dollar sign and the blank are characters a shell treats specially, so a
  // password pasted into a command would be altered or need escaping.
  const std::string password = "Bk'p $w";
  // a server that echoes the password must not make it shown either
  servers.answer = [&](const Sent&) { return failedWith(2, "", "denied for " + password + "\n"); };
  Environment env = servers.env(password);
  LogCapture log;
  StepResult r = ExecuteBackupStep("1.8", goodConfig(), env);
  ASSERT_EQ(servers.runs.size(), 1u);
  const Sent& run = servers.runs[0];
  EXPECT_FALSE(contains(run.sent, password));
  // Escaping for the shell could split the password at its quote, and a search for the whole text
  // would then miss it. Looking for the first two letters catches that form too.
  EXPECT_FALSE(contains(run.sent, "Bk"));
  EXPECT_TRUE(contains(run.sent, "/qvdata/server/cmenv/mysql/bin/mysqldump")) << run.sent;
  EXPECT_TRUE(contains(run.sent, "--defaults-extra-file=/dev/stdin")) << run.sent;
  EXPECT_TRUE(contains(run.input,
                       "[client]\nuser=\"cm_user\"\npassword=\"Bk'p $w\"\ndefault-character-set=utf8mb4\n"))
      << run.input;
  EXPECT_EQ(r.Message, "备份失败");
  for (const std::string& shown : {r.Command, r.Output, r.Error, log.text()})
    EXPECT_FALSE(contains(shown, password)) << shown;
  // The server's echo is masked rather than dropped, so the operator still sees the reason for the
  // failure.
  EXPECT_TRUE(contains(r.Output, "denied for ***")) << r.Output;

  Servers none;
  // The missing password is noticed before any connection is made; a separate set of fake servers
  // keeps the count of opened connections at zero to prove it.
  StepResult refused = ExecuteBackupStep("1.8", goodConfig(), none.env(""));
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "备份失败");
  EXPECT_TRUE(contains(refused.Error, "backup password is not set")) << refused.Error;
  EXPECT_EQ(none.opened, 0);
}

TEST(IPChangeBackups, EveryStepWritesIntoThisCallsSetAndOneCallUsesOneSet) {
  Servers servers;
  Environment env = servers.env();
  ExecuteAllBackups(goodConfig(), env);
  ASSERT_EQ(servers.runs.size(), 8u);
  // The set is a folder named after a UTC time with milliseconds, in the form
  // 20260301T020000.123Z. All eight commands must hold the name found in the first; if each step
  // took its own time, the names would soon differ.
  std::regex set(R"(/var/backups/vorn-ipchange/\d{8}T\d{6}\.\d{3}Z)");
  std::smatch first;
  ASSERT_TRUE(std::regex_search(servers.runs[0].sent, first, set)) << servers.runs[0].sent;
  for (const auto& run : servers.runs) {
    EXPECT_TRUE(run.sent.starts_with("sudo bash -c ")) << run.sent;
    EXPECT_TRUE(contains(run.sent, first.str())) << run.sent;
  }
}

// ---- the change lock --------------------------------------------------------------------------------

TEST(IPChangeLock, ChangingCallsOnOneClusterNeverInterleaveOnTwoTheyRunSideBySide) {
  // Same CM: every command of one call comes before every command of the other.
  {
    Servers servers;
    // Each command is stretched by 5 ms so that two calls that do not exclude each other would
    // overlap and mix their entries.
    servers.during = [](const Sent&) { std::this_thread::sleep_for(5ms); };
    Environment env = servers.env();
    IPChangeConfig config = goodConfig();
    std::thread a([&] { StopClusterServices(config, env); });
    std::thread b([&] { RestoreWatchdog(config, env); });
    a.join();
    b.join();
    ASSERT_EQ(servers.runs.size(), 13u);
    auto isStop = [](const Sent& r) { return contains(r.sent, "disable") || contains(r.sent, "stop"); };
    // Either thread may win the lock, so the test counts changes between the two kinds of command
    // instead of expecting an order. Nine stops and four restores in two solid blocks give exactly
    // one change, while any mixing gives more.
    int switches = 0;
    for (size_t i = 1; i < servers.runs.size(); ++i)
      switches += isStop(servers.runs[i]) != isStop(servers.runs[i - 1]);
    EXPECT_EQ(switches, 1) << "the two calls interleaved";
  }
  // Two clusters: the first call's command waits until the other call runs a command.
  {
    Servers servers;
    std::mutex mu;
    std::condition_variable cv;
    bool otherRan = false;
    bool waited = false;
    servers.during = [&](const Sent& run) {
      std::unique_lock<std::mutex> l(mu);
      if (run.host == "198.51.100.40") {
        otherRan = true;
        cv.notify_all();
      } else if (!waited) {
        // The wait lets go of the mutex, so the other cluster's command can enter and set the
        // flag. If one lock covered both clusters, that command could never start, and the wait
        // would end after 10 s with false instead of hanging.
        waited = cv.wait_for(l, 10s, [&] { return otherRan; });
      }
    };
    Environment env = servers.env();
    IPChangeConfig one = goodConfig();
    // The argument gives the second configuration another CM address, and that address is what
    // makes it a different cluster for the lock.
    IPChangeConfig two = goodConfig("198.51.100.40");
    std::thread a([&] { ExecuteServiceStep("3.1.1", one, env); });
    // The pause lets the first call reach its command and wait there. Should the second be faster,
    // the flag is already set and the wait returns true at once, so the result does not depend on
    // timing.
    std::this_thread::sleep_for(50ms);
    std::thread b([&] { ExecuteServiceStep("3.1.1", two, env); });
    a.join();
    b.join();
    EXPECT_TRUE(waited) << "a call on another cluster was held up";
  }
}

TEST(IPChangeLock, TheCMServersLockIsTakenAroundEachCallAndAHeldOneRefusesNamingItsHolder) {
  testing::IsolatedHome home("vorn-lock-home");  // the workstation's id is kept in its settings
  Servers servers;
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();

  // taken on the CM server before the first step, released after the last, by this call's token
  auto results = StopClusterServices(config, env);
  ASSERT_EQ(results.size(), 9u);
  // Nine steps produce just two lock commands, so the lock spans the whole call and no other
  // change can slip in between two steps.
  ASSERT_EQ(servers.side.size(), 2u);
  const Sent& take = servers.side[0];
  const Sent& release = servers.side[1];
  EXPECT_EQ(take.host, "198.51.100.10");
  EXPECT_EQ(release.host, "198.51.100.10");
  std::smatch token;
  // the token and the holder's lines on standard input, none on the command line
  ASSERT_TRUE(std::regex_search(take.input, token, std::regex("token=[0-9a-f]{24}"))) << take.input;
  // The match points into the recorded input of the take command, so it may only be used while the
  // side list is left untouched. Releasing by the same token ties the release to the lock that
  // this call took.
  EXPECT_TRUE(release.input.starts_with(token.str() + "\n")) << release.input;
  EXPECT_FALSE(contains(take.sent, token.str()) || contains(release.sent, token.str())) << take.sent;
  EXPECT_TRUE(take.sent.ends_with(" /run/vorn")) << take.sent;
  EXPECT_TRUE(contains(take.input, fmt::format("\npid={}\n", ::getpid()))) << take.input;
  EXPECT_TRUE(contains(take.input, "\nworkstation=" + workstationId() + "\n")) << take.input;
  EXPECT_TRUE(contains(take.input, "\noperation=[停止服务] 3.2.1 3.2.2")) << take.input;
  EXPECT_EQ(servers.sideConnections, 2);
  EXPECT_EQ(servers.opened, servers.closed);

  // held by another program: every step refused with the holder, nothing runs, nothing released
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // Holder is the record the server returns, and says lists what the error must contain. Ages are
  // cut down to whole units: 95 stays in seconds, 4000 gives 66 minutes and 7300 gives 2 hours 1
  // minute. A process counts as gone when its number is unused, or when it exists but its start
  // does not match, as with started=1.
  struct Case {
    std::string what, holder;
    std::vector<std::string> says;
  } cases[] = {
      {"another workstation",
       "token=abc\nhost=desk-7\nuser=li\npid=4711\noperation=[备份] "
       "1.8\nsince=2026-03-01T10:00:00+08:00\nage=95\n",
       {"工作站 desk-7", "用户 li", "进程 4711", "操作 [备份] 1.8", "开始于 2026-03-01T10:00:00+08:00",
        "已持有 95 秒", "sudo rm -rf /run/vorn/ipchange.lock"}},
      {"a program of this workstation that died",
       fmt::format("token=abc\nhost=desk-7\nworkstation={}\nuser=li\npid=999999999\noperation=[重启服务] "
                   "5.6\nsince=x\nage=7300\n",
                   workstationId()),
       {"进程 999999999", "已持有 2 小时 1 分钟", "该进程在本工作站上已不存在"}},
      {"a process of this workstation whose id another process took since",
       fmt::format("token=abc\nhost=desk-7\nworkstation={}\nuser=li\npid={}\nstarted=1\noperation=o\n"
                   "since=x\nage=30\n",
                   workstationId(), ::getpid()),
       {"该进程在本工作站上已不存在"}},
      {"another workstation of the same host name",
       fmt::format("token=abc\nhost={}\nworkstation=0123456789abcdef\nuser=li\npid=999999999\noperation=o\n"
                   "since=x\nage=30\n",
                   host),
       {"进程 999999999", "已持有 30 秒"}},
      {"an old lock elsewhere",
       "token=abc\nhost=desk-7\nuser=li\npid=1\noperation=o\nsince=x\nage=4000\n",
       {"已持有 66 分钟", "可能是程序异常退出后残留的锁"}},
      {"a lock folder whose holder file is not written yet", "age=0\n", {"工作站 ?", "已持有 0 秒"}},
  };
  for (const auto& c : cases) {
    servers.runs.clear();
    servers.side.clear();
    // The fake refuses with status 75 and puts the holder's record on standard error, from which
    // the runner has to build its message.
    servers.sideAnswer = [&](const Sent&) { return failedWith(75, "", c.holder); };
    // A whole table, a single restart step and a single configuration update are tried, since each
    // takes the lock by itself. The braces wrap the single results into lists so one loop can
    // check all three.
    for (const auto& r : {StopClusterServices(config, env),
                          {ExecuteRestartStep("5.1", config, env)},
                          {ExecuteConfigUpdate("4.1", config, env)}}) {
      for (const auto& step : r) {
        EXPECT_FALSE(step.Success) << c.what;
        EXPECT_EQ(step.Message, "变更锁被占用") << c.what;
        EXPECT_EQ(step.Command, "");
        for (const auto& part : c.says)
          EXPECT_TRUE(contains(step.Error, part)) << c.what << ": " << step.Error;
        // Host names can repeat, so the workstation id decides whether a process number may be
        // looked up here. Without that, the unused number 999999999 would wrongly mark another
        // machine's live holder as gone.
        if (c.what == "another workstation of the same host name") {
          EXPECT_FALSE(contains(step.Error, "本工作站")) << "a shared host name is not this workstation";
        }
      }
    }
    EXPECT_TRUE(servers.runs.empty()) << c.what;
    EXPECT_EQ(servers.side.size(), 3u) << c.what << ": one try per call, no release";
  }

  // the lock's answer lost (cancelled, out of time): nothing runs, and the lock the server may have
  // taken before the answer was lost is released by the same token
  for (const char* lost : {"操作已取消", "command timed out after 30s"}) {
    servers.runs.clear();
    servers.side.clear();
    servers.sideAnswer = [&](const Sent& s) {
      // The release is told apart from the take by its text and gets a normal answer, so only the
      // answer to the take is lost.
      if (contains(s.sent, "released")) return answer(0, "released\n");
      ssh::CommandResult r;
      r.error = Error(lost);
      return r;
    };
    StepResult step = ExecuteRestartStep("5.6", config, env);
    EXPECT_FALSE(step.Success) << lost;
    EXPECT_EQ(step.Error, std::string("cannot take the cluster's change lock on the CM server: ") + lost);
    EXPECT_TRUE(servers.runs.empty()) << lost;
    ASSERT_EQ(servers.side.size(), 2u) << lost << ": the try, then its release";
    ASSERT_TRUE(std::regex_search(servers.side[0].input, token, std::regex("token=[0-9a-f]{24}")));
    EXPECT_TRUE(contains(servers.side[1].sent, "released")) << servers.side[1].sent;
    EXPECT_TRUE(servers.side[1].input.starts_with(token.str() + "\n")) << servers.side[1].input;
  }

  // the CM server out of reach: nothing can be sure of the lock, nothing runs
  servers.sideAnswer = [](const Sent&) { return answer(0, "acquired\n"); };
  servers.unreachable = {"198.51.100.10"};
  for (const auto& step : RestoreWatchdog(config, env)) {
    EXPECT_EQ(step.Message, "SSH 连接失败");
    EXPECT_TRUE(step.Error.starts_with("cannot take the cluster's change lock on the CM server: "))
        << step.Error;
  }
  EXPECT_TRUE(servers.runs.empty());
}

TEST(IPChangeWatchdog, TheRestoreWaitsForNoClusterRestartAndSaysWhichStillRuns) {
  Servers servers;
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();
  servers.sideAnswer = [](const Sent& run) {
    // Only the Proxy reports a restart, with process 4242 running for 37 seconds. The empty answer
    // to everything else means that the lock is granted and that no restart runs on the SBC.
    if (contains(run.sent, "vorn-cluster-check") && run.host == "198.51.100.12")
      return answer(0, "running 4242 37\n");
    return answer(0, "");
  };
  std::vector<StepResult> refused = RestoreWatchdog(config, env);
  // A single step is held back by the same check as the full table, which makes 4 + 1 = 5
  // refusals.
  refused.push_back(ExecuteWatchdogStep("7.3", config, env));
  ASSERT_EQ(refused.size(), 5u);
  for (const auto& r : refused) {
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, "守护进程未恢复");
    EXPECT_TRUE(contains(
        r.Error, "集群重启仍在进行中：Proxy 的集群重启（/tmp/proxy_restart.log，进程 4242，已运行 37 秒）"))
        << r.Error;
    EXPECT_FALSE(contains(r.Error, "SBC 的")) << r.Error;
  }
  EXPECT_TRUE(servers.runs.empty()) << "no watchdog was enabled";
  std::vector<std::string> checked;
  for (const auto& s : servers.side)
    if (contains(s.sent, "vorn-cluster-check"))
      checked.push_back(s.host + " " + (contains(s.sent, "sbc_") ? "sbc" : "proxy"));
  // Each of the two calls asks both servers, the SBC first, even though 7.3 is one step. One
  // running restart anywhere in the cluster is enough to hold back every watchdog.
  EXPECT_EQ(checked, (std::vector<std::string>{"198.51.100.11 sbc", "198.51.100.12 proxy",
                                               "198.51.100.11 sbc", "198.51.100.12 proxy"}));

  // once they have ended, the four steps run
  servers.sideAnswer = [](const Sent&) { return answer(0, ""); };
  auto restored = RestoreWatchdog(config, env);
  for (const auto& r : restored) EXPECT_EQ(r.Message, "守护进程恢复完成");
  EXPECT_EQ(servers.runs.size(), 4u);
}

// ---- discovery texts --------------------------------------------------------------------------------

TEST(IPChangeDiscovery, ClusterNamesFromAListing) {
  // Names are taken one per line with the blanks around them removed and empty lines skipped. A
  // line reading just "ls:" gives no name, while blanks inside a line do not split it.
  struct Case {
    const char* listing;
    std::vector<std::string> names;
  } cases[] = {
      {"lab-r1\n", {"lab-r1"}},
      {"\n\n  lab-r1  \n\tlab-r2\n\n", {"lab-r1", "lab-r2"}},
      {"ls:\n", {}},
      {"ls: cannot access\n", {"ls: cannot access"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(clusterNamesFromListing(c.listing), c.names) << c.listing;
}

TEST(IPChangeDiscovery, TheOperatorsClusterNameIsTakenAsItIsAndMustNameOneFolder) {
  Servers servers;
  Environment env = servers.env();
  IPChangeConfig c = goodConfig();
  c.ClusterName = "lab-r1";
  auto name = clusterNameFor(c, env);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "lab-r1");
  // The name has to stand for exactly one folder, so separators, the two dot names and line breaks
  // are refused. A leading dash is refused as well, since a command could read it as an option.
  for (const char* bad : {"../etc", "a/b", ".", "..", "-rf", "x\ny"}) {
    c.ClusterName = bad;
    auto refused = clusterNameFor(c, env);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().text().starts_with("invalid cluster name ")) << refused.error().text();
  }
  EXPECT_EQ(servers.opened, 0) << "the operator's name needs no look on the server";
}

}  // namespace
}  // namespace vorn::ipchange
