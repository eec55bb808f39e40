// The database phase on the CM server: the eight statements that carry the new public addresses
// into qv_dm (one by one, or as one group), and the viewing of a table.
//
// The client is the CM's own, logged in as root with the configuration's password, which reaches
// it on standard input as a client option file; the statements go whole as one argument (-e), so
// no shell on the way can change them. Nothing here needs more of the server than any MySQL or
// MariaDB offers: each step first reads the rows it may change (key and value), the program works
// out their new values (an address in a list of domains is replaced only as a whole address, by
// the rule the configuration files follow), and each row that changes is updated by its key with
// its old value as a condition. Only rows that still hold this cluster's old address are touched
// (the CM may manage other clusters whose rows share the internal addresses). The group runs as
// one transaction; a row that no longer holds what was read stops it. A table whose engine keeps
// no transaction is named before anything runs and reported row by row. When the group fails, the
// rows are read again (on a fresh connection when the first one was lost, after ending the
// group's own session if it still runs) and the output says, statement by statement, what they
// hold. Emptying server_info is the one change that cannot be undone by running the change back:
// it runs only when this change's own backup set holds a whole dump of it.
//
// Each row's SelectTemplate and SQLTemplate are the statements that run: their builders fill the
// "{}" with values, each an SQL literal.

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <map>

#include <fmt/ranges.h>

#include "cluster/database.hpp"
#include "core/fault.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "ipchange/addresses.hpp"
#include "ipchange/ipchange.hpp"
#include "ipchange/steps.hpp"
#include "platform/platform.hpp"

using namespace std::chrono_literals;

namespace vorn::ipchange {

namespace {

constexpr StepKind kDatabaseKind{"[数据库更新]", "数据库更新成功", "数据库更新失败", false,
                                 std::chrono::seconds(60s)};
constexpr auto kDatabaseLimit = kDatabaseKind.limit;
constexpr std::string_view kServer = kDatabaseServer;
constexpr const char* kClient = "/qvdata/server/cmenv/mysql/bin/mysql";
constexpr const char* kRoot = "root";

// $1 this change's identity. Prints the dump of the newest backup set that this change made (its
// 1.8 folder's `change` file starts with the identity) when the dump is whole and holds the server_info
// table; fails and says why otherwise.
constexpr const char* kDumpCheck =
    "set -u; want=$1; found=; "
    "for f in /var/backups/vorn-ipchange/*/1.8/change; do "
    "[ -f \"$f\" ] && [ \"$(head -n 1 -- \"$f\")\" = \"$want\" ] && found=${f%/change}; "
    "done; "
    "[ -n \"$found\" ] || { echo \"no database dump of this change ($want) in /var/backups/vorn-ipchange: "
    "run the backups first\" >&2; exit 1; }; "
    "d=$found/backdb.sql; "
    "[ -s \"$d\" ] || { echo \"$d: missing or empty\" >&2; exit 1; }; "
    "grep -q 'CREATE TABLE `server_info`' \"$d\" || { echo \"$d holds no server_info table\" >&2; exit 1; }; "
    "tail -n 1 \"$d\" | grep -q '^-- Dump completed' || { echo \"$d is not a whole dump\" >&2; exit 1; }; "
    "echo \"$d\"";

// Engines that keep transactions; any other (MyISAM, MEMORY, ARCHIVE...) changes at once.
bool transactionalEngine(std::string_view engine) {
  std::string e(engine);
  for (char& ch : e) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return e == "innodb" || e == "ndbcluster" || e == "ndb" || e == "tokudb" || e == "rocksdb";
}

// ---- the rows' builders ---------------------------------------------------------------------------

// The row's SelectTemplate with its "{}" filled in order by `values`.
template <class... V>
Result<CommandLine> select(const DatabaseUpdateStep& row, const V&... values) {
  return cmd::build(row.SelectTemplate, {static_cast<const cmd::Piece*>(&values)...});
}

// The cluster's rows at the SBC's internal address that still hold its old public address.
Result<CommandLine> clusterRows(const DatabaseUpdateStep& row, const IPChangeConfig& c) {
  return select(row, cmd::sqlText(c.InternalIPs.SBC), cmd::sqlText(c.OldIPs.SBC));
}

// The nodes at an internal address (their domains are looked at by the program).
template <std::string InternalIPSet::*Node>
Result<CommandLine> nodeRows(const DatabaseUpdateStep& row, const IPChangeConfig& c) {
  return select(row, cmd::sqlText(c.InternalIPs.*Node));
}

// The domain setting that still holds the old address.
template <std::string IPSet::*Public>
Result<CommandLine> settingRows(const DatabaseUpdateStep& row, const IPChangeConfig& c) {
  return select(row, cmd::sqlText(c.OldIPs.*Public));
}

// Every row of the table.
Result<CommandLine> allRows(const DatabaseUpdateStep& row, const IPChangeConfig&) {
  return select(row);
}

// The new public address, whatever the row held (it was read because it held the old one).
template <std::string IPSet::*Public>
std::optional<std::string> newAddress(std::string_view, const IPChangeConfig& c) {
  return c.NewIPs.*Public;
}

// The list of domains with every whole old address replaced; none when it holds none.
template <std::string IPSet::*Public>
std::optional<std::string> domainsFor(std::string_view old, const IPChangeConfig& c) {
  Replaced r = replaceWholeAddress(old, c.OldIPs.*Public, c.NewIPs.*Public);
  if (r.count == 0) return std::nullopt;
  return std::move(r.text);
}

// Every row read goes.
std::optional<std::string> deleted(std::string_view, const IPChangeConfig&) {
  return std::string();
}

// The new value where the key and the old value stand.
Result<CommandLine> setByKey(const DatabaseUpdateStep& row, const DatabaseRow& f) {
  cmd::SqlValue now = cmd::sqlText(f.New), key = cmd::sqlNumber(f.Key), old = cmd::sqlText(f.Old);
  return cmd::build(row.SQLTemplate,
                    {static_cast<const cmd::Piece*>(&now), static_cast<const cmd::Piece*>(&key),
                     static_cast<const cmd::Piece*>(&old)});
}

// The row with the key.
Result<CommandLine> deleteByKey(const DatabaseUpdateStep& row, const DatabaseRow& f) {
  cmd::SqlValue key = cmd::sqlNumber(f.Key);
  return cmd::build(row.SQLTemplate, {static_cast<const cmd::Piece*>(&key)});
}

constexpr DatabaseUpdateStep kSteps[] = {
    {"4.5.1", "更新 cluster 表 - public_ip", "cluster", "public_ip",
     "SELECT id, HEX(public_ip) FROM qv_dm.cluster WHERE intranet_ip={} AND public_ip={};", &clusterRows,
     &newAddress<&IPSet::SBC>, "UPDATE qv_dm.cluster SET public_ip={} WHERE id={} AND public_ip={};",
     &setByKey},
    {"4.5.2", "更新 cluster_server_node 表 - domains (SBC)", "cluster_server_node", "domains",
     "SELECT id, HEX(domains) FROM qv_dm.cluster_server_node WHERE ip={};", &nodeRows<&InternalIPSet::SBC>,
     &domainsFor<&IPSet::SBC>, "UPDATE qv_dm.cluster_server_node SET domains={} WHERE id={} AND domains={};",
     &setByKey},
    {"4.5.3", "更新 cluster_server_node 表 - domains (Proxy)", "cluster_server_node", "domains",
     "SELECT id, HEX(domains) FROM qv_dm.cluster_server_node WHERE ip={};", &nodeRows<&InternalIPSet::Proxy>,
     &domainsFor<&IPSet::Proxy>,
     "UPDATE qv_dm.cluster_server_node SET domains={} WHERE id={} AND domains={};", &setByKey},
    {"4.5.4", "更新 cluster_server_node 表 - domains (Hub)", "cluster_server_node", "domains",
     "SELECT id, HEX(domains) FROM qv_dm.cluster_server_node WHERE ip={};", &nodeRows<&InternalIPSet::Hub>,
     &domainsFor<&IPSet::SBC>, "UPDATE qv_dm.cluster_server_node SET domains={} WHERE id={} AND domains={};",
     &setByKey},
    {"4.5.5", "更新 cluster_domain_setting 表 - ip (SBC)", "cluster_domain_setting", "ip",
     "SELECT id, HEX(ip) FROM qv_dm.cluster_domain_setting WHERE domain_mark='sbc' AND ip={};",
     &settingRows<&IPSet::SBC>, &newAddress<&IPSet::SBC>,
     "UPDATE qv_dm.cluster_domain_setting SET ip={} WHERE id={} AND ip={};", &setByKey},
    {"4.5.6", "更新 cluster_domain_setting 表 - ip (Proxy)", "cluster_domain_setting", "ip",
     "SELECT id, HEX(ip) FROM qv_dm.cluster_domain_setting WHERE domain_mark='proxy' AND ip={};",
     &settingRows<&IPSet::Proxy>, &newAddress<&IPSet::Proxy>,
     "UPDATE qv_dm.cluster_domain_setting SET ip={} WHERE id={} AND ip={};", &setByKey},
    {"4.5.7", "更新 cluster_domain_setting 表 - ip (CM)", "cluster_domain_setting", "ip",
     "SELECT id, HEX(ip) FROM qv_dm.cluster_domain_setting WHERE domain_mark='orv' AND ip={};",
     &settingRows<&IPSet::CM>, &newAddress<&IPSet::CM>,
     "UPDATE qv_dm.cluster_domain_setting SET ip={} WHERE id={} AND ip={};", &setByKey},
    {"4.5.8", "清空 server_info 表", "server_info", "", "SELECT id, '' FROM qv_dm.server_info;", &allRows,
     &deleted, "DELETE FROM qv_dm.server_info WHERE id={};", &deleteByKey, true},
};

std::span<const DatabaseUpdateStep> steps() {
  return kSteps;
}

// ---- running statements ---------------------------------------------------------------------------

// The client with `sql` as one argument; the login on standard input.
Result<StdinCommand> clientLine(const IPChangeConfig& c, const CommandLine& sql, bool tabular) {
  auto pinned = cluster::pinnedStatements(sql);
  // tabular: each statement's answer flushed when it ends (--unbuffered), so that the answers of a
  // client ended by the time limit are still in its output
  auto args = tabular ? shellLine("-N -B --unbuffered qv_dm -e {}", cmd::quoted(pinned))
                      : shellLine("qv_dm -e {}", cmd::quoted(pinned));
  if (!args) return fail(args.error());
  return cluster::databaseCommand(
      cluster::DatabaseClient{cluster::DatabaseClient::Form::Native, kClient, "", true}, kRoot,
      c.MySQLPassword, *args);
}

bool saysError(std::string_view output) {
  std::string lower(output);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.find("error") != std::string::npos;
}

// `sql` through the client (tabular output); its output, or why not. The client's exit status
// says whether a statement failed: the rows themselves may hold any word (a table named
// "error_log" among the engines, say).
Result<std::string> query(ssh::Executor& exec, const IPChangeConfig& c, const CommandLine& sql) {
  auto line = clientLine(c, sql, true);
  if (!line) return fail(line.error());
  ssh::CommandResult out = runLine(exec, *line, kDatabaseLimit);
  if (out.error) return fail(Error(*out.error));
  return std::move(out.output);
}

// The fields of the client's tabular lines (a value holds no tab: values are read as HEX).
std::vector<std::vector<std::string_view>> lines(std::string_view output) {
  std::vector<std::vector<std::string_view>> out;
  for (auto line : splitOn(output, "\n")) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) out.push_back(splitOn(line, "\t"));
  }
  return out;
}

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    if (ec != std::errc() || p != hex.data() + i + 2) return std::nullopt;
    out.push_back(static_cast<char>(v));
  }
  return out;
}

std::optional<std::int64_t> number(std::string_view text) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// A step as it will run: the rows it changes and their statements.
struct Planned {
  const DatabaseUpdateStep* step = nullptr;
  std::vector<DatabaseRow> rows;
  CommandLine statements;
  bool transactional = true;
};

struct Plan {
  std::vector<Planned> steps;
  std::string warnings;  // the tables that keep no transaction, said before anything runs
};

// Reads what `table`'s steps would change (and the tables' engines) on one connection.
Result<Plan> readPlan(ssh::Executor& exec, const IPChangeConfig& c,
                      std::span<const DatabaseUpdateStep> table) {
  CommandLine script =
      built(sqlLine("SELECT 'engines'; SELECT TABLE_NAME, ENGINE FROM information_schema.TABLES WHERE "
                    "TABLE_SCHEMA='qv_dm';"));
  for (const auto& s : table) {
    auto read = s.Select(s, c);
    if (!read) return fail(read.error());
    script.append(built(sqlLine("SELECT {};", cmd::sqlText(s.ID))));
    script.append(*read);
  }
  auto out = query(exec, c, script);
  if (!out) return fail(out.error());

  std::map<std::string, std::string, std::less<>> engines;
  std::map<std::string, std::vector<std::pair<std::int64_t, std::optional<std::string>>>, std::less<>> read;
  std::string section;
  for (const auto& f : lines(*out)) {
    if (f.size() == 1) {
      section = std::string(f[0]);
    } else if (section == "engines") {
      engines[std::string(f[0])] = std::string(f[1]);
    } else if (auto key = number(f[0]); key && f.size() == 2) {
      read[section].emplace_back(*key, f[1] == "NULL" ? std::nullopt : fromHex(f[1]));
    } else {
      return fail(errorf("unexpected line in the rows read: {}", fmt::join(f, "\t")));
    }
  }

  Plan plan;
  std::map<std::string, bool, std::less<>> warned;
  for (const auto& s : table) {
    Planned p{&s, {}, {}, true};
    auto engine = engines.find(s.Table);
    if (engine != engines.end() && !transactionalEngine(engine->second)) {
      p.transactional = false;
      if (!warned[std::string(s.Table)]) {
        warned[std::string(s.Table)] = true;
        plan.warnings +=
            fmt::format("⚠ 表 {} 的存储引擎为 {}，不支持事务：逐行执行，失败或中断时已执行的行不会撤销\n",
                        s.Table, engine->second);
      }
    }
    for (const auto& [key, old] : read[std::string(s.ID)]) {
      if (!old) continue;  // NULL: nothing to replace in it
      auto now = s.Change(*old, c);
      if (!now) continue;
      DatabaseRow row{key, *old, *now};
      auto sql = s.Statement(s, row);
      if (!sql) return fail(sql.error());
      p.statements.append(*sql);
      p.rows.push_back(std::move(row));
    }
    plan.steps.push_back(std::move(p));
  }
  return plan;
}

// The dump that must exist before server_info is emptied; its path, or why not.
Result<std::string> dumpBefore(ssh::Executor& exec, const IPChangeConfig& c) {
  auto r = exec.ExecuteWithTimeout(
      built(shellLine("sudo bash -c {} vorn-dump-check {}", cmd::quoted(CommandLine::literal(kDumpCheck)),
                      cmd::word(changeIdentity(c)))),
      kDatabaseLimit);
  if (r.error)
    return fail(Error(std::string(trimSpace(r.errorOutput.empty() ? r.error->text() : r.errorOutput))));
  return std::string(trimSpace(r.output));
}

// A name that only this run's client session holds while it runs.
std::string sessionLock() {
  static std::atomic<unsigned> counter{0};
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return fmt::format("vorn-ipchange-{}-{}-{}", platform::processId(),
                     std::chrono::duration_cast<std::chrono::microseconds>(now).count(), counter++);
}

// The statements of `plan` as one transaction, behind the group's session lock: a client that
// does not get it at once (the rows are being read after the group was given up) stops before
// anything runs. Then each row's statement followed by its report ("<id>\t<key>\t<rows changed>")
// and a guard that fails the script when the row was not changed (it no longer holds what was
// read), then the commit and "committed".
CommandLine transactionScript(const Plan& plan, const std::string& lock) {
  constexpr std::string_view kGuard =
      "SELECT 1 INTO @vorn_guard FROM (SELECT 1 UNION ALL SELECT 2) AS vorn_guard WHERE ";
  CommandLine script = built(sqlLine("SET @vorn_lock = GET_LOCK({}, 0);", cmd::sqlText(lock)));
  script.append(CommandLine::literal(std::string(kGuard) + "NOT (@vorn_lock <=> 1);"));
  script.append(CommandLine::literal("START TRANSACTION;"));
  for (const auto& p : plan.steps) {
    for (const auto& row : p.rows) {
      script.append(*p.step->Statement(*p.step, row));
      script.append(built(sqlLine("SET @vorn_n = ROW_COUNT(); SELECT {}, {}, @vorn_n;",
                                  cmd::sqlText(p.step->ID), cmd::sqlNumber(row.Key))));
      script.append(CommandLine::literal(std::string(kGuard) + "@vorn_n <> 1;"));
    }
  }
  script.append(CommandLine::literal("COMMIT; SELECT 'committed';"));
  return script;
}

// The reports of the rows changed: (step, key) -> rows changed; whether the commit was reached.
struct Reports {
  std::map<std::pair<std::string, std::int64_t>, std::string> rows;
  bool committed = false;
};

Reports reportsOf(std::string_view output) {
  Reports r;
  for (const auto& f : lines(output)) {
    if (f.size() == 1 && f[0] == "committed") r.committed = true;
    if (f.size() == 3 && f[0].starts_with("4.5.")) {
      if (auto key = number(f[1])) r.rows[{std::string(f[0]), *key}] = std::string(f[2]);
    }
  }
  return r;
}

// ---- what the rows hold after a failed group ------------------------------------------------------

enum class RowState { Before, Changed, Other };

// Ends, on CM, every process whose command line carries the group's session lock (its client, and
// the sudo that started it), but this script's own: a client whose connection was lost on the way
// may not have reached the database yet, and would commit after the rows were read.
constexpr const char* kEndClients =
    "for p in /proc/[0-9]*; do grep -qaF -- vorn-end-clients \"$p/cmdline\" 2>/dev/null && continue; "
    "grep -qaF -- \"$1\" \"$p/cmdline\" 2>/dev/null && kill -KILL \"${p#/proc/}\" 2>/dev/null; done; exit 0";

// Every planned row's state, read again; the group's own client is ended first if it still runs,
// on the server and in the database (so that it cannot commit after the rows were read).
Result<std::vector<std::vector<RowState>>> observe(ssh::Executor& exec, const IPChangeConfig& c,
                                                   const Plan& plan, const std::string& lock) {
  auto end = shellLine("sudo bash -c {} vorn-end-clients {}", cmd::quoted(CommandLine::literal(kEndClients)),
                       cmd::word(lock));
  if (!end) return fail(end.error());
  if (auto ended = runLine(exec, StdinCommand{*end, {}}, kDatabaseLimit); ended.error)
    return fail(Error("cannot end the group's client", *ended.error));
  auto holder = query(exec, c, built(sqlLine("SELECT IFNULL(IS_USED_LOCK({}), 0);", cmd::sqlText(lock))));
  if (!holder) return fail(holder.error());
  auto session = number(trimSpace(*holder));
  if (session && *session != 0) {
    logf("[数据库更新] 上次的会话仍在运行, 结束它: {}", *session);
    (void)query(exec, c, built(sqlLine("KILL {};", cmd::sqlNumber(*session))));
  }
  CommandLine script = built(sqlLine("SELECT 'lock', GET_LOCK({}, 20);", cmd::sqlText(lock)));
  for (const auto& p : plan.steps) {
    if (p.rows.empty()) continue;
    std::vector<std::string> keys;
    for (const auto& row : p.rows) keys.push_back(std::to_string(row.Key));
    script.append(built(sqlLine("SELECT {};", cmd::sqlText(p.step->ID))));
    auto read = p.step->Column.empty()
                    ? sqlLine("SELECT id, '' FROM qv_dm.{} WHERE id IN", cmd::sqlIdentifier(p.step->Table))
                    : sqlLine("SELECT id, HEX({}) FROM qv_dm.{} WHERE id IN",
                              cmd::sqlIdentifier(p.step->Column), cmd::sqlIdentifier(p.step->Table));
    if (!read) return fail(read.error());
    script.append(*read);
    // the keys are numbers that the rows read gave
    script.append(CommandLine::literal(fmt::format("({});", fmt::join(keys, ", "))));
  }
  script.append(built(sqlLine("DO RELEASE_LOCK({});", cmd::sqlText(lock))));
  auto out = query(exec, c, script);
  if (!out) return fail(out.error());

  std::map<std::string, std::map<std::int64_t, std::optional<std::string>>, std::less<>> now;
  std::string section;
  bool locked = false;
  for (const auto& f : lines(*out)) {
    if (f.size() == 2 && f[0] == "lock") {
      locked = f[1] == "1";
    } else if (f.size() == 1) {
      section = std::string(f[0]);
    } else if (auto key = number(f[0]); key && f.size() == 2) {
      now[section][*key] = f[1] == "NULL" ? std::nullopt : fromHex(f[1]);
    }
  }
  if (!locked) return fail(Error("the group's own session still runs"));

  std::vector<std::vector<RowState>> states;
  for (const auto& p : plan.steps) {
    std::vector<RowState> st;
    const auto& rows = now[std::string(p.step->ID)];
    for (const auto& row : p.rows) {
      auto it = rows.find(row.Key);
      bool deletes = p.step->Column.empty();
      if (it == rows.end()) {
        st.push_back(deletes ? RowState::Changed : RowState::Other);
      } else if (deletes) {
        st.push_back(RowState::Before);
      } else {
        st.push_back(it->second == row.New   ? RowState::Changed
                     : it->second == row.Old ? RowState::Before
                                             : RowState::Other);
      }
    }
    states.push_back(std::move(st));
  }
  return states;
}

// One statement's rows after a failed group, as the output says it.
std::string stateText(const Planned& p, const std::vector<RowState>& st, bool& allChanged) {
  size_t before = 0, changed = 0, other = 0;
  for (auto s : st) {
    before += s == RowState::Before;
    changed += s == RowState::Changed;
    other += s == RowState::Other;
  }
  const size_t n = st.size();
  allChanged = n > 0 && changed == n;
  std::string text;
  if (n == 0) {
    text = fmt::format("[{}] 无需改动 (0 行)\n", p.step->ID);
  } else if (before == n) {
    text = fmt::format("[{}] 未改动 ({} 行与执行前相同)\n", p.step->ID, n);
  } else if (changed == n) {
    text = fmt::format("[{}] 已改动 ({} 行)\n", p.step->ID, n);
  } else {
    text = fmt::format("[{}] 部分改动 (已改动 {}/{} 行{})\n", p.step->ID, changed, n,
                       other ? fmt::format(", {} 行既非原值也非新值", other) : "");
  }
  if (!p.transactional) {
    for (size_t i = 0; i < n; ++i)
      text += fmt::format("行 {}: {}\n", p.rows[i].Key,
                          st[i] == RowState::Changed  ? "已改动"
                          : st[i] == RowState::Before ? "未改动"
                                                      : "已被他人改动");
  }
  return text;
}

// ---- one step and the group -----------------------------------------------------------------------

// The statements of `plan` on `exec`; the client's answer.
ssh::CommandResult runPlan(ssh::Executor& exec, const IPChangeConfig& c, const Plan& plan,
                           const std::string& lock) {
  logText("[数据库更新] 执行 MySQL 命令");
  auto line = clientLine(c, transactionScript(plan, lock), true);
  if (!line) {
    ssh::CommandResult r;
    r.error = line.error();
    r.outcome = ssh::CommandResult::Outcome::Failed;
    return r;
  }
  return runLine(exec, *line, kDatabaseLimit);
}

// Whether every planned row reports one row changed and the commit was reached.
bool wholeRun(const Plan& plan, const Reports& reports) {
  if (!reports.committed) return false;
  for (const auto& p : plan.steps)
    for (const auto& row : p.rows) {
      auto it = reports.rows.find({std::string(p.step->ID), row.Key});
      if (it == reports.rows.end() || it->second != "1") return false;
    }
  return true;
}

// The lines of a statement that ran whole: how many rows, and each row when its table keeps no
// transaction.
std::string doneText(const Planned& p) {
  std::string text = fmt::format("更新 {} 行\n", p.rows.size());
  if (!p.transactional)
    for (const auto& row : p.rows) text += fmt::format("行 {}: 已更新\n", row.Key);
  return text;
}

// One statement on the connection `exec`, completing `r`.
void runStatement(const DatabaseUpdateStep& s, const IPChangeConfig& c, ssh::Executor& exec, StepResult& r) {
  ensureHomeDirectory(exec);
  auto plan = readPlan(exec, c, std::span<const DatabaseUpdateStep>(&s, 1));
  if (!plan) {
    logf("[数据库更新] 执行失败: {}, 输出: ", plan.error());
    r.Complete(false, std::string(kDatabaseKind.failure), "", plan.error());
    return;
  }
  if (!plan->steps.front().rows.empty()) r.Command += " " + plan->steps.front().statements.shown();
  std::string before = plan->warnings;
  if (!before.empty()) logf("[数据库更新] {}", trimSpace(before));
  if (s.NeedsDump) {
    auto dump = dumpBefore(exec, c);
    if (!dump) {
      logf("[数据库更新] 执行失败: {}, 输出: ", dump.error());
      r.Complete(false, std::string(kDatabaseKind.failure), before, dump.error());
      return;
    }
    before += fmt::format("备份: {}\n", *dump);
  }
  ssh::CommandResult out = runPlan(exec, c, *plan, sessionLock());
  if (out.error) {
    logf("[数据库更新] 执行失败: {}, 输出: {}", *out.error, out.output);
    r.Complete(false, std::string(kDatabaseKind.failure), before + out.output, *out.error);
    return;
  }
  if (saysError(out.output) || !wholeRun(*plan, reportsOf(out.output))) {
    logf("[数据库更新] SQL 执行出错: {}", out.output);
    r.Complete(false, std::string(kDatabaseKind.failure), before + out.output, Error("SQL execution error"));
    return;
  }
  logf("[数据库更新] 执行成功: {}", s.ID);
  r.Complete(true, std::string(kDatabaseKind.success), before + doneText(plan->steps.front()));
}

StepResult runOne(const DatabaseUpdateStep& s, const StepInput& input) {
  logf("[数据库更新] {} - {} (表: {})", s.ID, s.Name, s.Table);
  StepResult r = StepResult::Start(std::string(s.ID), std::string(s.Name), std::string(kServer));
  std::string sql = BuildSQL(s, input.config);
  if (sql.empty()) {
    logf("[数据库更新] SQL 构建失败: {}", s.ID);
    r.Complete(false, "SQL 构建失败", "");
    return r;
  }
  r.Command = sql;
  logf("[数据库更新] SQL 语句: {}", sql);
  withConnection(input, kServer, kDatabaseKind, r,
                 [&](ssh::Executor& exec) { runStatement(s, input.config, exec, r); });
  return r;
}

// Which statement a failed run stopped at: the first whose rows did not all report a change.
size_t stoppedAt(const Plan& plan, const Reports& reports) {
  for (size_t i = 0; i < plan.steps.size(); ++i)
    for (const auto& row : plan.steps[i].rows) {
      auto it = reports.rows.find({std::string(plan.steps[i].step->ID), row.Key});
      if (it == reports.rows.end() || it->second != "1") return i;
    }
  return plan.steps.size();
}

// The group on the connection `exec` as one transaction, completing `r`.
void runTransaction(std::string_view id, const StepInput& input, ssh::Executor& exec, StepResult& r) {
  const IPChangeConfig& c = input.config;
  const auto table = steps();
  const size_t n = table.size();
  ensureHomeDirectory(exec);
  r.Command = fmt::format("批量数据库更新 ({} 个 SQL)", n);
  std::string message0 = fmt::format("完成 0/{} 个数据库更新", n);

  // Every statement first: one that cannot be built stops the group before anything runs.
  std::string output;
  bool needsDump = false;
  for (const auto& s : table) {
    logf("[数据库更新] {} - {} (表: {})", s.ID, s.Name, s.Table);
    std::string sql = BuildSQL(s, c);
    if (sql.empty()) {
      logf("[数据库更新] SQL 构建失败: {}", s.ID);
      output += fmt::format("[{}] SQL 构建失败\n", s.ID);
      continue;
    }
    logf("[数据库更新] SQL: {}", sql);
    needsDump = needsDump || s.NeedsDump;
  }
  if (!output.empty()) {
    logf("[数据库更新] {} 部分失败: 成功 0, 失败 {}", id, n);
    r.Complete(false, message0, output + "未执行任何 SQL\n");
    return;
  }
  auto plan = readPlan(exec, c, table);
  if (!plan) {
    logf("[数据库更新] 执行失败: {}, 输出: ", plan.error());
    logf("[数据库更新] {} 部分失败: 成功 0, 失败 {}", id, n);
    r.Complete(false, message0, "读取待更新的行失败\n未执行任何 SQL\n", plan.error());
    return;
  }
  output = plan->warnings;
  if (!output.empty()) logf("[数据库更新] {}", trimSpace(output));
  if (needsDump) {
    auto dump = dumpBefore(exec, c);
    if (!dump) {
      logf("[数据库更新] 执行失败: {}, 输出: ", dump.error());
      logf("[数据库更新] {} 部分失败: 成功 0, 失败 {}", id, n);
      r.Complete(false, message0, output + "未执行任何 SQL\n", dump.error());
      return;
    }
    output += fmt::format("备份: {}\n", *dump);
  }

  const std::string lock = sessionLock();
  ssh::CommandResult out = runPlan(exec, c, *plan, lock);
  Reports reports = reportsOf(out.output);
  bool sqlError = !out.error && saysError(out.output);
  if (!out.error && !sqlError && wholeRun(*plan, reports)) {
    for (const auto& p : plan->steps) {
      logf("[数据库更新] 执行成功: {}", p.step->ID);
      output += fmt::format("[{}] 成功\n{}", p.step->ID, doneText(p));
    }
    logf("[数据库更新] {} 全部成功: {} 个 SQL", id, n);
    r.Complete(true, fmt::format("完成 {}/{} 个数据库更新", n, n), output);
    return;
  }

  // What went wrong, then what the rows hold now: read again on this connection when the client
  // ended, on a fresh one when the connection was lost or the run cut off.
  Error why = out.error ? *out.error : Error("SQL execution error");
  std::string nl = out.output.ends_with('\n') ? "" : "\n";
  if (out.commandFailed() || sqlError || !out.error) {
    size_t at = stoppedAt(*plan, reports);
    std::string where = at < plan->steps.size() ? fmt::format("[{}] ", plan->steps[at].step->ID) : "[提交] ";
    if (out.error) {
      logf("[数据库更新] 执行失败: {}, 输出: {}", why, out.output);
      output += fmt::format("{}失败: {}\n输出: {}{}", where, why, out.output, nl);
    } else {
      logf("[数据库更新] SQL 执行出错: {}", out.output);
      output += fmt::format("{}SQL 错误: {}{}", where, out.output, nl);
    }
  } else {
    logf("[数据库更新] 执行中断: {}, 输出: {}", why, out.output);
    output += fmt::format("执行中断: {}\n", why);
  }
  output += "执行后各语句的行:\n";
  auto look = [&](ssh::Executor& e) { return observe(e, c, *plan, lock); };
  Result<std::vector<std::vector<RowState>>> seen =
      out.commandFailed() || !out.error
          ? look(exec)
          : withExecutor(
                input.env.connect(selectServer(c, kServer)),
                [](const Error& e) -> Result<std::vector<std::vector<RowState>>> {
                  return fail(Error("SSH 连接失败", e));
                },
                look);
  size_t done = 0;
  for (size_t i = 0; i < plan->steps.size(); ++i) {
    if (!seen) {
      output += fmt::format("[{}] 结果未知: {}\n", plan->steps[i].step->ID, seen.error());
      continue;
    }
    bool allChanged = false;
    output += stateText(plan->steps[i], (*seen)[i], allChanged);
    done += allChanged;
  }
  logf("[数据库更新] {} 部分失败: 成功 {}, 失败 {}", id, done, n - done);
  r.Complete(false, fmt::format("完成 {}/{} 个数据库更新", done, n), output, why);
}

StepResult runGroup(std::string_view id, const StepInput& input) {
  logf("[数据库更新] 执行分组步骤 {}: 更新数据库 ({} 个 SQL)", id, steps().size());
  StepResult r = StepResult::Start(std::string(id), std::string(kDatabaseGroupName), std::string(kServer));
  r.Command = "批量数据库更新";
  withConnection(input, kServer, kDatabaseKind, r,
                 [&](ssh::Executor& exec) { runTransaction(id, input, exec, r); });
  return r;
}

StepResult refused(std::string_view id, const Error& why, std::string_view message = "配置无效") {
  return refusedStep(kDatabaseKind, id, why, std::nullopt, message);
}

StepResult executeUnlocked(std::string_view id, const StepInput& input) {
  logf("[数据库更新] 开始执行步骤: {}", id);
  if (id == kDatabaseGroupID) return runGroup(id, input);
  const DatabaseUpdateStep* s = findStep(steps(), id);
  if (!s) return unknownStep(kDatabaseKind, id);
  return runOne(*s, input);
}

}  // namespace

std::span<const DatabaseUpdateStep> databaseSteps() {
  return steps();
}

Result<std::vector<std::vector<DatabaseRow>>> databaseRowsToChange(ssh::Executor& exec,
                                                                   const IPChangeConfig& config,
                                                                   std::span<const DatabaseUpdateStep> table,
                                                                   std::vector<std::string>* warnings) {
  auto plan = readPlan(exec, config, table);
  if (!plan) return fail(plan.error());
  std::vector<std::vector<DatabaseRow>> rows;
  if (warnings) warnings->clear();
  for (auto& p : plan->steps) {
    rows.push_back(std::move(p.rows));
    if (!warnings) continue;
    std::string said;
    for (const auto& line : splitOn(plan->warnings, "\n"))
      if (line.find(fmt::format(" {} ", p.step->Table)) != std::string_view::npos) said = std::string(line);
    warnings->push_back(p.transactional ? std::string() : said);
  }
  return rows;
}

std::string BuildSQL(const DatabaseUpdateStep& step, const IPChangeConfig& config) {
  if (!step.Select) return "";
  auto line = step.Select(step, config);
  return line ? line->sent() : std::string();
}

StepResult ExecuteDatabaseUpdate(std::string_view stepID, const IPChangeConfig& config,
                                 const Environment& env) {
  StepInput input(config, env);
  return runChangingOne(
      config, env, kDatabaseKind.tag, stepID, [&](std::string_view id) { return executeUnlocked(id, input); },
      [](std::string_view id, const Error& why, std::string_view message) {
        return refused(id, why, message);
      });
}

std::vector<StepResult> UpdateDatabase(const IPChangeConfig& config, const Environment& env) {
  std::vector<std::string_view> ids;
  for (const auto& s : steps()) ids.push_back(s.ID);
  StepInput input(config, env);
  return runChangingEach(
      config, env, kDatabaseKind.tag, ids, [&](std::string_view id) { return executeUnlocked(id, input); },
      [](std::string_view id, const Error& why, std::string_view message) {
        return refused(id, why, message);
      });
}

Result<std::string> QueryDatabaseTable(const std::string& table, const IPChangeConfig& config,
                                       const Environment& env) {
  logf("[数据库查询] 查询表: {}", table);
  auto sql = sqlLine("SELECT * FROM qv_dm.{}\\G", cmd::sqlIdentifier(table));
  if (!sql) return fail(Error("查询失败", sql.error()));
  return readWithConnection("[数据库查询]", env, config.CMServer,
                            [&](ssh::Executor& exec) -> Result<std::string> {
                              ensureHomeDirectory(exec);
                              logf("[数据库查询] SQL: {}", sql->shown());
                              auto line = clientLine(config, *sql, false);
                              if (!line) return fail(Error("查询失败", line.error()));
                              ssh::CommandResult out = runLine(exec, *line, kDatabaseLimit);
                              if (out.error) {
                                logf("[数据库查询] 查询失败: {}, 输出: {}", *out.error, out.output);
                                return fail(Error("查询失败", *out.error));
                              }
                              if (saysError(out.output)) {
                                logf("[数据库查询] SQL 执行出错: {}", out.output);
                                return fail(errorf("SQL 执行错误: {}", out.output));
                              }
                              logf("[数据库查询] 查询成功，返回 {} 字节数据", out.output.size());
                              return std::move(out.output);
                            });
}

}  // namespace vorn::ipchange
