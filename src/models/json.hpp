#pragma once
// The JSON rules shared by every record that crosses to the page or into files.
//
// Each record type lists its fields once, in a table (`Fields<R>::list`): JSON key, member and whether
// the key is left out when the value is empty. That table drives both directions:
//  * reading: a key matches a field exactly, else ignoring letter case; unknown keys are ignored;
//    missing keys and null leave the field empty; a value of the wrong kind (or a number with a
//    fraction for an integer) fails with an error naming the field and the expected type;
//  * writing: fields in table order, map keys in ascending order, "<", ">" and "&" escaped as
//    \u003c, \u003e and \u0026, other text written as UTF-8.
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace vorn {

// An optional nested record held by value (deep copy), usable for recursive records such as a
// server's jump host.
template <class T>
class Box {
 public:
  using element_type = T;
  Box() = default;
  Box(T value) : p_(std::make_unique<T>(std::move(value))) {}  // NOLINT: implicit on purpose
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  explicit operator bool() const { return p_ != nullptr; }
  bool has_value() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T* get() const { return p_.get(); }
  void reset() { p_.reset(); }
  friend bool operator==(const Box& a, const Box& b) {
    if (!a.p_ || !b.p_) return !a.p_ && !b.p_;
    return *a.p_ == *b.p_;
  }

 private:
  std::unique_ptr<T> p_;
};

namespace json {

// One entry of a record's field table.
template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool omitEmpty = false;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, bool omitEmpty = false) {
  return {key, member, omitEmpty};
}

// Specialise with `static constexpr auto list = std::make_tuple(field(...), ...);`
template <class R>
struct Fields;

template <class T>
concept Record = requires {
  Fields<T>::list;
};

// ---- writing ----------------------------------------------------------------------------------

struct Style {
  int indent = -1;  // -1: compact; otherwise blanks per level, newline between members
};

void writeString(std::string& out, std::string_view s);

namespace detail {
void newline(std::string& out, const Style& style, int depth);

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (requires { v.has_value(); })
    return !v.has_value();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;
}
}  // namespace detail

template <class T>
void write(std::string& out, const T& v, const Style& style = {}, int depth = 0);

template <class T>
void write(std::string& out, const T& v, const Style& style, int depth) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    writeString(out, v);
  } else if constexpr (std::is_same_v<T, const char*>) {
    writeString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    out += std::to_string(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out += v.dump();
  } else if constexpr (requires { v.valueless_by_exception(); }) {
    // a variant: the value it holds
    std::visit([&](const auto& alt) { write(out, alt, style, depth); }, v);
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {
    if (v.has_value()) {
      write(out, *v, style, depth);
    } else {
      out += "null";
    }
  } else if constexpr (requires {
                         typename T::mapped_type;
                         v.begin()->first;
                       }) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, val] : v) {  // std::map iterates in ascending key order
      if (!first) out.push_back(',');
      first = false;
      detail::newline(out, style, depth + 1);
      writeString(out, k);
      out += style.indent >= 0 ? ": " : ":";
      write(out, val, style, depth + 1);
    }
    detail::newline(out, style, depth);
    out.push_back('}');
  } else if constexpr (requires {
                         v.begin();
                         v.end();
                         v.size();
                       }) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      detail::newline(out, style, depth + 1);
      write(out, e, style, depth + 1);
    }
    detail::newline(out, style, depth);
    out.push_back(']');
  } else if constexpr (Record<T>) {
    out.push_back('{');
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& value = v.*(f.member);
                if (f.omitEmpty && detail::isEmpty(value)) return;
                if (!first) out.push_back(',');
                first = false;
                detail::newline(out, style, depth + 1);
                writeString(out, f.key);
                out += style.indent >= 0 ? ": " : ":";
                write(out, value, style, depth + 1);
              }(),
              ...);
        },
        Fields<T>::list);
    if (!first) detail::newline(out, style, depth);
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "no JSON writing rule for this type");
  }
}

template <class T>
std::string encode(const T& v, const Style& style = {}) {
  std::string out;
  write(out, v, style);
  return out;
}

// ---- reading ----------------------------------------------------------------------------------

namespace detail {
const char* kindName(const nlohmann::json& j);
Error typeError(std::string_view path, std::string_view expected, const nlohmann::json& got);
std::string join(std::string_view path, std::string_view key);
// The value for `key`: exact match first, else the first key equal ignoring ASCII letter case.
const nlohmann::json* lookup(const nlohmann::json& object, std::string_view key);
}  // namespace detail

template <class T>
Status read(const nlohmann::json& j, T& out, std::string_view path = {});

template <class T>
Status read(const nlohmann::json& j, T& out, std::string_view path) {
  if (j.is_null()) {
    out = T{};
    return {};
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return fail(detail::typeError(path, "string", j));
    out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return fail(detail::typeError(path, "boolean", j));
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    const char* want = "integer";
    if (j.is_number_unsigned()) {
      auto u = j.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return fail(detail::typeError(path, want, j));
      out = static_cast<T>(u);
    } else if (j.is_number_integer()) {
      auto s = j.get<std::int64_t>();
      if (s < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          (s > 0 &&
           static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
        return fail(detail::typeError(path, want, j));
      out = static_cast<T>(s);
    } else {
      return fail(detail::typeError(path, want, j));
    }
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    out = j;
  } else if constexpr (requires {
                         out.has_value();
                         *out;
                         typename T::element_type;
                       }) {
    // Box<R> / optional-like
    typename T::element_type inner{};
    if (auto st = read(j, inner, path); !st) return st;
    out = T(std::move(inner));
  } else if constexpr (requires {
                         typename T::mapped_type;
                         typename T::key_type;
                       }) {
    if (!j.is_object()) return fail(detail::typeError(path, "object", j));
    T result;
    for (const auto& [k, val] : j.items()) {
      typename T::mapped_type m{};
      if (auto st = read(val, m, detail::join(path, k)); !st) return st;
      result[k] = std::move(m);
    }
    out = std::move(result);
  } else if constexpr (requires {
                         typename T::value_type;
                         out.push_back(typename T::value_type{});
                       }) {
    if (!j.is_array()) return fail(detail::typeError(path, "array", j));
    T result;
    size_t i = 0;
    for (const auto& e : j) {
      typename T::value_type v{};
      if (auto st = read(e, v, fmt::format("{}[{}]", path, i++)); !st) return st;
      result.push_back(std::move(v));
    }
    out = std::move(result);
  } else if constexpr (Record<T>) {
    if (!j.is_object()) return fail(detail::typeError(path, "object", j));
    T result{};
    Status st;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                if (!st) return;
                if (const nlohmann::json* v = detail::lookup(j, f.key))
                  st = read(*v, result.*(f.member), detail::join(path, f.key));
              }(),
              ...);
        },
        Fields<T>::list);
    if (!st) return st;
    out = std::move(result);
  } else {
    static_assert(sizeof(T) == 0, "no JSON reading rule for this type");
  }
  return {};
}

// Refuses values nested deeper than `limit` levels: reading records is recursive, and no record
// nests anywhere near that deep, so a hostile value cannot exhaust the stack.
inline constexpr std::size_t kMaxDepth = 64;
Status checkDepth(const nlohmann::json& j, std::size_t limit = kMaxDepth);

template <class T>
Result<T> decode(const nlohmann::json& j) {
  if (auto st = checkDepth(j); !st) return fail(st.error());
  T out{};
  if (auto st = read(j, out); !st) return fail(st.error());
  return out;
}

// Parses JSON text and decodes it.
template <class T>
Result<T> parse(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail(Error("invalid JSON"));
  return decode<T>(j);
}

}  // namespace json
}  // namespace vorn
