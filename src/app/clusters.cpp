#include "app/clusters.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fileio.hpp"
#include "core/passwords.hpp"
#include "core/settings.hpp"
#include "platform/platform.hpp"

namespace vorn::clusters {
namespace fs = std::filesystem;

namespace {

constexpr int kFileVersion = 1;

void clearKept(ClusterServer& s) {
  s.SSHPasswordKept.clear();
  s.SudoPasswordKept.clear();
  s.DatabasePasswordKept.clear();
  if (s.JumpHost) clearKept(*s.JumpHost);
}

void clearKept(Cluster& c) {
  for (ClusterServer* s : {&c.CM, &c.SBC, &c.Proxy}) clearKept(*s);
  for (auto& h : c.Hubs) clearKept(h);
}

ClusterServer fromRecord(const ServerConfig& s) {
  ClusterServer out{s.PublicIP, s.PrivateIP, s.SSHPort, s.SSHUser, s.Domain, s.Netmask, {}, {}, {}, {}};
  if (s.JumpHost) out.JumpHost = fromRecord(*s.JumpHost);
  return out;
}

int portOf(std::int64_t port) {
  int p = portNumber(port);
  return p == 0 ? 22 : p;
}

std::string direct(const ServerConfig& s) {
  return fmt::format("{}@{}:{}", s.SSHUser, s.PublicIP.empty() ? s.PrivateIP : s.PublicIP, portOf(s.SSHPort));
}

}  // namespace

fs::path defaultPath() {
  return configDir() / "clusters.json";
}

std::optional<std::string> nameProblem(const std::string& name) {
  if (name.empty()) return "a cluster's name is empty";
  if (name.size() > 200) return "a cluster's name is longer than 200 bytes";
  if (std::any_of(name.begin(), name.end(), [](unsigned char c) { return c < 0x20 || c == 0x7f; }))
    return "a cluster's name holds a control character";
  if (name.front() == ' ' || name.back() == ' ') return "a cluster's name begins or ends with a blank";
  return std::nullopt;
}

Result<std::vector<Cluster>> load(const fs::path& path) {
  UniqueFd fd(platform::openForReading(path));
  if (!fd) {
    if (errno == ENOENT) return std::vector<Cluster>{};
    return fail(osError("open", path, errno));
  }
  std::string text;
  if (auto st = readAll(fd.get(), text); !st)
    return fail(wrapf(st.error(), "read {}", platform::pathText(path)));
  auto bad = [&](std::string why) {
    return fail(errorf("read {}: {} (the file is left as it is)", platform::pathText(path), why));
  };
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad("not a JSON object");
  auto version = j.find("version");
  if (version == j.end() || !version->is_number_integer()) return bad("no version");
  if (version->get<std::int64_t>() != kFileVersion)
    return bad(fmt::format("version {} is not one this program reads", version->dump()));
  auto list = j.find("clusters");
  if (list == j.end() || !list->is_array()) return bad("\"clusters\" is not a list");
  std::vector<Cluster> out;
  std::set<std::string> names;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto c = json::decode<Cluster>((*list)[i]);
    if (!c) return bad(fmt::format("cluster {}: {}", i + 1, c.error().text()));
    if (auto why = nameProblem(c->Name)) return bad(fmt::format("cluster {}: {}", i + 1, *why));
    if (!names.insert(c->Name).second) return bad(fmt::format("the name \"{}\" appears twice", c->Name));
    clearKept(*c);
    out.push_back(std::move(*c));
  }
  return out;
}

Status store(const std::vector<Cluster>& list, const fs::path& path) {
  nlohmann::json j = nlohmann::json::object();
  j["version"] = kFileVersion;
  j["clusters"] = nlohmann::json::array();
  for (Cluster c : list) {
    clearKept(c);
    j["clusters"].push_back(nlohmann::json::parse(json::encode(c)));
  }
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return fail(errorf("create {}: {}", platform::pathText(path.parent_path()), ec.message()));
  platform::makePrivateFolder(path.parent_path());
  if (auto st = replaceFile(path, j.dump(2) + "\n", 0600); !st)
    return fail(wrapf(st.error(), "write {}", platform::pathText(path)));
  return {};
}

Result<Cluster> fromServerFile(const ServerConfigFile& file, const std::string& name) {
  if (auto why = nameProblem(name)) return fail(Error(*why));
  Cluster c;
  c.Name = name;
  std::map<std::string, std::string> taken;  // kind -> entry
  for (const auto& [entry, server] : file.Servers) {
    std::string type = server.Type;
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char ch) { return std::tolower(ch); });
    ClusterServer* slot = nullptr;
    if (type == "cm") slot = &c.CM;
    if (type == "sbc") slot = &c.SBC;
    if (type == "proxy") slot = &c.Proxy;
    if (type == kServerTypeHub) {
      c.Hubs.push_back(fromRecord(server));
      continue;
    }
    if (!slot)
      return fail(errorf("the server \"{}\" is of the type \"{}\", not one of cm, sbc, proxy, hub", entry,
                         server.Type));
    if (auto [it, fresh] = taken.emplace(type, entry); !fresh)
      return fail(Error(
          fmt::format("the servers \"{}\" and \"{}\" are both of the type {}", it->second, entry, type)));
    *slot = fromRecord(server);
  }
  if (file.Servers.empty()) return fail(Error("the file holds no server"));
  return c;
}

ServerConfig serverRecord(const ClusterServer& s, const std::string& type) {
  ServerConfig out;
  out.Type = type;
  out.PublicIP = s.PublicIP;
  out.PrivateIP = s.PrivateIP;
  out.SSHPort = s.SSHPort;
  out.SSHUser = s.SSHUser;
  out.Domain = s.Domain;
  out.Netmask = s.Netmask;
  // the jump host's kind is not kept: what the file calls it does not change how it is reached
  if (s.JumpHost) out.JumpHost = serverRecord(*s.JumpHost, "");
  return out;
}

ServerConfigFile toServerFile(const Cluster& c, const std::string& exportDate) {
  ServerConfigFile f{"1.0", exportDate, {}};
  // a Hub's jump host is named by the kind of the cluster's server it is
  auto hub = [&](const ClusterServer& h) {
    ServerConfig r = serverRecord(h, kServerTypeHub);
    if (r.JumpHost) {
      for (auto [type, s] : {std::pair{"cm", &c.CM}, std::pair{"sbc", &c.SBC}, std::pair{"proxy", &c.Proxy}})
        if (!s->empty() && s->PublicIP == r.JumpHost->PublicIP) r.JumpHost->Type = type;
    }
    return r;
  };
  if (!c.CM.empty()) f.Servers["cm"] = serverRecord(c.CM, "cm");
  if (!c.SBC.empty()) f.Servers["sbc"] = serverRecord(c.SBC, "sbc");
  if (!c.Proxy.empty()) f.Servers["proxy"] = serverRecord(c.Proxy, "proxy");
  for (std::size_t i = 0; i < c.Hubs.size(); ++i) f.Servers[fmt::format("hub-{}", i + 1)] = hub(c.Hubs[i]);
  return f;
}

std::string accountOf(const ServerConfig& s) {
  // as the connection goes (ssh::NewExecutor): a Hub with a jump host at its private address
  // through the jump host's public one, anything else at its public address, else its private one
  if (s.Type == kServerTypeHub && s.JumpHost) {
    const ServerConfig& j = *s.JumpHost;
    return fmt::format("{}@{}:{} via {}@{}:{}", s.SSHUser, s.PrivateIP, portOf(s.SSHPort), j.SSHUser,
                       j.PublicIP, portOf(j.SSHPort));
  }
  return direct(s);
}

std::string passwordKey(const std::string& kind, const ServerConfig& server) {
  return kind + " " + accountOf(server);
}

std::string passwordLabel(const std::string& kind, const ServerConfig& server) {
  std::string_view what = kind == "sudo"       ? "sudo password"
                          : kind == "database" ? "database password"
                                               : "SSH password";
  return fmt::format("VORN Operations Toolkit: {} of {}", what, accountOf(server));
}

namespace {

// Each kept password of one server, and of its jump host.
template <class Visit>
void eachKey(ClusterServer& s, const std::string& type, bool cm, Visit&& visit) {
  ServerConfig record = serverRecord(s, type);
  visit(passwordKey("ssh", record), s.SSHPasswordKept);
  visit(passwordKey("sudo", record), s.SudoPasswordKept);
  if (cm) visit(passwordKey("database", record), s.DatabasePasswordKept);
  if (s.JumpHost) eachKey(*s.JumpHost, "", false, visit);
}

template <class Visit>
void eachKey(Cluster& c, Visit&& visit) {
  if (!c.CM.empty()) eachKey(c.CM, "cm", true, visit);
  if (!c.SBC.empty()) eachKey(c.SBC, "sbc", false, visit);
  if (!c.Proxy.empty()) eachKey(c.Proxy, "proxy", false, visit);
  for (auto& h : c.Hubs) eachKey(h, kServerTypeHub, false, visit);
}

}  // namespace

std::vector<std::string> passwordKeys(const Cluster& cluster) {
  Cluster c = cluster;
  std::vector<std::string> keys;
  eachKey(c, [&](const std::string& key, std::string&) {
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
  });
  return keys;
}

Cluster withKept(Cluster c) {
  eachKey(c, [](const std::string& key, std::string& kept) {
    kept = passwords::keptName(passwords::where(key));
  });
  return c;
}

}  // namespace vorn::clusters
