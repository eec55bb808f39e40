#pragma once
// Runs a script with a local /bin/sh (or another program) and gives back what it printed.
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vorn::testing {

// Runs `argv` with `input` on its standard input; standard output (and standard error when
// `withStderr`) is returned.
inline std::string runProgram(const std::vector<std::string>& argv, const std::string& input = "",
                              bool withStderr = false) {
  int out[2], in[2];
  if (::pipe(out) != 0 || ::pipe(in) != 0) return "<pipe failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    if (withStderr) ::dup2(out[1], STDERR_FILENO);
    ::dup2(in[0], STDIN_FILENO);
    ::close(out[0]);
    ::close(in[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  [[maybe_unused]] auto w = ::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status;
  ::waitpid(pid, &status, 0);
  return text;
}

// Values that break a command line built by pasting: quotes, substitutions, separators, line
// ends, the shell's special parameters, a leading dash, blanks, non-ASCII.
inline const std::vector<std::string>& hostileValues() {
  static const std::vector<std::string> values = {
      "plain",
      "",
      "it's",
      "'",
      "a\"b",
      "$(touch /tmp/vorn-pwned)",
      "`id`",
      "x; rm -rf /tmp/nothing",
      "line1\nline2\n",
      "  two  blanks\t",
      "pa$$ w\"rd'&|<>*?~!#\\",
      "\\'\\\"",
      "$$",
      "$1 $@ ${HOME}",
      "-n",
      "--help",
      "数据库 ümlaut",
      "a\rb",
  };
  return values;
}

// Runs `script` with /bin/sh.
inline std::string sh(const std::string& script) {
  return runProgram({"/bin/sh", "-c", script});
}

}  // namespace vorn::testing
