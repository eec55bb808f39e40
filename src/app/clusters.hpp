#pragma once
// The clusters the program keeps: each a name and its servers (CM, SBC, Proxy, any number of Hubs:
// addresses, SSH port and user, jump host, domain), typed once and taken by every page. The file
// holds no password; a password the operator asks to have remembered is kept apart
// (core/passwords.hpp), under the key of the account it opens (accountKey below), and an answer
// only says where it is kept.
//
//   $XDG_CONFIG_HOME/vorn/clusters.json (default ~/.config/vorn), beside the settings, 0600,
//   replaced whole; Windows: %LOCALAPPDATA%\vorn\clusters.json
//
// A file that cannot be read is refused with the reason and left as it is: nothing is written over
// it until the operator has put it right or moved it away.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/files.hpp"
#include "core/error.hpp"
#include "models/json.hpp"
#include "models/server.hpp"

namespace vorn {

// One server of a cluster: a ServerConfig without its passwords.
struct ClusterServer {
  std::string PublicIP;
  std::string PrivateIP;
  std::int64_t SSHPort = 0;  // 0 stands for 22
  std::string SSHUser;
  std::string Domain;
  std::string Netmask;
  Box<ClusterServer> JumpHost;  // one level only; a Hub reached through CM or SBC
  // Answers only, never in the file: where the account's SSH password and sudo password (and on
  // the CM the database password) are remembered: "" (not), "run", "computer".
  std::string SSHPasswordKept;
  std::string SudoPasswordKept;
  std::string DatabasePasswordKept;

  bool operator==(const ClusterServer&) const = default;
  bool empty() const { return PublicIP.empty() && PrivateIP.empty() && SSHUser.empty(); }
};

struct Cluster {
  std::string Name;
  ClusterServer CM;
  ClusterServer SBC;
  ClusterServer Proxy;
  std::vector<ClusterServer> Hubs;
  std::string RegionKey;  // once known (the Hub wizard's step 2)
  std::string Updated;    // local time of the last save, RFC 3339
  bool operator==(const Cluster&) const = default;
};

// Whether the keyring answers: "on this computer" is offered only then, else `why` says why.
struct PasswordKeeping {
  bool Computer = false;
  std::string Why;
  bool operator==(const PasswordKeeping&) const = default;
};

// Which password: its kind ("ssh", "sudo", "database") and the server record it belongs to, as the
// page sends it (its passwords are not looked at). A Hub with a jump host is the account on the
// Hub through that hop; the jump host's own password is the jump host's record.
struct PasswordRef {
  std::string Kind;
  ServerConfig Server;
  bool operator==(const PasswordRef&) const = default;
};

namespace json {
template <>
struct Fields<ClusterServer> {
  using R = ClusterServer;
  static constexpr auto list = std::make_tuple(
      field("publicIP", &R::PublicIP), field("privateIP", &R::PrivateIP), field("sshPort", &R::SSHPort),
      field("sshUser", &R::SSHUser), field("domain", &R::Domain, true), field("netmask", &R::Netmask, true),
      field("jumpHost", &R::JumpHost, true), field("sshPasswordKept", &R::SSHPasswordKept, true),
      field("sudoPasswordKept", &R::SudoPasswordKept, true),
      field("databasePasswordKept", &R::DatabasePasswordKept, true));
};
template <>
struct Fields<Cluster> {
  using R = Cluster;
  static constexpr auto list = std::make_tuple(
      field("name", &R::Name), field("cm", &R::CM), field("sbc", &R::SBC), field("proxy", &R::Proxy),
      field("hubs", &R::Hubs), field("regionKey", &R::RegionKey, true), field("updated", &R::Updated, true));
};
template <>
struct Fields<PasswordKeeping> {
  using R = PasswordKeeping;
  static constexpr auto list = std::make_tuple(field("computer", &R::Computer), field("why", &R::Why, true));
};
template <>
struct Fields<PasswordRef> {
  using R = PasswordRef;
  static constexpr auto list = std::make_tuple(field("kind", &R::Kind), field("server", &R::Server));
};
}  // namespace json

namespace clusters {

std::filesystem::path defaultPath();

// The file's clusters, by name; a missing file holds none. An unreadable file is an error that
// names it and says what is wrong.
Result<std::vector<Cluster>> load(const std::filesystem::path& path = defaultPath());
// Writes the whole list (folder 0700, file 0600, replaced whole); the "...Kept" fields are left out.
Status store(const std::vector<Cluster>& list, const std::filesystem::path& path = defaultPath());

// Why a name cannot name a cluster (empty, too long, control characters, blanks at its ends); none
// when it can.
std::optional<std::string> nameProblem(const std::string& name);

// A cluster from a server configuration file: each entry by its type ("cm", "sbc", "proxy" one
// each, "hub" any number, in the order of their names), its passwords left out. Refuses a file with
// two of one kind, an entry of another kind, or no server at all, naming the entry.
Result<Cluster> fromServerFile(const ServerConfigFile& file, const std::string& name);
// The server configuration file of a cluster: "cm", "sbc", "proxy" and "hub-1", "hub-2", ... (each
// present one), passwords empty.
ServerConfigFile toServerFile(const Cluster& cluster, const std::string& exportDate);
// One server of a cluster as a record (no password); `type` as the file names the kinds.
ServerConfig serverRecord(const ClusterServer& server, const std::string& type);

// The account a server record logs in to, its hop included: "operator@198.51.100.10:22", a Hub
// behind a jump host "operator@198.18.0.20:22 via operator@198.51.100.10:22" (the addresses the
// connection takes: a jump host's public one, the Hub's private one).
std::string accountOf(const ServerConfig& server);
// The key a remembered password is kept under: "ssh ACCOUNT", "sudo ACCOUNT", "database ACCOUNT".
std::string passwordKey(const std::string& kind, const ServerConfig& server);
// What the keyring's window shows for it.
std::string passwordLabel(const std::string& kind, const ServerConfig& server);
// Every password key a cluster's servers name (each hop's own).
std::vector<std::string> passwordKeys(const Cluster& cluster);
// The cluster with its "...Kept" fields filled in from where its passwords are.
Cluster withKept(Cluster cluster);

}  // namespace clusters
}  // namespace vorn
