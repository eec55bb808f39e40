#pragma once
// The records of the Hub expansion: what the page sends (HubExpansionConfig, HubInstallConfig, which
// have no JSON names of their own and are addressed by their field names) and what it gets back.
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "models/json.hpp"
#include "models/server.hpp"

namespace vorn::hub {

// The cluster's region key and authorisation code as read from the ORV server's database.
struct ORVConfig {
  std::string RegionKey;
  std::string AuthCode;
  std::string KeyName;  // always equal to RegionKey
  bool operator==(const ORVConfig&) const = default;
};

// Input of ConnectHub and CreateHubConfigFile. The member holding the ORV server's record is
// called "ORVConfig" on the wire.
struct HubExpansionConfig {
  ServerConfig OrvServer;
  std::string HubInternalIP;
  std::string HubUser;
  std::string HubPassword;
  std::int64_t HubPort = 0;  // 0 stands for 22
  std::string SBCInternalIP;
  std::string InstallPackageURL;
  std::string RegionKey;
  std::string AuthCode;
  std::string Disk1;
  std::string Disk2;
};

// Input of the install steps.
struct HubInstallConfig {
  std::string RegionKey;
  std::string AuthCode;
  std::string SNPrefix;
  std::string Disk1;
  std::string Disk2;
};

// One install step's outcome.
struct StepResult {
  std::string StepName;
  std::int64_t StepNumber = 0;
  bool Success = false;
  bool InProgress = false;
  std::string Output;
  std::string Error;
  std::int64_t Duration = 0;  // whole seconds
  bool operator==(const StepResult&) const = default;
};

struct HubInstallResult {
  bool Success = false;
  std::vector<StepResult> Steps;
  std::int64_t TotalSteps = 0;
  std::int64_t SuccessSteps = 0;
  bool AlreadyInstalled = false;
  std::string AlreadyInstalledReason;
};

// A value for a message placeholder: a text or an integer.
using MessageParam = std::variant<std::string, std::int64_t>;
using MessageParams = std::map<std::string, MessageParam>;

struct VerifyCheckItem {
  std::string Name;
  std::string Status;  // "OK", "WARNING", "ERROR"
  std::string Message;
  std::string Output;
  std::string NameKey;
  std::string MessageKey;
  MessageParams Params;
};

struct DatabaseVerifyResult {
  bool Found = false;
  std::string Data;
  std::string Message;
  std::string MessageKey;
  MessageParams Params;
};

struct HubVerifyResult {
  bool Success = false;
  std::vector<VerifyCheckItem> Checks;
  Box<DatabaseVerifyResult> DatabaseInfo;
};

}  // namespace vorn::hub

namespace vorn::json {

template <>
struct Fields<hub::ORVConfig> {
  using R = hub::ORVConfig;
  static constexpr auto list = std::make_tuple(
      field("region_key", &R::RegionKey), field("auth_code", &R::AuthCode), field("key_name", &R::KeyName));
};

template <>
struct Fields<hub::HubExpansionConfig> {
  using R = hub::HubExpansionConfig;
  static constexpr auto list =
      std::make_tuple(field("ORVConfig", &R::OrvServer), field("HubInternalIP", &R::HubInternalIP),
                      field("HubUser", &R::HubUser), field("HubPassword", &R::HubPassword),
                      field("HubPort", &R::HubPort), field("SBCInternalIP", &R::SBCInternalIP),
                      field("InstallPackageURL", &R::InstallPackageURL), field("RegionKey", &R::RegionKey),
                      field("AuthCode", &R::AuthCode), field("Disk1", &R::Disk1), field("Disk2", &R::Disk2));
};

template <>
struct Fields<hub::HubInstallConfig> {
  using R = hub::HubInstallConfig;
  static constexpr auto list =
      std::make_tuple(field("RegionKey", &R::RegionKey), field("AuthCode", &R::AuthCode),
                      field("SNPrefix", &R::SNPrefix), field("Disk1", &R::Disk1), field("Disk2", &R::Disk2));
};

template <>
struct Fields<hub::StepResult> {
  using R = hub::StepResult;
  static constexpr auto list = std::make_tuple(
      field("step_name", &R::StepName), field("step_number", &R::StepNumber), field("success", &R::Success),
      field("in_progress", &R::InProgress), field("output", &R::Output), field("error", &R::Error),
      field("duration", &R::Duration));
};

template <>
struct Fields<hub::HubInstallResult> {
  using R = hub::HubInstallResult;
  static constexpr auto list = std::make_tuple(
      field("success", &R::Success), field("steps", &R::Steps), field("total_steps", &R::TotalSteps),
      field("success_steps", &R::SuccessSteps), field("already_installed", &R::AlreadyInstalled, true),
      field("already_installed_reason", &R::AlreadyInstalledReason, true));
};

template <>
struct Fields<hub::VerifyCheckItem> {
  using R = hub::VerifyCheckItem;
  static constexpr auto list =
      std::make_tuple(field("name", &R::Name), field("status", &R::Status), field("message", &R::Message),
                      field("output", &R::Output), field("nameKey", &R::NameKey, true),
                      field("messageKey", &R::MessageKey, true), field("messageParams", &R::Params, true));
};

template <>
struct Fields<hub::DatabaseVerifyResult> {
  using R = hub::DatabaseVerifyResult;
  static constexpr auto list =
      std::make_tuple(field("found", &R::Found), field("data", &R::Data), field("message", &R::Message),
                      field("messageKey", &R::MessageKey, true), field("messageParams", &R::Params, true));
};

template <>
struct Fields<hub::HubVerifyResult> {
  using R = hub::HubVerifyResult;
  static constexpr auto list = std::make_tuple(field("success", &R::Success), field("checks", &R::Checks),
                                               field("database_info", &R::DatabaseInfo, true));
};

}  // namespace vorn::json
