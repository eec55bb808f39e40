#pragma once
// A call's records that ask for a remembered password instead of carrying one: the page (or
// `vorn call`) sends a marker beside the password's field, and the registry fills the password in
// from where it is kept (core/passwords.hpp) before the records reach the operation. The password
// taken is the one kept for the very account the record logs in to (clusters::accountOf), so a
// record pointed elsewhere gets none.
//
//   a server record:        "sshPasswordStored": true, "sudoPasswordStored": true
//   a Hub connection:       "HubPasswordStored": true   (the Hub through its ORV server)
//   an IP change's record:  "mysqlPasswordStored": true (the database password of its CM)
//   TestHubConnectionViaJumphost: its password argument given as {"stored": true}
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace vorn {

// Whether any argument asks for a remembered password.
bool asksForStored(const nlohmann::json& args);
// Fills each asked-for password into `args` and takes the markers out. Fails, naming the account
// and its hop, when one is not remembered (or its keyring does not answer).
Status fillStoredPasswords(std::string_view operation, nlohmann::json& args);

}  // namespace vorn
