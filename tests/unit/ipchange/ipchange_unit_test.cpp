// The IP change without servers: the records' JSON, the configuration check, the step runner with
// an executor factory of the test's own (which servers a table reaches, in which order, how it
// judges and closes), the change lock, and the discovery's text parsing.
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

namespace vorn::ipchange {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Plain substring search, no pattern: the dots of an address match only dots. An empty part is
// found in any text, so a check is worth something only with a part that holds characters.
bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each record gets the same login, so the records of a test differ by type and address alone. What
// isn't set here keeps the default that ServerConfig gives it.
ServerConfig server(const std::string& type, const std::string& publicIP, const std::string& privateIP) {
  ServerConfig s;
  s.Type = type;
  s.PublicIP = publicIP;
  s.PrivateIP = privateIP;
  s.SSHUser = "operator";
  s.SSHPassword = "pw";
  return s;
}

// The configuration that checkConfig accepts and that most tests start from; a test changes its
// own copy to get the case it needs. Only the CM's public address can be chosen, which is enough
// to make a second cluster for the change lock, since that lock is taken on the CM server.
IPChangeConfig goodConfig(const std::string& cm = "198.51.100.10") {
  IPChangeConfig c;
  c.CMServer = server("cm", cm, "198.18.0.10");
  c.SBCServer = server("sbc", "198.51.100.11", "198.18.0.11");
  c.ProxyServer = server("proxy", "198.51.100.12", "198.18.0.12");
  // The Hub has no public address, only a private one. Servers::open therefore names it by its
  // type, and ValidateAllServers shows its private address as its name.
  c.HubServer = server("hub", "", "198.18.0.20");
  // The jump host starts as the SBC's record. That is why, after a switch, its address is expected
  // to follow the SBC's unless a test gave it another one.
  c.HubServer.JumpHost = c.SBCServer;
  // The address lists are filled by position: CM, SBC, Proxy, and for the internal ones the Hub
  // last. Each new address is the old one with 10 added to its last number (10, 11, 12 become 20,
  // 21, 22), so no new address is also an old one, which checkConfig would refuse.
  c.OldIPs = {"198.51.100.10", "198.51.100.11", "198.51.100.12"};
  c.NewIPs = {"198.51.100.20", "198.51.100.21", "198.51.100.22"};
  c.InternalIPs = {"198.18.0.10", "198.18.0.11", "198.18.0.12", "198.18.0.20"};
  return c;
}

// ---- a factory of recording executors -------------------------------------------------------------

struct Sent {
  std::string host;  // the record's public address, else its private one ("hub" for the Hub)
  // The line as the server would get it. A step's Command field shows the other form, shown(), so
  // a test that looks for a leaked value has to look at both.
  std::string sent;
  // What goes to the command on standard input. Passwords and the lock's token are expected here
  // and nowhere in the line itself.
  std::string input;
  // The time limit given with the command. Exec::run fails the test when there is none, so a
  // recorded entry always holds the caller's own value.
  std::chrono::nanoseconds limit{};
};

// What the servers of a test answer and what the runner did with them.
struct Servers {
  // Guards the lists and counters below while the calls of a test run on several threads. The
  // answer, during and sideAnswer functions are called without it, so one that blocks doesn't hold
  // up the other thread's commands. Tests read the lists without it once their calls have returned
  // or their threads are joined.
  std::mutex mu;
  // The step commands of all connections in the order they were given, each recorded before it is
  // answered. A command whose connection is lost is therefore in the list too, which is how a test
  // sees that nothing was run twice.
  std::vector<Sent> runs;
  // Successful connections only; an unreachable host adds nothing. Close takes one off again for a
  // connection that carried nothing but side lines, so once a call has returned this is the number
  // of connections used for steps and must equal closed.
  int opened = 0;
  int closed = 0;
  std::vector<std::string> unreachable;  // hosts whose connection fails
  // the answer to a command; by default it succeeds with "ok\n"
  std::function<ssh::CommandResult(const Sent&)> answer = [](const Sent&) {
    // Tests that don't care about the output keep this answer. Tests that judge output replace the
    // whole function, so a replacement has to set the exit status itself.
    ssh::CommandResult r;
    r.output = "ok\n";
    r.exitStatus = 0;
    return r;
  };
  // Runs after the command was recorded and before its answer is made, with no lock held, so it
  // may sleep or wait for another thread. It isn't called for side lines or on a lost connection.
  std::function<void(const Sent&)> during;  // called while a command "runs"
  // hosts whose next connection is lost while its first command runs (each entry once)
  std::vector<std::string> losing;

  // The lines around the steps (the CM server's change lock, the look for running cluster
  // restarts): kept apart from `runs`, their connections apart from `opened`/`closed`.
  std::vector<Sent> side;
  // Counted when the connection closes, because only then is it certain that no step ran on it.
  int sideConnections = 0;
  // Status 0 with no output is enough for both side lines: the lock counts as taken and no cluster
  // restart as running. Tests that leave this alone therefore get straight to their steps.
  std::function<ssh::CommandResult(const Sent&)> sideAnswer = [](const Sent&) {
    ssh::CommandResult r;
    r.exitStatus = 0;
    return r;
  };
  // The names are looked for with a blank on both sides, as words of their own. The lines named
  // vorn-cluster-wait and vorn-cluster-pair don't match and so count as steps, which the restart
  // test relies on when it finds the wait in runs.
  static bool isSide(const std::string& sent) {
    return contains(sent, " vorn-change-lock ") || contains(sent, " vorn-cluster-check ");
  }

  // In the order asked for. Because none is taken, a test of the 60 second wait ends at once and
  // checks the length instead.
  std::vector<std::chrono::seconds> pauses;  // the pauses asked for, none taken

  // Stands in for connecting. The host name is settled first: "hub" by type, else the public
  // address, else the private one; the same name is then used in unreachable, losing and every
  // record. A refused connection gives the text "failed to dial: connection refused", the two
  // parts of the error joined.
  Result<std::unique_ptr<ssh::Executor>> open(const ServerConfig& s) {
    std::string host = s.Type == "hub" ? "hub" : (s.PublicIP.empty() ? s.PrivateIP : s.PublicIP);
    std::lock_guard<std::mutex> g(mu);
    for (const auto& u : unreachable)
      if (u == host) return fail(Error("failed to dial", Error("connection refused")));
    // Counted only after the look through the unreachable hosts, so a failed attempt leaves opened
    // and closed equal.
    ++opened;
    // The executor keeps a reference to this object and writes to it as late as Close, so a
    // Servers has to outlive every executor it hands out.
    return std::unique_ptr<ssh::Executor>(new Exec(*this, host));
  }

  // Builds what the code under test is given in place of the real world: a way to connect, the
  // backup password, a second way to connect that ignores its extra text, and the pause. The
  // functions hold a pointer to this object, so the Environment must not be used after it is gone;
  // the password is held by value.
  Environment env(std::string password = "Bk'p $w") {
    return {[this](const ServerConfig& s) { return open(s); },
            [password]() -> Result<std::string> { return password; },
            [this](const ServerConfig& s, const std::string&) { return open(s); },
            [this](std::chrono::seconds d) {
              // Pauses may be asked for by calls on several threads, so the list is written under
              // the same lock as the others.
              std::lock_guard<std::mutex> g(mu);
              pauses.push_back(d);
            }};
  }

  // One entry per command, not per connection, in the order the commands were given. Side lines
  // are left out because they never enter runs.
  std::vector<std::string> hosts() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (const auto& r : runs) out.push_back(r.host);
    return out;
  }

  // One connection as the code under test sees it. It records each line, sorts side lines from
  // steps, plays a lost link, and at its end checks that it was closed.
  struct Exec : ssh::Executor {
    Servers& s;
    std::string host;
    // Makes a second Close harmless: only the first one changes the counters.
    bool isClosed = false;
    Exec(Servers& servers, std::string h) : s(servers), host(std::move(h)) {}
    // Fails the running test if the code dropped an executor without closing it, even when the
    // test itself never looks at the counters.
    ~Exec() override { EXPECT_TRUE(isClosed) << "an executor for " << host << " was never closed"; }
    // What this connection carried so far. Close needs both: a connection that carried a step
    // counts as a step's even if a side line ran on it as well.
    bool ranSide = false, ranStep = false;
    Status Close() override {
      if (!isClosed) {
        isClosed = true;
        std::lock_guard<std::mutex> g(s.mu);
        // A connection with side lines alone is moved out of the count. For a call of nine steps
        // with the lock taken and released, opened goes up to 11 and comes back to 9, closed ends
        // at 9 and sideConnections at 2. A connection that ran nothing at all counts as a step's.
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
      // Holds for every command of every test, side lines included: without a limit a server that
      // doesn't answer would keep the caller waiting. The empty result only lets the test go on to
      // its end.
      if (!o.limit) {
        ADD_FAILURE() << "a command without a time limit";
        return {};
      }
      // The line has to come from a CommandLine, not from bare text in the options; bare text
      // fails the test without being recorded.
      if (o.bareText) {
        ADD_FAILURE() << "a command line not built by type";
        return {};
      }
      // A copy of everything, so the record stays good after the caller's line and input are gone.
      Sent run{host, line.sent(), std::string(o.input), *o.limit};
      // Side lines leave here, before the losing list and during are looked at. A host in losing
      // therefore loses its connection on its first step command and not while the lock is taken.
      if (isSide(run.sent)) {
        ranSide = true;
        {
          // The lock covers only the record. It must be free again before sideAnswer is called,
          // since that function may take its time.
          std::lock_guard<std::mutex> g(s.mu);
          s.side.push_back(run);
        }
        return s.sideAnswer(run);
      }
      ranStep = true;
      {
        std::lock_guard<std::mutex> g(s.mu);
        s.runs.push_back(run);
        // Takes one entry of losing for this connection. Two entries for the same host cost two
        // connections, one after the other; the test of the already lost state keeps a further
        // command on a dead connection from using up the entry meant for the next one.
        if (auto at = std::find(s.losing.begin(), s.losing.end(), host); at != s.losing.end() && !lost) {
          s.losing.erase(at);
          lost = true;
        }
      }
      // Once lost, the connection stays lost: later commands on it fail the same way and the
      // answer function is never asked.
      if (lost)
        return ssh::CommandResult::connectionError(Error("connection lost: Socket error: disconnected"));
      if (s.during) s.during(run);
      return s.answer(run);
    }
    Result<ssh::HostInfo> GetHostInfo() override { return ssh::HostInfo{}; }
    Status Test() override { return {}; }
    // Turns false with the loss, so a caller can tell a dead connection from a command that merely
    // failed.
    bool Alive() const override { return !lost; }
    bool lost = false;
  };
};

// A finished command with the given status. The outcome and the error keep their defaults even
// when the status isn't 0; use failedWith for a failure the way the executor reports it.
ssh::CommandResult answer(int status, std::string out) {
  ssh::CommandResult r;
  r.exitStatus = status;
  r.output = std::move(out);
  return r;
}

// A command that ran and ended with a failure status: outcome, status, both outputs and an error
// are set together, because the code under test reads them in different places. With status 3 the
// error reads "failed to run command: Process exited with status 3, stderr: " and then the error
// output.
ssh::CommandResult failedWith(int status, std::string out, std::string err) {
  ssh::CommandResult r;
  r.outcome = ssh::CommandResult::Outcome::Failed;
  r.exitStatus = status;
  r.errorOutput = err;
  r.output = out;  // what ExecuteWithTimeout gives back of a failed command
  r.error = Error("failed to run command",
                  Error(fmt::format("Process exited with status {}, stderr: {}", status, err)));
  return r;
}

// ---- records --------------------------------------------------------------------------------------

TEST(IPChangeRecords, StepResultJSONHasEveryKeyTheDurationAsANumberAndRFC3339Times) {
  StepResult r = StepResult::Start("1.2", "备份 CM config.ini", "CM");
  // Gives the step a duration that can be measured. The check further down wants more than 0.0015,
  // which is seconds: a little under the 2 ms slept here, so a value written in milliseconds or
  // cut to whole seconds would fail one of the two bounds.
  std::this_thread::sleep_for(2ms);
  r.Complete(true, "备份成功", "out");
  std::string text = vorn::json::encode(r);
  Json j = Json::parse(text);
  // The order of the keys is checked in the text, since the parsed object keeps its keys sorted
  // and has forgotten how they were written.
  EXPECT_LT(text.find("\"stepId\""), text.find("\"name\""));
  EXPECT_LT(text.find("\"output\""), text.find("\"error\""));
  EXPECT_LT(text.find("\"endTime\""), text.find("\"duration\""));
  EXPECT_EQ(j["error"], "") << "error is always written";
  ASSERT_TRUE(j["duration"].is_number_float()) << text;
  EXPECT_GT(j["duration"].get<double>(), 0.0015);
  EXPECT_LT(j["duration"].get<double>(), 5.0);
  // Date and time with an optional fraction of one to nine digits, then either Z or an offset with
  // a colon. The offset is left open because it depends on the zone the test runs in.
  EXPECT_TRUE(std::regex_match(j["startTime"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")))
      << j["startTime"];
  // the times read back as written
  auto back = vorn::json::decode<StepResult>(j);
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the two texts checks every field at once, the fraction of the times and the digits
  // of the duration included.
  EXPECT_EQ(vorn::json::encode(*back), text);
}

// Complete without an error must not wipe one that was set before, while a given error replaces
// it. The replaced text is the whole chain, outer part first: "wrapped: cause".
TEST(IPChangeRecords, CompleteKeepsTheErrorWhenNoneIsGiven) {
  StepResult r = StepResult::Start("x");
  r.Error = "earlier";
  r.Complete(false, "m", "");
  EXPECT_EQ(r.Error, "earlier");
  r.Complete(false, "m", "", Error("wrapped", Error("cause")));
  EXPECT_EQ(r.Error, "wrapped: cause");
}

TEST(IPChangeRecords, ResultRecordsLeaveOutAnEmptyErrorAndTheConfigReadsThePagesKeys) {
  // Here an empty error is left out, unlike in a StepResult, which always writes the key. The
  // texts are compared whole, so the order of the keys counts too.
  EXPECT_EQ(vorn::json::encode(DNSCheckResult{"cm.example", "1.2.3.4", "1.2.3.4", true, ""}),
            R"({"domain":"cm.example","expectedIp":"1.2.3.4","resolvedIp":"1.2.3.4","match":true})");
  EXPECT_EQ(vorn::json::encode(IPSwitchResult{"SBC", "a", "b", false, "m", "e"}),
            R"({"server":"SBC","oldIp":"a","newIp":"b","success":false,"message":"m","error":"e"})");
  // Leaves out the SBC's and the Proxy's records and most fields of the others: keys that are
  // missing don't make the parse fail. The jump host is a record inside the Hub's.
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
  // Each row changes one thing in an otherwise good configuration and names the field the refusal
  // must start with. Keeping an address (new equals old on the same server) is accepted; taking
  // over another server's old address is not.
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
         // Both new addresses are some other server's old one, and the SBC's is the one named.
         // Replacements run one after the other on the same file, so a swap would undo itself: the
         // first turns the old Proxy address into the old SBC one, and the second would then turn
         // that, together with the real ones, into the old Proxy address.
         c.NewIPs.SBC = c.OldIPs.Proxy;
         c.NewIPs.Proxy = c.OldIPs.SBC;
       },
       "newIPs.sbc"},
      {"new CM is the old SBC", [](IPChangeConfig& c) { c.NewIPs.CM = c.OldIPs.SBC; }, "newIPs.cm"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so no change carries over into the next case.
    IPChangeConfig config = goodConfig();
    c.change(config);
    auto st = checkConfig(config);
    if (std::string(c.field).empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.error().text();
      continue;
    }
    // ASSERT and not EXPECT: the next check reads the error, which exists only when the
    // configuration was refused.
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
  // The new SBC address is the old Proxy's, one of the crossings the check refuses. Every call
  // below must find it before it does anything else.
  config.NewIPs.SBC = config.OldIPs.Proxy;
  // Whole phases and single steps side by side; a single result is wrapped in braces so that the
  // loop can treat both alike.
  std::vector<std::vector<StepResult>> runs = {
      ExecuteAllBackups(config, env),           StopCMServices(config, env),
      StopClusterServices(config, env),         RestoreWatchdog(config, env),
      {ExecuteBackupStep("1.2", config, env)},  {ExecuteServiceStep("3.2.1", config, env)},
      {ExecuteWatchdogStep("7.1", config, env)}};
  // A refused phase still answers with one result for each of its steps, so a page can show the
  // reason at every row.
  EXPECT_EQ(runs[0].size(), 8u);
  EXPECT_EQ(runs[1].size(), 2u);
  EXPECT_EQ(runs[2].size(), 9u);
  EXPECT_EQ(runs[3].size(), 4u);
  for (const auto& list : runs) {
    for (const auto& r : list) {
      EXPECT_FALSE(r.Success) << r.StepID;
      EXPECT_EQ(r.Message, "配置无效") << r.StepID;
      EXPECT_TRUE(r.Error.starts_with("invalid IP change configuration: newIPs.sbc: ")) << r.Error;
      // No command is shown, since none was built from the refused addresses.
      EXPECT_TRUE(r.Command.empty());
    }
  }
  EXPECT_EQ(servers.opened, 0);
  EXPECT_TRUE(servers.runs.empty());
}

// ---- the runner ------------------------------------------------------------------------------------

TEST(IPChangeRunner, UnknownIdentifiersRunNothingOnlyBackupsCarryAnError) {
  Servers servers;
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();
  // For each kind of step the identifiers that must not be found: those of another phase, a
  // group's number in place of a step's, numbers past the last one, and a right number with a
  // blank before or after it. The error flag marks the one kind that also fills in Error.
  struct Case {
    std::function<StepResult(std::string_view)> run;
    std::vector<const char*> ids;
    bool error;
  } cases[] = {
      {[&](std::string_view id) { return ExecuteBackupStep(id, config, env); },
       {"1.9", "2.1", " 1.1", "1.1 ", "1.10", "4.1", ""},
       true},
      {[&](std::string_view id) { return ExecuteServiceStep(id, config, env); },
       {"3.1.3", "3.2.10", "3.2", "7.1"},
       false},
      {[&](std::string_view id) { return ExecuteWatchdogStep(id, config, env); },
       {"3.1.2", "7.5", "7"},
       false},
  };
  for (const auto& c : cases) {
    for (const char* id : c.ids) {
      StepResult r = c.run(id);
      EXPECT_EQ(r.StepID, id);
      EXPECT_FALSE(r.Success);
      EXPECT_EQ(r.Message, "步骤不存在");
      // For backups the identifier is repeated as it came, for instance "invalid step ID: 1.9";
      // service and watchdog steps leave the error empty and say it in the message alone.
      EXPECT_EQ(r.Error, c.error ? std::string("invalid step ID: ") + id : "") << id;
      EXPECT_TRUE(r.Name.empty() && r.Server.empty() && r.Command.empty() && r.Output.empty()) << id;
      EXPECT_GE(r.Duration.value, 0.0);
      EXPECT_LT(r.Duration.value, 1.0);
      // Even a result for a step that doesn't exist carries real start and end times, with the end
      // not before the start.
      EXPECT_NE(r.StartTime.at, Clock::time_point{});
      EXPECT_GE(r.EndTime.at, r.StartTime.at);
    }
  }
  EXPECT_EQ(servers.opened, 0);
  // The text after the check is built only when the check fails, and then the list has a first
  // entry; with an empty list front() is never called.
  EXPECT_TRUE(servers.side.empty()) << "an unknown step took the change lock on CM: "
                                    << servers.side.front().sent;
}

TEST(IPChangeRunner, EachStepReachesItsServerAndATableGoesOnPastAnUnreachableOne) {
  Servers servers;
  // Only connecting fails, so the three Proxy steps get a result but leave no trace in runs.
  servers.unreachable = {"198.51.100.12"};  // the Proxy
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();

  auto cluster = StopClusterServices(config, env);
  ASSERT_EQ(cluster.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    const auto& r = cluster[i];
    EXPECT_EQ(r.StepID, fmt::format("3.2.{}", i + 1));
    // The nine rows are three per server: 0 to 2 the SBC, 3 to 5 the Proxy, 6 to 8 the Hub.
    bool proxy = i >= 3 && i <= 5;
    EXPECT_EQ(r.Server, i < 3 ? "SBC" : proxy ? "Proxy" : "Hub");
    EXPECT_EQ(r.Success, !proxy) << r.StepID;
    EXPECT_EQ(r.Message, proxy ? "SSH 连接失败" : "执行完成") << r.StepID;
    EXPECT_EQ(r.Error, proxy ? "failed to dial: connection refused" : "") << r.StepID;
    // A step that never reached its server still shows the command it would have run.
    EXPECT_FALSE(r.Command.empty());
  }
  // Six commands for nine steps, and the Hub's come after the Proxy's failed ones: the table went
  // on.
  EXPECT_EQ(servers.hosts(), (std::vector<std::string>{"198.51.100.11", "198.51.100.11", "198.51.100.11",
                                                       "hub", "hub", "hub"}));

  // Clears the commands only. The connection counters keep counting, which is why the sum checked
  // below is 6 for the first table and 7 for the second.
  servers.runs.clear();
  auto backups = ExecuteAllBackups(config, env);
  ASSERT_EQ(backups.size(), 8u);
  EXPECT_EQ(backups[3].Message, "SSH 连接失败");  // 1.4 on the Proxy
  // The steps 1.1 to 1.8 without 1.4: two on the CM, one on the SBC, then four more on the CM.
  EXPECT_EQ(servers.hosts(),
            (std::vector<std::string>{"198.51.100.10", "198.51.100.10", "198.51.100.11", "198.51.100.10",
                                      "198.51.100.10", "198.51.100.10", "198.51.100.10"}));
  // one connection per step, every one closed; a generous limit on every command
  EXPECT_EQ(servers.opened, 6 + 7);
  EXPECT_EQ(servers.closed, servers.opened);
  for (const auto& run : servers.runs) EXPECT_GE(run.limit, std::chrono::nanoseconds(1min)) << run.sent;
}

TEST(IPChangeRunner, StrictStepsFailOnAFailedCommandTolerantOnesShowHowItEnded) {
  Servers servers;
  // The same failing answer for strict and tolerant steps, so the difference in the results comes
  // from the kind of step alone.
  servers.answer = [](const Sent&) { return failedWith(3, "partial\n", "cp: cannot stat 'x'\n"); };
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();

  StepResult backup = ExecuteBackupStep("1.2", config, env);
  EXPECT_FALSE(backup.Success);
  EXPECT_EQ(backup.Message, "备份失败");
  // The two outputs are joined, standard output first, then the error output.
  EXPECT_EQ(backup.Output, "partial\ncp: cannot stat 'x'\n");
  EXPECT_TRUE(contains(backup.Error, "Process exited with status 3")) << backup.Error;

  for (const StepResult& r :
       {ExecuteServiceStep("3.1.1", config, env), ExecuteWatchdogStep("7.3", config, env)}) {
    // A tolerant step counts as done although its command failed. Its Error stays empty, and the
    // status is put at the end of the output, where a strict step has none because its Error
    // already names it.
    EXPECT_TRUE(r.Success) << r.StepID;
    EXPECT_EQ(r.Message, r.StepID == "7.3" ? "守护进程恢复完成" : "执行完成");
    EXPECT_EQ(r.Error, "");
    EXPECT_EQ(r.Output, "partial\ncp: cannot stat 'x'\n(exit status 3)") << r.StepID;
  }

  // a tolerant line prints how its command ended: a failure is logged, the step still done
  servers.answer = [](const Sent&) {
    // The line as a whole ends with status 0 and reports the failure only in its last line of
    // output. The runner has to read that line to know that something went wrong.
    ssh::CommandResult r;
    r.output = "mv: cannot stat 'x.bak'\n(exit status 1)\n";
    r.exitStatus = 0;
    return r;
  };
  {
    // Collects the log from here to the end of the block, so that only this one step's messages
    // are searched.
    LogCapture log;
    StepResult r = ExecuteWatchdogStep("7.1", config, env);
    EXPECT_TRUE(r.Success);
    EXPECT_EQ(r.Output, "mv: cannot stat 'x.bak'\n(exit status 1)\n");
    EXPECT_EQ(r.Error, "");
    EXPECT_TRUE(
        contains(log.text(), "[守护进程] 执行完成（有错误但继续）: exit status 1, 输出: mv: cannot stat"))
        << log.text();
    EXPECT_FALSE(contains(log.text(), "[守护进程] 执行成功"));
  }
  // The status is read only from a closing "(exit status N)": a line feed may follow, other text
  // may not. A reported 0 is a value of its own and differs from no report at all.
  EXPECT_EQ(reportedExitStatus("watchdog enabled\n(exit status 0)\n"), 0);
  EXPECT_EQ(reportedExitStatus("(exit status 127)"), 127);
  EXPECT_EQ(reportedExitStatus("(exit status 1) and more"), std::nullopt);
  EXPECT_EQ(reportedExitStatus("no status"), std::nullopt);

  servers.answer = [](const Sent&) {
    ssh::CommandResult r;
    r.outcome = ssh::CommandResult::Outcome::TimedOut;
    r.error = Error("command timeout after 5m0s");
    return r;
  };
  // A tolerant step that ran out of time and printed nothing shows the error in brackets as its
  // output.
  EXPECT_EQ(ExecuteServiceStep("3.2.2", config, env).Output, "(command timeout after 5m0s)");

  // the link lost while the command ran: not done, whatever the kind, and not run again
  servers.answer = [](const Sent&) {
    ssh::CommandResult r = ssh::CommandResult::connectionError(
        Error("failed to run command", Error("connection lost: Socket error: disconnected")));
    // What the command had printed before the link went. The step must show this part, because
    // it's all that is known of how far the command got.
    r.outputSoFar = "stopping\n";
    return r;
  };
  // Cleared so that the size checked below is exactly the two steps' commands: one each, no second
  // try. A command that may already have run must not be run again blindly.
  servers.runs.clear();
  StepResult stop = ExecuteServiceStep("3.2.2", config, env);
  StepResult copy = ExecuteBackupStep("1.2", config, env);
  EXPECT_EQ(servers.runs.size(), 2u) << "each ran once";
  for (const StepResult* r : {&stop, &copy}) {
    EXPECT_FALSE(r->Success) << r->StepID;
    EXPECT_TRUE(contains(r->Error, "the connection was lost while the command ran")) << r->Error;
    EXPECT_EQ(r->Output, "stopping\n");
  }
  // The loss is named in each step's Error; the message depends on the kind: a service step speaks
  // of the connection, a backup of the failed backup.
  EXPECT_EQ(stop.Message, "SSH 连接失败");
  EXPECT_EQ(copy.Message, "备份失败");
  EXPECT_EQ(servers.closed, servers.opened);
}

TEST(IPChangeRunner, TheCMGuardIsPutOutOfActionBeforeDMServerStopsResultsInTableOrder) {
  Servers servers;
  Environment env = servers.env();
  auto results = StopCMServices(goodConfig(), env);
  ASSERT_EQ(results.size(), 2u);
  // The results come back in the order of the table although the steps ran the other way round, so
  // a reader can't tell the run order from the list; the recorded commands and the times show it.
  EXPECT_EQ(results[0].StepID, "3.1.1");
  EXPECT_EQ(results[1].StepID, "3.1.2");
  ASSERT_EQ(servers.runs.size(), 2u);
  EXPECT_TRUE(contains(servers.runs[0].sent, "services_guard.sh.bak")) << servers.runs[0].sent;
  EXPECT_TRUE(servers.runs[1].sent.starts_with("sudo /etc/init.d/dm_server stop")) << servers.runs[1].sent;
  // Step 3.1.2 had ended before 3.1.1 began. Comparing the end of one with the start of the other
  // also rules out that the two overlapped.
  EXPECT_LE(results[1].EndTime.at, results[0].StartTime.at) << "3.1.2 ran first";
}

TEST(IPChangeRunner, TheHubIsReachedThroughItsOwnRecordAndAnyOtherKindMeansCM) {
  IPChangeConfig config = goodConfig();
  // Addresses are compared, not contents: the function has to give back the record inside the
  // configuration, not a copy.
  EXPECT_EQ(&selectServer(config, "Hub"), &config.HubServer);
  EXPECT_EQ(&selectServer(config, "SBC"), &config.SBCServer);
  EXPECT_EQ(&selectServer(config, "Proxy"), &config.ProxyServer);
  // The name is matched exactly, upper and lower case included, so "hub" and "PROXY" don't find
  // their servers and fall back to the CM like an empty name.
  for (const char* other : {"CM", "", "sbc", "hub", "PROXY"})
    EXPECT_EQ(&selectServer(config, other), &config.CMServer);
}

TEST(IPChangeBackups, TheDumpsPasswordTravelsOnStandardInputAndAnEmptyOneIsRefused) {
  Servers servers;
  // Holds a single quote, a blank and a dollar sign, which a shell treats specially, so a password
  // put on a command line would show up as broken or changed text.
  const std::string password = "Bk'p $w";
  // a server that echoes the password must not make it shown either
  servers.answer = [&](const Sent&) { return failedWith(2, "", "denied for " + password + "\n"); };
  Environment env = servers.env(password);
  LogCapture log;
  StepResult r = ExecuteBackupStep("1.8", goodConfig(), env);
  ASSERT_EQ(servers.runs.size(), 1u);
  const Sent& run = servers.runs[0];
  EXPECT_FALSE(contains(run.sent, password));
  // A shell-quoted password would be split at its single quote and wouldn't match the whole text.
  // Its first two letters would still be there, so they are looked for as well.
  EXPECT_FALSE(contains(run.sent, "Bk"));
  EXPECT_TRUE(contains(run.sent, "/qvdata/server/cmenv/mysql/bin/mysqldump")) << run.sent;
  EXPECT_TRUE(contains(run.sent, "--defaults-extra-file=/dev/stdin")) << run.sent;
  // The password reaches the client as an option file on standard input. Within the double quotes
  // of that file the single quote, the blank and the dollar stand as they are.
  EXPECT_TRUE(contains(run.input,
                       "[client]\nuser=\"cm_user\"\npassword=\"Bk'p $w\"\ndefault-character-set=utf8mb4\n"))
      << run.input;
  EXPECT_EQ(r.Message, "备份失败");
  // All the places a user or a log reader can see: the shown command, the output, the error and
  // the log.
  for (const std::string& shown : {r.Command, r.Output, r.Error, log.text()})
    EXPECT_FALSE(contains(shown, password)) << shown;
  // The output is kept with the password masked, not dropped, so the server's reason can still be
  // read.
  EXPECT_TRUE(contains(r.Output, "denied for ***")) << r.Output;

  Servers none;
  // With an empty backup password the step fails before connecting, and a server of its own shows
  // that nothing was opened.
  StepResult refused = ExecuteBackupStep("1.8", goodConfig(), none.env(""));
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "备份失败");
  EXPECT_TRUE(contains(refused.Error, "backup password is not set")) << refused.Error;
  EXPECT_EQ(none.opened, 0);
}

TEST(IPChangeBackups, EveryStepWritesIntoThisCallsSetAndOneCallUsesOneSet) {
  Servers servers;
  Environment env = servers.env();
  ExecuteAllBackups(goodConfig(), env);
  ASSERT_EQ(servers.runs.size(), 8u);
  // The name of a set: eight digits, T, six digits, a dot, three digits and Z. The milliseconds
  // tell apart two calls made within the same second.
  std::regex set(R"(/var/backups/vorn-ipchange/\d{8}T\d{6}\.\d{3}Z)");
  std::smatch first;
  // The name found in the first command becomes the one that all eight must hold: a set made anew
  // for each step would differ from it.
  ASSERT_TRUE(std::regex_search(servers.runs[0].sent, first, set)) << servers.runs[0].sent;
  for (const auto& run : servers.runs) {
    EXPECT_TRUE(run.sent.starts_with("sudo bash -c ")) << run.sent;
    EXPECT_TRUE(contains(run.sent, first.str())) << run.sent;
  }
}

// ---- the change lock --------------------------------------------------------------------------------

TEST(IPChangeLock, ChangingCallsOnOneClusterNeverInterleaveOnTwoTheyRunSideBySide) {
  // Same CM: every command of one call comes before every command of the other.
  {
    Servers servers;
    // Each command takes a little while, which gives the other thread time to slip a command in
    // between if nothing holds it back.
    servers.during = [](const Sent&) { std::this_thread::sleep_for(5ms); };
    Environment env = servers.env();
    IPChangeConfig config = goodConfig();
    std::thread a([&] { StopClusterServices(config, env); });
    std::thread b([&] { RestoreWatchdog(config, env); });
    a.join();
    b.join();
    // All commands of both calls: nine stops and four watchdog steps.
    ASSERT_EQ(servers.runs.size(), 13u);
    // Tells the two calls apart by their text: the lines of the stop phase hold "disable" or
    // "stop", those of the restore neither.
    auto isStop = [](const Sent& r) { return contains(r.sent, "disable") || contains(r.sent, "stop"); };
    // Counts how often neighbours in the list belong to different calls. Either call may win the
    // lock, but one after the other gives a single change, such as nine stops followed by four
    // restores; any mixing gives more.
    int switches = 0;
    for (size_t i = 1; i < servers.runs.size(); ++i)
      switches += isStop(servers.runs[i]) != isStop(servers.runs[i - 1]);
    EXPECT_EQ(switches, 1) << "the two calls interleaved";
  }
  // Two clusters: the first call's command waits until the other call runs a command.
  {
    Servers servers;
    // The test's own lock, not the one in Servers. The during function waits on it while the other
    // call still has to record its command.
    std::mutex mu;
    std::condition_variable cv;
    bool otherRan = false;
    bool waited = false;
    // The second cluster's command reports that it ran; the first one's waits for that report. The
    // wait gives the lock back while it sleeps, so the other thread can get in.
    servers.during = [&](const Sent& run) {
      std::unique_lock<std::mutex> l(mu);
      if (run.host == "198.51.100.40") {
        otherRan = true;
        cv.notify_all();
      } else if (!waited) {
        // True only if the other call's command ran while this one was still running. Were the two
        // calls taken one after the other, the wait would end after 10 seconds with false and the
        // test would fail instead of hanging.
        waited = cv.wait_for(l, 10s, [&] { return otherRan; });
      }
    };
    Environment env = servers.env();
    IPChangeConfig one = goodConfig();
    // Differs from the first only in the CM's public address. That alone makes it another cluster
    // for the lock.
    IPChangeConfig two = goodConfig("198.51.100.40");
    std::thread a([&] { ExecuteServiceStep("3.1.1", one, env); });
    // Gives the first call a head start so that it is normally waiting when the second begins. The
    // result doesn't depend on it: if the second ran first, the wait finds the report already
    // there.
    std::this_thread::sleep_for(50ms);
    std::thread b([&] { ExecuteServiceStep("3.1.1", two, env); });
    a.join();
    b.join();
    EXPECT_TRUE(waited) << "a call on another cluster was held up";
  }
}

TEST(IPChangeLock, TheCMServersLockIsTakenAroundEachCallAndAHeldOneRefusesNamingItsHolder) {
  testing::IsolatedHome home("vorn-lock-home");  // the workstation's id is kept in its settings
  Servers servers;
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();

  // taken on the CM server before the first step, released after the last, by this call's token
  auto results = StopClusterServices(config, env);
  ASSERT_EQ(results.size(), 9u);
  // One taking and one release for nine steps: the lock spans the whole call, not the single step.
  ASSERT_EQ(servers.side.size(), 2u);
  const Sent& take = servers.side[0];
  const Sent& release = servers.side[1];
  EXPECT_EQ(take.host, "198.51.100.10");
  EXPECT_EQ(release.host, "198.51.100.10");
  std::smatch token;
  // the token and the holder's lines on standard input, none on the command line
  ASSERT_TRUE(std::regex_search(take.input, token, std::regex("token=[0-9a-f]{24}"))) << take.input;
  // The release sends the same token as its first line, so the server can tell whose lock it is
  // asked to remove.
  EXPECT_TRUE(release.input.starts_with(token.str() + "\n")) << release.input;
  EXPECT_FALSE(contains(take.sent, token.str()) || contains(release.sent, token.str())) << take.sent;
  // The lock's folder is the last word of the line. The tests that run these lines on this machine
  // rely on that to put in a folder of their own.
  EXPECT_TRUE(take.sent.ends_with(" /run/vorn")) << take.sent;
  EXPECT_TRUE(contains(take.input, fmt::format("\npid={}\n", ::getpid()))) << take.input;
  EXPECT_TRUE(contains(take.input, "\nworkstation=" + workstationId() + "\n")) << take.input;
  EXPECT_TRUE(contains(take.input, "\noperation=[停止服务] 3.2.1 3.2.2")) << take.input;
  // Taking and releasing each use a connection of their own, apart from the nine of the steps.
  EXPECT_EQ(servers.sideConnections, 2);
  EXPECT_EQ(servers.opened, servers.closed);

  // held by another program: every step refused with the holder, nothing runs, nothing released
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The holder's lines as the server prints them with status 75, and what the refusal must say of
  // them. Ages are worded by size: 95 reads as 95 seconds, 4000 as 66 minutes (66 times 60 is
  // 3960), 7300 as 2 hours and 1 minute (7200 and 100 seconds left). A process is looked up only
  // when the workstation's id is this one's; started=1 with this test's own process id shows that
  // a running process with another start time counts as gone.
  struct Case {
    std::string what, holder;
    std::vector<std::string> says;
  } cases[] = {
      {"another workstation",
       "token=abc\nhost=desk-7\nuser=li\npid=4711\noperation=[备份] "
       "1.8\nsince=2026-03-01T10:00:00+08:00\nage=95\n",
       {"工作站 desk-7", "用户 li", "进程 4711", "操作 [备份] 1.8", "开始于 2026-03-01T10:00:00+08:00",
        "已持有 95 秒", "sudo rm -rf /run/vorn/ipchange.lock"}},
      {"a program of this workstation that died",
       fmt::format("token=abc\nhost=desk-7\nworkstation={}\nuser=li\npid=999999999\noperation=[重启服务] "
                   "5.6\nsince=x\nage=7300\n",
                   workstationId()),
       {"进程 999999999", "已持有 2 小时 1 分钟", "该进程在本工作站上已不存在"}},
      {"a process of this workstation whose id another process took since",
       fmt::format("token=abc\nhost=desk-7\nworkstation={}\nuser=li\npid={}\nstarted=1\noperation=o\n"
                   "since=x\nage=30\n",
                   workstationId(), ::getpid()),
       {"该进程在本工作站上已不存在"}},
      {"another workstation of the same host name",
       fmt::format("token=abc\nhost={}\nworkstation=0123456789abcdef\nuser=li\npid=999999999\noperation=o\n"
                   "since=x\nage=30\n",
                   host),
       {"进程 999999999", "已持有 30 秒"}},
      {"an old lock elsewhere",
       "token=abc\nhost=desk-7\nuser=li\npid=1\noperation=o\nsince=x\nage=4000\n",
       {"已持有 66 分钟", "可能是程序异常退出后残留的锁"}},
      {"a lock folder whose holder file is not written yet", "age=0\n", {"工作站 ?", "已持有 0 秒"}},
  };
  for (const auto& c : cases) {
    servers.runs.clear();
    servers.side.clear();
    // Each side line gets the refusal, so a release sent by mistake would show up in the count
    // below.
    servers.sideAnswer = [&](const Sent&) { return failedWith(75, "", c.holder); };
    // A whole phase, a single restart step and a configuration update: the refusal is the same for
    // each kind of call, and every step of the phase repeats it.
    for (const auto& r : {StopClusterServices(config, env),
                          {ExecuteRestartStep("5.1", config, env)},
                          {ExecuteConfigUpdate("4.1", config, env)}}) {
      for (const auto& step : r) {
        EXPECT_FALSE(step.Success) << c.what;
        EXPECT_EQ(step.Message, "变更锁被占用") << c.what;
        EXPECT_EQ(step.Command, "");
        for (const auto& part : c.says)
          EXPECT_TRUE(contains(step.Error, part)) << c.what << ": " << step.Error;
        // Saying that the process no longer exists on this workstation would invite the user to
        // remove a lock that another machine still holds.
        if (c.what == "another workstation of the same host name") {
          EXPECT_FALSE(contains(step.Error, "本工作站")) << "a shared host name is not this workstation";
        }
      }
    }
    EXPECT_TRUE(servers.runs.empty()) << c.what;
    // Three calls, three tries. A call that was refused doesn't own the lock and must not send a
    // release for it.
    EXPECT_EQ(servers.side.size(), 3u) << c.what << ": one try per call, no release";
  }

  // the lock's answer lost (cancelled, out of time): nothing runs, and the lock the server may have
  // taken before the answer was lost is released by the same token
  for (const char* lost : {"操作已取消", "command timed out after 30s"}) {
    servers.runs.clear();
    servers.side.clear();
    // Only the release line holds the word "released", so it is answered normally; the taking gets
    // an error and no verdict from the server.
    servers.sideAnswer = [&](const Sent& s) {
      if (contains(s.sent, "released")) return answer(0, "released\n");
      ssh::CommandResult r;
      r.error = Error(lost);
      return r;
    };
    // Step 5.6 is only a pause and needs no server, yet it takes the lock like the others and
    // isn't done without it.
    StepResult step = ExecuteRestartStep("5.6", config, env);
    EXPECT_FALSE(step.Success) << lost;
    // The cause is appended as it came, so a cancelled call and one out of time can be told apart.
    EXPECT_EQ(step.Error, std::string("cannot take the cluster's change lock on the CM server: ") + lost);
    EXPECT_TRUE(servers.runs.empty()) << lost;
    ASSERT_EQ(servers.side.size(), 2u) << lost << ": the try, then its release";
    // The token is read again from this try, because each call makes its own, and then compared
    // with the one the release sends.
    ASSERT_TRUE(std::regex_search(servers.side[0].input, token, std::regex("token=[0-9a-f]{24}")));
    EXPECT_TRUE(contains(servers.side[1].sent, "released")) << servers.side[1].sent;
    EXPECT_TRUE(servers.side[1].input.starts_with(token.str() + "\n")) << servers.side[1].input;
  }

  // the CM server out of reach: nothing can be sure of the lock, nothing runs
  servers.sideAnswer = [](const Sent&) { return answer(0, "acquired\n"); };
  // Only the CM is out of reach. The other servers would answer, but without the lock none of them
  // may be touched.
  servers.unreachable = {"198.51.100.10"};
  for (const auto& step : RestoreWatchdog(config, env)) {
    EXPECT_EQ(step.Message, "SSH 连接失败");
    EXPECT_TRUE(step.Error.starts_with("cannot take the cluster's change lock on the CM server: "))
        << step.Error;
  }
  EXPECT_TRUE(servers.runs.empty());
}

TEST(IPChangeWatchdog, TheRestoreWaitsForNoClusterRestartAndSaysWhichStillRuns) {
  Servers servers;
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();
  // Answers the look at the Proxy with a running restart: the numbers are the process and the
  // seconds it has run. All other side lines, the lock's among them, get an empty success.
  servers.sideAnswer = [](const Sent& run) {
    if (contains(run.sent, "vorn-cluster-check") && run.host == "198.51.100.12")
      return answer(0, "running 4242 37\n");
    return answer(0, "");
  };
  std::vector<StepResult> refused = RestoreWatchdog(config, env);
  // The single step makes the same look as the whole phase, so the list now holds four results and
  // one more.
  refused.push_back(ExecuteWatchdogStep("7.3", config, env));
  ASSERT_EQ(refused.size(), 5u);
  for (const auto& r : refused) {
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, "守护进程未恢复");
    EXPECT_TRUE(contains(
        r.Error, "集群重启仍在进行中：Proxy 的集群重启（/tmp/proxy_restart.log，进程 4242，已运行 37 秒）"))
        << r.Error;
    EXPECT_FALSE(contains(r.Error, "SBC 的")) << r.Error;
  }
  EXPECT_TRUE(servers.runs.empty()) << "no watchdog was enabled";
  // Which servers were looked at, and for which restart, told by the log's prefix in the line. The
  // locks' own lines are left out.
  std::vector<std::string> checked;
  for (const auto& s : servers.side)
    if (contains(s.sent, "vorn-cluster-check"))
      checked.push_back(s.host + " " + (contains(s.sent, "sbc_") ? "sbc" : "proxy"));
  // Two calls, each looking at the SBC and then the Proxy: one look per call and server, not one
  // per step.
  EXPECT_EQ(checked, (std::vector<std::string>{"198.51.100.11 sbc", "198.51.100.12 proxy",
                                               "198.51.100.11 sbc", "198.51.100.12 proxy"}));

  // once they have ended, the four steps run
  servers.sideAnswer = [](const Sent&) { return answer(0, ""); };
  auto restored = RestoreWatchdog(config, env);
  for (const auto& r : restored) EXPECT_EQ(r.Message, "守护进程恢复完成");
  EXPECT_EQ(servers.runs.size(), 4u);
}

// ---- discovery texts --------------------------------------------------------------------------------

TEST(IPChangeDiscovery, ClusterNamesFromAListing) {
  // One name per line, with blanks around it cut off and empty lines left out. A bare "ls:" gives
  // no name, while a line that goes on after the colon is kept whole.
  struct Case {
    const char* listing;
    std::vector<std::string> names;
  } cases[] = {
      {"lab-r1\n", {"lab-r1"}},
      {"\n\n  lab-r1  \n\tlab-r2\n\n", {"lab-r1", "lab-r2"}},
      {"ls:\n", {}},
      {"ls: cannot access\n", {"ls: cannot access"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(clusterNamesFromListing(c.listing), c.names) << c.listing;
}

TEST(IPChangeDiscovery, TheOperatorsClusterNameIsTakenAsItIsAndMustNameOneFolder) {
  Servers servers;
  Environment env = servers.env();
  IPChangeConfig c = goodConfig();
  // With a name given by the operator, the folder on the server isn't listed at all.
  c.ClusterName = "lab-r1";
  auto name = clusterNameFor(c, env);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(*name, "lab-r1");
  // Names that would not stay one folder: a slash leads elsewhere, the dots mean the folder itself
  // or the one above, a leading dash would be read as an option, and a line break would split the
  // name in two.
  for (const char* bad : {"../etc", "a/b", ".", "..", "-rf", "x\ny"}) {
    c.ClusterName = bad;
    auto refused = clusterNameFor(c, env);
    ASSERT_FALSE(refused) << bad;
    EXPECT_TRUE(refused.error().text().starts_with("invalid cluster name ")) << refused.error().text();
  }
  EXPECT_EQ(servers.opened, 0) << "the operator's name needs no look on the server";
}

}  // namespace
}  // namespace vorn::ipchange

// ---- the second half: files, statements, switch, restart, validation ------------------------------

namespace vorn::ipchange {
namespace {

// Runs a built line on this machine (as root, like the servers' sudo).
testing::ExecOutput runHere(const CommandLine& line) {
  // The line really runs and changes files, so the steps given to it must point into the test's
  // own temporary folder.
  return testing::runLocal(line.sent());
}

// Reads all bytes as they are, line breaks and zero bytes included. A file that can't be opened
// reads as empty.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(IPChangeConfigFiles, AnOldAddressIsReplacedOnlyWhereItStandsAsAWholeAddress) {
  testing::TempDir tmp("vorn-subst");
  const std::string dir = tmp.path;
  // Each text is rewritten and its replacements counted. A digit directly before or after the
  // address, or a dot that joins it to more of a number or word, means it isn't the whole address:
  // the second and the last row stay as they are. A dot that merely ends the text after an address
  // doesn't count as joining, so the third row has 3. The dots match only dots, so the form
  // written with x stays.
  struct Case {
    std::string before, after;
    int count;
  } cases[] = {
      {"public_ip=198.51.100.11 #ip\n", "public_ip=198.51.100.21 #ip\n", 1},
      {"backup=198.51.100.110\nnet=198.51.100.11.5\nx=1198.51.100.11\n",
       "backup=198.51.100.110\nnet=198.51.100.11.5\nx=1198.51.100.11\n", 0},
      {"198.51.100.11,198.51.100.11 198.51.100.11.\n", "198.51.100.21,198.51.100.21 198.51.100.21.\n", 3},
      {"listen 198.51.100.11:80; a=198x51x100x11\n", "listen 198.51.100.21:80; a=198x51x100x11\n", 1},
      {"no address here", "no address here", 0},
      {"198.51.100.11", "198.51.100.21", 1},
      {"x.198.51.100.11,198.51.100.1,198.51.100.111.2", "x.198.51.100.11,198.51.100.1,198.51.100.111.2", 0},
  };
  for (const auto& c : cases) {
    // The step is given the link and the contents are read from the file behind it, so each case
    // also shows that the edit goes through the link.
    std::string file = dir + "/real.ini", link = dir + "/config.ini";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.before;
    // The link of the round before has to go first, since creating one under a name that exists
    // fails.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(file, link);
    // The fields in order: identifier, name, server, file, old value, new value; the last is left
    // empty.
    ConfigUpdateStep step{"4.3.1", "n", "SBC", link, "198.51.100.11", "198.51.100.21", ""};
    // the preview counts by the same rule and writes nothing
    const ConfigUpdateStep* pairs[] = {&step};
    // Runs before the change, while the file still holds the old text; the count it gives is then
    // compared with what the real edit reports.
    testing::ExecOutput preview = runHere(*substitutionPreview(link, pairs));
    EXPECT_EQ(preview.status, 0) << preview.output;
    EXPECT_TRUE(preview.output.starts_with(fmt::format("@ {}\n", c.count))) << c.before << preview.output;
    EXPECT_EQ(readAll(file), c.before);
    auto line = substitution(step);
    ASSERT_TRUE(line) << line.error().text();
    testing::ExecOutput r = runHere(*line);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(readAll(file), c.after) << c.before;
    EXPECT_EQ(r.output, fmt::format("替换 {} 处: {}\n", c.count, link)) << c.before;
    // An edit in place that doesn't follow links would put a plain file where the link was and
    // leave the real file untouched.
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << "the link stays a link";
    // the database phase computes its values by the same rule
    Replaced same = replaceWholeAddress(c.before, "198.51.100.11", "198.51.100.21");
    EXPECT_EQ(same.text, c.after) << c.before;
    EXPECT_EQ(same.count, static_cast<size_t>(c.count)) << c.before;
  }
  // a file that is not there fails; an address that stays is no change at all
  ConfigUpdateStep missing{"4.3.1", "n", "SBC", dir + "/none.ini", "198.51.100.11", "198.51.100.21", ""};
  EXPECT_NE(runHere(*substitution(missing)).status, 0);
  // Old and new value alike is accepted and ends with status 0, as a server that keeps its address
  // needs it.
  ConfigUpdateStep same{"4.3.1", "n", "SBC", dir + "/real.ini", "198.51.100.11", "198.51.100.11", ""};
  EXPECT_EQ(runHere(*substitution(same)).status, 0);
  // values that are not addresses never make a line
  for (const char* bad : {"", "198.51.100.1/24", "1.2.3.4'; rm -rf /tmp/x; '"}) {
    // The value is refused before any line exists: an empty text, an address with a mask, and one
    // whose quote would end the shell's word. All three must fail in substitution itself, not on
    // the server.
    ConfigUpdateStep s{"4.3.1", "n", "SBC", dir + "/real.ini", bad, "198.51.100.21", ""};
    EXPECT_FALSE(substitution(s)) << bad;
  }
}

// Bytes as C would write them, for a failure's message.
std::string escaped(std::string_view text) {
  // Characters from blank to tilde stay as they are and every other byte becomes a backslash, x
  // and two hex digits. Going through unsigned char keeps bytes above 0x7f from turning negative.
  std::string out;
  for (unsigned char c : text)
    out += (c >= 0x20 && c < 0x7f) ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
  return out;
}

// The files' rule (the shell's, on the server) and the rows' rule (the program's) are one rule:
// random texts of address pieces, separators and bytes that are not UTF-8 (NUL and line breaks
// among them), rewritten in a UTF-8 locale as a server would run it, give what the program gives.
TEST(IPChangeConfigFiles, TheFilesRuleIsTheProgramsRuleOnAnyBytes) {
  testing::TempDir tmp("vorn-subst-fuzz");
  const std::string file = (tmp.path / "config.ini").string();
  // Put together at random, the pieces form whole addresses, longer and shorter ones and addresses
  // joined to digits, dots or broken UTF-8. The dot is listed twice so that it's drawn twice as
  // often, because the rule turns on what stands beside the address.
  const std::string pieces[] = {"198.51.100.11",
                                "198.51.100.1",
                                "98.51.100.11",
                                "1",
                                "0",
                                ".",
                                ".",
                                ",",
                                " ",
                                "\n",
                                "=",
                                "a",
                                "\xe4\xb8\xad",
                                "\xff",
                                "\x80",
                                "\xc3",
                                std::string(1, '\0')};
  // A fixed start value: the generator gives the same numbers on each run, so a text that fails
  // once fails again.
  std::mt19937 random(20270104);
  ConfigUpdateStep step{"4.3.1", "n", "SBC", file, "198.51.100.11", "198.51.100.21", ""};
  auto line = substitution(step);
  ASSERT_TRUE(line) << line.error().text();
  // Sets the locale for this one command. In a UTF-8 locale a tool may treat bytes that form no
  // character differently, which is just where the two rules could drift apart.
  const std::string utf8 = "LC_ALL=C.UTF-8 " + line->sent();
  for (int i = 0; i < 300; ++i) {
    std::string text;
    // Counts down from a number between 0 and 11 to 0, so a text has 1 to 12 pieces and is never
    // empty.
    for (int n = static_cast<int>(random() % 12); n >= 0; --n) text += pieces[random() % std::size(pieces)];
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    // The program's own result is the yardstick. The step's values are used for both, so the two
    // sides can't be given different addresses.
    Replaced want = replaceWholeAddress(text, step.OldVal, step.NewVal);
    testing::ExecOutput r = testing::runLocal(utf8);
    ASSERT_EQ(r.status, 0) << escaped(text) << r.output;
    // ASSERT stops at the first text that differs and shows it with its odd bytes written out.
    ASSERT_EQ(readAll(file), want.text) << escaped(text);
    ASSERT_EQ(r.output, fmt::format("替换 {} 处: {}\n", want.count, file)) << escaped(text);
  }
}

// The step events a followed call of `run` sends: "ID NAME STATE" each.
std::vector<std::string> stepEvents(const std::function<void()>& run) {
  std::vector<std::string> seen;
  // A call with a listener: each event arrives as JSON text. Events of other types are passed
  // over.
  Call call("0123456789abcdef0123456789abcdef", "", [&](const std::string& e) {
    auto j = nlohmann::json::parse(e);
    if (j["type"] == "step")
      seen.push_back(j["id"].get<std::string>() + " " + j["name"].get<std::string>() + " " +
                     j["state"].get<std::string>());
  });
  // Makes the call the current one until the function returns, so that the code under test finds
  // it and reports to it.
  CallScope scope(&call);
  run();
  return seen;
}

TEST(IPChangeConfigFiles, GroupsAndSubStepsReportLikeTheCatalogueSays) {
  Servers servers;
  // Answers three kinds of lines: the listing of the clusters' folder with one name, another look
  // that names that cluster with the same name, and the substitutions with a count of one.
  servers.answer = [](const Sent& run) {
    ssh::CommandResult r;
    r.exitStatus = 0;
    r.output = contains(run.sent, "sudo ls -1 /home/clusters/") ? "c1\n" : "替换 1 处: f\n";
    if (contains(run.sent, "clusters c1")) r.output = "c1\n";
    return r;
  };
  Environment env = servers.env();
  IPChangeConfig cfg = goodConfig();
  StepResult group = ExecuteConfigUpdate("4.2", cfg, env);
  EXPECT_TRUE(group.Success) << group.Output;
  EXPECT_EQ(group.Name, "更新 Cluster 配置文件");
  EXPECT_EQ(group.Server, "CM");
  EXPECT_EQ(group.Command, "更新 Cluster 配置文件 (4 个配置文件)");
  // A group gives one result for all its files, and the message counts those that succeeded.
  EXPECT_EQ(group.Message, "完成 4/4 个配置更新");
  EXPECT_TRUE(contains(group.Output, "[4.2.1] 成功\n替换 1 处: f\n[4.2.2] 成功\n")) << group.Output;
  // The name c1 came only from the listing, since the configuration has none; here it has become
  // part of the last file's path.
  EXPECT_TRUE(contains(servers.runs.back().sent, "/home/clusters/c1/c1-proxy-a-1.ini"))
      << servers.runs.back().sent;

  StepResult one = ExecuteConfigUpdate("4.3.2", cfg, env);
  EXPECT_EQ(one.Server, "SBC");
  EXPECT_EQ(one.Message, "配置更新成功");
  EXPECT_EQ(servers.runs.back().host, "198.51.100.11");
  // The step put together by hand, to show that the Command field is the shown form of the very
  // line that substitution builds.
  ConfigUpdateStep sbc{"4.3.2", "", "SBC", "/home/env/config.ini", "198.51.100.11", "198.51.100.21", ""};
  EXPECT_EQ(one.Command, substitution(sbc)->shown());
  // A group of another phase, a group that doesn't exist and the number after the last of the
  // seven sub-steps of 4.1.
  for (const char* unknown : {"4.5", "4.6", "4.1.8"}) {
    StepResult r = ExecuteConfigUpdate(unknown, cfg, env);
    EXPECT_EQ(r.Message, "步骤不存在") << unknown;
    EXPECT_EQ(r.Error, "");
  }
  servers.unreachable = {"198.51.100.12"};
  StepResult proxy = ExecuteConfigUpdate("4.4", cfg, env);
  EXPECT_FALSE(proxy.Success);
  // The group tries both files although the server is out of reach: each sub-step has its own line
  // in the output, and the group's error is the cause.
  EXPECT_EQ(proxy.Message, "完成 0/2 个配置更新");
  EXPECT_TRUE(contains(proxy.Output, "[4.4.1] SSH 连接失败: failed to dial")) << proxy.Output;
  EXPECT_EQ(proxy.Error, "failed to dial: connection refused");

  std::vector<StepResult> all;
  auto events = stepEvents([&] { all = UpdateAllConfigs(cfg, env); });
  // Seven sub-steps for the CM, four for the cluster's files, two for the SBC and two for the
  // Proxy.
  ASSERT_EQ(all.size(), 15u);
  EXPECT_EQ(all.front().StepID, "4.1.1");
  EXPECT_EQ(all.back().StepID, "4.4.2");
  // the declared step events: each sub-step as it starts and as it ended
  ASSERT_EQ(events.size(), 30u);
  // The events come in pairs, so sub-step i owns entries 2i and 2i+1, which gives 30 for 15. A
  // pair broken up by another step's event would show here.
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(events[2 * i], all[i].StepID + " " + all[i].Name + " running");
    EXPECT_EQ(events[2 * i + 1], all[i].StepID + " " + all[i].Name + (all[i].Success ? " done" : " failed"));
  }
  EXPECT_EQ(events.back(), "4.4.2 " + all.back().Name + " failed") << "the Proxy is unreachable";
  EXPECT_EQ(servers.opened, servers.closed);
}

TEST(IPChangeDatabase, EachStepReadsOnlyThisClustersRowsAndChangesEachByItsKeyAndOldValue) {
  IPChangeConfig cfg = goodConfig();
  auto steps = databaseSteps();
  ASSERT_EQ(steps.size(), 8u);
  // The exact text each step reads its rows with. HEX keeps a value on one line whatever
  // characters it holds, and the conditions name this cluster's addresses, so rows of other
  // clusters in the same tables are not read. Only the last step reads its table whole.
  const std::map<std::string, std::string> reads = {
      {"4.5.1",
       "SELECT id, HEX(public_ip) FROM qv_dm.cluster WHERE intranet_ip='198.18.0.11' AND "
       "public_ip='198.51.100.11';"},
      {"4.5.2", "SELECT id, HEX(domains) FROM qv_dm.cluster_server_node WHERE ip='198.18.0.11';"},
      {"4.5.3", "SELECT id, HEX(domains) FROM qv_dm.cluster_server_node WHERE ip='198.18.0.12';"},
      {"4.5.4", "SELECT id, HEX(domains) FROM qv_dm.cluster_server_node WHERE ip='198.18.0.20';"},
      {"4.5.5",
       "SELECT id, HEX(ip) FROM qv_dm.cluster_domain_setting WHERE domain_mark='sbc' AND "
       "ip='198.51.100.11';"},
      {"4.5.6",
       "SELECT id, HEX(ip) FROM qv_dm.cluster_domain_setting WHERE domain_mark='proxy' AND "
       "ip='198.51.100.12';"},
      {"4.5.7",
       "SELECT id, HEX(ip) FROM qv_dm.cluster_domain_setting WHERE domain_mark='orv' AND "
       "ip='198.51.100.10';"},
      {"4.5.8", "SELECT id, '' FROM qv_dm.server_info;"},
  };
  for (const auto& row : steps) {
    EXPECT_EQ(BuildSQL(row, cfg), reads.at(std::string(row.ID))) << row.ID;
    // Only the step that deletes rows asks for a dump; the others change a value that is known
    // from the read.
    EXPECT_EQ(row.NeedsDump, row.ID == "4.5.8") << row.ID;
  }
  // the new values: whole addresses only, the Hub's row gets the SBC's
  const std::string near = "198.51.100.11,198.51.100.110,198.51.100.11.5,1198.51.100.11,sbc.example";
  // Only the first of the five entries is the whole address; the three that merely contain it and
  // the host name stay.
  EXPECT_EQ(steps[1].Change(near, cfg),
            "198.51.100.21,198.51.100.110,198.51.100.11.5,1198.51.100.11,sbc.example");
  // The Hub has no old or new address of its own in the configuration; its row lists the SBC's,
  // and so the SBC's is what changes.
  EXPECT_EQ(steps[3].Change("hub.example,198.51.100.11", cfg), "hub.example,198.51.100.21");
  // No value means no statement for this row, which is different from writing the same value back.
  EXPECT_EQ(steps[2].Change("198.51.100.120,proxy.example", cfg), std::nullopt) << "nothing to change";
  EXPECT_EQ(steps[0].Change("198.51.100.11", cfg), "198.51.100.21");
  EXPECT_EQ(steps[6].Change("198.51.100.10", cfg), "198.51.100.20");
  // one row by its key, the value read as the condition; every value a literal
  DatabaseRow found{3, "a'b\\", "198.51.100.21"};
  // The row is picked by its key and by the value that was read: had someone changed it in
  // between, the statement would match nothing and not overwrite that change. In the literal a
  // quote and a backslash are each doubled.
  EXPECT_EQ(
      steps[1].Statement(steps[1], found)->sent(),
      "UPDATE qv_dm.cluster_server_node SET domains='198.51.100.21' WHERE id=3 AND domains='a''b\\\\';");
  EXPECT_EQ(steps[7].Statement(steps[7], DatabaseRow{11, "", ""})->sent(),
            "DELETE FROM qv_dm.server_info WHERE id=11;");
  // The addresses go into the statement as literals too, so a quote in one stays part of the text
  // and doesn't end it.
  cfg.InternalIPs.SBC = "x' OR 1=1 -- \\";
  EXPECT_EQ(BuildSQL(steps[0], cfg),
            "SELECT id, HEX(public_ip) FROM qv_dm.cluster WHERE intranet_ip='x'' OR 1=1 -- \\\\' AND "
            "public_ip='198.51.100.11';");
  DatabaseUpdateStep other = steps[0];
  other.ID = "4.5.9";
  // A row without a builder gives an empty text and doesn't crash.
  other.Select = nullptr;
  EXPECT_EQ(BuildSQL(other, cfg), "");
}

// A row's builder gets the row: what the table says is what runs, and an edited row runs edited.
TEST(IPChangeTables, EveryRowBuildsItsOwnLineFromWhatItSays) {
  IPChangeConfig cfg = goodConfig();
  // A copy of the row is edited, so the table the other tests read stays as it is.
  DatabaseUpdateStep edited = databaseSteps()[4];
  edited.SelectTemplate = "SELECT id, HEX(ip) FROM qv_dm.t WHERE ip={};";
  EXPECT_EQ(BuildSQL(edited, cfg), "SELECT id, HEX(ip) FROM qv_dm.t WHERE ip='198.51.100.11';");
  edited.SQLTemplate = "UPDATE qv_dm.t SET ip={} WHERE k={} AND ip={};";
  // The places of the template are filled in this order: new value, key, old value.
  EXPECT_EQ(edited.Statement(edited, DatabaseRow{4, "o", "n"})->sent(),
            "UPDATE qv_dm.t SET ip='n' WHERE k=4 AND ip='o';");
  // The template has no place for the address the step needs. Building nothing is the answer,
  // since the read would otherwise cover rows of every cluster.
  edited.SelectTemplate = "SELECT id, ip FROM qv_dm.t;";
  EXPECT_EQ(BuildSQL(edited, cfg), "") << "a template that leaves a value out builds nothing";

  // backups: the row's own identifier, then its file and copy
  Servers servers;
  Environment env = servers.env();
  StepInput input(cfg, env);
  // every step names the change in its folder, the dump's beside the dump
  const std::string change =
      "'cluster= old=198.51.100.10,198.51.100.11,198.51.100.12 "
      "new=198.51.100.20,198.51.100.21,198.51.100.22'";
  // How the end of each line must look after the set's name: identifier, file, copy, and last the
  // change. The folder backup and the dump name no pair of files.
  const std::map<std::string, std::string> backups = {
      {"1.1", "1.1 " + change},
      {"1.2", "1.2 /home/env/config.ini /tmp/cm_config.ini " + change},
      {"1.3", "1.3 /home/env/config.ini /tmp/sbc_config.ini " + change},
      {"1.4", "1.4 /home/env/config.ini /tmp/proxy_config.ini " + change},
      {"1.5", "1.5 /etc/profile /tmp/profile.bak " + change},
      {"1.6", "1.6 /qvdata/server/cmenv/nginx/conf/vhosts/dm.conf /tmp/dm.conf.bak " + change},
      {"1.7", "1.7 /qvdata/server/cmenv/rocketmq/conf/broker.conf /tmp/broker.conf.bak " + change},
      {"1.8", "1.8 /qvdata/server/cmenv/mysql/bin/mysqldump " + change},
  };
  ASSERT_EQ(backupSteps().size(), backups.size());
  for (const auto& row : backupSteps()) {
    auto line = row.Command(row, input);
    ASSERT_TRUE(line) << row.ID << ": " << line.error().text();
    // The end of the line is compared, not the script before it; the set is the one that StepInput
    // made for this call, the same for every row.
    EXPECT_TRUE(line->line.shown().ends_with(" vorn-backup " + input.backupSet + " " +
                                             backups.at(std::string(row.ID))))
        << line->line.shown();
  }
  // A row with a new identifier, built by its old builder: the number in the line must come from
  // the row passed in, not from one fixed in the builder.
  TableStep moved = backupSteps()[1];
  moved.ID = "1.9";
  EXPECT_TRUE(moved.Command(moved, input)
                  ->line.shown()
                  .ends_with(" 1.9 /home/env/config.ini /tmp/cm_config.ini " + change));

  // restarts: the row's command, in the foreground or detached into the row's log file
  for (const auto& row : GetRestartSteps()) {
    // The pause has no server and no line, so there is nothing to build.
    if (row.Server.empty()) {
      EXPECT_EQ(row.Line, nullptr) << row.ID << " only waits";
      continue;
    }
    auto line = row.Line(row);
    ASSERT_TRUE(line) << row.ID << ": " << line.error().text();
    // Without a log file the command runs in the foreground and stands in the line itself, with
    // nothing on standard input.
    if (row.LogFile.empty()) {
      EXPECT_TRUE(line->line.shown().ends_with(" vorn-restart " + std::string(row.Command)))
          << line->line.shown();
      EXPECT_EQ(line->input, "");
    } else {
      // For a detached restart the line is the same for every row. The log's name and the command
      // travel in the script's first line on standard input and become its arguments there.
      EXPECT_EQ(line->line.sent(), "sudo -i bash -s") << "no value through the login shell";
      EXPECT_TRUE(line->input.starts_with(fmt::format("set -- {} '{}'\n", row.LogFile, row.Command)))
          << line->input;
      EXPECT_TRUE(contains(line->input, "vorn-cluster-pair")) << "the script on standard input";
    }
  }
  // Row 5.8 with another command and log. The command here has no blank or special character, so
  // it appears without the quotes the usual pair of commands needs.
  RestartStep other = GetRestartSteps()[7];
  other.Command = "/home/env/restart_all.sh";
  other.LogFile = "/tmp/other.log";
  EXPECT_TRUE(other.Line(other)->input.starts_with("set -- /tmp/other.log /home/env/restart_all.sh\n"));
}

// Writes bytes as MySQL's HEX does, in capitals with two digits each: "a.1" becomes 612E31. The
// fake rows have to look like this because the steps decode what they read.
std::string hex(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += fmt::format("{:02X}", c);
  return out;
}

// A CM database as the group's client sees it: the engines, the rows each step reads, the answer
// to the transaction and the rows read again after a failure.
struct FakeDatabase {
  // Setting it to MyISAM makes one of the four tables one that keeps no transactions, while the
  // other three stay as they are.
  std::string engine = "InnoDB";  // of cluster_domain_setting
  bool dump = true;
  // The answer of a group that went through: for each statement its step, the row's key and the
  // number of rows changed, then the closing word. Nine lines for eight steps, since the last step
  // deletes two rows.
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

  // Each step's identifier on a line of its own, followed by its rows. The map keeps the steps in
  // order.
  static std::string read(const std::map<std::string, std::string>& rows) {
    std::string out;
    for (const auto& [id, text] : rows) out += id + "\n" + text;
    return out;
  }
  // The rows before the change, as key, tab and value in hex. They hold the cases that matter: row
  // 2 has only a longer address, row 6 is NULL, and in row 3 one entry of five is to change. The
  // rows to be deleted have no value.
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

  // The first marker found in the line decides the answer, so one function serves the whole run:
  // dump check, read, transaction, look for the lock's holder, second read. A line with none of
  // them succeeds without output.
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
      // Starts from the old rows and replaces whole steps by what the test put in after. A step
      // not named there reads as unchanged.
      auto rows = before();
      for (const auto& [id, text] : after) rows[id] = text;
      r.output = "lock\t1\n" + read(rows);
    }
    return r;
  }
};

TEST(IPChangeDatabase, TheGroupComputesEveryValueRunsAsOneTransactionAndEmptiesServerInfoOnlyAfterADump) {
  Servers servers;
  FakeDatabase db;
  servers.answer = [&](const Sent& run) { return db.answer(run); };
  Environment env = servers.env("root pw");
  IPChangeConfig cfg = goodConfig();
  // The quote shows in the checks below whether the password is looked for and passed on as it is.
  cfg.MySQLPassword = "root'pw";
  StepResult g = ExecuteDatabaseUpdate("4.5", cfg, env);
  EXPECT_TRUE(g.Success) << g.Output;
  EXPECT_EQ(g.Message, "完成 8/8 个数据库更新");
  EXPECT_EQ(g.Command, "批量数据库更新 (8 个 SQL)");
  EXPECT_EQ(
      g.Output,
      "备份: /var/backups/vorn-ipchange/s/1.8/backdb.sql\n[4.5.1] 成功\n更新 1 行\n[4.5.2] 成功\n更新 1 "
      "行\n[4.5.3] 成功\n更新 1 行\n[4.5.4] 成功\n更新 1 行\n[4.5.5] 成功\n更新 1 行\n[4.5.6] 成功\n更新 1 "
      "行\n[4.5.7] 成功\n更新 1 行\n[4.5.8] 成功\n更新 2 行\n");
  // The last line sent is the transaction: after a success the group has nothing more to read.
  const Sent& sql = servers.runs.back();
  // The statements stand inside one single-quoted word of the shell, so each of their own quotes
  // appears as quote, backslash, quote, quote.
  for (const char* part :
       {"START TRANSACTION;", "COMMIT;",
        "UPDATE qv_dm.cluster_server_node SET "
        "domains='\\''198.51.100.21,198.51.100.110,198.51.100.11.5,1198.51."
        "100.11,sbc.example'\\'' WHERE id=3 AND "
        "domains='\\''198.51.100.11,198.51.100.110,198.51.100.11.5,1198."
        "51.100.11,sbc.example'\\'';",
        "UPDATE qv_dm.cluster_server_node SET domains='\\''198.51.100.21,hub.example'\\'' WHERE id=5",
        "UPDATE qv_dm.cluster SET public_ip='\\''198.51.100.21'\\'' WHERE id=1 AND "
        "public_ip='\\''198.51.100.11'\\'';",
        "DELETE FROM qv_dm.server_info WHERE id=12;", "--defaults-extra-file=/dev/stdin"})
    EXPECT_TRUE(contains(sql.sent, part)) << part << "\n" << sql.sent;
  EXPECT_FALSE(contains(sql.sent, "WHERE id=2 ")) << "a longer address is not this one";
  EXPECT_FALSE(contains(sql.sent, "WHERE id=6 ")) << "a NULL holds no address";
  for (const auto& run : servers.runs) {
    // Raised to capitals so that the word is found however it is written. The rows are picked by
    // their values in the program; no pattern of the database takes part.
    std::string upper = run.sent;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_FALSE(contains(upper, "REGEXP")) << run.sent;
    if (contains(run.sent, "vorn-dump-check")) {
      EXPECT_TRUE(contains(run.sent,
                           "'cluster= old=198.51.100.10,198.51.100.11,198.51.100.12 "
                           "new=198.51.100.20,198.51.100.21,198.51.100.22'"))
          << "the dump of this change is looked for: " << run.sent;
    }
  }
  EXPECT_FALSE(contains(sql.sent, "root'pw")) << "the password goes on standard input";
  EXPECT_TRUE(contains(sql.input, "password=\"root'pw\"")) << sql.input;
  EXPECT_FALSE(contains(g.Output + g.Command + g.Error, "root'pw"));

  // a table that keeps no transaction is named before anything runs, its rows one by one
  db.engine = "MyISAM";
  // The missing transaction is a warning and not a refusal: the group still runs, and the affected
  // step lists its rows one by one so that a stop halfway can be traced.
  StepResult myisam = ExecuteDatabaseUpdate("4.5", cfg, env);
  EXPECT_TRUE(myisam.Success) << myisam.Output;
  EXPECT_TRUE(myisam.Output.starts_with("⚠ 表 cluster_domain_setting 的存储引擎为 MyISAM，不支持事务"))
      << myisam.Output;
  EXPECT_TRUE(contains(myisam.Output, "[4.5.5] 成功\n更新 1 行\n行 7: 已更新\n[4.5.6]")) << myisam.Output;
  StepResult single = ExecuteDatabaseUpdate("4.5.6", cfg, env);
  EXPECT_TRUE(contains(single.Output, "MyISAM")) << single.Output;
  EXPECT_TRUE(
      contains(single.Command, "UPDATE qv_dm.cluster_domain_setting SET ip='198.51.100.22' WHERE id=8"))
      << single.Command;
  // Put back, or the failures below would be judged as those of a table without transactions.
  db.engine = "InnoDB";

  // a failed statement: the rows are read again on the same connection and each statement says
  // what its rows hold
  db.transaction = [] {
    // Two statements had reported their rows when the third failed. Their lines must not be taken
    // for done: nothing was committed, so the message counts 0 of 8.
    return failedWith(1, "4.5.1\t1\t1\n4.5.2\t3\t1\n", "ERROR 1146 (42S02) at line 1: Table doesn't exist");
  };
  int opened = servers.opened;
  StepResult f = ExecuteDatabaseUpdate("4.5", cfg, env);
  EXPECT_FALSE(f.Success);
  // One connection more and not two: after a failed statement the link still works and is used for
  // the second read.
  EXPECT_EQ(servers.opened, opened + 1);
  EXPECT_EQ(f.Message, "完成 0/8 个数据库更新");
  EXPECT_TRUE(contains(f.Output, "[4.5.3] 失败: ")) << f.Output;
  EXPECT_TRUE(contains(
      f.Output, "执行后各语句的行:\n[4.5.1] 未改动 (1 行与执行前相同)\n[4.5.2] 未改动 (1 行与执行前相同)\n"))
      << f.Output;
  EXPECT_TRUE(contains(f.Output, "[4.5.8] 未改动 (2 行与执行前相同)\n")) << f.Output;
  // The output may only say what the second read found, not that everything was rolled back.
  EXPECT_FALSE(contains(f.Output, "已回滚")) << "said without looking";

  // the connection lost: a fresh one ends the group's session if it still runs, then reads
  db.transaction = [] { return ssh::CommandResult::connectionError(Error("connection lost")); };
  // The server may not have noticed the loss: session 42 still holds the group's lock and could go
  // on to commit after the rows were read.
  db.holder = "42";
  // One case for each verdict: 4.5.1 holds the new value, so it is changed; 4.5.2 holds neither
  // the old nor the new one; of the two rows of 4.5.8 only row 12 is left, so one of two is gone.
  // Steps not listed read as before.
  db.after = {{"4.5.1", "1\t" + hex("198.51.100.21") + "\n"},
              {"4.5.2", "3\t" + hex("changed by someone") + "\n"},
              {"4.5.8", "12\t\n"}};
  opened = servers.opened;
  StepResult lost = ExecuteDatabaseUpdate("4.5", cfg, env);
  EXPECT_EQ(servers.opened, opened + 2) << "the group's connection and a fresh one";
  EXPECT_FALSE(lost.Success);
  // Only 4.5.1 has all its rows at the new value. The steps changed in part and the untouched ones
  // don't count.
  EXPECT_EQ(lost.Message, "完成 1/8 个数据库更新");
  EXPECT_EQ(lost.Error, "connection lost");
  EXPECT_TRUE(
      lost.Output.starts_with("备份: /var/backups/vorn-ipchange/s/1.8/backdb.sql\n执行中断: connection "
                              "lost\n"))
      << lost.Output;
  for (const char* line :
       {"[4.5.1] 已改动 (1 行)\n", "[4.5.2] 部分改动 (已改动 0/1 行, 1 行既非原值也非新值)\n",
        "[4.5.3] 未改动 (1 行与执行前相同)\n", "[4.5.8] 部分改动 (已改动 1/2 行)\n"})
    EXPECT_TRUE(contains(lost.Output, line)) << line << "\n" << lost.Output;
  // The session is ended by the number found as the holder, so the text has to carry exactly that
  // number.
  bool killed = false;
  for (const auto& run : servers.runs) killed = killed || contains(run.sent, "KILL 42;");
  EXPECT_TRUE(killed) << "the group's own session is ended before its rows are read";

  // no dump of this change: nothing runs
  db.dump = false;
  // Wraps the usual answers with a check of each line, so a transaction sent without a dump fails
  // the test at once.
  servers.answer = [&](const Sent& run) {
    EXPECT_FALSE(contains(run.sent, "START TRANSACTION")) << "the statements ran without a dump";
    return db.answer(run);
  };
  StepResult none = ExecuteDatabaseUpdate("4.5", cfg, env);
  EXPECT_FALSE(none.Success);
  EXPECT_TRUE(contains(none.Error, "no database dump of this change")) << none.Error;
  EXPECT_TRUE(contains(none.Output, "未执行任何 SQL")) << none.Output;
  // Alone as well as in the group, the step that deletes rows needs the dump.
  StepResult noDump = ExecuteDatabaseUpdate("4.5.8", cfg, env);
  EXPECT_FALSE(noDump.Success);
  EXPECT_EQ(noDump.Message, "数据库更新失败");
  // A trailing dot makes it neither the group nor a step; the name stays empty because no row was
  // found.
  StepResult unknown = ExecuteDatabaseUpdate("4.5.", cfg, env);
  EXPECT_EQ(unknown.Message, "步骤不存在");
  EXPECT_EQ(unknown.Name, "");
  EXPECT_EQ(servers.opened, servers.closed);
}

TEST(IPChangeSwitch, AllThreeAnswerThenTheRecordsAndTheHubsJumpHostFollow) {
  Servers servers;
  servers.answer = [](const Sent&) {
    ssh::CommandResult r;
    r.exitStatus = 0;
    r.output = "operator\n";
    return r;
  };
  Environment env = servers.env();
  // The jump host as the SBC, as the CM and as a machine outside the change.
  for (const char* jump : {"198.51.100.11", "198.51.100.10", "192.0.2.7"}) {
    IPChangeConfig cfg = goodConfig();
    // Set before the switch, while all addresses are still the old ones: the match is made against
    // those.
    cfg.HubServer.JumpHost->PublicIP = jump;
    SwitchOutcome out = SwitchToNewIP(cfg, env);
    ASSERT_FALSE(out.error) << out.error->text();
    ASSERT_EQ(out.results.size(), 3u);
    EXPECT_EQ(out.results[0].Message, "CM 新 IP 连接成功 (用户: operator)")
        << "the user without its line feed";
    EXPECT_EQ(cfg.SBCServer.PublicIP, "198.51.100.21");
    // A jump host at the SBC's old address moves to the SBC's new one, one at the CM's moves to
    // the CM's, and any other stays as it was.
    std::string want = std::string(jump) == "198.51.100.11"   ? "198.51.100.21"
                       : std::string(jump) == "198.51.100.10" ? "198.51.100.20"
                                                              : "192.0.2.7";
    EXPECT_EQ(cfg.HubServer.JumpHost->PublicIP, want) << "the jump host is the server it is";
  }
  IPChangeConfig cfg = goodConfig();
  // The new SBC address doesn't answer. The test of the CM comes first and passes, the Proxy's is
  // never made.
  servers.unreachable = {"198.51.100.21"};
  SwitchOutcome out;
  auto events = stepEvents([&] { out = SwitchToNewIP(cfg, env); });
  EXPECT_EQ(events,
            (std::vector<std::string>{"CM CM running", "CM CM done", "SBC SBC running", "SBC SBC failed"}))
      << "a step event for each server's test, none after the first that failed";
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "SBC 新 IP 连接失败: failed to dial: connection refused");
  // One result for each server that was tried, so the list ends with the one that failed.
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[1].Message, "无法连接到 SBC 新 IP (198.51.100.21)");
  // The switch isn't undone for the servers that passed: after a failure the records may be a mix
  // of new and old, and a caller has to read each one.
  EXPECT_EQ(cfg.CMServer.PublicIP, "198.51.100.20") << "the CM passed and moved already";
  EXPECT_EQ(cfg.SBCServer.PublicIP, "198.51.100.11");
  EXPECT_EQ(servers.opened, servers.closed);
}

TEST(IPChangeRestart, StepsRunDetachedAndBoundedAPauseIsOnlyAPause) {
  Servers servers;
  Environment env = servers.env();
  IPChangeConfig cfg = goodConfig();
  StepResult wait = ExecuteRestartStep("5.6", cfg, env);
  EXPECT_TRUE(wait.Success);
  EXPECT_EQ(wait.Message, "等待完成");
  EXPECT_EQ(wait.Command, "sleep 60");
  // The pause reaches no server, so no connection is counted; its length shows up in pauses
  // instead.
  EXPECT_EQ(servers.opened, 0);
  ASSERT_EQ(servers.pauses.size(), 1u);
  EXPECT_EQ(servers.pauses[0], 60s);

  // a cluster restart: the pair started detached, then its end waited for on the same connection
  StepResult sbc = ExecuteRestartStep("5.7", cfg, env);
  // The start and the wait are two commands on one connection, which the single opened connection
  // below confirms.
  ASSERT_EQ(servers.runs.size(), 2u);
  EXPECT_EQ(servers.runs[0].host, "198.51.100.11");
  EXPECT_EQ(servers.runs[1].host, "198.51.100.11");
  EXPECT_EQ(servers.opened, 1);
  EXPECT_EQ(sbc.Command, "sudo -i bash -s");
  EXPECT_TRUE(servers.runs[0].input.starts_with(
      "set -- /tmp/sbc_restart.log '/home/env/stop_cluster.sh && /home/env/start_cluster.sh'\n"))
      << servers.runs[0].input;
  EXPECT_TRUE(contains(servers.runs[0].input, "vorn-cluster-pair")) << servers.runs[0].input;
  EXPECT_TRUE(contains(servers.runs[1].sent, " vorn-cluster-wait /tmp/sbc_restart.log 600"))
      << servers.runs[1].sent;
  // The command's own limit has to be longer than the 600 seconds it waits, or it would be cut off
  // before it could report that the restart is still running.
  EXPECT_GT(servers.runs[1].limit, 600s) << "the wait is bounded, its command's limit beyond it";
  EXPECT_TRUE(sbc.Success);
  // A further pause is asked for once the restart has ended.
  EXPECT_EQ(servers.pauses.back(), 10s);

  // what the wait finds decides the step: the pair's status and log shown, or the step fails
  struct Case {
    // Each row gives the answers to the start and to the wait. Status 75 means still running,
    // whether an earlier pair at the start or this one after the wait, and fails the step. 76
    // means gone without a status and counts as done, 73 means the log's name belongs to someone
    // else and nothing was started.
    const char* what;
    ssh::CommandResult start, wait;
    bool success;
    const char* message;
    const char* output;  // a part of the output
    bool waited;         // the wait ran
  } cases[] = {
      {"ended, its start failed", answer(0, "cluster restart started (pid 7)\n"),
       answer(0, "----- /tmp/proxy_restart.log -----\nopensips-5060: does not listen\n(exit status 1)\n"),
       true, "重启完成", "does not listen\n(exit status 1)", true},
      {"still running when the wait is over", answer(0, "cluster restart started (pid 7)\n"),
       failedWith(75, "",
                  "----- /tmp/proxy_restart.log -----\nstopping\n(still running after 600 s, pid 7)\n"),
       false, "集群重启未结束", "(still running after 600 s, pid 7)", true},
      {"a pair of an earlier call still runs",
       failedWith(75, "", "cluster restart still running (pid 9, log /tmp/proxy_restart.log)\n"),
       answer(0, ""), false, "集群重启未结束", "still running (pid 9", false},
      {"gone without a status (its host rebooted)", answer(0, "cluster restart started (pid 7)\n"),
       failedWith(76, "", "----- /tmp/proxy_restart.log -----\n(ended without an exit status)\n"), true,
       "重启完成", "(ended without an exit status)", true},
      {"its log's name is another user's",
       failedWith(73, "", "已存在且不属于 root（或是链接），拒绝写入：/tmp/proxy_restart.log\n"),
       answer(0, ""), false, "集群重启未启动", "拒绝写入：/tmp/proxy_restart.log", false},
  };
  for (const auto& c : cases) {
    servers.runs.clear();
    servers.answer = [&](const Sent& run) {
      // The wait is known by its name in the line; every other command of the step is the start.
      return contains(run.sent, "vorn-cluster-wait") ? c.wait : c.start;
    };
    size_t pauses = servers.pauses.size();
    StepResult r = ExecuteRestartStep("5.8", cfg, env);
    EXPECT_EQ(r.Success, c.success) << c.what;
    EXPECT_EQ(r.Message, c.message) << c.what;
    EXPECT_TRUE(contains(r.Output, c.output)) << c.what << ": " << r.Output;
    // An error is there exactly when the step failed; a restart that ended badly but did end shows
    // its status in the output only.
    EXPECT_EQ(r.Error.empty(), c.success) << c.what << ": " << r.Error;
    if (c.start.exitStatus == 73) {
      EXPECT_EQ(r.Error, "已存在且不属于 root（或是链接），拒绝写入：/tmp/proxy_restart.log");
    }
    // When the start is refused, there is nothing to wait for and the second command isn't sent.
    EXPECT_EQ(servers.runs.size(), c.waited ? 2u : 1u) << c.what;
    EXPECT_EQ(servers.pauses.size(), pauses + (c.success ? 1 : 0)) << c.what << ": a pause only after an end";
  }

  servers.answer = [](const Sent&) { return failedWith(3, "starting\n", "no java"); };
  // A restart in the foreground is tolerant like the service steps: the status goes into the
  // output and the next steps may follow.
  StepResult failed = ExecuteRestartStep("5.5", cfg, env);
  EXPECT_TRUE(failed.Success) << "a failed restart still counts as done";
  EXPECT_EQ(failed.Message, "重启完成");
  EXPECT_EQ(failed.Error, "");
  EXPECT_TRUE(contains(failed.Output, "(exit status 3)")) << failed.Output;
  EXPECT_EQ(servers.runs.back().host, "hub");

  size_t pauses = servers.pauses.size();
  // The Proxy can't be reached, so step 5.2 restarts nothing and asks for no pause.
  servers.unreachable = {"198.51.100.12"};
  StepResult proxy = ExecuteRestartStep("5.2", cfg, env);
  EXPECT_EQ(proxy.Message, "SSH 连接失败");
  EXPECT_EQ(servers.pauses.size(), pauses) << "no pause after a failed connection";
  EXPECT_EQ(ExecuteRestartStep("5.9", cfg, env).Message, "步骤不存在");
  // The whole phase still answers with all its eight steps although the Proxy's can't be reached.
  EXPECT_EQ(RestartAllServices(cfg, env).size(), 8u);
  EXPECT_EQ(servers.opened, servers.closed);
}

TEST(IPChangeValidation, EachItemIsJudgedByItsProcessThenItsPort) {
  Servers servers;
  // nginx runs without its port, redis does not run, the rest pass
  servers.answer = [](const Sent& run) {
    ssh::CommandResult r;
    r.exitStatus = 0;
    // The same name is asked for twice, once for its processes and once for its port. This tells
    // the two questions apart, and the answer is the number found.
    bool ps = contains(run.sent, "ps -ef");
    if (contains(run.sent, "redis"))
      r.output = ps ? "0\n" : "1\n";
    else if (contains(run.sent, "nginx"))
      r.output = ps ? "2\n" : "0\n";
    else
      r.output = "1\n";
    return r;
  };
  Environment env = servers.env();
  IPChangeConfig cfg = goodConfig();
  AllValidationResult all = ValidateAllServers(cfg, env);
  EXPECT_FALSE(all.Success);
  EXPECT_EQ(all.Summary, "验证完成: 0/4 台服务器通过检查");
  const auto& cm = all.Servers.at("CM");
  EXPECT_EQ(cm.Summary, "CM 验证完成: 7/9 项通过");
  EXPECT_EQ(cm.ServerName, "198.51.100.10");
  // Without a public address the Hub is shown by its private one.
  EXPECT_EQ(all.Servers.at("Hub").ServerName, "198.18.0.20");
  // For redis the port would answer 1, yet the item says that the process doesn't run: the process
  // is judged first and its verdict ends the item.
  EXPECT_EQ(cm.Items[2].MessageKey, "processNotRunning");
  EXPECT_EQ(cm.Items[2].Message, "进程 redis 未运行");
  // For nginx the processes are there and the port count is 0, so the second verdict applies.
  EXPECT_EQ(cm.Items[3].MessageKey, "portNotListening");
  EXPECT_EQ(cm.Items[3].Message, "进程运行正常，但端口 80|443 未监听");
  EXPECT_EQ(cm.Items[0].MessageKey, "checkPassed");
  // each server's reads are asked for in one session first (this fake gives no framed answer: then
  // one by one), and one by one the port check of a process that does not run is never made
  size_t batches = 0, redisRuns = 0;
  for (const auto& r : servers.runs) {
    // The line that asks for everything at once also holds "redis", so it is counted apart and
    // left out of the single looks.
    bool batch = contains(r.sent, "@@vorn-batch");
    batches += batch;
    redisRuns += !batch && contains(r.sent, "redis") && r.host == "198.51.100.10";
  }
  EXPECT_EQ(batches, 4u);
  // One look for redis on the CM, the one for its process; a second would be the port's.
  EXPECT_EQ(redisRuns, 1u);
  // a connection lost while the server was read: read again, once, on a new one
  const int opened = servers.opened;
  // The first connection to the CM dies on its first command, and the entry is then used up, so
  // the next connection works.
  servers.losing = {"198.51.100.10"};
  ServerValidationResult again = ValidateCM(cfg, env);
  EXPECT_EQ(again.Summary, "CM 验证完成: 7/9 项通过") << "the second connection's verdicts";
  EXPECT_EQ(servers.opened, opened + 2);
  // Two entries, so the second connection dies as well. With no third try the items say that the
  // check itself failed, not that a process is down.
  servers.losing = {"198.51.100.10", "198.51.100.10"};
  ServerValidationResult twice = ValidateCM(cfg, env);
  EXPECT_EQ(twice.Items.front().MessageKey, "processCheckFailed") << "no third try";
  servers.losing.clear();
  servers.unreachable = {"198.51.100.12"};
  ServerValidationResult proxy = ValidateProxy(cfg, env);
  EXPECT_FALSE(proxy.Success);
  // An unreachable server has no items at all, and the reason stands in the summary alone.
  EXPECT_TRUE(proxy.Items.empty());
  EXPECT_EQ(proxy.Summary, "SSH 连接失败: failed to dial: connection refused");
  EXPECT_EQ(servers.opened, servers.closed);
}

}  // namespace
}  // namespace vorn::ipchange

namespace vorn::ipchange {
namespace {

// What a page lists for a phase is what the phase runs: the whole-phase operations answer the same
// rows in the same order, and every listed group runs under its listed name and server.
TEST(IPChangePhaseSteps, TheListedRowsAreTheRowsThatRun) {
  Servers servers;
  // One answer for all phases. The steps may succeed or fail on it; this test compares only the
  // identifier, name and server of each result.
  servers.answer = [](const Sent& run) {
    return answer(0, contains(run.sent, "sudo ls -1 /home/clusters/") ? "c1\n" : "ok\n");
  };
  servers.sideAnswer = [](const Sent&) { return answer(0, ""); };
  Environment env = servers.env();
  IPChangeConfig cfg = goodConfig();
  // Cuts a result down to what a listed row holds, so the two lists can be compared directly.
  auto rowsOf = [](const std::vector<StepResult>& results) {
    std::vector<PhaseStep> rows;
    for (const auto& r : results) rows.push_back({r.StepID, r.Name, r.Server});
    return rows;
  };
  // The stop phase is run by two operations, first the CM's and then the clusters'; their results
  // together make up the phase's list.
  auto stopped = StopCMServices(cfg, env);
  for (const auto& r : StopClusterServices(cfg, env)) stopped.push_back(r);
  const std::map<std::string, std::vector<StepResult>> whole{
      {"backup", ExecuteAllBackups(cfg, env)},
      {"serviceStop", stopped},
      {"restart", RestartAllServices(cfg, env)},
      {"watchdogRestore", RestoreWatchdog(cfg, env)},
  };
  // Takes its list by value and sorts that copy by identifier, so the lists themselves keep their
  // order.
  auto byID = [](std::vector<PhaseStep> rows) {
    std::ranges::sort(rows, {}, &PhaseStep::StepID);
    return rows;
  };
  for (const auto& [phase, results] : whole) {
    auto listed = phaseSteps(phase);
    ASSERT_TRUE(listed) << phase;
    // the CM's stop answers in table order but runs the guard first, and so lists it
    if (phase == "serviceStop")
      EXPECT_EQ(byID(*listed), byID(rowsOf(results)));
    else
      EXPECT_EQ(*listed, rowsOf(results)) << phase;
  }
  auto stop = phaseSteps("serviceStop");
  ASSERT_GE(stop->size(), 2u);
  EXPECT_EQ((*stop)[0].StepID, "3.1.2") << "listed in the order they run: the guard first";

  // The phases whose rows are groups: what is listed is the group's number, and each group is run
  // by itself through the function given here.
  struct Group {
    const char* phase;
    std::vector<std::string> ids;
    StepResult (*run)(std::string_view, const IPChangeConfig&, const Environment&);
  };
  for (const Group& g : {Group{"configUpdate", {"4.1", "4.2", "4.3", "4.4"}, &ExecuteConfigUpdate},
                         Group{"database", {"4.5"}, &ExecuteDatabaseUpdate}}) {
    auto listed = phaseSteps(g.phase);
    ASSERT_TRUE(listed) << g.phase;
    std::vector<std::string> ids;
    for (const auto& row : *listed) {
      ids.push_back(row.StepID);
      StepResult r = g.run(row.StepID, cfg, env);
      EXPECT_NE(r.Message, "步骤不存在") << row.StepID;
      // All three fields at once: a group listed under one name and run under another would
      // confuse a page that matches results to rows.
      EXPECT_EQ((PhaseStep{r.StepID, r.Name, r.Server}), row);
    }
    EXPECT_EQ(ids, g.ids) << g.phase;
  }

  // The switch is a phase without listed steps and is refused by name like any unknown word.
  auto unknown = phaseSteps("switch");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "unknown phase: switch");
}

// ---- previews and the restore ----------------------------------------------------------------------

TEST(IPChangePreview, AFilesPreviewNamesTheLinesItsSubstitutionsThenChangeOneAfterTheOther) {
  testing::TempDir tmp("vorn-preview");
  const std::string file = tmp.path.string() + "/config.ini";
  // Two lines to change, one with an address that only begins like the old one, and no line feed
  // at the end, so that a preview or an edit that adds one is noticed.
  const std::string before =
      "cluster_public_ip=198.51.100.12\nbackup=198.51.100.110\nsbc=198.51.100.11,198.51.100.12\nend";
  std::ofstream(file, std::ios::binary) << before;
  // the Proxy's two sub-steps and once more the first: each sees the file as those before it leave it
  ConfigUpdateStep a{"4.4.1", "n", "Proxy", file, "198.51.100.12", "198.51.100.22", ""};
  ConfigUpdateStep b{"4.4.2", "n", "Proxy", file, "198.51.100.11", "198.51.100.21", ""};
  // Old and new value alike: it must still have its own block in the answer, or the blocks would
  // no longer match the steps by position.
  ConfigUpdateStep same{"x", "n", "Proxy", file, "198.51.100.12", "198.51.100.12", ""};
  const ConfigUpdateStep* pairs[] = {&a, &b, &a, &same};
  testing::ExecOutput preview = runHere(*substitutionPreview(file, pairs));
  EXPECT_EQ(preview.status, 0) << preview.output;
  EXPECT_EQ(preview.output,
            "@ 2\n"
            "-1:cluster_public_ip=198.51.100.12\n-3:sbc=198.51.100.11,198.51.100.12\n"
            "+1:cluster_public_ip=198.51.100.22\n+3:sbc=198.51.100.11,198.51.100.22\n"
            "@ 1\n-3:sbc=198.51.100.11,198.51.100.22\n+3:sbc=198.51.100.21,198.51.100.22\n"
            "@ 0\n@ 0\n");
  EXPECT_EQ(readAll(file), before) << "the preview wrote nothing";
  // The two real edits, run after the preview, must end at the text the preview's last lines
  // showed.
  for (const auto* s : {&a, &b}) EXPECT_EQ(runHere(*substitution(*s)).status, 0);
  EXPECT_EQ(readAll(file),
            "cluster_public_ip=198.51.100.22\nbackup=198.51.100.110\n"
            "sbc=198.51.100.21,198.51.100.22\nend");
  const ConfigUpdateStep* none[] = {&a};
  // A missing file has a status of its own here, so it isn't taken for a file with nothing to
  // replace.
  EXPECT_EQ(runHere(*substitutionPreview(tmp.path.string() + "/none.ini", none)).status, 2);
}

TEST(IPChangePreview, EachSubStepGetsItsFilesLinesAnUnreachableServerFailsOnlyItsOwn) {
  Servers servers;
  servers.unreachable = {"198.51.100.12"};
  // Plays the preview script for each file. Any other line gets a failure, so a stray command
  // shows up in the results.
  servers.answer = [](const Sent& run) {
    if (!contains(run.sent, " vorn-config-preview ")) return answer(1, "unexpected");
    if (contains(run.sent, "/etc/profile"))
      return answer(0, "@ 1\n-3:export CM_HOST=a\n+3:export CM_HOST=b\n@ 0\n");
    // Each pair puts two addresses on the line, old and new, and each address found adds one "@ 0"
    // line of four characters. Half the text is then one block per pair: two pairs give 4
    // addresses, 16 characters, and 8 of them are kept.
    std::string out;
    // one "@ 0" per pair of the line: the number of addresses after the file, halved
    for (size_t at = run.sent.find("198.51.100."); at != std::string::npos;
         at = run.sent.find("198.51.100.", at + 1))
      out += "@ 0\n";
    return answer(0, out.substr(0, out.size() / 2));
  };
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();
  // With the name given, no listing of the folder is needed and the count of commands holds only
  // the files.
  config.ClusterName = "lab";
  auto previews = PreviewAllConfigs(config, env);
  ASSERT_EQ(previews.size(), 15u);
  // one look per file: CM's four files and the cluster's two, the SBC's config.ini (the Proxy's
  // cannot be reached)
  EXPECT_EQ(servers.runs.size(), 7u);
  for (const auto& run : servers.runs) {
    // The sign of an edit in place; a preview must never send one.
    EXPECT_FALSE(contains(run.sent, "sed -E -i")) << run.sent;
    EXPECT_EQ(run.input, "");
  }
  for (const auto& p : previews) {
    if (p.StepID == "4.1.4") {
      EXPECT_TRUE(p.Success);
      EXPECT_EQ(p.Count, 1);
      EXPECT_EQ(p.Message, "将替换 1 处");
      // A line is given with its number, its text before and its text after.
      EXPECT_EQ(p.Lines, (std::vector<PreviewLine>{{3, "export CM_HOST=a", "export CM_HOST=b"}}));
    } else if (p.StepID.starts_with("4.4.")) {
      EXPECT_FALSE(p.Success);
      // The file is named even though it couldn't be read, so the user sees which one is meant.
      EXPECT_EQ(p.Message, "SSH 连接失败");
      EXPECT_EQ(p.Target, "/home/env/config.ini");
    } else {
      EXPECT_TRUE(p.Success) << p.StepID << ": " << p.Error;
      EXPECT_EQ(p.Message, "无需改动") << p.StepID;
      EXPECT_TRUE(p.Lines.empty());
    }
  }
  // Entry 7 is the first of the cluster's own files, right after the seven of the CM, and its path
  // is built from the cluster's name.
  EXPECT_EQ(previews[7].Target, "/home/clusters/lab/lab-sbc-a-1.ini");
  // the lock taken for reading: a reader's file, then gone again
  ASSERT_EQ(servers.side.size(), 2u);
  // A preview leaves a reader's file in place of the lock, so previews don't shut each other out.
  EXPECT_TRUE(contains(servers.side[0].sent, ".readers")) << servers.side[0].sent;
  EXPECT_TRUE(contains(servers.side[0].input, "\noperation=[预览] 4.1.1")) << servers.side[0].input;
  EXPECT_TRUE(contains(servers.side[1].sent, ".readers")) << servers.side[1].sent;
  EXPECT_EQ(servers.opened, servers.closed);

  // an unknown identifier names itself; a refused configuration looks at nothing
  auto unknown = PreviewConfigUpdate("4.9", config, env);
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].Message, "步骤不存在");
  IPChangeConfig bad = config;
  bad.NewIPs.SBC = "nope";
  servers.runs.clear();
  auto refused = PreviewConfigUpdate("4.3", bad, env);
  // One refused preview for each sub-step of the group, as a refused run would give, and no server
  // is asked.
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& p : refused) EXPECT_EQ(p.Message, "配置无效");
  EXPECT_TRUE(servers.runs.empty());
}

TEST(IPChangePreview, StatementsShowTheirRowsBeforeAndAfterFromOneReadAndWriteNothing) {
  Servers servers;
  FakeDatabase db;
  // The same fake database as for the real run, so the preview is judged on the rows the run would
  // change.
  servers.answer = [&](const Sent& run) { return db.answer(run); };
  Environment env = servers.env();
  IPChangeConfig cfg = goodConfig();
  cfg.MySQLPassword = "root'pw";
  auto previews = PreviewDatabase(cfg, env);
  ASSERT_EQ(previews.size(), 8u);
  ASSERT_EQ(servers.runs.size(), 1u) << "one read, no home folder, no transaction";
  EXPECT_TRUE(contains(servers.runs[0].sent, "information_schema"));
  EXPECT_FALSE(contains(servers.runs[0].sent, "root'pw"));
  EXPECT_TRUE(contains(servers.runs[0].input, "password=")) << "the login on standard input";
  // Points into the list of previews, which must therefore stay as it is while the map is used.
  std::map<std::string, const StepPreview*> by;
  for (const auto& p : previews) by[p.StepID] = &p;
  // The fields of a row: key, value before, value after, and whether the row will be deleted.
  EXPECT_EQ(by["4.5.1"]->Rows, (std::vector<PreviewRow>{{1, "198.51.100.11", "198.51.100.21", false}}));
  // only the row that holds the whole address; a NULL value is no row
  EXPECT_EQ(by["4.5.2"]->Rows,
            (std::vector<PreviewRow>{
                {3, "198.51.100.11,198.51.100.110,198.51.100.11.5,1198.51.100.11,sbc.example",
                 "198.51.100.21,198.51.100.110,198.51.100.11.5,1198.51.100.11,sbc.example", false}}));
  EXPECT_EQ(by["4.5.3"]->Count, 1);
  // Rows to be deleted have no values to show, only their keys and the mark.
  EXPECT_EQ(by["4.5.8"]->Rows, (std::vector<PreviewRow>{{11, "", "", true}, {12, "", "", true}}));
  EXPECT_EQ(by["4.5.8"]->Message, "将删除 2 行");
  EXPECT_EQ(by["4.5.7"]->Message, "将改动 1 行");
  EXPECT_EQ(by["4.5.7"]->Target, "cluster_domain_setting");

  // one statement alone; nothing found says so
  servers.runs.clear();
  db = FakeDatabase{};
  // The step's heading is there but no rows follow: a read that worked and found nothing. It's a
  // success with nothing to change.
  servers.answer = [&](const Sent&) { return answer(0, "engines\ncluster\tInnoDB\n4.5.5\n"); };
  auto one = PreviewDatabaseUpdate("4.5.5", cfg, env);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].Success) << one[0].Error;
  EXPECT_EQ(one[0].Message, "无需改动");
  // a table without transactions: the preview warns of it, as the run will
  servers.answer = [&](const Sent&) { return answer(0, "engines\nserver_info\tMyISAM\n4.5.8\n7\t\n"); };
  auto myisam = PreviewDatabaseUpdate("4.5.8", cfg, env);
  ASSERT_EQ(myisam.size(), 1u);
  EXPECT_TRUE(myisam[0].Success) << myisam[0].Error;
  EXPECT_TRUE(myisam[0].Message.starts_with("将删除 1 行\n⚠ 表 server_info 的存储引擎为 MyISAM，不支持事务"))
      << myisam[0].Message;
  // a table whose name holds "error" is a table, not a failure
  servers.answer = [&](const Sent&) {
    // The answer is judged by its form. A word such as "error" within a table's name must not turn
    // it into a failure.
    return answer(0, "engines\nerror_log\tInnoDB\ncluster\tInnoDB\n4.5.5\n");
  };
  one = PreviewDatabaseUpdate("4.5.5", cfg, env);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_TRUE(one[0].Success) << one[0].Error;
  EXPECT_EQ(PreviewDatabaseUpdate("4.5.9", cfg, env)[0].Message, "步骤不存在");
}

// The lock's lines as this machine runs them, in a folder of the test's own, with their input.
testing::ExecOutput runLockHere(const Sent& side, const std::string& dir) {
  // Takes a recorded line, exchanges the folder at its end for the test's and runs it with the
  // recorded input.
  std::string line = side.sent;
  const std::string at = " /run/vorn";
  EXPECT_TRUE(line.ends_with(at)) << line;
  line.replace(line.size() - at.size(), at.size(), " " + testing::shellWord(dir));
  // The input file lies beside the folder and not in it, because some tests check that the folder
  // stayed empty or doesn't exist yet.
  const std::string in = dir + ".in";
  std::ofstream(in, std::ios::binary) << side.input;
  return testing::runLocal(line + " < " + testing::shellWord(in));
}

// The lock's folder is used only while it is root's own: a link, a file or a folder that another
// user could write to is refused (exit 77, nothing written through it), and the call says why.
TEST(IPChangeLock, AFolderNotRootsOwnIsRefusedAndNothingIsWrittenThrough) {
  testing::IsolatedHome home("vorn-lock-home");
  testing::TempDir tmp("vorn-lockfolder");
  Servers servers;
  servers.sideAnswer = [](const Sent&) { return answer(0, "acquired\n"); };
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();
  // A changing call and then a preview: each takes and releases, so side holds the writer's pair
  // first and the reader's pair after it.
  ExecuteConfigUpdate("4.3.1", config, env);
  PreviewConfigUpdate("4.3.1", config, env);
  ASSERT_EQ(servers.side.size(), 4u);
  // Copies and not references: the call at the end of this test adds to the list, which may move
  // its entries.
  const Sent writeTake = servers.side[0], readTake = servers.side[2];
  const std::string target = tmp.path.string() + "/elsewhere";
  std::filesystem::create_directories(target);
  const std::string link = tmp.path.string() + "/link";
  // A link to a folder that exists and can be written to, so only the check of the link itself can
  // stop the script.
  std::filesystem::create_directory_symlink(target, link);
  const std::string open = tmp.path.string() + "/open";
  std::filesystem::create_directories(open);
  // Open to all users: even if root owns it, others could put files into it.
  std::filesystem::permissions(open, std::filesystem::perms::all);
  for (const auto& dir : {link, open}) {
    for (const Sent* take : {&writeTake, &readTake}) {
      testing::ExecOutput r = runLockHere(*take, dir);
      // Both ways of taking the lock, as writer and as reader, refuse both folders with the same
      // status.
      EXPECT_EQ(r.status, 77) << dir << ": " << r.output;
      EXPECT_TRUE(contains(r.output, "vorn-lock-folder")) << r.output;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(target)) << "nothing written through the link";
  EXPECT_TRUE(std::filesystem::is_empty(open));
  // the call: every step refused, saying why
  servers.sideAnswer = [](const Sent&) { return failedWith(77, "", "vorn-lock-folder /run/vorn\n"); };
  // The same refusal as a call sees it: status 77 is worded differently from a held lock, though
  // the message of the step is the same.
  StepResult step = ExecuteConfigUpdate("4.3.1", config, env);
  EXPECT_FALSE(step.Success);
  EXPECT_EQ(step.Message, "变更锁被占用");
  EXPECT_TRUE(contains(step.Error, "/run/vorn 不是 root 自己的文件夹")) << step.Error;
}

TEST(IPChangeLock, APreviewReadsBesideOthersAChangingCallIsRefusedWhileOneReads) {
  testing::IsolatedHome home("vorn-lock-home");
  // The server's side: a reader's file refuses a changing call (naming the reader) and goes when
  // the reader ends; a held lock refuses a reader.
  testing::TempDir tmp("vorn-readlock");
  // This folder doesn't exist yet; the first lock line has to get by without it being there.
  const std::string dir = tmp.path.string() + "/vorn-ipchange";
  Servers servers;
  servers.sideAnswer = [](const Sent&) { return answer(0, "acquired\n"); };
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();
  // The preview goes first here, so the reader's pair comes before the writer's in side.
  PreviewConfigUpdate("4.3.1", config, env);
  ExecuteConfigUpdate("4.3.1", config, env);
  ASSERT_EQ(servers.side.size(), 4u);
  const Sent readTake = servers.side[0], readRelease = servers.side[1];
  const Sent writeTake = servers.side[2], writeRelease = servers.side[3];
  // From here on the recorded lines play the server's side in turn: a reader takes, a writer is
  // refused, the reader leaves, the writer takes, a reader is refused, the writer leaves. Each
  // step depends on the state the one before left in the folder.
  EXPECT_EQ(runLockHere(readTake, dir).output, "acquired\n");
  testing::ExecOutput refused = runLockHere(writeTake, dir);
  EXPECT_EQ(refused.status, 75);
  // The refused writer is told who reads, by the operation the reader had written down.
  EXPECT_TRUE(contains(refused.output, "operation=[预览] 4.3.1")) << refused.output;
  // A writer that gives way must not leave its own lock behind, or every later call would be
  // refused by a holder that never ran.
  EXPECT_FALSE(std::filesystem::exists(dir + "/ipchange.lock")) << "the refused writer's folder is gone";
  EXPECT_EQ(runLockHere(readRelease, dir).status, 0);
  EXPECT_EQ(runLockHere(writeTake, dir).output, "acquired\n");
  testing::ExecOutput reader = runLockHere(readTake, dir);
  EXPECT_EQ(reader.status, 75);
  EXPECT_TRUE(contains(reader.output, "operation=[配置更新] 4.3.1")) << reader.output;
  EXPECT_EQ(runLockHere(writeRelease, dir).output, "released\n");

  // In this process: two previews run side by side (the first one's command waits for the other's).
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool together = false;
  // Each preview's command reports itself and waits until both have. The number only goes up, so
  // the first to arrive is let go as soon as the second comes.
  servers.during = [&](const Sent&) {
    std::unique_lock<std::mutex> l(mu);
    ++running;
    cv.notify_all();
    // If previews were taken one after the other, the first would wait in vain for 10 seconds. The
    // second would then find both counted, so a slow pass is possible only in that order.
    if (cv.wait_for(l, 10s, [&] { return running >= 2; })) together = true;
  };
  std::thread a([&] { PreviewConfigUpdate("4.3.1", config, env); });
  std::thread b([&] { PreviewConfigUpdate("4.3.2", config, env); });
  a.join();
  b.join();
  EXPECT_TRUE(together) << "a preview held another up";
}

// A restore's servers: the change's run, the set each item is in, what the set lacks on each server.
struct FakeSet {
  std::string path = "/var/backups/vorn-ipchange/20260315T102233.123Z";
  std::map<std::string, std::string> setOf;    // item -> its set, when not `path`
  // The lines have the form the check prints: the set's path, the item and, for the dump, the
  // table that is missing in it.
  std::map<std::string, std::string> missing;  // host -> the check's lines
  bool found = true;
  // Three kinds of lines: the search for the change's run, the check of the items on one server,
  // and the restoring itself, which is any other line and succeeds.
  ssh::CommandResult answer(const Sent& run) {
    if (contains(run.sent, "|| exit 3"))
      return found ? ::vorn::ipchange::answer(0, "run-7\n") : failedWith(3, "", "");
    if (contains(run.sent, "case $k in")) {
      // the items the line asks for ("f:1.2/config.ini", "sql:1.8/backdb.sql:cluster,..."), each found
      // in its set unless the server lacks it
      std::string out = missing[run.host];
      // Looks at every word of the line for a kind and a colon. "f:1.2/config.ini" gives
      // "=1.2/config.ini" and its set; from "sql:1.8/backdb.sql:cluster,..." the tables after the
      // second colon are cut off. Words with other beginnings are parts of the script.
      for (auto word : splitOn(run.sent, " ")) {
        auto colon = word.find(':');
        if (colon == std::string_view::npos ||
            (word.substr(0, colon) != "f" && word.substr(0, colon) != "d" && word.substr(0, colon) != "sql"))
          continue;
        std::string item(word.substr(colon + 1));
        item = item.substr(0, item.find(':'));
        // An item already named as missing isn't reported as found as well.
        if (contains(out, item)) continue;
        out += "=" + item + " " + (setOf.contains(item) ? setOf[item] : path) + "\n";
      }
      return ::vorn::ipchange::answer(0, out);
    }
    return ::vorn::ipchange::answer(0, "已恢复\n");
  }
};

TEST(IPChangeRestore, AnIncompleteSetIsRefusedAsAWholeNamingWhatIsMissing) {
  Servers servers;
  FakeSet set;
  // Two servers lack something, one a file and the other a table within the dump, so the report
  // has to gather from both.
  set.missing["198.51.100.11"] = set.path + "/1.3/config.ini\n";
  set.missing["198.51.100.10"] = set.path + "/1.8/backdb.sql (server_info)\n";
  servers.answer = [&](const Sent& run) { return set.answer(run); };
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();
  auto info = FindBackupSet(config, env);
  ASSERT_TRUE(info) << info.error().text();
  // The time is made from the set's folder name, with the dashes and colons put in.
  EXPECT_EQ(info->Time, "2026-03-15T10:22:33.123Z");
  // Each entry starts with the server's name, the CM's before the SBC's, so the user knows where
  // to look.
  EXPECT_EQ(info->Missing, (std::vector<std::string>{"CM: " + set.path + "/1.8/backdb.sql (server_info)",
                                                     "SBC: " + set.path + "/1.3/config.ini"}));
  servers.runs.clear();
  // The same check runs again before the restore, and each of the eight rows carries the full list
  // of what is missing. Restoring the rest would leave a mix of old and new files.
  auto results = RestoreFromBackup(config, env);
  ASSERT_EQ(results.size(), 8u);
  for (const auto& r : results) {
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, "备份集不完整");
    EXPECT_TRUE(contains(r.Error, "SBC: " + set.path + "/1.3/config.ini")) << r.Error;
    EXPECT_TRUE(contains(r.Error, "CM: " + set.path + "/1.8/backdb.sql (server_info)")) << r.Error;
  }
  // The mark of a line that writes an item back; only looks at the servers are allowed here.
  for (const auto& run : servers.runs) EXPECT_FALSE(contains(run.sent, "put ")) << "nothing written";
  // no set of this change at all
  set.found = false;
  auto none = FindBackupSet(config, env);
  ASSERT_FALSE(none);
  EXPECT_TRUE(contains(none.error().text(), "no backup set of this change")) << none.error().text();
  // A single step asks for the set too, and with none found it is refused with the same message.
  EXPECT_EQ(ExecuteRestoreStep("9.2", config, env).Message, "备份集不完整");
}

TEST(IPChangeRestore, EveryRowPutsItsItemBackFromTheSetOnItsServerAFailedOneStopsNoOther) {
  Servers servers;
  FakeSet set;
  // a copy made by a call of its own: restored from its own set
  const std::string other = "/var/backups/vorn-ipchange/20260315T102000.001Z";
  // One item lies in another set than the rest, as after a backup step that was run alone. Its row
  // must read from there.
  set.setOf["1.2/config.ini"] = other;
  servers.answer = [&](const Sent& run) { return set.answer(run); };
  Environment env = servers.env();
  IPChangeConfig config = goodConfig();
  config.MySQLPassword = "root'pw";
  auto results = RestoreFromBackup(config, env);
  ASSERT_EQ(results.size(), 8u);
  // Server and end of the line for each row, in the order of the table: the item in the set and
  // the place it goes back to. The last row names the four tables.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"198.51.100.10", "1.1/clusters /home/clusters"},
      {"198.51.100.10", "1.2/config.ini /home/env/config.ini"},
      {"198.51.100.11", "1.3/config.ini /home/env/config.ini"},
      {"198.51.100.12", "1.4/config.ini /home/env/config.ini"},
      {"198.51.100.10", "1.5/profile /etc/profile"},
      {"198.51.100.10", "1.6/dm.conf /qvdata/server/cmenv/nginx/conf/vhosts/dm.conf"},
      {"198.51.100.10", "1.7/broker.conf /qvdata/server/cmenv/rocketmq/conf/broker.conf"},
      {"198.51.100.10", "cluster cluster_server_node cluster_domain_setting server_info"},
  };
  // The lines that restore something. The checks carry the same marker, so they are told apart by
  // their loop over the items.
  std::vector<Sent> rows;
  for (const auto& run : servers.runs) {
    // the run is looked up once, then the items on each server in it
    if (contains(run.sent, "case $k in")) {
      EXPECT_TRUE(contains(run.sent, " run-7 ")) << run.sent;
    }
    if (contains(run.sent, " vorn-restore /var/backups/vorn-ipchange/") && !contains(run.sent, "case $k in"))
      rows.push_back(run);
  }
  ASSERT_EQ(rows.size(), 8u);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_TRUE(results[i].Success) << results[i].StepID << results[i].Error;
    EXPECT_EQ(rows[i].host, want[i].first) << results[i].StepID;
    EXPECT_TRUE(rows[i].sent.ends_with(want[i].second)) << rows[i].sent;
    // Row 1 is the item with its own set; all others come from the common one.
    EXPECT_TRUE(contains(rows[i].sent, " vorn-restore " + (i == 1 ? other : set.path) + " ")) << rows[i].sent;
  }
  EXPECT_EQ(results[7].StepID, "9.8");
  // the tables: this cluster's rows, by the addresses the database phase reads them by
  EXPECT_TRUE(contains(rows[7].sent, "1.8/backdb.sql /qvdata/server/cmenv/mysql/bin/mysql ")) << rows[7].sent;
  EXPECT_TRUE(contains(rows[7].sent, "SET NAMES utf8mb4")) << rows[7].sent;
  // The addresses the rows are picked by must be in the line, the old ones, since the dump holds
  // the state before the change.
  for (const std::string& address : {config.InternalIPs.SBC, config.OldIPs.SBC, config.OldIPs.CM})
    EXPECT_TRUE(contains(rows[7].sent, "'" + address + "'")) << address;
  EXPECT_FALSE(contains(rows[7].sent, "root'pw"));
  EXPECT_TRUE(contains(rows[7].input, "user=\"root\"")) << "the login on standard input: " << rows[7].input;

  // a row that fails fails alone; the rows after it still run
  servers.runs.clear();
  servers.answer = [&](const Sent& run) {
    // Only the SBC's row names this item with a blank on both sides. In the check the item has its
    // kind and a colon before it, so the check isn't affected and the set still counts as
    // complete.
    if (contains(run.sent, " 1.3/config.ini ")) return failedWith(1, "", "cmp failed");
    return set.answer(run);
  };
  results = RestoreFromBackup(config, env);
  ASSERT_EQ(results.size(), 8u);
  // Exactly 9.3 fails, and the rows after it succeed: unlike a set with gaps, a failure while
  // restoring doesn't stop the rest.
  for (const auto& r : results) EXPECT_EQ(r.Success, r.StepID != "9.3") << r.StepID;
  EXPECT_EQ(results[2].Message, "恢复失败");
}

}  // namespace
}  // namespace vorn::ipchange
