// The command-line builder: whatever the values, the line sent re-parses by /bin/sh into exactly the
// values given, also when it is nested as one word of an outer line (`sh -c`).
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/command.hpp"
#include "fuzz.hpp"

extern char** environ;

namespace {

// What `/bin/sh -c line` prints on its standard output.
std::string runShell(const std::string& line) {
  int out[2];
  if (::pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", 0, 0);
  const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) std::abort();
  std::string text;
  char buf[4096];
  ssize_t n;
  // libFuzzer's timer interrupts system calls: a read cut short by it is not the end of the output
  while ((n = ::read(out[0], buf, sizeof buf)) != 0) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) std::abort();
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  // three values, split at the byte 0x01
  std::vector<std::string> v(1);
  for (char c : vorn::fuzz::text(data, size)) {
    if (c == '\x01' && v.size() < 3) {
      v.emplace_back();
    } else {
      v.back() += c;
    }
  }
  v.resize(3);
  auto third = vorn::cmd::path(v[2]);
  if (third.error) third = vorn::cmd::word(v[2]);
  auto line =
      vorn::shellLine("printf '%s\\0' {} {} {}", vorn::cmd::word(v[0]), vorn::cmd::secret(v[1]), third);
  bool hasNul = false;
  for (const auto& s : v) hasNul = hasNul || s.find('\0') != std::string::npos;
  if (!line) {
    // only a value the shell cannot carry is refused
    VORN_FUZZ_CHECK(hasNul, line.error().text().c_str());
    return 0;
  }
  VORN_FUZZ_CHECK(!hasNul, "a value with a NUL byte was built into a line");
  const std::string want = v[0] + '\0' + v[1] + '\0' + v[2] + '\0';
  VORN_FUZZ_CHECK(runShell(line->sent()) == want, line->sent().c_str());
  if (!v[1].empty()) {
    bool named = false;
    for (const auto& s : line->secrets()) named = named || s == v[1];
    VORN_FUZZ_CHECK(named, "the secret is named for hiding");
  }
  auto outer = vorn::shellLine("sh -c {}", vorn::cmd::quoted(*line));
  VORN_FUZZ_CHECK(outer.has_value(), "a built line nests");
  VORN_FUZZ_CHECK(runShell(outer->sent()) == want, outer->sent().c_str());
  return 0;
}
