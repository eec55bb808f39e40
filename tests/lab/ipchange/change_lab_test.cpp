// A whole IP change on the lab's installed cluster, there and back, through the registry: the
// phases in their order, the hosts re-addressed between the database and the switch (make before
// break), restart (the whole phase, or its rows one by one, called directly with their pauses noted
// instead of waited out), watchdog, validation. What the servers hold afterwards is checked against texts
// the test computes from a snapshot taken before; the change back must give the snapshot again.
// Also: a change cut in the middle and run again, re-runs that change nothing, a switch to a host
// whose key changed.
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipchange/ipchange.hpp"
#include "ipchange/runner.hpp"
#include "ipchange_lab_support.hpp"
#include "models/json.hpp"
#include "support/trace.hpp"

namespace vorn::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

std::string lab(const std::string& args) {
  ExecOutput r = runLocal(labSh(args));
  EXPECT_EQ(r.status, 0) << "lab.sh " << args << ": " << r.output;
  return r.output;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// `text` with every whole occurrence of the address `from` replaced: not when a digit or a dot
// stands before it, nor a digit or a dot and a digit after it (the test's own reading of "a whole
// address", independent of the program's).
std::string replaceWhole(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find(from, i);
    if (at == std::string::npos) break;
    size_t end = at + from.size();
    bool before = at > 0 && (isDigit(text[at - 1]) || text[at - 1] == '.');
    bool after = end < text.size() && (isDigit(text[end]) ||
                                       (text[end] == '.' && end + 1 < text.size() && isDigit(text[end + 1])));
    out += text.substr(i, at - i);
    out += before || after ? from : to;
    i = end;
  }
  return out + text.substr(i);
}

struct Addresses {
  std::string cm, sbc, proxy;
};

// The catalogue's files and the four tables, as they stand.
struct Snapshot {
  std::map<std::string, std::string> files;  // "host:path" -> content
  std::map<std::string, std::string> tables;
  std::string keys;  // every host's public host keys
};

const char* const kTables[] = {"cluster", "cluster_server_node", "cluster_domain_setting", "server_info"};

std::vector<std::pair<std::string, std::string>> catalogueFiles() {
  const std::string c = labEnv()["LAB_REGION_KEY"];
  return {
      {"cm", "/home/env/config.ini"},
      {"cm", "/etc/profile"},
      {"cm", "/qvdata/server/cmenv/nginx/conf/vhosts/dm.conf"},
      {"cm", "/qvdata/server/cmenv/rocketmq/conf/broker.conf"},
      {"cm", "/home/clusters/" + c + "/" + c + "-sbc-a-1.ini"},
      {"cm", "/home/clusters/" + c + "/" + c + "-proxy-a-1.ini"},
      {"sbc", "/home/env/config.ini"},
      {"proxy", "/home/env/config.ini"},
  };
}

std::string rows(const std::string& table) {
  return at("cm", "mariadb --defaults-extra-file=/etc/lab/db-root.cnf -N -e 'SELECT * FROM qv_dm." + table +
                      " ORDER BY id'");
}

Snapshot snapshot() {
  Snapshot s;
  for (const auto& [host, path] : catalogueFiles()) s.files[host + ":" + path] = at(host, "cat " + path);
  for (const char* t : kTables) s.tables[t] = rows(t);
  for (const char* h : {"cm", "sbc", "proxy", "hub"}) s.keys += at(h, "cat /etc/ssh/ssh_host_*_key.pub");
  return s;
}

// What a change from `o` to `n` must make of `before`: in each file the addresses its sub-steps
// name, in the three updated tables every whole old address of the cluster (the bystander's rows
// hold none), server_info emptied.
Snapshot expected(const Snapshot& before, const Addresses& o, const Addresses& n) {
  Snapshot e = before;
  for (auto& [key, text] : e.files) {
    if (key.starts_with("cm:") && key.find("/home/clusters/") == std::string::npos) {
      text = replaceWhole(text, o.cm, n.cm);
    } else if (key.ends_with("-sbc-a-1.ini") || key.starts_with("sbc:")) {
      text = replaceWhole(text, o.sbc, n.sbc);
    } else {
      text = replaceWhole(replaceWhole(text, o.proxy, n.proxy), o.sbc, n.sbc);
    }
  }
  for (auto& [table, text] : e.tables) {
    text = table == "server_info"
               ? ""
               : replaceWhole(replaceWhole(replaceWhole(text, o.cm, n.cm), o.sbc, n.sbc), o.proxy, n.proxy);
  }
  return e;
}

void expectState(const Snapshot& want, const char* when) {
  Snapshot now = snapshot();
  for (const auto& [key, text] : want.files) EXPECT_EQ(now.files[key], text) << when << ": " << key;
  for (const auto& [table, text] : want.tables) EXPECT_EQ(now.tables[table], text) << when << ": " << table;
  EXPECT_EQ(now.keys, want.keys) << when << ": the host keys";
}

// The change as the page sends it: servers at `from`, moving to `to`.
json change(const Addresses& from, const Addresses& to, const std::string& password) {
  json cfg = labChange();
  cfg["cmServer"]["publicIP"] = from.cm;
  cfg["sbcServer"]["publicIP"] = from.sbc;
  cfg["proxyServer"]["publicIP"] = from.proxy;
  cfg["hubServer"]["jumpHost"]["publicIP"] = from.sbc;
  cfg["oldIPs"] = {{"cm", from.cm}, {"sbc", from.sbc}, {"proxy", from.proxy}};
  cfg["newIPs"] = {{"cm", to.cm}, {"sbc", to.sbc}, {"proxy", to.proxy}};
  cfg["mysqlPassword"] = password;
  return cfg;
}

// The same change with the servers already at their new addresses (restart, restore, validation).
json moved(json cfg) {
  cfg["cmServer"]["publicIP"] = cfg["newIPs"]["cm"];
  cfg["sbcServer"]["publicIP"] = cfg["newIPs"]["sbc"];
  cfg["proxyServer"]["publicIP"] = cfg["newIPs"]["proxy"];
  cfg["hubServer"]["jumpHost"]["publicIP"] = cfg["newIPs"]["sbc"];
  return cfg;
}

// `text` with the lines a file's preview names (their numbers from 1) given their new text.
std::string withLines(const std::string& text, const json& lines) {
  std::vector<std::string> all;
  size_t from = 0;
  for (size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1)
    all.push_back(text.substr(from, nl - from));
  all.push_back(text.substr(from));
  for (const auto& l : lines) {
    size_t n = l["line"].get<size_t>();
    EXPECT_TRUE(n >= 1 && n <= all.size()) << l.dump();
    if (n < 1 || n > all.size()) continue;
    EXPECT_EQ(all[n - 1], l["before"].get<std::string>()) << "the line as it stands";
    all[n - 1] = l["after"];
  }
  std::string out;
  for (size_t i = 0; i < all.size(); ++i) out += (i ? "\n" : "") + all[i];
  return out;
}

// The ids of the rows (a table's lines, id first) that `after` no longer holds as `before` did.
std::set<long> changedRows(const std::string& before, const std::string& after) {
  std::set<long> ids;
  std::set<std::string> kept;
  for (size_t from = 0, nl; (nl = after.find('\n', from)) != std::string::npos; from = nl + 1)
    kept.insert(after.substr(from, nl - from));
  for (size_t from = 0, nl; (nl = before.find('\n', from)) != std::string::npos; from = nl + 1) {
    std::string line = before.substr(from, nl - from);
    if (!kept.contains(line)) ids.insert(std::stol(line.substr(0, line.find('\t'))));
  }
  return ids;
}

class IPChangeRun : public IPChangeLab {
 protected:
  void expectAll(const json& results, size_t n, const char* what) {
    ASSERT_EQ(results.size(), n) << what;
    for (const auto& r : results) EXPECT_TRUE(r["success"].get<bool>()) << what << ": " << r.dump();
  }

  // Before the database phase: backups, the services stopped.
  void prepare(const json& cfg) {
    expectAll(ok("ExecuteAllBackups", {cfg}), 8, "backups");
    expectAll(ok("StopCMServices", {cfg}), 2, "stop CM");
    expectAll(ok("StopClusterServices", {cfg}), 9, "stop cluster");
  }

  // The hosts move from `from` to `to`: the new address first, then the old one goes.
  void readdress(const Addresses& from, const Addresses& to) {
    lab("addr cm add " + to.cm);
    lab("addr sbc add " + to.sbc);
    lab("addr proxy add " + to.proxy);
    lab("addr cm del " + from.cm);
    lab("addr sbc del " + from.sbc);
    lab("addr proxy del " + from.proxy);
  }

  // After the switch: restart (all steps, or each but the pause), watchdog, validation (the
  // Hub's services come back through its watchdog, so validation is repeated for a while).
  void finish(const json& cfg, bool wholeRestart) {
    json switched = ok("SwitchToNewIP", {cfg});
    ASSERT_EQ(switched.size(), 3u) << switched.dump();
    for (const auto& r : switched) EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
    json movedCfg = moved(cfg);
    if (wholeRestart) {
      // The whole phase with the program's connections, its pauses only noted: the stand-ins on
      // the lab are up at once, and two minutes of waiting would prove nothing more than the list.
      auto config = vorn::json::decode<ipchange::IPChangeConfig>(movedCfg);
      ASSERT_TRUE(config) << config.error().text();
      std::vector<long> pauses;
      auto results = ipchange::RestartAllServices(*config, notingPauses(pauses));
      expectAll(json::parse(vorn::json::encode(results)), 8, "restart");
      EXPECT_EQ(pauses, (std::vector<long>{5, 5, 10, 10, 10, 60, 10, 10})) << "the pauses are kept";
      // What the pauses give the servers: 5.7 and 5.8 restart their clusters in the background,
      // and the watchdog must not start a service while that runs (it would start a second copy).
      for (const char* host : {"sbc", "proxy"}) {
        auto until = std::chrono::steady_clock::now() + 120s;
        while (
            labExec(host, "pgrep -f '/home/env/[s]t(op|art)_cluster[.]sh|/etc/lab/ipchange/[s]vc'").status ==
                0 &&
            std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(200ms);
        EXPECT_LT(std::chrono::steady_clock::now(), until) << host << ": the cluster restart never ended";
      }
    } else {
      restartEachStep(movedCfg);
    }
    watchdogAndValidation(movedCfg);
  }

  // The program's environment with each pause noted in `pauses` (in seconds) instead of waited out.
  static ipchange::Environment notingPauses(std::vector<long>& pauses) {
    ipchange::Environment env = ipchange::defaultEnvironment();
    env.pause = [&pauses](std::chrono::seconds s) { pauses.push_back(static_cast<long>(s.count())); };
    return env;
  }

  // The restart rows one by one but 5.6 (a pause of its own), each pause after its row noted
  // instead of waited out (the page's browser test waits them out through the bridge).
  void restartEachStep(const json& cfg) {
    auto config = vorn::json::decode<ipchange::IPChangeConfig>(cfg);
    ASSERT_TRUE(config) << config.error().text();
    std::vector<long> pauses;
    const ipchange::Environment env = notingPauses(pauses);
    for (const char* id : {"5.1", "5.2", "5.3", "5.4", "5.5", "5.7", "5.8"}) {
      json r = json::parse(vorn::json::encode(ipchange::ExecuteRestartStep(id, *config, env)));
      EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
    }
    EXPECT_EQ(pauses, (std::vector<long>{5, 5, 10, 10, 10, 10, 10})) << "each row keeps its pause";
  }

  void watchdogAndValidation(const json& cfg) {
    expectAll(ok("RestoreWatchdog", {cfg}), 4, "watchdog");
    json v;
    for (int i = 0; i < 90; ++i) {
      v = ok("ValidateAllServers", {cfg});
      if (v["success"].get<bool>()) break;
      std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(v["summary"], "验证完成: 4/4 台服务器通过检查") << v.dump(1);
  }

  // Nothing listens on an old address; something of the cluster on each new one.
  void expectListeners(const Addresses& gone, const Addresses& now) {
    for (auto [host, old, current] : {std::tuple{"cm", gone.cm, now.cm}, std::tuple{"sbc", gone.sbc, now.sbc},
                                      std::tuple{"proxy", gone.proxy, now.proxy}}) {
      std::string listening = at(host, "ss -Hltn | awk '{print $4}'");
      EXPECT_FALSE(contains(listening, old + ":")) << host << ": " << listening;
      EXPECT_TRUE(contains(listening, current + ":")) << host << ": " << listening;
    }
  }
};

TEST_F(IPChangeRun, AWholeChangeThereAndBackEndsWhereItStarted) {
  DeployedCluster cluster;
  ASSERT_TRUE(cluster.up);
  TraceCapture trace;
  const LabEnv& env = labEnv();
  const Addresses oldIPs{env["LAB_CM_PUBLIC"], env["LAB_SBC_PUBLIC"], env["LAB_PROXY_PUBLIC"]};
  const Addresses newIPs{"198.51.100.20", "198.51.100.21", "198.51.100.22"};
  const std::string region = env["LAB_REGION_KEY"];
  CommandLineSampler sampler("cm");

  EXPECT_EQ(ok("GetClusterName", {labChange()["cmServer"]}), region);
  // the database password as the operator enters it (the installer's log of the lab ends with a
  // line after the one that holds it)
  const std::string password = env["LAB_DB_PASSWORD"];
  const Snapshot start = snapshot();
  const Snapshot there = expected(start, oldIPs, newIPs);
  json cfg = change(oldIPs, newIPs, password);
  prepare(cfg);

  // The previews of the files and the database change nothing; what they name is what the
  // change then makes (the files here, the rows once the database phase has run).
  const json filesPreview = ok("PreviewAllConfigs", {cfg});
  const json rowsPreview = ok("PreviewDatabase", {cfg});
  expectState(start, "after the previews");
  ASSERT_EQ(filesPreview.size(), 15u);
  std::map<std::string, std::string> previewed = start.files;
  for (const auto& p : filesPreview) {
    EXPECT_TRUE(p["success"].get<bool>()) << p.dump();
    std::string host = p["server"];
    for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const std::string key = host + ":" + p["target"].get<std::string>();
    ASSERT_TRUE(previewed.contains(key)) << key;
    previewed[key] = withLines(previewed[key], p["lines"]);
  }
  for (const auto& [key, text] : there.files) EXPECT_EQ(previewed[key], text) << "previewed: " << key;
  ASSERT_EQ(rowsPreview.size(), 8u);
  std::map<std::string, std::map<long, json>> named;  // table -> key -> row
  for (const auto& p : rowsPreview) {
    EXPECT_TRUE(p["success"].get<bool>()) << p.dump();
    for (const auto& r : p["rows"]) named[p["target"]][r["key"].get<long>()] = r;
  }

  // The files, one group after the other; the Proxy cut off for its first sub-step, which fails
  // and changes nothing; then the whole phase again: it ends correct and changes only what is left.
  for (const char* group : {"4.1", "4.2", "4.3"}) {
    json r = ok("ExecuteConfigUpdate", {cfg, group});
    EXPECT_TRUE(r["success"].get<bool>()) << r.dump();
  }
  lab("cut proxy");
  json cut = ok("ExecuteConfigUpdate", {cfg, "4.4.1"});
  lab("mend proxy");
  EXPECT_FALSE(cut["success"].get<bool>()) << cut.dump();
  EXPECT_EQ(cut["message"], "SSH 连接失败");
  EXPECT_EQ(at("proxy", "cat /home/env/config.ini"), start.files.at("proxy:/home/env/config.ini"));
  json all = ok("UpdateAllConfigs", {cfg});
  expectAll(all, 15, "configuration files");
  for (const auto& r : all) {
    std::string id = r["stepId"];
    bool left = id == "4.4.1" || id == "4.4.2";
    EXPECT_EQ(contains(r["output"], "替换 0 处"), !left) << r.dump();
  }
  EXPECT_TRUE(contains(log_.text(), "[IP更换] 配置更新完成: 成功=15/15"));
  at("sbc", "test -L /home/env/config.ini");
  EXPECT_TRUE(contains(at("cm", "cat /home/env/config.ini"), oldIPs.cm + "0")) << "a longer address stays";
  EXPECT_EQ(ok("GetConfigFile", {cfg, "SBC", "/home/env/config.ini"}),
            there.files.at("sbc:/home/env/config.ini"));

  // The database group, held up by a lock at its last statement and cut off while it waits: the
  // rows are read again on a fresh connection (the group's session, still waiting on the server,
  // ended first) and every statement says its rows are as before, which they are; run again it
  // ends correct, and once more it changes nothing.
  // Each side waits for the server to be where it should, not for a time: on a loaded machine a
  // second is not always enough for a client to start.
  auto waiting = [](const std::string& state) {
    for (int i = 0; i < 200; ++i) {
      if (labExec("cm",
                  "mariadb --defaults-extra-file=/etc/lab/db-root.cnf -N -e \"SELECT COUNT(*) FROM "
                  "information_schema.PROCESSLIST WHERE " +
                      state + "\"")
              .output != "0\n")
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  auto holdServerInfo = [] {
    return std::thread([] {
      labExec("cm",
              "mariadb --defaults-extra-file=/etc/lab/db-root.cnf -e 'LOCK TABLES qv_dm.server_info READ; "
              "SELECT SLEEP(10)'");
    });
  };
  // First the client itself ended while it waits (as a time limit ends it): the output names the
  // statement it stopped at, the last one, from the answers the client gave before it
  std::thread holder = holdServerInfo();
  if (!waiting("INFO LIKE 'SELECT SLEEP%'")) {
    holder.join();
    FAIL() << "the lock was never held";
  }
  std::thread ender([&] {
    if (!waiting("STATE LIKE 'Waiting for table%'")) return;
    std::string pid =
        labExec("cm", "pgrep -f '^/qvdata/server/cmenv/mysql/bin/mysql .*vorn-ipchange-' | head -n 1").output;
    pid.erase(pid.find_last_not_of("\n") + 1);
    if (!pid.empty()) labExec("cm", "kill -KILL " + pid);
  });
  json ended = ok("ExecuteDatabaseUpdate", {cfg, "4.5"});
  ender.join();
  holder.join();
  EXPECT_FALSE(ended["success"].get<bool>()) << ended.dump();
  EXPECT_TRUE(contains(ended["output"], "[4.5.8] 失败")) << ended.dump();
  EXPECT_TRUE(contains(ended["output"], "[4.5.1] 未改动 (1 行与执行前相同)\n")) << ended.dump();
  EXPECT_EQ(snapshot().tables, start.tables) << "the report says what the rows hold";

  // Then the connection cut off while the client waits
  std::thread locker = holdServerInfo();
  if (!waiting("INFO LIKE 'SELECT SLEEP%'")) {
    locker.join();
    FAIL() << "the lock was never held";
  }
  std::atomic<bool> returned{false};
  std::thread dropper([&] {
    if (waiting("STATE LIKE 'Waiting for table%'") && !returned) runLocal(labSh("drop cm"));
  });
  json dropped = ok("ExecuteDatabaseUpdate", {cfg, "4.5"});
  returned = true;
  dropper.join();
  locker.join();
  EXPECT_FALSE(dropped["success"].get<bool>()) << dropped.dump();
  EXPECT_EQ(dropped["message"], "完成 0/8 个数据库更新") << dropped.dump();
  for (const char* line : {"[4.5.1] 未改动 (1 行与执行前相同)\n", "[4.5.2] 未改动 (1 行与执行前相同)\n",
                           "[4.5.3] 未改动 (1 行与执行前相同)\n", "[4.5.4] 未改动 (1 行与执行前相同)\n",
                           "[4.5.5] 未改动 (1 行与执行前相同)\n", "[4.5.8] 未改动 (4 行与执行前相同)\n"})
    EXPECT_TRUE(contains(dropped["output"], line)) << line << dropped.dump();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(snapshot().tables, start.tables) << "the report says what the rows hold";
  json db = ok("ExecuteDatabaseUpdate", {cfg, "4.5"});
  EXPECT_TRUE(db["success"].get<bool>()) << db.dump();
  json again = ok("ExecuteDatabaseUpdate", {cfg, "4.5"});
  EXPECT_TRUE(again["success"].get<bool>()) << again.dump();
  for (const char* id : {"4.5.1", "4.5.2", "4.5.5", "4.5.6", "4.5.7"})
    EXPECT_TRUE(contains(again["output"], std::string("[") + id + "] 成功\n更新 0 行")) << again.dump();
  expectState(there, "after the files and the database");
  EXPECT_TRUE(contains(ok("QueryDatabaseTable", {cfg, "cluster_domain_setting"}), "ip: " + newIPs.sbc));

  // The rows the preview named are the rows that changed, with the values it said.
  const std::map<std::string, std::string> columns{
      {"cluster", "public_ip"}, {"cluster_server_node", "domains"}, {"cluster_domain_setting", "ip"}};
  for (const char* t : kTables) {
    std::set<long> keys;
    for (const auto& [key, row] : named[t]) {
      keys.insert(key);
      if (row["deleted"].get<bool>()) continue;
      EXPECT_EQ(
          at("cm", fmt::format("mariadb --defaults-extra-file=/etc/lab/db-root.cnf -N -e 'SELECT {} FROM "
                               "qv_dm.{} WHERE id={}'",
                               columns.at(t), t, key)),
          row["after"].get<std::string>() + "\n")
          << t << " " << key;
    }
    EXPECT_EQ(keys, changedRows(start.tables.at(t), there.tables.at(t))) << t;
  }

  // Stopped here, the change goes back from its own backup set: refused while the set lacks a
  // file (naming it, nothing written), then every file and table as before, the links still
  // links, and the cluster comes back at its old addresses. Then the change goes on.
  json set = ok("FindBackupSet", {cfg});
  EXPECT_TRUE(set["missing"].empty()) << set.dump();
  const std::string setPath = set["path"];
  at("sbc", "mv " + setPath + "/1.3/config.ini /root/held-back.ini");
  json refused = ok("RestoreFromBackup", {cfg});
  at("sbc", "mv /root/held-back.ini " + setPath + "/1.3/config.ini");
  ASSERT_EQ(refused.size(), 8u);
  for (const auto& r : refused) {
    EXPECT_FALSE(r["success"].get<bool>()) << r.dump();
    EXPECT_EQ(r["message"], "备份集不完整");
    EXPECT_TRUE(contains(r["error"], "SBC: " + setPath + "/1.3/config.ini")) << r.dump();
  }
  expectState(there, "after a refused restore");
  expectAll(ok("RestoreFromBackup", {cfg}), 8, "restore");
  at("sbc", "test -L /home/env/config.ini");
  expectState(start, "after the restore");
  restartEachStep(cfg);
  watchdogAndValidation(cfg);
  expectAll(ok("StopCMServices", {cfg}), 2, "stop CM");
  expectAll(ok("StopClusterServices", {cfg}), 9, "stop cluster");
  expectAll(ok("UpdateAllConfigs", {cfg}), 15, "configuration files after the restore");
  json dbAgain = ok("ExecuteDatabaseUpdate", {cfg, "4.5"});
  EXPECT_TRUE(dbAgain["success"].get<bool>()) << dbAgain.dump();
  expectState(there, "after the change went on");

  readdress(oldIPs, newIPs);
  finish(cfg, true);
  expectListeners(oldIPs, newIPs);
  expectState(there, "after the change");

  // Back again, with the addresses the other way round.
  json back = change(newIPs, oldIPs, password);
  prepare(back);
  expectAll(ok("UpdateAllConfigs", {back}), 15, "configuration files back");
  json dbBack = ok("ExecuteDatabaseUpdate", {back, "4.5"});
  EXPECT_TRUE(dbBack["success"].get<bool>()) << dbBack.dump();
  readdress(newIPs, oldIPs);
  finish(back, false);
  expectListeners(newIPs, oldIPs);

  // server_info, emptied for good, comes back from the first run's dump
  at("cm",
     "d=$(ls -1d /var/backups/vorn-ipchange/*/1.8/backdb.sql | sort | head -1); "
     "mariadb --defaults-extra-file=/etc/lab/db-root.cnf qv_dm < \"$d\"");
  expectState(start, "after the change back");

  // no password anywhere: log, trace, answers, CM's process list
  std::string samples = sampler.stop();
  EXPECT_GT(samples.size(), 1000u);
  for (const std::string& secret : {password, env.password(), std::string(env["LAB_DB_CM_PASSWORD"])}) {
    EXPECT_FALSE(contains(log_.text(), secret));
    EXPECT_FALSE(contains(trace.text(), secret));
    EXPECT_FALSE(contains(bodies_, secret));
    EXPECT_FALSE(contains(samples, secret));
  }
}

TEST_F(IPChangeRun, TheSwitchRefusesAHostWhoseKeyChangedAtItsNewAddress) {
  const LabEnv& env = labEnv();
  const Addresses oldIPs{env["LAB_CM_PUBLIC"], env["LAB_SBC_PUBLIC"], env["LAB_PROXY_PUBLIC"]};
  const Addresses newIPs{"198.51.100.20", "198.51.100.21", "198.51.100.22"};
  json cfg = change(oldIPs, newIPs, "");
  // the keys of the old addresses known, as after the earlier phases
  for (const char* s : {"cmServer", "sbcServer", "proxyServer"}) ok("ExecuteCommand", {cfg[s], "true"});
  struct Restore {
    ~Restore() { runLocal(labSh("ipchange reset")); }
  } restore;
  lab("addr cm add " + newIPs.cm);
  lab("addr sbc add " + newIPs.sbc);
  lab("addr proxy add " + newIPs.proxy);
  lab("rekey sbc");
  Reply r = call("SwitchToNewIP", {cfg});
  ASSERT_FALSE(r.ok()) << r.body;
  EXPECT_TRUE(contains(r.body, "SBC 新 IP 连接失败: ")) << r.body;
  EXPECT_TRUE(contains(r.body, "the server's key differs from the one recorded for " + oldIPs.sbc + ":22"))
      << r.body;
  EXPECT_TRUE(contains(log_.text(), "[IP更换] ✗ IP切换失败: SBC 新 IP 连接失败")) << log_.text();
}

}  // namespace
}  // namespace vorn::testing
