// Browser mode over real HTTP on 127.0.0.1: the access token, the Host check, the page files, the
// answers, and calls that overlap.
#include "shell/server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/registry.hpp"

namespace vorn::shell {
namespace {
using namespace std::chrono_literals;

// String literals end in a zero byte. kPages takes sizeof minus one to keep that byte out of the
// served page, while ServesThePageFiles relies on it to read kIndex as a C string.
const unsigned char kIndex[] = "<!doctype html><div id=\"app\"></div>";
const unsigned char kScript[] = "console.log(1)";
// Kept in path order, and the Pages tests refer to entries by position: [0] is the script, [1] the
// index. Adding or moving an entry means adjusting those.
const PageFile kPages[] = {
    {"/assets/index.js", {kScript, sizeof kScript - 1}},
    {"/index.html", {kIndex, sizeof kIndex - 1}},
};

// Runs a BrowserServer on a thread of its own and talks to it as a client. A test that needs other
// options builds the server itself but stores it in `server`, and its thread in `serving`, so that
// TearDown can still end both.
class ServerTest : public ::testing::Test {
 protected:
  // Without a handler, calls go to the real registry. bind() comes before the thread starts, so
  // the port is known and connections can queue even if serve() has not yet been reached. A failed
  // ASSERT here leaves start() only, not the calling test.
  void start(CallHandler handler = {}) {
    if (!handler)
      handler = [this](std::string_view n, std::string_view a, const CallOptions& o) {
        return registry.call(n, a, o);
      };
    // Port 0 lets the system pick a free one, so tests must ask server->port() and never assume a
    // number.
    server = std::make_unique<BrowserServer>(ServerOptions{0, kPages, std::move(handler)});
    ASSERT_TRUE(server->bind());
    serving = std::thread([this] { server->serve(); });
  }
  // The order matters: serve() runs until stop(), so joining first would hang, and destroying a
  // thread that is still joinable would end the process. Both checks allow for tests that never
  // made a server or never served.
  void TearDown() override {
    if (server) server->stop();
    if (serving.joinable()) serving.join();
  }

  // A new client for each request means a connection of its own, so parallel calls do not share
  // one. The long read timeout leaves room for handlers that hold their answer back on purpose.
  httplib::Client client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(30, 0);
    return c;
  }
  httplib::Headers auth() const { return {{"Authorization", "Bearer " + server->token()}}; }
  // The server's address, for raw connections.
  sockaddr_in address() const {
    // Port and address go in network byte order, hence htons and htonl. Callers keep the returned
    // copy in a local because connect() wants a pointer to it.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }

  // Sends just the headers it is given, so the caller adds auth() or leaves it out to test a
  // refusal. The result is empty when no HTTP answer came, which is why tests check it before they
  // read the status.
  httplib::Result post(const std::string& name, const std::string& body, httplib::Headers headers) {
    auto c = client();
    return c.Post(("/api/call/" + name).c_str(), headers, body, "application/json");
  }

  // The declaration order is needed: registry is built on app, and start()'s default handler uses
  // registry. Destruction runs in reverse, so the server is gone before what it calls.
  App app;
  Registry registry{app};
  std::unique_ptr<BrowserServer> server;
  std::thread serving;
};

TEST_F(ServerTest, AddressCarriesAFreshTokenOnLoopback) {
  start();
  // regex_match has to cover the whole text, so nothing may follow the 64 hex digits. The token
  // sits behind '#', a part of the address that browsers do not send in requests.
  EXPECT_TRUE(
      std::regex_match(server->address(), std::regex(R"(http://127\.0\.0\.1:\d+/#token=[0-9a-f]{64})")))
      << server->address();
  // This server is never bound: the token exists from construction on.
  BrowserServer other({0, kPages, {}});
  EXPECT_NE(other.token(), server->token()) << "every start makes its own token";
}

TEST_F(ServerTest, ACallAnswersItsJson) {
  start();
  // The body is the JSON array of arguments, and the answer is JSON too, so the expected text
  // includes its own quotes.
  auto r = post("Greet", R"(["x"])", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "\"Hello x, It's show time!\"");
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin")) << "no cross-origin access";

  // an operation that answers nothing answers null
  NoDialogContext ctx("no dialog here");
  app.startup(&ctx);
  r = post("ExportConfig", "[{}]", auth());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, R"({"error":"failed to show save dialog: no dialog here"})");
}

TEST_F(ServerTest, RefusesCallsWithoutTheRightToken) {
  start();
  // Changes a single character and keeps the length. The choice between 'a' and 'b' makes sure the
  // result differs whatever the random token holds at that place.
  std::string wrong = server->token();
  wrong[10] = wrong[10] == 'a' ? 'b' : 'a';
  // In order: no header, one character changed, one missing, one too many, another scheme, no
  // scheme, and a right header followed by a wrong one. The last shows that a repeated header is
  // refused even if its first value is good.
  const httplib::Headers cases[] = {
      {},
      {{"Authorization", "Bearer " + wrong}},
      {{"Authorization", "Bearer " + server->token().substr(1)}},
      {{"Authorization", "Bearer " + server->token() + "0"}},
      {{"Authorization", "Basic " + server->token()}},
      {{"Authorization", server->token()}},
      {{"Authorization", "Bearer " + server->token()}, {"Authorization", "Bearer " + wrong}},
  };
  // The same status and text for each case, so the answer does not tell how close the token was.
  for (const auto& headers : cases) {
    auto r = post("Greet", R"(["x"])", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, R"({"error":"missing or wrong access token"})");
  }
}

TEST_F(ServerTest, RefusesForeignHostHeaders) {
  start();
  std::string port = std::to_string(server->port());
  const std::string foreign[] = {"evil.example:" + port,
                                 "evil.example",
                                 "127.0.0.1",
                                 "127.0.0.1:1",
                                 "127.0.0.1:" + port + ".evil.example",
                                 "localhost.evil.example:" + port,
                                 "[::1]:" + port};
  // The token is right in these calls, so the 403 can only come from the Host. The page request
  // repeats the check without a token, since page files are guarded by Host as well.
  for (const auto& host : foreign) {
    httplib::Headers h = auth();
    h.emplace("Host", host);
    auto r = post("Greet", R"(["x"])", h);
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 403) << host;
    auto c = client();
    auto page = c.Get("/", {{"Host", host}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 403) << host;
  }
  // Host names compare without regard to case, so "LocalHost" passes.
  for (const auto& host : {"127.0.0.1:" + port, "localhost:" + port, "LocalHost:" + port}) {
    httplib::Headers h = auth();
    h.emplace("Host", host);
    auto r = post("Greet", R"(["x"])", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << host;
  }
}

TEST_F(ServerTest, RefusalsAndFailuresCarryTheirText) {
  start();
  struct Case {
    std::string name, body;
    int status;
    std::string text;
  };
  // Bad arguments give 400 and an unknown name 404. An empty body is not taken as an empty
  // argument list: it fails as invalid JSON, while "[]" parses and then fails on the count, 0
  // instead of 1.
  const Case cases[] = {
      {"Greet", "not json", 400, R"({"error":"the arguments of Greet are not valid JSON"})"},
      {"Greet", "", 400, R"({"error":"the arguments of Greet are not valid JSON"})"},
      {"Greet", "[]", 400, R"({"error":"wrong number of arguments for Greet: want 1 (text), got 0"})"},
      {"Greet", R"({"a":1})", 400, R"({"error":"the arguments of Greet must be a JSON array"})"},
      {"Nope", "[]", 404, R"({"error":"unknown operation: Nope"})"},
  };
  for (const auto& c : cases) {
    auto r = post(c.name, c.body, auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.name << " " << c.body;
    EXPECT_EQ(r->body, c.text);
  }
}

TEST_F(ServerTest, ServesThePageFiles) {
  start();
  auto c = client();
  // No Authorization header here: page files are served without the token, because a browser
  // opening the address cannot add one.
  auto index = c.Get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->body, reinterpret_cast<const char*>(kIndex));
  EXPECT_EQ(index->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto script = c.Get("/assets/index.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->status, 200);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  auto missing = c.Get("/assets/missing.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // a preflight gets no cross-origin permission
  auto pre = c.Options("/api/call/Greet", {{"Origin", "http://evil.example"},
                                           {"Access-Control-Request-Method", "POST"},
                                           {"Access-Control-Request-Headers", "authorization"}});
  // The status of the preflight is left open. What counts is that the permission headers are
  // absent, since a browser then withholds the real call.
  ASSERT_TRUE(pre);
  EXPECT_FALSE(pre->has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(pre->has_header("Access-Control-Allow-Headers"));
}

// Twelve calls that each wait for all twelve to have started: more than a fixed pool of connection
// threads would hold, so they only finish when every call runs on a thread of its own.
// A page of another site is refused like a foreign Host: by its Origin.
TEST_F(ServerTest, RefusesForeignOrigins) {
  start();
  std::string port = std::to_string(server->port());
  struct Case {
    std::string origin;
    int status;
  };
  // An origin is scheme, host and port together, so https on the right host and port is still
  // foreign, as is http on port 1. "null" is what browsers send for pages without an origin of
  // their own. Host names again ignore case.
  const Case cases[] = {
      {"http://evil.example", 403},
      {"http://evil.example:" + port, 403},
      {"null", 403},
      {"https://127.0.0.1:" + port, 403},
      {"http://127.0.0.1:1", 403},
      {"http://127.0.0.1:" + port + ".evil.example", 403},
      {"http://127.0.0.1:" + port, 200},
      {"http://LOCALHOST:" + port, 200},
  };
  for (const auto& k : cases) {
    httplib::Headers h = auth();
    h.emplace("Origin", k.origin);
    auto r = post("Greet", R"(["x"])", h);
    ASSERT_TRUE(r) << k.origin;
    EXPECT_EQ(r->status, k.status) << k.origin;
    // Host refusals are 403 too, so the text is compared to prove that the Origin check gave this
    // answer.
    if (k.status == 403) {
      EXPECT_EQ(r->body, R"({"error":"refused: a request from another origin"})");
    }
  }
}

// Under load and abuse: a hundred calls at once all answer; a body of several megabytes and a
// sender that dribbles its body hold up no other call.
TEST_F(ServerTest, LoadAndSlowSendersHoldUpNothing) {
  std::atomic<size_t> biggest{0};
  // Runs on several server threads at once. "Size" answers the byte count of the body as it
  // arrived; other names take 50 ms, so a hundred of them one after another would need 5 seconds.
  start([&](std::string_view name, std::string_view body, const CallOptions&) {
    if (name == "Size") {
      biggest = std::max(biggest.load(), body.size());
      return Reply{Reply::Kind::Ok, std::to_string(body.size())};
    }
    std::this_thread::sleep_for(50ms);
    return Reply{Reply::Kind::Ok, "true"};
  });

  // a slow sender: promises 1 MB and sends a byte now and then, on a raw connection
  int slow = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = address();
  ASSERT_EQ(::connect(slow, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The head announces 1048576 bytes and is followed by the first one, "[". At one more byte every
  // 100 ms the body would take over a day, so this connection stays unfinished for the whole test.
  std::string head = fmt::format(
      "POST /api/call/Size HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
      "Content-Length: 1048576\r\n\r\n[",
      server->port(), server->token());
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would kill the test process. The dribbler needs it as well, as the server may hang up on it.
  ASSERT_EQ(::send(slow, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  std::atomic<bool> dribbling{true};
  std::thread dribbler([&] {
    while (dribbling) {
      (void)::send(slow, " ", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(100ms);
    }
  });

  // From here on `start` is this point in time and hides the fixture's method of that name.
  auto start = std::chrono::steady_clock::now();
  // Eight megabytes of 'x' plus the four characters of [" and "]: 8388608 + 4 = 8388612 bytes, the
  // number that "Size" has to answer.
  auto big = std::async(std::launch::async, [&] {
    auto r = post("Size", "[\"" + std::string(8 << 20, 'x') + "\"]", auth());
    return r ? r->body : std::string("<no answer>");
  });
  constexpr int kCalls = 100;
  std::vector<std::future<int>> results;
  for (int i = 0; i < kCalls; ++i)
    results.push_back(std::async(std::launch::async, [&] {
      auto r = post("Work", "[]", auth());
      // Negating the client's error keeps it apart from any HTTP status, so a failure shows
      // whether the server refused or the connection broke.
      return r ? r->status : -static_cast<int>(r.error());
    }));
  int answered = 0;
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready) << "a call got no answer";
    int status = f.get();
    EXPECT_EQ(status, 200) << "a status, or the client's error as a negative number";
    answered += status == 200;
  }
  EXPECT_EQ(answered, kCalls);
  ASSERT_EQ(big.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(big.get(), std::to_string((8 << 20) + 4));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s) << "the slow sender held the others up";
  EXPECT_EQ(biggest.load(), static_cast<size_t>((8 << 20) + 4)) << "the slow sender's call ran";
  // The thread is joined before the socket is closed, so it cannot write to a descriptor number
  // that has since been reused.
  dribbling = false;
  dribbler.join();
  ::close(slow);
}

// A burst of connections waits in the listen queue until the server takes them: none is dropped
// (httplib's own queue held 5, and the rest of a burst found their connections closed late).
TEST_F(ServerTest, ListenQueueHoldsABurst) {
  // start() is not used because serve() must not run here. `serving` stays empty, and TearDown
  // then only calls stop().
  server = std::make_unique<BrowserServer>(ServerOptions{0, kPages, {}});
  ASSERT_TRUE(server->bind());  // bound and listening, nothing accepting yet
  constexpr int kBurst = 64;
  sockaddr_in addr = address();
  std::vector<int> socks;
  for (int i = 0; i < kBurst; ++i) {
    // Non-blocking, so connect() returns at once and the 64 handshakes are under way together.
    // Blocking connects would go one by one and make no burst.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(s, 0);
    socks.push_back(s);
    (void)::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  // a handshake the queue has no room for is dropped by the kernel and retried only after a second
  int connected = 0;
  // Must stay below the one-second retry: with a longer wait, a dropped handshake could succeed on
  // its second try and hide a queue that is too short.
  auto until = std::chrono::steady_clock::now() + 700ms;
  std::vector<bool> done(kBurst, false);
  while (connected < kBurst && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < kBurst; ++i) {
      if (done[i]) continue;
      // A socket turns writable when its connect has ended, well or badly, so SO_ERROR is read to
      // tell which. A failed one is marked done but not counted, and the loop then runs to its
      // deadline. The zero timeout keeps one slow socket from delaying the others.
      pollfd p{socks[i], POLLOUT, 0};
      if (::poll(&p, 1, 0) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(socks[i], SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) ++connected;
        done[i] = true;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(connected, kBurst);
  for (int s : socks) ::close(s);
}

TEST_F(ServerTest, CallsOverlap) {
  constexpr int kCalls = 12;
  // Opens only when all twelve handlers have arrived. If the server ran just eight at a time,
  // those eight would block here and the other four would never get in, so the waits below would
  // run out.
  std::barrier all(kCalls);
  start([&](std::string_view name, std::string_view, const CallOptions&) {
    // Other names return before the barrier, so a stray call cannot take one of the twelve places.
    if (name != "Wait") return Reply{Reply::Kind::Unknown, "?"};
    all.arrive_and_wait();
    return Reply{Reply::Kind::Ok, "true"};
  });
  std::vector<std::future<int>> results;
  for (int i = 0; i < kCalls; ++i)
    results.push_back(std::async(std::launch::async, [&] {
      auto r = post("Wait", "[]", auth());
      return r ? r->status : -1;
    }));
  for (auto& f : results) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready) << "calls were held up behind each other";
    EXPECT_EQ(f.get(), 200);
  }
}

// Browser mode's login: every operation but the login screen's own is refused until Login succeeds,
// and again after Logout or a failed Login. The fake handler stands for the registry and counts
// what reached it.
TEST_F(ServerTest, CallsNeedALoginWhereItIsRequired) {
  std::atomic<int> reached{0};
  // Built by hand because start() has no way to set requireLogin.
  server = std::make_unique<BrowserServer>(
      ServerOptions{0, kPages,
                    [&](std::string_view name, std::string_view body, const CallOptions&) {
                      // Counted before the name is looked at, so a call that gets past the
                      // server's login check shows up whatever it asks for.
                      ++reached;
                      if (name == "Login")
                        return body == R"(["admin","right"])" ? Reply{Reply::Kind::Ok, R"({"role":"admin"})"}
                                                              : Reply{Reply::Kind::Failed, kInvalidLogin};
                      return Reply{Reply::Kind::Ok, "true"};
                    },
                    /*requireLogin=*/true});
  ASSERT_TRUE(server->bind());
  serving = std::thread([this] { server->serve(); });

  // The operations allowed without a login. expectAllRefused skips them and tries the rest of the
  // registry's list, so an operation added there is covered without a change here.
  const std::set<std::string_view> open = {"Login", "Logout", "LoginNotice", "GetPageDefaults"};
  auto expectAllRefused = [&](std::string_view when) {
    int before = reached;
    for (const auto& op : Registry::operations()) {
      if (open.count(op.name)) continue;
      auto r = post(std::string(op.name), "[]", auth());
      ASSERT_TRUE(r) << op.name;
      EXPECT_EQ(r->status, 403) << op.name << " " << when;
      EXPECT_EQ(r->body, R"({"error":"not logged in"})") << op.name << " " << when;
    }
    // The status alone would not show whether the handler ran before the refusal; the unchanged
    // count does.
    EXPECT_EQ(reached, before) << "a refused call reached the operations " << when;
  };
  auto expectAllAnswered = [&] {
    for (const auto& op : Registry::operations()) {
      // Both would end the login under test: Logout by its purpose, and Login because "[]" is not
      // the right pair and a failed Login logs out.
      if (op.name == "Login" || op.name == "Logout") continue;
      auto r = post(std::string(op.name), "[]", auth());
      ASSERT_TRUE(r) << op.name;
      EXPECT_EQ(r->status, 200) << op.name;
    }
  };
  // The handler compares the body as plain text, so this must yield exactly ["admin","right"],
  // without spaces.
  auto login = [&](const char* password) {
    auto r = post("Login", fmt::format(R"(["admin","{}"])", password), auth());
    return r ? r->status : -1;
  };

  expectAllRefused("before Login");
  for (const char* name : {"LoginNotice", "GetPageDefaults", "Logout"}) {
    auto r = post(name, "[]", auth());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << name << " is needed before a login";
  }
  // A wrong password reaches the handler, whose Failed reply becomes status 500. The 403 is kept
  // for calls stopped before it.
  EXPECT_EQ(login("wrong"), 500);
  expectAllRefused("after a failed Login");

  // Each request uses a new client and sends nothing but the token, so the login is remembered by
  // the server and not by the connection.
  EXPECT_EQ(login("right"), 200);
  expectAllAnswered();
  ASSERT_EQ(post("Logout", "[]", auth())->status, 200);
  expectAllRefused("after Logout");

  EXPECT_EQ(login("right"), 200);
  EXPECT_EQ(login("wrong"), 500);
  expectAllRefused("after a failed Login that followed a good one");
}

// The window's server and the tests' take every call: the login belongs to browser mode.
TEST_F(ServerTest, WithoutTheLoginRequirementCallsNeedOnlyTheToken) {
  // start() leaves requireLogin at its default, and the call below succeeds with no Login before
  // it.
  start([](std::string_view, std::string_view, const CallOptions&) {
    return Reply{Reply::Kind::Ok, "true"};
  });
  EXPECT_EQ(post("ExecuteCommand", "[]", auth())->status, 200);
}

// A request with a wrong token is answered from its head: the large body it announces is never
// waited for, and with "Expect: 100-continue" the client is told not to send it.
TEST_F(ServerTest, AWrongTokenIsRefusedBeforeTheBodyIsRead) {
  std::atomic<int> reached{0};
  start([&](std::string_view, std::string_view, const CallOptions&) {
    ++reached;
    return Reply{Reply::Kind::Ok, "true"};
  });
  for (bool expectContinue : {false, true}) {
    SCOPED_TRACE(expectContinue ? "Expect: 100-continue" : "plain");
    int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = address();
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Announces 60 << 20 = 62914560 bytes of body. The last placeholder becomes a whole header
    // line with its own line end, or nothing; the \r\n after it closes the head in both cases.
    std::string head = fmt::format(
        "POST /api/call/Greet HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n{}\r\n",
        server->port(), std::string(64, '0'), 60 << 20, expectContinue ? "Expect: 100-continue\r\n" : "");
    ASSERT_EQ(::send(sock, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    // not one byte of the body is sent: an answer proves it was not waited for
    pollfd p{sock, POLLIN, 0};
    // The wait is bounded, so a server that waits for the body fails the test after ten seconds
    // instead of hanging it.
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "no answer without the body";
    char buf[512];
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    // The very first line has to be the 401. An interim "100 Continue" would come before it and
    // fail here, which is how the second round shows that the body was not asked for.
    EXPECT_TRUE(std::string_view(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 401"))
        << std::string_view(buf, static_cast<size_t>(n));
    ::close(sock);
  }
  EXPECT_EQ(reached, 0);
}

// At the limit of connections served at once, a further connection waits until one ends.
TEST_F(ServerTest, ConnectionsServedAtOnceAreCapped) {
  // mu guards `release`, which holds the handlers until the test lets them go. `entered` counts
  // them before they wait, so it tells how many calls are being served.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> entered{0};
  server = std::make_unique<BrowserServer>(
      ServerOptions{0, kPages,
                    [&](std::string_view, std::string_view, const CallOptions&) {
                      ++entered;
                      std::unique_lock lock(mu);
                      cv.wait(lock, [&] { return release; });
                      return Reply{Reply::Kind::Ok, "true"};
                    },
                    false, /*maxConnections=*/2});
  ASSERT_TRUE(server->bind());
  serving = std::thread([this] { server->serve(); });
  std::vector<std::future<int>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      auto r = post("Wait", "[]", auth());
      return r ? r->status : -1;
    }));
    // The first two calls are each waited for, up to 500 times 10 ms, so they surely hold both
    // places before the third starts. The third is not waited for, as it should not get in yet.
    if (i < 2)
      for (int spin = 0; spin < 500 && entered <= i; ++spin) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(entered, 2);
  // Gives the third call time to enter if the limit did not hold; checking at once would prove
  // little.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(entered, 2) << "a third connection was served beyond the limit";
  {
    // Set under the lock, so a handler cannot miss the wake-up between testing `release` and going
    // to sleep. It stays true, so the third call passes without waiting.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& f : calls) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(f.get(), 200);
  }
  // The third call gets its turn when an earlier post() returns and its client closes the
  // connection.
  EXPECT_EQ(entered, 3);
}

TEST_F(ServerTest, StopBeforeServeEndsServeAtOnce) {
  BrowserServer s({0, kPages, {}});
  ASSERT_TRUE(s.bind());
  s.stop();
  // serve() runs on another thread so that a hang shows as a timeout. `done` is declared after `s`
  // and its destructor waits for the thread, so `s` outlives the call.
  auto done = std::async(std::launch::async, [&] { s.serve(); });
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

// Covers a difference in the last character, a text that is only the start of the other, and empty
// texts on one side and on both.
TEST(ConstantTimeEqual, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEqual("abc", "abc"));
  EXPECT_FALSE(constantTimeEqual("abc", "abd"));
  EXPECT_FALSE(constantTimeEqual("abc", "ab"));
  EXPECT_FALSE(constantTimeEqual("", "a"));
  EXPECT_TRUE(constantTimeEqual("", ""));
}

TEST(Pages, FindAndTypes) {
  // Both "/" and "" mean the index, and anything from '?' or '#' on is ignored. Paths are looked
  // up as written: ".." is not resolved, so "/assets/../index.html" finds nothing. The pointers
  // lead into the table itself.
  EXPECT_EQ(findPage(kPages, "/"), &kPages[1]);
  EXPECT_EQ(findPage(kPages, ""), &kPages[1]);
  EXPECT_EQ(findPage(kPages, "/index.html?x=1#y"), &kPages[1]);
  EXPECT_EQ(findPage(kPages, "/assets/index.js"), &kPages[0]);
  EXPECT_EQ(findPage(kPages, "/assets/../index.html"), nullptr);
  EXPECT_EQ(findPage(kPages, "/nope"), nullptr);
  EXPECT_EQ(contentTypeFor("/assets/index.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(contentTypeFor("/assets/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(contentTypeFor("/assets/nunito-latin-400-normal.woff2"), "font/woff2");
  EXPECT_EQ(contentTypeFor("/login-bg.jpg"), "image/jpeg");
  // The dot belongs to a directory here, so the file has no extension and gets the general type.
  EXPECT_EQ(contentTypeFor("/a.b/file"), "application/octet-stream");
}

TEST(Pages, TheBuiltPageIsEmbedded) {
  auto pages = embeddedPages();
  const PageFile* index = findPage(pages, "/");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->text().find("id=\"app\""), std::string_view::npos);
  EXPECT_NE(findPage(pages, "/login-bg.jpg"), nullptr);
  bool script = false;
  // Searched by prefix and suffix, so the test does not depend on the script's exact file name.
  for (const auto& p : pages) script = script || (p.path.starts_with("/assets/") && p.path.ends_with(".js"));
  EXPECT_TRUE(script) << "no script under /assets/";
  EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end(), [](auto& a, auto& b) { return a.path < b.path; }));
}

// The events of followed calls go to the stream of the page that made them, and only there; a
// page's events wait while no stream of it is open. The handler stands for the registry: each
// followed call sends one event naming itself.
class EventStreamTest : public ServerTest {
 protected:
  // The two ids share the form the server accepts, 32 characters; "not-a-page" further down is
  // answered with 400.
  static constexpr const char* kPageA = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  static constexpr const char* kPageB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

  // The sink is set only for a followed call, so an unfollowed one sends nothing. Doubled braces
  // are fmt's way to write one: a call named FromA sends {"from":"FromA"}.
  static CallHandler handler() {
    return [](std::string_view name, std::string_view, const CallOptions& o) {
      if (o.sink) o.sink(fmt::format(R"({{"from":"{}"}})", name));
      return Reply{Reply::Kind::Ok, "null"};
    };
  }
  // A null page or an empty callId leaves its header out, which gives the unfollowed call and the
  // call without a page.
  int followed(const std::string& name, const char* page, const std::string& callId) {
    auto headers = auth();
    if (page) headers.emplace("X-Vorn-Page", page);
    if (!callId.empty()) headers.emplace("X-Vorn-Call", callId);
    auto r = post(name, "[]", headers);
    return r ? r->status : -1;
  }
  // The first event block a stream of the page gives, or the status of a refusal.
  std::string firstEvent(const char* page, httplib::Headers headers) {
    auto c = client();
    std::string got;
    // A stream stays open, so reading must be stopped from this side: a blank line ends an event
    // block, and returning false then cancels the request. The cancelled request counts as failed,
    // so `r` holds only when the server ended the answer itself, as it does for a refusal.
    auto r = c.Get(fmt::format("/api/events?page={}", page), headers, [&](const char* d, size_t n) {
      got.append(d, n);
      return got.find("\n\n") == std::string::npos;
    });
    if (r) return fmt::format("status {}: {}", r->status, got);  // a refusal's body goes to the receiver
    return got;
  }
};

TEST_F(EventStreamTest, EventsReachOnlyThePageThatMadeTheCall) {
  start(handler());
  // The calls finish before any stream is open, so their events have to be kept. Page B then
  // listens first and still gets only FromB, although FromA was sent earlier.
  EXPECT_EQ(followed("FromA", kPageA, "11111111111111111111111111111111"), 200);
  EXPECT_EQ(followed("FromB", kPageB, "22222222222222222222222222222222"), 200);
  EXPECT_EQ(followed("Unfollowed", kPageB, ""), 200);
  EXPECT_EQ(firstEvent(kPageB, auth()), "data: {\"from\":\"FromB\"}\n\n");
  EXPECT_EQ(firstEvent(kPageA, auth()), "data: {\"from\":\"FromA\"}\n\n") << "kept until the page listened";

  EXPECT_TRUE(firstEvent(kPageA, {}).starts_with("status 401")) << "a stream without the token";
  httplib::Headers wrong{{"Authorization", "Bearer " + std::string(64, '0')}};
  EXPECT_TRUE(firstEvent(kPageA, wrong).starts_with("status 401"));
  EXPECT_TRUE(firstEvent("not-a-page", auth()).starts_with("status 400"));
  EXPECT_EQ(followed("NoPage", nullptr, "33333333333333333333333333333333"), 400)
      << "a followed call needs its page";
}

TEST_F(EventStreamTest, AStreamNeedsALoginWhereItIsRequired) {
  server = std::make_unique<BrowserServer>(ServerOptions{0, kPages, handler(), /*requireLogin=*/true});
  ASSERT_TRUE(server->bind());
  serving = std::thread([this] { server->serve(); });
  // The token is right and no Login was made, so the refusal comes from the login check.
  // firstEvent puts the status in front of the body.
  EXPECT_EQ(firstEvent(kPageA, auth()), R"(status 403: {"error":"not logged in"})");
}

}  // namespace
}  // namespace vorn::shell
