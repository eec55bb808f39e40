/*
 * Checks the addresses of a configuration and returns at the first fault, so one call reports one
 * field. Small tables pair each address with its JSON path, and the loops walk them. Syntax comes
 * first, so the later comparisons see only well-formed addresses.
 */
#include "ipchange/config_check.hpp"

#include <array>
#include <string>

#include "core/text.hpp"

namespace vorn::ipchange {

namespace {

// Borrows its string from the configuration, so an entry must not outlive it.
struct Address {
  const char* field;  // JSON path
  const std::string* value;
};

Error refused(std::string why) {
  return Error("invalid IP change configuration", Error(std::move(why)));
}

}  // namespace

Status checkConfig(const IPChangeConfig& c) {
  const std::array<Address, 3> olds{
      {{"oldIPs.cm", &c.OldIPs.CM}, {"oldIPs.sbc", &c.OldIPs.SBC}, {"oldIPs.proxy", &c.OldIPs.Proxy}}};
  // Same server order as olds: the last loop takes index i as one server in both.
  const std::array<Address, 3> news{
      {{"newIPs.cm", &c.NewIPs.CM}, {"newIPs.sbc", &c.NewIPs.SBC}, {"newIPs.proxy", &c.NewIPs.Proxy}}};
  // Checked for syntax only; two roles may share an internal address.
  const std::array<Address, 4> internals{{{"internalIPs.cm", &c.InternalIPs.CM},
                                          {"internalIPs.sbc", &c.InternalIPs.SBC},
                                          {"internalIPs.proxy", &c.InternalIPs.Proxy},
                                          {"internalIPs.hub", &c.InternalIPs.Hub}}};
  for (const auto* set : {olds.data(), news.data()}) {
    for (size_t i = 0; i < 3; ++i) {
      if (!isIPv4(*set[i].value))
        return fail(refused(
            fmt::format("{}: {} is not a dotted IPv4 address", set[i].field, quotedForError(*set[i].value))));
    }
  }
  for (const auto& a : internals) {
    if (!isIPv4(*a.value))
      return fail(
          refused(fmt::format("{}: {} is not a dotted IPv4 address", a.field, quotedForError(*a.value))));
  }
  for (const auto* set : {olds.data(), news.data()}) {
    for (size_t i = 0; i < 3; ++i) {
      // With j < i each pair is compared once; equal CM and SBC entries are reported under sbc
      // (i=1, j=0).
      for (size_t j = 0; j < i; ++j) {
        if (*set[i].value == *set[j].value)
          return fail(refused(fmt::format("{}: {} is also {}", set[i].field, *set[i].value, set[j].field)));
      }
    }
  }
  // a new address that another server had before would be rewritten again by that server's steps
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = 0; j < 3; ++j) {
      // If Proxy's new address were SBC's old one, step 4.4.2 would rewrite what 4.4.1 had just
      // written to the same file.
      if (i != j && *news[i].value == *olds[j].value) {
        return fail(refused(fmt::format("{}: {} is the old address of another server ({})", news[i].field,
                                        *news[i].value, olds[j].field)));
      }
    }
  }
  return {};
}

}  // namespace vorn::ipchange
