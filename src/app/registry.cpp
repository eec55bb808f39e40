#include "app/registry.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "app/detail/registry_impl.hpp"
#include "app/stored_passwords.hpp"
#include "core/log.hpp"

namespace vorn {
namespace {

// The operations offered to the page, by their exact names. The order is the one `vorn call --list`
// shows and the page's own table (frontend/src/api.ts) repeats.
const std::vector<Operation>& table() {
  static const std::vector<Operation> rows = {
      operation<&App::Greet>("Greet"),
      operation<&App::TestSSHConnection>("TestSSHConnection"),
      operation<&App::ExecuteCommand>("ExecuteCommand", {"output"}),
      operation<&App::GetServerInfo>("GetServerInfo"),
      operation<&App::TestHubConnectionViaJumphost>("TestHubConnectionViaJumphost"),
      operation<&App::ConnectORV>("ConnectORV"),
      operation<&App::GetORVConfig>("GetORVConfig"),
      operation<&App::ConnectHub>("ConnectHub"),
      operation<&App::CreateHubConfigFile>("CreateHubConfigFile"),
      operation<&App::DownloadHubPackage>("DownloadHubPackage", {"progress"}),
      operation<&App::DownloadHubPackageChecked>("DownloadHubPackageChecked", {"progress"}),
      operation<&App::ExtractHubPackage>("ExtractHubPackage", {"progress", "output"}),
      operation<&App::InstallHub>("InstallHub", {"step", "output", "countdown"}),
      operation<&App::ExecuteHubInstallStep>("ExecuteHubInstallStep", {"output"}),
      operation<&App::CheckHubInstallStatus>("CheckHubInstallStatus", {"output"}),
      operation<&App::RebootHub>("RebootHub", {"countdown"}),
      operation<&App::VerifyHubInstallation>("VerifyHubInstallation"),
      operation<&App::RunPreCheck>("RunPreCheck"),
      operation<&App::RunPreCheckAll>("RunPreCheckAll", {"step"}),
      operation<&App::GetClusterName>("GetClusterName"),
      operation<&App::GetMySQLPassword>("GetMySQLPassword"),
      operation<&App::ExecuteAllBackups>("ExecuteAllBackups", {"step", "output"}),
      operation<&App::ExecuteBackupStep>("ExecuteBackupStep", {"output"}),
      operation<&App::CheckAllDNS>("CheckAllDNS"),
      operation<&App::StopCMServices>("StopCMServices", {"step", "output"}),
      operation<&App::StopClusterServices>("StopClusterServices", {"step", "output"}),
      operation<&App::ExecuteServiceStep>("ExecuteServiceStep", {"output"}),
      operation<&App::UpdateAllConfigs>("UpdateAllConfigs", {"step", "output"}),
      operation<&App::ExecuteConfigUpdate>("ExecuteConfigUpdate", {"output"}),
      operation<&App::GetConfigFile>("GetConfigFile"),
      operation<&App::GetDatabaseTables>("GetDatabaseTables"),
      operation<&App::QueryDatabaseTable>("QueryDatabaseTable"),
      operation<&App::UpdateDatabase>("UpdateDatabase", {"step", "output"}),
      operation<&App::ExecuteDatabaseUpdate>("ExecuteDatabaseUpdate", {"output"}),
      operation<&App::SwitchToNewIP>("SwitchToNewIP", {"step", "output"}),
      operation<&App::RestartAllServices>("RestartAllServices", {"step", "output", "countdown"}),
      operation<&App::ExecuteRestartStep>("ExecuteRestartStep", {"output", "countdown"}),
      operation<&App::RestoreWatchdog>("RestoreWatchdog", {"step", "output"}),
      operation<&App::ExecuteWatchdogStep>("ExecuteWatchdogStep", {"output"}),
      operation<&App::ValidateAllServers>("ValidateAllServers"),
      operation<&App::CheckIPChangeConfig>("CheckIPChangeConfig"),
      operation<&App::GetPhaseSteps>("GetPhaseSteps"),
      operation<&App::PreviewConfigUpdate>("PreviewConfigUpdate"),
      operation<&App::PreviewAllConfigs>("PreviewAllConfigs"),
      operation<&App::PreviewDatabaseUpdate>("PreviewDatabaseUpdate"),
      operation<&App::PreviewDatabase>("PreviewDatabase"),
      operation<&App::FindBackupSet>("FindBackupSet"),
      operation<&App::RestoreFromBackup>("RestoreFromBackup", {"step", "output"}),
      operation<&App::ExecuteRestoreStep>("ExecuteRestoreStep", {"output"}),
      operation<&App::ExportConfig>("ExportConfig"),
      operation<&App::ImportConfig>("ImportConfig"),
      operation<&App::SaveConfigToFile>("SaveConfigToFile"),
      operation<&App::LoadConfigFromFile>("LoadConfigFromFile"),
      operation<&App::ExportValidationReport>("ExportValidationReport"),
      operation<&App::Login>("Login"),
      operation<&App::LoginNotice>("LoginNotice"),
      operation<&App::GetPageDefaults>("GetPageDefaults"),
      operation<&App::Logout>("Logout"),
      operation<&App::CancelCall>("CancelCall"),
      operation<&App::ListRuns>("ListRuns"),
      operation<&App::GetRun>("GetRun"),
      operation<&App::GetRunReport>("GetRunReport"),
      operation<&App::ExportRunReport>("ExportRunReport"),
      operation<&App::ListClusters>("ListClusters"),
      operation<&App::GetCluster>("GetCluster"),
      operation<&App::SaveCluster>("SaveCluster"),
      operation<&App::RenameCluster>("RenameCluster"),
      operation<&App::DeleteCluster>("DeleteCluster"),
      operation<&App::GetPasswordKeeping>("GetPasswordKeeping"),
      operation<&App::RememberPassword>("RememberPassword"),
      operation<&App::ForgetPassword>("ForgetPassword"),
      operation<&App::RememberedPasswords>("RememberedPasswords"),
  };
  return rows;
}

// Keys are views of the rows' names and values are pointers to the rows, so nothing is copied and
// the table must outlive the map. emplace keeps the first entry, so a second row with the same
// name could not be reached through find.
const std::unordered_map<std::string_view, const Operation*>& index() {
  static const auto byName = [] {
    std::unordered_map<std::string_view, const Operation*> m;
    for (const auto& op : table()) m.emplace(op.name, &op);
    return m;
  }();
  return byName;
}

// Shared by all registries in the process and changed from whichever threads make calls, hence
// atomic.
std::atomic<std::size_t> inFlight{0};

// Ties the count to a scope, so early returns and exceptions lower it too. Copying is deleted
// because a copy would lower the count without having raised it.
struct InFlight {
  InFlight() { ++inFlight; }
  ~InFlight() { --inFlight; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// Joins for the wrong-count message: "text" and "integer" give "text, integer", and no kinds give
// an empty string.
std::string joinKinds(const std::vector<std::string>& kinds) {
  std::string out;
  for (const auto& k : kinds) out += (out.empty() ? "" : ", ") + k;
  return out;
}

}  // namespace

namespace registry_detail {

// Gives the record name shown as an argument or answer kind. The demangler allocates with malloc,
// so the buffer is released with std::free; if demangling fails, the raw type name is used. The IP
// change's StepResult must be renamed before the namespaces are cut, or both step results would
// read "StepResult".
std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // the two step results keep apart: the Hub's and the IP change's
  if (name == "vorn::ipchange::StepResult") return "IPChangeStepResult";
  // Keeps what follows the last "::": in "vorn::ServerConfig" it is found at 4, so the name starts
  // at 6. Names with a '<' stay whole, since the last "::" could lie inside the template
  // arguments.
  if (auto colon = name.rfind("::"); colon != std::string::npos && name.find('<') == std::string::npos)
    name = name.substr(colon + 2);
  return name;
}

// The index counts from zero but the message from one: index 0 reads "invalid argument 1 of".
Reply refuse(std::string_view name, std::size_t index, std::string_view kind, const Error& why) {
  return {Reply::Kind::Refused,
          fmt::format("invalid argument {} of {} (want {}): {}", index + 1, name, kind, why.text())};
}

Reply failed(const Error& e) {
  return {Reply::Kind::Failed, e.text()};
}

}  // namespace registry_detail

std::span<const Operation> Registry::operations() {
  return table();
}

const Operation* Registry::find(std::string_view name) {
  auto it = index().find(name);
  return it == index().end() ? nullptr : it->second;
}

// A snapshot that may be out of date once returned. Asked from inside a running operation, it
// includes that operation's own call.
std::size_t Registry::callsInFlight() {
  return inFlight.load();
}

// A table given to the constructor is searched in order and the first match wins; the name index
// covers only the program's table.
const Operation* Registry::lookup(std::string_view name) const {
  if (table_.empty()) return find(name);
  for (const auto& op : table_)
    if (op.name == name) return &op;
  return nullptr;
}

Reply Registry::call(std::string_view name, const nlohmann::json& args, const CallOptions& options) const {
  InFlight counted;
  const Operation* op = lookup(name);
  if (!op) return {Reply::Kind::Unknown, fmt::format("unknown operation: {}", name)};
  if (!args.is_array())
    return {Reply::Kind::Refused, fmt::format("the arguments of {} must be a JSON array", name)};
  if (args.size() != op->kinds.size()) {
    return {Reply::Kind::Refused,
            fmt::format("wrong number of arguments for {}: want {}{}{}{}, got {}", name, op->kinds.size(),
                        op->kinds.empty() ? "" : " (", joinKinds(op->kinds), op->kinds.empty() ? "" : ")",
                        args.size())};
  }
  if (auto st = json::checkDepth(args); !st)
    return {Reply::Kind::Refused,
            fmt::format("the arguments of {} are refused: {}", name, st.error().text())};
  // records that ask for a remembered password get it here, before anything runs
  std::optional<nlohmann::json> filled;
  if (asksForStored(args)) {
    filled = args;
    if (auto st = fillStoredPasswords(op->name, *filled); !st)
      return {Reply::Kind::Failed, st.error().text()};
  }
  const nlohmann::json& given = filled ? *filled : args;
  std::shared_ptr<Call> followed;
  if (!options.callId.empty()) {
    auto begun = RunningCalls::begin(options.callId, options.caller, options.sink);
    if (!begun)
      return {Reply::Kind::Refused, fmt::format("call of {} refused: {}", name, begun.error().text())};
    followed = std::move(*begun);
  }
  struct Ended {
    std::shared_ptr<Call>& call;
    ~Ended() {
      if (call) RunningCalls::end(call);
    }
  } ended{followed};
  CallScope scope(followed.get(), options.caller);
  // The one boundary: whatever an operation throws is answered as an error, never left unanswered.
  try {
    Reply reply = op->run(app_, given, op->name);
    if (followed && followed->cancelled()) return {Reply::Kind::Failed, kCallCancelled};
    return reply;
  } catch (const std::exception& e) {
    logf("[App] ✗ {}: internal error: {}", name, e.what());
    return {Reply::Kind::Failed, fmt::format("internal error in {}: {}", name, e.what())};
  } catch (...) {
    logf("[App] ✗ {}: internal error", name);
    return {Reply::Kind::Failed, fmt::format("internal error in {}", name)};
  }
}

// Parsing is told not to throw and marks bad text as discarded. An unknown name is still reported
// before bad JSON, as in the other overload. The count is raised only in this branch because the
// other overload raises its own; counting above it would count a call twice.
Reply Registry::call(std::string_view name, std::string_view argsJson, const CallOptions& options) const {
  auto args = nlohmann::json::parse(argsJson, nullptr, false);
  if (args.is_discarded()) {
    InFlight counted;
    if (!lookup(name)) return {Reply::Kind::Unknown, fmt::format("unknown operation: {}", name)};
    return {Reply::Kind::Refused, fmt::format("the arguments of {} are not valid JSON", name)};
  }
  return call(name, args, options);
}

}  // namespace vorn
