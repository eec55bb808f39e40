/*
 * Pins the exact JSON text that json::encode gives for server, SSH test and pre-check records, and
 * the rules json::parse applies when reading such text. Several tests work both ways: a record is
 * built, encoded, compared with literal text or searched for fragments, then parsed and compared
 * with the original through operator==. A parse result is tested as a boolean before its value or
 * error().text() is used. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "models/server.hpp"

namespace vorn {
namespace {

TEST(ServerJson, WritesAllKeysInOrderAndLeavesOutAbsentJumpHost) {
  ServerConfig s;
  s.Type = "hub";
  s.PrivateIP = "198.18.0.20";
  s.SSHPort = 22;
  s.SSHUser = "operator";
  s.SSHPassword = "a&b<c>";
  EXPECT_EQ(json::encode(s),
            R"({"type":"hub","publicIP":"","privateIP":"198.18.0.20","sshPort":22,"sshUser":"operator",)"
            R"("sshPassword":"a\u0026b\u003cc\u003e","domain":"","netmask":""})");
  ServerConfig jump;
  jump.Type = "cm";
  jump.PublicIP = "198.51.100.10";
  s.JumpHost = jump;
  std::string withJump = json::encode(s);
  // The fragment ends after publicIP, so it checks that the nested object uses the same key order
  // without fixing the rest of its fields.
  EXPECT_NE(withJump.find(R"("jumpHost":{"type":"cm","publicIP":"198.51.100.10")"), std::string::npos)
      << withJump;
  // The nested record reads back equal, and copies are deep.
  auto back = json::parse<ServerConfig>(withJump);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);
  ServerConfig copy = s;
  // If the copy shared its nested record with s, this write would show through s as well.
  copy.JumpHost->PublicIP = "changed";
  EXPECT_EQ(s.JumpHost->PublicIP, "198.51.100.10");
}

TEST(ServerJson, ReadingRules) {
  // Exact keys, else keys differing in letter case; unknown keys ignored; null and missing are empty.
  auto r = json::parse<ServerConfig>(
      R"({"PublicIP":"198.51.100.11","SSHPORT":2222,"sshUser":"op","extra":[1,2],"jumpHost":null,"domain":null})");
  // Here publicIP and sshPort are found by the case-insensitive fallback and sshUser by its exact
  // key, while extra is skipped although its value is an array.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->PublicIP, "198.51.100.11");
  EXPECT_EQ(r->SSHPort, 2222);
  EXPECT_EQ(r->SSHUser, "op");
  EXPECT_FALSE(r->JumpHost);
  EXPECT_EQ(r->Domain, "");
  // An absent jump host is left out again on writing, not written as null.
  EXPECT_EQ(json::encode(*r).find("jumpHost"), std::string::npos);
  // An exact key wins over one that only differs in case.
  auto exact = json::parse<ServerConfig>(R"({"PUBLICIP":"wrong","publicIP":"right"})");
  // The inexact key comes first, so a reader that settled for the first match would return
  // "wrong".
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->PublicIP, "right");

  // Each error is a prefix of the full text. The path joins nested fields with dots, and a wrong
  // type at the top level has no field part. Note that 22.0 is refused as an integer although its
  // value is whole.
  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {R"({"sshPort":"22"})", "field sshPort: cannot decode string as integer"},
      {R"({"sshPort":22.5})", "field sshPort: cannot decode number 22.5 as integer"},
      {R"({"sshPort":22.0})", "field sshPort: cannot decode number 22.0 as integer"},
      {R"({"sshPort":99999999999999999999})", "field sshPort: cannot decode number"},
      {R"({"publicIP":1})", "field publicIP: cannot decode number 1 as string"},
      {R"({"jumpHost":{"sshPort":true}})", "field jumpHost.sshPort: cannot decode boolean as integer"},
      {R"({"jumpHost":"cm"})", "field jumpHost: cannot decode string as object"},
      {R"([])", "cannot decode array as object"},
  };
  for (const auto& b : bad) {
    auto res = json::parse<ServerConfig>(b.text);
    ASSERT_FALSE(res) << b.text;
    EXPECT_TRUE(res.error().text().starts_with(b.error)) << res.error().text();
  }
  EXPECT_FALSE(json::parse<ServerConfig>("{"));
}

TEST(ServerJson, DeeplyNestedJumpHostsAreRefusedNotRecursedInto) {
  std::string deep;
  // The braces balance, so depth is the only ground for refusal. A parser that recursed once per
  // level without a limit could exhaust the stack on 100000 levels.
  for (int i = 0; i < 100000; ++i) deep += R"({"jumpHost":)";
  deep += "null";
  for (int i = 0; i < 100000; ++i) deep += "}";
  auto r = json::parse<ServerConfig>(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "value nested deeper than 64 levels");
  // Real records (a server with its jump host inside a map) are far from the limit.
  using Servers = std::map<std::string, ServerConfig>;
  // This text is four objects deep: the map, hub, its jump host and that one's jump host.
  EXPECT_TRUE(json::parse<Servers>(R"({"hub":{"jumpHost":{"jumpHost":{}}}})"));
}

TEST(ServerJson, PasswordWithAmpersandRoundTripsThroughPrettyFile) {
  std::map<std::string, ServerConfig> servers;
  servers["b"].SSHPassword = "p&ss\"word\\\n";
  servers["a"].PublicIP = "198.51.100.10";
  std::string text = json::encode(servers, {.indent = 2});
  EXPECT_TRUE(text.starts_with("{\n  \"a\": {\n    \"type\": \"\",\n    \"publicIP\": \"198.51.100.10\","))
      << text;
  EXPECT_NE(text.find(R"("sshPassword": "p\u0026ss\"word\\\n")"), std::string::npos) << text;
  EXPECT_LT(text.find("\"a\""), text.find("\"b\""));
  // The encoder adds no final newline even when indenting, so a caller that wants one has to
  // append it.
  EXPECT_FALSE(text.ends_with("\n"));
  auto back = json::parse<std::map<std::string, ServerConfig>>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, servers);
}

TEST(ResultJson, OmittedFieldsEmptyListsAndSortedMaps) {
  // For this record an empty error or details is dropped from the text, unlike the pre-check items
  // below, which keep their empty strings.
  SSHTestResult ok{true, "Connected", "", ""};
  EXPECT_EQ(json::encode(ok), R"({"success":true,"message":"Connected"})");
  SSHTestResult bad{false, "Failed", "dial: refused", "x"};
  EXPECT_EQ(json::encode(bad),
            R"({"success":false,"message":"Failed","error":"dial: refused","details":"x"})");

  PreCheckResult unreachable;
  unreachable.ServerType = "sbc";
  std::string text = json::encode(unreachable);
  EXPECT_NE(text.find(R"("items":[])"), std::string::npos) << text;

  AllPreCheckResult all;
  // The keys go in as zeta, Alpha, beta, so the order found in the text comes from sorting and not
  // from insertion.
  all.Servers["zeta"].ServerType = "z";
  all.Servers["Alpha"].ServerType = "a";
  all.Servers["beta"].Items.push_back({1, "swap", "success", "未启用", "", true, false, "", ""});
  all.Summary = "1/3 servers passed pre-check";
  std::string out = json::encode(all);
  EXPECT_LT(out.find("\"Alpha\""), out.find("\"beta\""));
  EXPECT_LT(out.find("\"beta\""), out.find("\"zeta\""));
  EXPECT_NE(
      out.find(R"({"id":1,"name":"swap","status":"success","message":"未启用","output":"","required":true,)"
               R"("autoFix":false,"fixMessage":"","error":""})"),
      std::string::npos)
      << out;
  auto back = json::parse<AllPreCheckResult>(out);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

TEST(JsonText, EscapesAndUtf8) {
  std::string out;
  json::writeString(out, std::string("tab\t nul") + '\0' + "\x01 \xe2\x80\xa8 \xff 中文");
  EXPECT_EQ(out, R"("tab\t nul\u0000\u0001 \u2028 \ufffd 中文")");
}

}  // namespace
}  // namespace vorn
