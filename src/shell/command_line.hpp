#pragma once
// `vorn call NAME [ARG ...]`: one operation through the registry, each ARG a JSON value. The answer
// goes to standard output, an error's text to standard error.
// `vorn call --list`: every operation's contract, as one JSON array in table order.
#include <cstdio>
#include <span>
#include <string>

#include "app/registry.hpp"

namespace vorn::shell {

// Runs the call; returns the exit status: 0 answered, 1 refused or failed, 2 no operation named.
int runCall(const Registry& registry, std::span<const std::string> args, std::FILE* out = stdout,
            std::FILE* err = stderr);

// The contracts of `table` in its order, one object per operation:
//   [{"name":"Greet","args":["text"],"answer":"text","rejects":false}, ...]
std::string operationList(std::span<const Operation> table);

}  // namespace vorn::shell
