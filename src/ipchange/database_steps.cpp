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
// undone by running the change back, so it runs only when the newest backup set holds a dump
// with that table.
#include <cctype>
#include <chrono>

#include "cluster/database.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "ipchange/config_check.hpp"
#include "ipchange/ipchange.hpp"

using namespace std::chrono_literals;

namespace vorn::ipchange {

namespace {

constexpr auto kDatabaseLimit = std::chrono::seconds(60s);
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

const DatabaseUpdateStep kSteps[] = {
    {"4.5.1", "更新 cluster 表 - public_ip", "cluster",
     "UPDATE qv_dm.cluster SET public_ip='%s' WHERE intranet_ip='%s' AND public_ip='%s';"},
    {"4.5.2", "更新 cluster_server_node 表 - domains (SBC)", "cluster_server_node",
     "UPDATE qv_dm.cluster_server_node SET domains=REGEXP_REPLACE(domains, '%s', '%s') WHERE ip='%s' AND "
     "domains REGEXP '%s';"},
    {"4.5.3", "更新 cluster_server_node 表 - domains (Proxy)", "cluster_server_node",
     "UPDATE qv_dm.cluster_server_node SET domains=REGEXP_REPLACE(domains, '%s', '%s') WHERE ip='%s' AND "
     "domains REGEXP '%s';"},
    {"4.5.4", "更新 cluster_server_node 表 - domains (Hub)", "cluster_server_node",
     "UPDATE qv_dm.cluster_server_node SET domains=REGEXP_REPLACE(domains, '%s', '%s') WHERE ip='%s' AND "
     "domains REGEXP '%s';"},
    {"4.5.5", "更新 cluster_domain_setting 表 - ip (SBC)", "cluster_domain_setting",
     "UPDATE qv_dm.cluster_domain_setting SET ip='%s' WHERE domain_mark='sbc' AND ip='%s';"},
    {"4.5.6", "更新 cluster_domain_setting 表 - ip (Proxy)", "cluster_domain_setting",
     "UPDATE qv_dm.cluster_domain_setting SET ip='%s' WHERE domain_mark='proxy' AND ip='%s';"},
    {"4.5.7", "更新 cluster_domain_setting 表 - ip (CM)", "cluster_domain_setting",
     "UPDATE qv_dm.cluster_domain_setting SET ip='%s' WHERE domain_mark='orv' AND ip='%s';"},
    {"4.5.8", "清空 server_info 表", "server_info", "DELETE FROM qv_dm.server_info;"},
};

const DatabaseUpdateStep* findDbStep(std::string_view id) {
  for (const auto& s : kSteps)
    if (s.ID == id) return &s;
  return nullptr;
}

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

Result<CommandLine> domainsLine(const std::string& oldIP, const std::string& newIP,
                                const std::string& internal) {
  std::string pattern = wholeAddress(oldIP);
  return sqlLine(
      "UPDATE qv_dm.cluster_server_node SET domains=REGEXP_REPLACE(domains, {}, {}) WHERE ip={} AND domains "
      "REGEXP {};",
      cmd::sqlText(pattern), cmd::sqlText(newIP), cmd::sqlText(internal), cmd::sqlText(pattern));
}

Result<CommandLine> settingLine(std::string_view mark, const std::string& newIP, const std::string& oldIP) {
  if (mark == "sbc")
    return sqlLine("UPDATE qv_dm.cluster_domain_setting SET ip={} WHERE domain_mark='sbc' AND ip={};",
                   cmd::sqlText(newIP), cmd::sqlText(oldIP));
  if (mark == "proxy")
    return sqlLine("UPDATE qv_dm.cluster_domain_setting SET ip={} WHERE domain_mark='proxy' AND ip={};",
                   cmd::sqlText(newIP), cmd::sqlText(oldIP));
  return sqlLine("UPDATE qv_dm.cluster_domain_setting SET ip={} WHERE domain_mark='orv' AND ip={};",
                 cmd::sqlText(newIP), cmd::sqlText(oldIP));
}

Result<CommandLine> statement(const DatabaseUpdateStep& s, const IPChangeConfig& c) {
  const std::string_view id = s.ID;
  if (id == "4.5.1")
    return sqlLine("UPDATE qv_dm.cluster SET public_ip={} WHERE intranet_ip={} AND public_ip={};",
                   cmd::sqlText(c.NewIPs.SBC), cmd::sqlText(c.InternalIPs.SBC), cmd::sqlText(c.OldIPs.SBC));
  if (id == "4.5.2") return domainsLine(c.OldIPs.SBC, c.NewIPs.SBC, c.InternalIPs.SBC);
  if (id == "4.5.3") return domainsLine(c.OldIPs.Proxy, c.NewIPs.Proxy, c.InternalIPs.Proxy);
  if (id == "4.5.4") return domainsLine(c.OldIPs.SBC, c.NewIPs.SBC, c.InternalIPs.Hub);
  if (id == "4.5.5") return settingLine("sbc", c.NewIPs.SBC, c.OldIPs.SBC);
  if (id == "4.5.6") return settingLine("proxy", c.NewIPs.Proxy, c.OldIPs.Proxy);
  if (id == "4.5.7") return settingLine("orv", c.NewIPs.CM, c.OldIPs.CM);
  if (id == "4.5.8") return CommandLine::literal(s.SQLTemplate);
  return fail(errorf("no statement for step {}", id));
}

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

StepResult runOne(const DatabaseUpdateStep& s, const IPChangeConfig& c, const Environment& env) {
  logf("[数据库更新] {} - {} (表: {})", s.ID, s.Name, s.Table);
  StepResult r = StepResult::Start(std::string(s.ID), std::string(s.Name), "CM");
  std::string sql = BuildSQL(s, c);
  if (sql.empty()) {
    logf("[数据库更新] SQL 构建失败: {}", s.ID);
    r.Complete(false, "SQL 构建失败", "");
    return r;
  }
  r.Command = sql;
  logf("[数据库更新] SQL 语句: {}", sql);
  auto exec = env.connect(c.CMServer);
  if (!exec) {
    logf("[数据库更新] SSH 连接失败: {}", exec.error());
    r.Complete(false, "SSH 连接失败", "", exec.error());
    return r;
  }
  ExecutorCloser closer{exec->get()};
  ensureHomeDirectory(**exec);
  std::string before;
  if (s.ID == "4.5.8") {
    auto dump = dumpBefore(**exec);
    if (!dump) {
      logf("[数据库更新] 执行失败: {}, 输出: ", dump.error());
      r.Complete(false, "数据库更新失败", "", dump.error());
      return r;
    }
    before = fmt::format("备份: {}\n", *dump);
  }
  logText("[数据库更新] 执行 MySQL 命令");
  CommandLine text = CommandLine::literal(sql);
  text.append(*sqlLine("SELECT {}, ROW_COUNT();", cmd::sqlText(s.ID)));
  auto line = clientLine(c, text, true);
  if (!line) {
    r.Complete(false, "数据库更新失败", "", line.error());
    return r;
  }
  ssh::CommandResult out = runLine(**exec, *line, kDatabaseLimit);
  if (out.error) {
    logf("[数据库更新] 执行失败: {}, 输出: {}", *out.error, out.output);
    r.Complete(false, "数据库更新失败", out.output, *out.error);
    return r;
  }
  if (saysError(out.output)) {
    logf("[数据库更新] SQL 执行出错: {}", out.output);
    r.Complete(false, "数据库更新失败", out.output, Error("SQL execution error"));
    return r;
  }
  auto reports = rowReports(out.output);
  std::string rows = reports.empty() ? "?" : reports.back().second;
  logf("[数据库更新] 执行成功: {}", s.ID);
  r.Complete(true, "数据库更新成功", fmt::format("{}更新 {} 行\n", before, rows));
  return r;
}

StepResult runGroup(std::string_view id, const IPChangeConfig& c, const Environment& env) {
  constexpr size_t n = std::size(kSteps);
  logf("[数据库更新] 执行分组步骤 {}: 更新数据库 ({} 个 SQL)", id, n);
  StepResult r = StepResult::Start(std::string(id), "更新数据库", "CM");
  auto exec = env.connect(c.CMServer);
  if (!exec) {
    logf("[数据库更新] SSH 连接失败: {}", exec.error());
    r.Command = "批量数据库更新";
    r.Complete(false, "SSH 连接失败", "", exec.error());
    return r;
  }
  ExecutorCloser closer{exec->get()};
  ensureHomeDirectory(**exec);
  r.Command = fmt::format("批量数据库更新 ({} 个 SQL)", n);
  std::string message0 = fmt::format("完成 0/{} 个数据库更新", n);

  // Every statement first: one that cannot be built stops the group before anything runs.
  CommandLine script = CommandLine::literal("START TRANSACTION;");
  std::string output;
  for (const auto& s : kSteps) {
    logf("[数据库更新] {} - {} (表: {})", s.ID, s.Name, s.Table);
    std::string sql = BuildSQL(s, c);
    if (sql.empty()) {
      logf("[数据库更新] SQL 构建失败: {}", s.ID);
      output += fmt::format("[{}] SQL 构建失败\n", s.ID);
      continue;
    }
    logf("[数据库更新] SQL: {}", sql);
    script.append(CommandLine::literal(sql));
    script.append(*sqlLine("SELECT {}, ROW_COUNT();", cmd::sqlText(s.ID)));
  }
  script.append(CommandLine::literal("COMMIT;"));
  if (!output.empty()) {
    logf("[数据库更新] {} 部分失败: 成功 0, 失败 {}", id, n);
    r.Complete(false, message0, output + "未执行任何 SQL\n");
    return r;
  }
  auto dump = dumpBefore(**exec);
  if (!dump) {
    logf("[数据库更新] 执行失败: {}, 输出: ", dump.error());
    logf("[数据库更新] {} 部分失败: 成功 0, 失败 {}", id, n);
    r.Complete(false, message0, "未执行任何 SQL\n", dump.error());
    return r;
  }
  output = fmt::format("备份: {}\n", *dump);

  logText("[数据库更新] 执行 MySQL 命令");
  auto line = clientLine(c, script, true);
  if (!line) {
    r.Complete(false, message0, output, line.error());
    return r;
  }
  ssh::CommandResult out = runLine(**exec, *line, kDatabaseLimit);
  auto reports = rowReports(out.output);
  bool sqlError = !out.error && saysError(out.output);
  if (!out.error && !sqlError && reports.size() == n) {
    for (size_t i = 0; i < n; ++i) {
      logf("[数据库更新] 执行成功: {}", kSteps[i].ID);
      output += fmt::format("[{}] 成功\n更新 {} 行\n", kSteps[i].ID, reports[i].second);
    }
    logf("[数据库更新] {} 全部成功: {} 个 SQL", id, n);
    r.Complete(true, fmt::format("完成 {}/{} 个数据库更新", n, n), output);
    return r;
  }
  // The transaction did not commit: the statements before the failed one are undone, those after
  // it never ran.
  Error why = out.error ? *out.error : Error("SQL execution error");
  size_t failed = std::min(reports.size(), n - 1);
  // every statement reported: only the commit's outcome is unknown (the connection ended at it)
  bool committing = reports.size() == n;
  for (size_t i = 0; i < n; ++i) {
    const auto& s = kSteps[i];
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
  return r;
}

StepResult refused(std::string_view id, const Error& why) {
  logf("[数据库更新] 开始执行步骤: {}", id);
  logf("[数据库更新] 配置无效，未执行: {}", why);
  StepResult r = StepResult::Start(std::string(id));
  r.Complete(false, "配置无效", "", why);
  return r;
}

StepResult executeUnlocked(std::string_view id, const IPChangeConfig& c, const Environment& env) {
  if (id == "4.5") {
    logf("[数据库更新] 开始执行步骤: {}", id);
    return runGroup(id, c, env);
  }
  logf("[数据库更新] 开始执行步骤: {}", id);
  const DatabaseUpdateStep* s = findDbStep(id);
  if (!s) {
    logf("[数据库更新] 步骤不存在: {}", id);
    StepResult r = StepResult::Start(std::string(id));
    r.Complete(false, "步骤不存在", "");
    return r;
  }
  return runOne(*s, c, env);
}

}  // namespace

std::span<const DatabaseUpdateStep> databaseSteps() {
  return kSteps;
}

std::string BuildSQL(const DatabaseUpdateStep& step, const IPChangeConfig& config) {
  if (!findDbStep(step.ID)) return "";
  auto line = statement(step, config);
  return line ? line->sent() : std::string();
}

StepResult ExecuteDatabaseUpdate(std::string_view stepID, const IPChangeConfig& config,
                                 const Environment& env) {
  if (auto st = checkConfig(config); !st) return refused(stepID, st.error());
  ChangeLock lock(config.CMServer);
  return executeUnlocked(stepID, config, env);
}

std::vector<StepResult> UpdateDatabase(const IPChangeConfig& config, const Environment& env) {
  std::vector<std::string_view> ids;
  for (const auto& s : kSteps) ids.push_back(s.ID);
  return runChangingEach(
      config, ids, [&](std::string_view id) { return executeUnlocked(id, config, env); }, refused);
}

Result<std::string> QueryDatabaseTable(const std::string& table, const IPChangeConfig& config,
                                       const Environment& env) {
  logf("[数据库查询] 查询表: {}", table);
  auto sql = sqlLine("SELECT * FROM qv_dm.{}\\G", cmd::sqlIdentifier(table));
  if (!sql) return fail(Error("查询失败", sql.error()));
  auto exec = env.connect(config.CMServer);
  if (!exec) {
    logf("[数据库查询] SSH 连接失败: {}", exec.error());
    return fail(Error("SSH 连接失败", exec.error()));
  }
  ExecutorCloser closer{exec->get()};
  ensureHomeDirectory(**exec);
  logf("[数据库查询] SQL: {}", sql->shown());
  auto line = clientLine(config, *sql, false);
  if (!line) return fail(Error("查询失败", line.error()));
  ssh::CommandResult out = runLine(**exec, *line, kDatabaseLimit);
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
}

}  // namespace vorn::ipchange
