#pragma once
// Time texts used in result records and messages.
#include <chrono>
#include <string>

namespace vorn {

using Clock = std::chrono::system_clock;

// Local time as RFC 3339 to the second: 2026-12-15T09:30:00+08:00, or ...Z when the zone is UTC.
std::string rfc3339(Clock::time_point t);

// Local time as RFC 3339 with up to nine fractional digits, trailing zeros dropped:
// 2026-12-15T09:30:00.12+08:00 (no fraction at all when it is zero).
std::string rfc3339Nano(Clock::time_point t);

// A duration as in "command timeout after 30s": 30s, 1m30s, 5m0s, 1h0m0s, 500ms, 1.5s, 0s.
std::string durationText(std::chrono::nanoseconds d);

}  // namespace vorn
