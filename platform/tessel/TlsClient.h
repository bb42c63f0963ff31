// The client side of Modbus/TCP Security for the Ethernet link: a TLS context
// made once from the IO.Ethernet.TLS.* settings, one session per connection,
// and the resumption tickets of the last connection to each address.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>

#include "tessel.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

// What a TLS operation that did not complete asks for: a wait for the socket
// (POLLIN or POLLOUT), or the end of the session with its reason.
struct TlsResult {
    short wait = 0;
    bool failed = false;
    bool closed = false; // the peer ended the stream
    int err = 0;         // errno-style number for events and statuses
    std::string reason;
};

class CTlsClient {
public:
    static constexpr int kAddresses = 2; // main and backup

    explicit CTlsClient(CConfigData &config);
    ~CTlsClient();
    CTlsClient(const CTlsClient &) = delete;
    CTlsClient &operator=(const CTlsClient &) = delete;

    // Loads the trust anchors, the certificate chain and the key; logs the
    // file and the reason of a failure.
    HRESULT32 Load();

    // A session on the connected socket fd towards address index (host is
    // what the slave's certificate must name unless a server name is set),
    // offering the ticket of the previous connection there. Null when out of
    // memory.
    SSL *NewSession(int fd, int index, const std::string &host);

    // A failed handshake drops the ticket it offered.
    void ForgetTicket(int index);

    // One step of the handshake: 1 done, else Step tells what next.
    static int Handshake(SSL *ssl);
    // What a failed call asks for; a failure's reason is the verify result
    // when the certificate check failed, else the library's error.
    static TlsResult Step(SSL *ssl, int rc);
    // As recv: bytes, 0 at the end of the stream, -1 with errno (EAGAIN:
    // nothing decoded yet; result tells why otherwise).
    static ssize_t Read(SSL *ssl, uint8_t *buffer, size_t size, TlsResult &result);
    // The whole frame as one record, or -1 and result; after a wait the same
    // frame must be written again.
    static int Write(SSL *ssl, const uint8_t *data, size_t size, TlsResult &result);
    // As Read, on a socket the caller made blocking with SO_RCVTIMEO: the
    // first receive of the call waits, bounded by that time-out; the rest
    // do not.
    static ssize_t ReadWaiting(SSL *ssl, uint8_t *buffer, size_t size, TlsResult &result);
    // As Read, leaving the bytes in the session.
    static ssize_t Peek(SSL *ssl, uint8_t *buffer, size_t size, TlsResult &result);
    static bool IsTls13(SSL *ssl);
    static bool Resumed(SSL *ssl);
    // Bytes wait in the session: decoded, or records read ahead that may
    // still lack their end.
    static bool Pending(SSL *ssl);
    // "TLSv1.3, TLS_AES_128_GCM_SHA256" and whether the ticket was taken.
    static std::string Describe(SSL *ssl);
    // Sends close_notify (when notify and it goes out without waiting), then
    // frees the session.
    static void EndSession(SSL *ssl, bool notify);

private:
    static int OnNewSession(SSL *ssl, SSL_SESSION *session);

    std::string m_caFile, m_certFile, m_keyFile, m_password, m_serverName, m_minVersion;
    SSL_CTX *m_ctx = nullptr;
    std::mutex m_ticketLock;
    SSL_SESSION *m_ticket[kAddresses] = {};
};
