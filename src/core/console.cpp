/*
 * Sends each trace line to one switchable stream as a single locked write and flush, adding a
 * missing line break, so lines from different threads stay whole.
 */
#include "core/console.hpp"

#include <mutex>
#include <string>

namespace vorn {
namespace {
std::mutex traceMu;
std::FILE* traceStream = stdout;
}  // namespace

void traceLine(std::string_view line) {
  std::string out(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  std::lock_guard lock(traceMu);
  if (!traceStream) return;
  std::fwrite(out.data(), 1, out.size(), traceStream);
  std::fflush(traceStream);
}

void setTraceStream(std::FILE* stream) {
  std::lock_guard lock(traceMu);
  traceStream = stream;
}

}  // namespace vorn
