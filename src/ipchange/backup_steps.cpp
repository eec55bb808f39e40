// The backup table: every file that a later phase rewrites and the rows that the database phase
// updates, copied on the server that holds them.
//
// Besides the copies in /tmp, every step writes a backup set of its own: a root-only folder per
// call (named by the call's time, kBackupRoot/<UTC stamp>) with one folder per step, which names
// the change (a file `change`: its identity, and on a second line "run <id>" the journal's run the
// call was recorded in, so that a restore finds each step's copy of this change however the steps
// were called, and the first copy of the run: a backup run again after a file was rewritten copies
// the rewritten file, and says that the restore keeps the earlier copy), made with
// `mkdir` so that an earlier copy is never written over, copies by `cp -a` (a file that is a
// symbolic link copied as the file it points to: a copy of the link would follow the live file,
// in the backup set and in /tmp alike). A later run (after a
// file has already been rewritten) therefore never destroys the copy of the original. The dump
// goes to a temporary file and replaces /tmp/backdb.sql only when it succeeded; the dump tool's
// messages never land in it; its login reaches it on standard input.
//
// The copies in /tmp keep their names, but another user may have made a name first: each is
// written into a fresh private file or folder and renamed into place, and a name that is not
// absent or root's own is refused before anything is copied (cluster/tmp_names.hpp). /tmp/clusters
// is therefore replaced as a whole by the current tree, root's only.
#include "cluster/database.hpp"
#include "cluster/tmp_names.hpp"
#include "ipchange/addresses.hpp"
#include "ipchange/steps.hpp"

using namespace std::chrono_literals;

namespace vorn::ipchange {

namespace {

// Arguments of every script: $1 the call's backup set, $2 the step's identifier, then the step's
// own values. `check` refuses a /tmp name that is not free before anything is made; then the
// step's folder in the set is made (it must not exist yet); when the step fails it is removed
// again, and so is a fresh file or folder ($t) not yet in place.
#define VORN_SET_PROLOGUE(check)                                                            \
  "set -e; umask 077; d=\"$1/$2\"; t=; " check                                              \
  "mkdir -p -- \"$1\"; "                                                                    \
  "mkdir -- \"$d\"; trap 'rc=$?; rm -rf -- ${t:+\"$t\"}; [ $rc = 0 ] || rm -rf -- \"$d\"' " \
  "EXIT; " VORN_FIRST_COPY

// vorn_change TEXT: writes the step's `change` file, then names the first copy of this step made in
// the same run when there is an earlier one (the one a restore takes); sets are named by their
// time, so the names' byte order is their age.
#define VORN_FIRST_COPY                                                                                     \
  "vorn_change() { local f; printf '%s\\n' \"$1\" >\"$d/change\"; case $1 in *$'\\n'run\\ *) ;; *) return " \
  "0 ;; esac; "                                                                                             \
  "LC_COLLATE=C; for f in \"${d%/*/*}\"/*/\"${d##*/}\"/change; do [ \"$f\" = \"$d/change\" ] && break; "    \
  "if [ -f \"$f\" ] && [ \"$(cat -- \"$f\")\" = \"$1\" ]; then "                                            \
  "echo \"本次变更已有较早的备份，恢复时以它为准: ${f%/change}\"; break; fi; done; }; "

// $3 the file, $4 its copy in /tmp
constexpr const char* kCopyFile = VORN_SET_PROLOGUE("vorn_may_take \"$4\" f; ")
    "cp -aL -- \"$3\" \"$d/\"; t=$(vorn_fresh \"$4\" f); cat -- \"$3\" >\"$t\"; vorn_place \"$t\" \"$4\"; t=; "
    "echo \"备份集: $d\"; vorn_change \"$5\"";

// the whole cluster tree, dot files included; a link (to a file or a folder) copied as what it
// points to, so that a later rewrite of the live file through the link never reaches the copy. A
// link that points nowhere cannot be copied: everything else is, and the step names it; any other
// failure of a copy fails the step.
constexpr const char* kCopyClusters = VORN_SET_PROLOGUE("vorn_may_take /tmp/clusters d; ")
    "n=$(cd /home/clusters && find . -xtype l -printf '%P\\n' 2>/dev/null); "
    "tree() { local e rc=0; e=$(\"$@\" 2>&1) || rc=$?; [ \"$rc\" = 0 ] && return 0; "
    "[ -n \"$n\" ] && ! printf '%s\\n' \"$e\" | grep -vF -e \"$n\" | grep -q . && return 0; "
    "printf '%s\\n' \"$e\" >&2; return 1; }; "
    "tree cp -aL /home/clusters/. \"$d/clusters\"; t=$(vorn_fresh /tmp/clusters d); "
    "tree cp -rfL /home/clusters/* \"$t/\"; vorn_place \"$t\" /tmp/clusters; t=; "
    "echo \"备份集: $d\"; vorn_change \"$3\"; "
    "[ -z \"$n\" ] || printf '%s\\n' \"$n\" | while IFS= read -r l; do echo \"未复制（链接指向不存在的文件）: /home/clusters/$l\"; done";

// $3 the dump tool (its login is the option file on standard input), $4 the change's identity,
// written beside the dump once the dump is in place: the database phase empties server_info only
// with the dump of its own change
constexpr const char* kDump =
    "set -e; umask 077; d=\"$1/$2\"; t=; e=; vorn_may_take /tmp/backdb.sql f; mkdir -p -- \"$1\"; "
    "mkdir -- \"$d\"; "
    "trap 'rc=$?; rm -f -- ${t:+\"$t\"} ${e:+\"$e\"}; [ $rc = 0 ] || rm -rf -- \"$d\"' EXIT; " VORN_FIRST_COPY
    "t=$(vorn_fresh /tmp/backdb.sql f); e=$(mktemp /tmp/backdb.err.XXXXXX); "
    "\"$3\" --defaults-extra-file=/dev/stdin qv_dm cluster cluster_server_node cluster_domain_setting "
    "server_info "
    ">\"$t\" 2>\"$e\" || { rc=$?; cat -- \"$e\" >&2; exit $rc; }; "
    "[ -s \"$t\" ] || { echo \"the dump is empty\" >&2; exit 1; }; "
    "cat -- \"$e\" >&2; cp -a -- \"$t\" \"$d/backdb.sql\"; vorn_place \"$t\" /tmp/backdb.sql; t=; "
    "echo \"备份集: $d\"; vorn_change \"$4\"";

#undef VORN_SET_PROLOGUE
#undef VORN_FIRST_COPY

constexpr const char* kDumpTool = "/qvdata/server/cmenv/mysql/bin/mysqldump";
constexpr const char* kBackupUser = "cm_user";

// `sudo bash -c SCRIPT vorn-backup SET ID VALUES...`: the values reach the script as positional
// arguments, never inside its text; the identifier is the row's own.
template <class... V>
Result<StdinCommand> script(const char* text, const TableStep& row, const StepInput& in, const V&... values) {
  const CommandLine body = CommandLine::literal(cluster::withTmpNames(text));
  Result<CommandLine> line;
  if constexpr (sizeof...(V) == 0) {
    line = shellLine("sudo bash -c {} vorn-backup {} {}", cmd::quoted(body), cmd::path(in.backupSet),
                     cmd::word(row.ID));
  } else if constexpr (sizeof...(V) == 1) {
    line = shellLine("sudo bash -c {} vorn-backup {} {} {}", cmd::quoted(body), cmd::path(in.backupSet),
                     cmd::word(row.ID), values...);
  } else if constexpr (sizeof...(V) == 2) {
    line = shellLine("sudo bash -c {} vorn-backup {} {} {} {}", cmd::quoted(body), cmd::path(in.backupSet),
                     cmd::word(row.ID), values...);
  } else {
    line = shellLine("sudo bash -c {} vorn-backup {} {} {} {} {}", cmd::quoted(body), cmd::path(in.backupSet),
                     cmd::word(row.ID), values...);
  }
  if (!line) return fail(line.error());
  return StdinCommand{std::move(*line), {}};
}

// A file and its copy in /tmp.
template <const char* File, const char* Copy>
Result<StdinCommand> copyFile(const TableStep& row, const StepInput& in) {
  return script(kCopyFile, row, in, cmd::path(File), cmd::path(Copy),
                cmd::word(changeRecord(in.config, in.run)));
}

Result<StdinCommand> copyClusters(const TableStep& row, const StepInput& in) {
  return script(kCopyClusters, row, in, cmd::word(changeRecord(in.config, in.run)));
}

Result<StdinCommand> dumpDatabase(const TableStep& row, const StepInput& in) {
  auto password = in.env.cmDbPassword();
  if (!password) return fail(password.error());
  // an empty password would make the tool ask for one: refused before anything runs
  if (password->empty())
    return fail(Error("the CM database backup password is not set (settings or VORN_CM_DB_PASSWORD)"));
  auto r = script(kDump, row, in, cmd::path(kDumpTool), cmd::word(changeRecord(in.config, in.run)));
  if (!r) return r;
  r->input = cluster::databaseOptionFile(kBackupUser, *password);
  r->line.addSecret(*password);
  return r;
}

constexpr char kConfigIni[] = "/home/env/config.ini";
constexpr char kProfile[] = "/etc/profile";
constexpr char kDmConf[] = "/qvdata/server/cmenv/nginx/conf/vhosts/dm.conf";
constexpr char kBrokerConf[] = "/qvdata/server/cmenv/rocketmq/conf/broker.conf";
constexpr char kCmCopy[] = "/tmp/cm_config.ini", kSbcCopy[] = "/tmp/sbc_config.ini",
               kProxyCopy[] = "/tmp/proxy_config.ini", kProfileCopy[] = "/tmp/profile.bak",
               kDmCopy[] = "/tmp/dm.conf.bak", kBrokerCopy[] = "/tmp/broker.conf.bak";

const BackupStep kSteps[] = {
    {"1.1", "备份 Cluster 配置", "CM", &copyClusters},
    {"1.2", "备份 CM config.ini", "CM", &copyFile<kConfigIni, kCmCopy>},
    {"1.3", "备份 SBC config.ini", "SBC", &copyFile<kConfigIni, kSbcCopy>},
    {"1.4", "备份 Proxy config.ini", "Proxy", &copyFile<kConfigIni, kProxyCopy>},
    {"1.5", "备份系统变量", "CM", &copyFile<kProfile, kProfileCopy>},
    {"1.6", "备份 Nginx 配置", "CM", &copyFile<kDmConf, kDmCopy>},
    {"1.7", "备份 RocketMQ 配置", "CM", &copyFile<kBrokerConf, kBrokerCopy>},
    {"1.8", "备份 CM 数据库", "CM", &dumpDatabase},
};

}  // namespace

const StepKind kBackupKind{"[备份]", "备份成功", "备份失败", true, std::chrono::seconds(10min)};

std::span<const BackupStep> backupSteps() {
  return kSteps;
}

}  // namespace vorn::ipchange
