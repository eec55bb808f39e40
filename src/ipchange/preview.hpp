#pragma once
// Read-only twins of the configuration file and database steps: what each would change, asked of
// the servers without writing anything on them. A file's preview runs the same whole-address rule
// as its substitution (one definition for both); a statement's preview reads the rows the step's
// own statements would change, with the values they would get. A preview holds the cluster's
// change lock for reading only: beside other previews, never beside a changing call.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ipchange/records.hpp"
#include "ipchange/runner.hpp"

namespace vorn::ipchange {

// A line of a file that would change: its number (from 1), its text now and its new text.
struct PreviewLine {
  std::int64_t Line = 0;
  std::string Before;
  std::string After;
  bool operator==(const PreviewLine&) const = default;
};

// A row that a statement would change: its key, its value now and its new value; a deleted row
// has no new value.
struct PreviewRow {
  std::int64_t Key = 0;
  std::string Before;
  std::string After;
  bool Deleted = false;
  bool operator==(const PreviewRow&) const = default;
};

// What one step would do. Target: the file or the table. Count: the occurrences a file step would
// replace, the rows a statement would change. Success false: the preview could not be made
// (Message and Error say why).
struct StepPreview {
  std::string StepID;
  std::string Name;
  std::string Server;
  std::string Target;
  bool Success = false;
  std::string Message;
  std::string Error;
  std::int64_t Count = 0;
  std::vector<PreviewLine> Lines;
  std::vector<PreviewRow> Rows;
  bool operator==(const StepPreview&) const = default;
};

// The messages of a preview.
inline constexpr std::string_view kPreviewNothing = "无需改动";
inline constexpr std::string_view kPreviewFailed = "预览失败";

// A configuration group (4.1 to 4.4) or sub-step: one preview per sub-step, in catalogue order.
std::vector<StepPreview> PreviewConfigUpdate(std::string_view stepID, const IPChangeConfig& config,
                                             const Environment& env = defaultEnvironment());
// The fifteen sub-steps; steps on one file are looked at as the steps before them would leave it.
std::vector<StepPreview> PreviewAllConfigs(const IPChangeConfig& config,
                                           const Environment& env = defaultEnvironment());
// The database group ("4.5": all eight) or one statement.
std::vector<StepPreview> PreviewDatabaseUpdate(std::string_view stepID, const IPChangeConfig& config,
                                               const Environment& env = defaultEnvironment());
// The eight statements.
std::vector<StepPreview> PreviewDatabase(const IPChangeConfig& config,
                                         const Environment& env = defaultEnvironment());

}  // namespace vorn::ipchange

namespace vorn::json {

template <>
struct Fields<ipchange::PreviewLine> {
  using R = ipchange::PreviewLine;
  static constexpr auto list =
      std::make_tuple(field("line", &R::Line), field("before", &R::Before), field("after", &R::After));
};
template <>
struct Fields<ipchange::PreviewRow> {
  using R = ipchange::PreviewRow;
  static constexpr auto list = std::make_tuple(field("key", &R::Key), field("before", &R::Before),
                                               field("after", &R::After), field("deleted", &R::Deleted));
};
template <>
struct Fields<ipchange::StepPreview> {
  using R = ipchange::StepPreview;
  static constexpr auto list =
      std::make_tuple(field("stepId", &R::StepID), field("name", &R::Name), field("server", &R::Server),
                      field("target", &R::Target), field("success", &R::Success),
                      field("message", &R::Message), field("error", &R::Error), field("count", &R::Count),
                      field("lines", &R::Lines), field("rows", &R::Rows));
};

}  // namespace vorn::json
