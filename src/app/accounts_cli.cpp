/*
 * Dispatches one accounts sub-command by verb and exact argument count; whatever matches no form
 * ends in the usage text. The settings are loaded once per command, changed through that object
 * and then saved, and success is printed only after save() succeeds. The first-start notice is
 * separate and returns no status to its caller.
 */
#include "app/accounts_cli.hpp"

#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "platform/platform.hpp"

namespace vorn {
namespace {

int usage() {
  std::fputs(
      "usage: vorn accounts add NAME [--role admin|user]\n"
      "       vorn accounts list\n"
      "       vorn accounts remove NAME\n",
      stderr);
  // Misuse exits with 2, a failed operation with 1, so scripts can tell them apart.
  return 2;
}

}  // namespace

int runAccountsCommand(const std::vector<std::string>& args) {
  if (args.empty()) return usage();
  auto settings = Settings::load();
  if (!settings) {
    fmt::print(stderr, "vorn: {}\n", settings.error().text());
    return 1;
  }
  const std::string& verb = args[0];
  if (verb == "list" && args.size() == 1) {
    for (const auto& a : settings->accounts()) fmt::print("{}\t{}\n", a.name, a.role);
    return 0;
  }
  if (verb == "remove" && args.size() == 2) {
    if (!settings->removeAccount(args[1])) {
      fmt::print(stderr, "vorn: no account named \"{}\"\n", args[1]);
      return 1;
    }
    if (auto st = settings->save(); !st) {
      fmt::print(stderr, "vorn: {}\n", st.error().text());
      return 1;
    }
    fmt::print("removed account \"{}\"\n", args[1]);
    return 0;
  }
  // `add bob` has size 2 and gets "user"; `add bob --role admin` has size 4 and takes args[3];
  // `add bob --role` has size 3 and falls through to usage.
  if (verb == "add" && (args.size() == 2 || (args.size() == 4 && args[2] == "--role"))) {
    std::string role = args.size() == 4 ? args[3] : "user";
    std::string password = platform::readSecretLine("Password: ");
    // The terminal test must come first: it short-circuits the second read, so piped input
    // supplies the password once.
    if (platform::stdinIsTerminal() && platform::readSecretLine("Repeat password: ") != password) {
      std::fputs("vorn: the passwords differ\n", stderr);
      return 1;
    }
    // Checked before setAccount, while the list still shows whether the name was there; it only
    // selects the final wording.
    bool existed = false;
    for (const auto& a : settings->accounts()) existed = existed || a.name == args[1];
    if (auto st = settings->setAccount(args[1], password, role); !st) {
      fmt::print(stderr, "vorn: {}\n", st.error().text());
      return 1;
    }
    if (auto st = settings->save(); !st) {
      fmt::print(stderr, "vorn: {}\n", st.error().text());
      return 1;
    }
    fmt::print("{} account \"{}\" ({})\n", existed ? "updated" : "added", args[1], role);
    return 0;
  }
  return usage();
}

void announceFirstAccount() {
  auto created = ensureFirstAccount();
  if (!created) {
    fmt::print(stderr, "vorn: cannot set up the first login account: {}\n", created.error().text());
    return;
  }
  // The result wraps an optional: an error was handled above, and an empty value means nothing was
  // created, so nothing is printed.
  if (*created) {
    fmt::print(stderr,
               "No login account existed, so the account \"admin\" was created.\n"
               "Its password is in {} (readable only by you).\n"
               "Log in with it, then set your own: vorn accounts add admin --role admin\n",
               (*created)->string());
  }
}

}  // namespace vorn
