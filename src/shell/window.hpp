#pragma once
// The application window: GTK 3 with one WebKitGTK web view showing the built-in page, whose
// window.vorn.call(name, args) reaches the registry. Each page call runs on a thread of its own;
// GTK and WebKit are touched only on the main thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "app/registry.hpp"
#include "app/shell_context.hpp"
#include "core/error.hpp"
#include "shell/pages.hpp"

namespace vorn::shell {

struct Color {
  std::uint8_t red = 255, green = 255, blue = 255, alpha = 255;
};

struct WindowOptions {
  std::string title;
  int width = 0;
  int height = 0;
  int minWidth = 0;
  int minHeight = 0;
  bool resizable = true;
  bool fullscreen = false;
  bool frameless = false;
  Color background;
  std::span<const PageFile> pages;                // served under vorn://app/
  const Registry* bound = nullptr;                // the operations the page may call
  std::function<void(ShellContext*)> onStartup;   // the window exists, the page is not loaded yet
  std::function<void(ShellContext*)> onDomReady;  // the page's DOMContentLoaded, after every load
  std::function<void(ShellContext*)> onShutdown;  // the window is closing
  std::filesystem::path dataDir;                  // the web view's website data (local storage, ...)
  std::filesystem::path cacheDir;                 // the web view's caches
  // Test only: the body of an async JavaScript function run once after the first page load. Its
  // result is printed as one line "VORN-TEST-RESULT <json>" (or "VORN-TEST-ERROR <message>") on
  // standard output; the window then closes through the normal shutdown path as soon as a line or
  // the end arrives on standard input.
  std::string testScript;
};

// The window is a module of its own (libvorn-window.so beside the program), loaded only when the
// window opens: the command line and browser mode never load GTK and WebKit.
// On Windows the window is Microsoft Edge in app mode on browser mode's address, built into the
// program (window_edge.cpp): load() then finds nothing to load.
class WindowModule {
 public:
  // Loads the module; the reason when it cannot.
  static Result<WindowModule> load();

  // Initialises GTK. False, with the reason, when no display can be opened.
  bool openDisplay(std::string* why) const { return openDisplay_(why); }

  // Opens the window and runs until it has closed (after onShutdown). openDisplay must have
  // succeeded. SIGTERM and SIGINT close the window the same way as its close button.
  Status runWindow(const WindowOptions& options) const;

 private:
  bool (*openDisplay_)(std::string*) = nullptr;
  bool (*runWindow_)(const WindowOptions*, std::string*) = nullptr;
};

inline Status WindowModule::runWindow(const WindowOptions& options) const {
  std::string error;
  if (!runWindow_(&options, &error)) return fail(Error(error));
  return {};
}

// The module's file name, looked for in the program's own folder.
inline constexpr const char* kWindowModuleFile = "libvorn-window.so";

}  // namespace vorn::shell
