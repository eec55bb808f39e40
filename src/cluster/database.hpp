#pragma once
// The cluster's database as the toolkit reaches it: the log on the manager (CM) where its installer
// wrote the root password, and the command line of the database client, whose login travels on
// standard input.
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"

namespace vorn::cluster {

// The manager's log that holds a "mysql=<password>" line from the database's installation.
inline constexpr std::string_view kMySQLLog = "/var/log/mysql.log";

// The password of a "... mysql=<password> ..." line: the word after "mysql=". Errors: "MySQL
// password not found in /var/log/mysql.log (last line: %s)".
Result<std::string> passwordFromLogLine(std::string_view line);

// Where the database client runs on a server.
struct DatabaseClient {
  enum class Form { Native, Container };
  Form form = Form::Native;
  std::string program = "mysql";    // path of the client (native) or its name inside the container
  std::string container = "mysql";  // the container (Container form)
  bool sudo = true;                 // run through plain `sudo`
};

// The client option file that carries the login to mysql/mysqldump on standard input.
std::string databaseOptionFile(std::string_view user, std::string_view password);

// Runs the database client with its login (user and password) read from standard input as a client
// option file (--defaults-extra-file=/dev/stdin), so that the password never appears on the server's
// command line (where `ps` and sudo's log would show it); `arguments` follow (for example
// "-N -B qv_dm -e <statement>"). In the container form the client runs through `docker exec -i`.
Result<StdinCommand> databaseCommand(const DatabaseClient& client, std::string_view user,
                                     std::string_view password, const CommandLine& arguments);

// `sql` behind the session's character set pinned to utf8mb4 and checked (SET NAMES, then a
// statement that fails the script unless @@character_set_client is utf8mb4): the literals and
// identifiers that follow are read as written whatever the client's option files (root's
// ~/.my.cnf) or the server (skip-character-set-client-handshake) would have chosen, never in a
// character set whose second bytes include a backslash (gbk, big5, sjis), where an escaped value
// could end its quotes.
CommandLine pinnedStatements(const CommandLine& sql);

// `inner` run as root in root's login environment (its PATH from root's profile, where the database
// installer put the client) as `sudo bash -c`, with what the profile files print at their start
// (a banner of root's ~/.bashrc, say) thrown away: `bash -lc` would put it before the command's
// own output, which the caller reads as data.
Result<CommandLine> inRootLoginEnvironment(const CommandLine& inner);

}  // namespace vorn::cluster
