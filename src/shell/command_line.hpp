#pragma once
// `vorn call NAME [ARG ...]`: one operation through the registry, each ARG a JSON value. The answer
// goes to standard output, an error's text to standard error. An ARG "-" is the whole of standard
// input (one such ARG at most), an ARG "@FILE" the whole of that file: values that must stay out of
// the process list (passwords) come that way. No error repeats an argument's text.
// `vorn call --list`: every operation's contract, as one JSON array in table order.
//
// Every call is followed: its events go to standard error (see CallEvents), and Ctrl-C cancels it
// as CancelCall does (watchInterrupts): the call answers "操作已取消" and the program exits 130.
#include <cstdio>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "app/registry.hpp"

namespace vorn::shell {

// How a call's events are shown on standard error.
struct CallEvents {
  bool json = false;      // each event as one JSON line (--events)
  bool terminal = false;  // a terminal: progress as one line rewritten in place; else no progress
};

// Runs the call; returns the exit status: 0 answered, 1 refused or failed, 2 no operation named,
// 130 cancelled by Ctrl-C.
int runCall(const Registry& registry, std::span<const std::string> args, std::FILE* in = stdin,
            std::FILE* out = stdout, std::FILE* err = stderr, const CallEvents& events = {});

// `vorn call -`: a sequence of calls in one process (so that the Hub expansion's connections live
// from one call to the next), one JSON array ["Name", arg, ...] a line on `in`. Each answer is
// printed on its own line; the first refused or failed call ends the sequence (exit 1). Empty lines
// and lines starting with "#" are skipped.
int runCallSequence(const Registry& registry, std::FILE* in, std::FILE* out = stdout, std::FILE* err = stderr,
                    const CallEvents& events = {});

// Ctrl-C (SIGINT) from now on: the first cancels the running call (or, between calls, ends the
// program with 130), a second ends the program at once with 130. Call before any thread starts.
void watchInterrupts();

// How an event is shown on a terminal or a plain standard error: the text to write (may be empty).
// `progressShown` says whether the last thing written is a progress line still being rewritten.
std::string eventText(const nlohmann::json& event, bool terminal, bool& progressShown);

// The contracts of `table` in its order, one object per operation:
//   [{"name":"Greet","args":["text"],"answer":"text","rejects":false}, ...]
std::string operationList(std::span<const Operation> table);

}  // namespace vorn::shell
