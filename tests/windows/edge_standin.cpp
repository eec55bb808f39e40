// Stands in for Microsoft Edge in the window tests under Wine: placed where vorn.exe looks for Edge,
// it writes the arguments it was started with, one a line in UTF-8, to args.txt beside itself (whole:
// written under another name, then moved), and waits until it is ended. vorn.exe starts it in a job
// that ends it with the program.
#include <windows.h>
// (after windows.h)
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const std::wstring& text) {
  int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv) return 1;
  std::string lines;
  for (int i = 1; i < argc; ++i) lines += utf8(argv[i]) + "\n";
  ::LocalFree(argv);

  std::wstring self(MAX_PATH, L'\0');
  DWORD n = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  if (n == 0 || n >= self.size()) return 1;
  self.resize(n);
  std::wstring dir = self.substr(0, self.find_last_of(L'\\') + 1);
  std::wstring tmp = dir + L"args.tmp";
  HANDLE h =
      ::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  DWORD written = 0;
  BOOL ok = ::WriteFile(h, lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr);
  ::CloseHandle(h);
  if (!ok || written != lines.size()) return 1;
  if (!::MoveFileExW(tmp.c_str(), (dir + L"args.txt").c_str(), MOVEFILE_REPLACE_EXISTING)) return 1;
  ::Sleep(INFINITE);
  return 0;
}
