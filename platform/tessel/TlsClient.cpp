/*
 * Runs the client side of TLS over sockets that the caller has connected, using OpenSSL. Load
 * builds one context from the configured files; NewSession then makes an SSL object per
 * connection, Handshake, Read and Write drive it, and EndSession frees it without closing the
 * socket. Calls that cannot go on are interpreted by Step, which tells waiting for the socket from
 * a closed or failed session. Session tickets are kept per address under a lock, so that a later
 * connection to the same address can resume. A custom socket BIO decides which reads may block.
 */
#include "TlsClient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace {

std::string Utf8Param(CConfigData &config, const char16_t *key)
{
    std::u16string v;
    config.GetStr(key, v, u"");
    std::string text = IOToUtf8(v);
    IOWipe(v); // the password passes here too
    return text;
}

// Set for the one read of ReadWaiting: the link made the socket blocking,
// bounded by SO_RCVTIMEO, so that read is the wait. Every other read and
// write on the socket must not block.
thread_local bool t_waitInRead = false;

// The library's socket BIO writes with write(2): a slave that went away
// would raise SIGPIPE in the host process.
int NoSignalWrite(BIO *bio, const char *data, int size)
{
    int fd = -1;
    BIO_get_fd(bio, &fd);
    // Flags left from an earlier call would make a finished or failed write look like one to
    // retry.
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = send(fd, data, size_t(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // The retry flag makes SSL_get_error report WANT_WRITE, which Step turns into a wait for
    // POLLOUT.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) BIO_set_retry_write(bio);
    return int(n);
}

// As the library's socket read, with recv: only the read that
// t_waitInRead marks may wait, and only its first call to the kernel.
int SocketRead(BIO *bio, char *data, int size)
{
    int fd = -1;
    BIO_get_fd(bio, &fd);
    int flags = t_waitInRead ? 0 : MSG_DONTWAIT;
    // One SSL_read may read from the socket several times to complete a record; a second blocking
    // call would start the time-out anew.
    t_waitInRead = false;
    ssize_t n = recv(fd, data, size_t(size), flags);
    BIO_clear_retry_flags(bio);
    if (n == 0)
        BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
    else if (n < 0 && BIO_sock_should_retry(int(n)))
        BIO_set_retry_read(bio);
    return int(n);
}

BIO_METHOD *SocketMethod()
{
    // Built once, on the first call, and shared by all sessions. If that fails the null stays, and
    // Load reports it. Only read and write are replaced; the rest comes from the library's socket
    // BIO, so BIO_set_fd and BIO_get_fd work as usual.
    static BIO_METHOD *method = [] {
        const BIO_METHOD *socket = BIO_s_socket();
        BIO_METHOD *m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "socket without SIGPIPE");
        if (!m) return m;
        BIO_meth_set_write(m, NoSignalWrite);
        BIO_meth_set_read(m, SocketRead);
        BIO_meth_set_puts(m, BIO_meth_get_puts(socket));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket));
        BIO_meth_set_create(m, BIO_meth_get_create(socket));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket));
        return m;
    }();
    return method;
}

int PasswordCallback(char *buffer, int size, int, void *user)
{
    // Always ours: the library's own would ask on the terminal.
    const std::string *password = static_cast<const std::string *>(user);
    // A length of 0 means no password, and loading an encrypted key then fails.
    if (!password || password->empty() || size <= 0) return 0;
    size_t n = std::min(password->size(), size_t(size));
    // The copy has no terminator; the returned length marks its end.
    std::memcpy(buffer, password->data(), n);
    return int(n);
}

std::string ReasonText(unsigned long e)
{
    // System errors carry an errno value in place of a library reason.
    if (ERR_SYSTEM_ERROR(e)) return strerror(ERR_GET_REASON(e));
    if (const char *reason = ERR_reason_error_string(e)) return reason;
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    return text;
}

// The first error of the queue that names a cause; the queue is emptied. Key
// decoding tries several decoders in no fixed order, and those that do not fit
// leave "unsupported" before or after the real cause (a wrong password's "bad
// decrypt"), so that one is passed over while another error is there.
std::string LibraryError()
{
    unsigned long first = 0, cause = 0;
    while (unsigned long e = ERR_get_error()) {
        if (!first) first = e;
        // The queue "unsupported", "bad decrypt" gives "bad decrypt"; a queue of nothing but
        // "unsupported" falls back to first.
        if (!cause && ReasonText(e) != "unsupported") cause = e;
    }
    unsigned long e = cause ? cause : first;
    return e ? ReasonText(e) : "no reason given";
}

// Clearing an empty queue costs more than a look at it, on every frame.
void ClearErrors()
{
    // SSL_get_error also looks at this thread's queue, so an entry left by another call would turn
    // a mere wait into a failure.
    if (ERR_peek_error()) ERR_clear_error();
}

bool IsIpLiteral(const std::string &host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

} // namespace

CTlsClient::CTlsClient(CConfigData &config)
    : m_caFile(Utf8Param(config, u"IO.Ethernet.TLS.CAFile")),
      m_certFile(Utf8Param(config, u"IO.Ethernet.TLS.CertFile")),
      m_keyFile(Utf8Param(config, u"IO.Ethernet.TLS.KeyFile")),
      m_password(Utf8Param(config, u"IO.Ethernet.TLS.KeyPassword")),
      m_serverName(Utf8Param(config, u"IO.Ethernet.TLS.ServerName")),
      m_minVersion(Utf8Param(config, u"IO.Ethernet.TLS.MinVersion"))
{
}

// Sessions have to be ended before this: their context still refers to this object, and
// OnNewSession would follow that pointer.
CTlsClient::~CTlsClient()
{
    for (SSL_SESSION *&t : m_ticket) {
        if (t) SSL_SESSION_free(t);
        t = nullptr;
    }
    if (m_ctx) SSL_CTX_free(m_ctx);
    IOWipe(m_password);
}

// The caller has to go by the result, since m_ctx is already set when a later step fails. Each
// failure is logged with the parameter or file concerned.
HRESULT32 CTlsClient::Load()
{
    int minVersion = TLS1_2_VERSION;
    if (m_minVersion == "1.3")
        minVersion = TLS1_3_VERSION;
    else if (!m_minVersion.empty() && m_minVersion != "1.2") {
        Log(logDriver, u"Ethernet: IO.Ethernet.TLS.MinVersion '%hs' is neither 1.2 nor 1.3", m_minVersion.c_str());
        return E_INVALIDARG;
    }
    if (m_certFile.empty() || m_keyFile.empty()) {
        Log(logDriver, u"Ethernet: TLS needs the master's certificate (IO.Ethernet.TLS.CertFile) and key "
                       u"(IO.Ethernet.TLS.KeyFile)");
        return E_INVALIDARG;
    }
    ERR_clear_error();
    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx || !SocketMethod()) {
        Log(logDriver, u"Ethernet: no TLS context (%hs)", LibraryError().c_str());
        return E_OUTOFMEMORY;
    }
    SSL_CTX_set_min_proto_version(m_ctx, minVersion);
    SSL_CTX_set_options(m_ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // The chain is checked during the handshake; the name it must be issued for is set for each
    // connection in NewSession.
    SSL_CTX_set_verify(m_ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_passwd_cb(m_ctx, PasswordCallback);
    // The context keeps the address of m_password, not a copy, so wiping it below also leaves the
    // callback with nothing to give.
    SSL_CTX_set_default_passwd_cb_userdata(m_ctx, &m_password);

    bool trusted = m_caFile.empty() ? SSL_CTX_set_default_verify_paths(m_ctx) == 1
                                    : SSL_CTX_load_verify_locations(m_ctx, m_caFile.c_str(), nullptr) == 1;
    if (!trusted) {
        Log(logDriver, u"Ethernet: cannot load the trust anchors '%hs' of IO.Ethernet.TLS.CAFile (%hs)",
            m_caFile.empty() ? "(system default)" : m_caFile.c_str(), LibraryError().c_str());
        return E_INVALIDARG;
    }
    if (SSL_CTX_use_certificate_chain_file(m_ctx, m_certFile.c_str()) != 1) {
        Log(logDriver, u"Ethernet: cannot load the certificate '%hs' of IO.Ethernet.TLS.CertFile (%hs)",
            m_certFile.c_str(), LibraryError().c_str());
        return E_INVALIDARG;
    }
    if (SSL_CTX_use_PrivateKey_file(m_ctx, m_keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        Log(logDriver, u"Ethernet: cannot load the key '%hs' of IO.Ethernet.TLS.KeyFile (%hs)", m_keyFile.c_str(),
            LibraryError().c_str());
        return E_INVALIDARG;
    }
    // Certificate and key come from separate files, so a mismatched pair is reported here and not
    // at the first connection.
    if (SSL_CTX_check_private_key(m_ctx) != 1) {
        Log(logDriver, u"Ethernet: the key '%hs' does not belong to the certificate '%hs' (%hs)", m_keyFile.c_str(),
            m_certFile.c_str(), LibraryError().c_str());
        return E_INVALIDARG;
    }
    // The password is needed no more once the key is loaded.
    IOWipe(m_password);
    SSL_CTX_set_app_data(m_ctx, this);
    // With no internal store, OnNewSession is the one place that keeps sessions for resumption.
    SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(m_ctx, OnNewSession);
    return S_OK;
}

// index selects the ticket slot of the address. Returns null if there is no context, the index is
// out of range or the set-up fails; the caller keeps fd in every case.
SSL *CTlsClient::NewSession(int fd, int index, const std::string &host)
{
    if (!m_ctx || index < 0 || index >= kAddresses) return nullptr;
    ERR_clear_error();
    SSL *ssl = SSL_new(m_ctx);
    BIO *bio = ssl ? BIO_new(SocketMethod()) : nullptr;
    if (!bio) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    // BIO_NOCLOSE leaves the descriptor to the caller when the session is freed.
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    // Serving as both read and write side, the BIO now belongs to ssl, so the error path below
    // frees ssl alone.
    SSL_set_bio(ssl, bio, bio);
    SSL_set_app_data(ssl, reinterpret_cast<void *>(intptr_t(index)));
    const std::string &name = m_serverName.empty() ? host : m_serverName;
    bool named;
    // An IP address is matched against the certificate's address entries and sends no server name,
    // because that extension carries host names only.
    if (IsIpLiteral(name)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else {
        // A wildcard must fill a whole label: *.example.com can match, w*.example.com cannot.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = SSL_set1_host(ssl, name.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
    }
    if (!named) {
        SSL_free(ssl);
        ERR_clear_error();
        return nullptr;
    }
    // One read takes whatever records have arrived, as recv does for TCP.
    SSL_set_read_ahead(ssl, 1);
    {
        std::lock_guard<std::mutex> lock(m_ticketLock);
        // ssl takes its own reference here; the lock keeps the ticket from being freed before it
        // has done so.
        if (m_ticket[index]) SSL_set_session(ssl, m_ticket[index]);
    }
    SSL_set_connect_state(ssl);
    return ssl;
}

// The next NewSession for this index then starts with a full handshake.
void CTlsClient::ForgetTicket(int index)
{
    if (index < 0 || index >= kAddresses) return;
    std::lock_guard<std::mutex> lock(m_ticketLock);
    if (m_ticket[index]) SSL_SESSION_free(m_ticket[index]);
    m_ticket[index] = nullptr;
}

// Called by the library from within a handshake or, with TLS 1.3, from a later read, since tickets
// follow the handshake there. Returning 1 keeps the session's reference for m_ticket; returning 0
// leaves it with the library.
int CTlsClient::OnNewSession(SSL *ssl, SSL_SESSION *session)
{
    auto *self = static_cast<CTlsClient *>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    int index = int(reinterpret_cast<intptr_t>(SSL_get_app_data(ssl)));
    if (!self || index < 0 || index >= kAddresses) return 0;
    std::lock_guard<std::mutex> lock(self->m_ticketLock);
    if (self->m_ticket[index]) SSL_SESSION_free(self->m_ticket[index]);
    self->m_ticket[index] = session;
    return 1;
}

// Takes the return value of the SSL call just made and has to run on the same thread before
// anything else touches errno or the error queue. Either wait names the poll event to wait for
// before repeating the call, or failed is set with a reason.
TlsResult CTlsClient::Step(SSL *ssl, int rc)
{
    TlsResult r;
    // Saved first, because the library calls below may change errno.
    int saved = errno;
    int e = SSL_get_error(ssl, rc);
    if (e == SSL_ERROR_WANT_READ) {
        r.wait = POLLIN;
        ClearErrors();
        return r;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
        r.wait = POLLOUT;
        ClearErrors();
        return r;
    }
    r.failed = true;
    if (e == SSL_ERROR_ZERO_RETURN) {
        r.closed = true;
        r.reason = "closed by the peer";
        return r;
    }
    // Asked before the error queue, since it names what is wrong with the certificate, where the
    // queue has only a general verification error.
    long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
        r.reason = X509_verify_cert_error_string(verify);
        r.err = EACCES;
        ERR_clear_error();
        return r;
    }
    // Only a peek, so LibraryError can still go through the whole queue.
    unsigned long first = ERR_peek_error();
    if (e == SSL_ERROR_SYSCALL && !first) {
        // With an empty queue errno is the cause; 0 means the stream ended without a TLS close
        // message.
        r.err = saved;
        r.closed = saved == 0;
        r.reason = saved ? strerror(saved) : "closed by the peer";
        return r;
    }
    if (ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        r.closed = true;
        r.reason = "closed by the peer";
        return r;
    }
    r.err = EPROTO;
    r.reason = LibraryError();
    return r;
}

// Returns 1 when done; any other value is meant for Step, and the call is repeated after the wait
// it asks for.
int CTlsClient::Handshake(SSL *ssl)
{
    ClearErrors();
    return SSL_connect(ssl);
}

namespace {

// Translates to the convention of recv: a count, 0 for a closed connection, or -1 with errno set,
// EAGAIN for a wait. result is written only when no bytes came.
ssize_t Received(SSL *ssl, int n, TlsResult &result)
{
    if (n > 0) return n;
    result = CTlsClient::Step(ssl, n);
    if (result.wait) {
        errno = EAGAIN;
        return -1;
    }
    if (result.closed) return 0;
    errno = result.err ? result.err : EPROTO;
    return -1;
}

} // namespace

ssize_t CTlsClient::Read(SSL *ssl, uint8_t *buffer, size_t size, TlsResult &result)
{
    ClearErrors();
    return Received(ssl, SSL_read(ssl, buffer, int(std::min<size_t>(size, INT32_MAX))), result);
}

ssize_t CTlsClient::ReadWaiting(SSL *ssl, uint8_t *buffer, size_t size, TlsResult &result)
{
    t_waitInRead = true;
    ssize_t n = Read(ssl, buffer, size, result);
    // SSL_read may answer from data it already holds without calling SocketRead; the mark would
    // then stay and let a later read on this thread block.
    t_waitInRead = false;
    return n;
}

// Leaves the data for the next Read, but may take records off the socket and so also notices a
// closed connection.
ssize_t CTlsClient::Peek(SSL *ssl, uint8_t *buffer, size_t size, TlsResult &result)
{
    ClearErrors();
    return Received(ssl, SSL_peek(ssl, buffer, int(std::min<size_t>(size, INT32_MAX))), result);
}

bool CTlsClient::IsTls13(SSL *ssl) { return SSL_version(ssl) == TLS1_3_VERSION; }
bool CTlsClient::Resumed(SSL *ssl) { return SSL_session_reused(ssl) == 1; }

// After a wait the call has to be repeated with the same buffer and size, as SSL_write requires.
// The wait may be for reading, so poll for what result names.
int CTlsClient::Write(SSL *ssl, const uint8_t *data, size_t size, TlsResult &result)
{
    ClearErrors();
    int n = SSL_write(ssl, data, int(std::min<size_t>(size, INT32_MAX)));
    if (n > 0) return n;
    result = Step(ssl, n);
    return -1;
}

// Read-ahead can hold bytes that poll on the socket no longer shows, so ask this before waiting.
// True may also mean part of a record, from which Read gets nothing yet.
bool CTlsClient::Pending(SSL *ssl) { return SSL_has_pending(ssl) == 1; }

std::string CTlsClient::Describe(SSL *ssl)
{
    std::string text = SSL_get_version(ssl);
    text += ", ";
    text += SSL_get_cipher_name(ssl);
    if (SSL_session_reused(ssl)) text += ", session resumed";
    return text;
}

void CTlsClient::EndSession(SSL *ssl, bool notify)
{
    if (!ssl) return;
    // Sends the close message once without waiting for the peer's. Before the handshake is
    // finished SSL_shutdown would only fail.
    if (notify && SSL_is_init_finished(ssl)) {
        ERR_clear_error();
        SSL_shutdown(ssl);
    }
    ERR_clear_error();
    SSL_free(ssl);
}
