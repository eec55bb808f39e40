#pragma once
// The records of an IP change: what the page sends (IPChangeConfig and its address sets), the
// result of one step (StepResult, finished once by Complete) and the results of the DNS check, the
// switch to the new addresses and the validation.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "models/json.hpp"
#include "models/server.hpp"

namespace vorn::ipchange {

// Public addresses of the three public servers.
struct IPSet {
  std::string CM;
  std::string SBC;
  std::string Proxy;
  bool operator==(const IPSet&) const = default;
};

// Domain names of the three public servers; empty: the server has no domain.
struct DomainSet {
  std::string CM;
  std::string SBC;
  std::string Proxy;
  bool operator==(const DomainSet&) const = default;
};

// Internal (private) addresses of the four servers.
struct InternalIPSet {
  std::string CM;
  std::string SBC;
  std::string Proxy;
  std::string Hub;
  bool operator==(const InternalIPSet&) const = default;
};

// The input of every IP change operation. MySQLPassword is a secret: never logged or shown.
struct IPChangeConfig {
  ServerConfig CMServer;
  ServerConfig SBCServer;
  ServerConfig ProxyServer;
  ServerConfig HubServer;  // reached through its jump host when its type is "hub" and it has one
  IPSet OldIPs;
  IPSet NewIPs;
  DomainSet Domains;
  InternalIPSet InternalIPs;
  std::string ClusterName;
  std::string MySQLPassword;
  bool operator==(const IPChangeConfig&) const = default;
};

// A point in time; written as RFC 3339 local time with up to nine fractional digits.
struct Timestamp {
  Clock::time_point at{};
  bool operator==(const Timestamp&) const = default;
};

// Seconds with their fraction; written as a JSON number.
struct Seconds {
  double value = 0;
  bool operator==(const Seconds&) const = default;
};

// The outcome of one step. Created with Success false and StartTime set, finished exactly once by
// Complete.
struct StepResult {
  std::string StepID;
  std::string Name;
  std::string Server;   // "CM", "SBC", "Proxy", "Hub"; empty when no step was found
  std::string Command;  // the line sent, as it may be shown (secrets masked)
  bool Success = false;
  std::string Message;
  std::string Output;
  std::string Error;  // always written, empty when there is none
  Timestamp StartTime;
  Timestamp EndTime;
  Seconds Duration;

  // A result of `stepID` started now.
  static StepResult Start(std::string stepID, std::string name = {}, std::string server = {});
  // Stamps the end time and duration and sets the outcome; `error` is kept as it was when none is
  // given.
  void Complete(bool success, std::string message, std::string output, const vorn::Error* error = nullptr);
  void Complete(bool success, std::string message, std::string output, const vorn::Error& error) {
    Complete(success, std::move(message), std::move(output), &error);
  }
  bool operator==(const StepResult&) const = default;
};

// ---- step tables (no JSON form) -------------------------------------------------------------------

struct StepInput;
struct TableStep;

// How a row's command line is made: from the row itself and the whole input of the call
// (addresses, the call's backup set, settings). A value that cannot be what its kind says refuses
// the line.
using LineBuilder = Result<StdinCommand> (*)(const TableStep& row, const StepInput& input);

// One row of a step table: which step, on which server, and how its line is built.
struct TableStep {
  std::string_view ID;
  std::string_view Name;
  std::string_view Server;
  LineBuilder Command;
};

// The three tables of this kind: backups, service stop, watchdog restore.
using BackupStep = TableStep;
using ServiceStep = TableStep;
using WatchdogStep = TableStep;

// One substitution of the configuration file phase: in File on Server, the whole address OldVal
// becomes NewVal.
struct ConfigUpdateStep {
  std::string ID;
  std::string Name;
  std::string Server;
  std::string File;
  std::string OldVal;
  std::string NewVal;
  std::string Problem;  // why it cannot run (the cluster's name is unknown); empty when it can
};

struct DatabaseUpdateStep;

// A row that a database step changes: its key (the `id` column), the value it held when read and
// the value it gets (a deleted row gets none).
struct DatabaseRow {
  std::int64_t Key = 0;
  std::string Old;
  std::string New;
};

// The query that reads the rows a step may change, their key and value (as HEX), from the row's
// SelectTemplate.
using RowsQuery = Result<CommandLine> (*)(const DatabaseUpdateStep& row, const IPChangeConfig& config);
// The value that a row read gets; none: the row stays as it is.
using NewValue = std::optional<std::string> (*)(std::string_view old, const IPChangeConfig& config);
// The statement that changes one row found, by its key and with its old value as a condition, from
// the row's SQLTemplate.
using StatementBuilder = Result<CommandLine> (*)(const DatabaseUpdateStep& row, const DatabaseRow& found);

// One statement of the database phase. The rows it may change are read first (Select fills
// SelectTemplate), the program works out each one's new value (Change), and each row that changes
// is updated by its key, its old value as a condition (Statement fills SQLTemplate). Column: the
// value read (empty for a step that deletes its rows). NeedsDump: the change cannot be undone by
// running the IP change back, so it runs only when this change's own backup set holds the dump.
struct DatabaseUpdateStep {
  std::string_view ID;
  std::string_view Name;
  std::string_view Table;
  std::string_view Column;
  std::string_view SelectTemplate;
  RowsQuery Select = nullptr;
  NewValue Change = nullptr;
  std::string_view SQLTemplate;
  StatementBuilder Statement = nullptr;
  bool NeedsDump = false;
};

struct RestartStep;

// How a restart row's command line is made from the row (its Command, its LogFile).
using RestartLineBuilder = Result<StdinCommand> (*)(const RestartStep& row);

// One step of the restart phase; Server is empty for a step that only waits (it has no Line).
// LogFile: where a command detached from the connection writes its output on the server.
struct RestartStep {
  std::string_view ID;
  std::string_view Name;
  std::string_view Server;
  std::string_view Command;
  int WaitSec = 0;
  RestartLineBuilder Line = nullptr;
  std::string_view LogFile = {};
};

// ---- results of the other operations ----------------------------------------------------------------

// One row of a phase's table as the page lists it before running it.
struct PhaseStep {
  std::string StepID;
  std::string Name;
  std::string Server;  // empty for a row that runs on no server
  bool operator==(const PhaseStep&) const = default;
};

// One server's test of its new address.
struct IPSwitchResult {
  std::string Server;
  std::string OldIP;
  std::string NewIP;
  bool Success = false;
  std::string Message;
  std::string Error;  // left out when empty
  bool operator==(const IPSwitchResult&) const = default;
};

// One domain's resolution.
struct DNSCheckResult {
  std::string Domain;
  std::string ExpectedIP;
  std::string ResolvedIP;
  bool Match = false;
  std::string Error;  // left out when empty
  bool operator==(const DNSCheckResult&) const = default;
};

// One process-and-port check of the validation.
struct ValidationCheckItem {
  std::string Name;
  std::string Process;
  std::string Ports;
  std::int64_t MinPort = 0;
  bool Success = false;
  std::string Message;
  std::string MessageKey;
  bool operator==(const ValidationCheckItem&) const = default;
};

struct ServerValidationResult {
  std::string ServerType;
  std::string ServerName;
  bool Success = false;
  std::vector<ValidationCheckItem> Items;
  std::string Summary;
  std::string StartTime;  // RFC 3339 to the second
  std::string EndTime;
  std::int64_t Duration = 0;  // whole seconds
  bool operator==(const ServerValidationResult&) const = default;
};

struct AllValidationResult {
  bool Success = false;
  std::map<std::string, ServerValidationResult> Servers;
  std::string Summary;
  bool operator==(const AllValidationResult&) const = default;
};

// JSON forms of the time and duration values (found by argument-dependent lookup from the record
// rules of models/json.hpp).
void write(std::string& out, const Timestamp& t, const json::Style& style, int depth);
void write(std::string& out, const Seconds& s, const json::Style& style, int depth);
Status read(const nlohmann::json& j, Timestamp& out, std::string_view path);
Status read(const nlohmann::json& j, Seconds& out, std::string_view path);

}  // namespace vorn::ipchange

namespace vorn::json {

template <>
struct Fields<ipchange::IPSet> {
  using R = ipchange::IPSet;
  static constexpr auto list =
      std::make_tuple(field("cm", &R::CM), field("sbc", &R::SBC), field("proxy", &R::Proxy));
};
template <>
struct Fields<ipchange::DomainSet> {
  using R = ipchange::DomainSet;
  static constexpr auto list =
      std::make_tuple(field("cm", &R::CM), field("sbc", &R::SBC), field("proxy", &R::Proxy));
};
template <>
struct Fields<ipchange::InternalIPSet> {
  using R = ipchange::InternalIPSet;
  static constexpr auto list = std::make_tuple(field("cm", &R::CM), field("sbc", &R::SBC),
                                               field("proxy", &R::Proxy), field("hub", &R::Hub));
};
template <>
struct Fields<ipchange::IPChangeConfig> {
  using R = ipchange::IPChangeConfig;
  static constexpr auto list = std::make_tuple(
      field("cmServer", &R::CMServer), field("sbcServer", &R::SBCServer),
      field("proxyServer", &R::ProxyServer), field("hubServer", &R::HubServer), field("oldIPs", &R::OldIPs),
      field("newIPs", &R::NewIPs), field("domains", &R::Domains), field("internalIPs", &R::InternalIPs),
      field("clusterName", &R::ClusterName), field("mysqlPassword", &R::MySQLPassword));
};
template <>
struct Fields<ipchange::StepResult> {
  using R = ipchange::StepResult;
  static constexpr auto list = std::make_tuple(
      field("stepId", &R::StepID), field("name", &R::Name), field("server", &R::Server),
      field("command", &R::Command), field("success", &R::Success), field("message", &R::Message),
      field("output", &R::Output), field("error", &R::Error), field("startTime", &R::StartTime),
      field("endTime", &R::EndTime), field("duration", &R::Duration));
};
template <>
struct Fields<ipchange::PhaseStep> {
  using R = ipchange::PhaseStep;
  static constexpr auto list =
      std::make_tuple(field("stepId", &R::StepID), field("name", &R::Name), field("server", &R::Server));
};
template <>
struct Fields<ipchange::IPSwitchResult> {
  using R = ipchange::IPSwitchResult;
  static constexpr auto list = std::make_tuple(
      field("server", &R::Server), field("oldIp", &R::OldIP), field("newIp", &R::NewIP),
      field("success", &R::Success), field("message", &R::Message), field("error", &R::Error, true));
};
template <>
struct Fields<ipchange::DNSCheckResult> {
  using R = ipchange::DNSCheckResult;
  static constexpr auto list = std::make_tuple(
      field("domain", &R::Domain), field("expectedIp", &R::ExpectedIP), field("resolvedIp", &R::ResolvedIP),
      field("match", &R::Match), field("error", &R::Error, true));
};
template <>
struct Fields<ipchange::ValidationCheckItem> {
  using R = ipchange::ValidationCheckItem;
  static constexpr auto list =
      std::make_tuple(field("name", &R::Name), field("process", &R::Process), field("ports", &R::Ports),
                      field("minPort", &R::MinPort), field("success", &R::Success),
                      field("message", &R::Message), field("messageKey", &R::MessageKey));
};
template <>
struct Fields<ipchange::ServerValidationResult> {
  using R = ipchange::ServerValidationResult;
  static constexpr auto list = std::make_tuple(
      field("serverType", &R::ServerType), field("serverName", &R::ServerName), field("success", &R::Success),
      field("items", &R::Items), field("summary", &R::Summary), field("startTime", &R::StartTime),
      field("endTime", &R::EndTime), field("duration", &R::Duration));
};
template <>
struct Fields<ipchange::AllValidationResult> {
  using R = ipchange::AllValidationResult;
  static constexpr auto list = std::make_tuple(field("success", &R::Success), field("servers", &R::Servers),
                                               field("summary", &R::Summary));
};

}  // namespace vorn::json
