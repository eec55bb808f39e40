#pragma once
// Where the steps that change a server report their start and their end, so that a journal can
// record them without the step code knowing about it.
//
// A changing call installs an Observer on its own thread for its duration (ObserverScope); the step
// code calls stepStarted / noteCommand / stepEnded, which do nothing when no observer is installed.
// An observer sees the steps of its own thread only: a step that runs on another thread is not
// seen.
#include <optional>
#include <string>
#include <string_view>

namespace vorn::steprec {

struct StepStart {
  std::string_view id;
  std::string_view name;
  std::string_view server;
  std::string_view command;  // the shown form (core/command.hpp); empty when not known yet
};

struct StepEnd {
  std::string_view id;
  std::string_view name;
  std::string_view server;
  std::string_view command;  // the shown form
  bool success = false;
  std::string_view message;
  std::string_view output;  // secrets already hidden
  std::string_view error;
  double seconds = 0;
};

class Observer {
 public:
  virtual ~Observer() = default;
  virtual void started(const StepStart& step) = 0;
  // A command of the current step ended: its shown form and its exit status (when it reported
  // one). A step that names no command of its own is recorded with its last one.
  virtual void ran(std::string_view shown, std::optional<int> status) = 0;
  virtual void ended(const StepEnd& step) = 0;
  // The run the steps are recorded in (the journal's identifier of it); empty when none.
  virtual std::string run() const { return {}; }
};

// Installs `observer` on this thread while it lives (the earlier one comes back afterwards).
class ObserverScope {
 public:
  explicit ObserverScope(Observer* observer);
  ~ObserverScope();
  ObserverScope(const ObserverScope&) = delete;
  ObserverScope& operator=(const ObserverScope&) = delete;

 private:
  Observer* previous_;
};

Observer* current();

inline void stepStarted(const StepStart& step) {
  if (auto* o = current()) o->started(step);
}
inline void noteCommand(std::string_view shown, std::optional<int> status) {
  if (auto* o = current()) o->ran(shown, status);
}
inline void stepEnded(const StepEnd& step) {
  if (auto* o = current()) o->ended(step);
}
// The run of this thread's observer; empty when none is installed.
inline std::string currentRun() {
  auto* o = current();
  return o ? o->run() : std::string();
}

}  // namespace vorn::steprec
