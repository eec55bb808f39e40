// vorn: the operations toolkit's entry point.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/accounts_cli.hpp"
#include "core/log.hpp"

namespace {
constexpr const char* kHelp =
    "VORN Operations Toolkit\n"
    "\n"
    "usage:\n"
    "  vorn                                 open the window (browser mode when there is no display)\n"
    "  vorn accounts add NAME [--role admin|user]\n"
    "  vorn accounts list\n"
    "  vorn accounts remove NAME            manage the page's login accounts\n"
    "  vorn --help                          this text\n";
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (!args.empty() && args[0] == "accounts") {
    return vorn::runAccountsCommand({args.begin() + 1, args.end()});
  }
  if (!args.empty()) {
    std::fprintf(stderr, "vorn: unknown arguments\n\n%s", kHelp);
    return 2;
  }
  vorn::setupLogging();
  vorn::announceFirstAccount();
  std::fputs(kHelp, stdout);
  return 0;
}
