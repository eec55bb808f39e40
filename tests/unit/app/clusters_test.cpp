// The kept clusters: their file (round trip, refusals that leave it as it is), the server
// configuration file both ways, the accounts a password is kept under, the operations over them,
// and the registry filling in remembered passwords (kept for the run: no keyring here).
#include "app/clusters.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/registry.hpp"
#include "app/stored_passwords.hpp"
#include "core/passwords.hpp"
#include "support/files.hpp"
#include "support/home.hpp"

namespace vorn {
namespace {
using nlohmann::json;
using vorn::testing::IsolatedHome;
using vorn::testing::slurp;
namespace fs = std::filesystem;

Cluster labCluster(std::string name = "lab");

// No session bus: the keyring does not answer, passwords are kept for the run only (each test
// starts with none of the lab cluster's).
class ClustersTest : public ::testing::Test {
 protected:
  ClustersTest() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("XDG_RUNTIME_DIR");
    Cluster c = labCluster();
    c.Hubs.push_back(c.Hubs[0]);
    c.Hubs.back().JumpHost = c.CM;
    for (const auto& key : clusters::passwordKeys(c)) (void)passwords::forget(key);
  }
  IsolatedHome home{"vorn-clusters"};
  App app;
};

ClusterServer server(std::string pub, std::string priv, std::string user, std::int64_t port = 22) {
  ClusterServer s;
  s.PublicIP = std::move(pub);
  s.PrivateIP = std::move(priv);
  s.SSHUser = std::move(user);
  s.SSHPort = port;
  return s;
}

Cluster labCluster(std::string name) {
  Cluster c;
  c.Name = std::move(name);
  c.CM = server("198.51.100.10", "198.18.0.10", "operator");
  c.CM.Domain = "cm.vorn-lab.test";
  c.SBC = server("198.51.100.11", "198.18.0.11", "operator");
  c.Proxy = server("198.51.100.12", "198.18.0.12", "operator", 2222);
  ClusterServer hub = server("", "198.18.0.20", "root");
  hub.JumpHost = c.SBC;
  c.Hubs = {hub, server("", "198.18.0.21", "root")};
  c.RegionKey = "lab-r1";
  return c;
}

TEST_F(ClustersTest, TheFileRoundTripsWithoutWhereThePasswordsAre) {
  Cluster a = labCluster("a"), b = labCluster("b 二");
  a.CM.SSHPasswordKept = "computer";  // an answer's field: never written
  ASSERT_TRUE(clusters::store({a, b}));
  auto path = clusters::defaultPath();
  EXPECT_EQ(path, home.config() / "vorn" / "clusters.json");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(path).find("Kept"), std::string::npos) << slurp(path);
  auto back = clusters::load();
  ASSERT_TRUE(back) << back.error().text();
  a.CM.SSHPasswordKept.clear();
  EXPECT_EQ(*back, (std::vector<Cluster>{a, b}));
  // no file: no cluster
  fs::remove(path);
  EXPECT_EQ(clusters::load()->size(), 0u);
}

// A file this program cannot read is refused with what is wrong, and no save writes over it.
TEST_F(ClustersTest, AnUnreadableFileIsRefusedAndKept) {
  const auto path = clusters::defaultPath();
  struct Case {
    const char* text;
    const char* why;
  };
  const Case cases[] = {
      {"{not json", "not a JSON object"},
      {R"({"clusters":[]})", "no version"},
      {R"({"version":2,"clusters":[]})", "version 2 is not one this program reads"},
      {R"({"version":1,"clusters":{}})", "\"clusters\" is not a list"},
      {R"({"version":1,"clusters":[{"name":"x","cm":{"sshPort":"22"}}]})", "cluster 1: "},
      {R"({"version":1,"clusters":[{"name":""}]})", "cluster 1: a cluster's name is empty"},
      {R"({"version":1,"clusters":[{"name":"x"},{"name":"x"}]})", "the name \"x\" appears twice"},
  };
  fs::create_directories(path.parent_path());
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.text;
    auto got = clusters::load();
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().text().find(path.string()), std::string::npos) << got.error().text();
    EXPECT_NE(got.error().text().find(c.why), std::string::npos) << got.error().text();
    EXPECT_NE(got.error().text().find("left as it is"), std::string::npos) << got.error().text();
    EXPECT_FALSE(app.SaveCluster(labCluster(), true)) << c.text;
    EXPECT_FALSE(app.DeleteCluster("x")) << c.text;
    EXPECT_EQ(slurp(path), c.text) << "the file stays as it was";
  }
}

TEST_F(ClustersTest, TheServerFileImportsAndExportsBothWays) {
  // a cluster to the file and back
  Cluster c = labCluster();
  c.RegionKey.clear();
  auto file = clusters::toServerFile(c, "2027-01-04T10:00:00+08:00");
  EXPECT_EQ(file.Version, "1.0");
  ASSERT_EQ(file.Servers.size(), 5u);
  EXPECT_EQ(file.Servers.at("hub-1").Type, "hub");
  EXPECT_EQ(file.Servers.at("hub-1").JumpHost->Type, "sbc") << "the jump host named by its kind";
  EXPECT_EQ(file.Servers.at("proxy").SSHPort, 2222);
  auto text = files::encodeServerConfigFile(file);
  EXPECT_EQ(text.find("\"sshPassword\": \"\""), text.find("\"sshPassword\""));  // every one empty
  auto decoded = files::decodeServerConfigFile(text);
  ASSERT_TRUE(decoded);
  auto again = clusters::fromServerFile(*decoded, "lab");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, c);

  // a file (as a page exports it, passwords in it) to a cluster and back: the same records without
  // their passwords
  ServerConfigFile page{"1.0", "x", {}};
  page.Servers["my cm"] = clusters::serverRecord(c.CM, "cm");
  page.Servers["my cm"].SSHPassword = "pw";
  page.Servers["Sbc"] = clusters::serverRecord(c.SBC, "SBC");
  ServerConfig hub = clusters::serverRecord(c.Hubs[0], "hub");
  hub.SSHPassword = "hubpw";
  hub.JumpHost->Type = "sbc";
  page.Servers["z-hub"] = hub;
  auto imported = clusters::fromServerFile(page, "from page");
  ASSERT_TRUE(imported) << imported.error().text();
  EXPECT_EQ(imported->CM, c.CM);
  EXPECT_EQ(imported->Hubs.size(), 1u);
  EXPECT_TRUE(imported->Proxy.empty());
  auto out = clusters::toServerFile(*imported, "y");
  EXPECT_EQ(out.Servers.size(), 3u);
  EXPECT_EQ(out.Servers.at("cm").SSHPassword, "");
  ServerConfig wantHub = hub;
  wantHub.SSHPassword.clear();
  EXPECT_EQ(out.Servers.at("hub-1"), wantHub);

  // what does not make a cluster is named
  struct Case {
    std::map<std::string, std::string> types;  // entry -> type
    const char* why;
  };
  const Case refused[] = {
      {{{"a", "cm"}, {"b", "cm"}}, "the servers \"a\" and \"b\" are both of the type cm"},
      {{{"a", "cm"}, {"db", "mysql"}}, "the server \"db\" is of the type \"mysql\""},
      {{}, "the file holds no server"},
  };
  for (const auto& r : refused) {
    ServerConfigFile f{"1.0", "", {}};
    for (const auto& [entry, type] : r.types) f.Servers[entry] = clusters::serverRecord(c.CM, type);
    auto got = clusters::fromServerFile(f, "x");
    ASSERT_FALSE(got) << r.why;
    EXPECT_NE(got.error().text().find(r.why), std::string::npos) << got.error().text();
  }
}

TEST(ClusterAccounts, APasswordBelongsToTheAccountAndItsHop) {
  ServerConfig cm = clusters::serverRecord(server("198.51.100.10", "198.18.0.10", "operator"), "cm");
  ServerConfig privateOnly = clusters::serverRecord(server("", "198.18.0.11", "op", 2222), "sbc");
  ServerConfig hub = clusters::serverRecord(server("203.0.113.9", "198.18.0.20", "root", 0), "hub");
  hub.JumpHost = cm;
  ServerConfig hubDirect = hub;
  hubDirect.JumpHost = {};
  EXPECT_EQ(clusters::accountOf(cm), "operator@198.51.100.10:22");
  EXPECT_EQ(clusters::accountOf(privateOnly), "op@198.18.0.11:2222");
  EXPECT_EQ(clusters::accountOf(hub), "root@198.18.0.20:22 via operator@198.51.100.10:22");
  EXPECT_EQ(clusters::accountOf(hubDirect), "root@203.0.113.9:22");
  EXPECT_EQ(clusters::passwordKey("sudo", cm), "sudo operator@198.51.100.10:22");
  // each server's SSH and sudo password and the CM's database password; the first Hub's jump host
  // is the SBC, whose keys count once
  EXPECT_EQ(clusters::passwordKeys(labCluster()).size(), 3u + 2 + 2 + 2 + 2);
}

TEST_F(ClustersTest, SaveRenameDeleteAndTheirPasswords) {
  ASSERT_TRUE(app.SaveCluster(labCluster(), false));
  auto twice = app.SaveCluster(labCluster(), false);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "a cluster named \"lab\" exists already");
  EXPECT_FALSE(app.SaveCluster(labCluster(" lab"), false)) << "a name with blanks at its ends";

  // a password of the lab's CM, and of the Hub through SBC, kept for the run
  Cluster c = labCluster();
  PasswordRef cmSsh{"ssh", clusters::serverRecord(c.CM, "cm")};
  PasswordRef hubSsh{"ssh", clusters::serverRecord(c.Hubs[0], "hub")};
  PasswordRef sbcSsh{"ssh", clusters::serverRecord(c.SBC, "sbc")};
  EXPECT_FALSE(app.GetPasswordKeeping().Computer);
  EXPECT_NE(app.GetPasswordKeeping().Why, "");
  ASSERT_TRUE(app.RememberPassword(cmSsh, "cm-pw", "run"));
  ASSERT_TRUE(app.RememberPassword(hubSsh, "hub-pw", "run"));
  ASSERT_TRUE(app.RememberPassword(sbcSsh, "sbc-pw", "run"));
  auto bad = app.RememberPassword(cmSsh, "x", "computer");
  ASSERT_FALSE(bad) << "no keyring answers here";
  EXPECT_NE(bad.error().text().find("not remembered on this computer"), std::string::npos)
      << bad.error().text();
  EXPECT_FALSE(app.RememberPassword(cmSsh, "x", "disk"));
  EXPECT_EQ(app.RememberedPasswords({cmSsh, hubSsh, PasswordRef{"sudo", cmSsh.Server}}),
            (std::vector<std::string>{"run", "run", ""}));

  // the answers say where, never what
  auto got = app.GetCluster("lab");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->CM.SSHPasswordKept, "run");
  EXPECT_EQ(got->Hubs[0].SSHPasswordKept, "run");
  EXPECT_EQ(got->Hubs[0].JumpHost->SSHPasswordKept, "run") << "the jump host's own";
  EXPECT_EQ(got->Hubs[1].SSHPasswordKept, "");
  Registry registry(app);
  Reply listed = registry.call("ListClusters", json::array());
  ASSERT_TRUE(listed.ok()) << listed.body;
  EXPECT_EQ(listed.body.find("-pw"), std::string::npos) << listed.body;
  EXPECT_EQ(slurp(clusters::defaultPath()).find("-pw"), std::string::npos);

  // a rename keeps them; a second cluster naming the SBC keeps its password when the first goes
  ASSERT_TRUE(app.RenameCluster("lab", "lab-1"));
  EXPECT_FALSE(app.GetCluster("lab"));
  EXPECT_EQ(app.GetCluster("lab-1")->CM.SSHPasswordKept, "run");
  Cluster other;
  other.Name = "other";
  other.SBC = c.SBC;
  ASSERT_TRUE(app.SaveCluster(other, false));
  EXPECT_FALSE(app.RenameCluster("lab-1", "other"));
  ASSERT_TRUE(app.DeleteCluster("lab-1"));
  EXPECT_EQ(app.RememberedPasswords({cmSsh, hubSsh, sbcSsh}), (std::vector<std::string>{"", "", "run"}));
  // saving over a cluster forgets what its servers no longer name
  other.SBC.SSHPort = 2200;
  ASSERT_TRUE(app.SaveCluster(other, true));
  EXPECT_EQ(app.RememberedPasswords({sbcSsh}), (std::vector<std::string>{""}));
  ASSERT_TRUE(app.ListClusters());
  EXPECT_EQ(app.ListClusters()->size(), 1u);
}

// The registry fills in a remembered password before the operation gets its records: the one kept
// for the account the record logs in to, the marker gone; none kept is an error naming the hop.
TEST_F(ClustersTest, TheRegistryFillsInRememberedPasswords) {
  const Operation table[] = {
      {"Echo",
       {"IPChangeConfig"},
       "text",
       true,
       [](App&, const json& args, std::string_view) {
         return Reply{Reply::Kind::Ok, args.dump()};
       }},
      {"TestHubConnectionViaJumphost",
       {"ServerConfig", "text", "integer", "text", "text"},
       "text",
       true,
       [](App&, const json& args, std::string_view) {
         return Reply{Reply::Kind::Ok, args.dump()};
       }},
  };
  Registry registry(app, table);
  Cluster c = labCluster();
  ServerConfig cm = clusters::serverRecord(c.CM, "cm");
  ServerConfig hub = clusters::serverRecord(c.Hubs[0], "hub");
  ServerConfig hubViaCm = hub;
  hubViaCm.JumpHost = cm;
  ASSERT_TRUE(app.RememberPassword({"ssh", cm}, "cm-pw", "run"));
  ASSERT_TRUE(app.RememberPassword({"sudo", cm}, "cm-sudo", "run"));
  ASSERT_TRUE(app.RememberPassword({"database", cm}, "db-pw", "run"));
  ASSERT_TRUE(app.RememberPassword({"ssh", hubViaCm}, "hub-pw", "run"));

  json cmJson = json::parse(vorn::json::encode(cm));
  cmJson["sshPasswordStored"] = true;
  cmJson["sudoPasswordStored"] = true;
  json hubJson = json::parse(vorn::json::encode(hubViaCm));
  hubJson["sshPasswordStored"] = true;
  hubJson["jumpHost"]["sshPasswordStored"] = true;
  json config = {
      {"cmServer", cmJson}, {"hubServer", hubJson}, {"mysqlPassword", ""}, {"mysqlPasswordStored", true}};
  Reply r = registry.call("Echo", json::array({config}));
  ASSERT_TRUE(r.ok()) << r.body;
  json got = json::parse(r.body)[0];
  EXPECT_EQ(got["cmServer"]["sshPassword"], "cm-pw");
  EXPECT_EQ(got["cmServer"]["sudoPassword"], "cm-sudo");
  EXPECT_EQ(got["hubServer"]["sshPassword"], "hub-pw");
  EXPECT_EQ(got["hubServer"]["jumpHost"]["sshPassword"], "cm-pw") << "the jump host's own";
  EXPECT_EQ(got["mysqlPassword"], "db-pw");
  EXPECT_EQ(r.body.find("Stored"), std::string::npos) << "the markers are gone";

  // a Hub connection record of the wizard, and the one operation with the password as an argument
  json hubConnection = {{"ORVConfig", json::parse(vorn::json::encode(cm))},
                        {"HubInternalIP", "198.18.0.20"},
                        {"HubUser", "root"},
                        {"HubPort", 22},
                        {"HubPassword", ""},
                        {"HubPasswordStored", true}};
  r = registry.call("Echo", json::array({hubConnection}));
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(json::parse(r.body)[0]["HubPassword"], "hub-pw");
  r = registry.call(
      "TestHubConnectionViaJumphost",
      json::array({json::parse(vorn::json::encode(cm)), "198.18.0.20", 22, "root", {{"stored", true}}}));
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(json::parse(r.body)[4], "hub-pw");

  // a record pointed elsewhere gets none: the error names the account and its hop, nothing runs
  hubJson["sshPort"] = 2222;
  r = registry.call("Echo", json::array({{{"hubServer", hubJson}}}));
  EXPECT_EQ(r.kind, Reply::Kind::Failed);
  EXPECT_EQ(r.body,
            "no SSH password is remembered for root@198.18.0.20:2222 via operator@198.51.100.10:22: type it");
  // a marker that is false asks for nothing, and goes too
  cmJson["sshPasswordStored"] = false;
  cmJson["sudoPasswordStored"] = false;
  cmJson["sshPassword"] = "typed";
  r = registry.call("Echo", json::array({{{"cmServer", cmJson}}}));
  ASSERT_TRUE(r.ok()) << r.body;
  EXPECT_EQ(json::parse(r.body)[0]["cmServer"]["sshPassword"], "typed");
  EXPECT_EQ(r.body.find("Stored"), std::string::npos);
}

}  // namespace
}  // namespace vorn
