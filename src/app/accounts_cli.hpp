#pragma once
// `vorn accounts add|list|remove` and the first-start account notice.
#include <string>
#include <vector>

namespace vorn {

// Runs one accounts sub-command; returns the process exit status.
//   add NAME [--role admin|user]   password from the terminal (asked twice) or standard input
//   list                           names and roles
//   remove NAME
int runAccountsCommand(const std::vector<std::string>& args);

// Called when the window or browser mode starts: when no account exists, creates "admin" with a
// random password and prints the path of the file that holds it (never the password itself).
void announceFirstAccount();

}  // namespace vorn
