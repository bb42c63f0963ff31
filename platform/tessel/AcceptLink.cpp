// The Ethernet link that listens and takes the slave's TCP connection
// ("IO.Ethernet.AcceptConnection"); a newer connection replaces the current
// one, and a lost one is not re-made: the link listens again.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "EthernetAddress.h"
#include "EthernetLinks.h"
#include "LinkBase.h"

namespace {

// Connections the kernel may hold until OnExtraReadable accepts them.
constexpr int kListenBacklog = 4;

// A dual-stack socket reports an IPv4 peer as "::ffff:" followed by the dotted address. Cutting
// those 7 characters gives the plain IPv4 text; requiring a dot leaves other IPv6 addresses whole.
std::string Unmapped(const char *numeric)
{
    std::string s(numeric);
    return s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos ? s.substr(7) : s;
}

// Start fixes the list of admitted peers, opens the listening socket and hands it to the base
// class's worker. OnExtraReadable then takes each new connection, checks the peer against that
// list and passes the socket on to InstallConnection.
class CAcceptLink final : public CLinkBase {
public:
    CAcceptLink(CConfigData &config, IIOHost *host)
        : CLinkBase(config, host, kSourceEthernet), m_addresses(ReadEthernetAddresses(config))
    {
        m_listenPort = config.GetUInt(u"IO.Ethernet.ListenPort", 502);
        m_suppressEcho = config.GetInt(u"IO.Ethernet.SupressEcho", 0) != 0;
        m_writeCall = "send";
        m_recoverOnLoss = false;
        // Gives PeerName a usable text until the first connection puts the peer's address here.
        std::snprintf(m_peer, sizeof m_peer, "Ethernet port %u", m_listenPort);
    }

    // The port is checked first because Listen narrows it to 16 bits. Peer names are resolved
    // once, before the worker runs, so a later change in name resolution has no effect on the
    // running link.
    HRESULT32 Start()
    {
        if (!ValidPort(m_listenPort)) return BadPort(m_listenPort);
        ResolveAllowedPeers();
        int fd = -1;
        HRESULT32 hr = Listen(&fd);
        if (Failed(hr)) return hr;
        // Set before the worker starts, so that it cannot overwrite a state the worker reports.
        SetState(kLinkListening);
        return StartWorker(false, fd);
    }

protected:
    // Never asked for: nothing schedules an attempt on a link that is not re-made.
    HRESULT32 OpenLink(int *) override { return E_FAIL; }
    HRESULT32 SendFrame(const uint8_t *data, size_t size) override { return WriteAll(data, size); }
    ssize_t WriteSome(const uint8_t *data, size_t size) override { return SendSome(m_fd, data, size); }
    ssize_t ReadSome(uint8_t *buffer, size_t size) override { return recv(m_fd, buffer, size, MSG_DONTWAIT); }
    size_t DropPendingInput() override { return DrainSocket(m_fd); }
    const char *PeerName() const override { return m_peer; }
    void OnExtraReadable(int listenFd) override;

private:
    void ResolveAllowedPeers();
    bool PeerAllowed(const std::string &peer) const;
    HRESULT32 Listen(int *out);

    EthernetAddresses m_addresses;
    uint32_t m_listenPort = 0;
    // ResolveAllowedPeers replaces this default before the socket listens.
    bool m_anyPeer = true;
    std::vector<std::string> m_allowed;
    // Room for a numeric host, a colon, a port and the closing zero.
    char m_peer[INET6_ADDRSTRLEN + NI_MAXSERV + 2];
};

void CAcceptLink::OnExtraReadable(int listenFd)
{
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // On Linux an accepted socket does not inherit the listener's non-blocking flag, so both flags
    // are asked for again here.
    int fd = accept4(listenFd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        // These errors mean that no connection is waiting any more or that the call was
        // interrupted; the listening socket stays usable, so they are not logged.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
            Log(logDriver, u"Ethernet: accept on port %u failed (%hs)", m_listenPort, strerror(errno));
        return;
    }
    // Numeric output avoids a reverse name lookup, which could block the caller. If the conversion
    // fails, the "?" matches no allowed address, and the peer gets in only when any peer is
    // admitted.
    char host[INET6_ADDRSTRLEN] = "?", port[NI_MAXSERV] = "?";
    getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, port, sizeof port,
                NI_NUMERICHOST | NI_NUMERICSERV);
    std::string peer = Unmapped(host);
    // Checked before InstallConnection, so that a refused peer does not displace the connection in
    // use.
    if (!PeerAllowed(peer)) {
        // Only the configured slave may feed us values.
        Log(logDriver, u"Ethernet: refused a connection from %hs:%hs (not the slave address of IO.Ethernet.MainIP)",
            peer.c_str(), port);
        close(fd);
        return;
    }
    // Turns off Nagle's algorithm, so small frames go out without waiting for earlier data to be
    // acknowledged.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    {
        // The name is rewritten in place; under m_io, another holder of the lock cannot see it
        // half changed. The scope ends before the connection is installed.
        std::lock_guard<std::recursive_mutex> lock(m_io);
        std::snprintf(m_peer, sizeof m_peer, "%s:%s", host, port);
    }
    InstallConnection(fd, false);
    Notify(kEventConnected, 0, u"Ethernet: accepted connection from %hs:%hs", host, port);
}

// Takes connections only from the addresses of "IO.Ethernet.MainIP" (and the
// backup's, when enabled); an empty address, "*", "0.0.0.0" or "::" admits
// any peer.
void CAcceptLink::ResolveAllowedPeers()
{
    // Starts from admitting nobody: if no configured name resolves and none is a wildcard, each
    // peer is refused.
    m_anyPeer = false;
    m_allowed.clear();
    for (int i = 0; i < m_addresses.Count(); ++i) {
        const std::string &h = m_addresses.addr[i].host;
        if (h.empty() || h == "*" || h == "0.0.0.0" || h == "::") {
            m_anyPeer = true;
            continue;
        }
        addrinfo hints{}, *res = nullptr;
        // Naming one socket type keeps getaddrinfo from listing the same address once per type.
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0) {
            // Not fatal to Start: the other configured address may still resolve and be admitted.
            Log(logDriver, u"Ethernet: cannot resolve '%hs'; no connection from it will be accepted", h.c_str());
            continue;
        }
        // A name can stand for several addresses, and a connection from each of them is admitted.
        for (addrinfo *a = res; a; a = a->ai_next) {
            char numeric[INET6_ADDRSTRLEN];
            if (getnameinfo(a->ai_addr, a->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) == 0)
                m_allowed.push_back(Unmapped(numeric));
        }
        freeaddrinfo(res);
    }
}

// Plain text comparison is enough because both sides come from getnameinfo in numeric form and
// pass through Unmapped.
bool CAcceptLink::PeerAllowed(const std::string &peer) const
{
    if (m_anyPeer) return true;
    for (const std::string &a : m_allowed)
        if (a == peer) return true;
    return false;
}

// Tries one IPv6 socket that also takes IPv4, then falls back to IPv4 alone. On S_OK the caller
// owns the socket in *out; on failure nothing stays open and *out is unchanged.
HRESULT32 CAcceptLink::Listen(int *out)
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1, zero = 0;
    int err = 0;
    if (fd >= 0) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(uint16_t(m_listenPort));
        // Lets the port be bound again after a restart while old connections linger in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The system default may limit an IPv6 socket to IPv6; zero makes it accept IPv4 peers
        // too.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
            // Saved before close, which may change errno.
            err = errno;
            close(fd);
            fd = -1;
        }
    }
    // If the IPv6 socket could not be created, err is still 0 and the fallback runs. A port
    // already in use is not a lack of IPv6, so that error goes straight to the report below.
    if (fd < 0 && err != EADDRINUSE) {
        // No IPv6 on this host: all IPv4 addresses.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(uint16_t(m_listenPort));
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
                err = errno;
                close(fd);
                fd = -1;
            }
        } else {
            err = errno;
        }
    }
    if (fd >= 0 && listen(fd, kListenBacklog) < 0) {
        err = errno;
        close(fd);
        fd = -1;
    }
    // err holds the failure of the last attempt made, which is both logged and turned into the
    // status.
    if (fd < 0) {
        Log(logDriver, u"Ethernet: cannot listen on port %u (%hs)", m_listenPort, strerror(err));
        return StatusFromErrno(err);
    }
    *out = fd;
    return S_OK;
}

} // namespace

HRESULT32 CreateAcceptLink(CConfigData &config, IIOHost *host, IIOInterface **out)
{
    return CreateLink<CAcceptLink>(config, host, out);
}
