/*
 * Serves the App's file exports and imports by pairing a native dialog with one whole-file read or
 * write. The functions in files build the dialog options, convert the server configuration to and
 * from JSON and do the disk access. The App members at the end chain them: ask for a path, stop if
 * there is an error or an empty path, then read or write. An empty path counts as success with
 * nothing done, and errors gain a prefix on the way up that tells which stage failed.
 */
#include "app/files.hpp"

#include <cerrno>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/fileio.hpp"
#include "core/timefmt.hpp"
#include "models/json.hpp"
#include "platform/platform.hpp"

namespace vorn {
namespace files {
namespace {

const FileFilter kJsonFilter{"JSON Files (*.json)", "*.json"};
const FileFilter kTextFilter{"Text Files (*.txt)", "*.txt"};

}  // namespace

DialogOptions exportConfigDialog(std::time_t now) {
  std::tm tm = platform::localTime(now);
  // tm_year counts from 1900 and tm_mon from 0, hence the two corrections: tm_year 125, tm_mon 0
  // and tm_mday 5 suggest vorn-servers-config-2025-01-05.json.
  return {
      "Export Server Configuration",
      fmt::format("vorn-servers-config-{:04}-{:02}-{:02}.json", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
      {kJsonFilter}};
}

DialogOptions importConfigDialog() {
  return {"Import Server Configuration", "", {kJsonFilter}};
}

DialogOptions saveConfigDialog(std::time_t now) {
  // The name carries the raw time count, so saves at different seconds get different suggestions.
  // The cast gives the formatter a known integer type whatever time_t is.
  return {
      "保存配置文件", fmt::format("ip-change-config-{}.json", static_cast<long long>(now)), {kJsonFilter}};
}

DialogOptions loadConfigDialog() {
  return {"选择配置文件", "", {kJsonFilter}};
}

DialogOptions runReportDialog(const std::string& runID) {
  return {"导出操作记录", fmt::format("vorn-run-{}.txt", runID), {kTextFilter}};
}

DialogOptions validationReportDialog(std::time_t now) {
  return {
      "导出验证报告", fmt::format("validation-report-{}.txt", static_cast<long long>(now)), {kTextFilter}};
}

std::string encodeServerConfigFile(const ServerConfigFile& file) {
  return json::encode(file, {.indent = 2});
}

// Malformed text and a well-formed document of the wrong shape fail in different places: the
// parser throws, which is turned into an error here, while json::decode hands back its own.
Result<ServerConfigFile> decodeServerConfigFile(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at line 1, ..." without the library's tag (a
    // number too large for a double is an out_of_range error of the parser)
    std::string what = e.what();
    // For "[json.exception.parse_error.101] parse error" the "] " is found at 31 and the text from
    // 33 on is kept. A message without the tag stays whole.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
      what = what.substr(close + 2);
    return fail(Error(what));
  }
  return json::decode<ServerConfigFile>(j);
}

Status writeFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                 bool restrictMode) {
  // the file is replaced whole; without `restrictMode` it keeps the mode it had
  unsigned use = mode & ~currentUmask();
  // With mode 0644 and umask 027 a new file gets 0640, while an existing 0664 file keeps 0664.
  // Under restrictMode the old mode is ignored, so secrets written over a widely readable file
  // don't inherit its access.
  if (auto existing = platform::regularFileMode(path); !restrictMode && existing) use = *existing;
  return replaceFile(path, bytes, use);
}

Result<std::string> readFile(const std::filesystem::path& path) {
  UniqueFd fd(platform::openForReading(path));
  if (!fd) return fail(osError("open", path, errno));
  std::string out;
  // On a failed read the bytes gathered so far are dropped with the error, so a caller doesn't
  // mistake part of a file for the whole.
  if (auto st = readAll(fd.get(), out); !st) return fail(wrapf(st.error(), "read {}", path.string()));
  return out;
}

}  // namespace files

namespace {

// Success doesn't mean there is a path: an empty string passes through as a value, so callers test
// for the error first and for emptiness next. askOpen follows the same rule.
Result<std::string> askSave(ShellContext* ctx, const DialogOptions& options) {
  if (!ctx) return fail(wrapf(Error("the window is not ready"), "failed to show save dialog"));
  auto path = ctx->SaveFileDialog(options);
  if (!path) return fail(wrapf(path.error(), "failed to show save dialog"));
  return path;
}

Result<std::string> askOpen(ShellContext* ctx, const DialogOptions& options) {
  if (!ctx) return fail(wrapf(Error("the window is not ready"), "failed to show open dialog"));
  auto path = ctx->OpenFileDialog(options);
  if (!path) return fail(wrapf(path.error(), "failed to show open dialog"));
  return path;
}

// The two plain-text saves: the text's bytes unchanged; `mode` 0644 for a report, 0600 for a
// configuration (an IP change configuration holds passwords).
Status saveText(ShellContext* ctx, const DialogOptions& options, const std::string& text, unsigned mode) {
  auto path = askSave(ctx, options);
  if (!path) return fail(path.error());
  if (path->empty()) return {};
  // The last argument derives restrictMode from the mode: 0600 forces it on a replaced file too,
  // while a 0644 report leaves a replaced file's mode as it was.
  if (auto st = files::writeFile(*path, text, mode, mode == 0600); !st)
    return fail(wrapf(st.error(), "failed to write file"));
  return {};
}

}  // namespace

Status App::ExportConfig(const std::map<std::string, ServerConfig>& servers) {
  auto path = askSave(context(), files::exportConfigDialog(std::time(nullptr)));
  if (!path) return fail(path.error());
  if (path->empty()) return {};
  // This time is taken after the dialog has closed, so it can be later than the one used for the
  // suggested name.
  ServerConfigFile file{"1.0", rfc3339(Clock::now()), servers};
  std::string bytes = files::encodeServerConfigFile(file);
  // The file carries the servers' login passwords: readable by the operator alone.
  if (auto st = files::writeFile(*path, bytes, 0600, true); !st)
    return fail(wrapf(st.error(), "failed to write file"));
  return {};
}

Result<std::optional<ServerConfigFile>> App::ImportConfig() {
  auto path = askOpen(context(), files::importConfigDialog());
  if (!path) return fail(path.error());
  // An empty optional tells the caller that no file was picked, which an error or an empty
  // configuration would not.
  if (path->empty()) return std::optional<ServerConfigFile>{};
  auto text = files::readFile(*path);
  if (!text) return fail(wrapf(text.error(), "failed to read file"));
  auto file = files::decodeServerConfigFile(*text);
  if (!file) return fail(wrapf(file.error(), "failed to parse config"));
  return std::optional<ServerConfigFile>(std::move(*file));
}

Status App::SaveConfigToFile(const std::string& content) {
  return saveText(context(), files::saveConfigDialog(std::time(nullptr)), content, 0600);
}

Status App::ExportValidationReport(const std::string& report) {
  return saveText(context(), files::validationReportDialog(std::time(nullptr)), report, 0644);
}

Status App::ExportRunReport(const std::string& runID) {
  // The run is read before the dialog opens, so an unreadable run is reported without first asking
  // for a path.
  auto run = journal::readRun(runID, journal_.folder());
  if (!run) return fail(run.error());
  return saveText(context(), files::runReportDialog(runID), journal::reportText(*run), 0644);
}

Result<std::string> App::LoadConfigFromFile() {
  auto path = askOpen(context(), files::loadConfigDialog());
  if (!path) return fail(path.error());
  // The answer is a plain string, so no chosen path and an empty file both come back as "". The
  // text is not parsed here.
  if (path->empty()) return std::string();
  auto text = files::readFile(*path);
  if (!text) return fail(wrapf(text.error(), "failed to read file"));
  return text;
}

}  // namespace vorn
