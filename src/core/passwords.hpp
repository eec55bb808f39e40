#pragma once
// Remembered passwords: a password the operator asked the program to keep, either until the
// program ends (in this process's memory only) or on this computer (in the user's keyring, see
// platform::keyringStore). Never in a file of the program's, a log line, an answer or an event:
// what asks for one gets it back only to hand it to the server it belongs to.
//
// Each password is kept under a key that names what it opens: its kind and the account, the hop
// included ("ssh operator@198.18.0.20:22 via operator@198.51.100.10:22").
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/platform.hpp"

namespace vorn::passwords {

// Where a password is kept: not at all, until the program ends, on this computer.
enum class Kept { None, Run, Computer };
// "", "run", "computer"; and back (none for any other text).
std::string_view keptName(Kept where);
std::optional<Kept> keptFromName(std::string_view name);

// Whether the keyring answers now (and why not).
platform::KeyringState keyring();

// Keeps `password` under `key` where asked (Kept::None forgets it); in one place only: keeping it
// for the run removes the keyring's copy, and the other way round. `label` is what the keyring's
// own window shows.
Status remember(const std::string& key, const std::string& label, const std::string& password, Kept where);
// Forgets the password under `key` in both places.
Status forget(const std::string& key);
// The password under `key`: the run's first, then the keyring's (when it answers); none when neither
// holds one.
Result<std::optional<std::string>> lookup(const std::string& key);
// Where the password under `key` is kept (a keyring that does not answer: not there).
Kept where(const std::string& key);

}  // namespace vorn::passwords
