/*
 * Writes each run of operations to a file of its own, one JSON record per line, and reads such
 * files back as run summaries, steps and a text report. Journal::begin finds or creates the run's
 * file and hands out a Call, whose started, ran and ended must follow the step they describe,
 * because start and end records are paired by a sequence number taken from the shared RunFile. On
 * reading, parseRun folds the pairs into steps, and judge then settles the outcomes by asking
 * whether the writing process still lives. A call that cannot be recorded is refused, while a
 * later failed write is only logged and remembered.
 */
#include "journal/journal.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fileio.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/timefmt.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace vorn::journal {

namespace {

// A run's identifier is its file name without this ending. The identifier holds a dot itself,
// before the milliseconds, and stem() keeps that one because it strips only the last extension.
constexpr std::string_view kExtension = ".jsonl";

std::int64_t epochMs(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A process identifier can be reused by the system, so the start time must match as well when one
// was recorded. Without a recorded start, any process that now has this identifier counts as the
// run's own.
bool processAlive(std::int64_t pid, std::optional<std::int64_t> start) {
  if (pid <= 0) return false;
  auto now = platform::processStart(static_cast<long>(pid));
  return now && (!start || *now == *start);
}

// The end of `text`, at most `n` bytes, starting on a whole UTF-8 character.
std::string tail(std::string_view text, std::size_t n) {
  if (text.size() <= n) return std::string(text);
  // The cut may fall inside a character, so the loop moves forward past continuation bytes. With n
  // = 4 and the 8 bytes of "ab€€", from starts at 4, the last byte of the first euro sign, and
  // moves to 5, which leaves "€" after the ellipsis. The ellipsis comes on top of n.
  std::size_t from = text.size() - n;
  while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
  return "…" + std::string(text.substr(from));
}

// Bytes that are not valid UTF-8 are replaced, where the default handler would throw and lose the
// record. Without indentation, and with line breaks inside strings escaped, a record takes exactly
// one line, which parseRun depends on.
std::string dump(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A UTC time stamp for a run's name, to the millisecond: 20261216T061835.123Z
std::string runStamp(Clock::time_point t) {
  auto ms = epochMs(t);
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm = platform::utcTime(secs);
  // The fixed widths make the order of names the order of start times, which prune and listRuns
  // use instead of reading the files. 1500 ms after the epoch, for example, gives second 1 and the
  // fraction .500.
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

// The identifier becomes part of a path in readRun. With no slash or backslash allowed and no dot
// in front, it can only name an entry directly in the journal folder.
bool validRunId(std::string_view id) {
  if (id.empty() || id.size() > 200 || id.front() == '.') return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '-' || c == '_';
  });
}

// A key that is absent or holds another type reads as empty, so a damaged record does not throw.
std::string text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Zero stands for an absent value: parseRun ignores a time of 0, and processAlive takes a pid of 0
// as not running.
std::int64_t integer(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

}  // namespace

std::string_view kindName(RunKind kind) {
  switch (kind) {
    case RunKind::Hub:
      return "hub";
    case RunKind::IPChange:
      return "ipchange";
    case RunKind::Commands:
      return "commands";
  }
  // Reached only by a value that none of the cases names. The result goes into both the file name
  // and the head record.
  return "commands";
}

fs::path defaultFolder() {
  return dataDir() / "journal";
}

std::string osUser() {
  return platform::userName();
}

// ---- one run's file ------------------------------------------------------------------------------

class RunFile {
 public:
  RunFile(fs::path path, std::string cluster, UniqueFd fd)
      : path_(std::move(path)), cluster_(std::move(cluster)), fd_(std::move(fd)) {}

  const fs::path& path() const { return path_; }
  const std::string& cluster() const { return cluster_; }
  // The first number is 1, so a real step never shares the 0 that integer() gives for a missing
  // seq. The counter is atomic because calls sharing the run take numbers without holding mu_.
  std::int64_t nextSeq() { return ++seq_; }

  // One record as one line, on the disk when this returns. A write that fails is cut off again.
  Status append(const nlohmann::json& record) {
    std::string line = dump(record);
    line += '\n';
    // Held from measuring the size to cutting off a failed write. If another call could append in
    // between, the truncation would remove its record too.
    std::lock_guard lock(mu_);
    // The length before the write is the point to return to if the write or the sync fails.
    long long size = platform::fileSize(fd_.get());
    if (size < 0) return fail(osError("stat", path_, errno));
    Status written = writeAll(fd_.get(), line);
    if (!written) written = fail(wrapf(written.error(), "write {}", path_.string()));
    // A record that was written but could not be synced counts as failed and is cut off as well,
    // so success means that it reached the disk.
    if (written && platform::syncFileData(fd_.get()) != 0) written = fail(osError("sync", path_, errno));
    // a part written stays only when cutting it off fails too: the reader leaves out a line that
    // is not whole
    if (!written) (void)platform::truncateFile(fd_.get(), size);
    return written;
  }

 private:
  std::mutex mu_;
  fs::path path_;
  // Compared by Journal::begin, which continues a run only for the same cluster.
  std::string cluster_;
  UniqueFd fd_;
  std::atomic<std::int64_t> seq_{0};
};

// ---- a call ----------------------------------------------------------------------------------------

Call::Call(std::shared_ptr<RunFile> run, std::string user, std::string operation, std::string server,
           std::map<std::string, std::string> addresses)
    : run_(std::move(run)),
      user_(std::move(user)),
      operation_(std::move(operation)),
      server_(std::move(server)),
      addresses_(std::move(addresses)) {}

Call::~Call() = default;

std::string Call::run() const {
  return run_->path().stem().string();
}

// An empty kind means the server the call was begun for. Otherwise the kind is followed by its
// address, or stands alone when the call was given no address for it.
std::string Call::serverOf(std::string_view kind) const {
  if (kind.empty()) return server_;
  auto it = addresses_.find(std::string(kind));
  if (it == addresses_.end() || it->second.empty()) return std::string(kind);
  return fmt::format("{} {}", kind, it->second);
}

// A failure does not reach the caller, so the step goes on without its record. It is logged only
// while no earlier error is held, which keeps a full disk from filling the log, and the latest
// error replaces the one before.
void Call::append(const nlohmann::json& record) {
  if (auto st = run_->append(record); !st) {
    if (!writeError_) logf("[Journal] ✗ 操作日志写入失败: {}", st.error());
    writeError_ = st.error();
  }
}

void Call::started(const steprec::StepStart& step) {
  auto now = Clock::now();
  Open open{run_->nextSeq(), std::string(step.id), std::nullopt, {}};
  append({{"type", "start"},
          {"seq", open.seq},
          {"time", rfc3339Nano(now)},
          {"ms", epochMs(now)},
          {"user", user_},
          {"operation", operation_},
          {"server", serverOf(step.server)},
          {"step", step.id},
          {"name", step.name},
          {"command", step.command}});
  // Kept even when the start record could not be written, so that ended() still finds the number
  // and the last command.
  open_.push_back(std::move(open));
}

// The command is credited to the step opened last. Each further command overwrites the one before,
// so the end record shows the last command and its status; a command run outside any step is
// dropped.
void Call::ran(std::string_view shown, std::optional<int> status) {
  if (open_.empty()) return;
  open_.back().exitStatus = status;
  open_.back().lastCommand = shown;
}

void Call::ended(const steprec::StepEnd& step) {
  auto now = Clock::now();
  // the latest open step of the same identifier; a step that never said it started gets a number now
  auto it = std::find_if(open_.rbegin(), open_.rend(), [&](const Open& o) { return o.id == step.id; });
  std::int64_t seq = 0;
  std::optional<int> exitStatus;
  std::string command(step.command);
  if (it != open_.rend()) {
    seq = it->seq;
    exitStatus = it->exitStatus;
    // The command given by the step itself wins; the last one seen by ran() only fills a gap.
    if (command.empty()) command = it->lastCommand;
    // base() of a reverse iterator points one past its element, hence the next(). With three open
    // steps and a match on the last, next(it).base() is index 2, the matched step.
    open_.erase(std::next(it).base());
  } else {
    // No start record carries this number, so parseRun builds the whole step from the end record,
    // with the end time as its start.
    seq = run_->nextSeq();
  }
  nlohmann::json record = {{"type", "end"},
                           {"seq", seq},
                           {"time", rfc3339Nano(now)},
                           {"ms", epochMs(now)},
                           {"user", user_},
                           {"operation", operation_},
                           {"server", serverOf(step.server)},
                           {"step", step.id},
                           {"name", step.name},
                           {"command", command},
                           {"outcome", step.success ? "success" : "failed"},
                           {"exitStatus", nullptr},
                           {"seconds", step.seconds},
                           {"message", step.message},
                           {"error", step.error},
                           {"output", tail(step.output, kOutputTail)}};
  // Stays null when no status is known, which parseRun reads as no exit status rather than as 0.
  if (exitStatus) record["exitStatus"] = *exitStatus;
  append(record);
}

// ---- the journal -----------------------------------------------------------------------------------

Journal::Journal(fs::path folder, std::optional<std::uint64_t> maxBytes)
    : folder_(std::move(folder)), maxBytes_(maxBytes) {}

Journal::~Journal() = default;

fs::path Journal::folder() const {
  std::lock_guard lock(mu_);
  return folder_.empty() ? defaultFolder() : folder_;
}

// The next begin() of this kind opens a new file. Calls already handed out share ownership of the
// old one and can still write their end records to it.
void Journal::endRun(RunKind kind) {
  std::lock_guard lock(mu_);
  current_.erase(kind);
}

// Called by begin() with mu_ held, which also guards the reading of current_ in prune().
Result<std::shared_ptr<RunFile>> Journal::newRun(const CallInfo& info) {
  // Repeats the choice made in folder(), since calling that here would take mu_ a second time.
  fs::path folder = folder_.empty() ? defaultFolder() : folder_;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(errorf("create {}: {}", folder.string(), ec.message()));
  platform::makePrivateFolder(folder);
  auto now = Clock::now();
  std::string id = fmt::format("{}-{}-{}", runStamp(now), kindName(info.kind), platform::processId());
  fs::path path = folder / (id + std::string(kExtension));
  // Two runs of one kind started by this process in the same millisecond would share a name; the
  // second gets "-2" at its end, the next "-3".
  for (int n = 2; fs::exists(path, ec); ++n) {
    id = fmt::format("{}-{}-{}-{}", runStamp(now), kindName(info.kind), platform::processId(), n);
    path = folder / (id + std::string(kExtension));
  }
  UniqueFd fd(platform::createExclusive(path, 0600));
  if (!fd) return fail(osError("create", path, errno));
  auto run = std::make_shared<RunFile>(path, info.cluster, std::move(fd));
  nlohmann::json head = {{"type", "run"},
                         {"run", id},
                         {"kind", kindName(info.kind)},
                         {"cluster", info.cluster},
                         {"user", info.user},
                         {"time", rfc3339Nano(now)},
                         {"ms", epochMs(now)},
                         {"pid", platform::processId()},
                         {"pidStart", nullptr}};
  // When the start time cannot be found the field stays null, and processAlive later goes by the
  // pid alone.
  if (auto start = platform::processStart(platform::processId())) head["pidStart"] = *start;
  // A file without its head record is not accepted as a run by parseRun, so it is removed instead
  // of being left behind.
  if (auto st = run->append(head); !st) {
    fs::remove(path, ec);
    return fail(st.error());
  }
  // the new name in the folder survives a crash too
  platform::syncFolder(folder);
  // The new run is not in current_ yet, so its path is passed along to keep it from being deleted.
  prune(path);
  return run;
}

// Deletes the oldest runs until the folder fits its limit, taken from the constructor, else from
// the settings, else from the default. With a limit of 100 and files of 60, 50 and 30, oldest
// first, the total of 140 falls to 80 after one deletion and the loop stops.
void Journal::prune(const fs::path& keep) {
  std::uint64_t limit = kDefaultMaxBytes;
  if (maxBytes_) {
    limit = *maxBytes_;
  } else if (auto settings = Settings::load(); settings && settings->journalMaxBytes()) {
    limit = *settings->journalMaxBytes();
  }
  std::error_code ec;
  std::vector<std::pair<fs::path, std::uint64_t>> files;
  std::uint64_t total = 0;
  for (const auto& entry : fs::directory_iterator(keep.parent_path(), ec)) {
    if (entry.path().extension() != kExtension || !entry.is_regular_file(ec)) continue;
    auto size = entry.file_size(ec);
    if (ec) continue;
    files.emplace_back(entry.path(), size);
    total += size;
  }
  // names begin with the run's start time: oldest first
  std::sort(files.begin(), files.end());
  for (const auto& [path, size] : files) {
    if (total <= limit) break;
    // The new run and the current ones of this journal are passed over whatever their age, so the
    // total can stay above the limit.
    bool open = path == keep;
    for (const auto& [kind, run] : current_) open = open || run->path() == path;
    if (open) continue;
    // The total shrinks only when a file was really removed; after a failed deletion the loop goes
    // on to the next oldest.
    if (fs::remove(path, ec)) {
      total -= size;
      logf("[Journal] 删除旧的操作记录: {}", path.filename().string());
    }
  }
}

Result<std::unique_ptr<Call>> Journal::begin(const CallInfo& info) {
  std::shared_ptr<RunFile> run;
  {
    // Covers both the search and the creation, so two calls of one kind and cluster begun at once
    // end up in one file.
    std::lock_guard lock(mu_);
    auto it = current_.find(info.kind);
    if (it != current_.end() && it->second->cluster() == info.cluster) {
      run = it->second;
    } else {
      auto fresh = newRun(info);
      if (!fresh) return fail(Error(std::string(kRefused), fresh.error()));
      run = *fresh;
      // Also replaces a current run of another cluster. It is set before the call record is
      // written, so after a failed write the next begin() tries the same file again.
      current_[info.kind] = run;
    }
  }
  auto now = Clock::now();
  // Done outside mu_, as RunFile has its own lock. When this fails no Call is returned.
  if (auto st = run->append({{"type", "call"},
                             {"time", rfc3339Nano(now)},
                             {"ms", epochMs(now)},
                             {"user", info.user},
                             {"operation", info.operation},
                             {"server", info.server}});
      !st)
    return fail(Error(std::string(kRefused), st.error()));
  return std::make_unique<Call>(run, info.user, info.operation, info.server, info.addresses);
}

// ---- reading ---------------------------------------------------------------------------------------

namespace {

// The run as it will be returned, with the values that only judge() needs: the times behind the
// duration and the identity of the writing process.
struct Parsed {
  JournalRunDetail detail;
  std::int64_t startMs = 0;
  std::int64_t lastMs = 0;
  std::int64_t pid = 0;
  std::optional<std::int64_t> pidStart;
};

Result<Parsed> parseRun(const fs::path& path) {
  UniqueFd fd(platform::openForReading(path));
  if (!fd) return fail(osError("open", path, errno));
  std::string content;
  if (auto st = readAll(fd.get(), content); !st) return fail(wrapf(st.error(), "read {}", path.string()));

  Parsed p;
  JournalRun& run = p.detail.Run;
  run.ID = path.stem().string();
  std::map<std::int64_t, std::size_t> bySeq;  // seq -> index in Steps
  std::size_t pos = 0;
  while (pos < content.size()) {
    auto nl = content.find('\n', pos);
    // append() ends each record with a line break, so text without one is incomplete, even if it
    // would parse.
    if (nl == std::string::npos) {  // the record a crash cut off
      ++p.detail.SkippedLines;
      break;
    }
    // The last argument turns exceptions off: a broken line comes back as discarded, is counted
    // and skipped, and the lines after it are still read.
    auto record = nlohmann::json::parse(std::string_view(content).substr(pos, nl - pos), nullptr, false);
    pos = nl + 1;
    if (record.is_discarded() || !record.is_object()) {
      ++p.detail.SkippedLines;
      continue;
    }
    std::string type = text(record, "type");
    if (std::int64_t ms = integer(record, "ms"); ms > 0) p.lastMs = ms;
    if (type == "run") {
      run.Kind = text(record, "kind");
      run.Cluster = text(record, "cluster");
      run.User = text(record, "user");
      run.Start = text(record, "time");
      // Gives a run that holds nothing but its head record an end time.
      run.End = run.Start;
      p.startMs = integer(record, "ms");
      p.pid = integer(record, "pid");
      if (auto it = record.find("pidStart"); it != record.end() && it->is_number_integer())
        p.pidStart = it->get<std::int64_t>();
      continue;
    }
    if (!record.contains("time")) continue;
    run.End = text(record, "time");
    // A call record moves the run's end time but adds no step.
    if (type != "start" && type != "end") continue;
    std::int64_t seq = integer(record, "seq");
    auto found = bySeq.find(seq);
    // Normally met at the start record. The step is "running" until its end record arrives, so one
    // that never ended keeps that outcome for judge() to settle.
    if (found == bySeq.end()) {
      JournalStep step;
      step.Operation = text(record, "operation");
      step.Server = text(record, "server");
      step.StepID = text(record, "step");
      step.Name = text(record, "name");
      step.Command = text(record, "command");
      step.User = text(record, "user");
      step.Start = text(record, "time");
      step.Outcome = "running";
      found = bySeq.emplace(seq, p.detail.Steps.size()).first;
      p.detail.Steps.push_back(std::move(step));
    }
    if (type == "end") {
      JournalStep& step = p.detail.Steps[found->second];
      step.End = text(record, "time");
      if (!text(record, "command").empty()) step.Command = text(record, "command");
      if (!text(record, "name").empty()) step.Name = text(record, "name");
      // Anything other than "success", a missing outcome included, counts as failed.
      step.Outcome = text(record, "outcome") == "success" ? "success" : "failed";
      // Adding 0.5 rounds to the nearest millisecond: 1.2346 seconds becomes 1235.1 and is cut to
      // 1235.
      if (auto it = record.find("seconds"); it != record.end() && it->is_number())
        step.DurationMs = static_cast<std::int64_t>(it->get<double>() * 1000 + 0.5);
      if (auto it = record.find("exitStatus"); it != record.end() && it->is_number_integer())
        step.ExitStatus = it->get<std::int64_t>();
      step.Message = text(record, "message");
      step.Error = text(record, "error");
      step.Output = text(record, "output");
    }
  }
  if (run.Kind.empty()) return fail(errorf("{}: not a journal run (no head record)", path.string()));
  return p;
}

// The outcome of a run from its steps, and whether its program still runs.
void judge(Parsed& p) {
  JournalRun& run = p.detail.Run;
  // Asked once for the whole run, so its unfinished steps are either all running or all
  // interrupted.
  bool alive = processAlive(p.pid, p.pidStart);
  run.StepCount = static_cast<std::int64_t>(p.detail.Steps.size());
  run.FailedSteps = 0;
  bool running = false, interrupted = false;
  // a step run again counts by its last attempt: a failed row retried with success is done
  std::map<std::pair<std::string, std::string>, const JournalStep*> last;
  for (auto& step : p.detail.Steps) {
    if (step.Outcome == "running" && !alive) step.Outcome = "interrupted";
    running = running || step.Outcome == "running";
    interrupted = interrupted || step.Outcome == "interrupted";
    // A later attempt at the same step on the same server takes the place of the earlier one. A
    // step that failed and then succeeded gives a StepCount of 2 but a FailedSteps of 0, and the
    // run can count as succeeded.
    last[{step.StepID, step.Server}] = &step;
  }
  for (const auto& [key, step] : last) run.FailedSteps += step->Outcome == "failed" ? 1 : 0;
  if (!p.detail.Steps.empty()) {
    // the step interrupted, else the last one to start
    auto last = std::find_if(p.detail.Steps.rbegin(), p.detail.Steps.rend(),
                             [](const JournalStep& s) { return s.Outcome == "interrupted"; });
    const JournalStep& s = last != p.detail.Steps.rend() ? *last : p.detail.Steps.back();
    run.LastOperation = s.Operation;
    run.LastStepID = s.StepID;
    run.LastStepName = s.Name;
  }
  // An interrupted step outranks failed ones, so a run that was cut off is not reported as merely
  // failed. A run with no steps is "empty" once its process has gone.
  if (p.detail.Steps.empty())
    run.Outcome = alive ? "running" : "empty";
  else if (interrupted)
    run.Outcome = "interrupted";
  else if (running)
    run.Outcome = "running";
  else
    run.Outcome = run.FailedSteps > 0 ? "failed" : "succeeded";
  // These are wall-clock times, so a clock set back during the run could make the difference
  // negative; the duration is then 0.
  run.DurationMs = p.lastMs > p.startMs ? p.lastMs - p.startMs : 0;
}

}  // namespace

// A folder that does not exist yet gives an empty list, not an error.
Result<std::vector<JournalRun>> listRuns(const fs::path& folder) {
  std::vector<JournalRun> runs;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return runs;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == kExtension) files.push_back(entry.path());
  if (ec) return fail(errorf("read {}: {}", folder.string(), ec.message()));
  // names begin with the start time: newest first
  std::sort(files.begin(), files.end(), std::greater<>());
  // Each file is read and parsed in full, though only its summary is kept, because the outcome
  // depends on its steps.
  for (const auto& file : files) {
    auto parsed = parseRun(file);
    if (!parsed) continue;  // removed meanwhile, or not one of ours
    judge(*parsed);
    runs.push_back(std::move(parsed->detail.Run));
  }
  return runs;
}

Result<JournalRunDetail> readRun(const std::string& id, const fs::path& folder) {
  // Checked before a path is built from it. The {:?} form quotes the text and escapes control
  // characters in the error.
  if (!validRunId(id)) return fail(errorf("no such run: {:?}", id));
  fs::path path = folder / (id + std::string(kExtension));
  std::error_code ec;
  if (!fs::exists(path, ec)) return fail(errorf("no such run: {}", id));
  auto parsed = parseRun(path);
  // Unlike listRuns, which skips a file it cannot read, a run asked for by name reports why.
  if (!parsed) return fail(parsed.error());
  judge(*parsed);
  return std::move(parsed->detail);
}

// Expects a detail that judge() has completed, as readRun returns it, since the outcome, the
// counts and the last step are set there.
std::string reportText(const JournalRunDetail& detail) {
  const JournalRun& run = detail.Run;
  std::string out;
  out += fmt::format("Run:      {}\n", run.ID);
  out += fmt::format("Kind:     {}\n", run.Kind);
  out += fmt::format("Cluster:  {}\n", run.Cluster);
  out += fmt::format("User:     {}\n", run.User);
  out += fmt::format("Start:    {}\n", run.Start);
  out += fmt::format("End:      {}\n", run.End);
  out += fmt::format("Duration: {}\n", durationText(std::chrono::milliseconds(run.DurationMs)));
  out += fmt::format("Outcome:  {} ({} steps, {} failed)\n", run.Outcome, run.StepCount, run.FailedSteps);
  if (run.Outcome == "interrupted")
    out += fmt::format("Interrupted at: {} {} ({})\n", run.LastStepID, run.LastStepName, run.LastOperation);
  int n = 0;
  for (const auto& s : detail.Steps) {
    out += fmt::format("\n[{}] {} {} - {}\n", ++n, s.Outcome, s.StepID, s.Name);
    out += fmt::format("    operation: {}   server: {}   user: {}\n", s.Operation, s.Server, s.User);
    // A step without an end record shows "-" as its end and keeps its default duration.
    out += fmt::format("    start: {}   end: {}   duration: {}\n", s.Start, s.End.empty() ? "-" : s.End,
                       durationText(std::chrono::milliseconds(s.DurationMs)));
    if (!s.Command.empty()) out += fmt::format("    command: {}\n", s.Command);
    if (s.ExitStatus) out += fmt::format("    exit status: {}\n", *s.ExitStatus);
    if (!s.Message.empty()) out += fmt::format("    message: {}\n", s.Message);
    if (!s.Error.empty()) out += fmt::format("    error: {}\n", s.Error);
    if (!s.Output.empty()) {
      out += "    output:\n";
      // Split into lines so that each can be indented under its step; a line break at the very end
      // adds no empty line.
      std::istringstream lines(s.Output);
      for (std::string line; std::getline(lines, line);) out += "      " + line + "\n";
    }
  }
  if (detail.SkippedLines > 0)
    out += fmt::format("\n({} line(s) that were not a whole record left out)\n", detail.SkippedLines);
  return out;
}

}  // namespace vorn::journal
