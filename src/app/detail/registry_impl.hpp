#pragma once
// How the registry's rows are made from the App's members: the argument kinds come from a member's
// parameters, the answer kind and whether it rejects from its return type, and the runner decodes
// each argument by the record rules and encodes the result.
//
// Adding an operation: declare and define the App member, then add one row to the table in
// registry.cpp:
//     operation<&App::RunPreCheck>("RunPreCheck"),
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/registry.hpp"
#include "core/error.hpp"
#include "models/json.hpp"

namespace vorn {
namespace registry_detail {

std::string typeName(const std::type_info& type);  // "ServerConfig" for vorn::ServerConfig

template <class T>
inline constexpr bool isOptional = false;
template <class T>
inline constexpr bool isOptional<std::optional<T>> = true;

template <class T>
std::string kindName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "text";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "boolean";
  } else if constexpr (std::is_integral_v<T>) {
    return "integer";
  } else if constexpr (isOptional<T>) {
    return kindName<typename T::value_type>() + " or null";
  } else if constexpr (requires { typename T::mapped_type; }) {
    return "map of " + kindName<typename T::mapped_type>();
  } else if constexpr (requires { typename T::value_type; }) {
    return "list of " + kindName<typename T::value_type>();
  } else {
    return typeName(typeid(T));
  }
}

// What a member's return type means for the page: the kind of the answer and whether it rejects.
template <class R>
struct AnswerOf {
  static std::string kind() { return kindName<R>(); }
  static constexpr bool rejects = false;
};
template <>
struct AnswerOf<Status> {
  static std::string kind() { return "nothing"; }
  static constexpr bool rejects = true;
};
template <class T>
struct AnswerOf<Result<T>> {
  static std::string kind() { return kindName<T>(); }
  static constexpr bool rejects = true;
};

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
  using Answer = AnswerOf<R>;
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
// One row of the table; `events`: the kinds of event a followed call of it sends.
template <auto Method>
Operation operation(std::string_view name, std::vector<std::string_view> events = {}) {
  using M = registry_detail::Member<decltype(Method)>;
  return {name,
          M::kinds(),
          M::Answer::kind(),
          M::Answer::rejects,
          &registry_detail::runOperation<Method>,
          std::move(events)};
}

}  // namespace vorn
