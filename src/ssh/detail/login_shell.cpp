#include "ssh/detail/login_shell.hpp"

#include <charconv>
#include <random>

#include <fmt/format.h>

namespace vorn::ssh::detail {

namespace {

// Under every login shell the same bytes (see login_shell.hpp): no quote, backslash, "!" or newline.
constexpr std::string_view kStarter =
    "m=$1; shift; c=$(printf %s \"$@\" | base64 -d) || { echo \"vorn: the server has no base64 to read the "
    "command\" >&2; exit 127; }; echo \"$m\"; echo \"$m $$\" >&2; unset BASH_ENV ENV; VORN_RUN=$m; "
    "export VORN_RUN; ";
// Messages, numbers, dates and order of the C locale, the account's character set (LANG stays the
// account's, so that what reads it reads the account's own).
constexpr std::string_view kCLocale =
    "unset LANGUAGE; LC_CTYPE=${LC_ALL:-${LC_CTYPE:-${LANG:-C}}}; unset LC_ALL; export LC_CTYPE "
    "LC_MESSAGES=C "
    "LC_NUMERIC=C LC_TIME=C LC_COLLATE=C; ";
constexpr std::string_view kShell =
    "if command -v bash >/dev/null 2>&1; then exec bash --norc --noprofile -c \"$c\" bash; fi; exec /bin/sh "
    "-c "
    "\"$c\" sh";
// A word per this many characters of the command's base64 (csh's words are best kept short).
constexpr size_t kChunk = 1024;

std::string base64(std::string_view in) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += kDigits[(v >> 6) & 63];
    out += kDigits[v & 63];
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < in.size() ? kDigits[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

bool usesSudo(std::string_view command) {
  return command.find("sudo") != std::string_view::npos;
}

std::string sudoRefusedLine(std::string_view marker) {
  return fmt::format("{} sudo-refused\n", marker);
}

std::string sudoShim(std::string_view marker) {
  // (the real sudo in the function's own shell, as the last of a pipeline: the credentials it caches
  // are for that shell, where the sudo after it runs; a command substitution would cache them for
  // a subshell of its own)
  return fmt::format(
      "IFS= read -r vorn_sudo_pw\n"
      "sudo() {{\n"
      "  if ! command sudo -n -v 2>/dev/null; then\n"
      "    printf '%s\\n' \"$vorn_sudo_pw\" | command sudo -S -p '' -v 2>/dev/null ||\n"
      "      case $(LC_ALL=C command sudo -n -v 2>&1) in\n"
      "        *'password is required'*) echo '{} sudo-refused' >&2; kill -s TERM $$; exit 126 ;;\n"
      "      esac\n"
      "  fi\n"
      "  command sudo \"$@\"\n"
      "}}\n",
      marker);
}

std::string newStartMarker() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("vornstart{:016x}{:016x}", rng(), rng());
}

std::string loginShellLine(std::string_view command, std::string_view marker, bool accountLocale) {
  std::string line = "exec /bin/sh -c '";
  line += kStarter;
  if (!accountLocale) line += kCLocale;
  line += kShell;
  line += "' vorn ";
  line += marker;
  std::string encoded = base64(command);
  if (encoded.empty()) encoded = "''";  // an empty command: one empty word
  for (size_t at = 0; at < encoded.size(); at += kChunk) {
    line += ' ';
    line.append(encoded, at, kChunk);
  }
  return line;
}

StartSplit findStart(std::string_view text, std::string_view marker, bool isErr) {
  StartSplit s;
  std::string head(marker);
  head += isErr ? ' ' : '\n';
  size_t at = text.find(head);
  if (at == std::string_view::npos) return s;
  if (!isErr) {
    s.found = true;
    s.bannerEnd = at;
    s.restBegin = at + head.size();
    return s;
  }
  size_t end = text.find('\n', at + head.size());
  if (end == std::string_view::npos) return s;  // the rest of the line is still on its way
  auto digits = text.substr(at + head.size(), end - at - head.size());
  long pid = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec == std::errc() && ptr == digits.data() + digits.size() && pid > 1) s.pid = pid;
  s.found = true;
  s.bannerEnd = at;
  s.restBegin = end + 1;
  return s;
}

}  // namespace vorn::ssh::detail
