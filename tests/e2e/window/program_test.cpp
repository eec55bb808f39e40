// The program as its users start it: `vorn call`, `vorn --serve` over real HTTP, and the fallback to
// browser mode without a display. Each test gives the program folders of its own.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/home.hpp"

namespace {
using vorn::testing::IsolatedHome;
using vorn::testing::slurp;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of the program with its standard output and error in pipes.
class Program {
 public:
  // Forks and runs the binary named by VORN_BIN with these arguments. The names in `unset` are
  // removed in the child alone, so the test process keeps its own environment. If execv fails, the
  // child leaves with 127 and never returns into the test code.
  Program(std::vector<std::string> args, std::vector<std::string> unset = {}) {
    int out[2], err[2];
    // Close-on-exec drops the original pipe ends at execv, while the dup2 copies on 1 and 2
    // survive it. A second Program started while this one runs therefore does not hold this one's
    // pipes open.
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      // A program that reads standard input gets end of file at once instead of waiting on the
      // test's terminal.
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, STDIN_FILENO);
      for (const auto& name : unset) ::unsetenv(name.c_str());
      // The pointers refer to `bin` and `args` directly, so both must stay unchanged until execv.
      // The closing nullptr marks the end of the list.
      std::vector<char*> argv;
      std::string bin = VORN_BIN;
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has just closed its write ends. Without that, the reads below would never see end
    // of file, even after the program had exited.
    out_ = out[0];
    err_ = err[0];
  }
  // Kills and reaps a program that wait() has not seen end, so a failed assertion leaves no server
  // behind. Once status_ is set the process id is already released and must not be signalled,
  // since the system may reuse it.
  ~Program() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  // The next line of standard output, waiting at most `limit`.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    // A fixed end time, so output that arrives in small pieces cannot stretch the limit.
    auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
      // The buffer is searched before the pipe, because one read can bring several lines. With
      // "a\nb\n" buffered, this call returns "a" and leaves "b\n" for the next.
      if (auto nl = outBuf_.find('\n'); nl != std::string::npos) {
        std::string line = outBuf_.substr(0, nl);
        outBuf_.erase(0, nl + 1);
        return line;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again, and the check of the time left decides
      // whether to give up.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // At end of output an unfinished last line is not returned. It stays in outBuf_, where out()
      // still shows it.
      if (n <= 0) return std::nullopt;
      outBuf_.append(buf, static_cast<size_t>(n));
    }
  }

  // Call it before a successful wait(), which reaps the process and so frees its id.
  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the end (at most `limit`), collecting both outputs; the exit status, or -1.
  int wait(std::chrono::seconds limit = 60s) {
    // Reading the outputs and waiting for the exit share this one deadline.
    auto end = std::chrono::steady_clock::now() + limit;
    bool outOpen = true, errOpen = true;
    // Both pipes are drained before the process is reaped. A program that fills a pipe nobody
    // reads blocks in its write and would never exit.
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < end) {
      // poll skips a negative descriptor. A finished pipe left in the set would report its hang-up
      // at once every time and turn the loop into a busy one.
      pollfd p[2] = {{outOpen ? out_ : -1, POLLIN, 0}, {errOpen ? err_ : -1, POLLIN, 0}};
      if (::poll(p, 2, 100) <= 0) continue;
      char buf[4096];
      // Any event leads to a read, not only POLLIN: a closed pipe with no data left reports just a
      // hang-up, and the read returning 0 is what marks it finished.
      if (p[0].revents) {
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0)
          outOpen = false;
        else
          outBuf_.append(buf, static_cast<size_t>(n));
      }
      if (p[1].revents) {
        ssize_t n = ::read(err_, buf, sizeof buf);
        if (n <= 0)
          errOpen = false;
        else
          errBuf_.append(buf, static_cast<size_t>(n));
      }
    }
    int st = 0;
    // Closed outputs do not yet mean an ended process, so it is polled without blocking to keep
    // within the limit.
    while (std::chrono::steady_clock::now() < end) {
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // Follows the shell's convention: exit(1) gives 1, and death by SIGKILL, signal 9, gives
        // 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return *status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    // status_ stays empty here, so the destructor still kills the process.
    return -1;
  }

  // Holds what readLine() has not taken out. Only readLine() and wait() fill it, and only wait()
  // fills the error text, so call wait() before checking either in full.
  const std::string& out() const { return outBuf_; }
  const std::string& err() const { return errBuf_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  std::string outBuf_, errBuf_;
  std::optional<int> status_;
};

class ProgramTest : public ::testing::Test {
 protected:
  // Joins the log files in the order the directory yields them, which is unspecified. Tests should
  // look for pieces of text and not rely on order between files.
  std::string log() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(home.tmp()))
      if (e.path().filename().string().starts_with("vorn-operator-")) all += slurp(e.path());
    return all;
  }
  // Belongs to the fixture, so it exists before the test body starts a program and outlives the
  // Program objects declared there.
  IsolatedHome home{"vorn-program-test"};
};

TEST_F(ProgramTest, CallPrintsTheAnswerOrTheError) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output, exactly
    std::string err;  // a part of standard error
  };
  // Arguments are JSON values, so "\"x\"" is a text while a bare x is refused. Status 1 stands for
  // a call that failed, 2 for a wrong command line.
  const Case cases[] = {
      {{"call", "Greet", "\"x\""}, 0, "\"Hello x, It's show time!\"\n", ""},
      {{"call", "GetDatabaseTables"},
       0,
       R"(["cluster","cluster_server_node","cluster_domain_setting","server_info"])"
       "\n",
       ""},
      {{"call", "Greet"}, 1, "", "wrong number of arguments for Greet: want 1 (text), got 0\n"},
      {{"call", "Greet", "x"}, 1, "", "argument 1 is not a JSON value"},
      {{"call", "Nope"}, 1, "", "unknown operation: Nope\n"},
      {{"call", "ExportConfig", "{}"},
       1,
       "",
       "failed to show save dialog: no file dialog in command-line mode"},
      {{"call"}, 2, "", "usage: vorn call NAME"},
  };
  for (const auto& c : cases) {
    Program p(c.args);
    EXPECT_EQ(p.wait(), c.status) << c.args.back();
    EXPECT_EQ(p.out(), c.out) << c.args.back();
    EXPECT_NE(p.err().find(c.err), std::string::npos) << c.args.back() << ": " << p.err();
  }
  std::string text = log();
  EXPECT_NE(text.find("=== VORN Operator Application Started ==="), std::string::npos)
      << "call mode logs too";
}

// The operations' contracts, as the page's own table is checked against them.
TEST_F(ProgramTest, CallListPrintsEveryOperationAsOneJsonArray) {
  Program p({"call", "--list"});
  ASSERT_EQ(p.wait(), 0) << p.err();
  EXPECT_EQ(p.err(), "");
  ASSERT_TRUE(p.out().starts_with(
      R"([{"name":"Greet","args":["text"],"answer":"text","rejects":false,"events":[]},)"))
      << p.out();
  ASSERT_TRUE(p.out().ends_with("}]\n")) << "one line, one array";
  // Together with the ending checked above, a single newline proves that the whole array is on one
  // line.
  EXPECT_EQ(std::count(p.out().begin(), p.out().end(), '\n'), 1);
  // The ordered variant keeps the keys as printed, so dump() in `row` can be compared with literal
  // text. The plain json type would sort them and put "answer" before "name".
  auto list = nlohmann::ordered_json::parse(p.out());
  std::set<std::string> names;
  for (const auto& op : list) {
    EXPECT_EQ(op.size(), 5u) << op;
    names.insert(op.at("name").get<std::string>());
  }
  EXPECT_EQ(names.size(), list.size()) << "a name appears twice";
  auto row = [&](std::string_view name) {
    for (const auto& op : list)
      if (op.at("name") == name) return op.dump();
    return std::string("missing");
  };
  EXPECT_EQ(
      row("TestHubConnectionViaJumphost"),
      R"({"name":"TestHubConnectionViaJumphost","args":["ServerConfig","text","integer","text","text"],)"
      R"("answer":"SSHTestResult","rejects":false,"events":[]})");
  EXPECT_EQ(
      row("ImportConfig"),
      R"({"name":"ImportConfig","args":[],"answer":"ServerConfigFile or null","rejects":true,"events":[]})");
  EXPECT_EQ(
      row("LoginNotice"),
      R"({"name":"LoginNotice","args":[],"answer":"FirstStartNotice or null","rejects":false,"events":[]})");
  EXPECT_EQ(row("DownloadHubPackage"),
            R"({"name":"DownloadHubPackage","args":["text"],"answer":"nothing","rejects":true,)"
            R"("events":["progress"]})");

  Program extra({"call", "--list", "Greet"});
  EXPECT_EQ(extra.wait(), 2);
  EXPECT_EQ(extra.out(), "");
}

TEST_F(ProgramTest, HelpListsTheModes) {
  Program p({"--help"});
  EXPECT_EQ(p.wait(), 0);
  for (const char* mode : {"--serve", "--port", "vorn call NAME", "vorn call --list", "vorn accounts"})
    EXPECT_NE(p.out().find(mode), std::string::npos) << mode;
}

struct Address {
  int port = 0;
  std::string token;
};

std::optional<Address> parseAddress(const std::string& line) {
  std::smatch m;
  // The whole line must match, so extra text before or after the address gives no result. The two
  // groups are the port digits and the 64 lowercase hex digits of the token.
  if (!std::regex_match(line, m, std::regex(R"(http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))"))) return {};
  return Address{std::stoi(m[1]), m[2]};
}

// The steps depend on their order: refusals before any login, then the notice and the login, then
// the calls that need it, and last the shutdown, after which the collected output and log are
// checked.
TEST_F(ProgramTest, BrowserModeServesThePageAndTheOperations) {
  Program serve({"--serve"});
  auto line = serve.readLine(60s);
  ASSERT_TRUE(line) << "no address printed";
  auto address = parseAddress(*line);
  ASSERT_TRUE(address) << *line;

  httplib::Client http("127.0.0.1", address->port);
  http.set_read_timeout(60, 0);
  httplib::Headers auth{{"Authorization", "Bearer " + address->token}};

  auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("id=\"app\""), std::string::npos);

  // nothing but the login screen's own calls before a login
  auto early = http.Post("/api/call/Greet", auth, R"(["x"])", "application/json");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->status, 403);
  EXPECT_EQ(early->body, R"({"error":"not logged in"})");

  // A missing token gives 401, unlike the 403 above, where the token was right but nobody had
  // logged in.
  auto noToken = http.Post("/api/call/Greet", R"(["x"])", "application/json");
  ASSERT_TRUE(noToken);
  EXPECT_EQ(noToken->status, 401);
  auto foreign =
      http.Post("/api/call/Greet", {{"Authorization", "Bearer " + address->token}, {"Host", "evil.example"}},
                R"(["x"])", "application/json");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);

  // first start: the notice names the file with the new admin password, which logs in
  EXPECT_EQ(serve.err().find("password:"), std::string::npos);
  fs::path secret = home.config() / "vorn" / "initial-admin-password";
  ASSERT_TRUE(fs::exists(secret));
  std::smatch m;
  std::string secretText = slurp(secret);
  // The dot does not match a newline, so the group ends with the password's own line. This is an
  // ASSERT because the group is used right after.
  ASSERT_TRUE(std::regex_search(secretText, m, std::regex("password: (.*)\n"))) << "unexpected file layout";
  std::string password = m[1];
  // Asked twice: before the login it names the password file, afterwards it answers null.
  auto notice = [&] {
    auto r = http.Post("/api/call/LoginNotice", auth, "[]", "application/json");
    return r ? r->body : "no answer";
  };
  EXPECT_EQ(notice(), nlohmann::json({{"initialPasswordFile", secret.string()}}).dump());
  // Building the array with the library escapes whatever characters the password contains.
  auto login = http.Post("/api/call/Login", auth, nlohmann::json::array({"admin", password}).dump(),
                         "application/json");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->body, R"({"role":"admin"})");
  // then the same answer as the command line gives
  auto greet = http.Post("/api/call/Greet", auth, R"(["x"])", "application/json");
  ASSERT_TRUE(greet);
  EXPECT_EQ(greet->status, 200);
  Program call({"call", "Greet", "\"x\""});
  ASSERT_EQ(call.wait(), 0);
  // The command line prints the same JSON the server sends, plus a newline.
  EXPECT_EQ(greet->body + "\n", call.out());
  auto badLogin = http.Post("/api/call/Login", auth, R"(["admin","wrong"])", "application/json");
  ASSERT_TRUE(badLogin);
  EXPECT_EQ(badLogin->body, R"({"error":"invalid username or password"})");
  EXPECT_EQ(notice(), "null") << "someone has logged in";

  // wait() has to come before the checks below: it collects standard error and lets the shutdown
  // messages reach the log.
  serve.signal(SIGTERM);
  EXPECT_EQ(serve.wait(), 0);
  EXPECT_NE(serve.err().find(secret.string()), std::string::npos) << serve.err();
  // readLine() already took the address line out of the buffer, so anything left would be further
  // output.
  EXPECT_EQ(serve.out(), "") << "the address is printed once, and nothing else";
  std::string text = log();
  EXPECT_NE(text.find("=== 应用启动 ==="), std::string::npos);
  EXPECT_NE(text.find("=== 正在关闭应用，清理资源 ==="), std::string::npos);
  EXPECT_NE(text.find("=== 资源清理完成 ==="), std::string::npos);
  EXPECT_EQ(text.find(password), std::string::npos) << "the password reached the log";
}

TEST_F(ProgramTest, BrowserModeOnAGivenPortRefusesATakenOne) {
  // Keeps the port taken until the end of the test, so it must outlive the program's attempt to
  // listen.
  httplib::Server holder;
  int port = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  Program p({"--serve", "--port", std::to_string(port)});
  EXPECT_EQ(p.wait(), 1);
  EXPECT_NE(p.err().find("cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos) << p.err();
}

TEST_F(ProgramTest, WithoutADisplayItFallsBackToBrowserMode) {
  Program p({}, {"DISPLAY", "WAYLAND_DISPLAY"});
  auto line = p.readLine(60s);
  ASSERT_TRUE(line);
  EXPECT_TRUE(parseAddress(*line)) << *line;
  // Ctrl-C's signal must end browser mode with status 0, just as SIGTERM does in the test above.
  p.signal(SIGINT);
  EXPECT_EQ(p.wait(), 0);
  EXPECT_NE(p.err().find("no display"), std::string::npos) << p.err();
}

}  // namespace
