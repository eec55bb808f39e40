#pragma once
// What the IP change's unit suites share: a configuration, an executor factory of the test's own
// that answers as servers would (which servers a table reaches, in which order, how it judges and
// closes), a CM database as the database group's client sees it, and a followed call's step events.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/call.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "ipchange/addresses.hpp"
#include "ipchange/config_check.hpp"
#include "ipchange/ipchange.hpp"
#include "ipchange/preview.hpp"
#include "ipchange/restore.hpp"
#include "ipchange/steps.hpp"
#include "models/json.hpp"
#include "support/files.hpp"
#include "support/home.hpp"
#include "support/lab.hpp"

namespace vorn::ipchange::fake {

using namespace std::chrono_literals;
using Json = nlohmann::json;

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline ServerConfig server(const std::string& type, const std::string& publicIP,
                           const std::string& privateIP) {
  ServerConfig s;
  s.Type = type;
  s.PublicIP = publicIP;
  s.PrivateIP = privateIP;
  s.SSHUser = "operator";
  s.SSHPassword = "pw";
  return s;
}

inline IPChangeConfig goodConfig(const std::string& cm = "198.51.100.10") {
  IPChangeConfig c;
  c.CMServer = server("cm", cm, "198.18.0.10");
  c.SBCServer = server("sbc", "198.51.100.11", "198.18.0.11");
  c.ProxyServer = server("proxy", "198.51.100.12", "198.18.0.12");
  c.HubServer = server("hub", "", "198.18.0.20");
  c.HubServer.JumpHost = c.SBCServer;
  c.OldIPs = {"198.51.100.10", "198.51.100.11", "198.51.100.12"};
  c.NewIPs = {"198.51.100.20", "198.51.100.21", "198.51.100.22"};
  c.InternalIPs = {"198.18.0.10", "198.18.0.11", "198.18.0.12", "198.18.0.20"};
  return c;
}

// ---- a factory of recording executors -------------------------------------------------------------

struct Sent {
  std::string host;  // the record's public address, else its private one ("hub" for the Hub)
  std::string sent;
  std::string input;
  std::chrono::nanoseconds limit{};
};

// What the servers of a test answer and what the runner did with them.
struct Servers {
  std::mutex mu;
  std::vector<Sent> runs;
  int opened = 0;
  int closed = 0;
  std::vector<std::string> unreachable;  // hosts whose connection fails
  // the answer to a command; by default it succeeds with "ok\n"
  std::function<ssh::CommandResult(const Sent&)> answer = [](const Sent&) {
    ssh::CommandResult r;
    r.output = "ok\n";
    r.exitStatus = 0;
    return r;
  };
  std::function<void(const Sent&)> during;  // called while a command "runs"
  // hosts whose next connection is lost while its first command runs (each entry once)
  std::vector<std::string> losing;

  // The lines around the steps (the CM server's change lock, the look for running cluster
  // restarts): kept apart from `runs`, their connections apart from `opened`/`closed`.
  std::vector<Sent> side;
  int sideConnections = 0;
  std::function<ssh::CommandResult(const Sent&)> sideAnswer = [](const Sent&) {
    ssh::CommandResult r;
    r.exitStatus = 0;
    return r;
  };
  static bool isSide(const std::string& sent) {
    return contains(sent, " vorn-change-lock ") || contains(sent, " vorn-cluster-check ");
  }

  std::vector<std::chrono::seconds> pauses;  // the pauses asked for, none taken

  Result<std::unique_ptr<ssh::Executor>> open(const ServerConfig& s) {
    std::string host = s.Type == "hub" ? "hub" : (s.PublicIP.empty() ? s.PrivateIP : s.PublicIP);
    std::lock_guard<std::mutex> g(mu);
    for (const auto& u : unreachable)
      if (u == host) return fail(Error("failed to dial", Error("connection refused")));
    ++opened;
    return std::unique_ptr<ssh::Executor>(new Exec(*this, host));
  }

  Environment env(std::string password = "Bk'p $w") {
    return {[this](const ServerConfig& s) { return open(s); },
            [password]() -> Result<std::string> { return password; },
            [this](const ServerConfig& s, const std::string&) { return open(s); },
            [this](std::chrono::seconds d) {
              std::lock_guard<std::mutex> g(mu);
              pauses.push_back(d);
            }};
  }

  std::vector<std::string> hosts() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.host);
    return out;
  }

  struct Exec : ssh::Executor {
    Servers& s;
    std::string host;
    bool isClosed = false;
    Exec(Servers& servers, std::string h) : s(servers), host(std::move(h)) {}
    ~Exec() override { EXPECT_TRUE(isClosed) << "an executor for " << host << " was never closed"; }
    bool ranSide = false, ranStep = false;
    Status Close() override {
      if (!isClosed) {
        isClosed = true;
        std::lock_guard<std::mutex> g(s.mu);
        if (ranSide && !ranStep) {
          --s.opened;
          ++s.sideConnections;
        } else {
          ++s.closed;
        }
      }
      return {};
    }
    ssh::CommandResult run(const CommandLine& line, const ssh::RunOptions& o) override {
      if (!o.limit) {
        ADD_FAILURE() << "a command without a time limit";
        return {};
      }
      if (o.bareText) {
        ADD_FAILURE() << "a command line not built by type";
        return {};
      }
      Sent run{host, line.sent(), std::string(o.input), *o.limit};
      if (isSide(run.sent)) {
        ranSide = true;
        {
          std::lock_guard<std::mutex> g(s.mu);
          s.side.push_back(run);
        }
        return s.sideAnswer(run);
      }
      ranStep = true;
      {
        std::lock_guard<std::mutex> g(s.mu);
        s.runs.push_back(run);
        if (auto at = std::find(s.losing.begin(), s.losing.end(), host); at != s.losing.end() && !lost) {
          s.losing.erase(at);
          lost = true;
        }
      }
      if (lost)
        return ssh::CommandResult::connectionError(Error("connection lost: Socket error: disconnected"));
      if (s.during) s.during(run);
      return s.answer(run);
    }
    Result<ssh::HostInfo> GetHostInfo() override { return ssh::HostInfo{}; }
    Status Test() override { return {}; }
    bool Alive() const override { return !lost; }
    bool lost = false;
  };
};

inline ssh::CommandResult answer(int status, std::string out) {
  ssh::CommandResult r;
  r.exitStatus = status;
  r.output = std::move(out);
  return r;
}

inline ssh::CommandResult failedWith(int status, std::string out, std::string err) {
  ssh::CommandResult r;
  r.outcome = ssh::CommandResult::Outcome::Failed;
  r.exitStatus = status;
  r.errorOutput = err;
  r.output = out;  // what ExecuteWithTimeout gives back of a failed command
  r.error = Error("failed to run command",
                  Error(fmt::format("Process exited with status {}, stderr: {}", status, err)));
  return r;
}

// Runs a built line on this machine (as root, like the servers' sudo).
inline testing::ExecOutput runHere(const CommandLine& line) {
  return testing::runLocal(line.sent());
}

inline std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The step events a followed call of `run` sends: "ID NAME STATE" each.
inline std::vector<std::string> stepEvents(const std::function<void()>& run) {
  std::vector<std::string> seen;
  Call call("0123456789abcdef0123456789abcdef", "", [&](const std::string& e) {
    auto j = nlohmann::json::parse(e);
    if (j["type"] == "step")
      seen.push_back(j["id"].get<std::string>() + " " + j["name"].get<std::string>() + " " +
                     j["state"].get<std::string>());
  });
  CallScope scope(&call);
  run();
  return seen;
}

inline std::string hex(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02X}", c);
  return out;
}

// A CM database as the group's client sees it: the engines, the rows each step reads, the answer
// to the transaction and the rows read again after a failure.
struct FakeDatabase {
  std::string engine = "InnoDB";  // of cluster_domain_setting
  bool dump = true;
  std::function<ssh::CommandResult()> transaction = [] {
    ssh::CommandResult r;
    r.exitStatus = 0;
    for (const char* row : {"4.5.1\t1", "4.5.2\t3", "4.5.3\t4", "4.5.4\t5", "4.5.5\t7", "4.5.6\t8",
                            "4.5.7\t9", "4.5.8\t11", "4.5.8\t12"})
      r.output += std::string(row) + "\t1\n";
    r.output += "committed\n";
    return r;
  };
  std::string holder = "0";                  // the session that still holds the group's lock
  std::map<std::string, std::string> after;  // step -> its rows when read again

  static std::string read(const std::map<std::string, std::string>& rows) {
    std::string out;
    for (const auto& [id, text] : rows) out += id + "\n" + text;
    return out;
  }
  std::map<std::string, std::string> before() const {
    return {{"4.5.1", "1\t" + hex("198.51.100.11") + "\n"},
            {"4.5.2", "3\t" + hex("198.51.100.11,198.51.100.110,198.51.100.11.5,1198.51.100.11,sbc.example") +
                          "\n2\t" + hex("198.51.100.110,other.example") + "\n"},
            {"4.5.3", "4\t" + hex("198.51.100.12") + "\n6\tNULL\n"},
            {"4.5.4", "5\t" + hex("198.51.100.11,hub.example") + "\n"},
            {"4.5.5", "7\t" + hex("198.51.100.11") + "\n"},
            {"4.5.6", "8\t" + hex("198.51.100.12") + "\n"},
            {"4.5.7", "9\t" + hex("198.51.100.10") + "\n"},
            {"4.5.8", "11\t\n12\t\n"}};
  }

  ssh::CommandResult answer(const Sent& run) {
    ssh::CommandResult r;
    r.exitStatus = 0;
    if (contains(run.sent, "vorn-dump-check")) {
      if (!dump) return failedWith(1, "", "no database dump of this change in /var/backups/vorn-ipchange");
      r.output = "/var/backups/vorn-ipchange/s/1.8/backdb.sql\n";
    } else if (contains(run.sent, "information_schema")) {
      r.output = "engines\ncluster\tInnoDB\ncluster_server_node\tInnoDB\ncluster_domain_setting\t" + engine +
                 "\nserver_info\tInnoDB\n" + read(before());
    } else if (contains(run.sent, "START TRANSACTION")) {
      return transaction();
    } else if (contains(run.sent, "IS_USED_LOCK")) {
      r.output = holder + "\n";
    } else if (contains(run.sent, "RELEASE_LOCK")) {
      auto rows = before();
      for (const auto& [id, text] : after) rows[id] = text;
      r.output = "lock\t1\n" + read(rows);
    }
    return r;
  }
};

}  // namespace vorn::ipchange::fake
