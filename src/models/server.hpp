#pragma once
// Records shared by every feature: one server and its login, the outcome of a connection test, and
// the pre-check results.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "models/json.hpp"

namespace vorn {

// Free text naming the kind of server; "hub" and "cm" have a meaning.
using ServerType = std::string;
inline constexpr const char* kServerTypeHub = "hub";
inline constexpr const char* kServerTypeCM = "cm";

struct ServerConfig {
  ServerType Type;
  std::string PublicIP;
  std::string PrivateIP;
  std::int64_t SSHPort = 0;  // 0 stands for 22
  std::string SSHUser;
  std::string SSHPassword;
  // What the account's sudo is given when it asks for a password; empty: SSHPassword. Kept as the
  // SSH password is (never in the page's storage, never shown).
  std::string SudoPassword;
  std::string Domain;
  std::string Netmask;
  Box<ServerConfig> JumpHost;  // one level only

  bool operator==(const ServerConfig&) const = default;
};

// The one rule for a port held in a record (and for a port passed to an operation): 0 stands for
// 22 (the SSH layer maps it), 1-65535 is itself, anything else becomes -1, which the SSH layer
// refuses as an invalid port rather than letting it wrap round to another port.
constexpr int portNumber(std::int64_t port) {
  return port >= 0 && port <= 65535 ? static_cast<int>(port) : -1;
}

struct SSHTestResult {
  bool Success = false;
  std::string Message;
  std::string Error;
  std::string Details;
  bool operator==(const SSHTestResult&) const = default;
};

struct PreCheckItem {
  std::int64_t ID = 0;
  std::string Name;
  std::string Status;  // "success", "info", "warning", "error"
  std::string Message;
  std::string Output;
  bool Required = false;
  bool AutoFix = false;
  std::string FixMessage;
  std::string Error;
  bool operator==(const PreCheckItem&) const = default;
};

struct PreCheckResult {
  std::string ServerType;
  std::string ServerName;
  bool Success = false;
  std::int64_t TotalItems = 0;
  std::int64_t PassedItems = 0;
  std::vector<PreCheckItem> Items;
  std::string StartTime;
  std::string EndTime;
  std::int64_t Duration = 0;
  bool operator==(const PreCheckResult&) const = default;
};

struct AllPreCheckResult {
  bool Success = false;
  std::map<std::string, PreCheckResult> Servers;
  std::string Summary;
  bool operator==(const AllPreCheckResult&) const = default;
};

namespace json {
template <>
struct Fields<ServerConfig> {
  using R = ServerConfig;
  static constexpr auto list = std::make_tuple(
      field("type", &R::Type), field("publicIP", &R::PublicIP), field("privateIP", &R::PrivateIP),
      field("sshPort", &R::SSHPort), field("sshUser", &R::SSHUser), field("sshPassword", &R::SSHPassword),
      field("sudoPassword", &R::SudoPassword, true), field("domain", &R::Domain),
      field("netmask", &R::Netmask), field("jumpHost", &R::JumpHost, true));
};

template <>
struct Fields<SSHTestResult> {
  using R = SSHTestResult;
  static constexpr auto list =
      std::make_tuple(field("success", &R::Success), field("message", &R::Message),
                      field("error", &R::Error, true), field("details", &R::Details, true));
};

template <>
struct Fields<PreCheckItem> {
  using R = PreCheckItem;
  static constexpr auto list = std::make_tuple(
      field("id", &R::ID), field("name", &R::Name), field("status", &R::Status),
      field("message", &R::Message), field("output", &R::Output), field("required", &R::Required),
      field("autoFix", &R::AutoFix), field("fixMessage", &R::FixMessage), field("error", &R::Error));
};

template <>
struct Fields<PreCheckResult> {
  using R = PreCheckResult;
  static constexpr auto list = std::make_tuple(
      field("serverType", &R::ServerType), field("serverName", &R::ServerName), field("success", &R::Success),
      field("totalItems", &R::TotalItems), field("passedItems", &R::PassedItems), field("items", &R::Items),
      field("startTime", &R::StartTime), field("endTime", &R::EndTime), field("duration", &R::Duration));
};

template <>
struct Fields<AllPreCheckResult> {
  using R = AllPreCheckResult;
  static constexpr auto list = std::make_tuple(field("success", &R::Success), field("servers", &R::Servers),
                                               field("summary", &R::Summary));
};
}  // namespace json

}  // namespace vorn
