#pragma once
// Command lines built by type.
//
// Every remote command line that carries a value is built here: the pattern is code (a string
// literal with one "{}" per value; "{{}}" is a literal "{}"), each value comes with its kind, and
// the builder yields two texts: the line that is sent and the line that is shown (log, console
// trace, the command recorded in a step result). A secret is quoted when sent and shown as "***";
// nothing has to be searched for and masked afterwards.
//
//   auto line = shellLine("sudo mkdir -p {} && sudo chown {} {}", cmd::path(dir), cmd::word(user),
//                         cmd::path(dir));
//   auto sql = sqlLine("SELECT name FROM {} WHERE ip = {}", cmd::sqlIdentifier(table), cmd::sqlIPv4(ip));
//   auto run = shellLine("sudo bash -lc {}", cmd::quoted(*script));   // a script as one word
//
// Values are refused before anything runs when they cannot be what their kind says: an address
// that is not a dotted IPv4, a path that is not absolute or holds control characters, any value
// holding a NUL byte.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"

namespace vorn {

// A command line (or an SQL statement) in its two forms.
class CommandLine {
 public:
  CommandLine() = default;
  // A line without values, sent and shown as it is (a fixed command of a table).
  static CommandLine literal(std::string_view text);

  const std::string& sent() const { return sent_; }
  const std::string& shown() const { return shown_; }
  // The secret values inserted, for hiding them in what comes back (output, error texts).
  const std::vector<std::string>& secrets() const { return secrets_; }

  // Appends another line after a blank (both forms; secrets merged).
  CommandLine& append(const CommandLine& more);
  // Names a further text to hide in what comes back (one that travels beside the line).
  CommandLine& addSecret(std::string_view secret) {
    secrets_.emplace_back(secret);
    return *this;
  }

 private:
  friend struct CommandBuilder;
  std::string sent_;
  std::string shown_;
  std::vector<std::string> secrets_;
};

namespace cmd {

// One value and the two forms it takes in a line; `error` is set when the value was refused.
struct Piece {
  std::string sent;
  std::string shown;
  std::vector<std::string> secrets;
  std::optional<Error> error;
};

// Values of a shell command line.
struct ShellValue : Piece {};
// Values of an SQL statement.
struct SqlValue : Piece {};

// A shell word: quoted unless it is made only of characters the shell leaves alone.
ShellValue word(std::string_view value);
// A secret: quoted when sent, "***" when shown.
ShellValue secret(std::string_view value);
// A dotted IPv4 address (refused otherwise).
ShellValue ipv4(std::string_view value);
// An absolute path: starts with "/", no control characters (refused otherwise); quoted as needed.
ShellValue path(std::string_view value);
// An integer.
ShellValue number(std::int64_t value);
// Another line (a script, an SQL statement) as one shell word.
ShellValue quoted(const CommandLine& line);

// An SQL string literal: 'value' with quotes and backslashes doubled.
SqlValue sqlText(std::string_view value);
// A dotted IPv4 address as an SQL string literal (refused when not well-formed).
SqlValue sqlIPv4(std::string_view value);
// A quoted SQL identifier: `name` (refused when empty).
SqlValue sqlIdentifier(std::string_view name);
// An integer.
SqlValue sqlNumber(std::int64_t value);
// A secret as an SQL string literal, shown as '***'.
SqlValue sqlSecret(std::string_view value);

// A pattern whose placeholder count is checked when the program is compiled.
template <std::size_t N>
struct Pattern {
  std::string_view text;
  template <std::size_t M>
  consteval Pattern(const char (&s)[M]) : text(s, M - 1) {  // NOLINT: implicit on purpose
    if (count(text) != N) throw "the pattern's {} do not match the number of values";
  }
  static consteval std::size_t count(std::string_view t) {
    std::size_t n = 0;
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
      if (t[i] == '{' && t[i + 1] == '{') {
        if (t.substr(i, 4) != "{{}}") throw "a literal {{ must be {{}}";
        i += 3;
      } else if (t[i] == '{' && t[i + 1] == '}') {
        ++n;
        ++i;
      }
    }
    return n;
  }
};

template <std::size_t N>
using PatternFor = std::type_identity_t<Pattern<N>>;

Result<CommandLine> build(std::string_view pattern, std::initializer_list<const Piece*> values);

}  // namespace cmd

// A shell command line from a pattern and typed values.
template <class... V>
requires(std::is_same_v<std::remove_cvref_t<V>, cmd::ShellValue>&&...) Result<CommandLine> shellLine(
    cmd::PatternFor<sizeof...(V)> pattern, const V&... values) {
  return cmd::build(pattern.text, {static_cast<const cmd::Piece*>(&values)...});
}

// An SQL statement from a pattern and typed values.
template <class... V>
requires(std::is_same_v<std::remove_cvref_t<V>, cmd::SqlValue>&&...) Result<CommandLine> sqlLine(
    cmd::PatternFor<sizeof...(V)> pattern, const V&... values) {
  return cmd::build(pattern.text, {static_cast<const cmd::Piece*>(&values)...});
}

// A command that reads its standard input: the line and the bytes handed to it.
struct StdinCommand {
  CommandLine line;
  std::string input;
};

}  // namespace vorn
