// The switch, the restarts, the validation, what the pages list for each phase, the previews, the
// lock folder on CM, and the restore.
#include "ipchange_fakes.hpp"

namespace vorn::ipchange {
namespace {

using namespace fake;

// SwitchToNewIP tests one server after another and writes each new address into the configuration
// as soon as that server answers. The first half runs the full pass for three kinds of jump host,
// the second a pass that breaks off at the SBC.
TEST(IPChangeSwitch, AllThreeAnswerThenTheRecordsAndTheHubsJumpHostFollow) {
  Servers servers;
  servers.answer = [](const Sent&) {
    ssh::CommandResult r;
    r.exitStatus = 0;
    r.output = "operator\n";
    return r;
  };
  Environment env = servers.env();
  for (const char* jump : {"198.51.100.11", "198.51.100.10", "192.0.2.7"}) {
    // A new configuration for each pass, because the call changes the one it is given. A second
    // pass over the same object would start from addresses that have already moved.
    IPChangeConfig cfg = goodConfig();
    cfg.HubServer.JumpHost->PublicIP = jump;
    SwitchOutcome out = SwitchToNewIP(cfg, env);
    ASSERT_FALSE(out.error) << out.error->text();
    ASSERT_EQ(out.results.size(), 3u);
    EXPECT_EQ(out.results[0].Message, "CM 新 IP 连接成功 (用户: operator)")
        << "the user without its line feed";
    EXPECT_EQ(cfg.SBCServer.PublicIP, "198.51.100.21");
    std::string want = std::string(jump) == "198.51.100.11"   ? "198.51.100.21"
                       : std::string(jump) == "198.51.100.10" ? "198.51.100.20"
                                                              : "192.0.2.7";
    EXPECT_EQ(cfg.HubServer.JumpHost->PublicIP, want) << "the jump host is the server it is";
  }
  IPChangeConfig cfg = goodConfig();
  // This is the SBC's new address. The CM is tested before it and still passes, so the rest of the
  // test sees a switch that stopped halfway.
  servers.unreachable = {"198.51.100.21"};
  SwitchOutcome out;
  // The helper returns the events that the callable caused, so the outcome has to leave through
  // the captured variable.
  auto events = stepEvents([&] { out = SwitchToNewIP(cfg, env); });
  EXPECT_EQ(events,
            (std::vector<std::string>{"CM CM running", "CM CM done", "SBC SBC running", "SBC SBC failed"}))
      << "a step event for each server's test, none after the first that failed";
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "SBC 新 IP 连接失败: failed to dial: connection refused");
  // One row for the CM's success and one for the SBC's failure. The server that was not reached
  // gets no row, unlike in the full pass with its three.
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[1].Message, "无法连接到 SBC 新 IP (198.51.100.21)");
  // A failure does not take back what came before it: the CM keeps .20 while the SBC keeps its old
  // .11, so a caller must expect a configuration that is partly switched.
  EXPECT_EQ(cfg.CMServer.PublicIP, "198.51.100.20") << "the CM passed and moved already";
  EXPECT_EQ(cfg.SBCServer.PublicIP, "198.51.100.11");
  EXPECT_EQ(servers.opened, servers.closed);
}

// Covers the three shapes of a restart step: a pause that needs no server, a cluster restart made
// of a start and a wait, and a plain restart command.
TEST(IPChangeRestart, StepsRunDetachedAndBoundedAPauseIsOnlyAPause) {
  Servers servers;
  Environment env = servers.env();
  IPChangeConfig cfg = goodConfig();
  StepResult wait = ExecuteRestartStep("5.6", cfg, env);
  EXPECT_TRUE(wait.Success);
  EXPECT_EQ(wait.Message, "等待完成");
  EXPECT_EQ(wait.Command, "sleep 60");
  EXPECT_EQ(servers.opened, 0);
  ASSERT_EQ(servers.pauses.size(), 1u);
  EXPECT_EQ(servers.pauses[0], 60s);

  // a cluster restart: the pair started detached, then its end waited for on the same connection
  StepResult sbc = ExecuteRestartStep("5.7", cfg, env);
  // The first run is the start, the second the wait. With one connection opened for both, the two
  // must go to the same host in this order.
  ASSERT_EQ(servers.runs.size(), 2u);
  EXPECT_EQ(servers.runs[0].host, "198.51.100.11");
  EXPECT_EQ(servers.runs[1].host, "198.51.100.11");
  EXPECT_EQ(servers.opened, 1);
  EXPECT_EQ(sbc.Command, "sudo -i bash -s");
  // The script travels on standard input to "bash -s", and its first line sets the positional
  // parameters: the log, then the stop and start pair. That is why the step's Command shows
  // nothing but the shell.
  EXPECT_TRUE(servers.runs[0].input.starts_with(
      "set -- /tmp/sbc_restart.log '/home/env/stop_cluster.sh && /home/env/start_cluster.sh'\n"))
      << servers.runs[0].input;
  EXPECT_TRUE(contains(servers.runs[0].input, "vorn-cluster-pair")) << servers.runs[0].input;
  EXPECT_TRUE(contains(servers.runs[1].sent, " vorn-cluster-wait /tmp/sbc_restart.log 600"))
      << servers.runs[1].sent;
  // The waiter gives up by itself after 600 s and then reports that the pair still runs. Were the
  // command's own limit not longer, it could be cut off before that report arrives.
  EXPECT_GT(servers.runs[1].limit, 600s) << "the wait is bounded, its command's limit beyond it";
  EXPECT_TRUE(sbc.Success);
  EXPECT_EQ(servers.pauses.back(), 10s);

  // what the wait finds decides the step: the pair's status and log shown, or the step fails
  struct Case {
    const char* what;
    // The answers to the step's two commands. Where the start is refused, the wait's answer is a
    // filler that is not asked for.
    ssh::CommandResult start, wait;
    bool success;
    const char* message;
    const char* output;  // a part of the output
    bool waited;         // the wait ran
  } cases[] = {
      {"ended, its start failed", answer(0, "cluster restart started (pid 7)\n"),
       answer(0, "----- /tmp/proxy_restart.log -----\nopensips-5060: does not listen\n(exit status 1)\n"),
       true, "重启完成", "does not listen\n(exit status 1)", true},
      {"still running when the wait is over", answer(0, "cluster restart started (pid 7)\n"),
       failedWith(75, "",
                  "----- /tmp/proxy_restart.log -----\nstopping\n(still running after 600 s, pid 7)\n"),
       false, "集群重启未结束", "(still running after 600 s, pid 7)", true},
      {"a pair of an earlier call still runs",
       failedWith(75, "", "cluster restart still running (pid 9, log /tmp/proxy_restart.log)\n"),
       answer(0, ""), false, "集群重启未结束", "still running (pid 9", false},
      {"gone without a status (its host rebooted)", answer(0, "cluster restart started (pid 7)\n"),
       failedWith(76, "", "----- /tmp/proxy_restart.log -----\n(ended without an exit status)\n"), true,
       "重启完成", "(ended without an exit status)", true},
      {"its log's name is another user's",
       failedWith(73, "", "已存在且不属于 root（或是链接），拒绝写入：/tmp/proxy_restart.log\n"),
       answer(0, ""), false, "集群重启未启动", "拒绝写入：/tmp/proxy_restart.log", false},
  };
  for (const auto& c : cases) {
    servers.runs.clear();
    // The two commands are told apart by their text, since both go to the same host: the one
    // naming the waiter gets the wait's answer, the other the start's.
    servers.answer = [&](const Sent& run) {
      return contains(run.sent, "vorn-cluster-wait") ? c.wait : c.start;
    };
    // Pauses pile up over the whole test, so each case compares with the count taken just before
    // its own call.
    size_t pauses = servers.pauses.size();
    StepResult r = ExecuteRestartStep("5.8", cfg, env);
    EXPECT_EQ(r.Success, c.success) << c.what;
    EXPECT_EQ(r.Message, c.message) << c.what;
    EXPECT_TRUE(contains(r.Output, c.output)) << c.what << ": " << r.Output;
    // Error is filled exactly when the step fails. A pair that ended badly or without a status
    // counts as a success, and its trouble shows in the Output alone.
    EXPECT_EQ(r.Error.empty(), c.success) << c.what << ": " << r.Error;
    // Only the case of the foreign log answers 73. There the whole error text is compared, which
    // also shows that the server's line feed was cut off.
    if (c.start.exitStatus == 73) {
      EXPECT_EQ(r.Error, "已存在且不属于 root（或是链接），拒绝写入：/tmp/proxy_restart.log");
    }
    // A start that answers 75 or 73 ends the step at once, so one command is seen. After a start
    // with status 0 the wait follows, making two.
    EXPECT_EQ(servers.runs.size(), c.waited ? 2u : 1u) << c.what;
    EXPECT_EQ(servers.pauses.size(), pauses + (c.success ? 1 : 0)) << c.what << ": a pause only after an end";
  }

  // Step 5.5 is judged more loosely than a refused cluster start: status 3 leaves Success true and
  // Error empty, and the status is kept as a line at the end of the output.
  servers.answer = [](const Sent&) { return failedWith(3, "starting\n", "no java"); };
  StepResult failed = ExecuteRestartStep("5.5", cfg, env);
  EXPECT_TRUE(failed.Success) << "a failed restart still counts as done";
  EXPECT_EQ(failed.Message, "重启完成");
  EXPECT_EQ(failed.Error, "");
  EXPECT_TRUE(contains(failed.Output, "(exit status 3)")) << failed.Output;
  EXPECT_EQ(servers.runs.back().host, "hub");

  size_t pauses = servers.pauses.size();
  servers.unreachable = {"198.51.100.12"};
  StepResult proxy = ExecuteRestartStep("5.2", cfg, env);
  EXPECT_EQ(proxy.Message, "SSH 连接失败");
  EXPECT_EQ(servers.pauses.size(), pauses) << "no pause after a failed connection";
  EXPECT_EQ(ExecuteRestartStep("5.9", cfg, env).Message, "步骤不存在");
  // The Proxy is still unreachable here, and yet all eight rows come back: a step that cannot
  // connect gives a failed row and does not end the series.
  EXPECT_EQ(RestartAllServices(cfg, env).size(), 8u);
  EXPECT_EQ(servers.opened, servers.closed);
}

// Each item needs two answers, a count of processes and a count of listeners. The fake makes them
// disagree for two services, so the verdicts show which of the two was looked at first.
TEST(IPChangeValidation, EachItemIsJudgedByItsProcessThenItsPort) {
  Servers servers;
  // nginx runs without its port, redis does not run, the rest pass
  servers.answer = [](const Sent& run) {
    ssh::CommandResult r;
    r.exitStatus = 0;
    // A command with "ps -ef" asks for the process, the others for the port. Redis gets 0
    // processes but 1 listener, nginx 2 processes but 0 listeners, so neither can pass on one
    // answer alone.
    bool ps = contains(run.sent, "ps -ef");
    if (contains(run.sent, "redis"))
      r.output = ps ? "0\n" : "1\n";
    else if (contains(run.sent, "nginx"))
      r.output = ps ? "2\n" : "0\n";
    else
      r.output = "1\n";
    return r;
  };
  Environment env = servers.env();
  IPChangeConfig cfg = goodConfig();
  AllValidationResult all = ValidateAllServers(cfg, env);
  EXPECT_FALSE(all.Success);
  // The total counts whole servers, and one failed item is enough to fail a server. All four have
  // one here, hence 0 of 4 although most of the CM's items pass.
  EXPECT_EQ(all.Summary, "验证完成: 0/4 台服务器通过检查");
  const auto& cm = all.Servers.at("CM");
  // Nine items less redis and nginx leaves seven.
  EXPECT_EQ(cm.Summary, "CM 验证完成: 7/9 项通过");
  EXPECT_EQ(cm.ServerName, "198.51.100.10");
  EXPECT_EQ(all.Servers.at("Hub").ServerName, "198.18.0.20");
  EXPECT_EQ(cm.Items[2].MessageKey, "processNotRunning");
  EXPECT_EQ(cm.Items[2].Message, "进程 redis 未运行");
  EXPECT_EQ(cm.Items[3].MessageKey, "portNotListening");
  EXPECT_EQ(cm.Items[3].Message, "进程运行正常，但端口 80|443 未监听");
  EXPECT_EQ(cm.Items[0].MessageKey, "checkPassed");
  // each server's reads are asked for in one session first (this fake gives no framed answer: then
  // one by one), and one by one the port check of a process that does not run is never made
  size_t batches = 0, redisRuns = 0;
  for (const auto& r : servers.runs) {
    // The batch carries the reads of all items, redis among them, so it is kept out of the redis
    // count. What remains are the single commands sent after the batch gave no usable answer.
    bool batch = contains(r.sent, "@@vorn-batch");
    batches += batch;
    redisRuns += !batch && contains(r.sent, "redis") && r.host == "198.51.100.10";
  }
  EXPECT_EQ(batches, 4u);
  // The one command is the process check. A second would be the port check, whose answer could not
  // change the verdict.
  EXPECT_EQ(redisRuns, 1u);
  // a connection lost while the server was read: read again, once, on a new one
  const int opened = servers.opened;
  servers.losing = {"198.51.100.10"};
  // The address stands in the list once, so one connection is lost and the next one works. That
  // makes two connections for this call, and the lost one leaves no trace in the summary.
  ServerValidationResult again = ValidateCM(cfg, env);
  EXPECT_EQ(again.Summary, "CM 验证完成: 7/9 项通过") << "the second connection's verdicts";
  EXPECT_EQ(servers.opened, opened + 2);
  // Naming the address twice loses the second connection as well. The items are then reported as
  // checks that failed, which is a different verdict from a process that does not run.
  servers.losing = {"198.51.100.10", "198.51.100.10"};
  ServerValidationResult twice = ValidateCM(cfg, env);
  EXPECT_EQ(twice.Items.front().MessageKey, "processCheckFailed") << "no third try";
  servers.losing.clear();
  servers.unreachable = {"198.51.100.12"};
  // A server that cannot be reached at all has no items, only a summary with the reason. A lost
  // connection, by contrast, still gives a row for its items.
  ServerValidationResult proxy = ValidateProxy(cfg, env);
  EXPECT_FALSE(proxy.Success);
  EXPECT_TRUE(proxy.Items.empty());
  EXPECT_EQ(proxy.Summary, "SSH 连接失败: failed to dial: connection refused");
  EXPECT_EQ(servers.opened, servers.closed);
}

// What a page lists for a phase is what the phase runs: the whole-phase operations answer the same
// rows in the same order, and every listed group runs under its listed name and server.
TEST(IPChangePhaseSteps, TheListedRowsAreTheRowsThatRun) {
  Servers servers;
  servers.answer = [](const Sent& run) {
    return answer(0, contains(run.sent, "sudo ls -1 /home/clusters/") ? "c1\n" : "ok\n");
  };
  servers.sideAnswer = [](const Sent&) { return answer(0, ""); };
  Environment env = servers.env();
  IPChangeConfig cfg = goodConfig();
  // Cuts each result down to the three fields a page lists, so that the rows can be compared
  // without regard to success or output.
  auto rowsOf = [](const std::vector<StepResult>& results) {
    std::vector<PhaseStep> rows;
    for (const auto& r : results) rows.push_back({r.StepID, r.Name, r.Server});
    return rows;
  };
  // The listed phase "serviceStop" is made of two operations, so their results are joined, the
  // CM's first.
  auto stopped = StopCMServices(cfg, env);
  for (const auto& r : StopClusterServices(cfg, env)) stopped.push_back(r);
  const std::map<std::string, std::vector<StepResult>> whole{
      {"backup", ExecuteAllBackups(cfg, env)},
      {"serviceStop", stopped},
      {"restart", RestartAllServices(cfg, env)},
      {"watchdogRestore", RestoreWatchdog(cfg, env)},
  };
  // Takes its rows by value and sorts that copy. The comparison by identifier then ignores order
  // and still catches a row that is absent, extra or named otherwise.
  auto byID = [](std::vector<PhaseStep> rows) {
    std::ranges::sort(rows, {}, &PhaseStep::StepID);
    return rows;
  };
  for (const auto& [phase, results] : whole) {
    auto listed = phaseSteps(phase);
    ASSERT_TRUE(listed) << phase;
    // the CM's stop answers in table order but runs the guard first, and so lists it
    if (phase == "serviceStop")
      EXPECT_EQ(byID(*listed), byID(rowsOf(results)));
    else
      EXPECT_EQ(*listed, rowsOf(results)) << phase;
  }
  auto stop = phaseSteps("serviceStop");
  ASSERT_GE(stop->size(), 2u);
  EXPECT_EQ((*stop)[0].StepID, "3.1.2") << "listed in the order they run: the guard first";

  struct Group {
    const char* phase;
    std::vector<std::string> ids;
    // Both executors have this signature, which lets one loop run every group through the function
    // that belongs to its phase.
    StepResult (*run)(std::string_view, const IPChangeConfig&, const Environment&);
  };
  for (const Group& g : {Group{"configUpdate", {"4.1", "4.2", "4.3", "4.4"}, &ExecuteConfigUpdate},
                         Group{"database", {"4.5"}, &ExecuteDatabaseUpdate}}) {
    auto listed = phaseSteps(g.phase);
    ASSERT_TRUE(listed) << g.phase;
    std::vector<std::string> ids;
    for (const auto& row : *listed) {
      ids.push_back(row.StepID);
      // The listed identifier is handed straight to the executor. Success is not asked for, only
      // that the identifier is known and that the result carries the listed name and server.
      StepResult r = g.run(row.StepID, cfg, env);
      EXPECT_NE(r.Message, "步骤不存在") << row.StepID;
      EXPECT_EQ((PhaseStep{r.StepID, r.Name, r.Server}), row);
    }
    EXPECT_EQ(ids, g.ids) << g.phase;
  }

  // The switch has an operation of its own but no listed rows, so asking for it gives an error
  // that repeats the name.
  auto unknown = phaseSteps("switch");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown phase: switch");
}

// ---- previews and the restore ----------------------------------------------------------------------

TEST(IPChangePreview, AFilesPreviewNamesTheLinesItsSubstitutionsThenChangeOneAfterTheOther) {
  testing::TempDir tmp("vorn-preview");
  const std::string file = tmp.path.string() + "/config.ini";
  const std::string before =
      "cluster_public_ip=198.51.100.12\nbackup=198.51.100.110\nsbc=198.51.100.11,198.51.100.12\nend";
  // The temporary stream is closed at the end of this statement, so the shell commands below find
  // the whole file on disk.
  std::ofstream(file, std::ios::binary) << before;
  // the Proxy's two sub-steps and once more the first: each sees the file as those before it leave it
  ConfigUpdateStep a{"4.4.1", "n", "Proxy", file, "198.51.100.12", "198.51.100.22", ""};
  ConfigUpdateStep b{"4.4.2", "n", "Proxy", file, "198.51.100.11", "198.51.100.21", ""};
  ConfigUpdateStep same{"x", "n", "Proxy", file, "198.51.100.12", "198.51.100.12", ""};
  const ConfigUpdateStep* pairs[] = {&a, &b, &a, &same};
  testing::ExecOutput preview = runHere(*substitutionPreview(file, pairs));
  EXPECT_EQ(preview.status, 0) << preview.output;
  EXPECT_EQ(preview.output,
            "@ 2\n"
            "-1:cluster_public_ip=198.51.100.12\n-3:sbc=198.51.100.11,198.51.100.12\n"
            "+1:cluster_public_ip=198.51.100.22\n+3:sbc=198.51.100.11,198.51.100.22\n"
            "@ 1\n-3:sbc=198.51.100.11,198.51.100.22\n+3:sbc=198.51.100.21,198.51.100.22\n"
            "@ 0\n@ 0\n");
  EXPECT_EQ(readAll(file), before) << "the preview wrote nothing";
  // Now the real substitutions run on the same file, so the text below can be held against the
  // last "+" lines of the preview.
  for (const auto* s : {&a, &b}) EXPECT_EQ(runHere(*substitution(*s)).status, 0);
  EXPECT_EQ(readAll(file),
            "cluster_public_ip=198.51.100.22\nbackup=198.51.100.110\n"
            "sbc=198.51.100.21,198.51.100.22\nend");
  // A file that does not exist ends with status 2, which keeps it apart from a file in which
  // nothing matches, whose status is 0 with "@ 0".
  const ConfigUpdateStep* none[] = {&a};
  EXPECT_EQ(runHere(*substitutionPreview(tmp.path.string() + "/none.ini", none)).status, 2);
}

// Sub-steps that share a file are answered from one command, and the blocks of its output have to
// find their way back to the right sub-step.
TEST(IPChangePreview, EachSubStepGetsItsFilesLinesAnUnreachableServerFailsOnlyItsOwn) {
  Servers servers;
  servers.unreachable = {"198.51.100.12"};
  servers.answer = [](const Sent& run) {
    // A command that is not a preview gets a failure, so a stray write or lookup would show up as
    // a failed row below.
    if (!contains(run.sent, " vorn-config-preview ")) return answer(1, "unexpected");
    if (contains(run.sent, "/etc/profile"))
      return answer(0, "@ 1\n-3:export CM_HOST=a\n+3:export CM_HOST=b\n@ 0\n");
    std::string out;
    // one "@ 0" per pair of the line: the number of addresses after the file, halved
    for (size_t at = run.sent.find("198.51.100."); at != std::string::npos;
         at = run.sent.find("198.51.100.", at + 1))
      out += "@ 0\n";
    // Each pair brings an old and a new address, so the loop adds one block too many per pair. Two
    // pairs give four addresses and 16 characters, of which the first 8 are two blocks.
    return answer(0, out.substr(0, out.size() / 2));
  };
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();
  // The name becomes part of the cluster files' paths, as the target
  // "/home/clusters/lab/lab-sbc-a-1.ini" further down shows.
  config.ClusterName = "lab";
  auto previews = PreviewAllConfigs(config, env);
  ASSERT_EQ(previews.size(), 15u);
  // one look per file: CM's four files and the cluster's two, the SBC's config.ini (the Proxy's
  // cannot be reached)
  EXPECT_EQ(servers.runs.size(), 7u);
  for (const auto& run : servers.runs) {
    EXPECT_FALSE(contains(run.sent, "sed -E -i")) << run.sent;
    EXPECT_EQ(run.input, "");
  }
  for (const auto& p : previews) {
    if (p.StepID == "4.1.4") {
      EXPECT_TRUE(p.Success);
      EXPECT_EQ(p.Count, 1);
      EXPECT_EQ(p.Message, "将替换 1 处");
      EXPECT_EQ(p.Lines, (std::vector<PreviewLine>{{3, "export CM_HOST=a", "export CM_HOST=b"}}));
    } else if (p.StepID.starts_with("4.4.")) {
      // The rows of the unreachable server still name their file, so a page can say what could not
      // be looked at.
      EXPECT_FALSE(p.Success);
      EXPECT_EQ(p.Message, "SSH 连接失败");
      EXPECT_EQ(p.Target, "/home/env/config.ini");
    } else {
      EXPECT_TRUE(p.Success) << p.StepID << ": " << p.Error;
      EXPECT_EQ(p.Message, "无需改动") << p.StepID;
      EXPECT_TRUE(p.Lines.empty());
    }
  }
  EXPECT_EQ(previews[7].Target, "/home/clusters/lab/lab-sbc-a-1.ini");
  // the lock taken for reading: a reader's file, then gone again
  ASSERT_EQ(servers.side.size(), 2u);
  EXPECT_TRUE(contains(servers.side[0].sent, ".readers")) << servers.side[0].sent;
  // The record on the lock's input names the first sub-step for the whole call. Two lock commands
  // in total mean one take and one release around all seven looks.
  EXPECT_TRUE(contains(servers.side[0].input, "\noperation=[预览] 4.1.1")) << servers.side[0].input;
  EXPECT_TRUE(contains(servers.side[1].sent, ".readers")) << servers.side[1].sent;
  EXPECT_EQ(servers.opened, servers.closed);

  // an unknown identifier names itself; a refused configuration looks at nothing
  auto unknown = PreviewConfigUpdate("4.9", config, env);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].Message, "步骤不存在");
  IPChangeConfig bad = config;
  bad.NewIPs.SBC = "nope";
  // Emptied so that the check at the end speaks for the refused call alone: the bad address must
  // be found before a command is sent, yet both rows of the group come back.
  servers.runs.clear();
  auto refused = PreviewConfigUpdate("4.3", bad, env);
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& p : refused) EXPECT_EQ(p.Message, "配置无效");
  EXPECT_TRUE(servers.runs.empty());
}

// Goes from a full preview over all eight statements to single ones with hand-written answers,
// which show how the one read is taken apart.
TEST(IPChangePreview, StatementsShowTheirRowsBeforeAndAfterFromOneReadAndWriteNothing) {
  Servers servers;
  FakeDatabase db;
  servers.answer = [&](const Sent& run) { return db.answer(run); };
  Environment env = servers.env();
  IPChangeConfig cfg = goodConfig();
  cfg.MySQLPassword = "root'pw";
  auto previews = PreviewDatabase(cfg, env);
  ASSERT_EQ(previews.size(), 8u);
  ASSERT_EQ(servers.runs.size(), 1u) << "one read, no home folder, no transaction";
  EXPECT_TRUE(contains(servers.runs[0].sent, "information_schema"));
  // Arguments of a running command can be seen in the server's process list, so the password must
  // not be among them.
  EXPECT_FALSE(contains(servers.runs[0].sent, "root'pw"));
  EXPECT_TRUE(contains(servers.runs[0].input, "password=")) << "the login on standard input";
  // The map points into the vector, so the vector must stay unchanged while the map is in use.
  std::map<std::string, const StepPreview*> by;
  for (const auto& p : previews) by[p.StepID] = &p;
  // A row holds its id, the value before, the value after and whether it is removed. In a list of
  // addresses just the entry that equals the old address changes, so .110 and 198.51.100.11.5
  // stay.
  EXPECT_EQ(by["4.5.1"]->Rows, (std::vector<PreviewRow>{{1, "198.51.100.11", "198.51.100.21", false}}));
  // only the row that holds the whole address; a NULL value is no row
  EXPECT_EQ(by["4.5.2"]->Rows,
            (std::vector<PreviewRow>{
                {3, "198.51.100.11,198.51.100.110,198.51.100.11.5,1198.51.100.11,sbc.example",
                 "198.51.100.21,198.51.100.110,198.51.100.11.5,1198.51.100.11,sbc.example", false}}));
  EXPECT_EQ(by["4.5.3"]->Count, 1);
  // Removed rows have no before and after texts, only the id and the flag, and the message speaks
  // of deleting.
  EXPECT_EQ(by["4.5.8"]->Rows, (std::vector<PreviewRow>{{11, "", "", true}, {12, "", "", true}}));
  EXPECT_EQ(by["4.5.8"]->Message, "将删除 2 行");
  EXPECT_EQ(by["4.5.7"]->Message, "将改动 1 行");
  EXPECT_EQ(by["4.5.7"]->Target, "cluster_domain_setting");

  // one statement alone; nothing found says so
  servers.runs.clear();
  db = FakeDatabase{};
  // The answer lists each table with its engine under "engines", then each statement's identifier
  // followed by its rows. Nothing follows 4.5.5 here, so no row matches, which is a success.
  servers.answer = [&](const Sent&) { return answer(0, "engines\ncluster\tInnoDB\n4.5.5\n"); };
  auto one = PreviewDatabaseUpdate("4.5.5", cfg, env);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].Success) << one[0].Error;
  EXPECT_EQ(one[0].Message, "无需改动");
  // a table without transactions: the preview warns of it, as the run will
  servers.answer = [&](const Sent&) { return answer(0, "engines\nserver_info\tMyISAM\n4.5.8\n7\t\n"); };
  auto myisam = PreviewDatabaseUpdate("4.5.8", cfg, env);
  ASSERT_EQ(myisam.size(), 1u);
  EXPECT_TRUE(myisam[0].Success) << myisam[0].Error;
  // The warning is added below the count and does not fail the preview: one row, id 7, is still
  // reported.
  EXPECT_TRUE(myisam[0].Message.starts_with("将删除 1 行\n⚠ 表 server_info 的存储引擎为 MyISAM，不支持事务"))
      << myisam[0].Message;
  // a table whose name holds "error" is a table, not a failure
  servers.answer = [&](const Sent&) {
    return answer(0, "engines\nerror_log\tInnoDB\ncluster\tInnoDB\n4.5.5\n");
  };
  one = PreviewDatabaseUpdate("4.5.5", cfg, env);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].Success) << one[0].Error;
  EXPECT_EQ(PreviewDatabaseUpdate("4.5.9", cfg, env)[0].Message, "步骤不存在");
}

// The lock's lines as this machine runs them, in a folder of the test's own, with their input.
testing::ExecOutput runLockHere(const Sent& side, const std::string& dir) {
  std::string line = side.sent;
  // The leading space makes the match a whole word, so a longer path that merely ends in /run/vorn
  // is not taken for the folder. The replacement puts the space back.
  const std::string at = " /run/vorn";
  EXPECT_TRUE(line.ends_with(at)) << line;
  line.replace(line.size() - at.size(), at.size(), " " + testing::shellWord(dir));
  // The input file lies beside the folder and not inside it. Within it, it would pass through the
  // link and spoil the checks that the folders are still empty.
  const std::string in = dir + ".in";
  std::ofstream(in, std::ios::binary) << side.input;
  return testing::runLocal(line + " < " + testing::shellWord(in));
}

// The lock's folder is used only while it is root's own: a link, a file or a folder that another
// user could write to is refused (exit 77, nothing written through it), and the call says why.
TEST(IPChangeLock, AFolderNotRootsOwnIsRefusedAndNothingIsWrittenThrough) {
  testing::IsolatedHome home("vorn-lock-home");
  testing::TempDir tmp("vorn-lockfolder");
  Servers servers;
  servers.sideAnswer = [](const Sent&) { return answer(0, "acquired\n"); };
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();
  // These two calls are made to record the lock's commands, which are replayed below. The changing
  // call leaves its take and release at 0 and 1, the preview its own at 2 and 3.
  ExecuteConfigUpdate("4.3.1", config, env);
  PreviewConfigUpdate("4.3.1", config, env);
  ASSERT_EQ(servers.side.size(), 4u);
  // Copies, because later calls add to the recorded list and could move its elements.
  const Sent writeTake = servers.side[0], readTake = servers.side[2];
  const std::string target = tmp.path.string() + "/elsewhere";
  std::filesystem::create_directories(target);
  const std::string link = tmp.path.string() + "/link";
  std::filesystem::create_directory_symlink(target, link);
  const std::string open = tmp.path.string() + "/open";
  std::filesystem::create_directories(open);
  // Set explicitly, since the umask limits the rights of a newly created folder and could leave
  // this one closed to others.
  std::filesystem::permissions(open, std::filesystem::perms::all);
  for (const auto& dir : {link, open}) {
    for (const Sent* take : {&writeTake, &readTake}) {
      testing::ExecOutput r = runLockHere(*take, dir);
      EXPECT_EQ(r.status, 77) << dir << ": " << r.output;
      // This word in the output is what tells a refused folder from a lock that is held. The call
      // further down is given the same word and turns it into its explanation.
      EXPECT_TRUE(contains(r.output, "vorn-lock-folder")) << r.output;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(target)) << "nothing written through the link";
  EXPECT_TRUE(std::filesystem::is_empty(open));
  // the call: every step refused, saying why
  servers.sideAnswer = [](const Sent&) { return failedWith(77, "", "vorn-lock-folder /run/vorn\n"); };
  StepResult step = ExecuteConfigUpdate("4.3.1", config, env);
  EXPECT_FALSE(step.Success);
  // The message is the general one for a lock that could not be taken. The actual reason stands in
  // Error alone.
  EXPECT_EQ(step.Message, "变更锁被占用");
  EXPECT_TRUE(contains(step.Error, "/run/vorn 不是 root 自己的文件夹")) << step.Error;
}

TEST(IPChangeLock, APreviewReadsBesideOthersAChangingCallIsRefusedWhileOneReads) {
  testing::IsolatedHome home("vorn-lock-home");
  // The server's side: a reader's file refuses a changing call (naming the reader) and goes when
  // the reader ends; a held lock refuses a reader.
  testing::TempDir tmp("vorn-readlock");
  // The folder does not exist yet, so the first take has to create it.
  const std::string dir = tmp.path.string() + "/vorn-ipchange";
  Servers servers;
  servers.sideAnswer = [](const Sent&) { return answer(0, "acquired\n"); };
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();
  PreviewConfigUpdate("4.3.1", config, env);
  ExecuteConfigUpdate("4.3.1", config, env);
  ASSERT_EQ(servers.side.size(), 4u);
  // Here the preview came first, so the reader's commands are at 0 and 1 and the writer's at 2 and
  // 3.
  const Sent readTake = servers.side[0], readRelease = servers.side[1];
  const Sent writeTake = servers.side[2], writeRelease = servers.side[3];
  // From here on each command works on what the one before left on disk: the reader takes, the
  // writer is refused, the reader releases, the writer takes, the reader is refused. Changing the
  // order changes the expected answers.
  EXPECT_EQ(runLockHere(readTake, dir).output, "acquired\n");
  testing::ExecOutput refused = runLockHere(writeTake, dir);
  EXPECT_EQ(refused.status, 75);
  EXPECT_TRUE(contains(refused.output, "operation=[预览] 4.3.1")) << refused.output;
  // The writer must clean up after its refusal. A lock left behind would refuse its own second
  // try, which has to succeed once the reader is gone.
  EXPECT_FALSE(std::filesystem::exists(dir + "/ipchange.lock")) << "the refused writer's folder is gone";
  EXPECT_EQ(runLockHere(readRelease, dir).status, 0);
  EXPECT_EQ(runLockHere(writeTake, dir).output, "acquired\n");
  testing::ExecOutput reader = runLockHere(readTake, dir);
  EXPECT_EQ(reader.status, 75);
  EXPECT_TRUE(contains(reader.output, "operation=[配置更新] 4.3.1")) << reader.output;
  EXPECT_EQ(runLockHere(writeRelease, dir).output, "released\n");

  // In this process: two previews run side by side (the first one's command waits for the other's).
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool together = false;
  servers.during = [&](const Sent&) {
    std::unique_lock<std::mutex> l(mu);
    ++running;
    cv.notify_all();
    if (cv.wait_for(l, 10s, [&] { return running >= 2; })) together = true;
  };
  std::thread a([&] { PreviewConfigUpdate("4.3.1", config, env); });
  std::thread b([&] { PreviewConfigUpdate("4.3.2", config, env); });
  // Both threads must be finished before the flag is read without the mutex and before the locals
  // they captured by reference go out of scope.
  a.join();
  b.join();
  EXPECT_TRUE(together) << "a preview held another up";
}

// A restore's servers: the change's run, the set each item is in, what the set lacks on each server.
struct FakeSet {
  std::string path = "/var/backups/vorn-ipchange/20260315T102233.123Z";
  std::map<std::string, std::string> setOf;    // item -> its set, when not `path`
  std::map<std::string, std::string> missing;  // host -> the check's lines
  // When false, the lookup of the change's run answers status 3, which stands for no set at all.
  bool found = true;
  // Commands are told apart by fragments of their text: the lookup of the run, the check of the
  // items, and everything else taken as a restore that worked. The member hides the free function
  // of the same name, hence the qualified calls.
  ssh::CommandResult answer(const Sent& run) {
    if (contains(run.sent, "|| exit 3"))
      return found ? ::vorn::ipchange::answer(0, "run-7\n") : failedWith(3, "", "");
    if (contains(run.sent, "case $k in")) {
      // the items the line asks for ("f:1.2/config.ini", "sql:1.8/backdb.sql:cluster,..."), each found
      // in its set unless the server lacks it
      std::string out = missing[run.host];
      // Words of the form kind, colon, item are picked out, and the other arguments are skipped.
      // "sql:1.8/backdb.sql:cluster" loses its kind and then its tables, which leaves
      // "1.8/backdb.sql".
      for (auto word : splitOn(run.sent, " ")) {
        auto colon = word.find(':');
        if (colon == std::string_view::npos ||
            (word.substr(0, colon) != "f" && word.substr(0, colon) != "d" && word.substr(0, colon) != "sql"))
          continue;
        std::string item(word.substr(colon + 1));
        item = item.substr(0, item.find(':'));
        // The output starts with the lines of what is missing, so an item already named there is
        // not also reported as found. It also keeps an item that was asked for twice to one line.
        if (contains(out, item)) continue;
        out += "=" + item + " " + (setOf.contains(item) ? setOf[item] : path) + "\n";
      }
      return ::vorn::ipchange::answer(0, out);
    }
    return ::vorn::ipchange::answer(0, "已恢复\n");
  }
};

// The check covers all servers before the first write, since a restore from half a set would leave
// old and new addresses side by side.
TEST(IPChangeRestore, AnIncompleteSetIsRefusedAsAWholeNamingWhatIsMissing) {
  Servers servers;
  FakeSet set;
  set.missing["198.51.100.11"] = set.path + "/1.3/config.ini\n";
  set.missing["198.51.100.10"] = set.path + "/1.8/backdb.sql (server_info)\n";
  servers.answer = [&](const Sent& run) { return set.answer(run); };
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();
  auto info = FindBackupSet(config, env);
  ASSERT_TRUE(info) << info.error().text();
  // The time is read from the set's folder name: 20260315T102233.123Z becomes
  // 2026-03-15T10:22:33.123Z.
  EXPECT_EQ(info->Time, "2026-03-15T10:22:33.123Z");
  // Each line from a server gets that server's name in front, so that equal paths on different
  // servers can be told apart.
  EXPECT_EQ(info->Missing, (std::vector<std::string>{"CM: " + set.path + "/1.8/backdb.sql (server_info)",
                                                     "SBC: " + set.path + "/1.3/config.ini"}));
  servers.runs.clear();
  auto results = RestoreFromBackup(config, env);
  // All eight rows fail, also those of the Proxy, whose item is complete, and each one names
  // everything that is missing.
  ASSERT_EQ(results.size(), 8u);
  for (const auto& r : results) {
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, "备份集不完整");
    EXPECT_TRUE(contains(r.Error, "SBC: " + set.path + "/1.3/config.ini")) << r.Error;
    EXPECT_TRUE(contains(r.Error, "CM: " + set.path + "/1.8/backdb.sql (server_info)")) << r.Error;
  }
  for (const auto& run : servers.runs) EXPECT_FALSE(contains(run.sent, "put ")) << "nothing written";
  // no set of this change at all
  set.found = false;
  auto none = FindBackupSet(config, env);
  ASSERT_FALSE(none);
  EXPECT_TRUE(contains(none.error().text(), "no backup set of this change")) << none.error().text();
  // A single step goes through the same check and is refused with the same message as the whole
  // restore.
  EXPECT_EQ(ExecuteRestoreStep("9.2", config, env).Message, "备份集不完整");
}

TEST(IPChangeRestore, EveryRowPutsItsItemBackFromTheSetOnItsServerAFailedOneStopsNoOther) {
  Servers servers;
  FakeSet set;
  // a copy made by a call of its own: restored from its own set
  const std::string other = "/var/backups/vorn-ipchange/20260315T102000.001Z";
  // One item points to an older set, as happens when its backup was run again or alone. The second
  // row must follow it while the others stay with the main set.
  set.setOf["1.2/config.ini"] = other;
  servers.answer = [&](const Sent& run) { return set.answer(run); };
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();
  config.MySQLPassword = "root'pw";
  auto results = RestoreFromBackup(config, env);
  ASSERT_EQ(results.size(), 8u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"198.51.100.10", "1.1/clusters /home/clusters"},
      {"198.51.100.10", "1.2/config.ini /home/env/config.ini"},
      {"198.51.100.11", "1.3/config.ini /home/env/config.ini"},
      {"198.51.100.12", "1.4/config.ini /home/env/config.ini"},
      {"198.51.100.10", "1.5/profile /etc/profile"},
      {"198.51.100.10", "1.6/dm.conf /qvdata/server/cmenv/nginx/conf/vhosts/dm.conf"},
      {"198.51.100.10", "1.7/broker.conf /qvdata/server/cmenv/rocketmq/conf/broker.conf"},
      {"198.51.100.10", "cluster cluster_server_node cluster_domain_setting server_info"},
  };
  std::vector<Sent> rows;
  for (const auto& run : servers.runs) {
    // the run is looked up once, then the items on each server in it
    if (contains(run.sent, "case $k in")) {
      EXPECT_TRUE(contains(run.sent, " run-7 ")) << run.sent;
    }
    // The check can name the same folder as the restores, so it is left out by its "case $k in".
    // What remains is one command per row, in the order of the results.
    if (contains(run.sent, " vorn-restore /var/backups/vorn-ipchange/") && !contains(run.sent, "case $k in"))
      rows.push_back(run);
  }
  ASSERT_EQ(rows.size(), 8u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(results[i].Success) << results[i].StepID << results[i].Error;
    EXPECT_EQ(rows[i].host, want[i].first) << results[i].StepID;
    EXPECT_TRUE(rows[i].sent.ends_with(want[i].second)) << rows[i].sent;
    // Index 1 is step 9.2, the one whose item lies in the other set.
    EXPECT_TRUE(contains(rows[i].sent, " vorn-restore " + (i == 1 ? other : set.path) + " ")) << rows[i].sent;
  }
  EXPECT_EQ(results[7].StepID, "9.8");
  // the tables: this cluster's rows, by the addresses the database phase reads them by
  EXPECT_TRUE(contains(rows[7].sent, "1.8/backdb.sql /qvdata/server/cmenv/mysql/bin/mysql ")) << rows[7].sent;
  EXPECT_TRUE(contains(rows[7].sent, "SET NAMES utf8mb4")) << rows[7].sent;
  for (const std::string& address : {config.InternalIPs.SBC, config.OldIPs.SBC, config.OldIPs.CM})
    EXPECT_TRUE(contains(rows[7].sent, "'" + address + "'")) << address;
  // As with the preview, the login must not appear among the command's arguments.
  EXPECT_FALSE(contains(rows[7].sent, "root'pw"));
  EXPECT_TRUE(contains(rows[7].input, "user=\"root\"")) << "the login on standard input: " << rows[7].input;

  // a row that fails fails alone; the rows after it still run
  servers.runs.clear();
  servers.answer = [&](const Sent& run) {
    // The spaces on both sides matter. The check asks for the item as "f:1.3/config.ini", which
    // does not match, so the set still counts as complete and only the restore of step 9.3 fails.
    if (contains(run.sent, " 1.3/config.ini ")) return failedWith(1, "", "cmp failed");
    return set.answer(run);
  };
  results = RestoreFromBackup(config, env);
  ASSERT_EQ(results.size(), 8u);
  for (const auto& r : results) EXPECT_EQ(r.Success, r.StepID != "9.3") << r.StepID;
  EXPECT_EQ(results[2].Message, "恢复失败");
}

}  // namespace
}  // namespace vorn::ipchange
