#pragma once
// The console trace: diagnostic lines of the SSH layer and the Hub service, without time stamps, on
// standard output (standard error in command-line mode, where standard output carries the answer).
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace vorn {

void traceLine(std::string_view line);

template <class... Args>
void tracef(fmt::format_string<Args...> format, Args&&... args) {
  traceLine(fmt::format(format, std::forward<Args>(args)...));
}

// Where trace lines go (stdout by default; nullptr silences them).
void setTraceStream(std::FILE* stream);

}  // namespace vorn
