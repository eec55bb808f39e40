// The Windows side of the platform layer (64-bit Windows 10 and later).
#include <winsock2.h>
#include <ws2tcpip.h>
// (after winsock2.h, which must come first)
#include <bcrypt.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>
// (after windows.h)
#include <aclapi.h>
#include <wincred.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/platform.hpp"
#include "platform/sockets.hpp"

namespace vorn::platform {
namespace fs = std::filesystem;

namespace {

// The length is passed explicitly, so the text needs no terminator and the count holds none. The
// first call only measures, the second fills; empty input returns early because the system call
// rejects a length of 0.
std::wstring wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The way back from wide(), with the same two calls: measure, then fill.
std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

// The system's description of a Windows error, without its line end.
std::string systemText(DWORD err) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n && buf ? narrow(std::wstring_view(buf, n)) : fmt::format("error {}", err);
  if (buf) ::LocalFree(buf);
  // System messages end in a full stop and a line break; these go so that the text can stand
  // inside a longer sentence.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

std::wstring env(const wchar_t* name) {
  // The measuring call counts the terminator and the filling call does not: for an 8-character
  // value n is first 9, then 8, and the resize drops the extra character. Unset and empty both
  // give an empty string.
  DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring out(n, L'\0');
  n = ::GetEnvironmentVariableW(name, out.data(), n);
  out.resize(n);
  return out;
}

// $name\vorn, or the user's profile's fallback when the variable is not set
fs::path envFolder(const wchar_t* name, const wchar_t* fallback) {
  std::wstring v = env(name);
  if (!v.empty()) return fs::path(v) / L"vorn";
  std::wstring home = env(L"USERPROFILE");
  return fs::path(home.empty() ? L"C:\\" : home) / fallback / L"vorn";
}

Error osError(std::string_view op, const fs::path& path, DWORD err) {
  return errorf("{} {}: {}", op, pathText(path), systemText(err));
}

// errno for a failed CreateFileW's error
int errnoOf(DWORD err) {
  switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    // A file that another process holds without sharing looks to the caller like one it has no
    // permission for.
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    default:
      return EIO;
  }
}

// A handle as a C runtime descriptor (the handle is the descriptor's, or closed): -1 when none.
int descriptorOf(HANDLE h, int crtFlags) {
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), crtFlags | _O_BINARY);
  if (fd < 0) ::CloseHandle(h);
  return fd;
}

// FILE_SHARE_DELETE is the part that lets others rename or delete the file while it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a file as a C runtime descriptor, shared the POSIX way: others may read, write, rename,
// replace and delete it while it is open (_wopen's files would refuse MoveFileEx over them).
// -1 with errno set when it cannot be opened.
int openShared(const fs::path& path, DWORD access, DWORD disposition, int crtFlags) {
  HANDLE h =
      ::CreateFileW(path.c_str(), access, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // GetLastError is read straight away, before another system call can replace it.
    errno = errnoOf(::GetLastError());
    return -1;
  }
  return descriptorOf(h, crtFlags);
}

// True when `owner` is this process's user or the Administrators group: the owner an elevated
// process gives what it makes, and one that no other user can give.
bool isOwnSid(PSID owner) {
  // The process's user does not change, so its identifier is read once and kept. If that fails the
  // vector stays empty and only the comparison with Administrators is left.
  static const std::vector<BYTE> user = [] {
    std::vector<BYTE> out;
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return out;
    // The first query is meant to fail; it only reports how many bytes the answer needs. The
    // second fills the buffer, and clearing on failure keeps half-valid data from being compared.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    out.resize(size);
    if (size == 0 || !::GetTokenInformation(token, TokenUser, out.data(), size, &size)) out.clear();
    ::CloseHandle(token);
    return out;
  }();
  if (!user.empty() && ::EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid))
    return true;
  // The group's identifier is built from its well-known type and not looked up by name, since the
  // name depends on the system's language.
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  return ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
         ::EqualSid(owner, admins);
}

// True when the file or folder open as `h` (with READ_CONTROL) is owned as isOwnSid asks.
bool ownedByThisUser(HANDLE h) {
  // The owner pointer points into the descriptor `sd`, so it is compared before that is freed.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &sd) != ERROR_SUCCESS)
    return false;
  // A file without an owner counts as not ours.
  bool own = owner && isOwnSid(owner);
  ::LocalFree(sd);
  return own;
}

// A name that is a link or junction, by its attributes (Wine opens a link to a folder as the folder
// itself, so the name is asked as well as the handle)
bool isReparsePoint(const fs::path& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  // A name that does not exist gives INVALID_FILE_ATTRIBUTES, which has all bits set, so it must
  // be ruled out before the link bit is tested.
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Constructing one starts Winsock 2.2. There is no matching WSACleanup, so Winsock stays up until
// the process ends.
struct Sockets {
  Sockets() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
};

// The program's output is what it writes, byte for byte, as on Linux (no \r added before \n).
struct BinaryOutput {
  BinaryOutput() {
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
  }
};
// Constructed with the other static objects of this file, so both streams are switched before main
// writes anything.
const BinaryOutput binaryOutput;

}  // namespace

// ---- paths and the user's folders -------------------------------------------------------------

fs::path pathFromText(std::string_view utf8) {
  // Converted explicitly because fs::path would read a narrow string in the system's code page and
  // not as UTF-8.
  return fs::path(wide(utf8));
}

std::string pathText(const fs::path& path) {
  // Goes through UTF-8 for the same reason: path.string() would use the code page, which cannot
  // hold every name.
  return narrow(path.native());
}

// Settings, data and cache share one folder on Windows, where Linux has three. A file name used in
// two of them would mean the same file, so names must differ across them.
fs::path configHome() {
  return envFolder(L"LOCALAPPDATA", L"AppData\\Local");
}

fs::path dataHome() {
  return envFolder(L"LOCALAPPDATA", L"AppData\\Local");
}

fs::path cacheHome() {
  return envFolder(L"LOCALAPPDATA", L"AppData\\Local");
}

// Moves the entries of the roaming folder into the local one and returns lines for the log; an
// empty result means there was nothing to tell. After a complete move the old folder is gone, so a
// later run returns at the first check.
std::vector<std::string> moveEarlierFiles() {
  // (the roaming folder is where earlier versions kept the settings and the journal)
  const fs::path earlier = envFolder(L"APPDATA", L"AppData\\Roaming");
  const fs::path now = configHome();
  std::error_code ec;
  // If both variables lead to the same folder there is nothing to move, and going on would find
  // each name already held by itself.
  if (!fs::is_directory(earlier, ec) || fs::equivalent(earlier, now, ec)) return {};
  // The names are collected before anything moves, so the folder does not change while it is being
  // listed.
  std::vector<fs::path> names;
  for (const auto& entry : fs::directory_iterator(earlier, ec)) names.push_back(entry.path().filename());
  if (ec)
    return {fmt::format("Files: cannot read {}, an earlier version's folder: {}", pathText(earlier),
                        ec.message())};
  // Listing order depends on the file system; sorting keeps the messages the same from run to run.
  std::sort(names.begin(), names.end());
  if (names.empty()) {
    ::RemoveDirectoryW(earlier.c_str());
    return {};
  }
  // Before the first move, all names are checked against the new folder. With "a" and "b" in the
  // old folder and only "b" in the new, neither is moved, so files that belong together are not
  // mixed from two places.
  std::vector<std::string> held;
  for (const auto& name : names)
    if (::GetFileAttributesW((now / name).c_str()) != INVALID_FILE_ATTRIBUTES) held.push_back(pathText(name));
  if (!held.empty())
    return {fmt::format("Files: {}, an earlier version's folder, is left as it is: {} already holds {}",
                        pathText(earlier), pathText(now), fmt::join(held, ", "))};

  std::vector<std::string> notes, moved;
  fs::create_directories(now, ec);
  for (const auto& name : names) {
    fs::path from = earlier / name, to = now / name;
    // Without MOVEFILE_REPLACE_EXISTING the move fails on a file that has appeared meanwhile and
    // does not overwrite it. Without MOVEFILE_COPY_ALLOWED a move of a file to another volume
    // fails with ERROR_NOT_SAME_DEVICE, handled below.
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
      moved.push_back(pathText(name));
      continue;
    }
    DWORD err = ::GetLastError();
    std::string why = systemText(err);
    if (err == ERROR_NOT_SAME_DEVICE) {
      // %APPDATA% redirected to another volume (a server's share): copied, then removed there
      fs::copy(from, to, fs::copy_options::recursive, ec);
      if (!ec) {
        fs::remove_all(from, ec);
        // Counts as moved once the copy is complete, even if the source could not be removed; the
        // extra note then tells of the leftover.
        moved.push_back(pathText(name));
        if (ec)
          notes.push_back(fmt::format("Files: {} was copied to {} but is also left in {}: {}", pathText(name),
                                      pathText(now), pathText(earlier), ec.message()));
        continue;
      }
      // The copy's error replaces the move's, since it is the one that stopped the work. It is
      // read before the removal of the partial copy reuses ec.
      why = ec.message();
      fs::remove_all(to, ec);
    }
    notes.push_back(fmt::format("Files: cannot move {} from {} to {}: {}", pathText(name), pathText(earlier),
                                pathText(now), why));
  }
  ::RemoveDirectoryW(earlier.c_str());  // when all has gone
  // The summary goes to the front, so the successes are read before the failures collected on the
  // way.
  if (!moved.empty())
    notes.insert(notes.begin(),
                 fmt::format("Files: moved {} from {} (an earlier version's folder, which a roaming profile "
                             "copies to other machines) to {}",
                             fmt::join(moved, ", "), pathText(earlier), pathText(now)));
  return notes;
}

bool isOwnFolder(const fs::path& folder) {
  // GetTempPathW ends its result with a backslash, so trailing separators are dropped: "C:\Temp\"
  // becomes "C:\Temp". The limit of 3 characters keeps a root such as "C:\" whole, as "C:" means
  // something else.
  std::wstring name = folder.native();
  while (name.size() > 3 && (name.back() == L'\\' || name.back() == L'/')) name.pop_back();
  DWORD attrs = ::GetFileAttributesW(name.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    return false;
  // Opening a folder needs FILE_FLAG_BACKUP_SEMANTICS, and OPEN_REPARSE_POINT opens a link itself
  // and not its target. READ_CONTROL is what ownedByThisUser needs to read the owner.
  HANDLE h = ::CreateFileW(name.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  // The attributes are asked again through the handle, so that the type and the owner are those of
  // one and the same object, even if the name changed after the first look.
  bool own = ::GetFileInformationByHandle(h, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
             !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && ownedByThisUser(h);
  ::CloseHandle(h);
  return own;
}

// Worked out at the first call and then fixed for the process, so a later change of %TEMP% has no
// effect.
fs::path userTempDir() {
  static const fs::path own = [] {
    // %TEMP% set to a shared folder (C:\Temp, the system's), or leading elsewhere through a
    // junction, is not used: the logs go under the user's local profile instead
    wchar_t buf[MAX_PATH + 1] = {};
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    // A result of 0 is a failure, and one above MAX_PATH is the size a larger buffer would need,
    // with no path written; both lead to the folder under cacheHome().
    if (n > 0 && n <= MAX_PATH && isOwnFolder(std::wstring(buf, n))) {
      fs::path dir = fs::path(std::wstring(buf, n)) / L"vorn";
      ::CreateDirectoryW(dir.c_str(), nullptr);
      // The folder may have been there already, made by someone else, so it passes the same test
      // as its parent whether or not it was just created.
      if (isOwnFolder(dir)) return dir;
    }
    fs::path dir = cacheHome() / L"tmp";
    std::error_code ec;
    fs::create_directories(dir, ec);
    return dir;
  }();
  return own;
}

std::string userName() {
  wchar_t buf[256 + 1] = {};
  DWORD n = 256 + 1;
  // On success n counts the terminator, hence n - 1.
  if (::GetUserNameW(buf, &n) && n > 0) return narrow(std::wstring_view(buf, n - 1));
  std::wstring v = env(L"USERNAME");
  return v.empty() ? std::string("?") : narrow(v);
}

std::string hostName() {
  wchar_t buf[256] = {};
  DWORD n = 256;
  if (!::GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "?";
  // Here n does not count the terminator, unlike GetUserNameW above, so all n characters belong to
  // the name.
  return narrow(std::wstring_view(buf, n));
}

// ---- files ------------------------------------------------------------------------------------

int openForReading(const fs::path& path) {
  return openShared(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY);
}

int openLogForAppend(const fs::path& path, unsigned) {
  // READ_CONTROL is asked for beside writing because the owner is read through this same handle.
  constexpr DWORD access = GENERIC_WRITE | READ_CONTROL;
  // made anew, the file is this process's own; one that was there already is opened without
  // following a link and checked through its handle
  HANDLE h =
      ::CreateFileW(path.c_str(), access, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Only the failure path needs checks: when CREATE_NEW succeeds, nothing was under the name
  // before.
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = ::GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
      // A link is refused by its name first, before anything is opened, with the code that
      // O_NOFOLLOW gives on POSIX systems.
      if (isReparsePoint(path)) {
        errno = ELOOP;
        return -1;
      }
      h = ::CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      if (h == INVALID_HANDLE_VALUE) err = ::GetLastError();
    }
    // Reached when the creation failed for another reason or the second open failed too; err holds
    // the later of the two errors. A folder under the name gives EINVAL, the same code as the
    // handle check below.
    if (h == INVALID_HANDLE_VALUE) {
      DWORD attrs = ::GetFileAttributesW(path.c_str());
      errno = attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) ? EINVAL : errnoOf(err);
      return -1;
    }
    // These checks use the handle, so they hold for the file that will be written to, whatever
    // happens to the name. In order: a link gives ELOOP, a folder or a device EINVAL, another
    // user's file EPERM.
    BY_HANDLE_FILE_INFORMATION info{};
    int refused = 0;
    if (!::GetFileInformationByHandle(h, &info))
      refused = EIO;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
      refused = ELOOP;
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || ::GetFileType(h) != FILE_TYPE_DISK)
      refused = EINVAL;
    else if (!ownedByThisUser(h))
      refused = EPERM;
    if (refused) {
      ::CloseHandle(h);
      // Set after CloseHandle so that the caller gets the reason for the refusal.
      errno = refused;
      return -1;
    }
  }
  // With _O_APPEND the runtime moves to the end of the file before each write.
  return descriptorOf(h, _O_WRONLY | _O_APPEND);
}

// CREATE_NEW fails when the name exists, which reaches the caller as EEXIST, as with O_EXCL on
// Linux. The mode has no use here.
int createExclusive(const fs::path& path, unsigned) {
  return openShared(path, GENERIC_WRITE, CREATE_NEW, _O_WRONLY | _O_APPEND);
}

int syncFileData(int fd) {
  return ::_commit(fd);
}

void syncFolder(const fs::path&) {
  // MoveFileEx's MOVEFILE_WRITE_THROUGH and the file system's own journal keep the folder
}

long long fileSize(int fd) {
  return ::_filelengthi64(fd);
}

int truncateFile(int fd, long long size) {
  // _chsize_s returns its error code directly; it is turned into -1 with errno so that callers can
  // treat it like ftruncate.
  if (errno_t err = ::_chsize_s(fd, size); err != 0) {
    errno = err;
    return -1;
  }
  return 0;
}

void makePrivateFolder(const fs::path&) {
  // the folders under the user's profile (%APPDATA%, %LOCALAPPDATA%, %TEMP%) are the user's own
}

// Windows has no permission bits to return, so the read-only attribute stands in: 0400 with it,
// 0600 without. Missing names and folders give nothing.
std::optional<unsigned> regularFileMode(const fs::path& path) {
  DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  return (attrs & FILE_ATTRIBUTE_READONLY) ? 0400u : 0600u;
}

unsigned currentUmask() {
  return 022;
}

// Same plan as on Linux: write a temporary file, flush it, then move it over the target, so the
// target holds either the old or the new content. The mode is ignored; without a security
// descriptor of its own, the new file takes its permissions from the folder.
Status replaceFile(const fs::path& target, std::string_view data, unsigned) {
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = L".";

  // a name of its own in the same folder, so that the move stays on one volume
  static std::atomic<unsigned> counter{0};
  // The process number separates processes and the atomic counter separates threads and repeated
  // calls. For "a.json" in process 4321 the first name is ".a.json.tmp-4321-0".
  std::wstring name =
      L"." + target.filename().native() + wide(fmt::format(".tmp-{}-{}", ::GetCurrentProcessId(), counter++));
  fs::path tmp = dir / name;
  // Share mode 0 keeps other programs from opening the unfinished file. CREATE_NEW fails on a name
  // that is already taken and does not write into it.
  HANDLE h =
      ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(osError("create", tmp, ::GetLastError()));
  // Closes the handle if still open and then deletes the temporary file. The order matters: with
  // share mode 0 the file cannot be deleted while the handle is open.
  auto discard = [&](Error e) {
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    ::DeleteFileW(tmp.c_str());
    return fail(std::move(e));
  };
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so data goes out in pieces of at most 1 GiB: 2.5 GiB needs
    // three calls. The view shrinks by what was really written.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(h, data.data(), chunk, &written, nullptr))
      return discard(osError("write", tmp, ::GetLastError()));
    data.remove_prefix(written);
  }
  // The content is flushed before the move gives it the target's name, so that name does not come
  // to stand for data still in memory.
  if (!::FlushFileBuffers(h)) return discard(osError("write", tmp, ::GetLastError()));
  ::CloseHandle(std::exchange(h, INVALID_HANDLE_VALUE));
  // The handle is closed by now, which the move needs because nothing was shared. The reset to
  // INVALID_HANDLE_VALUE keeps discard from closing it again if the move fails.
  if (!::MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return discard(osError("rename", target, ::GetLastError()));
  return {};
}

// ---- processes --------------------------------------------------------------------------------

long processId() {
  return static_cast<long>(::GetCurrentProcessId());
}

// Returns the creation time as one 64-bit number, for telling a process from a later one with the
// same number. Its unit differs from the Linux side's clock ticks, so the values mean something
// only on the system that made them.
std::optional<std::int64_t> processStart(long pid) {
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (!h) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  DWORD code = 0;
  // An ended process can still be opened while somebody holds a handle to it, so a successful open
  // does not prove that it runs; the exit code decides.
  bool alive = ::GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  bool ok = ::GetProcessTimes(h, &created, &exited, &kernel, &user);
  ::CloseHandle(h);
  if (!alive || !ok) return std::nullopt;
  // The two 32-bit halves are joined, high part first: high 1 and low 5 give 4294967301. The
  // widening must come before the shift, or the high half would be lost.
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) |
                                   created.dwLowDateTime);
}

bool processGone(long pid) {
  if (pid <= 0) return false;
  HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // ERROR_INVALID_PARAMETER is the answer for a number that no process has. Other errors, such as
  // denied access, mean that there is one, so it does not count as gone.
  if (!h) return ::GetLastError() == ERROR_INVALID_PARAMETER;
  DWORD code = 0;
  bool gone = ::GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
  ::CloseHandle(h);
  return gone;
}

// Like _exit on Linux: no destructors, no atexit handlers.
void exitNow(int status) {
  std::_Exit(status);
}

// ---- the console ------------------------------------------------------------------------------

namespace {
// GetConsoleMode succeeds only on a console handle, so files and pipes, and a missing stream as
// well, answer false. The mode itself is not used.
bool isConsole(DWORD which) {
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}
}  // namespace

bool stdinIsTerminal() {
  return isConsole(STD_INPUT_HANDLE);
}

bool stderrIsTerminal() {
  return isConsole(STD_ERROR_HANDLE);
}

// Frees a console window that exists only for this process, and tells whether it did. After true,
// the process has no console to write to.
bool leaveOwnConsole() {
  // Room for two is enough to tell one process from several: the call returns the total count even
  // if the array is too small, and 0 on failure, which also leaves the console alone.
  DWORD processes[2];
  // a console shared with nobody else was made for this program: it was not started from one
  if (::GetConsoleWindow() == nullptr || ::GetConsoleProcessList(processes, 2) != 1) return false;
  ::FreeConsole();
  return true;
}

std::string readSecretLine(const char* prompt) {
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD old = 0;
  // The mode doubles as the terminal test and as the value to restore; for redirected input the
  // call fails, and neither prompt nor mode change happens.
  bool tty = ::GetConsoleMode(in, &old) != 0;
  if (tty) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    ::SetConsoleMode(in, old & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  }
  std::string line;
  std::getline(std::cin, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (tty) {
    ::SetConsoleMode(in, old);
    std::fputs("\n", stderr);
  }
  return line;
}

namespace {

// The console's control events go to one handler (the system calls it on a thread of its own).
std::mutex consoleMu;
// Set by onInterrupt. It gets only Ctrl+C and Ctrl+Break, and only while no stop handler is set.
std::function<void()> interruptHandler;
// Set by a living StopWaiter; it takes precedence and gets every kind of event. There is one slot,
// so a second StopWaiter would displace the first.
std::function<void(DWORD)> stopHandler;

BOOL WINAPI onConsoleEvent(DWORD event) {
  // The functions are copied under the lock and called after it is released. A callback may wait
  // for seconds or set a handler itself, and the latter would deadlock on consoleMu if it were
  // still held.
  std::function<void()> interrupt;
  std::function<void(DWORD)> stop;
  {
    std::lock_guard lock(consoleMu);
    interrupt = interruptHandler;
    stop = stopHandler;
  }
  if (stop) {
    stop(event);
    // TRUE means handled: the system then asks no further handlers, and for Ctrl+C the default
    // one, which ends the process, does not run.
    return TRUE;
  }
  if (interrupt && (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT)) {
    interrupt();
    return TRUE;
  }
  // Passes the event on to the next handler, in the end the system's default.
  return FALSE;
}

void installConsoleHandler() {
  static std::once_flag once;
  // Each registration adds another entry to the system's list, so it is made once, however many
  // handlers are set over time; later ones only change the variables above.
  std::call_once(once, [] { ::SetConsoleCtrlHandler(&onConsoleEvent, TRUE); });
}

}  // namespace

// May be called again to replace the function. The slot is filled before the handler is installed,
// so the first event already finds it.
void onInterrupt(std::function<void()> onInterrupt) {
  {
    std::lock_guard lock(consoleMu);
    interruptHandler = std::move(onInterrupt);
  }
  installConsoleHandler();
}

// Shared by the console's event thread, the waiter thread and the owner; the three flags are read
// and written under `mu`, and `cv` announces their changes.
struct StopWaiter::State {
  std::mutex mu;
  std::condition_variable cv;
  // Set by the event handler. It stays set, so an event that comes before start() is not lost.
  bool stopRequested = false;
  bool cancelled = false;
  // Set by the destructor alone; it is what the handler waits for when the console closes.
  bool finished = false;
  std::thread waiter;
};

// Catches events from here on, though nothing acts on them until start() makes the waiter thread.
StopWaiter::StopWaiter() : state_(new State()) {
  State* s = state_;
  {
    std::lock_guard lock(consoleMu);
    stopHandler = [s](DWORD event) {
      // The wait further down releases this lock while it sleeps, so the waiter thread can wake up
      // and see the request.
      std::unique_lock lock(s->mu);
      s->stopRequested = true;
      s->cv.notify_all();
      // closing the console ends the process as soon as this returns: give the stop its time
      if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT)
        s->cv.wait_for(lock, std::chrono::seconds(4), [s] { return s->finished; });
    };
  }
  installConsoleHandler();
}

void StopWaiter::start(std::function<void()> onStop) {
  State* s = state_;
  // onStop runs on this thread and not on the system's event thread, at most once.
  s->waiter = std::thread([s, f = std::move(onStop)] {
    bool stop = false;
    {
      std::unique_lock lock(s->mu);
      s->cv.wait(lock, [s] { return s->stopRequested || s->cancelled; });
      // When both flags are set, cancelling wins and onStop is not called.
      stop = s->stopRequested && !s->cancelled;
    }
    // Called without the lock, so that onStop may take its time while cancel() and further events
    // can still set their flags.
    if (stop) f();
  });
}

// Wakes the waiter and waits for its end, including an onStop in progress, so it must not be
// called from onStop. Without start() there is no thread to join, and repeated calls do no harm.
void StopWaiter::cancel() {
  {
    std::lock_guard lock(state_->mu);
    state_->cancelled = true;
    state_->cv.notify_all();
  }
  if (state_->waiter.joinable()) state_->waiter.join();
}

// The waiter is joined first, so onStop has returned before `finished` is announced to a handler
// that holds up the closing of the console.
StopWaiter::~StopWaiter() {
  cancel();
  {
    std::lock_guard lock(consoleMu);
    stopHandler = nullptr;
  }
  {
    std::lock_guard lock(state_->mu);
    state_->finished = true;
    state_->cv.notify_all();
  }
  delete state_;
}

// ---- time -------------------------------------------------------------------------------------

std::tm localTime(std::time_t t) {
  std::tm tm{};
  ::localtime_s(&tm, &t);
  return tm;
}

std::tm utcTime(std::time_t t) {
  std::tm tm{};
  ::gmtime_s(&tm, &t);
  return tm;
}

// A copy is taken because _mkgmtime normalizes the structure it is given.
std::time_t fromUtc(std::tm tm) {
  return ::_mkgmtime(&tm);
}

long utcOffset(std::time_t t) {
  std::tm local = localTime(t);
  // Windows' tm has no offset field. The local clock reading is converted as if it were UTC, and
  // the difference is the offset: at 12:00 UTC a clock showing 14:00 gives 7200 seconds.
  return static_cast<long>(::_mkgmtime(&local) - t);
}

// ---- memory -----------------------------------------------------------------------------------

char* allocateLargeBlock(std::size_t bytes) {
  void* p = ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  if (!p) throw std::bad_alloc();
  return static_cast<char*>(p);
}

// MEM_RELEASE frees the whole reservation and requires a size of 0, which is why the parameter is
// not used. The block must be the pointer that allocateLargeBlock returned.
void freeLargeBlock(char* block, std::size_t) {
  if (block) ::VirtualFree(block, 0, MEM_RELEASE);
}

void adviseHugePages(void*, std::size_t) {}

// ---- secrets ----------------------------------------------------------------------------------

namespace {
// Mixed into every sealed secret: what another program sealed for the same user does not open here.
constexpr char kSecretEntropy[] = "VORN Operations Toolkit: a secret of the settings";

// The blob only points at the caller's bytes, which must outlive it. The const_cast is needed
// because the structure has no const form; the callers here use such blobs as input only.
DATA_BLOB blobOf(std::string_view bytes) {
  return {static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()))};
}
}  // namespace

bool secretsCanBeProtected() {
  return true;
}

// Seals for the current Windows user. The result is binary and may hold zero bytes, so it has to
// be handled by length or encoded before it goes into a text file.
Result<std::string> protectSecret(std::string_view secret) {
  // The entropy passes through a string_view, so its length leaves out the terminating zero;
  // unprotectSecret builds it in the same way, as it must.
  DATA_BLOB in = blobOf(secret), entropy = blobOf(kSecretEntropy), out{};
  if (!::CryptProtectData(&in, L"vorn", &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(errorf("the system could not seal it: {}", systemText(::GetLastError())));
  std::string sealed(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::LocalFree(out.pbData);
  return sealed;
}

Result<std::string> unprotectSecret(std::string_view sealed) {
  DATA_BLOB in = blobOf(sealed), entropy = blobOf(kSecretEntropy), out{};
  if (!::CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(errorf("it was sealed by another user or on another machine, or is damaged ({})",
                       systemText(::GetLastError())));
  // The secret is copied out first; then the system's buffer is wiped before it is freed, so that
  // the plain text does not stay behind in released memory.
  std::string secret(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return secret;
}

// ---- the user's keyring -----------------------------------------------------------------------

namespace {
// Our generic credentials' names: "vorn:" and the key.
std::wstring credentialName(std::string_view key) {
  // The prefix keeps these entries apart from other programs' and is what keyringState searches
  // for: the key "mail" is stored as "vorn:mail". Storing, reading and forgetting all build the
  // name here.
  return wide(fmt::format("vorn:{}", key));
}
}  // namespace

KeyringState keyringState() {
  // the Credential Manager of the user's profile; a profile without one (a service's account)
  // answers ERROR_NO_SUCH_LOGON_SESSION
  DWORD count = 0;
  PCREDENTIALW* found = nullptr;
  // The listing is only a test of whether the store answers; the entries found are released
  // unread.
  if (::CredEnumerateW(L"vorn:*", 0, &count, &found)) {
    ::CredFree(found);
    return {true, ""};
  }
  DWORD e = ::GetLastError();
  // No entries yet is still a working store.
  if (e == ERROR_NOT_FOUND) return {true, ""};
  return {false, fmt::format("the Credential Manager does not answer: {}", systemText(e))};
}

Status keyringStore(std::string_view key, std::string_view label, std::string_view secret) {
  // The structure takes pointers to writable text, so these strings are kept as named variables
  // that live until the call is done.
  std::wstring name = credentialName(key), comment = wide(label), user = L"vorn";
  // A copy of the secret, made because the blob pointer is not const, and wiped again once the
  // call is done.
  std::string blob(secret);
  CREDENTIALW c{};
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = name.data();
  c.Comment = comment.data();
  c.CredentialBlobSize = static_cast<DWORD>(blob.size());
  c.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;  // this machine: not copied with a roaming profile
  c.UserName = user.data();
  BOOL ok = ::CredWriteW(&c, 0);
  // Read at once, before the wiping or the conversions in the error text can disturb it.
  DWORD e = ::GetLastError();
  ::SecureZeroMemory(blob.data(), blob.size());
  if (!ok) return fail(errorf("the Credential Manager did not store it: {}", systemText(e)));
  return {};
}

// Three outcomes: the secret, an empty optional when there is no such entry, and an error when the
// store itself fails. Callers can thus tell "not set" from "cannot tell".
Result<std::optional<std::string>> keyringRead(std::string_view key) {
  std::wstring name = credentialName(key);
  PCREDENTIALW c = nullptr;
  if (!::CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &c)) {
    DWORD e = ::GetLastError();
    if (e == ERROR_NOT_FOUND) return std::optional<std::string>{};
    return fail(errorf("the Credential Manager did not answer: {}", systemText(e)));
  }
  // Built from pointer and size because the blob is bytes without a terminator. The system's copy
  // is wiped before it is released.
  std::optional<std::string> out(
      std::string(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize));
  ::SecureZeroMemory(c->CredentialBlob, c->CredentialBlobSize);
  ::CredFree(c);
  return out;
}

Status keyringForget(std::string_view key) {
  std::wstring name = credentialName(key);
  if (!::CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) {
    DWORD e = ::GetLastError();
    // An entry that is not there is already forgotten, so the call can be repeated without an
    // error.
    if (e == ERROR_NOT_FOUND) return {};
    return fail(errorf("the Credential Manager did not remove it: {}", systemText(e)));
  }
  return {};
}

// ---- randomness -------------------------------------------------------------------------------

void randomBytes(void* out, std::size_t n) {
  // With this flag the system's preferred generator is used and no algorithm handle is given. A
  // result other than 0 throws, so a caller never goes on with an unfilled buffer.
  if (::BCryptGenRandom(nullptr, static_cast<PUCHAR>(out), static_cast<ULONG>(n),
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw std::runtime_error("BCryptGenRandom failed");
}

// ---- sockets ----------------------------------------------------------------------------------

namespace {
const Sockets startSockets;  // before main: name lookups may come before any socket
}  // namespace

void initSockets() {
  // Covers calls made from static constructors that run before startSockets. Starting Winsock
  // twice is allowed; it only counts the starts.
  static const Sockets started;
}

bool lookupFailedInSystem(int) {
  // getaddrinfo on Windows has no EAI_SYSTEM: its result is itself the error code, which is also
  // why lookupErrorText can pass it to systemText.
  return false;
}

std::string lookupErrorText(int rc) {
  return systemText(static_cast<DWORD>(rc));
}

int openSocket(int family, int type, int protocol) {
  initSockets();
  SOCKET s =
      ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return -1;
  // WSASocketW has no flag for non-blocking mode, so it is switched on in a second step.
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  return static_cast<int>(s);
}

void closeSocket(int sock) {
  if (sock >= 0) ::closesocket(static_cast<SOCKET>(sock));
}

int socketError() {
  // Winsock keeps its errors apart from errno, so callers must come here and compare through
  // wouldBlock or connectInProgress, not with errno values.
  return ::WSAGetLastError();
}

std::string socketErrorText(int err) {
  std::string s = systemText(static_cast<DWORD>(err));
  // The first letter is lowered to fit after a colon, unless a second capital marks an
  // abbreviation.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

bool connectInProgress(int err) {
  // A non-blocking connect under way reports WSAEWOULDBLOCK here, where Linux says EINPROGRESS.
  return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}

// 0 means that the connect succeeded. If the query itself fails, its own error is returned, so a
// bad socket is not taken for a connected one.
int pendingConnectError(int sock) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(static_cast<SOCKET>(sock), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0)
    return ::WSAGetLastError();
  return err;
}

void setNoDelay(int sock) {
  BOOL one = TRUE;
  ::setsockopt(static_cast<SOCKET>(sock), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
               sizeof one);
}

void setReuseAddress(int) {
  // Windows binds a port in TIME_WAIT without it, and with it would let another program take a
  // port in use
}

// Only an IPv4 listener on exactly this port passes; ntohs is needed because the address holds the
// port in network byte order.
bool listensOnPort(int sock, int port) {
  BOOL listening = FALSE;
  int len = sizeof listening;
  sockaddr_in addr{};
  int addrLen = sizeof addr;
  auto s = static_cast<SOCKET>(sock);
  if (::getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, reinterpret_cast<char*>(&listening), &len) != 0 ||
      !listening)
    return false;
  return ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &addrLen) == 0 && addr.sin_family == AF_INET &&
         ntohs(addr.sin_port) == port;
}

void listenAgain(int) {
  // a socket that listens keeps its queue's length on Windows
}

long sendSome(int sock, const void* data, std::size_t n) {
  // Winsock's length is an int, so one call offers at most 1 GiB. The return value tells how much
  // was taken, and the caller sends the rest as after any short send.
  int chunk = static_cast<int>(std::min<std::size_t>(n, 1u << 30));
  return ::send(static_cast<SOCKET>(sock), static_cast<const char*>(data), chunk, 0);
}

long receiveSome(int sock, void* data, std::size_t n) {
  // There is no MSG_DONTWAIT here: the call returns at once only because openSocket, acceptSocket
  // and streamPair made their sockets non-blocking.
  int chunk = static_cast<int>(std::min<std::size_t>(n, 1u << 30));
  return ::recv(static_cast<SOCKET>(sock), static_cast<char*>(data), chunk, 0);
}

bool wouldBlock(int err) {
  return err == WSAEWOULDBLOCK || err == WSAEINTR;
}

int acceptSocket(int listening) {
  SOCKET s = ::accept(static_cast<SOCKET>(listening), nullptr, nullptr);
  if (s == INVALID_SOCKET) return -1;
  // The mode is set explicitly and the handle marked as not inherited afterwards, since accept has
  // no flags for either as accept4 does.
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<int>(s);
}

void shutdownSend(int sock) {
  ::shutdown(static_cast<SOCKET>(sock), SD_SEND);
}

bool streamPair(int out[2], std::string* why) {
  // Windows has no socketpair: a loopback TCP connection, the accepted end checked to be ours
  initSockets();
  // Composes the message before closing anything, because closesocket may overwrite the last
  // error. INVALID_SOCKET stands for a socket not made yet or already closed.
  auto failWith = [&](const char* step, SOCKET a, SOCKET b, SOCKET c) {
    if (why) *why = fmt::format("socket pair: {}: {}", step, socketErrorText(::WSAGetLastError()));
    for (SOCKET s : {a, b, c})
      if (s != INVALID_SOCKET) ::closesocket(s);
    return false;
  };
  SOCKET listener = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (listener == INVALID_SOCKET) return failWith("socket", listener, INVALID_SOCKET, INVALID_SOCKET);
  // Keeps other programs from binding the same address and port beside this listener.
  BOOL exclusive = TRUE;
  ::setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free one; getsockname then writes the real port into addr,
  // where the connect below finds it.
  addr.sin_port = 0;
  int len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || ::listen(listener, 1) != 0)
    return failWith("listen", listener, INVALID_SOCKET, INVALID_SOCKET);
  SOCKET client = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (client == INVALID_SOCKET) return failWith("socket", listener, client, INVALID_SOCKET);
  // The sockets still block at this point. The connect completes through the listener's queue
  // before accept is called, so one thread can play both sides.
  if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return failWith("connect", listener, client, INVALID_SOCKET);
  // `mine` is the client's own address and `peer` the one the accepted connection came from. If
  // the client uses port 50001 and the peer shows 50002, another program got in first, and the
  // pair is refused.
  sockaddr_in mine{}, peer{};
  int mineLen = sizeof mine, peerLen = sizeof peer;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &mineLen);
  SOCKET server = ::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
  if (server == INVALID_SOCKET) return failWith("accept", listener, client, server);
  ::closesocket(listener);
  if (peer.sin_port != mine.sin_port || peer.sin_addr.s_addr != mine.sin_addr.s_addr) {
    ::WSASetLastError(WSAECONNREFUSED);
    // The listener is already closed, so it is not passed again; closing its number twice could
    // hit a socket made in between.
    return failWith("a stranger connected", INVALID_SOCKET, client, server);
  }
  // Only now are both ends made non-blocking: earlier, connect and accept would have returned
  // before the connection was there.
  u_long on = 1;
  ::ioctlsocket(client, FIONBIO, &on);
  ::ioctlsocket(server, FIONBIO, &on);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(server), HANDLE_FLAG_INHERIT, 0);
  // Single bytes, such as those Waker sends, go out at once and are not held back to be joined
  // with later data.
  BOOL one = TRUE;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  out[0] = static_cast<int>(client);
  out[1] = static_cast<int>(server);
  return true;
}

// Translates between PollFd and Winsock's structure, because the flag values and the descriptor's
// size differ, so the array cannot be passed on as on Linux.
int poll(PollFd* fds, std::size_t n, int timeoutMs) {
  std::vector<WSAPOLLFD> sys;
  // Maps each translated entry back to its place: for descriptors 5, -1 and 7, sys has two entries
  // and index holds 0 and 2.
  std::vector<std::size_t> index;
  sys.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Cleared for skipped entries as well, so no result of an earlier call remains.
    fds[i].revents = 0;
    // A negative descriptor marks an unused entry and is passed over, as poll(2) does.
    if (fds[i].fd < 0) continue;
    SHORT ev = 0;
    if (fds[i].events & kPollIn) ev |= POLLRDNORM;
    if (fds[i].events & kPollOut) ev |= POLLWRNORM;
    sys.push_back({static_cast<SOCKET>(fds[i].fd), ev, 0});
    index.push_back(i);
  }
  // WSAPoll rejects an empty array, while poll(2) then simply waits, so the wait is done with
  // Sleep. A negative timeout means no limit in both.
  if (sys.empty()) {
    ::Sleep(static_cast<DWORD>(timeoutMs < 0 ? INFINITE : timeoutMs));
    return 0;
  }
  int rc = ::WSAPoll(sys.data(), static_cast<ULONG>(sys.size()), timeoutMs);
  if (rc <= 0) return rc < 0 ? -1 : 0;
  for (std::size_t k = 0; k < sys.size(); ++k) {
    short got = 0;
    SHORT r = sys[k].revents;
    if (r & (POLLRDNORM | POLLRDBAND)) got |= kPollIn;
    if (r & POLLWRNORM) got |= kPollOut;
    // An invalid socket is reported as an error flag, since PollFd's constants have none of its
    // own for it. Errors and hang-ups come back without having been asked for.
    if (r & (POLLERR | POLLNVAL)) got |= kPollErr;
    if (r & POLLHUP) got |= kPollHup;
    fds[index[k]].revents = got;
  }
  return rc;
}

// closeSocket ignores negative numbers, so a Waker whose open() failed or never ran needs no check
// here, provided its members start negative.
Waker::~Waker() {
  closeSocket(read_);
  closeSocket(write_);
}

// WSAPoll watches only sockets, so the wake-up channel is a connected pair: wake() sends on one
// end and drain() empties the other.
bool Waker::open(std::string* why) {
  int pair[2];
  if (!streamPair(pair, why)) return false;
  read_ = pair[0];
  write_ = pair[1];
  return true;
}

void Waker::wake() {
  // The value does not matter, only that something can be read. If the buffers are full the send
  // fails, but then unread bytes are waiting and the poller wakes anyway.
  char one = 1;
  (void)::send(static_cast<SOCKET>(write_), &one, 1, 0);
}

void Waker::drain() {
  char buf[256];
  // Reads until nothing is left, so that many wakes count as one. The loop ends because the socket
  // is non-blocking: the last recv fails with WSAEWOULDBLOCK.
  while (::recv(static_cast<SOCKET>(read_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace vorn::platform
