// Verification of an installed Hub: mounts, the five services and their ports, block devices, and
// the Hub's row in the cluster's database.
#include "hub/verify.hpp"
#include "cluster/services.hpp"
#include "core/command.hpp"
#include "core/console.hpp"
#include "core/text.hpp"
#include "hub/database.hpp"
#include "hub/install_log.hpp"

namespace vorn::hub {

namespace {

// Looks for the two paths in the text of df. Both present is OK, one is a WARNING, which leaves
// the overall result alone, and none is an ERROR, which fails it.
VerifyCheckItem checkMount(ssh::Executor& hub) {
  // Filled by position: name, status, message, output, name key, message key, parameters. A field
  // inserted into VerifyCheckItem would shift these values.
  VerifyCheckItem item{"挂载检查", "", "", "", "mountCheck", "", {}};
  auto r = hub.ExecuteWithTimeout(CommandLine::literal("df -h"), kProbeLimit);
  if (r.error) {
    item.Status = "ERROR";
    item.Message = "执行失败: " + r.error->text();
    item.MessageKey = "mountExecFailed";
    item.Params["error"] = r.error->text();
    return item;
  }
  bool data = r.output.find("/mnt/pbxdata") != std::string::npos;
  bool rec = r.output.find("/mnt/recording") != std::string::npos;
  item.Output = r.output;
  if (data && rec) {
    item.Status = "OK";
    item.Message = "✓ /mnt/pbxdata 和 /mnt/recording 已正常挂载";
    item.MessageKey = "mountOK";
  } else if (data || rec) {
    item.Status = "WARNING";
    item.Message = "⚠ 部分挂载点缺失";
    item.MessageKey = "mountPartial";
  } else {
    item.Status = "ERROR";
    item.Message = "✗ 挂载点未找到";
    item.MessageKey = "mountNotFound";
  }
  return item;
}

// Checks in two stages: first that the process exists, then that enough of its sockets are open. A
// missing process ends the check before the ports are looked at, so the message names the first
// cause.
VerifyCheckItem checkProcess(ssh::Executor& hub, const cluster::Service& service) {
  const std::string name = service.process;
  const long long least = service.least;
  VerifyCheckItem item{name + " 检查", "", "", "", "processCheck", "", {}};
  item.Params["process"] = name;
  // `grep -v grep` drops the search's own processes from the count. The pipeline ends in wc, so a
  // process that is not running gives "0" as output and not a failed command.
  auto ps = shellLine("ps -ef | grep {} | grep -v grep | wc -l", cmd::word(name));
  auto r = hub.ExecuteWithTimeout(*ps, kProbeLimit);
  if (r.error) {
    item.Status = "ERROR";
    item.Message = "✗ 检查失败: " + r.error->text();
    item.MessageKey = "processCheckFailed";
    item.Params["error"] = r.error->text();
    return item;
  }
  // Stays text: it is compared with "0" and goes into the parameters as a string, unlike the port
  // numbers.
  std::string count(trimSpace(r.output));
  if (count == "0") {
    item.Status = "ERROR";
    item.Message = fmt::format("✗ {} 进程未运行", name);
    item.MessageKey = "processNotRunning";
    item.Output = r.output;
    return item;
  }
  // as root: for another user netstat shows "-" as the program of root's sockets
  auto ns = shellLine(
      "sudo netstat -anp 2>/dev/null | grep {} | grep -E {} | grep -Ev 'ESTABLISHED|CLOSE_WAIT' | wc -l",
      cmd::word(name), cmd::word(service.ports));
  // Counts lines, not distinct ports: one port open on both IPv4 and IPv6 can add two. Connections
  // in progress are filtered out, and no match again gives 0 rather than an error.
  auto n = hub.ExecuteWithTimeout(*ns, kProbeLimit);
  // The process is known to run at this point, so a failed port query is only a WARNING and does
  // not fail the verification.
  if (n.error) {
    item.Status = "WARNING";
    item.Message = fmt::format("⚠ {} 进程运行中，但端口检查失败", name);
    item.MessageKey = "processPortCheckFailed";
    item.Output = n.output;
    return item;
  }
  long long listening = leadingInt(trimSpace(n.output));
  // With a least of 3, a count of 2 is an ERROR with expected 3 and actual 2, while 3 or more
  // passes.
  if (listening < least) {
    item.Status = "ERROR";
    item.Message = fmt::format("✗ {} 端口数量不足 (期望: {}, 实际: {})", name, least, listening);
    item.MessageKey = "processPortInsufficient";
    // The cast names the integer alternative of MessageParam, as long long and std::int64_t are
    // distinct types on some platforms.
    item.Params["expected"] = static_cast<std::int64_t>(least);
    item.Params["actual"] = static_cast<std::int64_t>(listening);
    item.Output = n.output;
    return item;
  }
  item.Status = "OK";
  item.Message = fmt::format("✓ {} 运行正常 (进程: {}, 端口: {})", name, count, listening);
  item.MessageKey = "processOK";
  item.Params["count"] = count;
  item.Params["ports"] = static_cast<std::int64_t>(listening);
  item.Output = fmt::format("进程数: {}, 端口数: {}", count, listening);
  return item;
}

// OK means only that lsblk ran; its output is passed on for the reader and not judged.
VerifyCheckItem checkLsblk(ssh::Executor& hub) {
  VerifyCheckItem item{"块设备检查", "", "", "", "lsblkCheck", "", {}};
  auto r = hub.ExecuteWithTimeout(CommandLine::literal("lsblk"), kProbeLimit);
  if (r.error) {
    item.Status = "ERROR";
    item.Message = "✗ 执行失败: " + r.error->text();
    item.MessageKey = "lsblkFailed";
    item.Params["error"] = r.error->text();
    return item;
  }
  item.Status = "OK";
  item.Message = "✓ 块设备信息已获取";
  item.MessageKey = "lsblkOK";
  item.Output = r.output;
  return item;
}

// Every early return leaves Found false, which VerifyHub takes as a failed verification, whether
// the row is absent or the query could not be made.
DatabaseVerifyResult checkCMDatabase(ssh::Executor& cm, const std::string& hubIP,
                                     const std::vector<std::string>& secrets) {
  traceLine("[checkCMDatabase] 开始查询ORV数据库");
  tracef("[checkCMDatabase] 查询Hub IP: {}", hubIP);
  DatabaseVerifyResult d;
  bool docker =
      deploymentIsDocker(cm, [](const std::string& line) { traceLine("[checkCMDatabase] " + line); });
  auto password = getMySQLPasswordFromExecutor(cm);
  if (!password) {
    d.Message = "✗ 获取MySQL密码失败: " + password.error().text();
    d.MessageKey = "dbMysqlPasswordFailed";
    d.Params["error"] = password.error().text();
    return d;
  }
  auto statement = sqlLine("SELECT * FROM qv_dm.cluster_server_node WHERE ip={}", cmd::sqlText(hubIP));
  // A statement that could not be built passes its error on into `cmd`, so the one test below
  // reports both failures.
  auto cmd = statement ? buildMySQLCmd(*statement, *password, docker) : fail(statement.error());
  if (!cmd) {
    d.Message = "✗ 数据库查询失败: " + cmd.error().text();
    d.MessageKey = "dbQueryFailed";
    d.Params["error"] = cmd.error().text();
    return d;
  }
  tracef("[checkCMDatabase] 执行命令: {}", cmd->line.shown());
  auto r = cm.ExecuteWithTimeout(cmd->line, kQueryLimit, cmd->input);
  traceLine("[checkCMDatabase] 命令执行完成");
  tracef("[checkCMDatabase] 输出长度: {} 字节", r.output.size());
  // The password was read just now and need not be in the caller's list, so it is added to a local
  // copy.
  std::vector<std::string> hidden = secrets;
  hidden.push_back(*password);
  // Masked before anything is traced or stored, since Data goes back in the result. The tests
  // below read the masked text too.
  std::string out = hideSecrets(r.output, hidden);
  if (r.error) {
    std::string why = hideSecrets(r.error->text(), hidden);
    tracef("[checkCMDatabase] ✗ 执行失败: {}", why);
    tracef("[checkCMDatabase] 输出内容: {}", out);
    d.Data = out;
    d.Message = "✗ 数据库查询失败: " + why;
    d.MessageKey = "dbQueryFailed";
    d.Params["error"] = why;
    return d;
  }
  tracef("[checkCMDatabase] 输出内容: {}", out);
  d.Data = out;
  // Has to come before the other tests: an error text is not blank and would otherwise reach the
  // last branch and count as a found row.
  if (out.find("ERROR") != std::string::npos && out.find("SQL syntax") != std::string::npos) {
    traceLine("[checkCMDatabase] ✗ SQL语法错误");
    d.Message = "✗ SQL查询语法错误，请检查命令格式";
    d.MessageKey = "dbSqlSyntaxError";
  } else if (trimSpace(out).empty() || out.find("Empty set") != std::string::npos) {
    traceLine("[checkCMDatabase] ✗ 未找到记录");
    d.Message = fmt::format("✗ 未在数据库中找到IP为 {} 的Hub记录", hubIP);
    d.MessageKey = "dbNotFound";
    d.Params["ip"] = hubIP;
  } else {
    traceLine("[checkCMDatabase] ✓ 找到记录");
    // Reached by any other output that is not blank; the row's columns are not examined.
    d.Found = true;
    d.Message = fmt::format("✓ 在数据库中找到IP为 {} 的Hub记录", hubIP);
    d.MessageKey = "dbFound";
    d.Params["ip"] = hubIP;
  }
  return d;
}

}  // namespace

// Success starts true and is only ever cleared, so a later check that passes cannot undo an
// earlier failure. No check stops the ones after it, and the result lists them in the order they
// ran.
HubVerifyResult VerifyHub(ssh::Executor& hub, const std::string& hubIP, ssh::Executor* cm,
                          const std::vector<std::string>& secrets) {
  HubVerifyResult result;
  result.Success = true;
  traceLine("[VerifyHub] 开始验证Hub安装");
  tracef("[VerifyHub] Hub内网IP: {}", hubIP);
  // `counts` decides whether an ERROR fails the whole verification; the item is listed either way.
  // Its status is read before the item is moved.
  auto add = [&](VerifyCheckItem item, bool counts) {
    if (counts && item.Status == "ERROR") result.Success = false;
    result.Checks.push_back(std::move(item));
  };
  traceLine("[VerifyHub] 检查1: 挂载点");
  add(checkMount(hub), true);
  // Numbers the trace lines only: with five services they are 2 to 6, the block devices 7 and the
  // database 8.
  int n = 2;
  for (const auto& service : cluster::hubServices()) {
    tracef("[VerifyHub] 检查{}: {}", n++, service.name);
    add(checkProcess(hub, service), true);
  }
  tracef("[VerifyHub] 检查{}: 块设备", n++);
  // Not counted: a failed lsblk shows as an ERROR item but leaves Success as it was.
  add(checkLsblk(hub), false);
  tracef("[VerifyHub] 检查{}: ORV数据库", n);
  if (cm) {
    traceLine("[VerifyHub] 使用ORV连接查询数据库");
    DatabaseVerifyResult d = checkCMDatabase(*cm, hubIP, secrets);
    if (d.Found) {
      traceLine("[VerifyHub] ✓ 数据库中找到Hub记录");
    } else {
      traceLine("[VerifyHub] ⚠ 数据库中未找到Hub记录");
      result.Success = false;
    }
    result.DatabaseInfo = std::move(d);
  } else {
    traceLine("[VerifyHub] ⚠ ORV连接不可用，跳过数据库检查");
    // Without a connection Found stays false, yet Success is not cleared: a skipped check is told
    // by its message alone.
    DatabaseVerifyResult d;
    d.Message = "⚠ ORV连接不可用，无法查询数据库";
    result.DatabaseInfo = std::move(d);
  }
  tracef("[VerifyHub] 验证完成，总体状态: {}", result.Success);
  return result;
}

}  // namespace vorn::hub
