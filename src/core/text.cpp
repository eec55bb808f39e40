/*
 * Prepares text for the places it is sent to or shown in: shell words, SQL literals and
 * identifiers, log lines, error messages and JSON answers. Nothing is kept between calls except a
 * table of patterns compiled on first use. The hand-written scanners go byte by byte and share one
 * notion of a blank. The splitting and trimming functions return views into their input, which
 * must outlive them. Of the two masking functions, maskPasswordOptions follows shell quoting by
 * hand to find where a value ends, while maskCredentials relies on patterns.
 */
#include "core/text.hpp"

#include <regex>

#include <charconv>

#include <fmt/format.h>

namespace vorn {

std::string shellQuote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('\'');
  for (char c : value) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoted part is closed, an escaped
      // quote is added outside it and a new quoted part is opened.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string sqlString(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    // The first push doubles a quote or backslash, the second writes the character itself: O'Neil
    // becomes O''Neil.
    if (c == '\'' || c == '\\') out.push_back(c);
    out.push_back(c);
  }
  return out;
}

std::string sqlIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Characters after which a new shell word (and so an option) may start.
bool startsWord(std::string_view s, size_t i) {
  if (i == 0) return true;
  char p = s[i - 1];
  return isBlank(p) || p == ';' || p == '&' || p == '|' || p == '(';
}

// End of the shell word starting at `i`: quotes and backslash escapes are part of the word.
size_t wordEnd(std::string_view s, size_t i) {
  while (i < s.size()) {
    char c = s[i];
    if (isBlank(c) || c == ';' || c == '&' || c == '|' || c == ')' || c == '<' || c == '>') break;
    if (c == '\\') {
      // Skips the escaped character too; a backslash at the very end takes i one past the text,
      // which the return clamps.
      i += 2;
    } else if (c == '\'') {
      size_t close = s.find('\'', i + 1);
      i = close == std::string_view::npos ? s.size() : close + 1;
    } else if (c == '"') {
      // A backslash inside double quotes hides the next character, so \" does not close them;
      // without a closing quote the word runs to the end.
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"') j += (s[j] == '\\') ? 2 : 1;
      i = j < s.size() ? j + 1 : s.size();
    } else {
      ++i;
    }
  }
  return i < s.size() ? i : s.size();
}

}  // namespace

std::string maskPasswordOptions(std::string_view command) {
  std::string out;
  out.reserve(command.size());
  size_t i = 0;
  while (i < command.size()) {
    // "-p" at the start of a word, or right after the quote that opens one ('-pX', "-pX")
    bool afterQuote =
        i > 0 && (command[i - 1] == '\'' || command[i - 1] == '"') && startsWord(command, i - 1);
    bool option = command[i] == '-' && i + 2 < command.size() && command[i + 1] == 'p' &&
                  (startsWord(command, i) || afterQuote);
    // Only a value attached to -p counts: "mkdir -p /x" has none.
    if (option) {
      // The length check above makes this read valid. A quoted '-p' with nothing behind it has no
      // value and stays as it is.
      char next = command[i + 2];
      option = !isBlank(next) && next != ';' && next != '&' && next != '|' && next != ')' &&
               !(afterQuote && next == command[i - 1]);
    }
    if (option) {
      size_t end;
      if (afterQuote) {
        // the value runs to the closing quote, which stays
        end = command.find(command[i - 1], i + 2);
        if (end == std::string_view::npos) end = command.size();
      } else {
        // The word can mix quoted and bare parts: -p'a b'c is masked as a whole, blank included.
        end = wordEnd(command, i + 2);
      }
      // A fixed number of asterisks, so the length of the password does not show.
      out += "-p******";
      i = end;
      continue;
    }
    out.push_back(command[i]);
    ++i;
  }
  return out;
}

std::string maskCredentials(std::string_view text) {
  // each: what stays before the secret, then the secret up to the next blank, quote or separator
  static const std::regex forms[] = {
      std::regex(R"((--password[= ]['"]?))"
                 R"([^\s'"&;|]+)",
                 std::regex::icase),
      std::regex(R"((sshpass\s+-p\s*['"]?))"
                 R"([^\s'"&;|]+)"),
      std::regex(R"((MYSQL_PWD=['"]?))"
                 R"([^\s'"&;|]+)"),
      std::regex(R"(([a-z][a-z0-9+.-]*://[^\s/:@'"]+:))"
                 R"([^\s/@'"]+(?=@))",
                 std::regex::icase),
      std::regex(R"(((?:^|\s)-u\s*[^\s:'"]+:))"
                 R"([^\s'"&;|]+)"),
      std::regex(
          R"(([?&](?:x-amz-signature|x-amz-security-token|signature|sig|token|access_token|auth|key|password)=))"
          R"([^\s&'"#]+)",
          std::regex::icase),
  };
  std::string out(text);
  // Each pattern works on the result of the ones before it; $1 puts the prefix back, so
  // MYSQL_PWD=abc becomes MYSQL_PWD=***.
  for (const auto& form : forms) out = std::regex_replace(out, form, "$1***");
  return out;
}

bool isIPv4(std::string_view text) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    size_t len = j - i;
    // The limit of three digits also keeps the value well inside an int; 0 passes, 01 does not.
    if (len == 0 || len > 3 || (len > 1 && text[i] == '0')) return false;
    int v = 0;
    std::from_chars(text.data() + i, text.data() + j, v);
    if (v > 255) return false;
    ++parts;
    if (j == text.size()) return parts == 4;
    if (text[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
}

std::string quotedForError(std::string_view v) {
  std::string out = "\"";
  // Unsigned, so that the bytes of a UTF-8 character, 0x80 and up, do not compare as below 0x20
  // and pass unchanged.
  for (unsigned char c : v) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// sep must not be empty, since the search moves on by its length. "a,,b" split on "," gives "a",
// "" and "b".
std::vector<std::string_view> splitOn(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (true) {
    size_t next = s.find(sep, at);
    if (next == std::string_view::npos) {
      out.push_back(s.substr(at));
      return out;
    }
    out.push_back(s.substr(at, next - at));
    at = next + sep.size();
  }
}

std::vector<std::string_view> splitBlanks(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string_view trimSpace(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && isBlank(text[b])) ++b;
  while (e > b && isBlank(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string withinEncodedLimit(std::string text, size_t limit) {
  size_t encoded = 2;  // the quotes
  size_t i = 0;
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\' || c == '\n' || c == '\t' || c == '\r' || c == '\b' || c == '\f')
      encoded += 2;
    else if (c < 0x20 || c == 0x7f)
      encoded += 6;
    else
      encoded += 1;
    // i stays at the first byte that does not fit: with limit 6, "ab", a line break and "cd" reach
    // 2+1+1+2=6 at the break, so c is the first byte left out.
    if (encoded > limit) break;
  }
  if (i == text.size()) return text;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;  // a whole character
  // i is now the start of a character, so no partial UTF-8 sequence is kept. The note comes on top
  // of the limit.
  text.resize(i);
  text += fmt::format("\n[输出编码后超过 {} 字节，已截断于第 {} 字节]", limit, i);
  return text;
}

}  // namespace vorn
