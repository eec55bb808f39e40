#include "app/clusters_cli.hpp"

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/clusters.hpp"
#include "app/files.hpp"
#include "core/timefmt.hpp"
#include "platform/platform.hpp"

namespace vorn {
namespace {

constexpr const char* kUsage =
    "usage: vorn clusters list\n"
    "       vorn clusters show NAME [--json]\n"
    "       vorn clusters import FILE [--name NAME] [--replace]\n"
    "       vorn clusters export NAME FILE\n";

std::string address(const ClusterServer& s) {
  if (s.empty()) return "-";
  return s.PublicIP.empty() ? s.PrivateIP : s.PublicIP;
}

std::string keptText(const std::string& kept) {
  return kept == "run"        ? "remembered until the program ends"
         : kept == "computer" ? "remembered on this computer"
                              : "not remembered";
}

void showServer(std::FILE* out, const std::string& title, const ClusterServer& s, bool cm, int depth = 1) {
  std::string pad(depth * 2, ' ');
  if (s.empty()) {
    fmt::print(out, "{}{}: -\n", pad, title);
    return;
  }
  fmt::print(out, "{}{}: {}@{} (public {}, private {}, port {}){}\n", pad, title, s.SSHUser, address(s),
             s.PublicIP.empty() ? "-" : s.PublicIP, s.PrivateIP.empty() ? "-" : s.PrivateIP,
             s.SSHPort == 0 ? 22 : s.SSHPort, s.Domain.empty() ? "" : ", domain " + s.Domain);
  fmt::print(out, "{}  SSH password: {}; sudo password: {}\n", pad, keptText(s.SSHPasswordKept),
             keptText(s.SudoPasswordKept));
  if (cm) fmt::print(out, "{}  database password: {}\n", pad, keptText(s.DatabasePasswordKept));
  if (s.JumpHost) showServer(out, "through the jump host", *s.JumpHost, false, depth + 1);
}

}  // namespace

int runClustersCommand(App& app, const std::vector<std::string>& args, std::FILE* out, std::FILE* err) {
  auto usage = [&] {
    fmt::print(err, "{}", kUsage);
    return 2;
  };
  auto failed = [&](const Error& e) {
    fmt::print(err, "vorn: {}\n", e);
    return 1;
  };
  if (args.empty()) return usage();
  const std::string& verb = args[0];
  std::vector<std::string> words;
  bool asJson = false, replace = false;
  std::string name;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--json") {
      asJson = true;
    } else if (args[i] == "--replace") {
      replace = true;
    } else if (args[i] == "--name" && i + 1 < args.size()) {
      name = args[++i];
    } else if (args[i].starts_with("--")) {
      return usage();
    } else {
      words.push_back(args[i]);
    }
  }
  if (verb == "list" && words.empty()) {
    auto list = app.ListClusters();
    if (!list) return failed(list.error());
    if (asJson) {
      fmt::print(out, "{}\n", json::encode(*list));
      return 0;
    }
    if (list->empty()) {
      fmt::print(out, "no clusters in {}\n", platform::pathText(clusters::defaultPath()));
      return 0;
    }
    fmt::print(out, "{:<24} {:<16} {:<16} {:<16} {:>4}  {}\n", "NAME", "CM", "SBC", "PROXY", "HUBS", "SAVED");
    for (const auto& c : *list)
      fmt::print(out, "{:<24} {:<16} {:<16} {:<16} {:>4}  {}\n", c.Name, address(c.CM), address(c.SBC),
                 address(c.Proxy), c.Hubs.size(), c.Updated);
    return 0;
  }
  if (verb == "show" && words.size() == 1) {
    auto c = app.GetCluster(words[0]);
    if (!c) return failed(c.error());
    if (asJson) {
      fmt::print(out, "{}\n", json::encode(*c));
      return 0;
    }
    fmt::print(out, "{}{}\n", c->Name, c->RegionKey.empty() ? "" : " (region " + c->RegionKey + ")");
    showServer(out, "CM", c->CM, true);
    showServer(out, "SBC", c->SBC, false);
    showServer(out, "Proxy", c->Proxy, false);
    for (std::size_t i = 0; i < c->Hubs.size(); ++i)
      showServer(out, fmt::format("Hub {}", i + 1), c->Hubs[i], false);
    return 0;
  }
  if (verb == "import" && words.size() == 1) {
    auto path = platform::pathFromText(words[0]);
    auto text = files::readFile(path);
    if (!text) return failed(wrapf(text.error(), "failed to read file"));
    auto file = files::decodeServerConfigFile(*text);
    if (!file) return failed(wrapf(file.error(), "failed to parse config"));
    if (name.empty()) name = platform::pathText(path.stem());
    auto cluster = clusters::fromServerFile(*file, name);
    if (!cluster) return failed(cluster.error());
    if (auto st = app.SaveCluster(*cluster, replace); !st) return failed(st.error());
    std::size_t passwords = 0;
    for (const auto& [entry, s] : file->Servers) {
      passwords += !s.SSHPassword.empty() + !s.SudoPassword.empty();
      if (s.JumpHost) passwords += !s.JumpHost->SSHPassword.empty() + !s.JumpHost->SudoPassword.empty();
    }
    fmt::print(out, "imported {} servers as the cluster \"{}\"\n", file->Servers.size(), name);
    if (passwords)
      fmt::print(out, "the file's {} passwords were not kept: remember them beside their fields on a page\n",
                 passwords);
    return 0;
  }
  if (verb == "export" && words.size() == 2) {
    auto c = app.GetCluster(words[0]);
    if (!c) return failed(c.error());
    std::string bytes = files::encodeServerConfigFile(clusters::toServerFile(*c, rfc3339(Clock::now())));
    if (auto st = files::writeFile(platform::pathFromText(words[1]), bytes, 0600, true); !st)
      return failed(wrapf(st.error(), "failed to write file"));
    return 0;
  }
  return usage();
}

}  // namespace vorn
