#pragma once
// Quoting values for the remote shell and for SQL, masking secrets in displayed commands, and the
// dotted-IPv4 check.
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// One shell word that the POSIX shell reads back as exactly `value`: 'it'\''s'. Empty gives ''.
std::string shellQuote(std::string_view value);

// `value` as the content of an SQL string literal: single quotes and backslashes doubled. The caller
// writes the surrounding quotes: "WHERE ip='" + sqlString(ip) + "'".
std::string sqlString(std::string_view value);

// A table or column name as a quoted SQL identifier: `name`, inner backquotes doubled.
std::string sqlIdentifier(std::string_view name);

// A command as it may be shown: the shell word attached to every -p option (the database client's
// password, quotes included) becomes six asterisks, and every occurrence of each named secret
// becomes "***". The command sent to the server is never changed by this.
std::string maskCommand(std::string_view command, std::span<const std::string> secrets = {});

// Replaces every occurrence of each non-empty secret by "***".
std::string maskSecrets(std::string_view text, std::span<const std::string> secrets);

// True for a well-formed dotted IPv4 address: four decimal numbers 0-255 without leading zeros.
bool isIPv4(std::string_view text);

// A value as an error text may show it: in double quotes, quotes and backslashes escaped, control
// characters as \xNN.
std::string quotedForError(std::string_view value);

// `text` split at every occurrence of `sep` (empty pieces kept).
std::vector<std::string_view> splitOn(std::string_view text, std::string_view sep);

// Leading and trailing blanks (space, tab, CR, LF, VT, FF) removed.
std::string_view trimSpace(std::string_view text);

}  // namespace vorn
