// Cluster discovery on the CM server: the cluster's name (its folder under /home/clusters/) and the
// database root password (from the database installer's log).
#include <chrono>

#include "cluster/database.hpp"
#include "core/fault.hpp"
#include "core/text.hpp"
#include "ipchange/ipchange.hpp"

using namespace std::chrono_literals;

namespace vorn::ipchange {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(60s);

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Prints, one a line, the names among its arguments whose folder holds both cluster files.
constexpr const char* kHoldsBoth =
    "for d; do [ -f \"/home/clusters/$d/$d-sbc-a-1.ini\" ] && [ -f \"/home/clusters/$d/$d-proxy-a-1.ini\" ] "
    "&& "
    "printf '%s\\n' \"$d\"; done; exit 0";

// A name that can only be one folder directly under /home/clusters/.
bool folderName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.front() == '-') return false;
  for (char c : name) {
    auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// `fn` on a connection to `server`, closed afterwards.
template <class Fn>
Result<std::string> onServer(const ServerConfig& server, const Environment& env, Fn&& fn) {
  return withExecutor(
      env.connect(server),
      [](const Error& why) -> Result<std::string> {
        return fail(Error("failed to create SSH executor", why));
      },
      fn);
}

// The one cluster folder of /home/clusters on the connected CM server.
Result<std::string> clusterNameOn(ssh::Executor& exec) {
  auto listing =
      exec.ExecuteWithTimeout(CommandLine::literal("sudo ls -1 /home/clusters/ 2>/dev/null"), kProbeLimit);
  if (listing.error) return fail(Error("failed to list clusters directory", *listing.error));
  std::vector<std::string> names;
  for (auto& n : clusterNamesFromListing(listing.output))
    if (folderName(n)) names.push_back(std::move(n));
  if (names.empty()) return fail(Error("no cluster found in /home/clusters/"));

  // A folder is this cluster's when it holds both the SBC's and the Proxy's file; a Hub region's
  // folder or another cluster's must not be taken for it.
  CommandLine probe =
      built(shellLine("sudo bash -c {} clusters", cmd::quoted(CommandLine::literal(kHoldsBoth))));
  for (const auto& n : names) {
    auto word = shellLine("{}", cmd::word(n));
    if (!word) return fail(word.error());
    probe.append(*word);
  }
  auto holding = exec.ExecuteWithTimeout(probe, kProbeLimit);
  if (holding.error) return fail(Error("failed to list clusters directory", *holding.error));
  std::vector<std::string> clusters = clusterNamesFromListing(holding.output);
  if (clusters.size() == 1) return clusters.front();
  if (clusters.empty()) {
    return fail(
        errorf("no cluster found in /home/clusters/: no folder holds both <name>-sbc-a-1.ini and "
               "<name>-proxy-a-1.ini "
               "(folders: {})",
               joined(names)));
  }
  return fail(
      errorf("several clusters found in /home/clusters/: {}; give the cluster name", joined(clusters)));
}

}  // namespace

std::vector<std::string> clusterNamesFromListing(std::string_view listing) {
  std::vector<std::string> names;
  for (std::string_view piece : splitOn(trimSpace(listing), "\n")) {
    std::string_view name = trimSpace(piece);
    if (name.empty() || name == "ls:") continue;
    names.emplace_back(name);
  }
  return names;
}

Result<std::string> GetClusterName(const ServerConfig& server, const Environment& env) {
  return onServer(server, env, [](ssh::Executor& exec) { return clusterNameOn(exec); });
}

Result<std::string> GetMySQLPassword(const ServerConfig& server, const Environment& env) {
  return onServer(server, env, [](ssh::Executor& exec) -> Result<std::string> {
    auto last = exec.ExecuteWithTimeout(CommandLine::literal("sudo tail -1 /var/log/mysql.log 2>/dev/null"),
                                        kProbeLimit);
    if (last.error) return fail(Error("failed to read MySQL log", *last.error));
    return cluster::passwordFromLogLine(last.output);
  });
}

Result<std::string> clusterNameFor(const IPChangeConfig& config, const Environment& env) {
  if (!config.ClusterName.empty()) {
    if (!folderName(config.ClusterName))
      return fail(errorf("invalid cluster name {:?}: not a folder name", config.ClusterName));
    return config.ClusterName;
  }
  return GetClusterName(config.CMServer, env);
}

}  // namespace vorn::ipchange
