#include "app/registry.hpp"

#include <cxxabi.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <unordered_map>

#include <fmt/format.h>

#include "app/detail/registry_impl.hpp"
#include "core/log.hpp"

namespace vorn {
namespace {

// The operations offered to the page, by their exact names. The order is the one `vorn call --list`
// shows and the page's own table (frontend/src/api.ts) repeats.
const std::vector<Operation>& table() {
  static const std::vector<Operation> rows = {
      operation<&App::Greet>("Greet"),
      operation<&App::TestSSHConnection>("TestSSHConnection"),
      operation<&App::ExecuteCommand>("ExecuteCommand"),
      operation<&App::GetServerInfo>("GetServerInfo"),
      operation<&App::TestHubConnectionViaJumphost>("TestHubConnectionViaJumphost"),
      operation<&App::ConnectORV>("ConnectORV"),
      operation<&App::GetORVConfig>("GetORVConfig"),
      operation<&App::ConnectHub>("ConnectHub"),
      operation<&App::CreateHubConfigFile>("CreateHubConfigFile"),
      operation<&App::DownloadHubPackage>("DownloadHubPackage"),
      operation<&App::DownloadHubPackageChecked>("DownloadHubPackageChecked"),
      operation<&App::ExtractHubPackage>("ExtractHubPackage"),
      operation<&App::InstallHub>("InstallHub"),
      operation<&App::ExecuteHubInstallStep>("ExecuteHubInstallStep"),
      operation<&App::CheckHubInstallStatus>("CheckHubInstallStatus"),
      operation<&App::RebootHub>("RebootHub"),
      operation<&App::VerifyHubInstallation>("VerifyHubInstallation"),
      operation<&App::RunPreCheck>("RunPreCheck"),
      operation<&App::RunPreCheckAll>("RunPreCheckAll"),
      operation<&App::GetClusterName>("GetClusterName"),
      operation<&App::GetMySQLPassword>("GetMySQLPassword"),
      operation<&App::ExecuteAllBackups>("ExecuteAllBackups"),
      operation<&App::ExecuteBackupStep>("ExecuteBackupStep"),
      operation<&App::CheckAllDNS>("CheckAllDNS"),
      operation<&App::StopCMServices>("StopCMServices"),
      operation<&App::StopClusterServices>("StopClusterServices"),
      operation<&App::ExecuteServiceStep>("ExecuteServiceStep"),
      operation<&App::UpdateAllConfigs>("UpdateAllConfigs"),
      operation<&App::ExecuteConfigUpdate>("ExecuteConfigUpdate"),
      operation<&App::GetConfigFile>("GetConfigFile"),
      operation<&App::GetDatabaseTables>("GetDatabaseTables"),
      operation<&App::QueryDatabaseTable>("QueryDatabaseTable"),
      operation<&App::UpdateDatabase>("UpdateDatabase"),
      operation<&App::ExecuteDatabaseUpdate>("ExecuteDatabaseUpdate"),
      operation<&App::SwitchToNewIP>("SwitchToNewIP"),
      operation<&App::RestartAllServices>("RestartAllServices"),
      operation<&App::ExecuteRestartStep>("ExecuteRestartStep"),
      operation<&App::RestoreWatchdog>("RestoreWatchdog"),
      operation<&App::ExecuteWatchdogStep>("ExecuteWatchdogStep"),
      operation<&App::ValidateAllServers>("ValidateAllServers"),
      operation<&App::CheckIPChangeConfig>("CheckIPChangeConfig"),
      operation<&App::GetPhaseSteps>("GetPhaseSteps"),
      operation<&App::PreviewConfigUpdate>("PreviewConfigUpdate"),
      operation<&App::PreviewAllConfigs>("PreviewAllConfigs"),
      operation<&App::PreviewDatabaseUpdate>("PreviewDatabaseUpdate"),
      operation<&App::PreviewDatabase>("PreviewDatabase"),
      operation<&App::FindBackupSet>("FindBackupSet"),
      operation<&App::RestoreFromBackup>("RestoreFromBackup"),
      operation<&App::ExecuteRestoreStep>("ExecuteRestoreStep"),
      operation<&App::ExportConfig>("ExportConfig"),
      operation<&App::ImportConfig>("ImportConfig"),
      operation<&App::SaveConfigToFile>("SaveConfigToFile"),
      operation<&App::LoadConfigFromFile>("LoadConfigFromFile"),
      operation<&App::ExportValidationReport>("ExportValidationReport"),
      operation<&App::Login>("Login"),
      operation<&App::LoginNotice>("LoginNotice"),
      operation<&App::GetPageDefaults>("GetPageDefaults"),
      operation<&App::Logout>("Logout"),
  };
  return rows;
}

const std::unordered_map<std::string_view, const Operation*>& index() {
  static const auto byName = [] {
    std::unordered_map<std::string_view, const Operation*> m;
    for (const auto& op : table()) m.emplace(op.name, &op);
    return m;
  }();
  return byName;
}

std::atomic<std::size_t> inFlight{0};

struct InFlight {
  InFlight() { ++inFlight; }
  ~InFlight() { --inFlight; }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

std::string joinKinds(const std::vector<std::string>& kinds) {
  std::string out;
  for (const auto& k : kinds) out += (out.empty() ? "" : ", ") + k;
  return out;
}

}  // namespace

namespace registry_detail {

std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // the two step results keep apart: the Hub's and the IP change's
  if (name == "vorn::ipchange::StepResult") return "IPChangeStepResult";
  if (auto colon = name.rfind("::"); colon != std::string::npos && name.find('<') == std::string::npos)
    name = name.substr(colon + 2);
  return name;
}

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

std::size_t Registry::callsInFlight() {
  return inFlight.load();
}

const Operation* Registry::lookup(std::string_view name) const {
  if (table_.empty()) return find(name);
  for (const auto& op : table_)
    if (op.name == name) return &op;
  return nullptr;
}

Reply Registry::call(std::string_view name, const nlohmann::json& args) const {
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
  // The one boundary: whatever an operation throws is answered as an error, never left unanswered.
  try {
    return op->run(app_, args, op->name);
  } catch (const std::exception& e) {
    logf("[App] ✗ {}: internal error: {}", name, e.what());
    return {Reply::Kind::Failed, fmt::format("internal error in {}: {}", name, e.what())};
  } catch (...) {
    logf("[App] ✗ {}: internal error", name);
    return {Reply::Kind::Failed, fmt::format("internal error in {}", name)};
  }
}

Reply Registry::call(std::string_view name, std::string_view argsJson) const {
  auto args = nlohmann::json::parse(argsJson, nullptr, false);
  if (args.is_discarded()) {
    InFlight counted;
    if (!lookup(name)) return {Reply::Kind::Unknown, fmt::format("unknown operation: {}", name)};
    return {Reply::Kind::Refused, fmt::format("the arguments of {} are not valid JSON", name)};
  }
  return call(name, args);
}

}  // namespace vorn
