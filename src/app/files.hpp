#pragma once
// Files on the operator's workstation: the server configuration file, configuration texts and
// reports, always at a path the operator chose in one of the shell's native dialogs
// (app/shell_context.hpp).
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_context.hpp"
#include "core/error.hpp"
#include "models/server.hpp"

namespace vorn {

// The server configuration file: every exported file carries version "1.0".
struct ServerConfigFile {
  std::string Version;
  std::string ExportDate;  // local time, RFC 3339 to the second
  std::map<std::string, ServerConfig> Servers;
  bool operator==(const ServerConfigFile&) const = default;
};

namespace json {
template <>
struct Fields<ServerConfigFile> {
  using R = ServerConfigFile;
  static constexpr auto list = std::make_tuple(
      field("version", &R::Version), field("exportDate", &R::ExportDate), field("servers", &R::Servers));
};
}  // namespace json

namespace files {

// The dialogs' titles, suggested names and filters.
DialogOptions exportConfigDialog(std::time_t now);
DialogOptions importConfigDialog();
DialogOptions saveConfigDialog(std::time_t now);
DialogOptions loadConfigDialog();
DialogOptions validationReportDialog(std::time_t now);
// The save dialog of a journal run's report.
DialogOptions runReportDialog(const std::string& runID);

// The file's bytes: two blanks per level, keys in record order, servers by name, no final line break.
std::string encodeServerConfigFile(const ServerConfigFile& file);
// "failed to parse config: ..." is the caller's; this gives the cause.
Result<ServerConfigFile> decodeServerConfigFile(std::string_view text);

// Replaces the file at `path` whole with `bytes` (a crash leaves the old file or the new one); a new
// file gets `mode` less the umask, a replaced one keeps its mode, or with `restrictMode` gets `mode`.
Status writeFile(const std::filesystem::path& path, std::string_view bytes, unsigned mode, bool restrictMode);
Result<std::string> readFile(const std::filesystem::path& path);

}  // namespace files
}  // namespace vorn
