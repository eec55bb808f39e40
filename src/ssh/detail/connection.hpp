#pragma once
// One SSH connection and the thread that drives it.
//
// libssh sessions are not thread-safe, so every libssh call for a session and its channels is made by
// one I/O thread. Other threads hand it work (run a command, probe, open a TCP channel, forward a
// listener) and wait for the answer. Several commands run at once, each on a channel of its own; at
// most kMaxSessions session channels are open at a time (fewer on a server that refuses more), the
// rest wait for a free slot. The same loop sends the keep-alive requests and notices a dead
// connection, after which every pending and every later request fails at once.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace vorn::ssh::detail {

using SteadyClock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// OpenSSH's sshd allows 10 sessions per connection (MaxSessions).
inline constexpr int kMaxSessions = 10;

// Everything needed to dial (and dial again): where, who, and the time limits.
struct DialSettings {
  std::string host;  // as given: an address or a host name; also the key in the known-hosts store
  int port = 22;
  std::string user;
  std::string password;
  // What the account's sudo is given when it asks for a password (empty: `password`): see
  // detail/login_shell.hpp.
  std::string sudoPassword;
  Millis connectTimeout{30000};     // TCP connect
  Millis handshakeTimeout{30000};   // SSH handshake, host-key check and password login
  Millis keepAliveInterval{30000};  // 0: no keep-alive requests
  std::string sameKeyAs;            // see NewMovedClient
};

// "host:port", with brackets around an IPv6 address.
std::string joinHostPort(const std::string& host, int port);

// How one command run ended.
struct ExecOutcome {
  enum class Kind {
    Finished,       // the command ran and ended (exit status or signal known, or the channel just closed)
    NoSession,      // no channel could be opened for it; `cause` says why
    Broken,         // the connection ended while it ran; `cause` says why
    TimedOut,       // the time limit came first (the command was sent KILL and its channel closed)
    TooMuchOutput,  // it gave more than the output limit; `cause` says so. With a pid marker its
                    // channel stays open until the caller has ended it (RunningExec::cancel)
    Cancelled,      // its call was cancelled: the command and what it started were ended
    NotStarted,     // the account's login shell did not start it (it could not run the line, or
                    // what it printed at its start never ended); `cause` says what it printed
  };
  Kind kind = Kind::Finished;
  std::string out;
  std::string err;
  std::optional<int> exitStatus;
  std::string exitSignal;  // "KILL", "TERM"... without the SIG prefix
  bool coreDumped = false;
  Error cause;
  // What the login shell printed before the command started (detail/login_shell.hpp): standard
  // output's, then standard error's. Never part of `out` or `err`.
  std::string banner;
  // The account's sudo asked for a password and refused the one given (the command was ended there).
  bool sudoRefused = false;

  // True when the command ran and ended with status 0.
  bool succeeded() const { return kind == Kind::Finished && exitStatus == 0 && exitSignal.empty(); }
  // Why a run that did not succeed failed: the exit status or signal, or the cause.
  Error failure() const;
};

class Core;

// One command run as asked of a connection.
struct ExecRequest {
  std::string command;
  // Bytes for the command's standard input; end-of-input follows them (at once when empty).
  std::string input;
  // When reached, the command is sent KILL and its channel closed (none: no limit here).
  std::optional<SteadyClock::time_point> deadline;
  // The caller ends what the command started itself when it must (through the process id, see
  // RunningExec::remotePid): a command over the output limit keeps its channel open until then.
  bool callerEndsTree = false;
  // Called on the connection's thread with each piece of the command's own output as it arrives
  // (`err`: standard error; never the login's banner); it must return at once.
  std::function<void(bool err, std::string_view data)> onData;
  // Run in the account's own locale (the operator's own commands); else with the C locale's
  // messages and numbers (detail/login_shell.hpp).
  bool accountLocale = false;
};

struct ExecState;

// A command that was handed to the connection and may still run.
class RunningExec {
 public:
  RunningExec() = default;
  RunningExec(std::shared_ptr<Core> core, std::shared_ptr<ExecState> state);
  // Waits for the end until `until`; true when the outcome is there.
  bool waitUntil(SteadyClock::time_point until);
  // Waits for the outcome (once).
  ExecOutcome get();
  // The process id of the command's shell, once it has started, or 0.
  long remotePid() const;
  // Its start marker (detail/login_shell.hpp), which that shell holds in its environment as
  // VORN_RUN; empty for a command run without one.
  const std::string& marker() const;
  // Stops waiting for it: a command still running is sent KILL and its channel closed; its outcome
  // becomes TimedOut unless it had already ended.
  void cancel();

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<ExecState> state_;
};

// A local TCP listener whose connections are forwarded through a connection.
class ForwardHandle {
 public:
  ForwardHandle(std::shared_ptr<Core> core, int id, std::string addr)
      : core_(std::move(core)), id_(id), addr_(std::move(addr)) {}
  ~ForwardHandle();
  ForwardHandle(const ForwardHandle&) = delete;
  ForwardHandle& operator=(const ForwardHandle&) = delete;
  const std::string& addr() const { return addr_; }
  // Stops accepting; forwarded connections already open stay open until they end.
  Status close();

 private:
  std::shared_ptr<Core> core_;
  int id_;
  std::string addr_;
  bool closed_ = false;
};

class Connection {
 public:
  // TCP connect within settings.connectTimeout, then handshake, host-key check and login within
  // settings.handshakeTimeout, then the I/O thread starts. Errors are the cause texts of the callers'
  // "failed to dial: %w" and the like.
  static Result<std::unique_ptr<Connection>> dial(const DialSettings& settings);
  // The same over an already connected stream socket (for example one end of a socketpair bridged to
  // a channel). Takes the descriptor in every case.
  static Result<std::unique_ptr<Connection>> overStream(int fd, const DialSettings& settings);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one command line on a channel of its own and waits for its end, or for the deadline: then
  // the command is sent KILL and its channel closed. The line runs under a POSIX shell whatever the
  // account's login shell is, and its output is its own (detail/login_shell.hpp).
  ExecOutcome exec(const std::string& command, std::optional<SteadyClock::time_point> deadline = {});
  ExecOutcome exec(ExecRequest request);
  // Hands a command to the connection and returns at once.
  RunningExec start(ExecRequest request);
  // Opens a session channel and closes it at once: true when that worked.
  bool probe();
  // Asks the server to open a TCP connection to host:port and bridges that channel to one end of a
  // socketpair; returns the other end (owned by the caller). The bridge ends when either side ends.
  Result<int> openStream(const std::string& host, int port, SteadyClock::time_point deadline);
  // Takes a listening socket: every connection accepted on it is forwarded to host:port through this
  // connection.
  Result<std::unique_ptr<ForwardHandle>> forward(int listenFd, const std::string& host, int port);
  // Ends the connection: pending requests fail with "connection closed", the thread is joined.
  // Safe to call more than once.
  void close();
  // False once the connection has ended (closed here, or lost).
  bool alive() const;
  // Why the connection ended ("connection closed", "connection lost: ..."), or empty.
  std::string endReason() const;
  // True the first time it is asked: the login's banner is shown once per connection.
  bool firstBannerNotice() { return !bannerNoticed_.exchange(true); }

 private:
  explicit Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  std::shared_ptr<Core> core_;
  std::atomic<bool> bannerNoticed_{false};
};

// Parses "host:port" (host may be empty or [v6]); the port must be 0-65535.
Result<std::pair<std::string, int>> splitHostPort(const std::string& addr);

// A listening TCP socket on addr ("host:port"); errors read "listen tcp <addr>: <reason>".
Result<int> listenTCP(const std::string& addr);

// The local address of a socket as "host:port".
std::string localAddr(int fd);

}  // namespace vorn::ssh::detail
