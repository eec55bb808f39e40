#pragma once
// What a server's login shell is given for a command, and how the command's own output is told
// apart from what that shell printed before it.
//
// sshd hands every command line to the account's login shell (`SHELL -c LINE`), and real accounts
// have any shell: sh, dash, bash, zsh, ksh, tcsh, csh, fish. Their languages differ ($$, quoting,
// redirections), and their start-up files may print (a banner on standard output or error, also for
// a non-interactive `ssh host command`: bash's ~/.bashrc, zsh's ~/.zshenv, tcsh's ~/.tcshrc, fish's
// config.fish). The program's commands are written for a POSIX shell and its readers read what the
// command printed, nothing else. So the login shell gets one line that every one of those shells
// parses alike: `exec /bin/sh -c 'STARTER' vorn MARKER CHUNK...`, where STARTER is a single-quoted
// word without a quote, backslash, "!" or newline (the same bytes in each of them), and MARKER and
// the chunks are bare words of letters, digits, "+", "/" and "=": the command itself, base64. The
// starter decodes the command, prints MARKER on standard output and "MARKER PID" on standard error
// (its own process id, which the command keeps: it is exec'd), and execs bash without start-up
// files (sh where there is no bash) on it. Whatever arrives before the marker on a stream is the
// login's banner; a command whose markers never come did not start (the shell could not run the
// line, or its banner never ended).
//
// The command runs with the messages, numbers, dates and sort order of the C locale and the
// account's own character set (so that a reader of `free`, `df`, `ps`, `ip` or `mysql` finds the
// words and figures it knows on a server whose account speaks Chinese), unless it asks for the
// account's own locale (the operator's own commands).
#include <string>
#include <string_view>

namespace vorn::ssh::detail {

// A fresh random marker (letters and digits only).
std::string newStartMarker();

// The line for the login shell that runs `command` under a POSIX shell (see above).
std::string loginShellLine(std::string_view command, std::string_view marker, bool accountLocale);

// The account's sudo may ask for a password (servers where it is not NOPASSWD). A command that
// runs sudo is started behind a shim: it reads one line from its standard input first (the
// password, which the connection puts there and nothing else reads), and defines `sudo` as a
// function that gives the real sudo nothing when it does not ask (`sudo -n -v` passes), and else
// hands the password to `sudo -S -v` through a pipe of its own (never a command line, never the
// command's own standard input), then runs the real sudo on the credentials just cached (sudo keeps
// them per parent process where there is no terminal: the function runs in the shell that then
// starts sudo). A password that sudo refuses ends the command at once with "MARKER sudo-refused"
// on standard error; a sudo that refuses for another reason (no right) says so itself.
bool usesSudo(std::string_view command);
std::string sudoShim(std::string_view marker);
// The line the shim writes when sudo refused the password.
std::string sudoRefusedLine(std::string_view marker);

// What the marker is on each stream: the line "MARKER\n" on standard output, "MARKER PID\n" on
// standard error.
struct StartSplit {
  bool found = false;
  size_t bannerEnd = 0;  // the banner is text[0, bannerEnd)
  size_t restBegin = 0;  // the command's own output starts here
  long pid = 0;          // standard error only
};
// Looks for the marker in what arrived so far on a stream (found false: not yet, or its line is
// not whole yet).
StartSplit findStart(std::string_view text, std::string_view marker, bool isErr);

}  // namespace vorn::ssh::detail
