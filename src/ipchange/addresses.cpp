#include "ipchange/addresses.hpp"

#include <fmt/format.h>

namespace vorn::ipchange {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

Replaced replaceWholeAddress(std::string_view text, std::string_view from, std::string_view to) {
  Replaced r;
  // An empty `from` would match with `end` equal to `at`, and the scan would never advance.
  if (from.empty() || from == to) {
    r.text = std::string(text);
    return r;
  }
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find(from, i);
    if (at == std::string_view::npos) break;
    size_t end = at + from.size();
    bool joinedBefore = at > 0 && (isDigit(text[at - 1]) || text[at - 1] == '.');
    bool joinedAfter =
        end < text.size() &&
        (isDigit(text[end]) || (text[end] == '.' && end + 1 < text.size() && isDigit(text[end + 1])));
    r.text.append(text.substr(i, at - i));
    if (joinedBefore || joinedAfter) {
      // part of a longer address: kept, and the search goes on behind its first character
      r.text.push_back(text[at]);
      i = at + 1;
      continue;
    }
    r.text.append(to);
    ++r.count;
    i = end;
  }
  r.text.append(text.substr(i));
  return r;
}

// The backups store this text and it is searched for later, so sets written before a change of
// format would no longer match.
std::string changeIdentity(const IPChangeConfig& c) {
  return fmt::format("cluster={} old={},{},{} new={},{},{}", c.ClusterName, c.OldIPs.CM, c.OldIPs.SBC,
                     c.OldIPs.Proxy, c.NewIPs.CM, c.NewIPs.SBC, c.NewIPs.Proxy);
}

std::string changeRecord(const IPChangeConfig& config, std::string_view run) {
  std::string text = changeIdentity(config);
  if (!run.empty()) text += fmt::format("\nrun {}", run);
  return text;
}

}  // namespace vorn::ipchange
