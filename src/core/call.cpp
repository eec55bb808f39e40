#include "core/call.hpp"

#include <cstdlib>
#include <thread>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace vorn {

namespace {

thread_local Call* tCall = nullptr;
thread_local std::string tCaller;
thread_local const StreamOutput* tStreaming = nullptr;

// Event texts may carry a part of a character the server sent broken: it is replaced, never thrown.
std::string dumpValue(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

template <class T>
nlohmann::json orNull(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The mutex guards the map; the shared pointers let a call outlive its entry while someone still
// uses it.
struct Registered {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Call>> byId;
};
Registered& registered() {
  static Registered r;
  return r;
}

// Bytes at the end of `text` that start a UTF-8 character not yet whole.
size_t unfinishedCharacter(std::string_view text) {
  // Three bytes back is enough, since a UTF-8 character has at most four. For a text ending in E4
  // BD, BD is a continuation byte and E4 needs 3 bytes but has 2, so 2 is returned; with E4 BD A0
  // the character is whole and the result is 0.
  for (size_t back = 1; back <= std::min<size_t>(3, text.size()); ++back) {
    auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

Call::Call(std::string id, std::string caller, EventSink sink)
    : id_(std::move(id)), caller_(std::move(caller)), sink_(std::move(sink)) {}

void Call::send(std::string body) {
  // The lock covers both numbering and delivery, so events reach the sink in sequence order. The
  // mutex is not recursive: a sink that reports to the same call would deadlock.
  std::lock_guard lock(mu_);
  std::string event = "{\"call\":" + dumpValue(id_) + ",\"seq\":" + std::to_string(++seq_) + "," + body + "}";
  if (sink_) sink_(event);
}

void Call::output(bool err, std::string_view text) {
  if (text.empty()) return;
  send(std::string("\"type\":\"output\",\"stream\":") + (err ? "\"stderr\"" : "\"stdout\"") +
       ",\"text\":" + dumpValue(std::string(text)));
}

void Call::progress(const Progress& p) {
  std::optional<double> fraction = p.fraction;
  // A total of zero leaves the fraction null instead of dividing by it. 5 of 20 gives 0.25, and 30
  // of 20 is capped at 1.0; a fraction the caller supplied is passed on unchanged.
  if (!fraction && p.done && p.total && *p.total > 0)
    fraction = std::min(1.0, static_cast<double>(*p.done) / static_cast<double>(*p.total));
  send("\"type\":\"progress\",\"done\":" + dumpValue(orNull(p.done)) +
       ",\"total\":" + dumpValue(orNull(p.total)) + ",\"fraction\":" + dumpValue(orNull(fraction)) +
       ",\"rate\":" + dumpValue(orNull(p.rate)) + ",\"phase\":" + dumpValue(p.phase));
}

void Call::countdown(std::int64_t seconds, std::string_view text) {
  send("\"type\":\"countdown\",\"seconds\":" + std::to_string(seconds) +
       ",\"text\":" + dumpValue(std::string(text)));
}

void Call::step(std::string_view id, std::string_view name, std::string_view state) {
  send("\"type\":\"step\",\"id\":" + dumpValue(std::string(id)) +
       ",\"name\":" + dumpValue(std::string(name)) + ",\"state\":" + dumpValue(std::string(state)));
}

void Call::cancel() {
  {
    // The flag changes under the waiters' mutex; otherwise a cancel could fall between a waiter's
    // check and its sleep, and its wake-up would be lost.
    std::lock_guard lock(waitMu_);
    cancelled_ = true;
  }
  wake_.notify_all();
}

bool Call::waitCancelled(std::chrono::nanoseconds d) const {
  std::unique_lock lock(waitMu_);
  // The predicate returns at once for a call already cancelled and goes back to waiting after a
  // spurious wake-up.
  return wake_.wait_for(lock, d, [&] { return cancelled_.load(); });
}

Call* currentCall() {
  return tCall;
}

bool callCancelled() {
  return tCall && tCall->cancelled();
}

const std::string& currentCaller() {
  return tCaller;
}

// The old values are saved before the body replaces them, so scopes on a thread must end in
// reverse order. A non-null call supplies its own caller and the argument is ignored.
CallScope::CallScope(Call* call, std::string_view caller) : previous_(tCall), previousCaller_(tCaller) {
  tCall = call;
  tCaller = call ? call->caller() : std::string(caller);
}

CallScope::~CallScope() {
  tCall = previous_;
  tCaller = std::move(previousCaller_);
}

StreamOutput::StreamOutput() : StreamOutput(Reader{}) {}
StreamOutput::StreamOutput(Reader reader) : reader_(std::move(reader)), outer_(tStreaming) {
  tStreaming = this;
}
StreamOutput::StreamOutput(std::span<const std::string> secrets) : secrets_(secrets), outer_(tStreaming) {
  tStreaming = this;
}
StreamOutput::~StreamOutput() {
  tStreaming = outer_;
}
const StreamOutput* StreamOutput::current() {
  return tStreaming;
}

#ifdef VORN_TEST_KNOBS
// The test build's knob (the build option VORN_TEST_KNOBS; neither the program that scripts/run.sh
// builds nor the Windows zip has it): VORN_TEST_TIME_SCALE=F makes every planned pause last F times
// its length (0 < F <= 1), so that the test command's lab suites do not sit through the restarts'
// and the reboot's waits; absent or not such a number, the pauses are as planned.
std::chrono::nanoseconds plannedLength(std::chrono::nanoseconds d) {
  const char* v = std::getenv("VORN_TEST_TIME_SCALE");
  if (!v || !*v) return d;
  char* end = nullptr;
  double f = std::strtod(v, &end);
  if (*end != '\0' || !(f > 0 && f <= 1)) return d;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d * f);
}
#else
std::chrono::nanoseconds plannedLength(std::chrono::nanoseconds d) {
  return d;
}
#endif

bool pauseFor(std::chrono::nanoseconds planned, std::string_view text) {
  const auto d = plannedLength(planned);
  Call* call = currentCall();
  if (!call) {
    std::this_thread::sleep_for(d);
    return false;
  }
  call->countdown(std::chrono::ceil<std::chrono::seconds>(d).count(), text);
  return call->waitCancelled(d);
}

bool RunningCalls::validId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Result<std::shared_ptr<Call>> RunningCalls::begin(std::string id, std::string caller, EventSink sink) {
  if (!validId(id)) return fail(Error("a call id is 32 lower-case hexadecimal characters"));
  auto& r = registered();
  std::lock_guard lock(r.mu);
  if (r.byId.contains(id)) return fail(Error("a call with this id is already running"));
  auto call = std::make_shared<Call>(id, std::move(caller), std::move(sink));
  r.byId.emplace(std::move(id), call);
  return call;
}

void RunningCalls::end(const std::shared_ptr<Call>& call) {
  auto& r = registered();
  std::lock_guard lock(r.mu);
  // The pointer is compared as well as the id, so ending an old call late cannot remove a newer
  // one registered under the same id.
  if (auto it = r.byId.find(call->id()); it != r.byId.end() && it->second == call) r.byId.erase(it);
}

bool RunningCalls::cancel(std::string_view id, std::string_view caller) {
  std::shared_ptr<Call> call;
  {
    auto& r = registered();
    std::lock_guard lock(r.mu);
    auto it = r.byId.find(std::string(id));
    if (it == r.byId.end() || it->second->caller() != caller) return false;
    // This copy keeps the call alive once the registry lock is released, and the cancel then runs
    // without holding up other calls.
    call = it->second;
  }
  call->cancel();
  return true;
}

std::string StreamMasker::push(std::string_view text) {
  pending_.append(text);
  // The longer of the two tails is held back, which covers both: with 5 bytes of a possible secret
  // and 1 byte of a split character, 5 wait. They stay unmasked in pending_ so that the next piece
  // can complete the match.
  size_t keep = std::max(secrets_.unfinished(pending_), unfinishedCharacter(pending_));
  std::string ready = secrets_.hide(std::string_view(pending_).substr(0, pending_.size() - keep));
  pending_.erase(0, pending_.size() - keep);
  return ready;
}

std::string StreamMasker::flush() {
  std::string rest = secrets_.hide(pending_);
  pending_.clear();
  return rest;
}

}  // namespace vorn
