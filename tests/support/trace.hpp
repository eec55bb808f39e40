#pragma once
// The console trace captured into a temporary file for as long as the object lives.
#include <cstdio>
#include <string>

#include "core/console.hpp"

namespace vorn::testing {

class TraceCapture {
 public:
  TraceCapture() : file_(std::tmpfile()) {
    if (file_) setTraceStream(file_);
  }
  ~TraceCapture() {
    setTraceStream(stdout);
    if (file_) std::fclose(file_);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  // Everything written to the console trace so far.
  std::string text() const {
    if (!file_) return {};
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace vorn::testing
