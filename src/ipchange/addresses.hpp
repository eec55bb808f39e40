#pragma once
// The rules about addresses that several phases of an IP change share.
#include <cstddef>
#include <string>
#include <string_view>

#include "ipchange/records.hpp"

namespace vorn::ipchange {

// `text` with every whole occurrence of the address `from` replaced by `to`, and how many there
// were. An occurrence is whole when neither a digit nor a dot stands before it and neither a digit
// nor a dot followed by a digit stands after it: 198.51.100.11 occurs in "198.51.100.11," and
// "198.51.100.11." but not in 198.51.100.110, 198.51.100.11.5 or 1198.51.100.11. The configuration
// files are rewritten on the servers by the same rule (substitution()).
struct Replaced {
  std::string text;
  std::size_t count = 0;
};
Replaced replaceWholeAddress(std::string_view text, std::string_view from, std::string_view to);

// What tells this change from any other on the same CM server: the cluster's name as the
// configuration gives it, the old and the new public addresses. The backups write it into their
// set; the database phase looks for the set that holds it.
std::string changeIdentity(const IPChangeConfig& config);
// The text of a backup set's `change` file: the identity, and "run <run>" on a line of its own when
// the call was recorded in a run of the journal.
std::string changeRecord(const IPChangeConfig& config, std::string_view run);

}  // namespace vorn::ipchange
