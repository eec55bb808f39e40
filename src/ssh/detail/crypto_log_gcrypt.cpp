// libgcrypt (the Windows build's libssh runs on it) prints notes such as "you should run 'diskperf
// -y'" on standard error once per process: only its warnings and errors are let through.
#include <gcrypt.h>

#include <cstdarg>
#include <cstdio>

#include "ssh/detail/crypto_log.hpp"

namespace vorn::ssh::detail {
namespace {

void onLog(void*, int level, const char* format, va_list args) {
  if (level < GCRY_LOG_WARN) return;
  std::vfprintf(stderr, format, args);
}

}  // namespace

void quietCryptoLog() {
  gcry_set_log_handler(&onLog, nullptr);
}

}  // namespace vorn::ssh::detail
