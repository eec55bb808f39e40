#include "shell/command_line.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "platform/platform.hpp"

namespace vorn::shell {

namespace {

// Guards runningId, which followedCall writes and the interrupt handler reads.
std::mutex runningMu;
std::string runningId;  // the call now running, or empty
// Set by the first interrupt and not cleared again, so a later one ends the process even if
// another call is running by then.
std::atomic<bool> interrupted{false};

// Whether a JSON value holds a password: a non-empty text under a key that names one (any letter
// case: sshPassword, mysqlPassword, sudoPassword, hubPassword...), at any depth.
bool holdsPassword(const nlohmann::json& v) {
  if (v.is_array()) return std::any_of(v.begin(), v.end(), [](const auto& e) { return holdsPassword(e); });
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    std::string k = key;
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k.find("password") != std::string::npos && value.is_string() && !value.get<std::string>().empty())
      return true;
    if (holdsPassword(value)) return true;
  }
  return false;
}

// Two 64-bit draws, zero-padded, make 32 hex digits. The generator is per thread and so needs no
// lock.
std::string newCallId() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{:016x}{:016x}", rng(), rng());
}

// Divides by 1024 until the number fits: 1023 gives "1023 B" and 1536 gives "1.5 KiB". TiB is the
// last unit, so larger values just grow in front of it.
std::string bytesText(double n) {
  static const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t u = 0;
  while (n >= 1024 && u + 1 < std::size(units)) {
    n /= 1024;
    ++u;
  }
  return u == 0 ? fmt::format("{:.0f} {}", n, units[u]) : fmt::format("{:.1f} {}", n, units[u]);
}

// Runs one call followed: its events on `err`, its id known to the Ctrl-C watcher meanwhile.
Reply followedCall(const Registry& registry, const std::string& name, const nlohmann::json& args,
                   std::FILE* err, const CallEvents& events) {
  // Held by shared pointers because the sink copies them: the state lives as long as any copy of
  // the sink does. The mutex keeps events from different threads from mixing on `err`.
  auto progressShown = std::make_shared<bool>(false);
  auto printMu = std::make_shared<std::mutex>();
  CallOptions options;
  options.callId = newCallId();
  options.sink = [err, events, progressShown, printMu](const std::string& event) {
    std::lock_guard lock(*printMu);
    if (events.json) {
      fmt::print(err, "{}\n", event);
    } else {
      // Parsing is told not to throw. Malformed text gives a discarded value, which is not an
      // object, so eventText returns nothing for it.
      auto text = eventText(nlohmann::json::parse(event, nullptr, false), events.terminal, *progressShown);
      std::fputs(text.c_str(), err);
    }
    std::fflush(err);
  };
  {
    // The id is published before the call starts, so an interrupt during the call finds something
    // to cancel.
    std::lock_guard lock(runningMu);
    runningId = options.callId;
  }
  Reply reply = registry.call(name, args, options);
  {
    std::lock_guard lock(runningMu);
    runningId.clear();
  }
  std::lock_guard lock(*printMu);
  // Moves off an unfinished progress line so that the reply or error starts on a line of its own.
  if (*progressShown) std::fputs("\n", err);
  return reply;
}

bool cancelledByInterrupt(const Reply& reply) {
  // All three must hold: a call that failed for its own reason after Ctrl-C still exits with 1.
  return interrupted && reply.kind == Reply::Kind::Failed && reply.body == kCallCancelled;
}

bool readAll(std::FILE* f, std::string& text) {
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread returns 0 both at the end and on an error; ferror tells them apart. After an error,
  // `text` holds what was read so far.
  return !std::ferror(f);
}

}  // namespace

// Returns the text to write and leaves the writing to the caller, who keeps progressShown from one
// event to the next. An unknown type gives empty text and leaves a shown progress line alone.
std::string eventText(const nlohmann::json& event, bool terminal, bool& progressShown) {
  if (!event.is_object()) return {};
  std::string type = event.value("type", "");
  std::string text;
  // A progress line on the terminal is taken away before anything else is written.
  auto clear = [&] {
    if (progressShown) text += "\r\033[K";
    progressShown = false;
  };
  auto number = [&](const char* key) -> std::optional<double> {
    auto it = event.find(key);
    if (it == event.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  if (type == "output") {
    clear();
    text += event.value("text", "");
  } else if (type == "progress") {
    // Redrawing a line needs a terminal; in a file or pipe the updates would pile up, so they are
    // dropped.
    if (!terminal) return {};
    clear();
    std::string line = event.value("phase", "");
    auto done = number("done"), total = number("total"), fraction = number("fraction"), rate = number("rate");
    // Absent numbers are skipped along with their separators. Phase "copy", done 2048, total 4096,
    // fraction 0.5 and rate 1024 give "copy 2.0 KiB / 4.0 KiB (50%) 1.0 KiB/s".
    if (done) line += (line.empty() ? "" : " ") + bytesText(*done);
    if (total) line += (done ? " / " : line.empty() ? "" : " ") + bytesText(*total);
    if (fraction) line += fmt::format(" ({:.0f}%)", *fraction * 100);
    if (rate) line += fmt::format(" {}/s", bytesText(*rate));
    text += "\r" + line;
    progressShown = true;
  } else if (type == "countdown") {
    clear();
    text += fmt::format("{} ({} s)\n", event.value("text", ""), number("seconds").value_or(0));
  } else if (type == "step") {
    clear();
    text +=
        fmt::format("[{}] {} {}\n", event.value("id", ""), event.value("name", ""), event.value("state", ""));
  }
  return text;
}

void watchInterrupts() {
  platform::onInterrupt([] {
    std::string id;
    {
      std::lock_guard lock(runningMu);
      id = runningId;
    }
    // exchange returns the earlier value, so the first interrupt during a call goes on to cancel
    // it. A second one, or one with no call running, flushes the open output streams and exits.
    // The id was copied so that runningMu is free by now.
    if (interrupted.exchange(true) || id.empty()) {
      std::fflush(nullptr);
      platform::exitNow(130);
    }
    RunningCalls::cancel(id, "");
  });
}

int runCall(const Registry& registry, std::span<const std::string> args, std::FILE* in, std::FILE* out,
            std::FILE* err, const CallEvents& events) {
  if (args.empty()) {
    fmt::print(err,
               "usage: vorn call NAME [ARG ...]   (each ARG a JSON value, e.g. '\"text\"', 22, '{{...}}';\n"
               "       - reads one ARG from standard input, @FILE from a file)\n");
    return 2;
  }
  const std::string& name = args[0];
  nlohmann::json values = nlohmann::json::array();
  bool stdinTaken = false;
  // An argument may carry a secret: errors name it by its number and its source, never by its text.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string text;
    std::string_view source = "";
    if (args[i] == "-") {
      source = " (from standard input)";
      if (stdinTaken) {
        fmt::print(err, "argument {}: standard input gives one argument only\n", i);
        return 1;
      }
      stdinTaken = true;
      if (!readAll(in, text)) {
        fmt::print(err, "argument {}: cannot read standard input\n", i);
        return 1;
      }
    } else if (args[i].starts_with("@")) {
      source = " (from its file)";
      std::FILE* f = std::fopen(args[i].c_str() + 1, "rbe");
      if (!f) {
        fmt::print(err, "argument {}: cannot open the file it names: {}\n", i, std::strerror(errno));
        return 1;
      }
      bool ok = readAll(f, text);
      std::fclose(f);
      if (!ok) {
        fmt::print(err, "argument {}: cannot read the file it names\n", i);
        return 1;
      }
    } else {
      text = args[i];
    }
    auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) {
      fmt::print(err, "argument {}{} is not a JSON value (a text needs its quotes: '\"...\"')\n", i, source);
      return 1;
    }
    if (source.empty() && holdsPassword(value)) {
      // the command line of a process is readable by every user of this machine (/proc, ps)
      fmt::print(err,
                 "vorn: warning: argument {} holds a password on the command line, where other users of this "
                 "machine can read it; give it as - (standard input) or @FILE\n",
                 i);
      logf("[CLI] ⚠ 参数 {} 在命令行上带有密码（本机其他用户可读）：请改用 - 或 @FILE", i);
    }
    values.push_back(std::move(value));
  }
  Reply reply = followedCall(registry, name, values, err, events);
  if (!reply.ok()) {
    fmt::print(err, "{}\n", reply.body);
    return cancelledByInterrupt(reply) ? 130 : 1;
  }
  fmt::print(out, "{}\n", reply.body);
  return 0;
}

std::string operationList(std::span<const Operation> table) {
  // The ordered type keeps the keys as written here; the plain one would sort them by name.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& op : table) {
    std::vector<std::string> events(op.events.begin(), op.events.end());
    list.push_back({{"name", std::string(op.name)},
                    {"args", op.kinds},
                    {"answer", op.answer},
                    {"rejects", op.rejects},
                    {"events", events}});
  }
  return list.dump();
}

// Lines are run as they are read and the first failure stops the sequence, so calls before a bad
// line have already taken effect.
int runCallSequence(const Registry& registry, std::FILE* in, std::FILE* out, std::FILE* err,
                    const CallEvents& events) {
  std::string line;
  int number = 0;
  auto readLine = [&]() {
    line.clear();
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    // A last line without a newline still counts; input ends when nothing at all was read.
    return c != EOF || !line.empty();
  };
  while (readLine()) {
    // Blank and comment lines are counted too, so the number in an error matches the line in the
    // input.
    ++number;
    std::string_view text = line;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    if (text.empty() || text.front() == '#') continue;
    auto call = nlohmann::json::parse(text, nullptr, false);
    if (call.is_discarded() || !call.is_array() || call.empty() || !call[0].is_string()) {
      fmt::print(err, "line {}: not a call: want a JSON array [\"Name\", arg, ...]\n", number);
      return 1;
    }
    std::string name = call[0].get<std::string>();
    // With the name taken off, the rest is the argument list: ["Name", 1, 2] calls Name with [1,
    // 2]. The name was copied out first because erase destroys it.
    call.erase(call.begin());
    Reply reply = followedCall(registry, name, call, err, events);
    if (!reply.ok()) {
      fmt::print(err, "line {}: {}: {}\n", number, name, reply.body);
      return cancelledByInterrupt(reply) ? 130 : 1;
    }
    fmt::print(out, "{}\n", reply.body);
    // Lets a program reading through a pipe see this reply before it sends the next line.
    std::fflush(out);
  }
  return 0;
}

}  // namespace vorn::shell
