// The App's operations on the kept clusters and the remembered passwords.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/clusters.hpp"
#include "core/log.hpp"
#include "core/passwords.hpp"
#include "core/timefmt.hpp"

namespace vorn {
namespace {

std::vector<Cluster>::iterator named(std::vector<Cluster>& list, const std::string& name) {
  return std::find_if(list.begin(), list.end(), [&](const Cluster& c) { return c.Name == name; });
}

// Forgets the passwords of `gone` (keys) that no cluster of `list` names any more.
void forgetUnnamed(const std::vector<std::string>& gone, const std::vector<Cluster>& list) {
  std::set<std::string> named;
  for (const auto& c : list)
    for (auto& k : clusters::passwordKeys(c)) named.insert(k);
  for (const auto& key : gone) {
    if (named.count(key)) continue;
    if (auto st = passwords::forget(key); !st) logf("[集群] ⚠ 无法忘记已记住的密码 {}: {}", key, st.error());
  }
}

Result<passwords::Kept> keptOf(const std::string& where) {
  auto kept = passwords::keptFromName(where);
  if (!kept)
    return fail(Error(
        fmt::format("where a password is remembered is \"run\", \"computer\" or \"\", not \"{}\"", where)));
  return *kept;
}

Status checkKind(const std::string& kind) {
  if (kind == "ssh" || kind == "sudo" || kind == "database") return {};
  return fail(errorf("a password's kind is \"ssh\", \"sudo\" or \"database\", not \"{}\"", kind));
}

}  // namespace

Result<std::vector<Cluster>> App::ListClusters() {
  auto list = clusters::load();
  if (!list) return fail(list.error());
  for (auto& c : *list) c = clusters::withKept(std::move(c));
  return list;
}

Result<Cluster> App::GetCluster(const std::string& name) {
  auto list = clusters::load();
  if (!list) return fail(list.error());
  auto it = named(*list, name);
  if (it == list->end()) return fail(errorf("no cluster named \"{}\"", name));
  return clusters::withKept(std::move(*it));
}

Status App::SaveCluster(const Cluster& cluster, bool replace) {
  if (auto why = clusters::nameProblem(cluster.Name)) return fail(Error(*why));
  std::lock_guard lock(clustersMu_);
  auto list = clusters::load();
  if (!list) return fail(list.error());
  Cluster saved = cluster;
  saved.Updated = rfc3339(Clock::now());
  std::vector<std::string> before;
  if (auto it = named(*list, cluster.Name); it != list->end()) {
    if (!replace) return fail(errorf("a cluster named \"{}\" exists already", cluster.Name));
    before = clusters::passwordKeys(*it);
    // a region key learnt once stays until another is given
    if (saved.RegionKey.empty()) saved.RegionKey = it->RegionKey;
    *it = saved;
  } else {
    list->push_back(saved);
  }
  if (auto st = clusters::store(*list); !st) return st;
  forgetUnnamed(before, *list);
  logf("[集群] ✓ 已保存集群 {}", cluster.Name);
  return {};
}

Status App::RenameCluster(const std::string& name, const std::string& newName) {
  if (auto why = clusters::nameProblem(newName)) return fail(Error(*why));
  std::lock_guard lock(clustersMu_);
  auto list = clusters::load();
  if (!list) return fail(list.error());
  auto it = named(*list, name);
  if (it == list->end()) return fail(errorf("no cluster named \"{}\"", name));
  if (name != newName && named(*list, newName) != list->end())
    return fail(errorf("a cluster named \"{}\" exists already", newName));
  it->Name = newName;
  if (auto st = clusters::store(*list); !st) return st;
  logf("[集群] ✓ 集群 {} 改名为 {}", name, newName);
  return {};
}

Status App::DeleteCluster(const std::string& name) {
  std::lock_guard lock(clustersMu_);
  auto list = clusters::load();
  if (!list) return fail(list.error());
  auto it = named(*list, name);
  if (it == list->end()) return fail(errorf("no cluster named \"{}\"", name));
  auto keys = clusters::passwordKeys(*it);
  list->erase(it);
  if (auto st = clusters::store(*list); !st) return st;
  forgetUnnamed(keys, *list);
  logf("[集群] ✓ 已删除集群 {} 及其记住的密码", name);
  return {};
}

PasswordKeeping App::GetPasswordKeeping() {
  auto state = passwords::keyring();
  return {state.available, state.why};
}

Status App::RememberPassword(const PasswordRef& ref, const std::string& password, const std::string& where) {
  if (auto st = checkKind(ref.Kind); !st) return st;
  auto kept = keptOf(where);
  if (!kept) return fail(kept.error());
  std::string key = clusters::passwordKey(ref.Kind, ref.Server);
  if (auto st = passwords::remember(key, clusters::passwordLabel(ref.Kind, ref.Server), password, *kept); !st)
    return st;
  logf("[密码] ✓ {}: {}", key,
       *kept == passwords::Kept::None  ? "不再记住"
       : *kept == passwords::Kept::Run ? "记住到程序结束"
                                       : "记在本机的钥匙串");
  return {};
}

Status App::ForgetPassword(const PasswordRef& ref) {
  if (auto st = checkKind(ref.Kind); !st) return st;
  std::string key = clusters::passwordKey(ref.Kind, ref.Server);
  if (auto st = passwords::forget(key); !st) return st;
  logf("[密码] ✓ {}: 不再记住", key);
  return {};
}

std::vector<std::string> App::RememberedPasswords(const std::vector<PasswordRef>& refs) {
  std::vector<std::string> out;
  out.reserve(refs.size());
  for (const auto& r : refs)
    out.emplace_back(checkKind(r.Kind)
                         ? passwords::keptName(passwords::where(clusters::passwordKey(r.Kind, r.Server)))
                         : "");
  return out;
}

}  // namespace vorn
