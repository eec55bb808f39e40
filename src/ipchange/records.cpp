/*
 * Times a step from start to finish, announcing both moments through steprec, and converts time
 * points and second counts to and from JSON. Start stamps the start time from which Complete
 * derives the duration, so Complete belongs on a result that Start made. Both readers turn null
 * into the zero value; on malformed input they return an error naming the path and leave the
 * target untouched.
 */
#include "ipchange/records.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "core/step_record.hpp"
#include "platform/platform.hpp"

namespace vorn::ipchange {

StepResult StepResult::Start(std::string stepID, std::string name, std::string server) {
  StepResult r;
  r.StepID = std::move(stepID);
  r.Name = std::move(name);
  r.Server = std::move(server);
  r.StartTime.at = Clock::now();
  steprec::stepStarted({r.StepID, r.Name, r.Server, {}});
  return r;
}

void StepResult::Complete(bool success, std::string message, std::string output, const vorn::Error* error) {
  EndTime.at = Clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(EndTime.at - StartTime.at).count();
  // Whole seconds and the remainder are converted separately: 2500000000 ns gives 2 + 0.5 = 2.5.
  Duration.value = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  Success = success;
  Message = std::move(message);
  Output = std::move(output);
  if (error) Error = error->text();
  // Command is reported here, so the caller must set it before calling Complete.
  steprec::stepEnded({StepID, Name, Server, Command, Success, Message, Output, Error, Duration.value});
}

void write(std::string& out, const Timestamp& t, const json::Style&, int) {
  json::writeString(out, rfc3339Nano(t.at));
}

void write(std::string& out, const Seconds& s, const json::Style&, int) {
  // the shortest text that reads back as the same number; JSON has no NaN or infinity
  out += std::isfinite(s.value) ? fmt::format("{}", s.value) : "0";
}

Status read(const nlohmann::json& j, Seconds& out, std::string_view path) {
  if (j.is_null()) {
    out = {};
    return {};
  }
  if (!j.is_number()) return fail(errorf("{}: want a number", path));
  out.value = j.get<double>();
  return {};
}

Status read(const nlohmann::json& j, Timestamp& out, std::string_view path) {
  if (j.is_null()) {
    out = {};
    return {};
  }
  if (!j.is_string()) return fail(errorf("{}: want an RFC 3339 time", path));
  const std::string& s = j.get_ref<const std::string&>();
  std::tm tm{};
  int used = 0;
  // Six fields alone are not enough, since %2d also accepts one digit: "2025-3-15T10:22:33" fills
  // all six but stops at 18 characters instead of 19.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &used) != 6 ||
      used != 19) {
    return fail(errorf("{}: not an RFC 3339 time: {}", path, s));
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::string_view rest = std::string_view(s).substr(19);
  long long nanos = 0;
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    int digits = 0;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      // Digits past the ninth are consumed but dropped; shorter fractions are padded below, so
      // ".25" becomes 250000000 ns.
      if (digits < 9) {
        nanos = nanos * 10 + (rest.front() - '0');
        ++digits;
      }
      rest.remove_prefix(1);
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long offset = 0;
  if (rest == "Z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    int h = 0, m = 0;
    if (std::sscanf(std::string(rest.substr(1)).c_str(), "%2d:%2d", &h, &m) != 2) {
      return fail(errorf("{}: not an RFC 3339 time: {}", path, s));
    }
    offset = (h * 3600L + m * 60L) * (rest[0] == '-' ? -1 : 1);
  } else {
    return fail(errorf("{}: not an RFC 3339 time: {}", path, s));
  }
  // The fields are local to the stated offset, so subtracting it gives UTC: 10:00 at +08:00 (28800
  // s) becomes 02:00.
  std::time_t utc = platform::fromUtc(tm) - offset;
  out.at = Clock::time_point(std::chrono::seconds(utc)) +
           std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
  return {};
}

}  // namespace vorn::ipchange
