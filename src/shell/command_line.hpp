#pragma once
// `vorn call NAME [ARG ...]`: one operation through the registry, each ARG a JSON value. The answer
// goes to standard output, an error's text to standard error. An ARG "-" is the whole of standard
// input (one such ARG at most), an ARG "@FILE" the whole of that file: values that must stay out of
// the process list (passwords) come that way. No error repeats an argument's text.
// `vorn call --list`: every operation's contract, as one JSON array in table order.
#include <cstdio>
#include <span>
#include <string>

#include "app/registry.hpp"

namespace vorn::shell {

// Runs the call; returns the exit status: 0 answered, 1 refused or failed, 2 no operation named.
int runCall(const Registry& registry, std::span<const std::string> args, std::FILE* in = stdin,
            std::FILE* out = stdout, std::FILE* err = stderr);

// `vorn call -`: a sequence of calls in one process (so that the Hub expansion's connections live
// from one call to the next), one JSON array ["Name", arg, ...] a line on `in`. Each answer is
// printed on its own line; the first refused or failed call ends the sequence (exit 1). Empty lines
// and lines starting with "#" are skipped.
int runCallSequence(const Registry& registry, std::FILE* in, std::FILE* out = stdout,
                    std::FILE* err = stderr);

// The contracts of `table` in its order, one object per operation:
//   [{"name":"Greet","args":["text"],"answer":"text","rejects":false}, ...]
std::string operationList(std::span<const Operation> table);

}  // namespace vorn::shell
