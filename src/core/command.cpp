/*
 * Builds command lines in two parallel forms, the text that is sent and the text that may be
 * shown, along with the secrets to hide. The cmd functions check and quote one value each, and
 * build puts them into a pattern's placeholders in order. A refused value does not fail on the
 * spot: it carries its error until build meets it and returns it. Any change to one form needs its
 * counterpart in the other, or the shown command stops matching the one that runs.
 */
#include "core/command.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vorn {

namespace {

bool hasNul(std::string_view v) {
  return v.find('\0') != std::string_view::npos;
}

// Characters a POSIX shell leaves alone anywhere in a word.
bool plainChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
         c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' || c == '/' || c == '-';
}

std::string quoteIfNeeded(std::string_view v) {
  // An empty value must be quoted too: left bare, it would vanish from the command and shift the
  // words after it.
  if (!v.empty() && std::all_of(v.begin(), v.end(), plainChar)) return std::string(v);
  return shellQuote(v);
}

template <class P>
P refused(Error e) {
  P p;
  p.error = std::move(e);
  return p;
}

template <class P>
P plain(std::string text) {
  P p;
  p.shown = text;
  p.sent = std::move(text);
  return p;
}

}  // namespace

CommandLine CommandLine::literal(std::string_view text) {
  CommandLine l;
  l.sent_ = std::string(text);
  l.shown_ = std::string(text);
  return l;
}

CommandLine& CommandLine::append(const CommandLine& more) {
  // The separating space goes in only between two non-empty parts, so appending to an empty line
  // adds no leading blank.
  if (!sent_.empty() && !more.sent_.empty()) {
    sent_ += ' ';
    shown_ += ' ';
  }
  sent_ += more.sent_;
  shown_ += more.shown_;
  secrets_.insert(secrets_.end(), more.secrets_.begin(), more.secrets_.end());
  return *this;
}

struct CommandBuilder {
  static Result<CommandLine> build(std::string_view pattern,
                                   std::initializer_list<const cmd::Piece*> values) {
    CommandLine line;
    auto next = values.begin();
    for (size_t i = 0; i < pattern.size(); ++i) {
      // The escape is tested before the placeholder, otherwise the inner braces would use up a
      // value. Skipping 3 here plus the loop's own step passes all four characters, so {{}} yields
      // a literal {}.
      if (pattern.substr(i, 4) == "{{}}") {
        line.sent_ += "{}";
        line.shown_ += "{}";
        i += 3;
      } else if (pattern.substr(i, 2) == "{}") {
        if (next == values.end()) return fail(Error("command pattern has more placeholders than values"));
        const cmd::Piece& v = **next++;
        // The first refused value in pattern order decides the error, and the partly built line is
        // dropped.
        if (v.error) return fail(*v.error);
        line.sent_ += v.sent;
        line.shown_ += v.shown;
        line.secrets_.insert(line.secrets_.end(), v.secrets.begin(), v.secrets.end());
        ++i;
      } else {
        line.sent_.push_back(pattern[i]);
        line.shown_.push_back(pattern[i]);
      }
    }
    if (next != values.end()) return fail(Error("command pattern has fewer placeholders than values"));
    return line;
  }
};

namespace cmd {

Result<CommandLine> build(std::string_view pattern, std::initializer_list<const Piece*> values) {
  return CommandBuilder::build(pattern, values);
}

ShellValue word(std::string_view value) {
  if (hasNul(value)) return refused<ShellValue>(Error("a shell word cannot hold a NUL byte"));
  return plain<ShellValue>(quoteIfNeeded(value));
}

ShellValue secret(std::string_view value) {
  if (hasNul(value)) return refused<ShellValue>(Error("a secret cannot hold a NUL byte"));
  ShellValue p;
  p.sent = shellQuote(value);
  p.shown = "***";
  // An empty secret is still shown as *** but not recorded, since there is no text to look for and
  // an empty one would match everywhere.
  if (!value.empty()) p.secrets.emplace_back(value);
  return p;
}

ShellValue ipv4(std::string_view value) {
  if (!isIPv4(value)) return refused<ShellValue>(errorf("invalid IPv4 address {}", quotedForError(value)));
  return plain<ShellValue>(std::string(value));
}

ShellValue path(std::string_view value) {
  if (value.empty() || value.front() != '/') {
    return refused<ShellValue>(errorf("invalid path {}: not an absolute path", quotedForError(value)));
  }
  if (std::any_of(value.begin(), value.end(), [](char c) {
        // Without the unsigned cast, bytes of non-ASCII characters could be negative where char is
        // signed, fall below 0x20 and be refused as control characters.
        auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
      })) {
    return refused<ShellValue>(errorf("invalid path {}: control character", quotedForError(value)));
  }
  return plain<ShellValue>(quoteIfNeeded(value));
}

ShellValue number(std::int64_t value) {
  return plain<ShellValue>(std::to_string(value));
}

// Turns a whole line into one word for an outer command, so echo hi arrives as a single argument.
// Both forms are quoted separately, which keeps the masks in the shown one, and the secrets move
// along with them.
ShellValue quoted(const CommandLine& line) {
  ShellValue p;
  p.sent = shellQuote(line.sent());
  p.shown = shellQuote(line.shown());
  p.secrets = line.secrets();
  return p;
}

// The quotes added here belong to SQL only; a statement that passes through a shell still needs
// quoting as a shell word.
SqlValue sqlText(std::string_view value) {
  if (hasNul(value)) return refused<SqlValue>(Error("an SQL string cannot hold a NUL byte"));
  return plain<SqlValue>("'" + sqlString(value) + "'");
}

SqlValue sqlIPv4(std::string_view value) {
  if (!isIPv4(value)) return refused<SqlValue>(errorf("invalid IPv4 address {}", quotedForError(value)));
  return plain<SqlValue>("'" + std::string(value) + "'");
}

SqlValue sqlIdentifier(std::string_view name) {
  // plain ASCII only: under a multi-byte client character set (gbk, big5, sjis) a byte of a name's
  // character could end the quoted identifier early
  bool ascii = std::all_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7f;
  });
  if (name.empty() || hasNul(name) || !ascii) {
    return refused<SqlValue>(errorf("invalid SQL identifier {}", quotedForError(name)));
  }
  // The namespace must be spelled out: inside cmd the bare name finds this function, not the one
  // that does the quoting.
  return plain<SqlValue>(vorn::sqlIdentifier(name));
}

SqlValue sqlNumber(std::int64_t value) {
  return plain<SqlValue>(std::to_string(value));
}

SqlValue sqlSecret(std::string_view value) {
  if (hasNul(value)) return refused<SqlValue>(Error("an SQL string cannot hold a NUL byte"));
  SqlValue p;
  // The secret is recorded unescaped below, while the sent form holds it escaped for SQL.
  p.sent = "'" + sqlString(value) + "'";
  p.shown = "'***'";
  if (!value.empty()) p.secrets.emplace_back(value);
  return p;
}

}  // namespace cmd

}  // namespace vorn
