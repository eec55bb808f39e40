// The DNS check: resolves each domain on this workstation and compares the first IPv4 address with
// the new address. No server is involved.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "core/timefmt.hpp"
#include "ipchange/ipchange.hpp"
#include "platform/sockets.hpp"

namespace vorn::ipchange {

namespace {

// The addresses of `domain` as the system's resolver gives them (its own order, each once), IPv4
// only: the expected addresses are dotted IPv4, and an IPv6 address first would read as a
// mismatch. The lookup runs on a thread of its own so that it can be given up after the deadline
// (a lookup cannot be stopped; the thread finishes on its own).
Result<std::vector<std::string>> lookupIPv4(const std::string& domain, std::chrono::seconds deadline) {
  struct Shared {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;
    int rc = 0;
    int err = 0;
    std::vector<std::string> addresses;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, domain] {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(domain.c_str(), nullptr, &hints, &list);
    int err = errno;
    std::vector<std::string> addresses;
    if (rc == 0) {
      for (addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text, sizeof text);
        if (std::find(addresses.begin(), addresses.end(), text) == addresses.end())
          addresses.emplace_back(text);
      }
      ::freeaddrinfo(list);
    }
    std::lock_guard<std::mutex> g(shared->mu);
    shared->rc = rc;
    shared->err = err;
    shared->addresses = std::move(addresses);
    shared->finished = true;
    shared->done.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(shared->mu);
  if (!shared->done.wait_for(lock, deadline, [&] { return shared->finished; })) {
    return fail(errorf("lookup {}: no answer within {}", domain, durationText(deadline)));
  }
  if (shared->rc != 0) {
    std::string why = platform::lookupFailedInSystem(shared->rc) ? std::strerror(shared->err)
                                                                 : platform::lookupErrorText(shared->rc);
    return fail(errorf("lookup {}: {}", domain, why));
  }
  return shared->addresses;
}

std::string listText(const std::vector<std::string>& addresses) {
  std::string out = "[";
  for (size_t i = 0; i < addresses.size(); ++i) out += (i ? " " : "") + addresses[i];
  return out + "]";
}

}  // namespace

DNSCheckResult CheckDNSResolution(const std::string& domain, const std::string& expectedIP) {
  logf("[DNS检查] 开始检查域名: {} (期望IP: {})", domain, expectedIP);
  DNSCheckResult r;
  r.Domain = domain;
  r.ExpectedIP = expectedIP;
  if (domain.empty()) {
    logText("[DNS检查] 域名为空，跳过检查");
    r.Error = "域名为空";
    return r;
  }
  logf("[DNS检查] 开始解析域名: {}", domain);
  auto addresses = lookupIPv4(domain, kDNSDeadline);
  if (!addresses) {
    logf("[DNS检查] 域名解析失败: {}", addresses.error());
    r.Error = fmt::format("域名解析失败: {}", addresses.error());
    return r;
  }
  if (addresses->empty()) {
    logText("[DNS检查] 域名解析返回空结果");
    r.Error = "无法解析域名";
    return r;
  }
  r.ResolvedIP = addresses->front();
  logf("[DNS检查] 解析结果: {} (共 {} 个IP)", r.ResolvedIP, addresses->size());
  if (addresses->size() > 1) logf("[DNS检查] 域名解析返回多个IP: {}", listText(*addresses));
  r.Match = r.ResolvedIP == expectedIP;
  if (r.Match) {
    logf("[DNS检查] ✅ 域名 {} 解析正确: {} == {}", domain, r.ResolvedIP, expectedIP);
  } else {
    logf("[DNS检查] ❌ 域名 {} 解析不匹配: {} != {}", domain, r.ResolvedIP, expectedIP);
  }
  return r;
}

std::map<std::string, DNSCheckResult> CheckAllDNS(const IPChangeConfig& config) {
  logText("[DNS检查] 开始检查所有域名解析");
  std::map<std::string, DNSCheckResult> results;
  if (!config.Domains.CM.empty()) {
    logText("[DNS检查] 检查 CM 域名...");
    results["cm"] = CheckDNSResolution(config.Domains.CM, config.NewIPs.CM);
  } else {
    logText("[DNS检查] CM 域名为空，跳过");
  }
  if (!config.Domains.SBC.empty()) {
    logText("[DNS检查] 检查 SBC 域名...");
    results["sbc"] = CheckDNSResolution(config.Domains.SBC, config.NewIPs.SBC);
  } else {
    logText("[DNS检查] SBC 域名为空，跳过");
  }
  if (!config.Domains.Proxy.empty()) {
    logText("[DNS检查] 检查 Proxy 域名...");
    results["proxy"] = CheckDNSResolution(config.Domains.Proxy, config.NewIPs.Proxy);
  } else {
    logText("[DNS检查] Proxy 域名为空，跳过");
  }
  logText("[DNS检查] 所有域名检查完成");
  return results;
}

}  // namespace vorn::ipchange
