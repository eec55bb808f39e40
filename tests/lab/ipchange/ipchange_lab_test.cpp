// The IP change's phases through the registry against the lab's installed-cluster stand-ins: the
// backups (every copy, the dump, a later run, a failed dump, the password), the service stop and
// the watchdog restore (what really runs afterwards), refused configurations, cluster discovery,
// the restart phase's end, a linked cluster file's backup, the change lock between two programs.
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cluster/database.hpp"
#include "core/call.hpp"
#include "core/command.hpp"
#include "core/text.hpp"
#include "ipchange/ipchange.hpp"
#include "ipchange/runner.hpp"
#include "ipchange_lab_support.hpp"
#include "models/json.hpp"
#include "ssh/client.hpp"
#include "ssh/kept.hpp"
#include "support/trace.hpp"

namespace vorn::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

long number(const std::string& text) {
  try {
    return std::stol(text);
  } catch (...) {
    return -1;
  }
}

// The stand-ins' processes on a host (the listeners and nginx), the database apart (it is not one
// of the services an IP change stops).
long standIns(const std::string& host) {
  return number(
      labExec(
          host,
          "pgrep -af '^(/opt/vorn-lab/bin/|nginx: )' | grep -vc '^[0-9]* /opt/vorn-lab/bin/mysqld ' || true")
          .output);
}

long lines(const std::string& host, const std::string& file) {
  return number(labExec(host, "wc -l < " + file).output);
}

// The backup set named by the results' outputs ("备份集: SET/ID"), the same for every step.
std::string backupSet(const json& results) {
  std::string set;
  std::regex named(R"(备份集: (/var/backups/vorn-ipchange/\d{8}T\d{6}\.\d{3}Z)/(\S+))");
  for (const auto& r : results) {
    std::smatch m;
    std::string out = r["output"].get<std::string>();
    EXPECT_TRUE(std::regex_search(out, m, named)) << r.dump();
    if (m.empty()) continue;
    EXPECT_EQ(m[2].str(), r["stepId"].get<std::string>());
    if (set.empty()) set = m[1].str();
    EXPECT_EQ(m[1].str(), set) << "one call, one backup set";
  }
  return set;
}

TEST_F(IPChangeLab, BackupsCopyEveryFileAndTheRowsAndNeverDestroyTheOnlyCopy) {
  DeployedCluster cluster;
  ASSERT_TRUE(cluster.up);
  const std::string password = labEnv()["LAB_DB_CM_PASSWORD"];
  // CM's process list, sampled all along: no password on any command line
  at("cm",
     "rm -f /root/ps-samples; touch /run/ps-sampling; "
     "(while [ -e /run/ps-sampling ]; do ps -eo args >>/root/ps-samples; sleep 0.02; done) "
     ">/dev/null 2>&1 </dev/null &");
  json cfg = labChange();

  json first = ok("ExecuteAllBackups", {cfg});
  ASSERT_EQ(first.size(), 8u);
  for (const auto& r : first) {
    EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
    EXPECT_EQ(r["message"], "备份成功");
    EXPECT_EQ(r["error"], "");
  }
  const std::string set1 = backupSet(first);
  ASSERT_FALSE(set1.empty());
  EXPECT_TRUE(contains(log_.text(), "[IP更换] 备份完成: 成功=8/8"));

  // every copy, in the set and where the /tmp names say, byte for byte the original
  struct Copy {
    const char* host;
    const char* original;
    const char* inSet;
    const char* copy;
  } copies[] = {
      {"cm", "/home/env/config.ini", "1.2/config.ini", "/tmp/cm_config.ini"},
      {"sbc", "/home/env/config.ini", "1.3/config.ini", "/tmp/sbc_config.ini"},
      {"proxy", "/home/env/config.ini", "1.4/config.ini", "/tmp/proxy_config.ini"},
      {"cm", "/etc/profile", "1.5/profile", "/tmp/profile.bak"},
      {"cm", "/qvdata/server/cmenv/nginx/conf/vhosts/dm.conf", "1.6/dm.conf", "/tmp/dm.conf.bak"},
      {"cm", "/qvdata/server/cmenv/rocketmq/conf/broker.conf", "1.7/broker.conf", "/tmp/broker.conf.bak"},
  };
  for (const auto& c : copies) {
    at(c.host, fmt::format("cmp {0} {1}/{2} && cmp {0} {3}", c.original, set1, c.inSet, c.copy));
  }
  at("cm",
     fmt::format("diff -r /home/clusters {}/1.1/clusters && diff -r /home/clusters /tmp/clusters", set1));
  EXPECT_EQ(at("cm", fmt::format("stat -c '%a %U' {0} {0}/1.1 {0}/1.8", set1)),
            "700 root\n700 root\n700 root\n");

  // the dump: the same at both places, nothing but SQL in it, and it loads into a scratch
  // database with the very rows of the four tables (the bystander cluster's included)
  at("cm", fmt::format("cmp {}/1.8/backdb.sql /tmp/backdb.sql", set1));
  EXPECT_EQ(at("cm", "grep -ciE 'warning|denied|mysqldump:|mariadb-dump:' /tmp/backdb.sql || true"), "0\n");
  EXPECT_EQ(at("cm",
               "db() { mariadb --defaults-extra-file=/etc/lab/db-root.cnf \"$@\"; }; "
               "db -e 'DROP DATABASE IF EXISTS vorn_scratch; CREATE DATABASE vorn_scratch' && "
               "db vorn_scratch < /tmp/backdb.sql && "
               "for t in cluster cluster_server_node cluster_domain_setting server_info; do "
               "  cmp <(db -N -e \"SELECT * FROM vorn_scratch.$t ORDER BY id\") <(db -N -e \"SELECT * FROM "
               "qv_dm.$t ORDER BY id\") "
               "  || exit 1; done; db -N -e \"SELECT COUNT(*) FROM vorn_scratch.cluster_server_node WHERE "
               "cluster_name "
               "LIKE 'lab-r2%'\" && db -e 'DROP DATABASE vorn_scratch'"),
            "2\n")
      << "the bystander cluster's rows came along";

  // A file changed after the first run: a second run makes a set of its own, the first one keeps
  // the original.
  std::string original = at("sbc", "sha256sum < /home/env/config.ini");
  at("sbc", "echo 'changed=1' >> /home/env/config.ini");
  json second = ok("ExecuteAllBackups", {cfg});
  for (const auto& r : second) EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
  const std::string set2 = backupSet(second);
  EXPECT_NE(set2, set1);
  EXPECT_EQ(at("sbc", "sha256sum < " + set1 + "/1.3/config.ini"), original);
  EXPECT_NE(at("sbc", "sha256sum < " + set2 + "/1.3/config.ini"), original);
  at("sbc", "sed -i --follow-symlinks '/^changed=1$/d' /home/env/config.ini");

  // A dump that fails (wrong password) leaves the previous good one and no half-made copy.
  std::string goodDump = at("cm", "sha256sum < /tmp/backdb.sql");
  ::setenv("VORN_CM_DB_PASSWORD", "not-the-password", 1);
  json failed = ok("ExecuteBackupStep", {cfg, "1.8"});
  ::setenv("VORN_CM_DB_PASSWORD", password.c_str(), 1);
  EXPECT_FALSE(failed["success"].get<bool>()) << failed.dump();
  EXPECT_EQ(failed["message"], "备份失败");
  EXPECT_TRUE(contains(failed["output"], "Access denied")) << failed.dump();
  EXPECT_FALSE(failed["error"].get<std::string>().empty());
  EXPECT_EQ(at("cm", "sha256sum < /tmp/backdb.sql"), goodDump);
  EXPECT_EQ(at("cm",
               "ls -d /var/backups/vorn-ipchange/*/1.8 | wc -l; ls /tmp/backdb.sql.* /tmp/backdb.err.* "
               "2>/dev/null | wc -l"),
            "2\n0\n");

  // the password: on no process line of CM, in no answer, in no log line
  at("cm", "rm -f /run/ps-sampling; sleep 0.1");
  std::string samples = at("cm", "cat /root/ps-samples; rm -f /root/ps-samples");
  EXPECT_TRUE(contains(samples, "vorn-backup")) << "the sampler saw the backups run";
  for (const std::string& secret : {password, std::string("not-the-password"), labEnv()["LAB_DB_PASSWORD"]}) {
    EXPECT_FALSE(contains(samples, secret)) << "a password on CM's process list";
    EXPECT_FALSE(contains(bodies_, secret)) << "a password in an answer";
    EXPECT_FALSE(contains(log_.text(), secret)) << "a password in the log";
  }
}

TEST_F(IPChangeLab, StopLeavesNothingRunningAndTheRestoredWatchdogRestartsWhatIsMissing) {
  DeployedCluster cluster;
  ASSERT_TRUE(cluster.up);
  const char* hosts[] = {"cm", "sbc", "proxy", "hub"};
  for (const char* h : hosts) ASSERT_GT(standIns(h), 0) << h;
  json cfg = labChange();

  json cm = ok("StopCMServices", {cfg});
  json clusterSteps = ok("StopClusterServices", {cfg});
  ASSERT_EQ(cm.size(), 2u);
  ASSERT_EQ(clusterSteps.size(), 9u);
  for (const json* list : {&cm, &clusterSteps}) {
    for (const auto& r : *list) {
      EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
      EXPECT_EQ(r["message"], "执行完成");
      EXPECT_EQ(r["error"], "");
    }
  }
  EXPECT_EQ(cm[0]["stepId"], "3.1.1");
  for (int i : {0, 3, 6}) EXPECT_EQ(clusterSteps[i]["output"], "watchdog disabled\n(exit status 0)\n");
  EXPECT_TRUE(contains(cm[0]["output"], "stopped java-9004")) << cm[0].dump();

  // nothing of the cluster runs; the guard is out of action and stays idle, the watchdogs too
  for (const char* h : hosts) EXPECT_EQ(standIns(h), 0) << h;
  at("cm",
     "test ! -e /qvdata/server/cmenv/guard/services_guard.sh && "
     "test -e /qvdata/server/cmenv/guard/services_guard.sh.bak");
  for (const char* h : {"sbc", "proxy", "hub"}) EXPECT_EQ(at(h, "watchdog.sh status"), "disabled\n") << h;
  long guardRuns = lines("cm", "/var/log/guard.log");
  long watchdogRuns = lines("sbc", "/var/log/watchdog.log");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(lines("cm", "/var/log/guard.log"), guardRuns);
  EXPECT_EQ(lines("sbc", "/var/log/watchdog.log"), watchdogRuns);
  for (const char* h : hosts) EXPECT_EQ(standIns(h), 0) << h << " after the guard's period";

  json restored = ok("RestoreWatchdog", {cfg});
  ASSERT_EQ(restored.size(), 4u);
  for (const auto& r : restored) {
    EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
    EXPECT_EQ(r["message"], "守护进程恢复完成");
  }
  for (int i : {1, 2, 3}) EXPECT_EQ(restored[i]["output"], "watchdog enabled\n(exit status 0)\n");
  at("cm", "test -x /qvdata/server/cmenv/guard/services_guard.sh");

  // the guard and the watchdogs start every stopped service again
  auto allRunning = [](const char* h) {
    return labExec(h,
                   "for g in /etc/lab/ipchange/*.services; do g=${g##*/}; /etc/lab/ipchange/svc status "
                   "${g%.services}; done | grep -c stopped")
               .output == "0\n";
  };
  for (const char* h : hosts) {
    bool up = false;
    for (int i = 0; i < 30 && !(up = allRunning(h)); ++i) std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(up) << h << ": " << labExec(h, "tail -5 /var/log/guard.log /var/log/watchdog.log").output;
  }

  // a service killed behind the watchdog's back is started again
  std::string pid = at("sbc", "cat /run/vorn-lab/opensips-5060.pid");
  at("sbc", "kill -KILL " + pid);
  std::string now;
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(500ms);
    now = labExec("sbc", "p=$(cat /run/vorn-lab/opensips-5060.pid) && kill -0 $p && echo $p").output;
    if (!now.empty() && now != pid) break;
  }
  EXPECT_FALSE(now.empty());
  EXPECT_NE(now, pid);
  EXPECT_TRUE(contains(at("sbc", "cat /var/log/watchdog.log"), "opensips-5060 not running"));

  // a restore with nothing to restore still counts as done and shows how the rename ended
  json again = ok("ExecuteWatchdogStep", {cfg, "7.1"});
  EXPECT_TRUE(again["success"].get<bool>());
  EXPECT_TRUE(contains(again["output"], "cannot stat")) << again.dump();
  EXPECT_TRUE(contains(again["output"], "(exit status 1)")) << again.dump();
  EXPECT_EQ(again["error"], "");
}

TEST_F(IPChangeLab, RefusedConfigurationsRunNothingAndSayWhichFieldIsWrong) {
  auto accepted = [] {
    std::string counts;
    for (const char* h : {"cm", "sbc", "proxy", "hub"})
      counts += labExec(h, "grep -c 'Accepted ' /var/log/sshd.log || true").output;
    return counts;
  };
  struct Case {
    const char* what;
    const char* section;
    const char* key;
    std::string value;
    const char* field;  // the field the answer names
  } cases[] = {
      {"malformed new", "newIPs", "sbc", "198.51.100.021", "newIPs.sbc"},
      {"malformed old", "oldIPs", "cm", "198.51.100.10 ", "oldIPs.cm"},
      {"malformed internal", "internalIPs", "hub", "hub.internal", "internalIPs.hub"},
      {"duplicate old", "oldIPs", "proxy", labEnv()["LAB_SBC_PUBLIC"], "oldIPs.proxy"},
      {"duplicate new", "newIPs", "cm", "198.51.100.22", "newIPs.proxy"},
      {"crossing", "newIPs", "sbc", labEnv()["LAB_PROXY_PUBLIC"], "newIPs.sbc"},
  };
  struct Op {
    const char* name;
    const char* step;  // nullptr: the whole table
    size_t results;
  } ops[] = {{"ExecuteAllBackups", nullptr, 8},   {"StopCMServices", nullptr, 2},
             {"StopClusterServices", nullptr, 9}, {"RestoreWatchdog", nullptr, 4},
             {"ExecuteBackupStep", "1.8", 1},     {"ExecuteServiceStep", "3.1.1", 1},
             {"ExecuteWatchdogStep", "7.4", 1}};
  std::string before = accepted();
  for (const auto& c : cases) {
    json cfg = labChange();
    cfg[c.section][c.key] = c.value;
    const std::string field = c.field;
    for (const auto& op : ops) {
      json answer = op.step ? json::array({ok(op.name, {cfg, op.step})}) : ok(op.name, {cfg});
      ASSERT_EQ(answer.size(), op.results) << c.what << " " << op.name;
      for (const auto& r : answer) {
        EXPECT_FALSE(r["success"].get<bool>());
        EXPECT_EQ(r["message"], "配置无效");
        EXPECT_TRUE(
            r["error"].get<std::string>().starts_with("invalid IP change configuration: " + field + ": "))
            << c.what << " " << op.name << ": " << r["error"];
        EXPECT_EQ(r["command"], "");
      }
    }
  }
  EXPECT_EQ(accepted(), before) << "nobody logged in to any server";
}

// The database phase on the lab's MariaDB: the values are worked out by the program (no regular
// expression reaches the server), addresses that only begin or end like the old one stay, a table
// that keeps no transaction is named before anything runs and reported row by row, and server_info
// is emptied only with a whole dump that this change's own backup made.
TEST_F(IPChangeLab, DatabaseStatementsNeedNoRegexKeepNearMissesAndEmptyServerInfoOnlyWithThisChangesDump) {
  DeployedCluster cluster;
  ASSERT_TRUE(cluster.up);
  const LabEnv& env = labEnv();
  const std::string o = env["LAB_SBC_PUBLIC"], region = env["LAB_REGION_KEY"];
  auto sql = [](const std::string& q) {
    return at("cm", "mariadb --defaults-extra-file=/etc/lab/db-root.cnf -N -e " + shellWord(q));
  };
  json cfg = labChange();
  cfg["mysqlPassword"] = env["LAB_DB_PASSWORD"];
  const std::string n = cfg["newIPs"]["sbc"];
  sql("UPDATE qv_dm.cluster_server_node SET domains='" + o + "," + o + "0," + o + ".5,1" + o + ",sbc." +
      region + ".example' WHERE name='" + region + "-sbc-a-1'");
  const std::string domains = "SELECT name, domains FROM qv_dm.cluster_server_node ORDER BY id";
  const std::string before = sql(domains) + sql("SELECT * FROM qv_dm.server_info ORDER BY id") +
                             sql("SELECT * FROM qv_dm.cluster_domain_setting ORDER BY id");

  // another change's dump, then this change's dump cut short: nothing runs
  json other = cfg;
  other["newIPs"]["cm"] = "198.51.100.30";
  EXPECT_TRUE(ok("ExecuteBackupStep", {other, "1.8"})["success"].get<bool>());
  json refused = ok("ExecuteDatabaseUpdate", {cfg, "4.5"});
  EXPECT_FALSE(refused["success"].get<bool>()) << refused.dump();
  EXPECT_TRUE(contains(refused["error"], "no database dump of this change")) << refused.dump();
  json mine = ok("ExecuteBackupStep", {cfg, "1.8"});
  std::smatch set;
  std::string said = mine["output"];
  ASSERT_TRUE(std::regex_search(said, set, std::regex(R"(备份集: (\S+))"))) << said;
  at("cm", "sed -i '$d' " + set[1].str() + "/backdb.sql");
  json cut = ok("ExecuteDatabaseUpdate", {cfg, "4.5"});
  EXPECT_FALSE(cut["success"].get<bool>()) << cut.dump();
  EXPECT_TRUE(contains(cut["error"], "is not a whole dump")) << cut.dump();
  EXPECT_EQ(sql(domains) + sql("SELECT * FROM qv_dm.server_info ORDER BY id") +
                sql("SELECT * FROM qv_dm.cluster_domain_setting ORDER BY id"),
            before);

  // a whole dump of this change; one table without transactions; what the server receives is
  // kept in its general log
  EXPECT_TRUE(ok("ExecuteBackupStep", {cfg, "1.8"})["success"].get<bool>());
  sql("ALTER TABLE qv_dm.cluster_domain_setting ENGINE=MyISAM");
  const std::string logOutput = sql("SELECT @@GLOBAL.log_output");
  struct GeneralLogOff {
    std::string output;
    ~GeneralLogOff() {
      labExec("cm",
              "mariadb --defaults-extra-file=/etc/lab/db-root.cnf -e \"SET GLOBAL general_log=0; "
              "TRUNCATE mysql.general_log; SET GLOBAL log_output='" +
                  output + "'\"");
    }
  } generalLogOff{std::string(trimSpace(logOutput))};
  sql("TRUNCATE mysql.general_log; SET GLOBAL log_output='TABLE'; SET GLOBAL general_log=1");
  json done = ok("ExecuteDatabaseUpdate", {cfg, "4.5"});
  sql("SET GLOBAL general_log=0");
  std::string out = done["output"];
  EXPECT_TRUE(done["success"].get<bool>()) << out;
  EXPECT_TRUE(out.starts_with("⚠ 表 cluster_domain_setting 的存储引擎为 MyISAM，不支持事务")) << out;
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(\[4\.5\.5\] 成功\n更新 1 行\n行 \d+: 已更新\n)"))) << out;
  EXPECT_EQ(sql(domains), region + "-sbc-a-1\t" + n + "," + o + "0," + o + ".5,1" + o + ",sbc." + region +
                              ".example\n" + region + "-proxy-a-1\t" + std::string(cfg["newIPs"]["proxy"]) +
                              ",proxy." + region + ".example\n" + "lab-r2-sbc-a-1\t" + o +
                              "0,sbc.lab-r2.example\n" + "lab-r2-proxy-a-1\t" +
                              std::string(env["LAB_PROXY_PUBLIC"]) + "0,proxy.lab-r2.example\n" + region +
                              "-pbxhub-a-1\t" + n + "," + o + "0,hub." + region + ".example\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM qv_dm.server_info"), "0\n");
  EXPECT_EQ(
      sql("SELECT domain_mark, ip FROM qv_dm.cluster_domain_setting WHERE domain_mark='sbc' ORDER BY id"),
      "sbc\t" + n + "\nsbc\t" + o + "0\n");
  const std::string received =
      "SELECT CONVERT(argument USING utf8mb4) FROM mysql.general_log WHERE command_type='Query'";
  EXPECT_NE(sql(received + " AND argument LIKE '%UPDATE qv_dm.cluster_server_node SET domains=%'"), "")
      << "the log holds the group's statements";
  EXPECT_EQ(sql(received + " AND UPPER(CONVERT(argument USING utf8mb4)) LIKE '%REGEXP%'"), "")
      << "no regular expression reaches the server";
}

TEST_F(IPChangeLab, DiscoveryTakesTheOneClusterFolderAndThePasswordFromTheLastLogLine) {
  at("cm",
     "rm -rf /root/clusters.keep && cp -a /home/clusters /root/clusters.keep && "
     "cp -a /var/log/mysql.log /root/mysql.log.keep");
  struct Restore {
    ~Restore() {
      at("cm",
         "rm -rf /home/clusters && mv /root/clusters.keep /home/clusters && "
         "mv /root/mysql.log.keep /var/log/mysql.log");
    }
  } restore;
  json cm = serverJSON(labServer("cm"));
  struct Case {
    const char* change;  // on a copy of the lab's /home/clusters
    const char* name;    // the answer, or
    const char* error;   // the beginning of the error
  } cases[] = {
      {"true", "lab-r1", nullptr},
      {"mkdir lab-r0 && touch lab-r0/lab-r0-pbxhub-a-1.ini", "lab-r1", nullptr},
      {"mkdir lab-r2 && touch lab-r2/lab-r2-sbc-a-1.ini lab-r2/lab-r2-proxy-a-1.ini", nullptr,
       "several clusters found in /home/clusters/: lab-r1, lab-r2; "},
      {"rm lab-r1/lab-r1-proxy-a-1.ini", nullptr,
       "no cluster found in /home/clusters/: no folder holds both <name>-sbc-a-1.ini and "
       "<name>-proxy-a-1.ini (folders: lab-r1)"},
      {"rm -rf ./*", nullptr, "no cluster found in /home/clusters/"},
      {"cd / && rm -rf /home/clusters", nullptr, "failed to list clusters directory: "},
  };
  for (const auto& c : cases) {
    at("cm",
       fmt::format(
           "rm -rf /home/clusters && cp -a /root/clusters.keep /home/clusters && cd /home/clusters && {}",
           c.change));
    Reply r = call("GetClusterName", {cm});
    if (c.name) {
      EXPECT_TRUE(r.ok()) << c.change << ": " << r.body;
      EXPECT_EQ(r.body, json(c.name).dump()) << c.change;
    } else {
      EXPECT_FALSE(r.ok()) << c.change << ": " << r.body;
      EXPECT_TRUE(r.body.starts_with(c.error)) << c.change << ": " << r.body;
      EXPECT_TRUE(contains(log_.text(), "[IP更换] ✗ 获取Cluster名称失败: " + r.body));
    }
  }
  EXPECT_TRUE(contains(log_.text(), "[IP更换] ✓ 获取Cluster名称成功: lab-r1"));

  // With two clusters on the CM server the operator's name decides; without it nothing is guessed.
  at("cm",
     "rm -rf /home/clusters && cp -a /root/clusters.keep /home/clusters && mkdir /home/clusters/lab-r2 && "
     "touch /home/clusters/lab-r2/lab-r2-sbc-a-1.ini /home/clusters/lab-r2/lab-r2-proxy-a-1.ini");
  auto config = vorn::json::decode<ipchange::IPChangeConfig>(labChange());
  ASSERT_TRUE(config);
  config->ClusterName = "lab-r2";
  EXPECT_EQ(ipchange::clusterNameFor(*config).value_or("?"), "lab-r2");
  config->ClusterName = "";
  auto guessed = ipchange::clusterNameFor(*config);
  ASSERT_FALSE(guessed);
  EXPECT_TRUE(guessed.error().text().starts_with("several clusters found")) << guessed.error().text();

  // The lab's log ends with a line without "mysql=": only the last line counts.
  const std::string password = labEnv()["LAB_DB_PASSWORD"];
  std::string last = at("cm", "tail -1 /var/log/mysql.log");
  Reply none = call("GetMySQLPassword", {cm});
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.body, "MySQL password not found in /var/log/mysql.log (last line: " +
                           last.substr(0, last.size() - 1) + ")");
  at("cm",
     "printf '%s\\n' " +
         shellWord("2024-03-19 08:00:01 [cmenv] restart mysql user=root mysql=" + password + " port=3306") +
         " >> /var/log/mysql.log");
  json found = ok("GetMySQLPassword", {cm});
  EXPECT_EQ(found, password);
  EXPECT_TRUE(contains(log_.text(), "[IP更换] ✓ 获取MySQL密码成功"));
  EXPECT_FALSE(contains(log_.text(), password));

  // a server that does not answer
  json nobody = cm;
  nobody["publicIP"] = "198.51.100.99";
  Reply unreachable = call("GetClusterName", {nobody});
  EXPECT_FALSE(unreachable.ok());
  EXPECT_TRUE(unreachable.body.starts_with("failed to create SSH executor: ")) << unreachable.body;
}

// ---- restarts, linked cluster files, the change lock ---------------------------------------------

// How many processes each service of the cluster and Java groups has on a host: "NAME-PORT N" lines.
std::string serviceProcesses(const std::string& host) {
  return at(host,
            "cd /etc/lab/ipchange && grep -hv '^[[:space:]]*\\(#\\|$\\)' cluster.services java.services | "
            "while read -r n p _; do if [ \"$n\" = nginx ]; then c=$(pgrep -fc '^nginx: master'); "
            "else c=$(pgrep -fc \"^/opt/vorn-lab/bin/$n TCP-LISTEN:$p,\"); fi; echo \"$n-$p $c\"; done");
}

TEST_F(IPChangeLab, TheRestartPhaseEndsWithItsPairsAndTheWatchdogThenStartsNothingTwice) {
  DeployedCluster cluster;
  ASSERT_TRUE(cluster.up);
  json cfg = labChange();
  ok("StopCMServices", {cfg});
  ok("StopClusterServices", {cfg});
  // the servers' stop-and-start takes longer than the phase's pauses (which are only noted here)
  for (const char* h : {"sbc", "proxy"}) at(h, "echo 4 > /etc/lab/ipchange/restart-delay");

  auto config = vorn::json::decode<ipchange::IPChangeConfig>(cfg);
  ASSERT_TRUE(config);
  ipchange::Environment env = ipchange::defaultEnvironment();
  env.pause = [](std::chrono::seconds) {};
  auto results = ipchange::RestartAllServices(*config, env);
  ASSERT_EQ(results.size(), 8u);
  for (const auto& r : results) EXPECT_TRUE(r.Success) << r.StepID << ": " << r.Message << " " << r.Output;
  for (size_t i : {6u, 7u}) {
    EXPECT_TRUE(contains(results[i].Output, "stop_cluster: waiting 4s")) << results[i].Output;
    EXPECT_TRUE(contains(results[i].Output, "started java-9008")) << results[i].Output;
    EXPECT_TRUE(results[i].Output.ends_with("(exit status 0)\n")) << results[i].Output;
  }
  // the phase has ended: no stop or start of a cluster runs any more
  for (const char* h : {"sbc", "proxy"}) {
    EXPECT_NE(labExec(h, "pgrep -f '/home/env/[s]t(op|art)_cluster[.]sh'").status, 0) << h;
    EXPECT_EQ(at(h, "cat /tmp/*_restart.log.status"), "0\n") << h;
  }

  // the watchdog at once: everything runs already, it starts nothing, nothing runs twice
  std::map<std::string, long> marks;
  for (const char* h : {"sbc", "proxy"}) marks[h] = lines(h, "/var/log/watchdog.log");
  json restored = ok("RestoreWatchdog", {cfg});
  for (const auto& r : restored) EXPECT_EQ(r["message"], "守护进程恢复完成") << r.dump();
  std::this_thread::sleep_for(3s);
  for (const char* h : {"sbc", "proxy"}) {
    std::string counts = serviceProcesses(h);
    EXPECT_FALSE(counts.empty());
    EXPECT_EQ(std::regex_replace(counts, std::regex("[^ \n]+ 1\n"), ""), "") << h << ":\n" << counts;
    std::string since = at(h, fmt::format("tail -n +{} /var/log/watchdog.log", marks[h] + 1));
    EXPECT_TRUE(contains(since, "watchdog: check")) << h << ": the watchdog runs again";
    EXPECT_FALSE(contains(since, "not running")) << h << ": the watchdog started something:\n" << since;
  }

  // A pair still running (as a cut-off wait leaves it: its pid beside its log, no status yet): the
  // restore is refused naming it, and a second pair is not started.
  at("proxy",
     "rm -f /tmp/proxy_restart.log.status; setsid bash -c 'sleep 60; exit 0' vorn-cluster-pair "
     "/tmp/proxy_restart.log "
     "x </dev/null >/dev/null 2>&1 & echo $! > /tmp/proxy_restart.log.pid");
  std::string pid = at("proxy", "cat /tmp/proxy_restart.log.pid");
  pid.pop_back();
  json refused = ok("RestoreWatchdog", {cfg});
  ASSERT_EQ(refused.size(), 4u);
  for (const auto& r : refused) {
    EXPECT_EQ(r["message"], "守护进程未恢复") << r.dump();
    EXPECT_TRUE(contains(r["error"], "Proxy 的集群重启（/tmp/proxy_restart.log，进程 " + pid + "，"))
        << r.dump();
  }
  json again = ok("ExecuteRestartStep", {cfg, "5.8"});
  EXPECT_FALSE(again["success"].get<bool>()) << again.dump();
  EXPECT_EQ(again["message"], "集群重启未结束");
  EXPECT_TRUE(contains(again["output"], "cluster restart still running (pid " + pid)) << again.dump();
  at("proxy", "kill " + pid + "; echo 0 > /tmp/proxy_restart.log.status");
  for (const auto& r : ok("RestoreWatchdog", {cfg})) EXPECT_EQ(r["message"], "守护进程恢复完成") << r.dump();
}

TEST_F(IPChangeLab, TheClusterBackupHoldsWhatALinkedFileHeldBeforeItWasRewritten) {
  DeployedCluster cluster;
  ASSERT_TRUE(cluster.up);
  const std::string file = "/home/clusters/lab-r1/lab-r1-sbc-a-1.ini";
  at("cm", "test -L " + file);
  const std::string original = at("cm", "cat " + file);
  ASSERT_TRUE(contains(original, "public_ip=198.51.100.11 ")) << original;
  json cfg = labChange();

  json backup = ok("ExecuteBackupStep", {cfg, "1.1"});
  ASSERT_TRUE(backup["success"].get<bool>()) << backup.dump();
  const std::string set = backupSet(json::array({backup}));
  json rewritten = ok("ExecuteConfigUpdate", {cfg, "4.2"});
  ASSERT_TRUE(rewritten["success"].get<bool>()) << rewritten.dump();

  // the live file changed through its link, which stays a link; both copies hold the original
  EXPECT_TRUE(contains(at("cm", "cat " + file), "public_ip=198.51.100.21 "));
  at("cm", "test -L " + file);
  for (const std::string& copy : std::vector<std::string>{set + "/1.1/clusters/lab-r1/lab-r1-sbc-a-1.ini",
                                                          "/tmp/clusters/lab-r1/lab-r1-sbc-a-1.ini"}) {
    at("cm", "test -f " + copy + " && test ! -L " + copy);
    EXPECT_EQ(at("cm", "cat " + copy), original) << copy;
  }
}

// The cluster folder's restore stays inside the folder: a link planted there in place of a file
// the set holds is not followed out of it (nothing written where it points, the row fails naming
// it), while the cluster's own SBC file, a link the configuration steps follow, goes back as before.
TEST_F(IPChangeLab, TheFolderRestoreWritesNothingOutsideTheFolder) {
  DeployedCluster cluster;
  ASSERT_TRUE(cluster.up);
  const std::string extra = "/home/clusters/lab-r1/extra.conf";
  at("cm", "echo original > " + extra + " && echo keep > /root/outside-target");
  struct Restore {
    ~Restore() { labExec("cm", "rm -f /home/clusters/lab-r1/extra.conf /root/outside-target"); }
  } restore;
  json cfg = labChange();
  json backups = ok("ExecuteAllBackups", {cfg});  // a restore needs the whole set
  for (const auto& b : backups) ASSERT_TRUE(b["success"].get<bool>()) << b.dump();
  at("cm", "rm -f " + extra + " && ln -s /root/outside-target " + extra);
  json put = ok("ExecuteRestoreStep", {cfg, "9.1"});
  EXPECT_FALSE(put["success"].get<bool>()) << put.dump();
  EXPECT_TRUE(contains(put.dump(), "链接指向文件夹之外")) << put.dump();
  EXPECT_EQ(at("cm", "cat /root/outside-target"), "keep\n") << "root wrote through the planted link";
  EXPECT_TRUE(contains(at("cm", "cat /home/clusters/lab-r1/lab-r1-sbc-a-1.ini"), "public_ip=198.51.100.11 "));
  at("cm", "test -L /home/clusters/lab-r1/lab-r1-sbc-a-1.ini");
}

// A restore puts back the change's own first copies and this cluster's rows only: a backup run
// again after a file was rewritten copies the rewritten file and says that the earlier copy is the
// one a restore takes; another cluster's rows on the same CM (changed and added since) stay as they
// are; a table without transactions stops the tables' restore before anything is written.
TEST_F(IPChangeLab, ARestorePutsBackTheChangesFirstCopiesAndOnlyThisClustersRows) {
  DeployedCluster cluster;
  ASSERT_TRUE(cluster.up);
  const LabEnv& env = labEnv();
  auto sql = [](const std::string& q) {
    return at("cm", "mariadb --defaults-extra-file=/etc/lab/db-root.cnf -N -e " + shellWord(q));
  };
  json cfg = labChange();
  cfg["mysqlPassword"] = env["LAB_DB_PASSWORD"];
  const std::string ours =
      "SELECT public_ip FROM qv_dm.cluster WHERE name='" + env["LAB_REGION_KEY"] + "-sbc-a'";
  const std::string theirs = "SELECT public_ip FROM qv_dm.cluster WHERE name='other-sbc'";
  sql("INSERT INTO qv_dm.cluster (name, region_key, intranet_ip, public_ip) "
      "VALUES ('other-sbc', 'other', '10.9.0.1', '203.0.113.50')");
  const std::string original = at("cm", "cat /home/env/config.ini");

  json backups = ok("ExecuteAllBackups", {cfg});
  for (const auto& b : backups) ASSERT_TRUE(b["success"].get<bool>()) << b.dump();
  const std::string set = backupSet(backups);
  ASSERT_TRUE(ok("ExecuteConfigUpdate", {cfg, "4.1.1"})["success"].get<bool>());
  ASSERT_NE(at("cm", "cat /home/env/config.ini"), original);
  json again = ok("ExecuteBackupStep", {cfg, "1.2"});
  ASSERT_TRUE(again["success"].get<bool>()) << again.dump();
  EXPECT_TRUE(contains(again["output"], "本次变更已有较早的备份，恢复时以它为准: " + set + "/1.2"))
      << again.dump();

  // this cluster's row moved by the database phase; the other cluster's changed and a row added
  json moved = ok("ExecuteDatabaseUpdate", {cfg, "4.5.1"});
  ASSERT_TRUE(moved["success"].get<bool>()) << moved.dump();
  ASSERT_EQ(sql(ours), cfg["newIPs"]["sbc"].get<std::string>() + "\n");
  sql("UPDATE qv_dm.cluster SET public_ip='203.0.113.51' WHERE name='other-sbc'; "
      "INSERT INTO qv_dm.server_info (server_kind, public_ip, info) VALUES ('sbc', '203.0.113.51', 'other')");

  json named = ok("FindBackupSet", {cfg});
  EXPECT_EQ(named["path"], set) << named.dump();
  EXPECT_EQ(named["missing"], json::array()) << named.dump();
  for (const auto& r : ok("RestoreFromBackup", {cfg})) EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
  EXPECT_EQ(at("cm", "cat /home/env/config.ini"), original) << "the first copy, not the rewritten one";
  EXPECT_EQ(sql(ours), env["LAB_SBC_PUBLIC"] + "\n");
  EXPECT_EQ(sql(theirs), "203.0.113.51\n") << "another cluster's row rolled back";
  EXPECT_EQ(sql("SELECT COUNT(*) FROM qv_dm.server_info WHERE info='other'"), "1\n");
  EXPECT_EQ(sql("SHOW DATABASES LIKE 'vorn_ipchange_restore'"), "") << "the scratch copy stays behind";

  // a table without transactions: nothing of the tables is written
  ASSERT_TRUE(ok("ExecuteDatabaseUpdate", {cfg, "4.5.1"})["success"].get<bool>());
  sql("ALTER TABLE qv_dm.server_info ENGINE=MyISAM");
  const std::string rows =
      sql("SELECT * FROM qv_dm.cluster ORDER BY id") + sql("SELECT * FROM qv_dm.server_info ORDER BY id");
  json refused = ok("ExecuteRestoreStep", {cfg, "9.8"});
  EXPECT_FALSE(refused["success"].get<bool>()) << refused.dump();
  EXPECT_TRUE(contains(refused.dump(), "不支持事务") && contains(refused.dump(), "server_info(MyISAM)"))
      << refused.dump();
  EXPECT_EQ(
      sql("SELECT * FROM qv_dm.cluster ORDER BY id") + sql("SELECT * FROM qv_dm.server_info ORDER BY id"),
      rows);
}

// Connections kept for a change: the steps and calls of one change log in to each server once while
// the connection is not idle too long; a record that differs (another password) is not given a
// kept one; at the end every kept connection is closed.
TEST_F(IPChangeLab, KeptConnectionsServeTheStepsAndCallsOfOneChange) {
  DeployedCluster cluster;
  ASSERT_TRUE(cluster.up);
  auto logins = [](const char* host) {
    return number(labExec(host, "grep -c 'Accepted ' /var/log/sshd.log || true").output);
  };
  ssh::Limits keep = ssh::limits();
  const ssh::Limits saved = keep;
  keep.keptIdle = std::chrono::seconds(60);
  ssh::setLimits(keep);
  struct Restore {
    ssh::Limits limits;
    ~Restore() {
      ssh::closeKept();
      ssh::setLimits(limits);
    }
  } restore{saved};
  json cfg = labChange();
  vorn::testing::TraceCapture trace;
  const long cm = logins("cm"), sbc = logins("sbc");
  for (const auto& b : ok("ExecuteAllBackups", {cfg})) ASSERT_TRUE(b["success"].get<bool>()) << b.dump();
  EXPECT_TRUE(ok("ExecuteBackupStep", {cfg, "1.2"})["success"].get<bool>());
  EXPECT_EQ(logins("cm"), cm + 1) << "seven steps on CM in two calls, one login";
  EXPECT_EQ(logins("sbc"), sbc + 1);
  EXPECT_TRUE(
      contains(trace.text(), "[SSH] 复用连接: " + labEnv().user() + "@" + labEnv()["LAB_CM_PUBLIC"] + ":22"))
      << "the trace says when one is reused";

  json other = cfg;
  other["cmServer"]["sshPassword"] = "not the password";
  json refused = ok("ExecuteBackupStep", {other, "1.2"});
  EXPECT_FALSE(refused["success"].get<bool>()) << refused.dump();
  EXPECT_EQ(refused["message"], "SSH 连接失败") << "another password is never given the kept connection";

  ssh::closeKept();
  EXPECT_EQ(ssh::keptCount(), 0u);
}

// A link in the cluster tree that points nowhere does not fail the tree's backup: everything else
// is copied, and the step names the link it could not copy.
TEST_F(IPChangeLab, ADanglingLinkInTheClusterTreeIsNamedAndTheRestIsCopied) {
  DeployedCluster cluster;
  ASSERT_TRUE(cluster.up);
  const std::string dangling = "/home/clusters/lab-r1/gone.ini";
  at("cm", "ln -sfn /nonexistent/gone.ini " + dangling);
  struct Restore {
    ~Restore() { labExec("cm", "rm -f /home/clusters/lab-r1/gone.ini"); }
  } restore;
  json cfg = labChange();
  json backup = ok("ExecuteBackupStep", {cfg, "1.1"});
  EXPECT_TRUE(backup["success"].get<bool>()) << backup.dump();
  EXPECT_TRUE(contains(backup["output"], "未复制（链接指向不存在的文件）: " + dangling)) << backup.dump();
  const std::string set = backupSet(json::array({backup}));
  at("cm", "test -f " + set +
               "/1.1/clusters/lab-r1/lab-r1-sbc-a-1.ini && test -f /tmp/clusters/lab-r1/lab-r1-sbc-a-1.ini");
}

// ---- names in the servers' /tmp ------------------------------------------------------------------

// Root's files under fixed names in a server's /tmp (a backup copy, the cluster tree's copy, a
// cluster restart's log, the Hub installer's log), each with what an unprivileged user of that host
// (the lab's `visitor`) planted there first: a file of their own, a link to a root-only file, a
// folder with such a link inside; or root's own copy of an earlier run. Whatever was planted is
// refused, nothing is written through it and it is left as it was; root's own copy is replaced by
// a private one that the user cannot read.
TEST_F(IPChangeLab, NamesAnotherUserMadeInTmpAreRefusedAndRootsOwnAreReplacedPrivately) {
  DeployedCluster cluster;
  ASSERT_TRUE(cluster.up);
  json cfg = labChange();
  auto config = vorn::json::decode<ipchange::IPChangeConfig>(cfg);
  ASSERT_TRUE(config);
  ipchange::Environment env = ipchange::defaultEnvironment();
  env.pause = [](std::chrono::seconds) {};
  // the Hub behind CM, as the wizard reaches it; a stand-in installer that ends at once
  const LabEnv& lab = labEnv();
  json orv = serverJSON(labServer("cm"));
  ok("ConnectORV", {orv});
  ok("ConnectHub", {{{"ORVConfig", orv},
                     {"HubInternalIP", lab["LAB_HUB_INTERNAL"]},
                     {"HubUser", lab.user()},
                     {"HubPassword", lab.password()},
                     {"HubPort", 22},
                     {"SBCInternalIP", lab["LAB_SBC_INTERNAL"]},
                     {"RegionKey", lab["LAB_REGION_KEY"]}}});
  at("hub",
     "printf '#!/bin/sh\\necho install succ\\n' > /home/env/install.sh && chmod 755 /home/env/install.sh");
  json install = {{"RegionKey", lab["LAB_REGION_KEY"]},
                  {"AuthCode", lab["LAB_AUTH_CODE"]},
                  {"SNPrefix", ""},
                  {"Disk1", ""},
                  {"Disk2", ""}};

  struct Place {
    const char* host;
    std::string name;
    bool folder;
    std::function<json()> run;  // the step as a JSON result
    std::string refused;        // a part of a refused step's result
  };
  const std::string refusal = "已存在且不属于 root（或是链接），拒绝写入：";
  const Place places[] = {
      {"cm", "/tmp/cm_config.ini", false,
       [&] {
         return ok("ExecuteBackupStep", {cfg, "1.2"});
       },
       "\"message\":\"备份失败\""},
      {"cm", "/tmp/clusters", true,
       [&] {
         return ok("ExecuteBackupStep", {cfg, "1.1"});
       },
       "\"message\":\"备份失败\""},
      {"sbc", "/tmp/sbc_restart.log", false,
       [&] { return json::parse(vorn::json::encode(ipchange::ExecuteRestartStep("5.7", *config, env))); },
       "\"message\":\"集群重启未启动\""},
      {"hub", "/tmp/pbxhub-install.log", false,
       [&] {
         return ok("ExecuteHubInstallStep", {14, install});
       },
       "\"error\":\"启动安装失败: " + refusal},
  };
  struct Plant {
    const char* what;
    const char* asVisitor;  // NAME is the name; nullptr: root's own copy of an earlier run
    const char* asVisitorInClusters;
  } plants[] = {
      {"a file of theirs", "printf planted > NAME && chmod 666 NAME", nullptr},
      {"a link to a root-only file", "ln -s /root/victim NAME", nullptr},
      {"a folder with a link inside", "mkdir -m 777 NAME && ln -s /root/victim NAME/config.ini",
       "mkdir -p -m 777 NAME/lab-r1 && ln -s /root/victim NAME/lab-r1/lab-r1-sbc-a-1.ini"},
      {"root's own earlier copy", nullptr, nullptr},
  };
  auto named = [](std::string text, const std::string& name) {
    for (size_t at = text.find("NAME"); at != std::string::npos; at = text.find("NAME", at + name.size()))
      text.replace(at, 4, name);
    return text;
  };
  for (const Place& p : places) {
    const std::string n = shellWord(p.name);
    for (const Plant& plant : plants) {
      SCOPED_TRACE(std::string(p.host) + " " + p.name + ", " + plant.what);
      at(p.host, fmt::format("rm -rf {0} {0}.*; printf victim > /root/victim; chmod 600 /root/victim", n));
      if (plant.asVisitor) {
        const char* how = p.folder && plant.asVisitorInClusters ? plant.asVisitorInClusters : plant.asVisitor;
        at(p.host,
           "setpriv --reuid=visitor --regid=users --clear-groups sh -c " + shellWord(named(how, p.name)));
        ASSERT_EQ(at(p.host, "stat -c %U " + n), "visitor\n");
      } else {
        at(p.host, p.folder ? fmt::format("mkdir -m 755 {0} && echo old > {0}/old", n)
                            : fmt::format("echo old > {0} && chmod 644 {0}", n));
      }
      const std::string before = at(p.host, "ls -lR --time-style=+ " + n + " 2>&1; cat /root/victim");

      json r = p.run();
      const std::string result = r.dump();
      if (plant.asVisitor) {
        EXPECT_FALSE(r["success"].get<bool>()) << result;
        EXPECT_TRUE(contains(result, p.refused)) << result;
        EXPECT_TRUE(contains(result, refusal + p.name)) << result;
        EXPECT_EQ(at(p.host, "ls -lR --time-style=+ " + n + " 2>&1; cat /root/victim"), before)
            << "what was planted, and the file a link points to, are as they were";
      } else {
        EXPECT_TRUE(r.contains("success") && (r["success"].get<bool>() || r.value("in_progress", false)))
            << result;
        EXPECT_EQ(at(p.host, "stat -c '%U %a %F' " + n),
                  p.folder ? "root 700 directory\n" : "root 600 regular file\n");
        EXPECT_NE(labExec(p.host, "test -e " + n + (p.folder ? "/old" : "") + " && grep -qx old " + n +
                                      (p.folder ? "/old" : ""))
                      .status,
                  0)
            << "replaced by this run's copy";
        EXPECT_NE(labExec(p.host, "setpriv --reuid=visitor --regid=users --clear-groups cat " + n +
                                      (p.folder ? "/lab-r1/lab-r1-sbc-a-1.ini" : ""))
                      .status,
                  0)
            << "the user cannot read root's copy";
      }
      EXPECT_EQ(
          at(p.host, fmt::format("ls -d {0}.* 2>/dev/null | grep -vxF -e {0}.pid -e {0}.status | wc -l", n)),
          "0\n")
          << "no fresh file left behind";
      EXPECT_EQ(at(p.host, "cat /root/victim"), "victim");
    }
    at(p.host, fmt::format("rm -rf {0} {0}.* /root/victim", n));
  }
  at("hub", "rm -f /home/env/install.sh /run/pbxhub-install.started");
}

// `vorn call` as a second program on this workstation.
std::string vornCall(const std::string& args) {
  return std::string(VORN_BIN) + " call " + args;
}

TEST_F(IPChangeLab, ASecondProgramIsRefusedByTheCMServersLockAndADeadHoldersLockIsRecognised) {
  const std::string lockDir(ipchange::kChangeLockDir);
  at("cm", "rm -rf " + lockDir);
  json cfg = labChange();
  // the other program holds the lock for its step 5.6 (a minute's pause on this workstation, the
  // whole minute)
  ExecOutput started = runLocal("VORN_TEST_TIME_SCALE=1 " +
                                vornCall("ExecuteRestartStep " + shellWord(cfg.dump()) + " '\"5.6\"'") +
                                " >/dev/null 2>&1 </dev/null & echo $!");
  ASSERT_EQ(started.status, 0) << started.output;
  const std::string other = started.output.substr(0, started.output.find('\n'));
  struct KillOther {
    std::string pid;
    ~KillOther() { runLocal("kill -KILL " + pid + " 2>/dev/null"); }
  } killOther{other};
  std::string holder;
  for (int i = 0; i < 100 && !contains(holder, "pid=" + other + "\n"); ++i) {
    std::this_thread::sleep_for(100ms);
    holder = labExec("cm", "cat " + lockDir + "/holder").output;
  }
  ASSERT_TRUE(contains(holder, "pid=" + other + "\n")) << holder;
  EXPECT_TRUE(contains(holder, "operation=[重启服务] 5.6\n")) << holder;

  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  std::string backupsBefore = at("cm", "ls /var/backups/vorn-ipchange 2>/dev/null | wc -l");
  json refused = ok("ExecuteAllBackups", {cfg});
  ASSERT_EQ(refused.size(), 8u);
  for (const auto& r : refused) {
    EXPECT_EQ(r["message"], "变更锁被占用") << r.dump();
    for (const std::string& part :
         std::vector<std::string>{"工作站 " + std::string(host), "进程 " + other, "操作 [重启服务] 5.6",
                                  "已持有 ", std::string("sudo rm -rf ") + lockDir})
      EXPECT_TRUE(contains(r["error"], part)) << part << ": " << r["error"];
    EXPECT_FALSE(contains(r["error"], "已不存在")) << r["error"];
  }
  EXPECT_EQ(at("cm", "ls /var/backups/vorn-ipchange 2>/dev/null | wc -l"), backupsBefore) << "nothing ran";

  // the other program killed: its lock stays, recognised as left behind, until the operator
  // breaks it with the command that the refusal names
  runLocal("kill -KILL " + other);
  for (int i = 0; i < 50 && runLocal("kill -0 " + other).status == 0; ++i) std::this_thread::sleep_for(100ms);
  json stale = ok("ExecuteWatchdogStep", {cfg, "7.1"});
  EXPECT_EQ(stale["message"], "变更锁被占用") << stale.dump();
  EXPECT_TRUE(contains(stale["error"], "该进程在本工作站上已不存在")) << stale["error"];
  at("cm", std::string(ipchange::kBreakChangeLock));
  json after = ok("ExecuteWatchdogStep", {cfg, "7.1"});
  EXPECT_EQ(after["message"], "守护进程恢复完成") << after.dump();
  EXPECT_NE(labExec("cm", "test -e " + lockDir).status, 0) << "released at the end of the call";
}

// A step cancelled in the middle (5.6, a minute's pause with the change lock held) answers as
// cancelled at once and leaves no lock behind: the next step runs.
TEST_F(IPChangeLab, ACancelledStepAnswersAtOnceAndLeavesNoChangeLock) {
  ::setenv("VORN_TEST_TIME_SCALE", "1", 1);  // the pause lasts until the cancel comes
  const std::string lockDir(ipchange::kChangeLockDir);
  at("cm", "rm -rf " + lockDir);
  json cfg = labChange();
  const std::string id = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
  auto pending = std::async(std::launch::async, [&] {
    return registry_.call("ExecuteRestartStep", json::array({cfg, "5.6"}), CallOptions{id, "", {}});
  });
  bool held = false;
  for (int i = 0; i < 100 && !held; ++i) {
    std::this_thread::sleep_for(100ms);
    held = contains(labExec("cm", "cat " + lockDir + "/holder").output, "operation=[重启服务] 5.6\n");
  }
  ASSERT_TRUE(held) << "the step never held the change lock";
  const auto cancelledAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunningCalls::cancel(id, ""));
  Reply cancelled = pending.get();
  EXPECT_EQ(cancelled.kind, Reply::Kind::Failed);
  EXPECT_EQ(cancelled.body, "操作已取消");
  EXPECT_LT(std::chrono::steady_clock::now() - cancelledAt, 30s) << "the pause went on after the cancel";
  EXPECT_NE(labExec("cm", "test -e " + lockDir).status, 0) << "the cancelled call left its change lock";
  json after = ok("ExecuteWatchdogStep", {cfg, "7.1"});
  EXPECT_EQ(after["message"], "守护进程恢复完成") << after.dump();
}

// The lock's folder is root's own or not used: a link planted in its place (as only root could on
// /run, but a server may be set up otherwise) refuses every step with the reason, writes nothing
// where it points, and a change goes again once it is gone.
TEST_F(IPChangeLab, ALockFolderThatIsNotRootsOwnIsRefusedAndNothingIsWrittenThroughIt) {
  const std::string base(ipchange::kChangeLockBase);
  at("cm", "rm -rf " + base +
               " /tmp/visitor-lock && install -d -o visitor -m 0777 /tmp/visitor-lock && ln -s "
               "/tmp/visitor-lock " +
               base);
  struct Restore {
    ~Restore() { labExec("cm", "rm -rf /run/vorn /tmp/visitor-lock"); }
  } restore;
  json cfg = labChange();
  json refused = ok("ExecuteWatchdogStep", {cfg, "7.1"});
  EXPECT_EQ(refused["message"], "变更锁被占用") << refused.dump();
  EXPECT_TRUE(contains(refused["error"], base + " 不是 root 自己的文件夹")) << refused["error"];
  json preview = ok("PreviewConfigUpdate", {cfg, "4.3.1"});
  EXPECT_TRUE(contains(preview.dump(), "不是 root 自己的文件夹")) << preview.dump();
  EXPECT_EQ(at("cm", "ls -A /tmp/visitor-lock | wc -l"), "0\n") << "something was written through the link";
  at("cm", "rm -f " + base);
  json after = ok("ExecuteWatchdogStep", {cfg, "7.1"});
  EXPECT_EQ(after["message"], "守护进程恢复完成") << after.dump();
  EXPECT_EQ(at("cm", "stat -c '%U %a' " + base), "root 700\n");
}

// The statements' character set holds under an option file of root's that names gbk (the client
// reads it after the program's own): a value built by the literal builder comes back as a value,
// never as SQL (0xbf before the escaped quote makes one gbk character of 0xbf and the backslash).
TEST_F(IPChangeLab, AValueStaysAValueUnderAGbkOptionFileOfRoots) {
  at("cm", "printf '[client]\\ndefault-character-set=gbk\\n' > /root/.my.cnf");
  struct Restore {
    ~Restore() { labExec("cm", "rm -f /root/.my.cnf"); }
  } restore;
  const LabEnv& lab = labEnv();
  auto c = ssh::NewClient(lab["LAB_CM_PUBLIC"], 22, lab.user(), lab.password());
  ASSERT_TRUE(c) << c.error().text();
  const std::string value = "\xbf' UNION SELECT CONCAT('in', 'jected') -- x";
  auto sql = CommandLine::literal("SELECT @@character_set_client, LOCATE('jected', '" + sqlString(value) +
                                  "') > 0;");
  auto args = shellLine("-N -B -e {}", cmd::quoted(cluster::pinnedStatements(sql)));
  ASSERT_TRUE(args);
  auto line =
      cluster::databaseCommand(cluster::DatabaseClient{cluster::DatabaseClient::Form::Native,
                                                       "/qvdata/server/cmenv/mysql/bin/mysql", "", true},
                               "root", lab["LAB_DB_PASSWORD"], *args);
  ASSERT_TRUE(line);
  ssh::CommandResult r = (*c)->Execute(line->line, line->input);
  EXPECT_EQ(r.output.find("injected"), std::string::npos) << r.output;
  EXPECT_TRUE(r.output.starts_with("utf8mb4\t")) << r.output;
}

// The service account's home is made and given to it, and nothing inside it changes hands: a file
// of root's left there stays root's (a recursive chown as root would give it away).
TEST_F(IPChangeLab, TheServiceAccountsHomeIsGivenToItButNotWhatLiesInside) {
  at("cm",
     "install -d -o root -g root -m 755 /home/quorvel/roots && touch /home/quorvel/roots/f && "
     "chown root:root /home/quorvel");
  struct Restore {
    ~Restore() { labExec("cm", "rm -rf /home/quorvel/roots; chown quorvel:quorvel /home/quorvel"); }
  } restore;
  json cfg = labChange();
  call("QueryDatabaseTable", {cfg, "cluster"});
  EXPECT_EQ(at("cm", "stat -c %U /home/quorvel /home/quorvel/roots /home/quorvel/roots/f"),
            "quorvel\nroot\nroot\n");
}

// A link that goes away for 20 s while two steps run on CM, a read (a file shown to the operator)
// and a backup (which writes). The file and the backed-up file are pipes whose writer answers 3 s
// after each reader opens them, so the answers are on their way when the link goes; the writer
// counts its readers (and outlives one that went away). TCP carries a command over such a cut (the keep-alive
// gives a silent link up only after three of its intervals): both end as they would have, each run once. When
// the server's side of the connections ends during the cut (lab.sh drop), the link is lost, found out once it
// is mended: the read is made once more on a new connection, with the same text; the backup is not run again
// and says that its connection was lost while it ran. The next call works.
TEST_F(IPChangeLab, ALinkCutWhileStepsRunIsCarriedOverOrToldApart) {
  DeployedCluster cluster;
  ASSERT_TRUE(cluster.up);
  const std::string slow = "/root/vorn-slow.conf", broker = "/qvdata/server/cmenv/rocketmq/conf/broker.conf";
  ASSERT_EQ(
      labExec("cm",
              "cp -p " + broker + " /root/vorn-broker.conf && rm -f " + slow + " " + broker +
                  " /root/vorn-readers && mkfifo -m 0644 " + slow + " " + broker + " && for f in " + slow +
                  " " + broker +
                  "; do (trap '' PIPE; while :; do { echo \"$f\" >>/root/vorn-readers; sleep 3; "
                  "if [ \"$f\" = " +
                  slow +
                  " ]; then echo 'slow = 1'; else cat /root/vorn-broker.conf; fi; } >\"$f\"; sleep 1; done) "
                  "</dev/null >/dev/null 2>&1 & echo $! >>/root/vorn-writers; done")
          .status,
      0);
  struct Restore {
    std::string broker;
    ~Restore() {
      labExec("cm",
              "kill $(cat /root/vorn-writers) 2>/dev/null; rm -f /root/vorn-writers /root/vorn-readers "
              "/root/vorn-slow.conf " +
                  broker + "; mv /root/vorn-broker.conf " + broker);
      runLocal(labSh("mend cm"));
    }
  } restore{broker};
  const std::string original = labExec("cm", "cat /root/vorn-broker.conf").output;
  auto readers = [&](const std::string& path) {
    return number(labExec("cm", "grep -cx '" + path + "' /root/vorn-readers || true").output);
  };
  json cfg = labChange();
  auto both = [&](const std::string& fault) {
    auto read = std::async(std::launch::async, [&] { return call("GetConfigFile", {cfg, "CM", slow}); });
    auto backup = std::async(std::launch::async, [&] { return call("ExecuteBackupStep", {cfg, "1.7"}); });
    // both wait for their pipe's answer: then the link goes for 20 s
    auto until = std::chrono::steady_clock::now() + 30s;
    while ((readers(slow) < 1 || readers(broker) < 1) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(100ms);
    runLocal(labSh("cut cm"));
    if (!fault.empty()) {
      EXPECT_EQ(labExec("cm", fault).status, 0);
    }
    std::this_thread::sleep_for(20s);
    runLocal(labSh("mend cm"));
    return std::pair{read.get(), backup.get()};
  };

  auto [read, backup] = both("");
  ASSERT_TRUE(read.ok()) << read.body;
  EXPECT_EQ(json::parse(read.body), "slow = 1\n") << "carried over the cut";
  ASSERT_TRUE(backup.ok()) << backup.body;
  json b = json::parse(backup.body);
  EXPECT_TRUE(b["success"].get<bool>()) << b.dump();
  EXPECT_EQ(labExec("cm", "cat /tmp/broker.conf.bak").output, original);
  EXPECT_EQ(readers(slow), 1);
  EXPECT_EQ(readers(broker), 1);

  labExec("cm", ": >/root/vorn-readers");
  auto [again, lost] = both("/etc/lab/drop-connections >/dev/null");
  ASSERT_TRUE(again.ok()) << again.body;
  EXPECT_EQ(json::parse(again.body), "slow = 1\n") << "read again on a new connection";
  EXPECT_EQ(readers(slow), 2);
  ASSERT_TRUE(lost.ok()) << lost.body;
  json l = json::parse(lost.body);
  EXPECT_FALSE(l["success"].get<bool>()) << l.dump();
  EXPECT_EQ(l["message"], "备份失败") << l.dump();
  EXPECT_TRUE(l.value("error", "").starts_with("the connection was lost while the command ran")) << l.dump();
  EXPECT_EQ(readers(broker), 1) << "a step that writes is never run again by the program";

  // and the next call works
  EXPECT_TRUE(ok("ExecuteBackupStep", {cfg, "1.2"})["success"].get<bool>());
}

}  // namespace
}  // namespace vorn::testing
