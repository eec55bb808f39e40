/*
 * Renders points in time and durations as text, working on whole nanosecond counts so that no
 * digit is lost to rounding. Both time formats share one routine that differs only in the
 * fraction, and the local time and zone offset come from the platform layer for the same second.
 */
#include "core/timefmt.hpp"

#include <ctime>

#include <fmt/format.h>

#include "platform/platform.hpp"

namespace vorn {
namespace {

std::string format(Clock::time_point t, bool fraction) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long long frac = ns % 1'000'000'000;
  // Division rounds towards zero, so a time before 1970 is moved to the second below: -0.5 s
  // becomes second -1 with a fraction of 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm = platform::localTime(secs);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction && frac != 0) {
    // Padded to nine digits first, so 120000000 gives .12 and 5000000 gives .005. A nonzero
    // fraction ends the loop below.
    std::string digits = fmt::format("{:09}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  long off = platform::utcOffset(secs);
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
  }
  return out;
}

// Fractional part of v / 10^prec with trailing zeros dropped, written before `buf[w]`.
// Mirrors the usual "1.5s" rendering of durations.
std::string fracText(unsigned long long& v, int prec) {
  // Takes `prec` digits off the low end of `v`, leaving the whole part for the caller: 1500 with
  // `prec` 3 returns ".5" and leaves 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : "";
}

}  // namespace

std::string rfc3339(Clock::time_point t) {
  return format(t, false);
}
std::string rfc3339Nano(Clock::time_point t) {
  return format(t, true);
}

std::string durationText(std::chrono::nanoseconds d) {
  long long n = d.count();
  bool neg = n < 0;
  // Negated as unsigned, since the smallest long long has no positive counterpart.
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(n) : static_cast<unsigned long long>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Below one second: ns, µs or ms with a fraction.
    if (u == 0) return "0s";
    int prec;
    std::string unit;
    if (u < 1'000ULL) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string frac = fracText(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    // From here `u` is in whole seconds: 90 s gives 30 and leaves 1 minute, so 1m30s.
    std::string frac = fracText(u, 9);
    unsigned long long secs = u % 60;
    u /= 60;
    out = std::to_string(secs) + frac + "s";
    if (u > 0) {
      unsigned long long mins = u % 60;
      u /= 60;
      out = std::to_string(mins) + "m" + out;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace vorn
