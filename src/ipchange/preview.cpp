// The previews of the configuration file and database phases (see preview.hpp). Every step's
// preview is made; one that cannot be made (a server that cannot be reached, a file that is not
// there) says why in its own result and the others go on.
#include "ipchange/preview.hpp"

#include <charconv>
#include <map>

#include "core/log.hpp"
#include "core/text.hpp"
#include "ipchange/ipchange.hpp"
#include "ipchange/steps.hpp"

using namespace std::chrono_literals;

namespace vorn::ipchange {

namespace {

constexpr std::string_view kTag = "[预览]";
// One limit covers the single command that previews a whole file, however many substitutions that
// file has.
constexpr auto kPreviewLimit = std::chrono::seconds(60s);

// Fills in only the identity of a preview. The outcome is added later, by failed or by the code
// that has read the server, so refused and finished previews carry the same four fields.
StepPreview start(std::string_view id, std::string_view name, std::string_view server,
                  std::string_view target) {
  StepPreview p;
  p.StepID = std::string(id);
  p.Name = std::string(name);
  p.Server = std::string(server);
  p.Target = std::string(target);
  return p;
}

// The message is the short heading and the error's text is the reason beside it. Count, Lines and
// Rows are left as they are.
void failed(StepPreview& p, std::string_view message, const Error& why) {
  logf("{} {} {}: {}", kTag, p.StepID, message, why);
  p.Success = false;
  p.Message = std::string(message);
  p.Error = why.text();
}

// The changes that one pair of the file's preview reports.
struct FileChanges {
  // Taken from the pair's "@ " header; nothing ties it to the number of entries in lines.
  std::int64_t count = 0;
  std::vector<PreviewLine> lines;
};

// Splits at the first colon only, so the file's own text may hold more of them: "12:host=a:b"
// gives 12 and "host=a:b". All that stands before the colon must be the number, so ":x" and "1
// 2:x" give nothing.
std::optional<std::pair<std::int64_t, std::string>> numbered(std::string_view line) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::int64_t n = 0;
  auto [ptr, ec] = std::from_chars(line.data(), line.data() + colon, n);
  if (ec != std::errc() || ptr != line.data() + colon) return std::nullopt;
  return std::pair{n, std::string(line.substr(colon + 1))};
}

// The preview script's answer: one entry per pair, in order.
Result<std::vector<FileChanges>> parseFilePreview(std::string_view output, size_t pairs) {
  std::vector<FileChanges> out;
  // Old and new lines of the pair being read, held back until its end because all the old ones may
  // come before the new ones.
  std::vector<std::pair<std::int64_t, std::string>> before, after;
  auto close = [&]() -> Status {
    if (out.empty()) return {};
    if (before.size() != after.size()) return fail(Error("the preview's lines do not pair up"));
    for (size_t i = 0; i < before.size(); ++i) {
      if (before[i].first != after[i].first) return fail(Error("the preview's lines do not pair up"));
      out.back().lines.push_back({before[i].first, std::move(before[i].second), std::move(after[i].second)});
    }
    // The next pair collects into the same two buffers, so entries left here would be counted as
    // its own.
    before.clear();
    after.clear();
    return {};
  };
  size_t from = 0;
  while (from < output.size()) {
    size_t end = output.find('\n', from);
    // A last line without a newline runs to the end of the output; from then lands past the size
    // and the loop stops.
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(from, end - from);
    from = end + 1;
    // A header both ends the previous pair and opens the next, so close must run before the new
    // entry is pushed: it writes into out.back().
    if (line.starts_with("@ ")) {
      if (auto st = close(); !st) return fail(st.error());
      FileChanges f;
      std::string_view n = line.substr(2);
      auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), f.count);
      // The number must fill the rest of the header, so "@ 3" is read as 3 and "@ 3x" is refused.
      if (ec != std::errc() || ptr != n.data() + n.size())
        return fail(errorf("unexpected line in the preview: {}", line));
      out.push_back(std::move(f));
    } else if ((line.starts_with('-') || line.starts_with('+')) && !out.empty()) {
      auto entry = numbered(line.substr(1));
      if (!entry) return fail(errorf("unexpected line in the preview: {}", line));
      (line.front() == '-' ? before : after).push_back(std::move(*entry));
    } else if (!line.empty()) {
      // Also reached by a "-" or "+" line that comes before any header. One odd line refuses the
      // file's whole answer, so no partial preview is shown.
      return fail(errorf("unexpected line in the preview: {}", line));
    }
  }
  // The last pair has no header after it to end it.
  if (auto st = close(); !st) return fail(st.error());
  // The caller assigns entries to steps by position, so a missing or extra one would put changes
  // under the wrong step.
  if (out.size() != pairs)
    return fail(errorf("the preview answered {} of {} substitutions", out.size(), pairs));
  return out;
}

// The server kind a row's Server names, as selectServer reads it.
std::string serverKind(std::string_view server) {
  // Every other name becomes "CM", so rows that mean the same server share one key and one
  // connection.
  return server == "Hub" || server == "SBC" || server == "Proxy" ? std::string(server) : std::string("CM");
}

// The previews of `steps` (in the order they run), each file looked at once on its own server.
std::vector<StepPreview> previewFiles(const std::vector<ConfigUpdateStep>& steps, const StepInput& input) {
  std::vector<StepPreview> previews;
  // Stays index for index with steps; everything below reports its outcome through that index.
  for (const auto& s : steps) previews.push_back(start(s.ID, s.Name, s.Server, s.File));
  // the steps of each file on each server, in the order they run
  std::vector<std::pair<std::string, std::string>> files;
  // Holds indexes into steps. The map sorts its keys, so files keeps the order in which they were
  // first met.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> of;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    // A step that already carries a problem stays out of its file's group, and the file's other
    // steps are previewed without it.
    if (!s.Problem.empty()) {
      failed(previews[i], kPreviewFailed, Error(s.Problem));
      continue;
    }
    std::pair<std::string, std::string> key{serverKind(s.Server), s.File};
    // Must be asked before of[key] below, which creates the entry.
    if (!of.contains(key)) files.push_back(key);
    of[key].push_back(i);
  }
  for (const auto& key : files) {
    const auto& at = of[key];
    std::vector<const ConfigUpdateStep*> pairs;
    for (size_t i : at) pairs.push_back(&steps[i]);
    // The line is built before connecting, so a refused one fails this file's steps without
    // touching the server.
    auto line = substitutionPreview(key.second, pairs);
    if (!line) {
      for (size_t i : at) failed(previews[i], kPreviewFailed, line.error());
      continue;
    }
    logf("{} {} (服务器: {})", kTag, key.second, key.first);
    // Any step of the group can choose the server, as all of them have the same server kind. A
    // failed connection marks this file's steps only, and the loop goes on.
    withExecutor(
        input.env.connect(selectServer(input.config, steps[at.front()].Server)),
        [&](const Error& why) {
          for (size_t i : at) failed(previews[i], kNoConnection, why);
        },
        [&](ssh::Executor& exec) {
          ssh::CommandResult r = runLine(exec, StdinCommand{*line, {}}, kPreviewLimit);
          if (r.error) {
            // What the command printed is preferred as the reason; the runner's error serves when
            // it printed nothing.
            Error why = r.output.empty() ? *r.error : Error(std::string(trimSpace(r.output)));
            for (size_t i : at) failed(previews[i], kPreviewFailed, why);
            return;
          }
          auto changes = parseFilePreview(r.output, at.size());
          if (!changes) {
            for (size_t i : at) failed(previews[i], kPreviewFailed, changes.error());
            return;
          }
          // The k-th answer belongs to the k-th pair sent. With at holding 2 and 5, the second
          // answer goes to previews[5].
          for (size_t k = 0; k < at.size(); ++k) {
            StepPreview& p = previews[at[k]];
            p.Success = true;
            p.Count = (*changes)[k].count;
            p.Lines = std::move((*changes)[k].lines);
            p.Message = p.Count == 0 ? std::string(kPreviewNothing) : fmt::format("将替换 {} 处", p.Count);
          }
        });
  }
  return previews;
}

// The previews of `table`'s statements, read on one connection to CM.
std::vector<StepPreview> previewStatements(std::span<const DatabaseUpdateStep> table,
                                           const StepInput& input) {
  std::vector<StepPreview> previews;
  for (const auto& s : table) previews.push_back(start(s.ID, s.Name, kDatabaseServer, s.Table));
  withExecutor(
      input.env.connect(selectServer(input.config, kDatabaseServer)),
      [&](const Error& why) {
        for (auto& p : previews) failed(p, kNoConnection, why);
      },
      [&](ssh::Executor& exec) {
        std::vector<std::string> warnings;
        // All statements are read by one call, so an error from it fails every preview of the
        // table.
        auto rows = databaseRowsToChange(exec, input.config, table, &warnings);
        if (!rows) {
          for (auto& p : previews) failed(p, kPreviewFailed, rows.error());
          return;
        }
        for (size_t i = 0; i < table.size(); ++i) {
          StepPreview& p = previews[i];
          // A step without a column removes whole rows, so its rows are shown with no new value
          // and marked as deleted.
          const bool deletes = table[i].Column.empty();
          for (const auto& row : (*rows)[i])
            p.Rows.push_back({row.Key, row.Old, deletes ? std::string() : row.New, deletes});
          p.Success = true;
          // Counts rows here, whereas a file's preview counts substitutions.
          p.Count = static_cast<std::int64_t>(p.Rows.size());
          p.Message = p.Count == 0 ? std::string(kPreviewNothing)
                      : deletes    ? fmt::format("将删除 {} 行", p.Count)
                                   : fmt::format("将改动 {} 行", p.Count);
          // what the run will warn of, said before it runs
          if (i < warnings.size() && !warnings[i].empty() && p.Count > 0) p.Message += "\n" + warnings[i];
        }
      });
  return previews;
}

// Every preview of `ids` under the cluster's lock taken for reading; refused as a whole (each
// identifier's preview says why) when the configuration is refused or the lock cannot be taken.
template <class Make>
std::vector<StepPreview> underReadLock(const IPChangeConfig& config, const Environment& env,
                                       const std::vector<StepPreview>& heads, Make make) {
  // Works on a copy of heads, so a refused call still answers with one named preview for each step
  // asked for.
  auto refuseAll = [&](std::string_view message, const Error& why) {
    std::vector<StepPreview> out = heads;
    for (auto& p : out) failed(p, message, why);
    return out;
  };
  // Checked before the lock is asked for, so a refused configuration never takes it.
  if (Status st = checkConfig(config); !st) return refuseAll("配置无效", st.error());
  std::vector<std::string_view> ids;
  for (const auto& h : heads) ids.push_back(h.StepID);
  std::optional<LockRefusal> refused;
  // The lock is a local of this function and so is held until make has returned. When none comes
  // back, refused must have been filled in, as the next line reads it.
  auto lock = ChangeLock::takeShared(config, env, operationName(kTag, ids), refused);
  if (!lock) return refuseAll(refused->message, refused->why);
  StepInput input(config, env);
  return make(input);
}

std::vector<StepPreview> heads(const std::vector<ConfigUpdateStep>& steps) {
  std::vector<StepPreview> out;
  for (const auto& s : steps) out.push_back(start(s.ID, s.Name, s.Server, s.File));
  return out;
}

// The rows' server is the phase's fixed one, as in previewStatements.
std::vector<StepPreview> heads(std::span<const DatabaseUpdateStep> table) {
  std::vector<StepPreview> out;
  for (const auto& s : table) out.push_back(start(s.ID, s.Name, kDatabaseServer, s.Table));
  return out;
}

StepPreview unknown(std::string_view id) {
  StepPreview p = start(id, "", "", "");
  failed(p, "步骤不存在", errorf("invalid step ID: {}", id));
  return p;
}

// The rows of `ids` without looking anything up on a server (a placeholder cluster name), for a
// refused call.
std::vector<ConfigUpdateStep> placeholderSteps(std::string_view id, const Environment& env) {
  IPChangeConfig named;
  // With a name given, the steps can be listed without asking CM for its cluster folder.
  named.ClusterName = "c";
  auto steps = id.empty() ? configCatalogue(named, env) : configStepsOf(id, named, env);
  // An unknown identifier comes out as an empty list, which previewConfig answers with unknown.
  return steps ? *steps : std::vector<ConfigUpdateStep>{};
}

// Builds the steps twice: first with the placeholder name, to test the identifier and name the
// heads, then from the real configuration. Only the second set is previewed. An empty id means the
// whole catalogue.
std::vector<StepPreview> previewConfig(std::string_view id, const IPChangeConfig& config,
                                       const Environment& env) {
  auto rows = placeholderSteps(id, env);
  if (rows.empty()) return {unknown(id)};
  logf("{} 配置文件: {}", kTag, id.empty() ? std::string_view("全部") : id);
  return underReadLock(config, env, heads(rows), [&](const StepInput& input) {
    // Done under the lock because finding the cluster's name may read the CM server.
    auto steps = id.empty() ? configCatalogue(config, env) : configStepsOf(id, config, env);
    if (!steps) return std::vector<StepPreview>{unknown(id)};
    return previewFiles(*steps, input);
  });
}

}  // namespace

std::vector<StepPreview> PreviewConfigUpdate(std::string_view stepID, const IPChangeConfig& config,
                                             const Environment& env) {
  // Without this an empty identifier would reach previewConfig and preview every file.
  if (stepID.empty()) return {unknown(stepID)};
  return previewConfig(stepID, config, env);
}

std::vector<StepPreview> PreviewAllConfigs(const IPChangeConfig& config, const Environment& env) {
  return previewConfig("", config, env);
}

std::vector<StepPreview> PreviewDatabaseUpdate(std::string_view stepID, const IPChangeConfig& config,
                                               const Environment& env) {
  const auto all = databaseSteps();
  std::span<const DatabaseUpdateStep> table = all;
  if (stepID != kDatabaseGroupID) {
    // The pointer leads into the table itself, so the one-element span below stays valid after
    // this block.
    const DatabaseUpdateStep* s = findStep(all, stepID);
    if (!s) return {unknown(stepID)};
    table = std::span<const DatabaseUpdateStep>(s, 1);
  }
  logf("{} 数据库: {}", kTag, stepID);
  return underReadLock(config, env, heads(table),
                       [&](const StepInput& input) { return previewStatements(table, input); });
}

// Takes the group's path, so all the statements are read over one connection.
std::vector<StepPreview> PreviewDatabase(const IPChangeConfig& config, const Environment& env) {
  return PreviewDatabaseUpdate(kDatabaseGroupID, config, env);
}

}  // namespace vorn::ipchange
