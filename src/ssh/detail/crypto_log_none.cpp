// libssh on OpenSSL: nothing to quiet.
#include "ssh/detail/crypto_log.hpp"

namespace vorn::ssh::detail {

void quietCryptoLog() {}

}  // namespace vorn::ssh::detail
