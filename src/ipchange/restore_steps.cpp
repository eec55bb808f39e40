// The restore table (9.1 to 9.8): what the backups 1.1 to 1.8 copied into a change's set, put
// back. A file goes back with its content, owner, mode and times, written beside the live file and
// renamed over it (the live file is never half written); when the live path is a symbolic link
// the file it points to is replaced and the link stays a link. The cluster's folder goes back file
// by file. The tables go back from the set's dump inside one transaction: every row of the four
// tables deleted and the dump's rows inserted, committed only when all went in.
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

// item ROOT STEP ID: the newest folder of backup step STEP (kBackupRoot/<time>/<step>) whose
// `change` file names the change ID. The start of every script: $1 the backup root and $2 the
// change's identity, then the item ("1.2/config.ini") and the script's own arguments; the row
// scripts then see $1 the set that holds their item, $2 the item, and their arguments after it.
constexpr const char* kItem =
    R"~(set -u; item() { local best= f; for f in "$1"/*/"$2"/change; do )~"
    R"~([ -f "$f" ] && [ "$(cat -- "$f")" = "$3" ] && best=${f%/change}; done; [ -n "$best" ] && echo "$best"; }; )~";
constexpr const char* kToSet =
    R"~(r=$1; id=$2; shift 2; s=$(item "$r" "${1%%/*}" "$id") || { echo "$1: 本次变更没有此备份" >&2; exit 1; }; )~"
    R"~(set -- "${s%/*}" "$@"; )~";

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

// $1 the set, $2 the dump, $3 the client (its login the option file on standard input), then the
// tables: all their rows deleted and the dump's inserted, as one transaction (an INSERT statement
// of the dump runs from its first line to the line that ends it: a row's text holds no line break,
// the dump writes it escaped)
constexpr const char* kPutTables =
    R"~(set -u -o pipefail; d="$1/$2"; c=$3; shift 3; login=$(cat); )~"
    R"~([ -s "$d" ] || { echo "$d: 不存在或为空" >&2; exit 1; }; )~"
    R"~({ grep -m1 '^/\*!40101 SET NAMES' -- "$d" || true; echo 'SET autocommit=0;'; )~"
    R"~(echo 'SET FOREIGN_KEY_CHECKS=0;'; echo 'START TRANSACTION;'; )~"
    R"~(for t in "$@"; do printf 'DELETE FROM `%s`;\n' "$t"; done; )~"
    R"~(awk '/^INSERT INTO `/ { i = 1 } i { print } i && /;$/ { i = 0 }' "$d"; echo 'COMMIT;'; } )~"
    R"~(| "$c" --defaults-extra-file=<(printf '%s' "$login") qv_dm || exit 1; )~"
    R"~(echo "已恢复 $# 张表 ($*): $d")~";

// $1 the backup root, $2 the change's identity: the newest set whose dump's folder holds it
constexpr const char* kFindSet =
    R"~(set -u; best=; for f in "$1"/*/1.8/change; do )~"
    R"~([ -f "$f" ] && [ "$(cat -- "$f")" = "$2" ] && best=${f%/1.8/change}; done; )~"
    R"~([ -n "$best" ] || exit 3; echo "$best")~";

// $1 the backup root, $2 the change's identity, then "f:<item>", "d:<item>" or
// "sql:<item>:<table>,<table>...": each item this change's backups lack (no copy of its step for
// this change, an empty folder, a dump cut short or without a table) printed on a line of its own
constexpr const char* kCheckSet =
    R"~(root=$1; id=$2; shift 2; for i in "$@"; do k=${i%%:*}; r=${i#*:}; p=${r%%:*}; )~"
    R"~(if ! d=$(item "$root" "${p%%/*}" "$id"); then echo "$root/*/$p (本次变更没有此备份)"; continue; fi; s=${d%/*}; )~"
    R"~(case $k in )~"
    R"~(f) [ -f "$s/$r" ] || echo "$s/$r";; )~"
    R"~(d) { [ -d "$s/$r" ] && [ -n "$(ls -A -- "$s/$r")" ]; } || echo "$s/$r";; )~"
    R"~(sql) ts=${r#*:}; if [ ! -s "$s/$p" ]; then echo "$s/$p"; else )~"
    R"~(tail -n 1 -- "$s/$p" | grep -q '^-- Dump completed' || echo "$s/$p (不完整)"; )~"
    R"~(for t in ${ts//,/ }; do grep -q "^CREATE TABLE \`$t\`" -- "$s/$p" || echo "$s/$p ($t)"; done; fi;; )~"
    R"~(esac; done)~";

constexpr auto kRestoreLimit = std::chrono::seconds(10min);
constexpr auto kLookLimit = std::chrono::seconds(60s);

const RestoreRow& rowOf(const TableStep& step) {
  for (const auto& r : kRows)
    if (r.ID == step.ID) return r;
  return kRows[0];  // the table holds only kRows' identifiers
}

Result<StdinCommand> restoreLine(const TableStep& step, const StepInput& in) {
  const RestoreRow& row = rowOf(step);
  Result<CommandLine> line;
  switch (row.What) {
    case Item::File:
      line = shellLine("sudo bash -c {} vorn-restore {} {} {} {}",
                       cmd::quoted(CommandLine::literal(std::string(kItem) + kToSet + kPut + kPutFile)),
                       cmd::path(kBackupRoot), cmd::word(changeIdentity(in.config)), cmd::word(row.Backup),
                       cmd::path(row.Live));
      break;
    case Item::Folder:
      line = shellLine("sudo bash -c {} vorn-restore {} {} {} {}",
                       cmd::quoted(CommandLine::literal(std::string(kItem) + kToSet + kPut + kPutFolder)),
                       cmd::path(kBackupRoot), cmd::word(changeIdentity(in.config)), cmd::word(row.Backup),
                       cmd::path(row.Live));
      break;
    case Item::Dump: {
      line = shellLine("sudo bash -c {} vorn-restore {} {} {} {} {} {} {} {}",
                       cmd::quoted(CommandLine::literal(std::string(kItem) + kToSet + kPutTables)),
                       cmd::path(kBackupRoot), cmd::word(changeIdentity(in.config)), cmd::word(row.Backup),
                       cmd::path(kClient), cmd::word(kTables[0]), cmd::word(kTables[1]),
                       cmd::word(kTables[2]), cmd::word(kTables[3]));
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

// The newest set of this change on CM.
Result<std::string> findSet(const IPChangeConfig& c, const Environment& env) {
  auto line = shellLine("sudo bash -c {} vorn-restore {} {}", cmd::quoted(CommandLine::literal(kFindSet)),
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

// What this change's backups lack on every server ("SBC: <set>/1.3/config.ini").
Result<std::vector<std::string>> missingFrom(const IPChangeConfig& c, const Environment& env) {
  std::vector<std::string> missing;
  for (const auto& [server, items] : itemsByServer()) {
    auto line = shellLine("sudo bash -c {} vorn-restore {} {}",
                          cmd::quoted(CommandLine::literal(std::string(kItem) + kCheckSet)),
                          cmd::path(kBackupRoot), cmd::word(changeIdentity(c)));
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
            if (!item.empty()) missing.push_back(fmt::format("{}: {}", server, item));
          }
          return {};
        });
    if (!looked) return fail(looked.error());
  }
  return missing;
}

// Finds the set and requires it whole; `set` gets its folder.
Status completeSet(const IPChangeConfig& c, const Environment& env, std::string& set) {
  auto found = findSet(c, env);
  if (!found) return fail(found.error());
  auto missing = missingFrom(c, env);
  if (!missing) return fail(missing.error());
  if (!missing->empty()) {
    std::string list;
    for (const auto& m : *missing) list += (list.empty() ? "" : "; ") + m;
    return fail(errorf("backup set {} is incomplete, missing: {}", *found, list));
  }
  set = *found;
  return {};
}

std::vector<StepResult> restore(std::span<const std::string_view> ids, const IPChangeConfig& config,
                                const Environment& env) {
  std::string set;
  Precondition whole{kSetIncomplete,
                     [&](const StepInput& in) { return completeSet(in.config, in.env, set); }};
  return runChangingEach(
      config, env, kRestoreKind.tag, ids,
      [&](std::string_view id) {
        StepInput input(config, env);
        input.backupSet = set;
        logf("{} 备份集: {}", kRestoreKind.tag, set);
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
  auto found = findSet(config, env);
  if (!found) return fail(found.error());
  auto missing = missingFrom(config, env);
  if (!missing) return fail(missing.error());
  BackupSetInfo info;
  info.Path = *found;
  info.Time = setTime(std::string_view(*found).substr(found->rfind('/') + 1));
  info.Missing = std::move(*missing);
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
