#include "shell/server.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "models/json.hpp"
#include "platform/platform.hpp"

namespace vorn::shell {
namespace {

constexpr const char* kLoopback = "127.0.0.1";
constexpr auto kKeepAliveEvery = std::chrono::seconds(15);

// Serves every connection on a thread of its own (httplib's default is a fixed pool, where a few
// long calls would hold up all others).
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int active = 0;
    bool stopping = false;
  };
  ThreadPerConnection(std::shared_ptr<State> state, int limit) : state_(std::move(state)), limit_(limit) {}

  // At the limit the accepting thread waits here for a connection to end; the connections that
  // arrive meanwhile wait in the listen queue. Once the server stops nothing waits any longer (the
  // connection is served and ends at once).
  void enqueue(std::function<void()> fn) override {
    {
      std::unique_lock lock(state_->mu);
      state_->cv.wait(lock, [&] { return state_->active < limit_ || state_->stopping; });
      ++state_->active;
    }
    std::thread([state = state_, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(state->mu);
      --state->active;
      state->cv.notify_all();
    }).detach();
  }

  // Idle connections end within the keep-alive time once the server stops; calls still running are
  // not waited for.
  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->cv.wait_for(lock, std::chrono::seconds(3), [&] { return state_->active == 0; });
  }

 private:
  std::shared_ptr<State> state_;
  int limit_;
};

std::string randomToken() {
  unsigned char bytes[32];
  platform::randomBytes(bytes, sizeof bytes);
  std::string hex;
  for (unsigned char b : bytes) hex += fmt::format("{:02x}", b);
  return hex;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void sendError(httplib::Response& res, int status, std::string_view text) {
  std::string body = "{\"error\":";
  json::writeString(body, text);
  body += "}";
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content(body, "application/json");
}

int statusFor(Reply::Kind kind) {
  switch (kind) {
    case Reply::Kind::Ok:
      return 200;
    case Reply::Kind::Refused:
      return 400;
    case Reply::Kind::Unknown:
      return 404;
    case Reply::Kind::Failed:
      return 500;
  }
  return 500;
}

constexpr std::string_view kLoginOperation = "Login";
constexpr std::string_view kLogoutOperation = "Logout";

// What the login screen needs before anyone has logged in.
bool opensWithoutLogin(std::string_view name) {
  return name == kLoginOperation || name == kLogoutOperation || name == "LoginNotice" ||
         name == "GetPageDefaults";
}

}  // namespace

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // The length is no secret (the token's length is fixed); the content is compared in full.
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i)
    diff = static_cast<unsigned char>(diff |
                                      (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  return diff == 0;
}

struct BrowserServer::Impl {
  ServerOptions options;
  std::string token = randomToken();
  std::unique_ptr<httplib::Server> http = std::make_unique<httplib::Server>();
  std::shared_ptr<ThreadPerConnection::State> connections = std::make_shared<ThreadPerConnection::State>();
  int port = 0;
  // The socket httplib made to listen on (seen in its socket-options callback, before bind).
  int listenSocket = -1;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> serving{false};
  // Whether `Login` succeeded (and no `Logout` came since) for the page that holds the token.
  std::atomic<bool> loggedIn{false};

  // The events of each page's followed calls, waiting for the page's stream.
  struct PageEvents {
    std::deque<std::string> queued;
    std::uint64_t stream = 0;    // the stream now open (its number), 0: none
    std::uint64_t lastUsed = 0;  // when it last had an event or a stream (a counter)
  };
  std::mutex eventsMu;
  std::condition_variable eventsCv;
  std::map<std::string, PageEvents> pages;
  std::uint64_t eventsClock = 0;

  // The page's entry, made when new; a page beyond kKeptPages pushes out the one unused longest.
  PageEvents& page(const std::string& id) {
    auto it = pages.find(id);
    if (it == pages.end()) {
      if (pages.size() >= kKeptPages) {
        auto oldest = std::min_element(pages.begin(), pages.end(), [](const auto& a, const auto& b) {
          return (a.second.stream != 0) == (b.second.stream != 0) ? a.second.lastUsed < b.second.lastUsed
                                                                  : b.second.stream != 0;
        });
        if (oldest->second.stream == 0) pages.erase(oldest);
      }
      it = pages.emplace(id, PageEvents{}).first;
    }
    it->second.lastUsed = ++eventsClock;
    return it->second;
  }

  void queueEvent(const std::string& pageId, const std::string& event) {
    {
      std::lock_guard lock(eventsMu);
      auto& p = page(pageId);
      p.queued.push_back(event);
      while (p.queued.size() > kKeptEvents) p.queued.pop_front();
    }
    eventsCv.notify_all();
  }

  // Serves the page's stream until it drops, a newer one of the page opens, the login ends or the
  // server stops.
  void streamEvents(const std::string& pageId, httplib::Response& res) {
    std::uint64_t mine = 0;
    {
      std::lock_guard lock(eventsMu);
      mine = page(pageId).stream = ++eventsClock;
    }
    eventsCv.notify_all();  // the stream before it ends
    res.set_header("Cache-Control", "no-store");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, pageId, mine](size_t, httplib::DataSink& sink) {
          std::unique_lock lock(eventsMu);
          auto over = [&] {
            auto it = pages.find(pageId);
            return stopRequested || it == pages.end() || it->second.stream != mine ||
                   (options.requireLogin && !loggedIn);
          };
          bool woken = eventsCv.wait_for(lock, kKeepAliveEvery,
                                         [&] { return over() || !pages[pageId].queued.empty(); });
          if (over()) return false;
          std::string text;
          size_t taken = 0;
          if (!woken) {
            text = ": keep\n\n";
          } else {
            for (const auto& e : pages[pageId].queued) text += "data: " + e + "\n\n";
            taken = pages[pageId].queued.size();
          }
          lock.unlock();
          if (!sink.write(text.data(), text.size())) return false;
          lock.lock();
          // sent: only now are they taken out (a stream that broke leaves them for the next one)
          if (auto it = pages.find(pageId); it != pages.end()) {
            auto& q = it->second.queued;
            q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(std::min(taken, q.size())));
          }
          return true;
        },
        [this, pageId, mine](bool) {
          {
            std::lock_guard lock(eventsMu);
            if (auto it = pages.find(pageId); it != pages.end() && it->second.stream == mine)
              it->second.stream = 0;
          }
        });
  }

  bool hostAllowed(const httplib::Request& req) const {
    if (req.get_header_value_count("Host") != 1) return false;
    std::string host = req.get_header_value("Host");
    std::string suffix = fmt::format(":{}", port);
    if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
    std::string_view name(host.data(), host.size() - suffix.size());
    return name == kLoopback || equalsIgnoreCase(name, "localhost");
  }

  // A page of another site that makes the browser call here carries its own Origin: only this
  // server's own origin, or none (a program, not a page), is let through.
  bool originAllowed(const httplib::Request& req) const {
    auto n = req.get_header_value_count("Origin");
    if (n == 0) return true;
    if (n != 1) return false;
    std::string origin = req.get_header_value("Origin");
    constexpr std::string_view kScheme = "http://";
    if (!origin.starts_with(kScheme)) return false;
    std::string suffix = fmt::format(":{}", port);
    std::string_view rest = std::string_view(origin).substr(kScheme.size());
    if (rest.size() <= suffix.size() || !rest.ends_with(suffix)) return false;
    std::string_view name = rest.substr(0, rest.size() - suffix.size());
    return name == kLoopback || equalsIgnoreCase(name, "localhost");
  }

  static void refuseToken(httplib::Response& res) {
    res.set_header("WWW-Authenticate", "Bearer");
    sendError(res, 401, "missing or wrong access token");
  }

  bool tokenValid(const httplib::Request& req) const {
    if (req.get_header_value_count("Authorization") != 1) return false;
    std::string auth = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (auth.size() <= kBearer.size() ||
        !equalsIgnoreCase(std::string_view(auth).substr(0, kBearer.size()), kBearer))
      return false;
    return constantTimeEqual(std::string_view(auth).substr(kBearer.size()), token);
  }

  void routes() {
    http->new_task_queue = [state = connections, limit = std::max(1, options.maxConnections)] {
      return new ThreadPerConnection(state, limit);
    };
    // SO_REUSEADDR alone: httplib's default adds SO_REUSEPORT, with which a second process could bind
    // the same port and take a share of the connections.
    http->set_socket_options([this](socket_t sock) {
      platform::setReuseAddress(static_cast<int>(sock));
      listenSocket = static_cast<int>(sock);
    });
    http->set_keep_alive_timeout(2);
    http->set_payload_max_length(64u << 20);
    http->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Content-Type-Options", "nosniff");
      if (!hostAllowed(req)) {
        sendError(res, 403,
                  "refused: the Host header must name 127.0.0.1 or localhost with this server's port");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (!originAllowed(req)) {
        sendError(res, 403, "refused: a request from another origin");
        return httplib::Server::HandlerResponse::Handled;
      }
      // Runs after the head and before the body is read: a call without the token costs no more
      // than its head.
      if (req.path.starts_with("/api/") && !tokenValid(req)) {
        refuseToken(res);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    // A client that waits for "100 Continue" before sending its body hears the refusal instead.
    http->set_expect_100_continue_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (!hostAllowed(req) || !originAllowed(req) || (req.path.starts_with("/api/") && !tokenValid(req))) {
        refuseToken(res);
        return 401;
      }
      return 100;
    });
    http->Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
      if (options.requireLogin && !loggedIn) {
        sendError(res, 403, kNotLoggedIn);
        return;
      }
      std::string pageId = req.get_param_value("page");
      if (!RunningCalls::validId(pageId)) {
        sendError(res, 400, "a page id is 32 lower-case hexadecimal characters");
        return;
      }
      streamEvents(pageId, res);
    });
    http->Post(R"(/api/call/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::string name = req.matches[1];
      CallOptions call;
      call.caller = req.get_header_value("X-Vorn-Page");
      call.callId = req.get_header_value("X-Vorn-Call");
      if (!call.caller.empty() && !RunningCalls::validId(call.caller)) {
        sendError(res, 400, "a page id is 32 lower-case hexadecimal characters");
        return;
      }
      if (!call.callId.empty() && call.caller.empty()) {
        sendError(res, 400, "a followed call needs the page's id (X-Vorn-Page)");
        return;
      }
      if (!call.callId.empty())
        call.sink = [this, pageId = call.caller](const std::string& event) { queueEvent(pageId, event); };
      if (options.requireLogin) {
        if (name == kLogoutOperation) loggedIn = false;
        if (!loggedIn && !opensWithoutLogin(name)) {
          sendError(res, 403, kNotLoggedIn);
          return;
        }
      }
      Reply reply = options.handle ? options.handle(name, req.body, call)
                                   : Reply{Reply::Kind::Unknown, "nothing is bound"};
      // A failed attempt ends an earlier login as well.
      if (options.requireLogin && name == kLoginOperation) loggedIn = reply.ok();
      if (options.requireLogin && !loggedIn) eventsCv.notify_all();  // the open streams end
      if (!reply.ok()) {
        sendError(res, statusFor(reply.kind), reply.body);
        return;
      }
      res.status = 200;
      res.set_header("Cache-Control", "no-store");
      res.set_content(reply.body, "application/json");
    });
    http->Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      const PageFile* file = findPage(options.pages, req.path);
      if (!file) {
        sendError(res, 404, fmt::format("no such page file: {}", req.path));
        return;
      }
      res.set_header("Cache-Control", "no-cache");
      res.set_content(reinterpret_cast<const char*>(file->data.data()), file->data.size(),
                      std::string(contentTypeFor(file->path)).c_str());
    });
  }
};

BrowserServer::BrowserServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->routes();
}

BrowserServer::~BrowserServer() {
  stop();
  // A call still running on a connection thread uses the server object: leave it to the process's
  // end rather than pull it away underneath.
  std::lock_guard lock(impl_->connections->mu);
  if (impl_->connections->active > 0) (void)impl_->http.release();
}

namespace {
// Debian's httplib is a compiled library that listens with a queue of 5 connections. A burst of calls
// (a page asking for a hundred things at once) overflows it: the kernel drops the handshakes that do
// not fit, and a client whose request then arrives late finds the connection closed by the server's
// wait for a first request. Listening again on the same socket only sets the queue's length (to the
// system's limit here); it is done only on the socket that really listens on our port.
void widenListenQueue(int sock, int port) {
  if (sock < 0 || !platform::listensOnPort(sock, port)) return;
  platform::listenAgain(sock);
}
}  // namespace

Status BrowserServer::bind() {
  if (impl_->options.port == 0) {
    int port = impl_->http->bind_to_any_port(kLoopback);
    if (port <= 0) return fail(errorf("cannot listen on {}: no free port", kLoopback));
    impl_->port = port;
  } else {
    if (!impl_->http->bind_to_port(kLoopback, impl_->options.port))
      return fail(errorf("cannot listen on {}:{} (is the port in use?)", kLoopback, impl_->options.port));
    impl_->port = impl_->options.port;
  }
  widenListenQueue(impl_->listenSocket, impl_->port);
  return {};
}

int BrowserServer::port() const {
  return impl_->port;
}
const std::string& BrowserServer::token() const {
  return impl_->token;
}

std::string BrowserServer::address() const {
  return fmt::format("http://{}:{}/#token={}", kLoopback, impl_->port, impl_->token);
}

void BrowserServer::serve() {
  impl_->serving = true;
  if (!impl_->stopRequested) impl_->http->listen_after_bind();
  impl_->serving = false;
}

void BrowserServer::stop() {
  {
    std::lock_guard lock(impl_->eventsMu);
    impl_->stopRequested = true;
  }
  impl_->eventsCv.notify_all();
  {
    std::lock_guard lock(impl_->connections->mu);
    impl_->connections->stopping = true;
    impl_->connections->cv.notify_all();
  }
  if (!impl_->http) return;
  // serve() may be between its check and the start of listening: wait until it listens.
  while (impl_->serving && !impl_->http->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->http->stop();
}

Status runBrowserMode(const BrowserModeOptions& options) {
  // Ctrl-C and SIGTERM stop the server; the threads made from here on leave them to the waiter
  platform::StopWaiter waiter;

  const Registry* registry = options.bound;
  BrowserServer server({options.port, options.pages,
                        [registry](std::string_view name, std::string_view args, const CallOptions& call) {
                          return registry->call(name, args, call);
                        },
                        /*requireLogin=*/true});
  if (auto st = server.bind(); !st) return st;
  NoDialogContext ctx("no file dialog in browser mode: use the window (run vorn on a desktop)");
  if (options.onStartup) options.onStartup(&ctx);

  std::fputs((server.address() + "\n").c_str(), stdout);
  std::fflush(stdout);
  std::fputs("vorn: browser mode: open the address above in a browser on this machine; Ctrl-C stops\n",
             stderr);

  waiter.start([&] { server.stop(); });
  server.serve();
  waiter.cancel();  // when serve() ended on its own

  if (options.onShutdown) options.onShutdown(&ctx);
  return {};
}

}  // namespace vorn::shell
