#include "cluster/database.hpp"

#include "core/text.hpp"

namespace vorn::cluster {

Result<std::string> passwordFromLogLine(std::string_view lastLine) {
  std::string_view line = trimSpace(lastLine);
  if (line.find("mysql=") != std::string_view::npos) {
    auto pieces = splitOn(line, "mysql=");
    if (pieces.size() >= 2) {
      std::string_view token = trimSpace(splitOn(trimSpace(pieces[1]), " ")[0]);
      if (!token.empty()) return std::string(token);
    }
  }
  return fail(errorf("MySQL password not found in {} (last line: {})", kMySQLLog, line));
}

namespace {

// An option file value in double quotes, with \\, \", \n, \r and \t as escapes.
std::string optionValue(std::string_view v) {
  std::string value = "\"";
  for (char c : v) {
    switch (c) {
      case '\\':
        value += "\\\\";
        break;
      case '"':
        value += "\\\"";
        break;
      case '\n':
        value += "\\n";
        break;
      case '\r':
        value += "\\r";
        break;
      case '\t':
        value += "\\t";
        break;
      default:
        value.push_back(c);
    }
  }
  return value + "\"";
}

}  // namespace

// (on the command line, which no option file overrides: root's ~/.my.cnf is read after ours)
constexpr std::string_view kCharset = "--default-character-set=utf8mb4";

std::string databaseOptionFile(std::string_view user, std::string_view password) {
  // the client's character set pinned: the server reads escaped literals and identifiers in
  // utf8mb4, never in a character set whose second bytes include a backslash (gbk, big5, sjis)
  return "[client]\nuser=" + optionValue(user) + "\npassword=" + optionValue(password) +
         "\ndefault-character-set=utf8mb4\n";
}

CommandLine pinnedStatements(const CommandLine& sql) {
  auto script = CommandLine::literal(
      "SET NAMES utf8mb4; DO IF(@@character_set_client = 'utf8mb4', 0, (SELECT 1 UNION SELECT 2));");
  script.append(sql);
  return script;
}

Result<CommandLine> inRootLoginEnvironment(const CommandLine& inner) {
  // bash's own order for a login shell: /etc/profile, then the first of the three that exists
  auto script = CommandLine::literal(
      "{ . /etc/profile; for f in ~/.bash_profile ~/.bash_login ~/.profile; do if [ -r \"$f\" ]; then . "
      "\"$f\"; "
      "break; fi; done; } </dev/null >/dev/null 2>&1; ");
  script.append(inner);
  return shellLine("sudo bash -c {}", cmd::quoted(script));
}

Result<StdinCommand> databaseCommand(const DatabaseClient& client, std::string_view user,
                                     std::string_view password, const CommandLine& arguments) {
  if (password.find('\0') != std::string_view::npos || user.find('\0') != std::string_view::npos)
    return fail(Error("a database login cannot hold a NUL byte"));
  Result<CommandLine> head;
  if (client.form == DatabaseClient::Form::Container) {
    head = client.sudo
               ? shellLine("sudo docker exec -i {} {} --defaults-extra-file=/dev/stdin {}",
                           cmd::word(client.container), cmd::word(client.program), cmd::word(kCharset))
               : shellLine("docker exec -i {} {} --defaults-extra-file=/dev/stdin {}",
                           cmd::word(client.container), cmd::word(client.program), cmd::word(kCharset));
  } else {
    head = client.sudo ? shellLine("sudo {} --defaults-extra-file=/dev/stdin {}", cmd::word(client.program),
                                   cmd::word(kCharset))
                       : shellLine("{} --defaults-extra-file=/dev/stdin {}", cmd::word(client.program),
                                   cmd::word(kCharset));
  }
  if (!head) return fail(head.error());
  head->append(arguments);
  // the password travels on standard input only; it is still hidden should the server echo it
  if (!password.empty()) head->addSecret(password);
  return StdinCommand{std::move(*head), databaseOptionFile(user, password)};
}

}  // namespace vorn::cluster
