// The database phase on the CM server: the eight statements that carry the new public addresses
// into qv_dm (one by one, or as one group), and the viewing of a table.
//
// The client is the CM's own, logged in as root with the configuration's password, which reaches
// it on standard input as a client option file; the statement goes whole as one argument (-e), so
// no shell on the way can change it. Every statement only touches rows that still hold this
// cluster's old address (the CM may manage other clusters whose rows share the internal
// addresses), an address in a list of domains is replaced only as a whole address, and each
// statement reports how many rows it changed. The group runs as one transaction: when a statement
// fails, nothing of the group stays. Emptying server_info is the one change that cannot be
// undone by running the change back, so its row needs the dump: it runs only when the newest
// backup set holds a dump with that table.
//
// Each row's SQLTemplate is the statement that runs: its builder fills the "{}" with the row's
// values, each an SQL string literal.
#include <cctype>
#include <chrono>

#include "cluster/database.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "ipchange/ipchange.hpp"

using namespace std::chrono_literals;

namespace vorn::ipchange {

namespace {

constexpr StepKind kDatabaseKind{"[数据库更新]", "数据库更新成功", "数据库更新失败", false,
                                 std::chrono::seconds(60s)};
constexpr auto kDatabaseLimit = kDatabaseKind.limit;
constexpr std::string_view kServer = "CM";
constexpr const char* kClient = "/qvdata/server/cmenv/mysql/bin/mysql";
constexpr const char* kRoot = "root";

// Prints the newest backup set's dump when it holds the server_info table; fails otherwise.
constexpr const char* kDumpCheck =
    "d=$(ls -1d /var/backups/vorn-ipchange/*/1.8/backdb.sql 2>/dev/null | sort | tail -1); "
    "[ -n \"$d\" ] || { echo 'no database dump in /var/backups/vorn-ipchange: run the backups first' >&2; "
    "exit 1; "
    "}; "
    "grep -q 'CREATE TABLE `server_info`' \"$d\" || { echo \"$d holds no server_info table\" >&2; exit 1; }; "
    "echo \"$d\"";

// The whole-address pattern of `address` (PCRE, as MariaDB's REGEXP reads it): dots literal, no
// digit (or dot and digit) on either side.
std::string wholeAddress(std::string_view address) {
  std::string p = "(?<![0-9.])";
  for (char ch : address) {
    if (ch == '.') p += '\\';
    p += ch;
  }
  return p + "(?![0-9]|\\.[0-9])";
}

// The row's statement with its "{}" filled in order by `values`, each an SQL string literal.
template <class... V>
Result<CommandLine> fill(const DatabaseUpdateStep& row, const V&... values) {
  return cmd::build(row.SQLTemplate, {static_cast<const cmd::Piece*>(&values)...});
}

// The cluster's row: the new SBC address where the SBC's internal and old address stand.
Result<CommandLine> clusterAddress(const DatabaseUpdateStep& row, const IPChangeConfig& c) {
  return fill(row, cmd::sqlText(c.NewIPs.SBC), cmd::sqlText(c.InternalIPs.SBC), cmd::sqlText(c.OldIPs.SBC));
}

// The domains of the node at an internal address: the whole old public address becomes the new
// one (the pattern, the new address, the node, the pattern again).
template <std::string IPSet::*Public, std::string InternalIPSet::*Node>
Result<CommandLine> nodeDomains(const DatabaseUpdateStep& row, const IPChangeConfig& c) {
  cmd::SqlValue pattern = cmd::sqlText(wholeAddress(c.OldIPs.*Public));
  return fill(row, pattern, cmd::sqlText(c.NewIPs.*Public), cmd::sqlText(c.InternalIPs.*Node), pattern);
}

// A domain setting: the new address, then the old one it replaces.
template <std::string IPSet::*Public>
Result<CommandLine> domainSetting(const DatabaseUpdateStep& row, const IPChangeConfig& c) {
  return fill(row, cmd::sqlText(c.NewIPs.*Public), cmd::sqlText(c.OldIPs.*Public));
}

// A statement without values: sent as the table writes it.
Result<CommandLine> asWritten(const DatabaseUpdateStep& row, const IPChangeConfig&) {
  return fill(row);
}

constexpr DatabaseUpdateStep kSteps[] = {
    {"4.5.1", "更新 cluster 表 - public_ip", "cluster",
     "UPDATE qv_dm.cluster SET public_ip={} WHERE intranet_ip={} AND public_ip={};", &clusterAddress},
    {"4.5.2", "更新 cluster_server_node 表 - domains (SBC)", "cluster_server_node",
     "UPDATE qv_dm.cluster_server_node SET domains=REGEXP_REPLACE(domains, {}, {}) WHERE ip={} AND domains "
     "REGEXP {};",
     &nodeDomains<&IPSet::SBC, &InternalIPSet::SBC>},
    {"4.5.3", "更新 cluster_server_node 表 - domains (Proxy)", "cluster_server_node",
     "UPDATE qv_dm.cluster_server_node SET domains=REGEXP_REPLACE(domains, {}, {}) WHERE ip={} AND domains "
     "REGEXP {};",
     &nodeDomains<&IPSet::Proxy, &InternalIPSet::Proxy>},
    {"4.5.4", "更新 cluster_server_node 表 - domains (Hub)", "cluster_server_node",
     "UPDATE qv_dm.cluster_server_node SET domains=REGEXP_REPLACE(domains, {}, {}) WHERE ip={} AND domains "
     "REGEXP {};",
     &nodeDomains<&IPSet::SBC, &InternalIPSet::Hub>},
    {"4.5.5", "更新 cluster_domain_setting 表 - ip (SBC)", "cluster_domain_setting",
     "UPDATE qv_dm.cluster_domain_setting SET ip={} WHERE domain_mark='sbc' AND ip={};",
     &domainSetting<&IPSet::SBC>},
    {"4.5.6", "更新 cluster_domain_setting 表 - ip (Proxy)", "cluster_domain_setting",
     "UPDATE qv_dm.cluster_domain_setting SET ip={} WHERE domain_mark='proxy' AND ip={};",
     &domainSetting<&IPSet::Proxy>},
    {"4.5.7", "更新 cluster_domain_setting 表 - ip (CM)", "cluster_domain_setting",
     "UPDATE qv_dm.cluster_domain_setting SET ip={} WHERE domain_mark='orv' AND ip={};",
     &domainSetting<&IPSet::CM>},
    {"4.5.8", "清空 server_info 表", "server_info", "DELETE FROM qv_dm.server_info;", &asWritten, true},
};

// The client with `sql` as one argument; the login on standard input.
Result<StdinCommand> clientLine(const IPChangeConfig& c, const CommandLine& sql, bool tabular) {
  auto args =
      tabular ? shellLine("-N -B qv_dm -e {}", cmd::quoted(sql)) : shellLine("qv_dm -e {}", cmd::quoted(sql));
  if (!args) return fail(args.error());
  return cluster::databaseCommand(
      cluster::DatabaseClient{cluster::DatabaseClient::Form::Native, kClient, "", true}, kRoot,
      c.MySQLPassword, *args);
}

// "4.5.1\t1" lines of the statements' reports: the rows each changed, in order.
std::vector<std::pair<std::string, std::string>> rowReports(std::string_view output) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto line : splitOn(output, "\n")) {
    auto parts = splitOn(trimSpace(line), "\t");
    if (parts.size() == 2 && parts[0].starts_with("4.5.")) out.emplace_back(parts[0], parts[1]);
  }
  return out;
}

bool saysError(std::string_view output) {
  std::string lower(output);
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return lower.find("error") != std::string::npos;
}

// The dump that must exist before server_info is emptied; its path, or why not.
Result<std::string> dumpBefore(ssh::Executor& exec) {
  auto r = exec.ExecuteWithTimeout(
      *shellLine("sudo bash -c {}", cmd::quoted(CommandLine::literal(kDumpCheck))), kDatabaseLimit);
  if (r.error)
    return fail(Error(std::string(trimSpace(r.errorOutput.empty() ? r.error->text() : r.errorOutput))));
  return std::string(trimSpace(r.output));
}

std::span<const DatabaseUpdateStep> steps() {
  return kSteps;
}

// What a statement reports after it ran: the step's identifier and the rows it changed.
CommandLine rowCount(const DatabaseUpdateStep& s) {
  return *sqlLine("SELECT {}, ROW_COUNT();", cmd::sqlText(s.ID));
}

// One statement on the connection `exec`, completing `r`.
void runStatement(const DatabaseUpdateStep& s, const std::string& sql, const IPChangeConfig& c,
                  ssh::Executor& exec, StepResult& r) {
  ensureHomeDirectory(exec);
  std::string before;
  if (s.NeedsDump) {
    auto dump = dumpBefore(exec);
    if (!dump) {
      logf("[数据库更新] 执行失败: {}, 输出: ", dump.error());
      r.Complete(false, std::string(kDatabaseKind.failure), "", dump.error());
      return;
    }
    before = fmt::format("备份: {}\n", *dump);
  }
  logText("[数据库更新] 执行 MySQL 命令");
  CommandLine text = CommandLine::literal(sql);
  text.append(rowCount(s));
  auto line = clientLine(c, text, true);
  if (!line) {
    r.Complete(false, std::string(kDatabaseKind.failure), "", line.error());
    return;
  }
  ssh::CommandResult out = runLine(exec, *line, kDatabaseLimit);
  if (out.error) {
    logf("[数据库更新] 执行失败: {}, 输出: {}", *out.error, out.output);
    r.Complete(false, std::string(kDatabaseKind.failure), out.output, *out.error);
    return;
  }
  if (saysError(out.output)) {
    logf("[数据库更新] SQL 执行出错: {}", out.output);
    r.Complete(false, std::string(kDatabaseKind.failure), out.output, Error("SQL execution error"));
    return;
  }
  auto reports = rowReports(out.output);
  std::string rows = reports.empty() ? "?" : reports.back().second;
  logf("[数据库更新] 执行成功: {}", s.ID);
  r.Complete(true, std::string(kDatabaseKind.success), fmt::format("{}更新 {} 行\n", before, rows));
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
                 [&](ssh::Executor& exec) { runStatement(s, sql, input.config, exec, r); });
  return r;
}

// The group on the connection `exec` as one transaction, completing `r`.
void runTransaction(std::string_view id, const IPChangeConfig& c, ssh::Executor& exec, StepResult& r) {
  const auto table = steps();
  const size_t n = table.size();
  ensureHomeDirectory(exec);
  r.Command = fmt::format("批量数据库更新 ({} 个 SQL)", n);
  std::string message0 = fmt::format("完成 0/{} 个数据库更新", n);

  // Every statement first: one that cannot be built stops the group before anything runs.
  CommandLine script = CommandLine::literal("START TRANSACTION;");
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
    script.append(CommandLine::literal(sql));
    script.append(rowCount(s));
    needsDump = needsDump || s.NeedsDump;
  }
  script.append(CommandLine::literal("COMMIT;"));
  if (!output.empty()) {
    logf("[数据库更新] {} 部分失败: 成功 0, 失败 {}", id, n);
    r.Complete(false, message0, output + "未执行任何 SQL\n");
    return;
  }
  if (needsDump) {
    auto dump = dumpBefore(exec);
    if (!dump) {
      logf("[数据库更新] 执行失败: {}, 输出: ", dump.error());
      logf("[数据库更新] {} 部分失败: 成功 0, 失败 {}", id, n);
      r.Complete(false, message0, "未执行任何 SQL\n", dump.error());
      return;
    }
    output = fmt::format("备份: {}\n", *dump);
  }

  logText("[数据库更新] 执行 MySQL 命令");
  auto line = clientLine(c, script, true);
  if (!line) {
    r.Complete(false, message0, output, line.error());
    return;
  }
  ssh::CommandResult out = runLine(exec, *line, kDatabaseLimit);
  auto reports = rowReports(out.output);
  bool sqlError = !out.error && saysError(out.output);
  if (!out.error && !sqlError && reports.size() == n) {
    for (size_t i = 0; i < n; ++i) {
      logf("[数据库更新] 执行成功: {}", table[i].ID);
      output += fmt::format("[{}] 成功\n更新 {} 行\n", table[i].ID, reports[i].second);
    }
    logf("[数据库更新] {} 全部成功: {} 个 SQL", id, n);
    r.Complete(true, fmt::format("完成 {}/{} 个数据库更新", n, n), output);
    return;
  }
  // The transaction did not commit: the statements before the failed one are undone, those after
  // it never ran.
  Error why = out.error ? *out.error : Error("SQL execution error");
  size_t failed = std::min(reports.size(), n - 1);
  // every statement reported: only the commit's outcome is unknown (the connection ended at it)
  bool committing = reports.size() == n;
  for (size_t i = 0; i < n; ++i) {
    const auto& s = table[i];
    if (i < failed) {
      output += fmt::format("[{}] {}\n", s.ID, committing ? "结果未知 (提交时中断)" : "已回滚");
    } else if (i == failed) {
      if (out.error) {
        logf("[数据库更新] 执行失败: {}, 输出: {}", why, out.output);
        output += fmt::format("[{}] 失败: {}\n输出: {}{}", s.ID, why, out.output,
                              out.output.ends_with('\n') ? "" : "\n");
      } else {
        logf("[数据库更新] SQL 执行出错: {}", out.output);
        output +=
            fmt::format("[{}] SQL 错误: {}{}", s.ID, out.output, out.output.ends_with('\n') ? "" : "\n");
      }
    } else {
      output += fmt::format("[{}] 未执行\n", s.ID);
    }
  }
  logf("[数据库更新] {} 部分失败: 成功 0, 失败 {}", id, n);
  r.Complete(false, message0, output, why);
}

StepResult runGroup(std::string_view id, const StepInput& input) {
  logf("[数据库更新] 执行分组步骤 {}: 更新数据库 ({} 个 SQL)", id, steps().size());
  StepResult r = StepResult::Start(std::string(id), "更新数据库", std::string(kServer));
  r.Command = "批量数据库更新";
  withConnection(input, kServer, kDatabaseKind, r,
                 [&](ssh::Executor& exec) { runTransaction(id, input.config, exec, r); });
  return r;
}

StepResult refused(std::string_view id, const Error& why) {
  return refusedStep(kDatabaseKind, id, why);
}

StepResult executeUnlocked(std::string_view id, const StepInput& input) {
  logf("[数据库更新] 开始执行步骤: {}", id);
  if (id == "4.5") return runGroup(id, input);
  const DatabaseUpdateStep* s = findStep(steps(), id);
  if (!s) return unknownStep(kDatabaseKind, id);
  return runOne(*s, input);
}

}  // namespace

std::span<const DatabaseUpdateStep> databaseSteps() {
  return steps();
}

std::string BuildSQL(const DatabaseUpdateStep& step, const IPChangeConfig& config) {
  if (!step.Statement) return "";
  auto line = step.Statement(step, config);
  return line ? line->sent() : std::string();
}

StepResult ExecuteDatabaseUpdate(std::string_view stepID, const IPChangeConfig& config,
                                 const Environment& env) {
  StepInput input(config, env);
  return runChangingOne(
      config, stepID, [&](std::string_view id) { return executeUnlocked(id, input); }, refused);
}

std::vector<StepResult> UpdateDatabase(const IPChangeConfig& config, const Environment& env) {
  std::vector<std::string_view> ids;
  for (const auto& s : steps()) ids.push_back(s.ID);
  StepInput input(config, env);
  return runChangingEach(
      config, ids, [&](std::string_view id) { return executeUnlocked(id, input); }, refused);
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
