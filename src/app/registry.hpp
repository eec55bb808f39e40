#pragma once
// The operation registry: the one table through which the window, browser mode and `vorn call`
// reach the App. Each row holds an operation's exact name, the kinds of its arguments, the kind of
// its answer, whether it can reject, and how to run it.
//
// A call names the operation and passes a JSON array. The registry refuses an unknown name, a wrong
// number of arguments or an argument that does not decode (records by the record rules of
// models/json.hpp) without running anything and without logging. Otherwise it runs the operation and
// answers its result as JSON: a plain value as it is, Result<T> as the value or the error's text,
// Status as null or the error's text. Anything thrown inside an operation becomes an error reply.
//
// The rows are built from the App's members by app/detail/registry_impl.hpp (see there for adding
// an operation); this header is what the shells and the tests that only call need.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/call.hpp"

namespace vorn {

// How a call ended.
struct Reply {
  enum class Kind {
    Ok,       // body: the answer as JSON text ("null" for an operation that answers nothing)
    Failed,   // the operation ran and failed; body: the error's text
    Refused,  // wrong count or undecodable argument, nothing ran; body: why
    Unknown,  // no such operation; body: why
  };
  Kind kind = Kind::Ok;
  std::string body;
  bool ok() const { return kind == Kind::Ok; }
};

// One row of the table: the operation's contract and its runner. Kinds are "text", "integer",
// "boolean", a record's name ("ServerConfig"), "list of K", "map of K", "K or null"; an answer can
// also be "nothing" (the operation only succeeds or rejects).
struct Operation {
  std::string_view name;
  std::vector<std::string> kinds;  // argument kinds in call order
  std::string answer;              // the kind of a successful answer
  bool rejects = false;            // whether a call can end with an error instead of an answer
  // Decodes `args` (an array of kinds.size() values) and runs the operation.
  Reply (*run)(App& app, const nlohmann::json& args, std::string_view name) = nullptr;
  // The kinds of event a followed call of it sends ("output", "progress", "countdown", "step").
  std::vector<std::string_view> events{};
};

// How a call is made: followed (events, cancel) when it has an id.
struct CallOptions {
  std::string callId{};  // empty: not followed (no events, cannot be cancelled)
  std::string caller{};  // who makes it: only the same caller may cancel it (browser mode: the page id)
  EventSink sink{};      // where its events go (see core/call.hpp)
};

class Registry {
 public:
  // A registry over the operation table of the program.
  explicit Registry(App& app) : app_(app) {}
  // A registry over another table (tests).
  Registry(App& app, std::span<const Operation> table) : app_(app), table_(table) {}

  // Runs one call. `args` must be a JSON array. A followed call whose id is not valid or already
  // running is refused; a followed call that was cancelled answers Failed with kCallCancelled.
  Reply call(std::string_view name, const nlohmann::json& args, const CallOptions& options = {}) const;
  // The same with the arguments as JSON text (a body that does not parse is refused).
  Reply call(std::string_view name, std::string_view argsJson, const CallOptions& options = {}) const;

  // The program's table, in its fixed order, and one row of it by exact name.
  static const Operation* find(std::string_view name);
  static std::span<const Operation> operations();

  // Calls that have started and not yet answered, over every registry of the process.
  static std::size_t callsInFlight();

 private:
  const Operation* lookup(std::string_view name) const;

  App& app_;
  std::span<const Operation> table_;  // empty: the program's table
};

}  // namespace vorn
