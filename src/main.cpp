// vorn: the operations toolkit's entry point.
//
//   vorn                      the window (browser mode when there is no display)
//   vorn --serve [--port N]   browser mode
//   vorn call NAME [ARG ...]  one operation from the command line
//   vorn accounts ...         the page's login accounts
//   vorn history [RUN]        the journal of changing operations
//   vorn clusters ...         the kept clusters
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "app/accounts_cli.hpp"
#include "app/app.hpp"
#include "app/clusters_cli.hpp"
#include "app/history_cli.hpp"
#include "app/registry.hpp"
#include "core/console.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "platform/platform.hpp"
#include "shell/command_line.hpp"
#include "shell/pages.hpp"
#include "shell/server.hpp"
#include "shell/window.hpp"
#include "ssh/kept.hpp"

namespace {

constexpr const char* kModes = R"(Modes:
  vorn                                 open the window; without a display, browser mode instead
  vorn --serve [--port N]              browser mode: serve the page on 127.0.0.1 and print the
                                       address to open (it carries this run's access token)
  vorn call NAME [ARG ...]             run one operation, each ARG a JSON value, and print its JSON
                                       answer (exit 0) or its error (exit 1), e.g.
                                         vorn call Greet '"x"'
                                         vorn call TestSSHConnection '{"publicIP":"198.51.100.10",...}'
  vorn call --events NAME [ARG ...]    the same, with the call's events (output, progress,
                                       countdown, step) as JSON lines on standard error; without
                                       it, output lines and a progress line on a terminal.
                                       Ctrl-C cancels the call (exit 130); a second one ends at once
  vorn call -                          a sequence of calls from standard input, one JSON array
                                       ["Name", arg, ...] a line, in one process (the Hub
                                       connections live from one call to the next)
  vorn call --list                     print every operation (name, argument kinds, answer kind,
                                       whether it can reject, the events it sends) as one JSON array
  vorn accounts add NAME [--role admin|user]
  vorn accounts list
  vorn accounts remove NAME            manage the page's login accounts
  vorn history [--json]                the journal: every run of changing operations, newest first
                                       (kept in ~/.local/share/vorn/journal; Windows:
                                       %LOCALAPPDATA%\vorn\journal)
  vorn history RUN [--json]            one run's steps: server, command, outcome, exit status, output
  vorn clusters list [--json]          the kept clusters (~/.config/vorn/clusters.json; Windows:
                                       %LOCALAPPDATA%\vorn\clusters.json), never a password
  vorn clusters show NAME [--json]     one cluster: its servers, each hop with where its passwords
                                       are remembered
  vorn clusters import FILE [--name NAME] [--replace]
                                       a server configuration file as a cluster (its passwords left out)
  vorn clusters export NAME FILE       a cluster as a server configuration file, without passwords
)";

// Test only: the body of an async JavaScript function the window runs once the page is ready.
constexpr const char* kTestScriptEnv = "VORN_TEST_SCRIPT";

// Ends the process. Calls still running on their own threads are not waited for: then the process
// leaves without running static destructors underneath them.
int finish(int status) {
  // Flushes every open output stream first, because exitNow skips the exit handlers that would
  // otherwise write out buffered text, such as the answer of a call.
  std::fflush(nullptr);
  if (vorn::Registry::callsInFlight() > 0) vorn::platform::exitNow(status);
  return status;
}

// Before the settings are read: an earlier version's files moved into the program's folders, and a
// password kept in the clear there sealed where the system can; the log says what was done (in the
// modes without a log file, standard error does).
void settleFiles() {
  for (const auto& line : vorn::platform::moveEarlierFiles()) vorn::logText(line);
  if (auto note = vorn::protectStoredSecrets()) vorn::logText(*note);
}

// Reached from main for --serve and from windowMode as its fallback, which passes port 0 for any
// free port. The options hold a pointer to the registry and callbacks that refer to the app, so
// both must outlive the run; main owns them.
int browserMode(vorn::App& app, const vorn::Registry& registry, int port) {
  app.setLoginNamesUser(true);
  vorn::shell::BrowserModeOptions options;
  options.port = port;
  options.pages = vorn::shell::embeddedPages();
  options.bound = &registry;
  options.onStartup = [&](vorn::ShellContext* ctx) { app.startup(ctx); };
  options.onShutdown = [&](vorn::ShellContext* ctx) { app.shutdown(ctx); };
  // The error goes to the log and to standard error, so the operator sees why the page is not
  // being served. The exit status is then 1.
  if (auto st = vorn::shell::runBrowserMode(options); !st) {
    vorn::logf("Error: {}", st.error());
    fmt::print(stderr, "vorn: {}\n", st.error());
    return finish(1);
  }
  return finish(0);
}

int windowMode(vorn::App& app, const vorn::Registry& registry) {
  auto window = vorn::shell::WindowModule::load();
  if (!window) {
    vorn::logf("Error: {}", window.error());
    fmt::print(stderr, "vorn: no window ({}): starting browser mode instead\n", window.error());
    return browserMode(app, registry, 0);
  }
  std::string why;
  if (!window->openDisplay(&why)) {
    fmt::print(stderr, "vorn: no display ({}): starting browser mode instead\n", why);
    return browserMode(app, registry, 0);
  }
  vorn::shell::WindowOptions options;
  options.title = "VORN Operations Toolkit";
  options.width = 1200;
  options.height = 800;
  options.minWidth = 1024;
  options.minHeight = 786;
  options.resizable = true;
  options.fullscreen = false;
  options.frameless = false;
  options.background = {27, 38, 54, 255};
  options.pages = vorn::shell::embeddedPages();
  options.bound = &registry;
  options.onStartup = [&](vorn::ShellContext* ctx) { app.startup(ctx); };
  options.onDomReady = [&](vorn::ShellContext* ctx) { app.domReady(ctx); };
  options.onShutdown = [&](vorn::ShellContext* ctx) { app.shutdown(ctx); };
  options.dataDir = vorn::dataDir() / "webview";
  options.cacheDir = vorn::cacheDir() / "webview";
  // getenv gives null when the variable is unset, and the option then keeps its default. A
  // variable set to empty text is still assigned.
  if (const char* script = std::getenv(kTestScriptEnv)) options.testScript = script;
  if (auto st = window->runWindow(options); !st) vorn::logf("Error: {}", st.error());
  return finish(0);
}

int callMode(const std::vector<std::string>& args, bool eventsAsJson) {
  vorn::shell::watchInterrupts();  // before any thread starts, so that all of them leave SIGINT to it
  vorn::setTraceStream(stderr);    // standard output carries the answer alone
  vorn::setupLogging();
  settleFiles();
  vorn::App app;
  vorn::Registry registry(app);
  vorn::NoDialogContext ctx("no file dialog in command-line mode: use the window");
  app.startup(&ctx);
  vorn::shell::CallEvents events{.json = eventsAsJson, .terminal = vorn::platform::stderrIsTerminal()};
  int status = args.size() == 1 && args[0] == "-"
                   ? vorn::shell::runCallSequence(registry, stdin, stdout, stderr, events)
                   : vorn::shell::runCall(registry, args, stdin, stdout, stderr, events);
  app.shutdown(&ctx);
  return finish(status);
}

}  // namespace

int main(int argc, char** argv) {
  // the connections an IP change kept end with the program, before the SSH library's own end
  struct CloseKept {
    ~CloseKept() { vorn::ssh::closeKept(); }
  } closeKept;
  CLI::App cli("VORN Operations Toolkit", "vorn");
  cli.footer(kModes);
  bool serve = false;
  int port = 0;
  auto* serveFlag =
      cli.add_flag("--serve", serve, "browser mode: serve the page and its operations on 127.0.0.1");
  cli.add_option("--port", port, "browser mode's port (default: any free port)")
      ->needs(serveFlag)
      ->check(CLI::Range(1, 65535));
  auto* call = cli.add_subcommand("call", "run one operation and print its JSON answer")->prefix_command();
  bool listOperations = false;
  call->add_flag("--list", listOperations, "print every operation's contract as one JSON array");
  bool eventsAsJson = false;
  call->add_flag("--events", eventsAsJson, "print the call's events on standard error as JSON lines");
  auto* accounts = cli.add_subcommand("accounts", "manage the page's login accounts")->prefix_command();
  auto* history = cli.add_subcommand("history", "show the journal of changing operations")->prefix_command();
  auto* clusters = cli.add_subcommand("clusters", "the kept clusters")->prefix_command();
  cli.require_subcommand(0, 1);
  CLI11_PARSE(cli, argc, argv);

  if (*accounts || *history || *clusters) settleFiles();
  if (*clusters) {
    vorn::setupLogging();
    vorn::App app;
    return finish(vorn::runClustersCommand(app, clusters->remaining()));
  }
  if (*accounts) return vorn::runAccountsCommand(accounts->remaining());
  if (*history) return vorn::runHistoryCommand(history->remaining(), vorn::journal::defaultFolder());
  if (*call && listOperations) {
    if (!call->remaining().empty()) {
      fmt::print(stderr, "vorn: call --list takes no operation or arguments\n");
      return 2;
    }
    fmt::print("{}\n", vorn::shell::operationList(vorn::Registry::operations()));
    return 0;
  }
  if (*call) return callMode(call->remaining(), eventsAsJson);

  // The window and browser mode: the log, the App, the first login account, then the shell. Started
  // from Explorer (a console of its own on Windows), there is no console to trace to.
  if (vorn::platform::leaveOwnConsole()) vorn::setTraceStream(nullptr);
  vorn::setupLogging();
  settleFiles();
  vorn::App app;
  vorn::Registry registry(app);
  vorn::announceFirstAccount();
  if (serve) return browserMode(app, registry, port);
  return windowMode(app, registry);
}
