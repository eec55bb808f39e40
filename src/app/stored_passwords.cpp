#include "app/stored_passwords.hpp"

#include <string>

#include <fmt/format.h>

#include "app/clusters.hpp"
#include "core/passwords.hpp"
#include "models/json.hpp"
#include "models/server.hpp"

namespace vorn {
namespace {

constexpr const char* kMarkers[] = {"sshPasswordStored", "sudoPasswordStored", "HubPasswordStored",
                                    "mysqlPasswordStored"};

bool marked(const nlohmann::json& object, const char* marker) {
  auto it = object.find(marker);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool storedArgument(const nlohmann::json& v) {
  return v.is_object() && v.size() == 1 && marked(v, "stored");
}

bool hasMarker(const nlohmann::json& v) {
  if (v.is_array()) {
    for (const auto& e : v)
      if (hasMarker(e)) return true;
    return false;
  }
  if (!v.is_object()) return false;
  for (const char* m : kMarkers)
    if (v.contains(m)) return true;
  if (storedArgument(v)) return true;
  for (const auto& [key, value] : v.items())
    if (hasMarker(value)) return true;
  return false;
}

std::string_view what(const std::string& kind) {
  return kind == "sudo" ? "sudo password" : kind == "database" ? "database password" : "SSH password";
}

Result<std::string> take(const std::string& kind, const ServerConfig& record) {
  std::string key = clusters::passwordKey(kind, record);
  auto found = passwords::lookup(key);
  if (!found)
    return fail(wrapf(found.error(), "the remembered {} of {} cannot be read", what(kind),
                      clusters::accountOf(record)));
  if (!*found)
    return fail(errorf("no {} is remembered for {}: type it", what(kind), clusters::accountOf(record)));
  return std::move(**found);
}

Result<ServerConfig> recordOf(const nlohmann::json& v) {
  return json::decode<ServerConfig>(v);
}

// The Hub of a Hub connection record, as its connection goes: through the ORV server.
Result<ServerConfig> hubOf(const nlohmann::json& v) {
  ServerConfig hub;
  hub.Type = kServerTypeHub;
  auto text = [&](const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  hub.PrivateIP = text("HubInternalIP");
  hub.SSHUser = text("HubUser");
  if (auto it = v.find("HubPort"); it != v.end() && it->is_number_integer())
    hub.SSHPort = it->get<std::int64_t>();
  auto orv = v.find("ORVConfig");
  if (orv == v.end() || !orv->is_object()) return fail(Error("a Hub connection without its ORV server"));
  auto jump = recordOf(*orv);
  if (!jump) return fail(jump.error());
  hub.JumpHost = std::move(*jump);
  return hub;
}

Status fill(nlohmann::json& v) {
  if (v.is_array()) {
    for (auto& e : v)
      if (auto st = fill(e); !st) return st;
    return {};
  }
  if (!v.is_object()) return {};
  // the nested records first: a marker's own record is read without them changed (a key names no
  // password)
  for (auto& [key, value] : v.items())
    if (auto st = fill(value); !st) return st;
  struct Rule {
    const char* marker;
    const char* field;
    const char* kind;
  };
  for (const Rule& r : {Rule{"sshPasswordStored", "sshPassword", "ssh"},
                        Rule{"sudoPasswordStored", "sudoPassword", "sudo"}}) {
    if (!v.contains(r.marker)) continue;
    bool asked = marked(v, r.marker);
    v.erase(r.marker);
    if (!asked) continue;
    auto record = recordOf(v);
    if (!record) return fail(record.error());
    auto password = take(r.kind, *record);
    if (!password) return fail(password.error());
    v[r.field] = std::move(*password);
  }
  if (v.contains("HubPasswordStored")) {
    bool asked = marked(v, "HubPasswordStored");
    v.erase("HubPasswordStored");
    if (asked) {
      auto hub = hubOf(v);
      if (!hub) return fail(hub.error());
      auto password = take("ssh", *hub);
      if (!password) return fail(password.error());
      v["HubPassword"] = std::move(*password);
    }
  }
  if (v.contains("mysqlPasswordStored")) {
    bool asked = marked(v, "mysqlPasswordStored");
    v.erase("mysqlPasswordStored");
    if (asked) {
      auto cm = v.find("cmServer");
      if (cm == v.end() || !cm->is_object())
        return fail(Error("a database password asked for without its CM server"));
      auto record = recordOf(*cm);
      if (!record) return fail(record.error());
      auto password = take("database", *record);
      if (!password) return fail(password.error());
      v["mysqlPassword"] = std::move(*password);
    }
  }
  return {};
}

}  // namespace

bool asksForStored(const nlohmann::json& args) {
  return hasMarker(args);
}

Status fillStoredPasswords(std::string_view operation, nlohmann::json& args) {
  if (!args.is_array()) return {};
  // the one operation that takes a password as an argument of its own
  if (operation == "TestHubConnectionViaJumphost" && args.size() == 5 && storedArgument(args[4])) {
    if (auto st = fill(args[0]); !st) return st;
    nlohmann::json hub = {
        {"ORVConfig", args[0]}, {"HubInternalIP", args[1]}, {"HubPort", args[2]}, {"HubUser", args[3]}};
    auto record = hubOf(hub);
    if (!record) return fail(record.error());
    auto password = take("ssh", *record);
    if (!password) return fail(password.error());
    args[4] = std::move(*password);
    return {};
  }
  return fill(args);
}

}  // namespace vorn
