// The POSIX side of the platform layer (Linux).
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "platform/sockets.hpp"

namespace vorn::platform {
namespace fs = std::filesystem;

namespace {

// The error number comes in as a parameter so that callers can take it from errno before any
// cleanup call overwrites it.
Error osError(std::string_view op, const fs::path& path, int err) {
  return errorf("{} {}: {}", op, path.string(), std::strerror(err));
}

// write(2) until all is written; 0 or an errno
int writeAll(int fd, std::string_view data) {
  // One write may take only part of the data, so the view shrinks by what was taken: of 10 bytes
  // with 4 written, the next turn offers the last 6. Empty data returns 0 without a call.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A signal that arrived before anything was written is no failure; the same bytes are
      // offered again.
      if (errno == EINTR) continue;
      return errno;
    }
    // Nothing written and no error would repeat forever, so it ends as an I/O error.
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

// poll() below hands its PollFd array straight to the system, so the flag values must be the
// system's own.
static_assert(kPollIn == POLLIN && kPollOut == POLLOUT && kPollErr == POLLERR && kPollHup == POLLHUP);
// An array is stepped through by element size, so a different size would shift each entry after
// the first.
static_assert(sizeof(PollFd) == sizeof(pollfd));

// ---- paths and the user's folders -------------------------------------------------------------

fs::path pathFromText(std::string_view utf8) {
  return fs::path(std::string(utf8));
}

std::string pathText(const fs::path& path) {
  return path.string();
}

namespace {
// Only an absolute value of the variable counts; an empty or relative one falls through to HOME.
// With XDG_CACHE_HOME unset and HOME=/home/u, the cache folder becomes /home/u/.cache/vorn. The
// fallback must be relative, since joining an absolute path would drop the home part.
fs::path xdgDir(const char* var, const char* fallback) {
  const char* v = std::getenv(var);
  if (v && *v == '/') return fs::path(v) / "vorn";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/") / fallback / "vorn";
}
}  // namespace

fs::path configHome() {
  return xdgDir("XDG_CONFIG_HOME", ".config");
}
fs::path dataHome() {
  return xdgDir("XDG_DATA_HOME", ".local/share");
}
fs::path cacheHome() {
  return xdgDir("XDG_CACHE_HOME", ".cache");
}

std::vector<std::string> moveEarlierFiles() {
  return {};  // the folders have always been where they are
}

// lstat looks at the name itself, so a symbolic link to a folder of the user's is answered with
// false, as is a name that does not exist.
bool isOwnFolder(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

// A TMPDIR that is set is returned as it is and read again at each call; the folder under /tmp is
// worked out once and then kept for the life of the process.
fs::path userTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  if (tmp && *tmp) return tmp;
  static const fs::path own = [] {
    // The user's number in the name keeps users apart in the shared /tmp: user 1000 gets
    // /tmp/vorn-1000. The result of mkdir is not needed, because an existing folder is normal and
    // the check that follows decides.
    std::string dir = fmt::format("/tmp/vorn-{}", ::getuid());
    (void)::mkdir(dir.c_str(), 0700);
    // The name may have been there before, so it is accepted only as a real folder, owned by this
    // user, with no permission bits for group or others: 0700 passes, 0750 does not.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
        (st.st_mode & 077) == 0)
      return fs::path(dir);
    // When the fixed name is refused, mkdtemp replaces the six X's in place with a unique ending
    // and makes the folder with mode 0700. Such a folder is new for each process.
    std::string fresh = dir + "-XXXXXX";
    if (::mkdtemp(fresh.data())) return fs::path(fresh);
    return fs::path(dir);  // nothing private to be had: opening the files will say so
  }();
  return own;
}

// The account database comes first because USER is only an environment variable and may be unset
// or changed; the number is the last resort, so the result is never empty for want of a name.
std::string userName() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name) return pw->pw_name;
  if (const char* user = std::getenv("USER"); user && *user) return user;
  return fmt::format("uid {}", ::geteuid());
}

std::string hostName() {
  // The buffer starts zeroed and its last byte is kept out of the call, so the name is terminated
  // even if it was cut short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "?";
  return name;
}

// ---- files ------------------------------------------------------------------------------------

namespace {

// `fd`, opened with O_NONBLOCK (a planted FIFO never hangs the open), kept only while it is a
// regular file (else closed, -1, errno EINVAL) and, with `ownOnly`, this user's own (else EPERM);
// then blocking again.
int regularFile(int fd, bool ownOnly) {
  if (fd < 0) return -1;
  struct stat st {};
  int refused = 0;
  // The checks go through the descriptor and not the path, so they describe the very file that was
  // opened, even if the name has since been given to another.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    refused = EINVAL;
  else if (ownOnly && st.st_uid != ::geteuid())
    refused = EPERM;
  if (refused) {
    ::close(fd);
    // Set after the close, which may change errno itself.
    errno = refused;
    return -1;
  }
  // The other status flags, O_APPEND among them, are read first and put back; only O_NONBLOCK is
  // taken out.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace

// The owner does not matter for reading, so files of other users can be opened too; folders, pipes
// and devices are refused by regularFile.
int openForReading(const fs::path& path) {
  return regularFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK), false);
}

int openLogForAppend(const fs::path& path, unsigned mode) {
  // a file another user made first under the name (in a shared temporary folder) is not written to
  return regularFile(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                            static_cast<mode_t>(mode)),
                     true);
}

// O_EXCL makes the check and the creation one step: of two processes that try the same name, one
// gets the file and the other -1 with EEXIST. A symbolic link under the name also counts as
// existing.
int createExclusive(const fs::path& path, unsigned mode) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
}

// Unlike fsync, this may leave out metadata such as the times, but it does write a changed size,
// without which appended data could not be read back.
int syncFileData(int fd) {
  return ::fdatasync(fd);
}

long long fileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

// Descriptors opened here for appending write at the end of the file, so after a cut the next
// write lands at the new end without a seek.
int truncateFile(int fd, long long size) {
  return ::ftruncate(fd, static_cast<off_t>(size));
}

// A new or renamed entry belongs to the folder's own data, which syncing the file does not cover.
// This is best effort: failures are not reported.
void syncFolder(const fs::path& folder) {
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  (void)::fsync(dir);
  ::close(dir);
}

void makePrivateFolder(const fs::path& folder) {
  ::chmod(folder.c_str(), 0700);
}

// stat follows links, so the answer is about the file a link leads to. The mask keeps the
// permission bits with setuid, setgid and sticky, and drops the file type.
std::optional<unsigned> regularFileMode(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<unsigned>(st.st_mode & 07777);
}

unsigned currentUmask() {
  // umask(2) cannot be read without setting it, which would race with other threads' creations
  int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  // One read of up to 4095 bytes is made, leaving room for the terminator that strstr needs.
  char buf[4096];
  ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf - 1) : -1;
  if (fd >= 0) ::close(fd);
  if (n > 0) {
    buf[n] = 0;
    // The leading newline ties the match to the start of a line. The label takes 7 characters and
    // a tab follows, so the number starts at offset 8; it is octal, so "0022" gives 18, that is
    // 022.
    if (const char* at = std::strstr(buf, "\nUmask:"))
      return static_cast<unsigned>(std::strtoul(at + 8, nullptr, 8));
  }
  // The usual mask is assumed when the file cannot be read or has no such line.
  return 022;
}

// The new content is written to a temporary file, synced, and only then renamed over the target. A
// reader therefore sees the old content or the new, never a part, and a failure before the rename
// leaves the target as it was.
Status replaceFile(const fs::path& target, std::string_view data, unsigned mode) {
  fs::path dir = target.parent_path();
  // A bare file name has no parent path; "." keeps the temporary file beside it in the current
  // folder.
  if (dir.empty()) dir = ".";

  // a name of its own in the same folder, so that the rename stays on one file system
  std::string name = ".";  // (built up step by step: GCC 12 warns falsely on "." + std::string)
  name += target.filename().string();
  name += ".tmp-XXXXXX";
  std::string tmpl = (dir / name).string();
  // The X's are replaced in tmpl itself, so the real name is known only after this call.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(osError("create", tmpl, errno));
  fs::path tmp = tmpl;
  // The shared way out for failures once the temporary file exists: it closes the descriptor if
  // still open and removes the file. The error is built by the caller beforehand, so errno is read
  // before these calls can change it.
  auto discard = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  // mkostemp creates the file with mode 0600; fchmod sets the wanted bits exactly, without the
  // umask. It comes before the writing so that the data is never under a wrong mode.
  if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return discard(osError("chmod", tmp, errno));
  if (int err = writeAll(fd, data); err != 0) return discard(osError("write", tmp, err));
  // The content must be on disk before the rename; otherwise a power loss could leave the new name
  // on an incomplete file.
  if (::fsync(fd) != 0) return discard(osError("write", tmp, errno));
  // close(2)'s error may be the first news of a failed write
  int closed = ::close(std::exchange(fd, -1));
  // The descriptor was already set to -1, so discard does not close it twice. On Linux it is
  // released even when close reports EINTR, and the data has been synced by then.
  if (closed != 0 && errno != EINTR) return discard(osError("write", tmp, errno));
  if (::rename(tmp.c_str(), target.c_str()) != 0) return discard(osError("rename", target, errno));
  // the rename itself reaches the disk with the folder
  syncFolder(dir);
  return {};
}

// ---- processes --------------------------------------------------------------------------------

long processId() {
  return static_cast<long>(::getpid());
}

// A process number can be reused, so number and start time together tell one process from a later
// one. The value counts from boot and can be compared only within the same boot.
std::optional<std::int64_t> processStart(long pid) {
  // /proc/<pid>/stat, field 22: the start time in clock ticks since boot
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The search runs from the end because the name itself may contain ")": in "42 (a) b) S 1" the
  // last one closes the name.
  auto close = text.rfind(')');  // the command's name may hold blanks and parentheses
  if (close == std::string::npos) return std::nullopt;
  // Skipping ")" and the blank makes the next word field 3, which is where the loop starts
  // counting; field 22 is thus the 20th word read.
  std::istringstream rest(text.substr(close + 2));
  std::string value;
  for (int field = 3; field <= 22 && rest >> value; ++field)
    if (field == 22) return std::strtoll(value.c_str(), nullptr, 10);
  return std::nullopt;
}

// Signal 0 sends nothing and only checks. A process of another user fails with EPERM and so counts
// as alive; zero and negative numbers mean groups to kill and are kept out.
bool processGone(long pid) {
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Ends at once: no destructors of static objects, no atexit handlers and no flushing of stdio
// buffers.
void exitNow(int status) {
  ::_exit(status);
}

// ---- the console ------------------------------------------------------------------------------

bool stdinIsTerminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

bool stderrIsTerminal() {
  return ::isatty(STDERR_FILENO) == 1;
}

bool leaveOwnConsole() {
  return false;
}

// The prompt goes to stderr and only when stdin is a terminal, so piped input works in silence and
// stdout stays free for the program's output.
std::string readSecretLine(const char* prompt) {
  bool tty = stdinIsTerminal();
  termios old{};
  if (tty) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    ::tcgetattr(STDIN_FILENO, &old);
    // A copy is changed and the original kept, so that the terminal returns to exactly its earlier
    // settings after the line is read.
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  // Input with Windows line ends leaves a carriage return behind, which would otherwise become
  // part of the secret.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (tty) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    // With echo off the user's Enter did not show, so the line is ended here.
    std::fputs("\n", stderr);
  }
  return line;
}

// Call this before starting other threads: the mask is set for the calling thread and inherited by
// those it makes later. A thread that leaves SIGINT unblocked could receive it instead, and the
// default action ends the process.
void onInterrupt(std::function<void()> onInterrupt) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // The handler runs on an ordinary thread and not in a signal handler, so it may lock and
  // allocate. The thread is detached and loops for the life of the process, so whatever the
  // function refers to must last as long.
  std::thread([set, f = std::move(onInterrupt)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) f();
    }
  }).detach();
}

// The constructor fills the two masks, start() makes the thread, and `cancelled` tells that thread
// whether its wake-up came from cancel() or from a real signal.
struct StopWaiter::State {
  sigset_t stopSignals{};
  sigset_t previous{};
  std::thread waiter;
  std::atomic<bool> cancelled{false};
};

StopWaiter::StopWaiter() : state_(new State()) {
  // SIGINT and SIGTERM are taken by one thread with sigwait; every thread made from here on
  // inherits the mask.
  sigemptyset(&state_->stopSignals);
  sigaddset(&state_->stopSignals, SIGINT);
  sigaddset(&state_->stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &state_->stopSignals, &state_->previous);
}

// The thread waits for one signal, calls onStop at most once and ends. A signal that came between
// the constructor and this call stays pending and is taken at once.
void StopWaiter::start(std::function<void()> onStop) {
  state_->waiter = std::thread([s = state_, f = std::move(onStop)] {
    int sig = 0;
    sigwait(&s->stopSignals, &sig);
    if (!s->cancelled) f();
  });
}

// The flag is set before the thread is woken, so the waiter cannot take this SIGTERM for a request
// to stop. The join also waits for an onStop already running, so onStop itself must not call this.
// A second call finds nothing to join and returns.
void StopWaiter::cancel() {
  if (!state_->waiter.joinable()) return;
  state_->cancelled = true;
  pthread_kill(state_->waiter.native_handle(), SIGTERM);
  state_->waiter.join();
}

// The waiter uses the state, so it is joined before the state goes. The mask is restored for the
// calling thread, which should therefore be the one that ran the constructor.
StopWaiter::~StopWaiter() {
  cancel();
  pthread_sigmask(SIG_SETMASK, &state_->previous, nullptr);
  delete state_;
}

// ---- time -------------------------------------------------------------------------------------

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

// Taken by value because timegm normalizes the fields it is given.
std::time_t fromUtc(std::tm tm) {
  return timegm(&tm);
}

long utcOffset(std::time_t t) {
  return localTime(t).tm_gmtoff;
}

// ---- memory -----------------------------------------------------------------------------------

namespace {
// 2 MiB, a power of two, which the masks with kHugePage - 1 below rely on.
constexpr std::uintptr_t kHugePage = 2u << 20;
}  // namespace

char* allocateLargeBlock(std::size_t size) {
  // a block aligned to a huge page, so that all of it can be backed by them (a hint: ignored where
  // the system has them off)
  std::size_t span = size + kHugePage;
  // One huge page more than asked for is mapped, so that an aligned start with `size` bytes after
  // it lies somewhere inside, wherever the system puts the mapping.
  void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  auto raw = reinterpret_cast<std::uintptr_t>(p);
  // Rounds up to the next boundary. With raw 0x10001000 and size 0x400000, aligned is 0x10200000:
  // 0x1ff000 bytes go back in front and 0x1000 behind, together the extra 2 MiB.
  auto aligned = (raw + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > raw) ::munmap(p, aligned - raw);
  // munmap needs a start on a page boundary, so `size` has to be a multiple of the page size for
  // the tail to be given back.
  if (std::size_t tail = raw + span - (aligned + size); tail > 0)
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  auto* block = reinterpret_cast<char*>(aligned);
  ::madvise(block, size, MADV_HUGEPAGE);
  return block;
}

// The size must be the one given to allocateLargeBlock, as exactly that range is left mapped.
void freeLargeBlock(char* block, std::size_t size) {
  if (block) ::munmap(block, size);
}

// Only whole huge pages inside the range are advised, so the start is rounded up and the end down.
// From 0x300000 with length 0x200000, both become 0x400000 and nothing is done.
void adviseHugePages(void* p, std::size_t len) {
  auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(p) + len) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// ---- secrets ----------------------------------------------------------------------------------

bool secretsCanBeProtected() {
  return false;
}

Result<std::string> protectSecret(std::string_view) {
  return fail(Error("not available on this system"));
}

Result<std::string> unprotectSecret(std::string_view) {
  return fail(Error("not available on this system"));
}

// ---- randomness -------------------------------------------------------------------------------

void randomBytes(void* out, std::size_t n) {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(bytes + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<std::size_t>(r);
  }
}

// ---- sockets ----------------------------------------------------------------------------------

bool lookupFailedInSystem(int rc) {
  return rc == EAI_SYSTEM;
}

std::string lookupErrorText(int rc) {
  return ::gai_strerror(rc);
}

void initSockets() {}

// Both flags are set as the socket is made, so no other thread can fork and exec between the
// creation and the close-on-exec mark.
int openSocket(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

void closeSocket(int sock) {
  if (sock >= 0) ::close(sock);
}

int socketError() {
  return errno;
}

std::string socketErrorText(int err) {
  std::string s = std::strerror(err);
  // Lowers the first letter so that the text fits after a colon: "Connection refused" becomes
  // "connection refused". Two capitals at the start are taken for an abbreviation and left alone.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

bool connectInProgress(int err) {
  return err == EINPROGRESS;
}

// Tells how a non-blocking connect ended once the socket is writable; 0 means connected. Reading
// SO_ERROR also clears it, so ask once and keep the answer.
int pendingConnectError(int sock) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

void setNoDelay(int sock) {
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// True only for an IPv4 socket that is already listening on exactly this port; any failing query,
// as for a descriptor that is no socket, answers false.
bool listensOnPort(int sock, int port) {
  int listening = 0;
  socklen_t len = sizeof listening;
  sockaddr_in addr{};
  socklen_t addrLen = sizeof addr;
  if (::getsockopt(sock, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) return false;
  return ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &addrLen) == 0 &&
         addr.sin_family == AF_INET && ntohs(addr.sin_port) == port;
}

void listenAgain(int sock) {
  ::listen(sock, SOMAXCONN);
}

void setReuseAddress(int sock) {
  int one = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

// MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the
// process. The count may be less than n, and the caller sends the rest.
long sendSome(int sock, const void* data, std::size_t n) {
  return ::send(sock, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

long receiveSome(int sock, void* data, std::size_t n) {
  return ::recv(sock, data, n, MSG_DONTWAIT);
}

// EINTR counts as well: nothing was transferred and the call can simply be made again.
bool wouldBlock(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

int acceptSocket(int listening) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  // accept4 marks the new socket in the same step, since on Linux it does not inherit O_NONBLOCK
  // from the listener.
  return ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

void shutdownSend(int sock) {
  ::shutdown(sock, SHUT_WR);
}

bool streamPair(int out[2], std::string* why) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, out) != 0) {
    if (why) *why = fmt::format("socketpair: {}", std::strerror(errno));
    return false;
  }
  return true;
}

int poll(PollFd* fds, std::size_t n, int timeoutMs) {
  int rc = ::poll(reinterpret_cast<pollfd*>(fds), static_cast<nfds_t>(n), timeoutMs);
  // An interrupted wait is reported as nothing ready, so the caller's loop comes round as after a
  // timeout.
  if (rc < 0 && errno == EINTR) return 0;
  return rc;
}

Waker::~Waker() {
  if (read_ >= 0) ::close(read_);
  // open() puts one eventfd into both members, so it must be closed only once.
  if (write_ >= 0 && write_ != read_) ::close(write_);
}

bool Waker::open(std::string* why) {
  int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    if (why) *why = fmt::format("eventfd: {}", std::strerror(errno));
    return false;
  }
  read_ = write_ = fd;
  return true;
}

void Waker::wake() {
  // An eventfd takes exactly 8 bytes and adds the number to its counter. Several wakes before a
  // drain merge into one readable state, and a write refused because the counter is full leaves it
  // readable too.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(write_, &one, sizeof one);
}

void Waker::drain() {
  std::uint64_t v;
  // The first read returns the whole counter and resets it; the next fails with EAGAIN because the
  // descriptor is non-blocking, which ends the loop.
  while (::read(read_, &v, sizeof v) > 0) {
  }
}

}  // namespace vorn::platform
