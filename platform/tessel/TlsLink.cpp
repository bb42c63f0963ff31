// Modbus/TCP Security: the TCP client's connection inside TLS. The TCP
// client dials and switches as ever; this link shakes hands as the connect's
// last step and replaces only the stream: reads, writes, the drain and the
// close go through the connection's session.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>
#include <vector>

#include "EthernetLinks.h"
#include "TcpClientLink.h"
#include "TlsClient.h"

namespace {

constexpr int kMaxDrainReads = 64;
constexpr int64_t kNsPerMs = 1000000;
// A TLS 1.3 slave refuses our certificate only after our side of the
// handshake is done; its tickets or its alert follow at once.
constexpr int kTls13VerdictMs = 250;
// Some refuse it by closing without an alert, at once or at the first request.
constexpr const char *kClosedAfterHandshake =
    "the slave closed the connection right after the handshake; it may not accept the master's certificate";

int MsLeft(int64_t deadlineNs)
{
    int64_t left = deadlineNs - IOSteadyNs();
    return left <= 0 ? 0 : int(std::min<int64_t>((left + kNsPerMs - 1) / kNsPerMs, INT32_MAX));
}

bool ClosedByPeer(const TlsResult &r) { return r.closed || r.err == ECONNRESET || r.err == EPIPE; }

class CTlsLink final : public CTcpClientLink {
public:
    CTlsLink(CConfigData &config, IIOHost *host) : CTcpClientLink(config, host), m_tls(config) {}

    ~CTlsLink() override
    {
        // Sessions of connections that were never installed (a stop during
        // the connect); the installed one ended with Close.
        for (TlsConnection &c : m_sessions) CTlsClient::EndSession(c.ssl, false);
    }

protected:
    HRESULT32 Load() override { return m_tls.Load(); }
    HRESULT32 Establish(int index, int fd, int64_t deadlineNs) override { return Secure(index, fd, deadlineNs); }
    HRESULT32 SendFrame(const uint8_t *data, size_t size) override;
    ssize_t ReadSome(uint8_t *buffer, size_t size) override { return ReadSecure(buffer, size, false); }
    ssize_t ReadWaiting(uint8_t *buffer, size_t size, uint32_t timeoutMs) override
    {
        if (!WaitInRead(timeoutMs)) return CLinkBase::ReadWaiting(buffer, size, timeoutMs);
        return ReadSecure(buffer, size, true);
    }
    size_t DropPendingInput() override;
    bool InputBuffered() const override
    {
        const TlsConnection *c = Session(m_fd);
        return c && CTlsClient::Pending(c->ssl);
    }
    void CloseConnection(int fd) override;

private:
    struct TlsConnection {
        int fd;
        SSL *ssl;
        int index;    // of the address
        bool broken;  // a fatal error: no close_notify
        bool unheard; // a new TLS 1.3 session that has not yet answered
    };

    // Under m_io.
    TlsConnection *Session(int fd)
    {
        for (TlsConnection &c : m_sessions)
            if (c.fd == fd) return &c;
        return nullptr;
    }
    const TlsConnection *Session(int fd) const { return const_cast<CTlsLink *>(this)->Session(fd); }

    HRESULT32 Secure(int index, int fd, int64_t deadlineNs);
    void ConfirmTls13(SSL *ssl, int fd, int64_t deadlineNs, TlsResult &r);
    bool RefusedSession(TlsConnection *c, const TlsResult &r);
    ssize_t ReadSecure(uint8_t *buffer, size_t size, bool wait);

    CTlsClient m_tls;
    std::vector<TlsConnection> m_sessions;
};

// The handshake on the connected socket, within the connect's deadline.
// A failure leaves one line naming the slave and the reason.
HRESULT32 CTlsLink::Secure(int index, int fd, int64_t deadlineNs)
{
    const EthernetAddress &a = Address(index);
    SSL *ssl = m_tls.NewSession(fd, index, a.host);
    if (!ssl) {
        Notify(kEventConnectFailed, ENOMEM, u"Ethernet: TLS with %hs failed (no session: out of memory)",
               a.name.c_str());
        return E_OUTOFMEMORY;
    }
    TlsResult r;
    bool done = false;
    while (!done) {
        int rc = CTlsClient::Handshake(ssl);
        if (rc == 1) {
            done = true;
            break;
        }
        r = CTlsClient::Step(ssl, rc);
        if (r.failed) break;
        int err = 0;
        if (!WaitReady(fd, r.wait, MsLeft(deadlineNs), &err)) {
            r.failed = true;
            r.err = err;
            char text[64];
            std::snprintf(text, sizeof text, "no handshake within %u ms", m_timeoutMs);
            r.reason = err == ETIMEDOUT ? text : strerror(err);
            break;
        }
    }
    if (done) ConfirmTls13(ssl, fd, deadlineNs, r);
    if (r.failed) {
        m_tls.ForgetTicket(index);
        CTlsClient::EndSession(ssl, false);
        if (Stopping()) return E_FAIL;
        int err = r.err ? r.err : EPROTO;
        Notify(kEventConnectFailed, err, u"Ethernet: TLS handshake with %hs failed (%hs)", a.name.c_str(),
               r.reason.c_str());
        return StatusFromErrno(err);
    }
    if (LogEnabled(logDriver))
        Log(logDriver, u"Ethernet: TLS with %hs (%hs)", a.name.c_str(), CTlsClient::Describe(ssl).c_str());
    std::lock_guard<std::recursive_mutex> lock(m_io);
    try {
        m_sessions.push_back({fd, ssl, index, false, CTlsClient::IsTls13(ssl) && !CTlsClient::Resumed(ssl)});
    } catch (...) {
        CTlsClient::EndSession(ssl, false);
        Notify(kEventConnectFailed, ENOMEM, u"Ethernet: TLS with %hs failed (out of memory)", a.name.c_str());
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Waits briefly for what a TLS 1.3 slave sends after the handshake: its
// tickets, or the alert that it refuses our certificate.
void CTlsLink::ConfirmTls13(SSL *ssl, int fd, int64_t deadlineNs, TlsResult &r)
{
    if (!CTlsClient::IsTls13(ssl) || CTlsClient::Resumed(ssl)) return;
    int err = 0;
    if (!WaitReady(fd, POLLIN, std::min(MsLeft(deadlineNs), kTls13VerdictMs), &err)) return;
    uint8_t byte;
    TlsResult peek;
    if (CTlsClient::Peek(ssl, &byte, 1, peek) > 0 || !peek.failed) return;
    r = peek;
    if (ClosedByPeer(peek)) {
        r.err = ECONNRESET;
        r.reason = kClosedAfterHandshake;
    }
}

// Under m_io: a new TLS 1.3 session that the slave ended before its first
// answer was refused (our certificate, most likely), not lost.
bool CTlsLink::RefusedSession(TlsConnection *c, const TlsResult &r)
{
    if (!c->unheard || !ClosedByPeer(r)) return false;
    int index = c->index;
    m_tls.ForgetTicket(index);
    c->broken = true;
    Notify(kEventConnectFailed, ECONNRESET, u"Ethernet: TLS handshake with %hs failed (%hs)",
           Address(index).name.c_str(), kClosedAfterHandshake);
    ConnectionRefused();
    return true;
}

// Under m_io; wait: the socket is blocking, and this read may wait.
ssize_t CTlsLink::ReadSecure(uint8_t *buffer, size_t size, bool wait)
{
    TlsConnection *c = Session(m_fd);
    if (!c) {
        errno = EBADF;
        return -1;
    }
    TlsResult r;
    ssize_t n = wait ? CTlsClient::ReadWaiting(c->ssl, buffer, size, r) : CTlsClient::Read(c->ssl, buffer, size, r);
    if (n > 0) c->unheard = false;
    if (n <= 0 && r.failed && RefusedSession(c, r)) return 0;
    if (n < 0 && r.failed) {
        int err = errno;
        c->broken = true;
        Log(logDriver, u"%hs: TLS receive failed (%hs)", PeerName(), r.reason.c_str());
        errno = err;
    }
    return n;
}

HRESULT32 CTlsLink::SendFrame(const uint8_t *data, size_t size)
{
    TlsConnection *c = Session(m_fd);
    if (!c) {
        LinkLost(EBADF);
        return E_FAIL;
    }
    // The clock is read only when the record does not go out at once.
    int64_t deadline = 0;
    for (;;) {
        TlsResult r;
        if (CTlsClient::Write(c->ssl, data, size, r) > 0) return S_OK;
        int err = 0;
        if (r.wait && !deadline) deadline = Now() + int64_t(m_timeoutMs) * kNsPerMs;
        if (r.wait && WaitReady(m_fd, r.wait, MsLeft(deadline), &err)) continue;
        if (!r.wait && RefusedSession(c, r)) return E_FAIL;
        // A record half sent cannot be taken back: the connection ends.
        if (!r.wait) err = r.err ? r.err : EPROTO;
        c->broken = true;
        Log(logDriver, u"%hs: TLS send failed (%hs)", PeerName(), r.wait ? strerror(err) : r.reason.c_str());
        LinkLost(err);
        return E_FAIL;
    }
}

// The bytes the session decoded count as dropped, as the kernel's would.
size_t CTlsLink::DropPendingInput()
{
    uint8_t scratch[512];
    size_t dropped = 0;
    TlsConnection *c = Session(m_fd);
    for (int i = 0; c && i < kMaxDrainReads; ++i) {
        TlsResult r;
        const ssize_t n = CTlsClient::Read(c->ssl, scratch, sizeof scratch, r);
        if (n <= 0) break;
        dropped += size_t(n);
    }
    return dropped;
}

void CTlsLink::CloseConnection(int fd)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_io);
        for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it) {
            if (it->fd != fd) continue;
            CTlsClient::EndSession(it->ssl, !it->broken);
            m_sessions.erase(it);
            break;
        }
    }
    close(fd);
}

} // namespace

HRESULT32 CreateTlsLink(CConfigData &config, IIOHost *host, IIOInterface **out)
{
    return CreateLink<CTlsLink>(config, host, out);
}
