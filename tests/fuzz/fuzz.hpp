#pragma once
// What the fuzzers share: a failed property ends the run as a crash, so libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define VORN_FUZZ_CHECK(cond, what)                                        \
  do {                                                                     \
    if (!(cond)) {                                                         \
      std::fprintf(stderr, "fuzz check failed: %s (%s)\n", #cond, (what)); \
      std::abort();                                                        \
    }                                                                      \
  } while (0)

namespace vorn::fuzz {

// The input as text.
inline std::string_view text(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace vorn::fuzz
