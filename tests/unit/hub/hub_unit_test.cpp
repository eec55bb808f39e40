// What the Hub expansion decides without a server: deployment by version, names and the
// configuration file, refused inputs, the records' JSON.
#include <gtest/gtest.h>

#include "hub/config_file.hpp"
#include "hub/database.hpp"
#include "hub/installer.hpp"
#include "hub/package.hpp"
#include "hub/records.hpp"
#include "hub/service.hpp"
#include "models/json.hpp"

namespace vorn::hub {
namespace {

TEST(HubDeployment, ContainerFormByVersion) {
  struct Case {
    const char* version;
    bool docker;
  } cases[] = {
      {"87.18.0.46", true},  {"87.19.0.0", true},
      {"88.0.0.0.7", true},  {" 87.18.0.46\n", true},
      {"87.18.0.45", false}, {"86.99.9.99", false},
      {"87.18", false},      {"87.x.0.46", false},
      {"5.3.12.1", false},   {"", false},
      {"87.18.0.", false},   {"+88.0.0.0", true},
      {"-1.0.0.0", false},   {"99999999999999999999.0.0.0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDockerDeployment(c.version), c.docker) << c.version;
}

TEST(HubNumbers, LeadingIntegerSaturatesInsteadOfOverflowing) {
  EXPECT_EQ(leadingInt("23"), 23);
  EXPECT_EQ(leadingInt("2 files"), 2);
  EXPECT_EQ(leadingInt("x2"), 0);
  EXPECT_EQ(leadingInt(""), 0);
  EXPECT_EQ(leadingInt("99999999999999999999999"), std::numeric_limits<long long>::max());
}

TEST(HubConfigFile, SbcClusterNameFromTheListing) {
  struct Case {
    const char* listing;
    const char* name;  // nullptr: not found
  } cases[] = {
      {"R-proxy-a-1.ini\nR-sbc-a-1.ini\n", "R-sbc-a"},
      {"R-sbc-a-12.ini", "R-sbc-a"},
      {"R-sbc-main.ini", "R-sbc-main"},
      {"R-sbc-a-.ini", "R-sbc-a-"},
      {"R-sbc-b-2.ini\nR-sbc-a-1.ini", "R-sbc-b"},
      {"  R-sbc-c-3.ini  \n", "R-sbc-c"},
      {"R-sbc-a-1.ini.bak\nR-proxy-a-1.ini", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = sbcClusterNameFromListing(c.listing, "R");
    if (c.name) {
      ASSERT_TRUE(r) << c.listing;
      EXPECT_EQ(*r, c.name);
    } else {
      ASSERT_FALSE(r) << c.listing;
      EXPECT_EQ(r.error().text(), "未在 /home/clusters/R/ 找到 SBC 配置文件");
    }
  }
}

TEST(HubConfigFile, TwentySevenLinesWithTheFourValues) {
  HubExpansionConfig c;
  c.RegionKey = "lab-r1";
  c.HubInternalIP = "198.18.0.20";
  c.SBCInternalIP = "";
  std::string text = generateConfigFileContent('c', "lab-r1-sbc-a", c);
  EXPECT_FALSE(text.ends_with("\n"));
  std::vector<std::string> lines;
  for (size_t at = 0;;) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[0], "########环境配置分割线########");
  EXPECT_TRUE(lines[4].starts_with("server_cluster_name=lab-r1-pbxhub-c #"));
  EXPECT_TRUE(lines[7].starts_with("local_ip=198.18.0.20 #"));
  EXPECT_TRUE(lines[9].starts_with("sbc_cluster_name=lab-r1-sbc-a #"));
  EXPECT_TRUE(lines[10].starts_with("sbc_cluster_local_ip= #")) << "an empty value stays an empty value";
  EXPECT_TRUE(lines[13].starts_with("nas_mount_cmd=\"mount -t nfs -o vers=3,noacl,nolock,proto=tcp,"));
  EXPECT_TRUE(lines[14].starts_with("#drbd_pbxdata_dev=/dev/sdb"));
  EXPECT_TRUE(lines[16].starts_with("drbd_local_ip=  #"));
  EXPECT_EQ(lines[19], "########固定配置分割线########");
  EXPECT_EQ(lines[20], "data_dir=/home/mydata");
  EXPECT_EQ(lines[24], "########端口配置分割线########");
  EXPECT_TRUE(lines[26].starts_with("cluster_api_port=8081"));
}

TEST(HubInputs, RefusedBeforeAnythingRuns) {
  for (const char* ok : {"lab-r1", "R", "cn_east.2"}) EXPECT_TRUE(checkRegionKey(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "../etc", "-rf", "a b", "a\tb", "a\nb", "x\x7f"}) {
    auto st = checkRegionKey(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().text().starts_with("区域标识无效: ")) << st.error().text();
  }
  EXPECT_TRUE(checkDiskPaths("/dev/nvme1n1", "/dev/nvme2n1"));
  for (auto [d1, d2] :
       std::initializer_list<std::pair<const char*, const char*>>{{"/dev/sdb", "/dev/sdb"},
                                                                  {"sdb", "/dev/sdc"},
                                                                  {"/dev/", "/dev/sdc"},
                                                                  {"-rf", "/dev/sdc"},
                                                                  {"/dev/sdb", "/tmp/x"},
                                                                  {"/dev/../etc/passwd", "/dev/sdc"},
                                                                  {"/dev/sd b", "/dev/sdc"},
                                                                  {"", ""}}) {
    EXPECT_FALSE(checkDiskPaths(d1, d2)) << d1 << " " << d2;
  }
}

TEST(HubPackage, FileNameFromTheURL) {
  struct Case {
    const char* url;
    const char* name;
  } cases[] = {
      {"http://h/pkg/hub.tar.gz", "hub.tar.gz"}, {"http://h/pkg/", "install_package.tar.gz"},
      {"http://h/get?f=a.tgz", "get?f=a.tgz"},   {"http://h/-", "install_package.tar.gz"},
      {"http://h/..", "install_package.tar.gz"}, {"it's $x.tgz", "it's $x.tgz"},
  };
  for (const auto& c : cases) EXPECT_EQ(packageFileName(c.url), c.name) << c.url;
}

TEST(HubRecords, JsonKeysAndOmittedFields) {
  StepResult s{"分区硬盘1", 2, true, false, "ok", "", 3};
  EXPECT_EQ(
      json::encode(s),
      R"({"step_name":"分区硬盘1","step_number":2,"success":true,"in_progress":false,"output":"ok","error":"","duration":3})");
  HubInstallResult refused;
  refused.TotalSteps = 13;
  EXPECT_EQ(json::encode(refused), R"({"success":false,"steps":[],"total_steps":13,"success_steps":0})");
  VerifyCheckItem item{"挂载检查", "OK", "✓", "out", "mountCheck", "mountOK", {}};
  EXPECT_EQ(
      json::encode(item),
      R"({"name":"挂载检查","status":"OK","message":"✓","output":"out","nameKey":"mountCheck","messageKey":"mountOK"})");
  item.Params["expected"] = std::int64_t{2};
  item.Params["process"] = std::string("nginx<1>");
  EXPECT_NE(json::encode(item).find(R"("messageParams":{"expected":2,"process":"nginx\u003c1\u003e"})"),
            std::string::npos);
  // the two inputs are read by their field names, exactly or in any letter case
  auto config = json::parse<HubExpansionConfig>(
      R"({"ORVConfig":{"publicIP":"198.51.100.10","sshPort":22},"hubinternalip":"198.18.0.20","HubPort":0})");
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_EQ(config->OrvServer.PublicIP, "198.51.100.10");
  EXPECT_EQ(config->HubInternalIP, "198.18.0.20");
  ORVConfig orv{"R", "C", "R"};
  EXPECT_EQ(json::encode(orv), R"({"region_key":"R","auth_code":"C","key_name":"R"})");
}

TEST(HubSteps, TableOfStepsTwoToFourteen) {
  auto steps = installSteps();
  ASSERT_EQ(steps.size(), 13u);
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(steps[i].number, static_cast<int>(i) + 2);
  EXPECT_STREQ(steps[8].name, "注释 storage_mode 检查");
  EXPECT_STREQ(steps[12].label, "executeInstall");
}

// wget's dot display as a download on the Hub prints it, fed in pieces as the connection hands it
// over (a line's dots come before its end): the bytes never go back, the total and the rate are taken from
// wget's own words, and the end says the whole file.
TEST(WgetProgress, ReadsBytesTotalAndRateFromWgetsOwnOutput) {
  const std::string transcript =
      "--2026-12-16 06:00:00--  http://packages.lab/hub.tar.gz\n"
      "Connecting to packages.lab (packages.lab)|198.18.0.30|:80... connected.\n"
      "HTTP request sent, awaiting response... 200 OK\n"
      "Length: 122880 (120K) [application/gzip]\n"
      "Saving to: 'hub.tar.gz'\n\n"
      "     0K .......... .......... .......... .......... .......... 41% 1.00M 0s\n"
      "    50K .......... .......... .......... .......... .......... 83%  512K 0s\n"
      "   100K .......... ....                                      100% 2.00M=0.2s\n\n"
      "2026-12-16 06:00:01 (1.2 MB/s) - 'hub.tar.gz' saved [122880/122880]\n";
  for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, transcript.size()}) {
    WgetProgress reading;
    std::vector<Progress> seen;
    for (size_t at = 0; at < transcript.size(); at += piece)
      if (auto p = reading.push(std::string_view(transcript).substr(at, piece))) seen.push_back(*p);
    ASSERT_FALSE(seen.empty()) << piece;
    for (size_t i = 1; i < seen.size(); ++i) EXPECT_GE(*seen[i].done, *seen[i - 1].done) << piece;
    EXPECT_EQ(seen.back().done, 122880) << piece;
    EXPECT_EQ(seen.back().total, 122880) << piece;
    EXPECT_EQ(seen.back().phase, "下载安装包");
    if (piece == transcript.size()) continue;  // all at once: only the end is seen
    EXPECT_GE(seen.size(), 3u) << piece << ": the dots of a line show before its end";
    bool midway = false;
    for (const auto& p : seen) midway |= p.done == 51200 && p.rate == 1024.0 * 1024;
    EXPECT_TRUE(midway) << piece << ": the first line's end with its rate";
  }
  WgetProgress unknown;  // a server that names no length
  unknown.push("Length: unspecified [application/octet-stream]\n");
  auto p = unknown.push("     0K .......... ....");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->done, 14 * 1024);
  EXPECT_EQ(p->total, std::nullopt);
  EXPECT_FALSE(WgetProgress().push("Connecting to x... connected.\nSaving to: 'x'\n"))
      << "no progress in other lines";
}

}  // namespace
}  // namespace vorn::hub
