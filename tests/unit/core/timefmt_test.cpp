#include "core/timefmt.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace vorn {
namespace {
using namespace std::chrono;

// Sets TZ for the test's duration.
struct Zone {
  explicit Zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST(TimeText, Rfc3339WithOffsetOrZ) {
  Clock::time_point t =
      Clock::time_point(seconds(1765791000)) + nanoseconds(120'000'000);  // 2025-12-15 09:30:00.12 UTC
  {
    Zone z("UTC0");
    EXPECT_EQ(rfc3339(t), "2025-12-15T09:30:00Z");
    EXPECT_EQ(rfc3339Nano(t), "2025-12-15T09:30:00.12Z");
  }
  {
    Zone z("CST-8");
    EXPECT_EQ(rfc3339(t), "2025-12-15T17:30:00+08:00");
    EXPECT_EQ(rfc3339Nano(t + nanoseconds(5)), "2025-12-15T17:30:00.120000005+08:00");
    EXPECT_EQ(rfc3339Nano(Clock::time_point(seconds(1765791000))), "2025-12-15T17:30:00+08:00");
  }
  {
    Zone z("NST+3:30");
    EXPECT_EQ(rfc3339(t), "2025-12-15T06:00:00-03:30");
  }
}

TEST(TimeText, DurationLikeTimeoutMessages) {
  struct Case {
    nanoseconds d;
    const char* text;
  } cases[] = {
      {seconds(30), "30s"},
      {seconds(90), "1m30s"},
      {minutes(5), "5m0s"},
      {hours(1), "1h0m0s"},
      {milliseconds(500), "500ms"},
      {milliseconds(1500), "1.5s"},
      {nanoseconds(0), "0s"},
      {microseconds(1), "1\u00b5s"},
      {nanoseconds(100), "100ns"},
      {minutes(30), "30m0s"},
      {hours(26) + seconds(3), "26h0m3s"},
      {milliseconds(-2500), "-2.5s"},
      {microseconds(1500), "1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.text);
}

}  // namespace
}  // namespace vorn
