// The configuration files' substitutions (run here, on any bytes), their groups and sub-steps, the
// database statements and group, and the tables' own lines.
#include "ipchange_fakes.hpp"

namespace vorn::ipchange {
namespace {

using namespace fake;

// Each case is sent through the preview line, the shell substitution and the program's
// replaceWholeAddress, and the three must agree on the count, the last two also on the resulting
// text. A rule changed in one place alone therefore fails here.
TEST(IPChangeConfigFiles, AnOldAddressIsReplacedOnlyWhereItStandsAsAWholeAddress) {
  testing::TempDir tmp("vorn-subst");
  const std::string dir = tmp.path;
  // The cases pin down what ends an address. A digit on either side, a dot before it, or a dot and
  // a digit after it makes it part of something longer, so 198.51.100.11.5 stays. A dot before a
  // line break is plain punctuation, so "198.51.100.11." is replaced, and the third case counts 3.
  // The dots inside the address are literal: 198x51x100x11 does not match.
  struct Case {
    std::string before, after;
    int count;
  } cases[] = {
      {"public_ip=198.51.100.11 #ip\n", "public_ip=198.51.100.21 #ip\n", 1},
      {"backup=198.51.100.110\nnet=198.51.100.11.5\nx=1198.51.100.11\n",
       "backup=198.51.100.110\nnet=198.51.100.11.5\nx=1198.51.100.11\n", 0},
      {"198.51.100.11,198.51.100.11 198.51.100.11.\n", "198.51.100.21,198.51.100.21 198.51.100.21.\n", 3},
      {"listen 198.51.100.11:80; a=198x51x100x11\n", "listen 198.51.100.21:80; a=198x51x100x11\n", 1},
      {"no address here", "no address here", 0},
      {"198.51.100.11", "198.51.100.21", 1},
      {"x.198.51.100.11,198.51.100.1,198.51.100.111.2", "x.198.51.100.11,198.51.100.1,198.51.100.111.2", 0},
  };
  for (const auto& c : cases) {
    // The step is given the link while the checks read the real file, so a rewrite that put a new
    // file in the link's place would leave real.ini with its old text.
    std::string file = dir + "/real.ini", link = dir + "/config.ini";
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before a command reads them. Binary mode keeps them exactly as written.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.before;
    // create_symlink fails on a name that exists, so the link of the previous case goes first. On
    // the first pass there is none, and remove simply returns false.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(file, link);
    ConfigUpdateStep step{"4.3.1", "n", "SBC", link, "198.51.100.11", "198.51.100.21", ""};
    // the preview counts by the same rule and writes nothing
    const ConfigUpdateStep* pairs[] = {&step};
    testing::ExecOutput preview = runHere(*substitutionPreview(link, pairs));
    EXPECT_EQ(preview.status, 0) << preview.output;
    // The preview starts with the count even when it is zero: "no address here" must give "@ 0".
    EXPECT_TRUE(preview.output.starts_with(fmt::format("@ {}\n", c.count))) << c.before << preview.output;
    EXPECT_EQ(readAll(file), c.before);
    auto line = substitution(step);
    ASSERT_TRUE(line) << line.error().text();
    testing::ExecOutput r = runHere(*line);
    // A file without the address is a success too: it exits 0 and reports 0 replacements. A
    // failure status is for a file that cannot be handled, like the missing one below.
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readAll(file), c.after) << c.before;
    EXPECT_EQ(r.output, fmt::format("替换 {} 处: {}\n", c.count, link)) << c.before;
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link stays a link";
    // the database phase computes its values by the same rule
    Replaced same = replaceWholeAddress(c.before, "198.51.100.11", "198.51.100.21");
    EXPECT_EQ(same.text, c.after) << c.before;
    EXPECT_EQ(same.count, static_cast<size_t>(c.count)) << c.before;
  }
  // a file that is not there fails; an address that stays is no change at all
  ConfigUpdateStep missing{"4.3.1", "n", "SBC", dir + "/none.ini", "198.51.100.11", "198.51.100.21", ""};
  // The line itself can be built, since both addresses are valid; the missing file shows up as a
  // nonzero exit status when it runs.
  EXPECT_NE(runHere(*substitution(missing)).status, 0);
  ConfigUpdateStep same{"4.3.1", "n", "SBC", dir + "/real.ini", "198.51.100.11", "198.51.100.11", ""};
  EXPECT_EQ(runHere(*substitution(same)).status, 0);
  // values that are not addresses never make a line
  for (const char* bad : {"", "198.51.100.1/24", "1.2.3.4'; rm -rf /tmp/x; '"}) {
    // An empty value, a network with its prefix length and a text that closes the shell's quote
    // are all refused while the line is built. The test looks at the result and runs nothing.
    ConfigUpdateStep s{"4.3.1", "n", "SBC", dir + "/real.ini", bad, "198.51.100.21", ""};
    EXPECT_FALSE(substitution(s)) << bad;
  }
}

// Bytes as C would write them, for a failure's message.
std::string escaped(std::string_view text) {
  std::string out;
  // The unsigned type matters for bytes from 0x80 up: where char is signed, 0xff would be
  // negative, fall under 0x20 and be formatted as a negative number instead of ff. A line break
  // comes out as \x0a; a backslash is printable and stays single, so the text is for reading and
  // cannot be turned back reliably.
  for (unsigned char c : text)
    out += (c >= 0x20 && c < 0x7f) ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
  return out;
}

// The files' rule (the shell's, on the server) and the rows' rule (the program's) are one rule:
// random texts of address pieces, separators and bytes that are not UTF-8 (NUL and line breaks
// among them), rewritten in a UTF-8 locale as a server would run it, give what the program gives.
TEST(IPChangeConfigFiles, TheFilesRuleIsTheProgramsRuleOnAnyBytes) {
  testing::TempDir tmp("vorn-subst-fuzz");
  const std::string file = (tmp.path / "config.ini").string();
  const std::string pieces[] = {"198.51.100.11",
                                "198.51.100.1",
                                "98.51.100.11",
                                "1",
                                "0",
                                ".",
                                ".",
                                ",",
                                " ",
                                "\n",
                                "=",
                                "a",
                                "\xe4\xb8\xad",
                                "\xff",
                                "\x80",
                                "\xc3",
                                std::string(1, '\0')};
  // A fixed seed, used with plain remainders rather than a library distribution, yields the same
  // 300 texts on every run and platform, so a failure can be repeated.
  std::mt19937 random(20270104);
  ConfigUpdateStep step{"4.3.1", "n", "SBC", file, "198.51.100.11", "198.51.100.21", ""};
  // The line names the file and the two addresses but not the content, so it is built once and
  // reused for every text.
  auto line = substitution(step);
  ASSERT_TRUE(line) << line.error().text();
  // In a UTF-8 locale, text tools may treat bytes such as \xff or a lone \xc3 as invalid
  // characters and match differently. The line has to give the same bytes in spite of the locale
  // set around it.
  const std::string utf8 = "LC_ALL=C.UTF-8 " + line->sent();
  for (int i = 0; i < 300; ++i) {
    std::string text;
    // The countdown includes zero, so a remainder of 0 to 11 gives 1 to 12 pieces. No piece is
    // empty, so neither is the text.
    for (int n = static_cast<int>(random() % 12); n >= 0; --n) text += pieces[random() % std::size(pieces)];
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    Replaced want = replaceWholeAddress(text, step.OldVal, step.NewVal);
    testing::ExecOutput r = testing::runLocal(utf8);
    // The assertions end the test at the first difference, which leaves the offending text's
    // result in the file and keeps one broken rule from reporting up to 300 times.
    ASSERT_EQ(r.status, 0) << escaped(text) << r.output;
    ASSERT_EQ(readAll(file), want.text) << escaped(text);
    // The count is compared as well, since a wrong count could go with a correct text.
    ASSERT_EQ(r.output, fmt::format("替换 {} 处: {}\n", want.count, file)) << escaped(text);
  }
}

TEST(IPChangeConfigFiles, GroupsAndSubStepsReportLikeTheCatalogueSays) {
  Servers servers;
  // The fake answers a listing with the cluster name c1 and anything else with a substitution
  // report. The second test comes later so that it overrides the first. The listed name is what
  // must turn up in the path of the group's last command.
  servers.answer = [](const Sent& run) {
    ssh::CommandResult r;
    r.exitStatus = 0;
    r.output = contains(run.sent, "sudo ls -1 /home/clusters/") ? "c1\n" : "替换 1 处: f\n";
    if (contains(run.sent, "clusters c1")) r.output = "c1\n";
    return r;
  };
  Environment env = servers.env();
  IPChangeConfig cfg = goodConfig();
  // A two-part ID runs a group and a three-part ID one sub-step. The group's output puts each
  // sub-step's ID and outcome above what its server printed.
  StepResult group = ExecuteConfigUpdate("4.2", cfg, env);
  EXPECT_TRUE(group.Success) << group.Output;
  EXPECT_EQ(group.Name, "更新 Cluster 配置文件");
  EXPECT_EQ(group.Server, "CM");
  EXPECT_EQ(group.Command, "更新 Cluster 配置文件 (4 个配置文件)");
  EXPECT_EQ(group.Message, "完成 4/4 个配置更新");
  EXPECT_TRUE(contains(group.Output, "[4.2.1] 成功\n替换 1 处: f\n[4.2.2] 成功\n")) << group.Output;
  EXPECT_TRUE(contains(servers.runs.back().sent, "/home/clusters/c1/c1-proxy-a-1.ini"))
      << servers.runs.back().sent;

  StepResult one = ExecuteConfigUpdate("4.3.2", cfg, env);
  EXPECT_EQ(one.Server, "SBC");
  EXPECT_EQ(one.Message, "配置更新成功");
  // The SBC is still reached at its old address; the new one appears only as the replacement
  // value.
  EXPECT_EQ(servers.runs.back().host, "198.51.100.11");
  ConfigUpdateStep sbc{"4.3.2", "", "SBC", "/home/env/config.ini", "198.51.100.11", "198.51.100.21", ""};
  // The expected step has an empty name, yet its command must be equal: the name does not enter
  // the line.
  EXPECT_EQ(one.Command, substitution(sbc)->shown());
  // 4.5 belongs to ExecuteDatabaseUpdate and is unknown here. An unknown ID is told by Message
  // alone; Error stays empty, so a caller cannot rely on Error to notice it.
  for (const char* unknown : {"4.5", "4.6", "4.1.8"}) {
    StepResult r = ExecuteConfigUpdate(unknown, cfg, env);
    EXPECT_EQ(r.Message, "步骤不存在") << unknown;
    EXPECT_EQ(r.Error, "");
  }
  // This stays set for the rest of the test, so the Proxy's sub-steps also fail in the full run
  // below.
  servers.unreachable = {"198.51.100.12"};
  StepResult proxy = ExecuteConfigUpdate("4.4", cfg, env);
  EXPECT_FALSE(proxy.Success);
  EXPECT_EQ(proxy.Message, "完成 0/2 个配置更新");
  // The output carries the sub-step's ID and a shortened cause, while Error keeps the dial error
  // in full.
  EXPECT_TRUE(contains(proxy.Output, "[4.4.1] SSH 连接失败: failed to dial")) << proxy.Output;
  EXPECT_EQ(proxy.Error, "failed to dial: connection refused");

  std::vector<StepResult> all;
  auto events = stepEvents([&] { all = UpdateAllConfigs(cfg, env); });
  // The 4.2 group has 4 sub-steps and 4.4 has 2, as seen above, which leaves 9 for 4.1 and 4.3.
  // The size is asserted before front, back and the indexes below rely on it.
  ASSERT_EQ(all.size(), 15u);
  EXPECT_EQ(all.front().StepID, "4.1.1");
  EXPECT_EQ(all.back().StepID, "4.4.2");
  // the declared step events: each sub-step as it starts and as it ended
  ASSERT_EQ(events.size(), 30u);
  // Sub-step i owns events 2i and 2i+1, so one must have ended before the next starts. The failing
  // Proxy steps still get both events.
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(events[2 * i], all[i].StepID + " " + all[i].Name + " running");
    EXPECT_EQ(events[2 * i + 1], all[i].StepID + " " + all[i].Name + (all[i].Success ? " done" : " failed"));
  }
  EXPECT_EQ(events.back(), "4.4.2 " + all.back().Name + " failed") << "the Proxy is unreachable";
  // Connections are balanced over the whole test, the failed dials included.
  EXPECT_EQ(servers.opened, servers.closed);
}

TEST(IPChangeDatabase, EachStepReadsOnlyThisClustersRowsAndChangesEachByItsKeyAndOldValue) {
  IPChangeConfig cfg = goodConfig();
  auto steps = databaseSteps();
  ASSERT_EQ(steps.size(), 8u);
  // Values are read as HEX, so a tab or line break inside one cannot be taken for a column or row
  // border in the client's output. 4.5.8 deletes rows by key and needs no value, hence the empty
  // string in its place.
  const std::map<std::string, std::string> reads = {
      {"4.5.1",
       "SELECT id, HEX(public_ip) FROM qv_dm.cluster WHERE intranet_ip='198.18.0.11' AND "
       "public_ip='198.51.100.11';"},
      {"4.5.2", "SELECT id, HEX(domains) FROM qv_dm.cluster_server_node WHERE ip='198.18.0.11';"},
      {"4.5.3", "SELECT id, HEX(domains) FROM qv_dm.cluster_server_node WHERE ip='198.18.0.12';"},
      {"4.5.4", "SELECT id, HEX(domains) FROM qv_dm.cluster_server_node WHERE ip='198.18.0.20';"},
      {"4.5.5",
       "SELECT id, HEX(ip) FROM qv_dm.cluster_domain_setting WHERE domain_mark='sbc' AND "
       "ip='198.51.100.11';"},
      {"4.5.6",
       "SELECT id, HEX(ip) FROM qv_dm.cluster_domain_setting WHERE domain_mark='proxy' AND "
       "ip='198.51.100.12';"},
      {"4.5.7",
       "SELECT id, HEX(ip) FROM qv_dm.cluster_domain_setting WHERE domain_mark='orv' AND "
       "ip='198.51.100.10';"},
      {"4.5.8", "SELECT id, '' FROM qv_dm.server_info;"},
  };
  for (const auto& row : steps) {
    EXPECT_EQ(BuildSQL(row, cfg), reads.at(std::string(row.ID))) << row.ID;
    EXPECT_EQ(row.NeedsDump, row.ID == "4.5.8") << row.ID;
  }
  // the new values: whole addresses only, the Hub's row gets the SBC's
  const std::string near = "198.51.100.11,198.51.100.110,198.51.100.11.5,1198.51.100.11,sbc.example";
  // Of the five entries only the first is the whole old address; the others merely contain it and
  // must come back unchanged.
  EXPECT_EQ(steps[1].Change(near, cfg),
            "198.51.100.21,198.51.100.110,198.51.100.11.5,1198.51.100.11,sbc.example");
  EXPECT_EQ(steps[3].Change("hub.example,198.51.100.11", cfg), "hub.example,198.51.100.21");
  // No match gives nullopt rather than the same text, which lets the caller tell a row without
  // work from one to update.
  EXPECT_EQ(steps[2].Change("198.51.100.120,proxy.example", cfg), std::nullopt) << "nothing to change";
  EXPECT_EQ(steps[0].Change("198.51.100.11", cfg), "198.51.100.21");
  EXPECT_EQ(steps[6].Change("198.51.100.10", cfg), "198.51.100.20");
  // one row by its key, the value read as the condition; every value a literal
  DatabaseRow found{3, "a'b\\", "198.51.100.21"};
  EXPECT_EQ(
      steps[1].Statement(steps[1], found)->sent(),
      "UPDATE qv_dm.cluster_server_node SET domains='198.51.100.21' WHERE id=3 AND domains='a''b\\\\';");
  EXPECT_EQ(steps[7].Statement(steps[7], DatabaseRow{11, "", ""})->sent(),
            "DELETE FROM qv_dm.server_info WHERE id=11;");
  // A quote or backslash in a configured address must stay inside its literal and not end it.
  cfg.InternalIPs.SBC = "x' OR 1=1 -- \\";
  EXPECT_EQ(BuildSQL(steps[0], cfg),
            "SELECT id, HEX(public_ip) FROM qv_dm.cluster WHERE intranet_ip='x'' OR 1=1 -- \\\\' AND "
            "public_ip='198.51.100.11';");
  DatabaseUpdateStep other = steps[0];
  other.ID = "4.5.9";
  // Without a Select function, BuildSQL returns an empty text instead of calling through the null
  // pointer.
  other.Select = nullptr;
  EXPECT_EQ(BuildSQL(other, cfg), "");
}

// A row's builder gets the row: what the table says is what runs, and an edited row runs edited.
TEST(IPChangeTables, EveryRowBuildsItsOwnLineFromWhatItSays) {
  IPChangeConfig cfg = goodConfig();
  DatabaseUpdateStep edited = databaseSteps()[4];
  edited.SelectTemplate = "SELECT id, HEX(ip) FROM qv_dm.t WHERE ip={};";
  EXPECT_EQ(BuildSQL(edited, cfg), "SELECT id, HEX(ip) FROM qv_dm.t WHERE ip='198.51.100.11';");
  // The placeholders are filled in the order new value, key, old value: the row {4, "o", "n"}
  // gives ip='n', k=4 and ip='o'.
  edited.SQLTemplate = "UPDATE qv_dm.t SET ip={} WHERE k={} AND ip={};";
  EXPECT_EQ(edited.Statement(edited, DatabaseRow{4, "o", "n"})->sent(),
            "UPDATE qv_dm.t SET ip='n' WHERE k=4 AND ip='o';");
  // This row has an address to filter by. Without a placeholder for it the query would read the
  // whole table, so nothing is built.
  edited.SelectTemplate = "SELECT id, ip FROM qv_dm.t;";
  EXPECT_EQ(BuildSQL(edited, cfg), "") << "a template that leaves a value out builds nothing";

  // backups: the row's own identifier, then its file and copy
  Servers servers;
  Environment env = servers.env();
  StepInput input(cfg, env);
  // every step names the change in its folder, the dump's beside the dump
  const std::string change =
      "'cluster= old=198.51.100.10,198.51.100.11,198.51.100.12 "
      "new=198.51.100.20,198.51.100.21,198.51.100.22'";
  // What differs between the rows is the part after the ID: 1.1 has no file, 1.8 gives just the
  // dump program, and the others give a file and its copy.
  const std::map<std::string, std::string> backups = {
      {"1.1", "1.1 " + change},
      {"1.2", "1.2 /home/env/config.ini /tmp/cm_config.ini " + change},
      {"1.3", "1.3 /home/env/config.ini /tmp/sbc_config.ini " + change},
      {"1.4", "1.4 /home/env/config.ini /tmp/proxy_config.ini " + change},
      {"1.5", "1.5 /etc/profile /tmp/profile.bak " + change},
      {"1.6", "1.6 /qvdata/server/cmenv/nginx/conf/vhosts/dm.conf /tmp/dm.conf.bak " + change},
      {"1.7", "1.7 /qvdata/server/cmenv/rocketmq/conf/broker.conf /tmp/broker.conf.bak " + change},
      {"1.8", "1.8 /qvdata/server/cmenv/mysql/bin/mysqldump " + change},
  };
  // A backup row added to the table must also get its expected line here.
  ASSERT_EQ(backupSteps().size(), backups.size());
  for (const auto& row : backupSteps()) {
    auto line = row.Command(row, input);
    ASSERT_TRUE(line) << row.ID << ": " << line.error().text();
    EXPECT_TRUE(line->line.shown().ends_with(" vorn-backup " + input.backupSet + " " +
                                             backups.at(std::string(row.ID))))
        << line->line.shown();
  }
  // With only the ID changed, the line must change with it, which shows that the builder takes the
  // ID from the row it is handed.
  TableStep moved = backupSteps()[1];
  moved.ID = "1.9";
  EXPECT_TRUE(moved.Command(moved, input)
                  ->line.shown()
                  .ends_with(" 1.9 /home/env/config.ini /tmp/cm_config.ini " + change));

  // restarts: the row's command, in the foreground or detached into the row's log file
  for (const auto& row : GetRestartSteps()) {
    // A row without a server has a null Line, so it must be skipped before the call below.
    if (row.Server.empty()) {
      EXPECT_EQ(row.Line, nullptr) << row.ID << " only waits";
      continue;
    }
    auto line = row.Line(row);
    ASSERT_TRUE(line) << row.ID << ": " << line.error().text();
    if (row.LogFile.empty()) {
      EXPECT_TRUE(line->line.shown().ends_with(" vorn-restart " + std::string(row.Command)))
          << line->line.shown();
      EXPECT_EQ(line->input, "");
    } else {
      // A detached row sends its whole script on standard input. The leading "set --" makes the
      // log file and the command the script's positional parameters, so the login shell has no
      // chance to expand them.
      EXPECT_EQ(line->line.sent(), "sudo -i bash -s") << "no value through the login shell";
      EXPECT_TRUE(line->input.starts_with(fmt::format("set -- {} '{}'\n", row.LogFile, row.Command)))
          << line->input;
      EXPECT_TRUE(contains(line->input, "vorn-cluster-pair")) << "the script on standard input";
    }
  }
  // The index must name a row with a server, as Line is null on the others. A plain path comes out
  // without quotes, unlike the table's own detached commands, which are expected in quotes above.
  RestartStep other = GetRestartSteps()[7];
  other.Command = "/home/env/restart_all.sh";
  other.LogFile = "/tmp/other.log";
  EXPECT_TRUE(other.Line(other)->input.starts_with("set -- /tmp/other.log /home/env/restart_all.sh\n"));
}

// One FakeDatabase serves five situations in turn: success, a table without transactions, a failed
// statement, a lost connection and a missing dump. Its fields keep their values until they are set
// again, so the order of the sections matters.
TEST(IPChangeDatabase, TheGroupComputesEveryValueRunsAsOneTransactionAndEmptiesServerInfoOnlyAfterADump) {
  Servers servers;
  FakeDatabase db;
  servers.answer = [&](const Sent& run) { return db.answer(run); };
  Environment env = servers.env("root pw");
  IPChangeConfig cfg = goodConfig();
  // The apostrophe tests the quoting: the password must arrive inside double quotes in the option
  // file that the client reads from standard input.
  cfg.MySQLPassword = "root'pw";
  StepResult g = ExecuteDatabaseUpdate("4.5", cfg, env);
  EXPECT_TRUE(g.Success) << g.Output;
  EXPECT_EQ(g.Message, "完成 8/8 个数据库更新");
  EXPECT_EQ(g.Command, "批量数据库更新 (8 个 SQL)");
  EXPECT_EQ(
      g.Output,
      "备份: /var/backups/vorn-ipchange/s/1.8/backdb.sql\n[4.5.1] 成功\n更新 1 行\n[4.5.2] 成功\n更新 1 "
      "行\n[4.5.3] 成功\n更新 1 行\n[4.5.4] 成功\n更新 1 行\n[4.5.5] 成功\n更新 1 行\n[4.5.6] 成功\n更新 1 "
      "行\n[4.5.7] 成功\n更新 1 行\n[4.5.8] 成功\n更新 2 行\n");
  // The transaction is the group's last command. The reference points into the recorded runs, so
  // it is used up before the next call adds more.
  const Sent& sql = servers.runs.back();
  // The SQL travels inside a single-quoted shell argument, so every quote in it appears as '\'' in
  // the sent text.
  for (const char* part :
       {"START TRANSACTION;", "COMMIT;",
        "UPDATE qv_dm.cluster_server_node SET "
        "domains='\\''198.51.100.21,198.51.100.110,198.51.100.11.5,1198.51."
        "100.11,sbc.example'\\'' WHERE id=3 AND "
        "domains='\\''198.51.100.11,198.51.100.110,198.51.100.11.5,1198."
        "51.100.11,sbc.example'\\'';",
        "UPDATE qv_dm.cluster_server_node SET domains='\\''198.51.100.21,hub.example'\\'' WHERE id=5",
        "UPDATE qv_dm.cluster SET public_ip='\\''198.51.100.21'\\'' WHERE id=1 AND "
        "public_ip='\\''198.51.100.11'\\'';",
        "DELETE FROM qv_dm.server_info WHERE id=12;", "--defaults-extra-file=/dev/stdin"})
    EXPECT_TRUE(contains(sql.sent, part)) << part << "\n" << sql.sent;
  // The space after the number keeps id=2 from also matching a key such as 20.
  EXPECT_FALSE(contains(sql.sent, "WHERE id=2 ")) << "a longer address is not this one";
  EXPECT_FALSE(contains(sql.sent, "WHERE id=6 ")) << "a NULL holds no address";
  for (const auto& run : servers.runs) {
    std::string upper = run.sent;
    // The copy in upper case finds the word in any spelling. Addresses are compared by the
    // program, so no statement may leave that to a pattern in the database.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(contains(upper, "REGEXP")) << run.sent;
    if (contains(run.sent, "vorn-dump-check")) {
      EXPECT_TRUE(contains(run.sent,
                           "'cluster= old=198.51.100.10,198.51.100.11,198.51.100.12 "
                           "new=198.51.100.20,198.51.100.21,198.51.100.22'"))
          << "the dump of this change is looked for: " << run.sent;
    }
  }
  EXPECT_FALSE(contains(sql.sent, "root'pw")) << "the password goes on standard input";
  EXPECT_TRUE(contains(sql.input, "password=\"root'pw\"")) << sql.input;
  EXPECT_FALSE(contains(g.Output + g.Command + g.Error, "root'pw"));

  // a table that keeps no transaction is named before anything runs, its rows one by one
  db.engine = "MyISAM";
  StepResult myisam = ExecuteDatabaseUpdate("4.5", cfg, env);
  EXPECT_TRUE(myisam.Success) << myisam.Output;
  EXPECT_TRUE(myisam.Output.starts_with("⚠ 表 cluster_domain_setting 的存储引擎为 MyISAM，不支持事务"))
      << myisam.Output;
  EXPECT_TRUE(contains(myisam.Output, "[4.5.5] 成功\n更新 1 行\n行 7: 已更新\n[4.5.6]")) << myisam.Output;
  StepResult single = ExecuteDatabaseUpdate("4.5.6", cfg, env);
  EXPECT_TRUE(contains(single.Output, "MyISAM")) << single.Output;
  EXPECT_TRUE(
      contains(single.Command, "UPDATE qv_dm.cluster_domain_setting SET ip='198.51.100.22' WHERE id=8"))
      << single.Command;
  // Set back so that the next two failures hit the single transaction and not the row-by-row path.
  db.engine = "InnoDB";

  // a failed statement: the rows are read again on the same connection and each statement says
  // what its rows hold
  db.transaction = [] {
    // Two statements had already reported when the third failed. They still count as not done,
    // because the transaction never committed: the result is 0/8.
    return failedWith(1, "4.5.1\t1\t1\n4.5.2\t3\t1\n", "ERROR 1146 (42S02) at line 1: Table doesn't exist");
  };
  // The counter runs over the whole test, so the difference is what tells how many connections
  // this call opened.
  int opened = servers.opened;
  StepResult f = ExecuteDatabaseUpdate("4.5", cfg, env);
  EXPECT_FALSE(f.Success);
  EXPECT_EQ(servers.opened, opened + 1);
  EXPECT_EQ(f.Message, "完成 0/8 个数据库更新");
  EXPECT_TRUE(contains(f.Output, "[4.5.3] 失败: ")) << f.Output;
  EXPECT_TRUE(contains(
      f.Output, "执行后各语句的行:\n[4.5.1] 未改动 (1 行与执行前相同)\n[4.5.2] 未改动 (1 行与执行前相同)\n"))
      << f.Output;
  EXPECT_TRUE(contains(f.Output, "[4.5.8] 未改动 (2 行与执行前相同)\n")) << f.Output;
  // The report may state what the rows hold after the failure, but must not claim a rollback that
  // it has not observed.
  EXPECT_FALSE(contains(f.Output, "已回滚")) << "said without looking";

  // the connection lost: a fresh one ends the group's session if it still runs, then reads
  db.transaction = [] { return ssh::CommandResult::connectionError(Error("connection lost")); };
  // The fake reports this as the session still at work, and the KILL below must name it. A session
  // that outlives its connection could commit after the rows were read and make the report wrong.
  db.holder = "42";
  // Each line is a key, a tab and the value in HEX. 4.5.1 holds the new value, 4.5.2 a value that
  // is neither old nor new, and 4.5.8 has one of its two rows left. Steps not listed read as
  // before.
  db.after = {{"4.5.1", "1\t" + hex("198.51.100.21") + "\n"},
              {"4.5.2", "3\t" + hex("changed by someone") + "\n"},
              {"4.5.8", "12\t\n"}};
  opened = servers.opened;
  StepResult lost = ExecuteDatabaseUpdate("4.5", cfg, env);
  EXPECT_EQ(servers.opened, opened + 2) << "the group's connection and a fresh one";
  EXPECT_FALSE(lost.Success);
  // Only 4.5.1 is complete. The half-emptied 4.5.8 and the foreign value in 4.5.2 do not count.
  EXPECT_EQ(lost.Message, "完成 1/8 个数据库更新");
  EXPECT_EQ(lost.Error, "connection lost");
  EXPECT_TRUE(
      lost.Output.starts_with("备份: /var/backups/vorn-ipchange/s/1.8/backdb.sql\n执行中断: connection "
                              "lost\n"))
      << lost.Output;
  for (const char* line :
       {"[4.5.1] 已改动 (1 行)\n", "[4.5.2] 部分改动 (已改动 0/1 行, 1 行既非原值也非新值)\n",
        "[4.5.3] 未改动 (1 行与执行前相同)\n", "[4.5.8] 部分改动 (已改动 1/2 行)\n"})
    EXPECT_TRUE(contains(lost.Output, line)) << line << "\n" << lost.Output;
  bool killed = false;
  for (const auto& run : servers.runs) killed = killed || contains(run.sent, "KILL 42;");
  EXPECT_TRUE(killed) << "the group's own session is ended before its rows are read";

  // no dump of this change: nothing runs
  db.dump = false;
  // The wrapper checks at the moment of sending, so a transaction started without a dump fails the
  // test even if the final result looks right.
  servers.answer = [&](const Sent& run) {
    EXPECT_FALSE(contains(run.sent, "START TRANSACTION")) << "the statements ran without a dump";
    return db.answer(run);
  };
  StepResult none = ExecuteDatabaseUpdate("4.5", cfg, env);
  EXPECT_FALSE(none.Success);
  EXPECT_TRUE(contains(none.Error, "no database dump of this change")) << none.Error;
  EXPECT_TRUE(contains(none.Output, "未执行任何 SQL")) << none.Output;
  // The sub-step that empties server_info is refused on its own as well, not just as part of the
  // group.
  StepResult noDump = ExecuteDatabaseUpdate("4.5.8", cfg, env);
  EXPECT_FALSE(noDump.Success);
  EXPECT_EQ(noDump.Message, "数据库更新失败");
  // The trailing dot makes this neither the group nor a sub-step; IDs must match in full.
  StepResult unknown = ExecuteDatabaseUpdate("4.5.", cfg, env);
  EXPECT_EQ(unknown.Message, "步骤不存在");
  EXPECT_EQ(unknown.Name, "");
  // The balance also holds after the failed statement, the lost connection and the refused runs.
  EXPECT_EQ(servers.opened, servers.closed);
}

}  // namespace
}  // namespace vorn::ipchange
