#pragma once
// The crypto library under libssh: its notes on standard error are not for the operator.

namespace vorn::ssh::detail {

// Drops the crypto library's log lines below warnings (libgcrypt's, where libssh is built on it;
// nothing for OpenSSL, which writes none). Called once, before the first session.
void quietCryptoLog();

}  // namespace vorn::ssh::detail
