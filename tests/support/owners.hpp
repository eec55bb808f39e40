#pragma once
// What the checks of "the user's own" are tried on: a folder and a file of another user's, and a
// link to a folder of the user's own.
//   Linux: made in the test's folder (another user's only as root).
//   Windows (under Wine): made before the suite on the Linux side, by ctest's fixture
//   windows_foreign_files (tests/windows/foreign_files.sh), in the folder "foreign" beside the test
//   program: Windows gives a test no way to make a file another user's, and Wine shows a file of
//   another Linux user's as another's.
// A path is empty when it could not be had: the test leaves that part out.
#include <filesystem>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace vorn::testing {

struct ForeignFiles {
  std::filesystem::path theirsFolder;
  std::filesystem::path theirsFile;  // holds "x"
  std::filesystem::path link;        // to a folder of the user's own
};

inline ForeignFiles foreignFiles([[maybe_unused]] const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  ForeignFiles out;
  std::error_code ec;
#ifdef _WIN32
  wchar_t exe[MAX_PATH] = {};
  DWORD n = ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
  fs::path made = fs::path(std::wstring(exe, n)).parent_path() / L"foreign";
  if (fs::is_directory(made / L"link", ec)) out.link = made / L"link";
  if (fs::exists(made / L"given-away", ec)) {
    out.theirsFolder = made / L"theirs";
    out.theirsFile = made / L"theirs.log";
  }
#else
  fs::create_directories(dir / "mine");
  fs::create_directory_symlink(dir / "mine", dir / "link", ec);
  if (!ec) out.link = dir / "link";
  fs::create_directories(dir / "theirs");
  { std::ofstream(dir / "theirs.log") << "x"; }
  if (::geteuid() == 0 && ::chown((dir / "theirs").c_str(), 65534, 65534) == 0 &&
      ::chown((dir / "theirs.log").c_str(), 65534, 65534) == 0) {
    out.theirsFolder = dir / "theirs";
    out.theirsFile = dir / "theirs.log";
  }
#endif
  return out;
}

}  // namespace vorn::testing
