// The DNS check through the registry, resolving through the lab's DNS server (this program runs in
// a mount namespace of its own whose /etc/resolv.conf names it: with-lab-resolver.sh). The server
// answers for the lab's domain: cm/sbc/proxy at the new addresses .20-.22, "stale" still at the
// SBC's old address, "multi" at two addresses; any other name of the domain does not exist.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipchange_lab_support.hpp"
#include "support/files.hpp"

namespace vorn::testing {
namespace {

using nlohmann::json;

class IPChangeDNS : public IPChangeLab {
 protected:
  void SetUp() override {
    IPChangeLab::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const char* server = std::getenv("VORN_LAB_RESOLVER");
    if (!server) {
      if (inCI()) FAIL() << "not run through with-lab-resolver.sh with the lab's DNS server";
      GTEST_SKIP() << "the lab's DNS server is not this program's resolver (needs root and the lab up)";
    }
    ASSERT_TRUE(contains(slurp("/etc/resolv.conf"), std::string("nameserver ") + server));
    domain_ = labEnv()["LAB_DNS_DOMAIN"];
  }
  std::string name(const char* host) const { return std::string(host) + "." + domain_; }
  std::string domain_;
};

TEST_F(IPChangeDNS, MatchMismatchAndAnUnknownNameEachInItsRecord) {
  json cfg = labChange();
  cfg["domains"] = {{"cm", name("cm")}, {"sbc", name("stale")}, {"proxy", name("nosuch")}};
  json r = ok("CheckAllDNS", {cfg});
  ASSERT_EQ(r.size(), 3u) << r.dump();
  EXPECT_EQ(r["cm"], json({{"domain", name("cm")},
                           {"expectedIp", cfg["newIPs"]["cm"]},
                           {"resolvedIp", cfg["newIPs"]["cm"]},
                           {"match", true}}));
  EXPECT_EQ(r["sbc"], json({{"domain", name("stale")},
                            {"expectedIp", cfg["newIPs"]["sbc"]},
                            {"resolvedIp", labEnv()["LAB_SBC_PUBLIC"]},
                            {"match", false}}))
      << "a mismatch is no error";
  EXPECT_EQ(r["proxy"]["resolvedIp"], "");
  EXPECT_FALSE(r["proxy"]["match"].get<bool>());
  EXPECT_TRUE(
      r["proxy"]["error"].get<std::string>().starts_with("域名解析失败: lookup " + name("nosuch") + ": "))
      << r["proxy"];
  std::string log = log_.text();
  EXPECT_TRUE(contains(log, "[DNS检查] ✅ 域名 " + name("cm") + " 解析正确: 198.51.100.20 == 198.51.100.20"));
  EXPECT_TRUE(
      contains(log, "[DNS检查] ❌ 域名 " + name("stale") + " 解析不匹配: 198.51.100.11 != 198.51.100.21"));
  EXPECT_TRUE(contains(log, "[IP更换] DNS检查完成: 匹配=1/3"));
}

TEST_F(IPChangeDNS, EmptyDomainsAreSkippedOthersAreTakenAsTheyAre) {
  json none = ok("CheckAllDNS", {labChange()});
  EXPECT_EQ(none, json::object());
  for (const char* skip :
       {"[DNS检查] CM 域名为空，跳过", "[DNS检查] SBC 域名为空，跳过", "[DNS检查] Proxy 域名为空，跳过"})
    EXPECT_TRUE(contains(log_.text(), skip)) << skip;
  EXPECT_TRUE(contains(log_.text(), "[IP更换] DNS检查完成: 匹配=0/0"));

  json cfg = labChange();
  cfg["newIPs"]["cm"] = " 198.51.100.20";  // nothing is trimmed
  cfg["domains"] = {{"cm", name("cm")}, {"sbc", "198.51.100.21"}, {"proxy", name("multi")}};
  json r = ok("CheckAllDNS", {cfg});
  EXPECT_EQ(r["cm"]["resolvedIp"], "198.51.100.20");
  EXPECT_FALSE(r["cm"]["match"].get<bool>());
  EXPECT_TRUE(r["sbc"]["match"].get<bool>()) << "an address resolves to itself: " << r["sbc"];
  // two addresses: the first one the resolver gives is compared, both are logged
  std::string first = r["proxy"]["resolvedIp"];
  EXPECT_TRUE(first == "198.51.100.22" || first == "198.51.100.12") << first;
  EXPECT_EQ(r["proxy"]["match"].get<bool>(), first == "198.51.100.22");
  EXPECT_TRUE(contains(log_.text(), "[DNS检查] 解析结果: " + first + " (共 2 个IP)"));
  EXPECT_TRUE(contains(log_.text(), "[DNS检查] 域名解析返回多个IP: [")) << log_.text();
}

}  // namespace
}  // namespace vorn::testing
