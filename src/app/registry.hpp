#pragma once
// The operation registry: the one table through which the window, browser mode and `vorn call`
// reach the App. Each row holds an operation's exact name and the App member that serves it; the
// argument kinds come from the member's parameters.
//
// A call names the operation and passes a JSON array. The registry refuses an unknown name, a wrong
// number of arguments or an argument that does not decode (records by the record rules of
// models/json.hpp) without running anything and without logging. Otherwise it runs the member and
// answers its result as JSON: a plain value as it is, Result<T> as the value or the error's text,
// Status as null or the error's text. Anything thrown inside an operation becomes an error reply.
//
// Adding an operation: declare and define the App member, then add one row to the table in
// registry.cpp:
//     operation<&App::RunPreCheck>("RunPreCheck"),
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "models/json.hpp"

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

struct Operation {
  std::string_view name;
  std::vector<std::string> kinds;  // argument kinds in call order: "text", "integer", "ServerConfig", ...
  // Decodes `args` (an array of kinds.size() values) and runs the operation.
  Reply (*run)(App& app, const nlohmann::json& args, std::string_view name);
};

namespace registry_detail {

std::string typeName(const std::type_info& type);  // "ServerConfig" for vorn::ServerConfig

template <class T>
std::string kindName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else if constexpr (requires { typename T::mapped_type; }) {
    return "map of " + kindName<typename T::mapped_type>();
  } else if constexpr (requires { typename T::value_type; }) {
    return "list of " + kindName<typename T::value_type>();
  } else {
    return typeName(typeid(T));
  }
}

Reply refuse(std::string_view name, std::size_t index, std::string_view kind, const Error& why);
Reply failed(const Error& e);

template <class T>
Reply answer(T&& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, Status>) {
    if (!value) return failed(value.error());
    return {Reply::Kind::Ok, "null"};
  } else if constexpr (requires {
                         typename V::value_type;
                         typename V::error_type;
                       }) {
    if (!value) return failed(value.error());
    return {Reply::Kind::Ok, json::encode(*value)};
  } else {
    return {Reply::Kind::Ok, json::encode(value)};
  }
}

template <class M>
struct Member;
template <class R, class... A>
struct Member<R (App::*)(A...)> {
  using Args = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t count = sizeof...(A);
  static std::vector<std::string> kinds() { return {kindName<std::remove_cvref_t<A>>()...}; }
};

template <auto Method, std::size_t... I>
Reply run(App& app, [[maybe_unused]] const nlohmann::json& args, [[maybe_unused]] std::string_view name,
          std::index_sequence<I...>) {
  using M = Member<decltype(Method)>;
  typename M::Args values;
  std::optional<Reply> refusal;
  (
      [&] {
        if (refusal) return;
        auto& slot = std::get<I>(values);
        if (auto st = json::read(args[I], slot); !st)
          refusal = refuse(name, I, kindName<std::remove_cvref_t<decltype(slot)>>(), st.error());
      }(),
      ...);
  if (refusal) return std::move(*refusal);
  return answer((app.*Method)(std::get<I>(values)...));
}

template <auto Method>
Reply runOperation(App& app, const nlohmann::json& args, std::string_view name) {
  return run<Method>(app, args, name, std::make_index_sequence<Member<decltype(Method)>::count>{});
}

}  // namespace registry_detail

// One row of the table.
template <auto Method>
Operation operation(std::string_view name) {
  return {name, registry_detail::Member<decltype(Method)>::kinds(), &registry_detail::runOperation<Method>};
}

class Registry {
 public:
  // A registry over the operation table of the program.
  explicit Registry(App& app) : app_(app) {}
  // A registry over another table (tests).
  Registry(App& app, std::span<const Operation> table) : app_(app), table_(table) {}

  // Runs one call. `args` must be a JSON array.
  Reply call(std::string_view name, const nlohmann::json& args) const;
  // The same with the arguments as JSON text (a body that does not parse is refused).
  Reply call(std::string_view name, std::string_view argsJson) const;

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
