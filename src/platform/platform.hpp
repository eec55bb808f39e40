#pragma once
// What differs between the operating systems the program runs on (Linux and other POSIX systems;
// 64-bit Windows), behind one small interface. posix.cpp and windows.cpp are its two sides; the
// rest of the program does not know which one it runs on.
//
// Paths are UTF-8 inside the program (std::filesystem::path built from UTF-8, read back with
// pathText): the Windows side converts them to and from the system's UTF-16 at its calls.
// File descriptors are the C runtime's (open/read/write/close on both sides). Sockets are held as
// int on both sides (a Windows SOCKET is a kernel handle, whose significant bits fit in 32).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace vorn::platform {

// ---- paths and the user's folders -------------------------------------------------------------

// A path built from UTF-8 text, and a path's UTF-8 text (also on Windows, where the system's
// paths are UTF-16).
std::filesystem::path pathFromText(std::string_view utf8);
std::string pathText(const std::filesystem::path& path);

// The program's own folders: settings and known hosts, data (the journal, the page's storage),
// caches. Linux: $XDG_CONFIG_HOME/vorn or ~/.config/vorn, $XDG_DATA_HOME/vorn or
// ~/.local/share/vorn, $XDG_CACHE_HOME/vorn or ~/.cache/vorn. Windows: %LOCALAPPDATA%\vorn for
// all three (not the roaming %APPDATA%, which a roaming profile copies to other machines and to
// the domain's servers: no place for a secret or a journal of what was done to servers).
std::filesystem::path configHome();
std::filesystem::path dataHome();
std::filesystem::path cacheHome();

// Moves the files an earlier version kept elsewhere into the folders above, once: Windows'
// %APPDATA%\vorn (all that is in it: settings, first-start password, known hosts, the journal),
// and only when %LOCALAPPDATA%\vorn holds none of those names yet. Lines for the log saying what
// was moved, or why it was left; none when there is nothing to move (always on POSIX).
std::vector<std::string> moveEarlierFiles();

// True when `folder` is a real folder (not a symbolic link or junction) of this user's own: owned
// by the user (Windows: the process's user, or the Administrators group, which an elevated process
// makes its files owned by and no other user can give).
bool isOwnFolder(const std::filesystem::path& folder);

// The user's temporary folder (the log's and the install logs' folder): $TMPDIR, else a private
// folder of this user's own in /tmp (see core/fileio.hpp). Windows: %TEMP%\vorn when %TEMP% and
// that folder are the user's own (isOwnFolder), else %LOCALAPPDATA%\vorn\tmp.
std::filesystem::path userTempDir();

// The name of the user running the program.
std::string userName();

// This machine's host name ("?" when unknown).
std::string hostName();

// ---- files ------------------------------------------------------------------------------------

// Opens a regular file for reading: a descriptor, or -1 with errno set (EINVAL for anything but a
// regular file: a FIFO planted under the name never hangs the reader).
int openForReading(const std::filesystem::path& path);

// Opens (creating with `mode`, less the umask) a log file for appending. Refuses a symbolic link
// at `path` (-1, errno ELOOP), anything that is not a regular file (-1, errno EINVAL after the
// open) and a file of another user's (-1, errno EPERM: made first under the name in a shared
// temporary folder; Windows: owned as isOwnFolder asks of a folder), and does not hang on a planted
// FIFO. (Windows: made anew when the name is free, else opened without following a link and
// checked.)
int openLogForAppend(const std::filesystem::path& path, unsigned mode);

// Creates a new file for appending that must not exist yet, with `mode` (less the umask): a
// descriptor, or -1 with errno set (EEXIST when it exists).
int createExclusive(const std::filesystem::path& path, unsigned mode);

// Flushes a file's data to the disk (0 or -1 with errno), and a folder's entries (best effort).
int syncFileData(int fd);
void syncFolder(const std::filesystem::path& folder);

// An open file's size, or -1 with errno set; cuts an open file to `size` (0 or -1 with errno).
long long fileSize(int fd);
int truncateFile(int fd, long long size);

// Closes a folder to other users (0700 on POSIX; on Windows the user's profile folders already
// are).
void makePrivateFolder(const std::filesystem::path& folder);

// The permission bits of a regular file at `path`; none when there is no regular file there.
// Windows: 0600 or 0400 (read-only).
std::optional<unsigned> regularFileMode(const std::filesystem::path& path);

// Replaces the file at `path` (not a symbolic link) whole with `data` (see core/fileio.hpp,
// replaceFile). Windows: a fresh file beside it, flushed, then MoveFileEx(REPLACE_EXISTING |
// WRITE_THROUGH); `mode` is not used there.
Status replaceFile(const std::filesystem::path& path, std::string_view data, unsigned mode);

// The process's file mode creation mask, read without changing it (022 where there is none).
unsigned currentUmask();

// ---- processes --------------------------------------------------------------------------------

long processId();

// A number that names a running process together with its id, even after the id is used again
// (its start time); none when no process has that id.
std::optional<std::int64_t> processStart(long pid);

// True when the process `pid` is known not to exist any more.
bool processGone(long pid);

// Ends the process at once, without static destructors or atexit handlers.
[[noreturn]] void exitNow(int status);

// ---- the console ------------------------------------------------------------------------------

bool stdinIsTerminal();
bool stderrIsTerminal();

// True when the program was not started from a console but got one of its own (Windows, started
// from Explorer): it is let go of then (the window is what the operator sees). False on POSIX.
bool leaveOwnConsole();

// Reads one line from standard input; without echo when it is a terminal (the prompt goes to
// standard error then). The line's end (\n, \r\n) is not kept.
std::string readSecretLine(const char* prompt);

// Calls `onInterrupt` on a thread of its own for each Ctrl-C (SIGINT on POSIX; the console's
// Ctrl-C and Ctrl-Break on Windows). To be called before other threads start.
void onInterrupt(std::function<void()> onInterrupt);

// Takes the stop requests (Ctrl-C, SIGTERM; on Windows also the console's close) away from the
// threads made from here on (made first, before the threads that should not see them); start()
// then waits for one on a thread of its own, where `onStop` runs. cancel() ends the wait without
// calling it; the destructor cancels and gives the requests back.
class StopWaiter {
 public:
  StopWaiter();
  ~StopWaiter();
  StopWaiter(const StopWaiter&) = delete;
  StopWaiter& operator=(const StopWaiter&) = delete;
  void start(std::function<void()> onStop);
  void cancel();

 private:
  struct State;
  State* state_;
};

// ---- time -------------------------------------------------------------------------------------

std::tm localTime(std::time_t t);
std::tm utcTime(std::time_t t);
// The inverse of utcTime.
std::time_t fromUtc(std::tm tm);
// The local time zone's offset from UTC at `t`, in seconds east.
long utcOffset(std::time_t t);

// ---- memory -----------------------------------------------------------------------------------

// A block of `bytes` fresh pages from the system (aligned to, and on Linux backed by, huge pages
// where it can be); throws std::bad_alloc when none. Freed with freeLargeBlock and the same size.
char* allocateLargeBlock(std::size_t bytes);
void freeLargeBlock(char* block, std::size_t bytes);
// Asks for huge pages on the whole 2 MiB pages inside [p, p + bytes) (a hint; nothing on Windows).
void adviseHugePages(void* p, std::size_t bytes);

// ---- secrets ----------------------------------------------------------------------------------

// Whether protectSecret works on this system: Windows: yes (DPAPI, for this user on this
// machine). POSIX: not yet, a secret in the settings is kept by the file's 0600 alone.
bool secretsCanBeProtected();

// A secret sealed for this user on this machine (bytes, to be stored), and the secret back from
// them. Errors: "not available on this system" where secretsCanBeProtected() is false; bytes
// sealed by another user or on another machine, or damaged, are refused, never read as a secret.
Result<std::string> protectSecret(std::string_view secret);
Result<std::string> unprotectSecret(std::string_view sealed);

// ---- the user's keyring -----------------------------------------------------------------------

// Where the system keeps the user's secrets for the user's programs: the Secret Service on Linux
// (libsecret, loaded at the first use: GNOME Keyring, KeePassXC), the Credential Manager on Windows
// (generic credentials of this user, kept on this machine only). Each secret under a key of ours.
struct KeyringState {
  bool available = false;
  std::string why;  // when not: why (no session bus, no Secret Service, its keyring locked, ...)
};
KeyringState keyringState();
// Stores `secret` under `key` (replacing what was there), `label` being what the keyring's own
// window shows; fails with the reason when no keyring answers.
Status keyringStore(std::string_view key, std::string_view label, std::string_view secret);
// The secret under `key`; none when there is none.
Result<std::optional<std::string>> keyringRead(std::string_view key);
// Removes the secret under `key` (none there is no error).
Status keyringForget(std::string_view key);

// ---- randomness -------------------------------------------------------------------------------

// Fills `out` from the system's random source; throws std::runtime_error when it fails.
void randomBytes(void* out, std::size_t n);

// ---- sockets ----------------------------------------------------------------------------------

// Starts the sockets (WSAStartup on Windows); idempotent and thread-safe. The functions below call
// it themselves.
void initSockets();

// A socket, non-blocking and not inherited: -1 with socketError() set when none.
int openSocket(int family, int type, int protocol);
void closeSocket(int sock);

// The last socket call's error, its text (lower case first letter), and whether a non-blocking
// connect is under way rather than failed.
int socketError();
std::string socketErrorText(int err);
bool connectInProgress(int err);
// The error of a failed non-blocking connect (SO_ERROR): 0 when it connected.
int pendingConnectError(int sock);
void setNoDelay(int sock);
// True when `sock` listens on the IPv4 `port`; listenAgain sets a listening socket's queue to the
// system's longest (a socket already listening keeps its queue on Windows).
bool listensOnPort(int sock, int port);
void listenAgain(int sock);
void setReuseAddress(int sock);

// Sends and receives what fits without blocking: the count, 0 at the peer's end (receive), or -1
// with wouldBlock() telling a full or empty buffer from an error. Never raises SIGPIPE.
long sendSome(int sock, const void* data, std::size_t n);
long receiveSome(int sock, void* data, std::size_t n);
bool wouldBlock(int err);
// Takes a connection waiting on a listening socket, non-blocking: -1 when none waits.
int acceptSocket(int listening);
// Ends the sending direction (the peer then reads its end).
void shutdownSend(int sock);

// Two connected stream sockets, non-blocking: a socket pair on POSIX, a loopback TCP pair on
// Windows (which has no socketpair). False with the error's text in `why`.
bool streamPair(int out[2], std::string* why);

// poll(2) on sockets: fd -1 entries are skipped (revents 0). The flags are the same on both sides.
inline constexpr short kPollIn = 0x001;
inline constexpr short kPollOut = 0x004;
inline constexpr short kPollErr = 0x008;
inline constexpr short kPollHup = 0x010;
struct PollFd {
  int fd;
  short events;
  short revents;
};
// The number of entries with events, 0 at the time limit, -1 on error (an interrupted wait counts
// as 0 entries).
int poll(PollFd* fds, std::size_t n, int timeoutMs);

// Wakes a thread waiting in poll: its socket is one of the poll's entries (kPollIn), wake() makes
// it readable from any thread, drain() (by the waiting thread) makes it quiet again.
class Waker {
 public:
  Waker() = default;
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  // False with the reason in `why` when it cannot be made.
  bool open(std::string* why);
  int fd() const { return read_; }
  void wake();
  void drain();

 private:
  int read_ = -1;
  int write_ = -1;
};

}  // namespace vorn::platform
