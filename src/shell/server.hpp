#pragma once
// Browser mode: the page and the operations over HTTP on 127.0.0.1, for machines without a display
// and for browser tests.
//
//   GET  /<page file>            the built-in page files
//   POST /api/call/<name>        body: the JSON array of arguments
//                                header: Authorization: Bearer <token>
//                                        X-Vorn-Page: <page id>   (the loaded page's own id)
//                                        X-Vorn-Call: <call id>   (a followed call)
//        200 and the JSON answer ("null" for an operation that answers nothing), or
//        4xx/5xx and {"error":"<text>"}
//   GET  /api/events?page=<id>   the events of the page's followed calls, as text/event-stream:
//                                "data: <event>\n\n" each, ": keep\n\n" every 15 s. Events made while
//                                no stream of the page is open wait for the next one (the last
//                                1000 of a page); a new stream of the page ends the one before.
//                                The same checks as a call (token, Host, Origin, login).
//
// A random token is made at each start and required on every call (compared in constant time,
// from the head alone: a request without it is refused before its body is read); in the program's
// browser mode a call also needs a login (see ServerOptions::requireLogin);
// every request must name the loopback address in its Host header (127.0.0.1:PORT or
// localhost:PORT), which keeps out web pages that rebind a name of theirs to 127.0.0.1; no
// cross-origin headers are sent. Each connection is served on a thread of its own, so a long call
// never holds up the others.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "app/registry.hpp"
#include "app/shell_context.hpp"
#include "core/error.hpp"
#include "shell/pages.hpp"

namespace vorn::shell {

// What answers a call: the registry in the program, anything in tests. `options` carries the call's
// id, its page (as the caller) and the sink of its events.
using CallHandler =
    std::function<Reply(std::string_view name, std::string_view argsJson, const CallOptions& options)>;

// Events kept for a page while no stream of it is open, and pages kept.
inline constexpr size_t kKeptEvents = 1000;
inline constexpr size_t kKeptPages = 256;

// The refusal of a call made before `Login` succeeded, where the login is required.
inline constexpr const char* kNotLoggedIn = "not logged in";

struct ServerOptions {
  int port = 0;  // 0: any free port
  std::span<const PageFile> pages;
  CallHandler handle;
  // Refuse every call but `Login`, `Logout`, `LoginNotice` and `GetPageDefaults` with 403 "not
  // logged in" until `Login` answers a success; `Logout`, or a failed `Login`, ends it.
  bool requireLogin = false;
  // Connections served at once; more wait in the listen queue until one ends.
  int maxConnections = 64;
};

class BrowserServer {
 public:
  explicit BrowserServer(ServerOptions options);
  ~BrowserServer();
  BrowserServer(const BrowserServer&) = delete;
  BrowserServer& operator=(const BrowserServer&) = delete;

  // Binds 127.0.0.1 at the port; fails when it is taken.
  Status bind();
  int port() const;
  const std::string& token() const;
  // The address to open, which hands the token to the page: http://127.0.0.1:PORT/#token=<hex>
  std::string address() const;

  // Serves until stop() is called (from any thread, also before serve() began).
  void serve();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct BrowserModeOptions {
  int port = 0;
  std::span<const PageFile> pages;
  const Registry* bound = nullptr;
  std::function<void(ShellContext*)> onStartup;
  std::function<void(ShellContext*)> onShutdown;
};

// The whole mode: binds, runs onStartup, prints the address once on standard output, serves until
// SIGINT or SIGTERM, runs onShutdown.
Status runBrowserMode(const BrowserModeOptions& options);

// True when `a` and `b` are equal, in a time that does not depend on where they differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vorn::shell
