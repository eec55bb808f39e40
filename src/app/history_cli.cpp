/*
 * Parses the arguments, then prints either the list of runs or one run's report, as text or JSON.
 * Bad usage returns 2 before the journal is read, a failed journal read returns 1, and everything
 * else returns 0.
 */
#include "app/history_cli.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/timefmt.hpp"
#include "journal/journal.hpp"
#include "models/json.hpp"

namespace vorn {

namespace {
// An RFC 3339 time without its fraction of a second.
std::string shortTime(const std::string& t) {
  auto dot = t.find('.');
  if (dot == std::string::npos) return t;
  // The search starts at the dot so that the hyphens of the date don't match:
  // "2025-01-05T10:20:30.123+08:00" becomes "2025-01-05T10:20:30+08:00".
  auto zone = t.find_first_of("Z+-", dot);
  return t.substr(0, dot) + (zone == std::string::npos ? "" : t.substr(zone));
}
}  // namespace

int runHistoryCommand(const std::vector<std::string>& args, const std::filesystem::path& folder,
                      std::FILE* out, std::FILE* err) {
  bool asJson = false;
  std::vector<std::string> runs;
  for (const auto& a : args) {
    if (a == "--json") {
      asJson = true;
    } else if (a.starts_with("-")) {
      fmt::print(err, "usage: vorn history [RUN] [--json]\n");
      return 2;
    } else {
      runs.push_back(a);
    }
  }
  if (runs.size() > 1) {
    fmt::print(err, "usage: vorn history [RUN] [--json]\n");
    return 2;
  }
  if (runs.empty()) {
    auto list = journal::listRuns(folder);
    if (!list) {
      fmt::print(err, "vorn: {}\n", list.error());
      return 1;
    }
    // Tested before the empty case, so a script asking for JSON gets an encoded list even when
    // there are no runs.
    if (asJson) {
      fmt::print(out, "{}\n", json::encode(*list));
      return 0;
    }
    if (list->empty()) {
      fmt::print(out, "no runs in {}\n", folder.string());
      return 0;
    }
    fmt::print(out, "{:<26} {:>9} {:<12} {:<9} {:<28} {:<12} {:>5}  {}\n", "START", "DURATION", "OUTCOME",
               "KIND", "CLUSTER", "USER", "STEPS", "RUN");
    for (const auto& r : *list) {
      // The widths repeat those of the heading and must change with them. The division drops the
      // rest: 1999 ms is shown as 1 second.
      fmt::print(out, "{:<26} {:>9} {:<12} {:<9} {:<28} {:<12} {:>5}  {}\n", shortTime(r.Start),
                 durationText(std::chrono::seconds(r.DurationMs / 1000)), r.Outcome, r.Kind,
                 r.Cluster.empty() ? "-" : r.Cluster, r.User, r.StepCount, r.ID);
      if (r.Outcome == "interrupted")
        fmt::print(out, "    interrupted at {} {} ({})\n", r.LastStepID, r.LastStepName, r.LastOperation);
    }
    return 0;
  }
  auto run = journal::readRun(runs.front(), folder);
  if (!run) {
    fmt::print(err, "vorn: {}\n", run.error());
    return 1;
  }
  // The report is printed as it comes, with no line break added, unlike the JSON.
  if (asJson)
    fmt::print(out, "{}\n", json::encode(*run));
  else
    fmt::print(out, "{}", journal::reportText(*run));
  return 0;
}

}  // namespace vorn
