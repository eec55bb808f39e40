#pragma once
// A call that its caller follows: what an operation reports while it runs (its events) and how its
// caller ends it early (cancel).
//
// A caller that wants to follow a call gives it an id (32 lower-case hex characters) and a sink; the
// registry registers it among the running calls, and every thread that works for it sees it as
// currentCall() (CallScope; a thread started on its behalf takes it along). Feature code reports
// through the current call, which does nothing where there is none:
//
//   if (Call* call = currentCall()) call->progress({.done = bytes, .phase = "下载"});
//   if (callCancelled()) return fail(Error(kCallCancelled));
//
// Events are JSON objects, one a sink call, each with the call's id and a sequence number counting
// from 1 in the order they were made:
//   {"call":ID,"seq":N,"type":"output","stream":"stdout"|"stderr","text":"..."}
//   {"call":ID,"seq":N,"type":"progress","done":B|null,"total":B|null,"fraction":F|null,"rate":R|null,
//    "phase":"..."}
//   {"call":ID,"seq":N,"type":"countdown","seconds":S,"text":"..."}
//   {"call":ID,"seq":N,"type":"step","id":"...","name":"...","state":"running"|"done"|"failed"}
// Sinks are called with the call's lock held (that keeps the order) from whatever thread made the
// event, the SSH connection's own thread among them: a sink queues and returns, it never waits.
//
// Cancel sets a flag that every remote command run for the call watches (the SSH layer ends the
// command and what it started, see ssh/detail/run.hpp) and that wakes the call's planned pauses;
// the registry then answers the call with kCallCancelled.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/secrets.hpp"

namespace vorn {

// The answer of a cancelled call.
inline constexpr const char* kCallCancelled = "操作已取消";

// Where a call's events go: each event as one JSON object's text.
using EventSink = std::function<void(const std::string& event)>;

// A progress event's values; each may be unknown.
struct Progress {
  std::optional<std::int64_t> done{};   // bytes (or items) done
  std::optional<std::int64_t> total{};  // of how many
  std::optional<double> fraction{};     // 0..1; taken from done/total when not given and both known
  std::optional<double> rate{};         // bytes per second
  std::string phase{};
};

class Call {
 public:
  Call(std::string id, std::string caller, EventSink sink);
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const std::string& id() const { return id_; }
  // Who made it: only the same caller may cancel it (browser mode: the page's id).
  const std::string& caller() const { return caller_; }

  // Output of a command as it arrives (`err`: its standard error); an empty text sends nothing.
  void output(bool err, std::string_view text);
  void progress(const Progress& p);
  // A planned pause of `seconds` starts now.
  void countdown(std::int64_t seconds, std::string_view text);
  // A step of the operation starts ("running") or ends ("done", "failed").
  void step(std::string_view id, std::string_view name, std::string_view state);

  bool cancelled() const { return cancelled_.load(); }
  void cancel();
  // Waits for `d` or until the call is cancelled: true when cancelled.
  bool waitCancelled(std::chrono::nanoseconds d) const;

 private:
  void send(std::string body);  // body: the event's fields after "seq"

  const std::string id_;
  const std::string caller_;
  EventSink sink_;
  std::mutex mu_;
  std::uint64_t seq_ = 0;
  std::atomic<bool> cancelled_{false};
  mutable std::mutex waitMu_;
  mutable std::condition_variable wake_;
};

// The call the current thread works for, or null.
Call* currentCall();
// True when the current thread works for a call that has been cancelled.
bool callCancelled();

// Makes `call` (may be null) the current thread's call for its lifetime, `caller` the thread's
// caller (whom CancelCall checks), and restores the previous ones at its end.
class CallScope {
 public:
  explicit CallScope(Call* call, std::string_view caller = {});
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

 private:
  Call* previous_;
  std::string previousCaller_;
};

// The caller of the current thread's call, followed or not (empty outside browser mode).
const std::string& currentCaller();

// While one lives on a thread, commands run there for a call send their output as events (a step's
// own commands; the toolkit's probes and reads around them do not). One made with a reader hands
// the output (secrets hidden) to the reader instead, which makes events of its own from it (a
// download's progress); the reader runs on the SSH connection's thread and must return at once.
class StreamOutput {
 public:
  using Reader = std::function<void(bool err, std::string_view text)>;
  StreamOutput();
  explicit StreamOutput(Reader reader);
  // Hides `secrets` too (the operation's own, beside those of the command and the login).
  explicit StreamOutput(std::span<const std::string> secrets);
  ~StreamOutput();
  StreamOutput(const StreamOutput&) = delete;
  StreamOutput& operator=(const StreamOutput&) = delete;
  // The innermost one living on the current thread, or null.
  static const StreamOutput* current();
  static bool active() { return current() != nullptr; }
  const Reader& reader() const { return reader_; }
  std::span<const std::string> secrets() const { return secrets_; }

 private:
  Reader reader_;
  std::span<const std::string> secrets_;
  const StreamOutput* outer_;
};

// A planned pause of the current call: a countdown event, then a wait that a cancel cuts short
// (true when cancelled). Outside a call, a plain sleep.
bool pauseFor(std::chrono::nanoseconds d, std::string_view text);

// How long a planned pause of `d` lasts: `d`, but in the test build (see call.cpp).
std::chrono::nanoseconds plannedLength(std::chrono::nanoseconds d);

// The calls that run with an id, over the process.
class RunningCalls {
 public:
  // True for 32 lower-case hexadecimal characters.
  static bool validId(std::string_view id);
  // Registers a call; fails when the id is not valid or a call with it already runs.
  static Result<std::shared_ptr<Call>> begin(std::string id, std::string caller, EventSink sink);
  // Lets go of a registered call (at its answer).
  static void end(const std::shared_ptr<Call>& call);
  // Cancels the running call `id` made by `caller`: false when there is none.
  static bool cancel(std::string_view id, std::string_view caller);
};

// Follows the text of a stream as it arrives and cuts it into pieces that are safe to show on their
// own, each with the secrets hidden: no secret split across two pieces (an end that could be the
// start of one waits for more) and no UTF-8 character split.
class StreamMasker {
 public:
  explicit StreamMasker(SecretSet secrets) : secrets_(std::move(secrets)) {}
  // The piece that can be shown now (may be empty).
  std::string push(std::string_view text);
  // What is left, at the end of the stream.
  std::string flush();

 private:
  SecretSet secrets_;
  std::string pending_;
};

}  // namespace vorn
