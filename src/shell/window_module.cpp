// Loads the window's module from the program's own folder.
#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "shell/window.hpp"

namespace vorn::shell {

Result<WindowModule> WindowModule::load() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(errorf("cannot find the program's folder: {}", ec.message()));
  std::filesystem::path file = self.parent_path() / kWindowModuleFile;
  // Kept for the rest of the process: GTK and WebKit cannot be unloaded.
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = ::dlerror();
    return fail(errorf("cannot load {}: {}", file.string(), why ? why : "unknown error"));
  }
  WindowModule m;
  m.openDisplay_ = reinterpret_cast<bool (*)(std::string*)>(::dlsym(handle, "vorn_window_open_display"));
  m.runWindow_ =
      reinterpret_cast<bool (*)(const WindowOptions*, std::string*)>(::dlsym(handle, "vorn_window_run"));
  if (!m.openDisplay_ || !m.runWindow_) return fail(errorf("{} is not the window's module", file.string()));
  return m;
}

}  // namespace vorn::shell
