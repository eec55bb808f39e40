#pragma once
// What the IP change's lab tests share: the lab's cluster as an IPChangeConfig, calls through the
// registry, and the installed cluster's stand-ins deployed for the length of one test.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/registry.hpp"
#include "core/log.hpp"
#include "support/home.hpp"
#include "support/lab.hpp"

namespace vorn::testing {

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A command as root on a lab host that must succeed; its output.
inline std::string at(const std::string& host, const std::string& command) {
  ExecOutput r = labExec(host, command);
  EXPECT_EQ(r.status, 0) << host << ": " << command << ": " << r.output;
  return r.output;
}

inline std::string labSh(const std::string& args) {
  return shellWord(sourceDir() + "/lab/lab.sh") + " " + args;
}

// The lab's server records as the page sends them; the Hub behind the SBC as its jump host.
inline nlohmann::json serverJSON(const ServerConfig& s) {
  nlohmann::json j = {{"type", s.Type},       {"publicIP", s.PublicIP}, {"privateIP", s.PrivateIP},
                      {"sshPort", s.SSHPort}, {"sshUser", s.SSHUser},   {"sshPassword", s.SSHPassword}};
  if (s.JumpHost) j["jumpHost"] = serverJSON(*s.JumpHost);
  return j;
}

// The lab's cluster moving from its public addresses (.10-.12) to .20-.22.
inline nlohmann::json labChange() {
  const LabEnv& lab = labEnv();
  ServerConfig hub = labServer("hub");
  hub.JumpHost = labServer("sbc");
  auto net = [&](const char* last) {
    std::string a = lab["LAB_CM_PUBLIC"];
    return a.substr(0, a.rfind('.') + 1) + last;
  };
  return {
      {"cmServer", serverJSON(labServer("cm"))},
      {"sbcServer", serverJSON(labServer("sbc"))},
      {"proxyServer", serverJSON(labServer("proxy"))},
      {"hubServer", serverJSON(hub)},
      {"oldIPs",
       {{"cm", lab["LAB_CM_PUBLIC"]}, {"sbc", lab["LAB_SBC_PUBLIC"]}, {"proxy", lab["LAB_PROXY_PUBLIC"]}}},
      {"newIPs", {{"cm", net("20")}, {"sbc", net("21")}, {"proxy", net("22")}}},
      {"domains", {{"cm", ""}, {"sbc", ""}, {"proxy", ""}}},
      {"internalIPs",
       {{"cm", lab["LAB_CM_INTERNAL"]},
        {"sbc", lab["LAB_SBC_INTERNAL"]},
        {"proxy", lab["LAB_PROXY_INTERNAL"]},
        {"hub", lab["LAB_HUB_INTERNAL"]}}},
      {"clusterName", ""},
      {"mysqlPassword", ""}};
}

// A test's own folders (known hosts, log), the backup password from the lab, calls through the
// program's registry.
class IPChangeLab : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_LAB();
    home_.emplace("vorn-ipchange-lab");
    ::setenv("VORN_CM_DB_PASSWORD", labEnv()["LAB_DB_CM_PASSWORD"].c_str(), 1);
  }
  void TearDown() override {
    if (!home_) return;
    ::unsetenv("VORN_CM_DB_PASSWORD");
    home_.reset();
  }

  Reply call(const char* name, nlohmann::json args) { return registry_.call(name, args); }
  nlohmann::json ok(const char* name, nlohmann::json args) {
    Reply r = call(name, std::move(args));
    EXPECT_TRUE(r.ok()) << name << ": " << r.body;
    bodies_ += r.body;
    return r.ok() ? nlohmann::json::parse(r.body) : nlohmann::json();
  }

  App app_;
  Registry registry_{app_};
  LogCapture log_;
  std::optional<IsolatedHome> home_;
  std::string bodies_;  // every answer, for what must never show
};

// The installed cluster's stand-ins (lab.sh ipchange deploy) while it lives; away again after.
struct DeployedCluster {
  bool up = false;
  DeployedCluster() {
    auto r = runLocal(labSh("ipchange deploy"));
    up = r.status == 0;
    EXPECT_TRUE(up) << r.output;
  }
  ~DeployedCluster() {
    auto r = runLocal(labSh("ipchange reset"));
    EXPECT_EQ(r.status, 0) << r.output;
  }
  DeployedCluster(const DeployedCluster&) = delete;
  DeployedCluster& operator=(const DeployedCluster&) = delete;
};

}  // namespace vorn::testing
