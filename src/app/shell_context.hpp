#pragma once
// What the shell offers the App once its window exists (handed to App::startup): the native file
// dialogs. The window opens them; browser and command-line modes, which have no window, refuse.
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace vorn {

struct FileFilter {
  std::string displayName;  // "JSON Files (*.json)"
  std::string pattern;      // "*.json"
};

struct DialogOptions {
  std::string title;
  std::string defaultFilename;  // suggested name (save dialogs); empty for none
  std::vector<FileFilter> filters;
};

class ShellContext {
 public:
  virtual ~ShellContext() = default;
  // The chosen path, or an empty text when the operator cancelled. Blocks the calling (worker)
  // thread until the dialog is closed.
  virtual Result<std::string> SaveFileDialog(const DialogOptions& options) = 0;
  virtual Result<std::string> OpenFileDialog(const DialogOptions& options) = 0;
};

// A shell without a window: every dialog request fails with `reason`.
class NoDialogContext : public ShellContext {
 public:
  explicit NoDialogContext(std::string reason) : reason_(std::move(reason)) {}
  Result<std::string> SaveFileDialog(const DialogOptions&) override { return fail(Error(reason_)); }
  Result<std::string> OpenFileDialog(const DialogOptions&) override { return fail(Error(reason_)); }

 private:
  std::string reason_;
};

}  // namespace vorn
