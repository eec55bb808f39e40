#pragma once
// Quoting values for the remote shell and for SQL, the database password option in displayed
// commands, and the dotted-IPv4 check.
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

// `text` as an answer carries it within `limit` bytes once JSON-encoded (a control byte takes six
// there, a quote or backslash two): whole when it fits, else cut at the last character that fits,
// with the note "[输出编码后超过 LIMIT 字节，已截断于第 N 字节]" after it.
std::string withinEncodedLimit(std::string text, size_t limit);

// One shell word that the POSIX shell reads back as exactly `value`: 'it'\''s'. Empty gives ''.
std::string shellQuote(std::string_view value);

// `value` as the content of an SQL string literal: single quotes and backslashes doubled. The caller
// writes the surrounding quotes: "WHERE ip='" + sqlString(ip) + "'".
std::string sqlString(std::string_view value);

// A table or column name as a quoted SQL identifier: `name`, inner backquotes doubled.
std::string sqlIdentifier(std::string_view name);

// A command with the shell word attached to every -p option (the database client's password,
// quotes included) as six asterisks: "-p******". The rest of the secrets: SecretSet
// (core/secrets.hpp), which applies this to commands.
std::string maskPasswordOptions(std::string_view command);

// A command line or URL for the log, with the common ways of passing a password or a token as
// "***": --password=X / --password X, sshpass -p X, MYSQL_PWD=X, user:X@ in a URL, -u user:X,
// and signature or token parameters of a URL (signature=, sig=, token=, access_token=, ...).
std::string maskCredentials(std::string_view text);

// True for a well-formed dotted IPv4 address: four decimal numbers 0-255 without leading zeros.
bool isIPv4(std::string_view text);

// A value as an error text may show it: in double quotes, quotes and backslashes escaped, control
// characters as \xNN.
std::string quotedForError(std::string_view value);

// `text` split at every occurrence of `sep` (empty pieces kept).
std::vector<std::string_view> splitOn(std::string_view text, std::string_view sep);

// The words of `text`: the runs of characters between blanks (those of trimSpace).
std::vector<std::string_view> splitBlanks(std::string_view text);

// Leading and trailing blanks (space, tab, CR, LF, VT, FF) removed.
std::string_view trimSpace(std::string_view text);

}  // namespace vorn
