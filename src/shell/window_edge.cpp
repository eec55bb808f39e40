// The window on Windows: Microsoft Edge in app mode (a window of its own, without the browser's
// bars) on browser mode's address, with a profile folder of the program's own; where Edge is
// missing, the default browser on the same address. The bridge is browser mode's (its token, Host,
// Origin and login checks). The page's file operations get the native open and save dialogs,
// shown by this process.
#include <windows.h>
// (after windows.h)
#include <commdlg.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "platform/platform.hpp"
#include "shell/server.hpp"
#include "shell/window.hpp"

namespace vorn::shell {
namespace {
namespace fs = std::filesystem;

std::wstring wide(std::string_view utf8) {
  return platform::pathFromText(utf8).native();
}

std::string narrow(const std::wstring& utf16) {
  return platform::pathText(fs::path(utf16));
}

// The native dialogs, each on the calling (worker) thread: the dialog runs its own message loop.
class NativeDialogs : public ShellContext {
 public:
  Result<std::string> SaveFileDialog(const DialogOptions& options) override { return ask(options, true); }
  Result<std::string> OpenFileDialog(const DialogOptions& options) override { return ask(options, false); }

 private:
  static Result<std::string> ask(const DialogOptions& o, bool save) {
    ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // "Name\0pattern\0...\0\0"
    std::wstring filter;
    for (const auto& f : o.filters) {
      filter += wide(f.displayName);
      filter.push_back(L'\0');
      filter += wide(f.pattern);
      filter.push_back(L'\0');
    }
    filter.push_back(L'\0');
    std::vector<wchar_t> file(32768, L'\0');
    std::wstring name = wide(o.defaultFilename);
    if (name.size() < file.size()) std::copy(name.begin(), name.end(), file.begin());
    std::wstring title = wide(o.title);
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = nullptr;
    ofn.lpstrFilter = o.filters.empty() ? nullptr : filter.c_str();
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrTitle = title.empty() ? nullptr : title.c_str();
    ofn.Flags = OFN_EXPLORER | OFN_NOCHANGEDIR | (save ? OFN_OVERWRITEPROMPT : OFN_FILEMUSTEXIST);
    BOOL ok = save ? ::GetSaveFileNameW(&ofn) : ::GetOpenFileNameW(&ofn);
    DWORD err = ok ? 0 : ::CommDlgExtendedError();
    ::CoUninitialize();
    if (!ok) {
      if (err == 0) return std::string();  // cancelled
      return fail(errorf("the file dialog failed (error {:#x})", err));
    }
    return narrow(file.data());
  }
};

// Microsoft Edge's program: its App Paths entry, else its usual folders.
std::optional<std::wstring> findEdge() {
  wchar_t buf[MAX_PATH] = {};
  DWORD size = sizeof buf;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    size = sizeof buf;
    if (::RegGetValueW(root, L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe", nullptr,
                       RRF_RT_REG_SZ, nullptr, buf, &size) == ERROR_SUCCESS &&
        ::GetFileAttributesW(buf) != INVALID_FILE_ATTRIBUTES)
      return std::wstring(buf);
  }
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
    DWORD n = ::GetEnvironmentVariableW(var, buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) continue;
    fs::path p = fs::path(std::wstring(buf, n)) / L"Microsoft" / L"Edge" / L"Application" / L"msedge.exe";
    if (::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) return p.native();
  }
  return std::nullopt;
}

// Starts Edge in app mode on `address` in a job that ends with this process. Its handle, or none.
HANDLE startEdge(const std::wstring& edge, const std::string& address, const fs::path& profile, HANDLE job) {
  std::error_code ec;
  fs::create_directories(profile, ec);
  std::wstring cmd = L"\"" + edge + L"\" --app=" + wide(address) + L" --user-data-dir=\"" + profile.native() +
                     L"\" --no-first-run --no-default-browser-check";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!::CreateProcessW(edge.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                        &si, &pi))
    return nullptr;
  if (job) ::AssignProcessToJobObject(job, pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  return pi.hProcess;
}

bool edgeOpenDisplay(std::string*) {
  return true;  // a Windows session always has its desktop
}

bool edgeRunWindow(const WindowOptions* o, std::string* error) {
  platform::StopWaiter stop;
  const Registry* registry = o->bound;
  BrowserServer server({0, o->pages,
                        [registry](std::string_view name, std::string_view args, const CallOptions& call) {
                          return registry->call(name, args, call);
                        },
                        /*requireLogin=*/true});
  if (auto st = server.bind(); !st) {
    *error = st.error().text();
    return false;
  }
  NativeDialogs dialogs;
  if (o->onStartup) o->onStartup(&dialogs);
  std::thread serving([&] { server.serve(); });

  // Edge, and every process it starts, ends with the program
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limit{};
    limit.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limit, sizeof limit);
  }
  HANDLE edge = nullptr;
  if (auto program = findEdge()) {
    edge = startEdge(*program, server.address(), cacheDir() / "edge", job);
    if (!edge) logf("Error: cannot start {}: error {}", narrow(*program), ::GetLastError());
  }
  if (edge) {
    logf("Window: Microsoft Edge in app mode on 127.0.0.1:{}", server.port());
    stop.start([edge] { ::TerminateProcess(edge, 0); });
    ::WaitForSingleObject(edge, INFINITE);
    ::CloseHandle(edge);
    server.stop();  // the window has closed
  } else {
    std::fputs(
        "vorn: Microsoft Edge was not found: the page opens in the default browser at the address "
        "below; Ctrl-C stops\n",
        stderr);
    std::fputs((server.address() + "\n").c_str(), stdout);
    std::fflush(stdout);
    logText("Window: no Microsoft Edge: the default browser instead");
    ::ShellExecuteW(nullptr, L"open", wide(server.address()).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
    stop.start([&server] { server.stop(); });
  }
  serving.join();
  stop.cancel();
  if (o->onShutdown) o->onShutdown(&dialogs);
  if (job) ::CloseHandle(job);
  return true;
}

}  // namespace

Result<WindowModule> WindowModule::load() {
  WindowModule m;
  m.openDisplay_ = &edgeOpenDisplay;
  m.runWindow_ = &edgeRunWindow;
  return m;
}

}  // namespace vorn::shell
