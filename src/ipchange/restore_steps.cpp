// The restore table (9.1 to 9.8): what the backups 1.1 to 1.8 copied into a change's set, put
// back. A file goes back with its content, owner, mode and times, written beside the live file and
// renamed over it (the live file is never half written); when the live path is a symbolic link
// the file it points to is replaced and the link stays a link. The cluster's folder goes back file
// by file. The tables go back from the set's dump inside one transaction: this cluster's rows only
// (those the database phase reads for this change), and only into tables that keep transactions,
// committed only when all went in.
//
// Each row names the set's item it reads, the live path it writes and the server that holds both;
// the same rows say what a complete set must hold.
#include "ipchange/restore.hpp"

#include <map>

#include "cluster/database.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "ipchange/addresses.hpp"
#include "ipchange/steps.hpp"

using namespace std::chrono_literals;

namespace vorn::ipchange {

namespace {

// What a restore row puts back.
enum class Item { File, Folder, Dump };

struct RestoreRow {
  std::string_view ID;
  std::string_view Name;
  std::string_view Server;
  Item What;
  std::string_view Backup;  // in the set: "<backup step>/<name>"
  std::string_view Live;    // the path on the server; empty for the dump
};

constexpr const char* kClient = "/qvdata/server/cmenv/mysql/bin/mysql";
constexpr std::string_view kTables[] = {"cluster", "cluster_server_node", "cluster_domain_setting",
                                        "server_info"};

constexpr RestoreRow kRows[] = {
    {"9.1", "恢复 Cluster 配置", "CM", Item::Folder, "1.1/clusters", "/home/clusters"},
    {"9.2", "恢复 CM config.ini", "CM", Item::File, "1.2/config.ini", "/home/env/config.ini"},
    {"9.3", "恢复 SBC config.ini", "SBC", Item::File, "1.3/config.ini", "/home/env/config.ini"},
    {"9.4", "恢复 Proxy config.ini", "Proxy", Item::File, "1.4/config.ini", "/home/env/config.ini"},
    {"9.5", "恢复系统变量", "CM", Item::File, "1.5/profile", "/etc/profile"},
    {"9.6", "恢复 Nginx 配置", "CM", Item::File, "1.6/dm.conf",
     "/qvdata/server/cmenv/nginx/conf/vhosts/dm.conf"},
    {"9.7", "恢复 RocketMQ 配置", "CM", Item::File, "1.7/broker.conf",
     "/qvdata/server/cmenv/rocketmq/conf/broker.conf"},
    {"9.8", "恢复 CM 数据库", "CM", Item::Dump, "1.8/backdb.sql", ""},
};

// The set a restore takes its items from, resolved once for the whole restore. A set folder is
// named by its time, so in byte order the names go from the oldest to the newest; a step's
// `change` file holds the change's identity and, on its second line, "run <id>" (the journal's
// run of the call that made it). The run of a change is the run of its newest copy; each item is
// taken from the first copy of that run, made before anything of the run was rewritten (a backup
// run again later copies the rewritten file, and is not the one restored). Copies made before runs
// were recorded: the newest copy of the change.
//
//   item ROOT STEP ID RUN   the set holding step STEP's copy
//   last_run ROOT ID        the run of the change's newest copy (an empty line: none recorded);
//                           fails when the change has no copy at all
constexpr const char* kSets =
    R"~(set -u; LC_COLLATE=C; nl=$'\n'; )~"
    R"~(item() { local best= f c; for f in "$1"/*/"$2"/change; do [ -f "$f" ] || continue; c=$(cat -- "$f"); )~"
    R"~([ "${c%%"$nl"*}" = "$3" ] || continue; )~"
    R"~(if [ -n "$4" ]; then [ "$c" = "$3${nl}run $4" ] || continue; best=${f%/*/change}; break; fi; )~"
    R"~(best=${f%/*/change}; done; [ -n "$best" ] && echo "$best"; }; )~"
    R"~(last_run() { local r= f c seen=; for f in "$1"/*/*/change; do [ -f "$f" ] || continue; )~"
    R"~(c=$(cat -- "$f"); [ "${c%%"$nl"*}" = "$2" ] || continue; seen=1; )~"
    R"~(case $c in *"${nl}run "*) r=${c#*"${nl}run "} ;; *) r= ;; esac; done; )~"
    R"~([ -n "$seen" ] && printf '%s\n' "$r"; }; )~";

// put B F: the file F (where it points, when it is a link) gets B's content, owner, mode and times
// through a fresh file beside it renamed over it; fails unless F then reads as B. The start of the
// two file scripts.
constexpr const char* kPut =
    R"~(set -u; umask 077; put() { local b=$1 f=$2 t n; t=$(readlink -m -- "$f"); )~"
    R"~(mkdir -p -- "$(dirname -- "$t")" || return 1; n=$(mktemp -- "$t.vorn-restore.XXXXXX") || return 1; )~"
    R"~(if cat -- "$b" >"$n" && chown --reference="$b" -- "$n" && chmod --reference="$b" -- "$n" && )~"
    R"~(touch -r "$b" -- "$n" && mv -f -- "$n" "$t"; then cmp -s -- "$b" "$t"; else rm -f -- "$n"; return 1; fi; }; )~";

// $1 the set, $2 the item, $3 the live file
constexpr const char* kPutFile =
    R"~(b="$1/$2"; [ -f "$b" ] || { echo "$b: 不存在" >&2; exit 1; }; put "$b" "$3" || exit 1; )~"
    R"~(if [ -L "$3" ]; then echo "已恢复: $3 (链接 -> $(readlink -m -- "$3"))"; else echo "已恢复: $3"; fi)~";

// $1 the set, $2 the item (a folder), $3 the live folder: every file of the item, each one tried.
// A file goes back only where it resolves inside the live folder: a link planted in the folder is
// not followed out of it (root would write wherever it points), but for the two files a cluster's
// folder names, <cluster>/<cluster>-sbc-a-1.ini and -proxy-a-1.ini, which the configuration steps
// follow too.
constexpr const char* kPutFolder =
    R"~(b="$1/$2"; [ -d "$b" ] || { echo "$b: 不存在" >&2; exit 1; }; c=0; bad=0; )~"
    R"~(l=$(readlink -f -- "$3") || l=$3; )~"
    R"~(while IFS= read -r -d '' r; do t=$(readlink -m -- "$3/$r"); )~"
    R"~(case $r in */*/*) named=0 ;; */*-sbc-a-1.ini | */*-proxy-a-1.ini) named=1 ;; *) named=0 ;; esac; )~"
    R"~(case $t in "$l"/*) ;; *) if [ "$named" = 0 ]; then )~"
    R"~(echo "恢复失败（链接指向文件夹之外: $t）: $3/$r" >&2; bad=$((bad + 1)); continue; fi ;; esac; )~"
    R"~(if put "$b/$r" "$3/$r"; then c=$((c + 1)); )~"
    R"~(else echo "恢复失败: $3/$r" >&2; bad=$((bad + 1)); fi; )~"
    R"~(done < <(cd -- "$b" && find . -type f -printf '%P\0' | sort -z); )~"
    R"~(echo "已恢复 $c 个文件: $3"; [ "$bad" = 0 ])~";

// $1 the set, $2 the dump, $3 the client (its login the option file on standard input), $4 the
// statements that put this cluster's rows back (tablesBack), then the tables. Nothing is written
// unless every table keeps transactions (a failure half-way could not be undone otherwise): the
// dump is loaded into a scratch database of its own (a dump that names a database is refused: it
// could reach another), the statements run in qv_dm as one transaction that commits only when all
// went in, and the scratch database is dropped again, on every path.
constexpr const char* kPutTables =
    R"~(set -u -o pipefail; d="$1/$2"; c=$3; sql=$4; shift 4; login=$(cat); s=vorn_ipchange_restore; )~"
    R"~([ -s "$d" ] || { echo "$d: 不存在或为空" >&2; exit 1; }; )~"
    R"~(if grep -qiE '^(USE|CREATE DATABASE|DROP DATABASE)[[:space:]]' -- "$d"; then )~"
    R"~(echo "$d: 转储指定了数据库，未恢复" >&2; exit 1; fi; )~"
    R"~(my() { "$c" --defaults-extra-file=<(printf '%s' "$login") --default-character-set=utf8mb4 "$@"; }; )~"
    R"~(e=$(my -N -B -e "SELECT TABLE_NAME, ENGINE FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'qv_dm'") )~"
    R"~(|| exit 1; bad=; for t in "$@"; do g=$(printf '%s\n' "$e" | awk -F '\t' -v t="$t" '$1 == t { print $2 }'); )~"
    R"~(case ${g,,} in innodb | ndbcluster | ndb | tokudb | rocksdb) ;; '') bad="$bad $t(不存在)" ;; )~"
    R"~(*) bad="$bad $t($g)" ;; esac; done; )~"
    R"~([ -z "$bad" ] || { echo "未恢复: 这些表不支持事务，中途失败将无法回退:$bad" >&2; exit 1; }; )~"
    R"~(my -e "DROP DATABASE IF EXISTS \`$s\`; CREATE DATABASE \`$s\`" || exit 1; )~"
    R"~(trap 'my -e "DROP DATABASE IF EXISTS \`$s\`" >/dev/null 2>&1' EXIT; )~"
    R"~(my "$s" <"$d" || { echo "$d: 转储无法载入" >&2; exit 1; }; )~"
    R"~(out=$(my -N -B qv_dm -e "$sql") || exit 1; )~"
    R"~(echo "已恢复本集群的行 (${out//$'\n'/, }): $d")~";

// $1 the backup root, $2 the change's identity: the change's run (see kSets); exit 3 when the
// change has no copy on the server
constexpr const char* kLastRun = R"~(last_run "$1" "$2" || exit 3)~";

// $1 the backup root, $2 the change's identity, $3 its run, then "f:<item>", "d:<item>" or
// "sql:<item>:<table>,<table>...": for each item either "=<item> <set>" (the set it is restored
// from, whole) or, on a line of its own, what the change's backups lack (no copy of its step for
// this change, an empty folder, a dump cut short or without a table)
constexpr const char* kCheckSet =
    R"~(root=$1; id=$2; run=$3; shift 3; for i in "$@"; do k=${i%%:*}; r=${i#*:}; p=${r%%:*}; )~"
    R"~(if ! s=$(item "$root" "${p%%/*}" "$id" "$run"); then echo "$root/*/$p (本次变更没有此备份)"; continue; fi; )~"
    R"~(bad=; case $k in )~"
    R"~(f) [ -f "$s/$r" ] || bad="$s/$r";; )~"
    R"~(d) { [ -d "$s/$r" ] && [ -n "$(ls -A -- "$s/$r")" ]; } || bad="$s/$r";; )~"
    R"~(sql) ts=${r#*:}; if [ ! -s "$s/$p" ]; then bad="$s/$p"; else )~"
    R"~(tail -n 1 -- "$s/$p" | grep -q '^-- Dump completed' || bad="$s/$p (不完整)"; )~"
    R"~(for t in ${ts//,/ }; do grep -q "^CREATE TABLE \`$t\`" -- "$s/$p" || bad="$s/$p ($t)"; done; fi;; )~"
    R"~(esac; if [ -n "$bad" ]; then echo "$bad"; else echo "=$p $s"; fi; done)~";

constexpr auto kRestoreLimit = std::chrono::seconds(10min);
constexpr auto kLookLimit = std::chrono::seconds(60s);

// The row of a step's identifier; nullptr when it names none.
const RestoreRow* rowOf(std::string_view id) {
  for (const auto& r : kRows)
    if (r.ID == id) return &r;
  return nullptr;
}

// The statements that put this cluster's rows back from the dump loaded into the scratch database
// vorn_ipchange_restore (kPutTables), as one
// transaction: each row of the dump that the database phase reads for this change (by its
// conditions, on the values the row held then) replaces the row of its key; server_info's rows that
// are gone come back (the phase empties that table) and the rows there now stay. Rows of other
// clusters are not touched. Each table's count of rows put back is printed.
Result<CommandLine> tablesBack(const IPChangeConfig& c) {
  auto sbc = cmd::sqlText(c.InternalIPs.SBC), proxy = cmd::sqlText(c.InternalIPs.Proxy),
       hub = cmd::sqlText(c.InternalIPs.Hub), oldSbc = cmd::sqlText(c.OldIPs.SBC),
       oldProxy = cmd::sqlText(c.OldIPs.Proxy), oldCm = cmd::sqlText(c.OldIPs.CM);
  auto sql = sqlLine(
      "SET autocommit = 0; SET FOREIGN_KEY_CHECKS = 0; START TRANSACTION; "
      "DELETE t FROM qv_dm.cluster t JOIN vorn_ipchange_restore.cluster b ON t.id = b.id "
      "WHERE b.intranet_ip = {} AND b.public_ip = {}; "
      "INSERT INTO qv_dm.cluster SELECT b.* FROM vorn_ipchange_restore.cluster b "
      "WHERE b.intranet_ip = {} AND b.public_ip = {}; SELECT CONCAT('cluster ', ROW_COUNT()); "
      "DELETE t FROM qv_dm.cluster_server_node t JOIN vorn_ipchange_restore.cluster_server_node b "
      "ON t.id = b.id WHERE b.ip <> '' AND b.ip IN ({}, {}, {}); "
      "INSERT INTO qv_dm.cluster_server_node SELECT b.* FROM vorn_ipchange_restore.cluster_server_node b "
      "WHERE b.ip <> '' AND b.ip IN ({}, {}, {}); SELECT CONCAT('cluster_server_node ', ROW_COUNT()); "
      "DELETE t FROM qv_dm.cluster_domain_setting t JOIN vorn_ipchange_restore.cluster_domain_setting b "
      "ON t.id = b.id WHERE (b.domain_mark = 'sbc' AND b.ip = {}) OR (b.domain_mark = 'proxy' AND b.ip = {}) "
      "OR (b.domain_mark = 'orv' AND b.ip = {}); "
      "INSERT INTO qv_dm.cluster_domain_setting SELECT b.* FROM vorn_ipchange_restore.cluster_domain_setting "
      "b "
      "WHERE (b.domain_mark = 'sbc' AND b.ip = {}) OR (b.domain_mark = 'proxy' AND b.ip = {}) "
      "OR (b.domain_mark = 'orv' AND b.ip = {}); SELECT CONCAT('cluster_domain_setting ', ROW_COUNT()); "
      "INSERT INTO qv_dm.server_info SELECT b.* FROM vorn_ipchange_restore.server_info b "
      "LEFT JOIN qv_dm.server_info t ON t.id = b.id WHERE t.id IS NULL; "
      "SELECT CONCAT('server_info ', ROW_COUNT()); COMMIT;",
      sbc, oldSbc, sbc, oldSbc, sbc, proxy, hub, sbc, proxy, hub, oldSbc, oldProxy, oldCm, oldSbc, oldProxy,
      oldCm);
  if (!sql) return fail(sql.error());
  return cluster::pinnedStatements(*sql);
}

// The row's line: its script reads the item from the set the restore resolved (in.backupSet).
Result<StdinCommand> restoreLine(const TableStep& step, const StepInput& in) {
  const RestoreRow* found = rowOf(step.ID);
  if (!found) return fail(errorf("{}: not a restore row", step.ID));
  const RestoreRow& row = *found;
  if (in.backupSet.empty()) return fail(errorf("{}: no backup set resolved", row.ID));
  Result<CommandLine> line;
  switch (row.What) {
    case Item::File:
      line = shellLine("sudo bash -c {} vorn-restore {} {} {}",
                       cmd::quoted(CommandLine::literal(std::string(kPut) + kPutFile)),
                       cmd::path(in.backupSet), cmd::word(row.Backup), cmd::path(row.Live));
      break;
    case Item::Folder:
      line = shellLine("sudo bash -c {} vorn-restore {} {} {}",
                       cmd::quoted(CommandLine::literal(std::string(kPut) + kPutFolder)),
                       cmd::path(in.backupSet), cmd::word(row.Backup), cmd::path(row.Live));
      break;
    case Item::Dump: {
      auto statements = tablesBack(in.config);
      if (!statements) return fail(statements.error());
      line = shellLine("sudo bash -c {} vorn-restore {} {} {} {} {} {} {} {}",
                       cmd::quoted(CommandLine::literal(kPutTables)), cmd::path(in.backupSet),
                       cmd::word(row.Backup), cmd::path(kClient), cmd::quoted(*statements),
                       cmd::word(kTables[0]), cmd::word(kTables[1]), cmd::word(kTables[2]),
                       cmd::word(kTables[3]));
      if (!line) return fail(line.error());
      const std::string& password = in.config.MySQLPassword;
      if (!password.empty()) line->addSecret(password);
      return StdinCommand{std::move(*line), cluster::databaseOptionFile("root", password)};
    }
  }
  if (!line) return fail(line.error());
  return StdinCommand{std::move(*line), {}};
}

const std::vector<TableStep>& table() {
  static const std::vector<TableStep> rows = [] {
    std::vector<TableStep> out;
    for (const auto& r : kRows) out.push_back({r.ID, r.Name, r.Server, &restoreLine});
    return out;
  }();
  return rows;
}

// The set's items on each server, as kCheckSet takes them.
std::map<std::string, std::vector<std::string>> itemsByServer() {
  std::map<std::string, std::vector<std::string>> items;
  for (const auto& r : kRows) {
    switch (r.What) {
      case Item::File:
        items[std::string(r.Server)].push_back(fmt::format("f:{}", r.Backup));
        break;
      case Item::Folder:
        items[std::string(r.Server)].push_back(fmt::format("d:{}", r.Backup));
        break;
      case Item::Dump: {
        std::string tables;
        for (auto t : kTables) tables += (tables.empty() ? "" : ",") + std::string(t);
        items[std::string(r.Server)].push_back(fmt::format("sql:{}:{}", r.Backup, tables));
        break;
      }
    }
  }
  return items;
}

// What a restore takes its items from: for each item ("1.2/config.ini") the set that holds it,
// and what the change's backups lack ("SBC: <set>/1.3/config.ini").
struct Resolved {
  std::string run;
  std::map<std::string, std::string, std::less<>> setOf;
  std::vector<std::string> missing;
  // the set named to the operator: the dump's
  std::string named() const {
    auto it = setOf.find(kRows[std::size(kRows) - 1].Backup);
    if (it != setOf.end()) return it->second;
    return setOf.empty() ? std::string() : setOf.begin()->second;
  }
};

// The change's run on CM: see kSets.
Result<std::string> changeRun(const IPChangeConfig& c, const Environment& env) {
  auto line = shellLine("sudo bash -c {} vorn-restore {} {}",
                        cmd::quoted(CommandLine::literal(std::string(kSets) + kLastRun)),
                        cmd::path(kBackupRoot), cmd::word(changeIdentity(c)));
  if (!line) return fail(line.error());
  return withExecutor(
      env.connect(selectServer(c, "CM")),
      [](const Error& why) -> Result<std::string> { return fail(Error(std::string(kNoConnection), why)); },
      [&](ssh::Executor& e) -> Result<std::string> {
        ssh::CommandResult r = runLine(e, StdinCommand{*line, {}}, kLookLimit);
        if (r.exitStatus && *r.exitStatus == 3)
          return fail(errorf("no backup set of this change ({}) in {}: run the backups first",
                             changeIdentity(c), kBackupRoot));
        if (r.error)
          return fail(Error(std::string(trimSpace(r.output.empty() ? r.error->text() : r.output))));
        return std::string(trimSpace(r.output));
      });
}

Result<Resolved> resolveSet(const IPChangeConfig& c, const Environment& env) {
  Resolved set;
  auto run = changeRun(c, env);
  if (!run) return fail(run.error());
  set.run = *run;
  for (const auto& [server, items] : itemsByServer()) {
    auto line = shellLine("sudo bash -c {} vorn-restore {} {} {}",
                          cmd::quoted(CommandLine::literal(std::string(kSets) + kCheckSet)),
                          cmd::path(kBackupRoot), cmd::word(changeIdentity(c)), cmd::word(set.run));
    if (!line) return fail(line.error());
    for (const auto& i : items) {
      auto more = shellLine("{}", cmd::word(i));
      if (!more) return fail(more.error());
      line->append(*more);
    }
    Status looked = withExecutor(
        env.connect(selectServer(c, server)),
        [&](const Error& why) -> Status { return fail(errorf("{}: {}: {}", server, kNoConnection, why)); },
        [&](ssh::Executor& e) -> Status {
          ssh::CommandResult r = runLine(e, StdinCommand{*line, {}}, kLookLimit);
          if (r.error)
            return fail(errorf("{}: {}", server, trimSpace(r.output.empty() ? r.error->text() : r.output)));
          for (auto item : splitOn(r.output, "\n")) {
            item = trimSpace(item);
            if (item.empty()) continue;
            if (item.front() == '=') {
              auto blank = item.find(' ');
              if (blank != std::string_view::npos)
                set.setOf[std::string(item.substr(1, blank - 1))] = std::string(item.substr(blank + 1));
              continue;
            }
            set.missing.push_back(fmt::format("{}: {}", server, item));
          }
          return {};
        });
    if (!looked) return fail(looked.error());
  }
  return set;
}

// Resolves the set and requires it whole.
Status completeSet(const IPChangeConfig& c, const Environment& env, Resolved& set) {
  auto found = resolveSet(c, env);
  if (!found) return fail(found.error());
  if (!found->missing.empty()) {
    std::string list;
    for (const auto& m : found->missing) list += (list.empty() ? "" : "; ") + m;
    return fail(errorf("backup set {} is incomplete, missing: {}", found->named(), list));
  }
  set = std::move(*found);
  return {};
}

std::vector<StepResult> restore(std::span<const std::string_view> ids, const IPChangeConfig& config,
                                const Environment& env) {
  Resolved set;
  Precondition whole{kSetIncomplete,
                     [&](const StepInput& in) { return completeSet(in.config, in.env, set); }};
  return runChangingEach(
      config, env, kRestoreKind.tag, ids,
      [&](std::string_view id) {
        StepInput input(config, env);
        input.backupSet.clear();
        if (const RestoreRow* row = rowOf(id)) {
          auto it = set.setOf.find(row->Backup);
          if (it != set.setOf.end()) input.backupSet = it->second;
        }
        logf("{} 备份集: {}{}", kRestoreKind.tag, input.backupSet,
             set.run.empty() ? std::string() : fmt::format(" (运行 {})", set.run));
        return runStep(kRestoreKind, table(), id, input);
      },
      [&](std::string_view id, const Error& why, std::string_view message) {
        return refusedStep(kRestoreKind, std::span<const TableStep>(table()), id, why, message);
      },
      &whole);
}

}  // namespace

const StepKind kRestoreKind{"[恢复]", "恢复成功", "恢复失败", true, kRestoreLimit};

std::span<const TableStep> restoreSteps() {
  return table();
}

std::string setTime(std::string_view n) {
  // 20250315T102233.123Z
  if (n.size() != 20 || n[8] != 'T' || n[15] != '.' || n[19] != 'Z') return "";
  return fmt::format("{}-{}-{}T{}:{}:{}{}", n.substr(0, 4), n.substr(4, 2), n.substr(6, 2), n.substr(9, 2),
                     n.substr(11, 2), n.substr(13, 2), n.substr(15));
}

Result<BackupSetInfo> FindBackupSet(const IPChangeConfig& config, const Environment& env) {
  logf("{} 查找备份集: {}", kRestoreKind.tag, changeIdentity(config));
  auto found = resolveSet(config, env);
  if (!found) return fail(found.error());
  BackupSetInfo info;
  info.Path = found->named();
  info.Time = setTime(std::string_view(info.Path).substr(info.Path.rfind('/') + 1));
  info.Missing = std::move(found->missing);
  return info;
}

StepResult ExecuteRestoreStep(std::string_view stepID, const IPChangeConfig& config, const Environment& env) {
  if (!findStep(restoreSteps(), stepID)) return unknownStep(kRestoreKind, stepID);
  std::array<std::string_view, 1> ids{stepID};
  return std::move(restore(ids, config, env).front());
}

std::vector<StepResult> RestoreFromBackup(const IPChangeConfig& config, const Environment& env) {
  std::vector<std::string_view> ids;
  for (const auto& r : kRows) ids.push_back(r.ID);
  return restore(ids, config, env);
}

}  // namespace vorn::ipchange
