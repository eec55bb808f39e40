#include "models/json.hpp"

#include <vector>

namespace vorn::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";

void escapeCode(std::string& out, unsigned code) {
  out += "\\u";
  out.push_back(kHex[(code >> 12) & 0xf]);
  out.push_back(kHex[(code >> 8) & 0xf]);
  out.push_back(kHex[(code >> 4) & 0xf]);
  out.push_back(kHex[code & 0xf]);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  unsigned cp;
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: for c3 a9, 0x03 shifted left by six, combined with
    // 0x29, gives 0xe9.
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Rejects overlong forms (e0 80 80 decodes to 0, below 0x800), values past 0x10ffff and the
  // surrogates d800-dfff.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}
}  // namespace

void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          escapeCode(out, c);
          break;
        default:
          if (c < 0x20) {
            escapeCode(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {  // invalid byte: the replacement character
      out += "\\ufffd";
      // Skips one byte only, so valid text after a broken sequence survives: e2 82 followed by a
      // quote gives two replacement characters and then the escaped quote.
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript: escape them too.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // The two characters end in a8 and a9, so the last byte's low bit picks 0x2028 or 0x2029.
      escapeCode(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

Status checkDepth(const nlohmann::json& j, std::size_t limit) {
  std::vector<std::pair<const nlohmann::json*, std::size_t>> pending{{&j, 1}};
  while (!pending.empty()) {
    auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    if (depth > limit) return fail(errorf("value nested deeper than {} levels", limit));
    for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return {};
}

namespace detail {

// An indent of 0 still breaks lines, without blanks; a negative one adds nothing.
void newline(std::string& out, const Style& style, int depth) {
  if (style.indent < 0) return;
  out.push_back('\n');
  out.append(static_cast<size_t>(style.indent * depth), ' ');
}

const char* kindName(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "boolean";
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "number";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "value";
  }
}

Error typeError(std::string_view path, std::string_view expected, const nlohmann::json& got) {
  std::string what = got.is_number() ? fmt::format("number {}", got.dump()) : kindName(got);
  if (path.empty()) return errorf("cannot decode {} as {}", what, expected);
  return errorf("field {}: cannot decode {} as {}", path, what, expected);
}

std::string join(std::string_view path, std::string_view key) {
  if (path.empty()) return std::string(key);
  return fmt::format("{}.{}", path, key);
}

// The result points into `object` and is valid only while that stays unchanged; null means no key
// matched. Keys are kept sorted, so with "NAME" and "Name" both present, looking up "name" yields
// "NAME".
const nlohmann::json* lookup(const nlohmann::json& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() != key.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) same = lower(k[i]) == lower(key[i]);
    if (same) return &*it;
  }
  return nullptr;
}

}  // namespace detail
}  // namespace vorn::json
