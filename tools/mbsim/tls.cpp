/*
 * Builds the server's TLS context from the options and runs the handshake on each accepted socket,
 * requiring a client certificate that verifies against the configured CA file. One context serves
 * all connections, while AcceptTls makes a separate SSL object for each, which the caller shuts
 * down and frees. Failures are printed to standard error and come back as null. The socket stays
 * the caller's to close either way.
 */
#include "tls.h"

#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "options.h"
#include "serve.h"

namespace mbsim {

namespace {

// Numeric flags avoid a name lookup; if the peer is already gone the result is "?:?".
std::string PeerOf(int fd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    char host[NI_MAXHOST] = "?", port[NI_MAXSERV] = "?";
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) == 0)
        ::getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, port, sizeof port,
                      NI_NUMERICHOST | NI_NUMERICSERV);
    return std::string(host) + ":" + port;
}

// Reports the oldest queued error and empties the rest, since leftovers in this thread's queue
// would distort a later SSL_get_error.
std::string TlsError()
{
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char *reason = e ? ERR_reason_error_string(e) : nullptr;
    return reason ? reason : "no reason given";
}

// The role the master's certificate carries: an UTF8String in the extension
// 1.3.6.1.4.1.50316.802.1.
std::string RoleOf(X509 *cert)
{
    // Initialised once even when several connection threads arrive together; the 1 accepts dotted
    // numbers only.
    static ASN1_OBJECT *oid = OBJ_txt2obj("1.3.6.1.4.1.50316.802.1", 1);
    int at = cert && oid ? X509_get_ext_by_OBJ(cert, oid, -1) : -1;
    if (at < 0) return "no role";
    ASN1_OCTET_STRING *data = X509_EXTENSION_get_data(X509_get_ext(cert, at));
    // The extension's octet string wraps a DER value of its own: bytes 0C 03 6F 70 73 give "role
    // 'ops'". Decoding advances p, not the stored data.
    const unsigned char *p = ASN1_STRING_get0_data(data);
    ASN1_UTF8STRING *text = d2i_ASN1_UTF8STRING(nullptr, &p, ASN1_STRING_length(data));
    if (!text) {
        ERR_clear_error();
        return "a role that is no UTF8String";
    }
    std::string role = "role '" +
                       std::string(reinterpret_cast<const char *>(ASN1_STRING_get0_data(text)),
                                   static_cast<size_t>(ASN1_STRING_length(text))) +
                       "'";
    ASN1_UTF8STRING_free(text);
    return role;
}

} // namespace

SSL_CTX *MakeTlsContext()
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx) return nullptr;
    // TLS 1.2 is the floor; a tlsMax of "1.2" pins the version to exactly that, otherwise the
    // library's maximum applies.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    if (g_options.tlsMax == "1.2") SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    // The first file that fails ends the chain and is named in the message. The key comes after
    // the certificate because loading it also checks that the two match.
    const char *failed = nullptr;
    if (SSL_CTX_use_certificate_chain_file(ctx, g_options.tlsCert.c_str()) != 1)
        failed = g_options.tlsCert.c_str();
    else if (SSL_CTX_use_PrivateKey_file(ctx, g_options.tlsKey.c_str(), SSL_FILETYPE_PEM) != 1)
        failed = g_options.tlsKey.c_str();
    else if (SSL_CTX_load_verify_locations(ctx, g_options.tlsCa.c_str(), nullptr) != 1)
        failed = g_options.tlsCa.c_str();
    if (failed) {
        std::fprintf(stderr, "mbsim: cannot load %s: %s\n", failed, TlsError().c_str());
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // These names are sent to the client to help it choose a certificate; verification itself uses
    // the locations loaded above. The context takes ownership of the list.
    SSL_CTX_set_client_CA_list(ctx, SSL_load_client_CA_file(g_options.tlsCa.c_str()));
    // Without the second flag a client that sends no certificate would still be let in.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // Resumption with verified masters needs a session id context.
    static const unsigned char context[] = "mbsim";
    SSL_CTX_set_session_id_context(ctx, context, sizeof context - 1);
    return ctx;
}

SSL *AcceptTls(SSL_CTX *ctx, int fd)
{
    // One-second socket timeouts make a blocked SSL_accept return with a retry code, so the loop
    // below can check its deadline and Stopping(). They stay set on the socket after the
    // handshake.
    timeval bound{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    std::string peer = PeerOf(fd);
    SSL *ssl = SSL_new(ctx);
    if (!ssl) return nullptr;
    SSL_set_fd(ssl, fd);
    // Whole records in one read, as the plain server reads whole frames.
    SSL_set_read_ahead(ssl, 1);
    auto started = std::chrono::steady_clock::now();
    for (;;) {
        int rc = SSL_accept(ssl);
        if (rc == 1) break;
        int e = SSL_get_error(ssl, rc);
        // A silent peer is retried about once a second and dropped after roughly five.
        bool again = (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
                     std::chrono::steady_clock::now() - started < std::chrono::seconds(5) && !Stopping();
        if (again) continue;
        // A certificate failure is the most specific reason, so it goes first. A system error with
        // an empty queue is taken as a closed connection; a timeout ends as "no reason given".
        long verify = SSL_get_verify_result(ssl);
        std::string reason = verify != X509_V_OK                           ? X509_verify_cert_error_string(verify)
                             : e == SSL_ERROR_SYSCALL && !ERR_peek_error() ? "connection closed"
                                                                           : TlsError();
        std::fprintf(stderr, "mbsim: TLS handshake with %s failed: %s\n", peer.c_str(), reason.c_str());
        SSL_free(ssl);
        return nullptr;
    }
    // This call takes a reference of its own, so the certificate is freed here, independently of
    // the SSL object.
    X509 *cert = SSL_get1_peer_certificate(ssl);
    std::fprintf(stderr, "mbsim: TLS connection from %s (%s%s), %s\n", peer.c_str(), SSL_get_version(ssl),
                 SSL_session_reused(ssl) ? ", resumed" : "", RoleOf(cert).c_str());
    X509_free(cert);
    return ssl;
}

} // namespace mbsim
