#pragma once
// Two kinds of failure, two ways to meet them.
//
// What comes from outside (a server's answer, a form's field, a file, the network) fails as an
// error value (core/error.hpp): the caller reports it, and the program goes on.
//
// The program's own faults are another matter: a value that cannot be wrong unless the code is (a
// command line built from the program's own constants, a state that the code rules out). Where one
// is wrong anyway, running on would send a made-up command or report a made-up result, so the
// program stops at once, naming the place and what was wrong. `built(...)` takes such a value out
// of its Result; `programFault(...)` stops for any other impossible state.
#include <cstdio>
#include <cstdlib>
#include <source_location>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace vorn {

[[noreturn]] inline void programFault(std::string_view what,
                                      std::source_location where = std::source_location::current()) {
  std::fprintf(stderr, "vorn: program fault at %s:%u (%s): %.*s\n", where.file_name(),
               static_cast<unsigned>(where.line()), where.function_name(), static_cast<int>(what.size()),
               what.data());
  std::fflush(stderr);
  std::abort();
}

// The value of a Result that only the program's own fault could make an error (a command line
// built from its own constants).
template <class T>
T built(Result<T>&& r, std::source_location where = std::source_location::current()) {
  if (!r) programFault(r.error().text(), where);
  return std::move(*r);
}

}  // namespace vorn
