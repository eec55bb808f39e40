// The IP change's records (their JSON) and the configuration check.
#include "ipchange_fakes.hpp"

namespace vorn::ipchange {
namespace {

using namespace fake;

// ---- records --------------------------------------------------------------------------------------

TEST(IPChangeRecords, StepResultJSONHasEveryKeyTheDurationAsANumberAndRFC3339Times) {
  StepResult r = StepResult::Start("1.2", "备份 CM config.ini", "CM");
  // The pause gives the duration a known floor: 2 ms of sleep has to show as more than 0.0015 in
  // the JSON, which also pins the unit to seconds. A value counted in milliseconds would still
  // pass here but fail the upper bound of 5.0 only on a longer run.
  std::this_thread::sleep_for(2ms);
  r.Complete(true, "备份成功", "out");
  std::string text = vorn::json::encode(r);
  Json j = Json::parse(text);
  // Key order is checked on the raw text because a parsed JSON object need not keep the order in
  // which its keys were written.
  EXPECT_LT(text.find("\"stepId\""), text.find("\"name\""));
  EXPECT_LT(text.find("\"output\""), text.find("\"error\""));
  EXPECT_LT(text.find("\"endTime\""), text.find("\"duration\""));
  EXPECT_EQ(j["error"], "") << "error is always written";
  ASSERT_TRUE(j["duration"].is_number_float()) << text;
  EXPECT_GT(j["duration"].get<double>(), 0.0015);
  EXPECT_LT(j["duration"].get<double>(), 5.0);
  EXPECT_TRUE(std::regex_match(j["startTime"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")))
      << j["startTime"];
  // the times read back as written
  auto back = vorn::json::decode<StepResult>(j);
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the whole text covers both times at once: if decoding rounded the fraction of a
  // second or changed the zone, encoding again would give a different string.
  EXPECT_EQ(vorn::json::encode(*back), text);
}

// Complete overwrites Error only when it is handed one, so a cause noted earlier in the step
// survives a plain failure. A wrapped error is flattened outermost first, which turns "wrapped"
// around "cause" into "wrapped: cause".
TEST(IPChangeRecords, CompleteKeepsTheErrorWhenNoneIsGiven) {
  StepResult r = StepResult::Start("x");
  r.Error = "earlier";
  r.Complete(false, "m", "");
  EXPECT_EQ(r.Error, "earlier");
  r.Complete(false, "m", "", Error("wrapped", Error("cause")));
  EXPECT_EQ(r.Error, "wrapped: cause");
}

TEST(IPChangeRecords, ResultRecordsLeaveOutAnEmptyErrorAndTheConfigReadsThePagesKeys) {
  // The last field is the error. Here it is empty and its key disappears, while the switch result
  // below carries "e" and writes it. StepResult differs from both, because it writes the key even
  // when there is nothing in it.
  EXPECT_EQ(vorn::json::encode(DNSCheckResult{"cm.example", "1.2.3.4", "1.2.3.4", true, ""}),
            R"({"domain":"cm.example","expectedIp":"1.2.3.4","resolvedIp":"1.2.3.4","match":true})");
  EXPECT_EQ(vorn::json::encode(IPSwitchResult{"SBC", "a", "b", false, "m", "e"}),
            R"({"server":"SBC","oldIp":"a","newIp":"b","success":false,"message":"m","error":"e"})");
  // The input is deliberately partial: it has no SBC or Proxy server record, and the Hub gives
  // only a private address and a jump host. Parsing must still succeed, so absent keys are not
  // errors at this stage.
  auto c = vorn::json::parse<IPChangeConfig>(R"({
    "cmServer": {"type": "cm", "publicIP": "198.51.100.10", "sshPort": 22},
    "hubServer": {"type": "hub", "privateIP": "198.18.0.20", "jumpHost": {"publicIP": "198.51.100.11"}},
    "oldIPs": {"cm": "1.1.1.1", "sbc": "1.1.1.2", "proxy": "1.1.1.3"},
    "newIPs": {"cm": "2.1.1.1", "sbc": "2.1.1.2", "proxy": "2.1.1.3"},
    "domains": {"cm": "cm.example", "sbc": "", "proxy": "p.example"},
    "internalIPs": {"cm": "10.0.0.1", "sbc": "10.0.0.2", "proxy": "10.0.0.3", "hub": "10.0.0.4"},
    "clusterName": "c1", "mysqlPassword": "s3"})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->CMServer.PublicIP, "198.51.100.10");
  EXPECT_EQ(c->HubServer.JumpHost->PublicIP, "198.51.100.11");
  EXPECT_EQ(c->NewIPs.Proxy, "2.1.1.3");
  EXPECT_EQ(c->Domains.Proxy, "p.example");
  EXPECT_EQ(c->InternalIPs.Hub, "10.0.0.4");
  EXPECT_EQ(c->ClusterName, "c1");
  EXPECT_EQ(c->MySQLPassword, "s3");
}

// ---- the configuration check -----------------------------------------------------------------------

TEST(IPChangeConfigCheck, RefusesMalformedDuplicateAndCrossingAddressesNamingTheField) {
  // Each row changes one good configuration and names the JSON path that the refusal must blame.
  // When two addresses in one group are alike, the later one is blamed: Proxy equal to SBC gives
  // oldIPs.proxy, and SBC equal to CM gives newIPs.sbc.
  struct Case {
    const char* what;
    std::function<void(IPChangeConfig&)> change;
    const char* field;  // empty: accepted
  } cases[] = {
      {"the lab's change", [](IPChangeConfig&) {}, ""},
      {"a server keeps its address", [](IPChangeConfig& c) { c.NewIPs.Proxy = c.OldIPs.Proxy; }, ""},
      {"three numbers", [](IPChangeConfig& c) { c.NewIPs.SBC = "198.51.100"; }, "newIPs.sbc"},
      {"empty", [](IPChangeConfig& c) { c.OldIPs.CM = ""; }, "oldIPs.cm"},
      {"a blank around it", [](IPChangeConfig& c) { c.NewIPs.CM = " 198.51.100.20"; }, "newIPs.cm"},
      {"out of range", [](IPChangeConfig& c) { c.OldIPs.Proxy = "198.51.100.256"; }, "oldIPs.proxy"},
      {"a leading zero", [](IPChangeConfig& c) { c.NewIPs.Proxy = "198.51.100.022"; }, "newIPs.proxy"},
      {"sed pattern text", [](IPChangeConfig& c) { c.OldIPs.SBC = "198.51.100.11/g;s/x"; }, "oldIPs.sbc"},
      {"internal address", [](IPChangeConfig& c) { c.InternalIPs.Hub = "hub"; }, "internalIPs.hub"},
      {"two old alike", [](IPChangeConfig& c) { c.OldIPs.Proxy = c.OldIPs.SBC; }, "oldIPs.proxy"},
      {"two new alike", [](IPChangeConfig& c) { c.NewIPs.SBC = c.NewIPs.CM; }, "newIPs.sbc"},
      {"swap SBC and Proxy",
       [](IPChangeConfig& c) {
         // After a swap both new addresses still belong to another server's old one, but the error
         // names only the first in the order CM, SBC, Proxy. Keeping one's own old address is
         // accepted, as the second row shows.
         c.NewIPs.SBC = c.OldIPs.Proxy;
         c.NewIPs.Proxy = c.OldIPs.SBC;
       },
       "newIPs.sbc"},
      {"new CM is the old SBC", [](IPChangeConfig& c) { c.NewIPs.CM = c.OldIPs.SBC; }, "newIPs.cm"},
  };
  for (const auto& c : cases) {
    // Every row starts from a fresh configuration, so one row's change cannot cause the next row's
    // refusal.
    IPChangeConfig config = goodConfig();
    c.change(config);
    auto st = checkConfig(config);
    if (std::string(c.field).empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().text();
      continue;
    }
    ASSERT_FALSE(st) << c.what;
    EXPECT_TRUE(
        st.error().text().starts_with(std::string("invalid IP change configuration: ") + c.field + ": "))
        << c.what << ": " << st.error().text();
  }
}

TEST(IPChangeConfigCheck, ARefusedConfigurationRunsNothingAndEveryResultSaysWhy) {
  Servers servers;
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();
  // The SBC would move to the address the Proxy has now, a crossing that the check refuses as
  // newIPs.sbc.
  config.NewIPs.SBC = config.OldIPs.Proxy;
  std::vector<std::vector<StepResult>> runs = {
      ExecuteAllBackups(config, env),           StopCMServices(config, env),
      StopClusterServices(config, env),         RestoreWatchdog(config, env),
      {ExecuteBackupStep("1.2", config, env)},  {ExecuteServiceStep("3.2.1", config, env)},
      {ExecuteWatchdogStep("7.1", config, env)}};
  // A refused call still returns one result per step of its table, 8, 2, 9 and 4 here, so a caller
  // can show every step as failed rather than an empty list.
  EXPECT_EQ(runs[0].size(), 8u);
  EXPECT_EQ(runs[1].size(), 2u);
  EXPECT_EQ(runs[2].size(), 9u);
  EXPECT_EQ(runs[3].size(), 4u);
  for (const auto& list : runs) {
    for (const auto& r : list) {
      EXPECT_FALSE(r.Success) << r.StepID;
      EXPECT_EQ(r.Message, "配置无效") << r.StepID;
      EXPECT_TRUE(r.Error.starts_with("invalid IP change configuration: newIPs.sbc: ")) << r.Error;
      EXPECT_TRUE(r.Command.empty());
    }
  }
  EXPECT_EQ(servers.opened, 0);
  EXPECT_TRUE(servers.runs.empty());
}

// ---- the runner ------------------------------------------------------------------------------------

}  // namespace
}  // namespace vorn::ipchange
