// Modbus/TCP Security on the accepting side: the server context and each connection's handshake.
#pragma once

#include <openssl/ssl.h>

namespace mbsim {

// From the --tls options; null after the reason on standard error.
SSL_CTX *MakeTlsContext();
// The handshake on a new connection; null (logged) when it fails.
SSL *AcceptTls(SSL_CTX *ctx, int fd);

} // namespace mbsim
