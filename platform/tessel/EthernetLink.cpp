// The Ethernet physical layer: TCP client with a backup address, the same
// inside TLS, connected UDP, or a listening socket that takes the slave's
// connection.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "PhysicalLayers.h"
#include "LinkBase.h"
#include "TlsClient.h"

namespace {

// Bounds one DropPendingInput call, so that a slave which keeps sending cannot hold it in the
// loop: with its 512-byte scratch buffer, at most 64 * 512 = 32768 bytes go per call.
constexpr int kMaxDrainReads = 64;
constexpr int kListenBacklog = 4;
constexpr int64_t kNsPerMs = 1000000;
// A TLS 1.3 slave refuses our certificate only after our side of the
// handshake is done; its tickets or its alert follow at once.
constexpr int kTls13VerdictMs = 250;
// Some refuse it by closing without an alert, at once or at the first request.
constexpr const char *kClosedAfterHandshake =
    "the slave closed the connection right after the handshake; it may not accept the master's certificate";

// One configured slave address; slot 0 of m_addr is the main one, slot 1 the backup. localPort
// counts only while localEnable is set, and name is built once by the constructor.
struct EthernetAddress {
    std::string host;
    uint32_t port = 0;
    bool localEnable = false;
    uint32_t localPort = 0;
    std::string name; // host:port, for log lines
};

std::string Utf8Param(CConfigData &config, const char16_t *key, const char16_t *def)
{
    std::u16string v;
    config.GetStr(key, v, def);
    return IOToUtf8(v);
}

// Checks the full 32-bit value from the configuration, because the later uint16_t casts would
// silently wrap: 65538 would become port 2.
bool ValidPort(uint32_t port) { return port > 0 && port <= 65535; }

// The Internet checksum: a ones' complement sum of big-endian 16-bit words, where an odd last byte
// counts as the high half of a word. Carries are folded back in before the inversion: 0xFFFF +
// 0x0002 gives 0x10001, folds to 0x0002 and returns 0xFFFD. The checksum field inside the data
// must be zero during the call.
uint16_t IcmpChecksum(const uint8_t *data, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
    if (size & 1) sum += uint32_t(data[size - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// One class for four kinds of link; m_udp, m_accept and a non-null m_tls choose the branch in each
// method. Client links get their descriptor through OpenLink, ConnectTo and Connect, plus Secure
// for TLS. An accepting link gets it in OnExtraReadable instead, and has no address selection.
class CEthernetLink : public CLinkBase {
public:
    // Only reads the configuration. Ports, hosts and the transport name are checked in Start,
    // which has a status to return.
    CEthernetLink(CConfigData &config, IIOHost *host) : CLinkBase(config, host, kSourceEthernet)
    {
        m_addr[0].host = Utf8Param(config, u"IO.Ethernet.MainIP", u"");
        m_addr[0].port = config.GetUInt(u"IO.Ethernet.MainPort", 502);
        m_addr[0].localEnable = config.GetInt(u"IO.Ethernet.MainLocalPortEnable", 0) != 0;
        m_addr[0].localPort = config.GetUInt(u"IO.Ethernet.MainLocalPort", 0);
        m_backup = config.GetInt(u"IO.Ethernet.BackupEnable", 0) != 0;
        m_addr[1].host = Utf8Param(config, u"IO.Ethernet.BackupIP", u"");
        m_addr[1].port = config.GetUInt(u"IO.Ethernet.BackupPort", 0);
        // A backup port left at 0 follows the main port, so with main port 502 the backup is also
        // tried on 502.
        if (m_addr[1].port == 0) m_addr[1].port = m_addr[0].port;
        m_addr[1].localEnable = config.GetInt(u"IO.Ethernet.BackupLocalPortEnable", 0) != 0;
        m_addr[1].localPort = config.GetUInt(u"IO.Ethernet.BackupLocalPort", 0);
        // An IPv6 host holds colons itself, so it is put in brackets to keep the port readable:
        // "::1" with port 502 becomes "[::1]:502".
        for (auto &a : m_addr)
            a.name =
                (a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
        m_ping = config.GetInt(u"IO.Ethernet.PingEnable", 0) != 0;
        m_pingTimeoutMs = config.GetUInt(u"IO.Ethernet.PingTimeoutMs", 1000);
        m_pingTries = config.GetUInt(u"IO.Ethernet.PingTries", 1);
        m_transport = Utf8Param(config, u"IO.Ethernet.Transport", u"TCP");
        // The pointer doubles as the TLS switch: later code tests m_tls and does not compare the
        // transport name again.
        if (IOCompareNoCase(IOFromUtf8(m_transport), u"TLS") == 0) m_tls = std::make_unique<CTlsClient>(config);
        m_accept = config.GetInt(u"IO.Ethernet.AcceptConnection", 0) != 0;
        m_listenPort = config.GetUInt(u"IO.Ethernet.ListenPort", 502);
        m_suppressEcho = config.GetInt(u"IO.Ethernet.SupressEcho", 0) != 0;
        // PeerName hands out m_peer in accept mode, so it needs a text before the first slave has
        // connected.
        std::snprintf(m_peer, sizeof m_peer, "Ethernet port %u", m_listenPort);
    }

    ~CEthernetLink() override
    {
        // Sessions of connections that were never installed (a stop during
        // the connect); the installed one ended with Close.
        for (TlsConnection &c : m_sessions) CTlsClient::EndSession(c.ssl, false);
    }

    // Checks the settings, then starts the worker: with a listening socket in accept mode,
    // otherwise with none, so that the connection is made through OpenLink. Bad settings, a port
    // that cannot be opened and a failed TLS load therefore come back as the result of Start
    // itself.
    HRESULT32 Start()
    {
        if (m_transport.empty() || IOCompareNoCase(IOFromUtf8(m_transport), u"TCP") == 0) {
            m_udp = false;
        } else if (m_tls) {
            m_udp = false;
        } else if (IOCompareNoCase(IOFromUtf8(m_transport), u"UDP") == 0) {
            m_udp = true;
        } else {
            Log(logDriver, u"Ethernet: unknown transport '%hs'", m_transport.c_str());
            return E_INVALIDARG;
        }
        if (m_accept) {
            if (m_udp || m_tls) {
                Log(logDriver, u"Ethernet: accepting a connection needs the TCP transport");
                return E_INVALIDARG;
            }
            if (!ValidPort(m_listenPort)) return BadPort(m_listenPort);
            // Done before Listen, so the list is complete before a connection can be taken. Names
            // are resolved this once; a slave whose address changes afterwards is refused until
            // Start runs again.
            ResolveAllowedPeers();
            int fd = -1;
            HRESULT32 hr = Listen(&fd);
            if (Failed(hr)) return hr;
            m_recoverOnLoss = false;
            SetState(kLinkListening);
            return StartWorker(false, fd);
        }
        // The backup's fields are checked only when the backup is enabled, so leftovers in an
        // unused backup section do not prevent the start.
        for (int i = 0; i < (m_backup ? 2 : 1); ++i) {
            if (m_addr[i].host.empty()) {
                Log(logDriver, u"Ethernet: no address in %s", i ? u"IO.Ethernet.BackupIP" : u"IO.Ethernet.MainIP");
                return E_INVALIDARG;
            }
            if (!ValidPort(m_addr[i].port)) return BadPort(m_addr[i].port);
            if (m_addr[i].localEnable && !ValidPort(m_addr[i].localPort)) return BadPort(m_addr[i].localPort);
        }
        if (m_tls) {
            HRESULT32 hr = m_tls->Load();
            if (Failed(hr)) return hr;
        }
        m_idleCloses = !m_udp;
        return StartWorker(true);
    }

protected:
    // Tries the selected address and then, with a backup enabled, the other one (1 - 0 = 1, 1 - 1
    // = 0). The selection moves only after the other address has connected, so when both fail the
    // next attempt begins with the same address again.
    HRESULT32 OpenLink(int *fd) override
    {
        int selected = m_selected.load();
        if (Succeeded(ConnectTo(selected, fd))) return S_OK;
        if (!m_backup || Stopping()) return E_FAIL;
        int other = 1 - selected;
        if (Failed(ConnectTo(other, fd))) return E_FAIL;
        Select(other);
        return S_OK;
    }

    // After a loss the other address becomes the selected one, so the next OpenLink begins there
    // and comes back to the lost address only if that fails. Returns whether the address was
    // switched.
    bool OnLinkLost() override
    {
        if (!m_backup) return false;
        Select(1 - m_selected.load());
        return true;
    }

    // Sends the whole frame or fails. A stream socket may take only part of it: if 8 of 12 bytes
    // go out, done becomes 8 and the next round offers the last 4.
    HRESULT32 SendFrame(const uint8_t *data, size_t size) override
    {
        if (m_tls) return SendSecure(data, size);
        size_t done = 0;
        while (done < size) {
            // Without MSG_NOSIGNAL a connection closed by the peer would raise SIGPIPE, which ends
            // the process by default, instead of returning EPIPE. MSG_DONTWAIT makes a full send
            // buffer show up as EAGAIN even after ReadWaiting has made the socket blocking, so the
            // wait below keeps its time limit.
            ssize_t n = send(m_fd, data + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0) {
                done += size_t(n);
                continue;
            }
            int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                // The time-out is unsigned and the wait takes an int; without the clamp a value
                // above INT32_MAX would turn negative.
                if (WaitReady(m_fd, POLLOUT, int(std::min<uint32_t>(m_timeoutMs, INT32_MAX)), &err)) continue;
            } else if (!(m_udp && err == ECONNREFUSED)) {
                // ECONNREFUSED on connected UDP does not come here: it reports an ICMP "port
                // unreachable" for a datagram while the socket stays usable, so only this frame
                // fails and the link is kept.
                LinkLost(err);
                return E_FAIL;
            }
            Log(logDriver, u"%hs: send failed (%hs)", PeerName(), strerror(err));
            return E_FAIL;
        }
        return S_OK;
    }

    ssize_t ReadSome(uint8_t *buffer, size_t size) override
    {
        if (!m_tls) return recv(m_fd, buffer, size, MSG_DONTWAIT);
        return ReadSecure(buffer, size, false);
    }

    // A TCP connection of ours, plain or inside TLS, waits in a blocking
    // receive bounded by SO_RCVTIMEO; every other use of the socket passes
    // MSG_DONTWAIT.
    ssize_t ReadWaiting(uint8_t *buffer, size_t size, uint32_t timeoutMs) override
    {
        if (m_udp || m_accept) return CLinkBase::ReadWaiting(buffer, size, timeoutMs);
        // The set-up is remembered by descriptor and time-out, so repeated reads with the same
        // time-out cost no extra system calls. A time-out of 1500 ms becomes 1 s and 500000 us.
        if (m_waitingFd != m_fd || m_waitingMs != timeoutMs) {
            timeval tv{};
            tv.tv_sec = static_cast<time_t>(timeoutMs / 1000);
            tv.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000 * 1000);
            int flags = fcntl(m_fd, F_GETFL);
            if (flags < 0 || fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ||
                setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
                // Keeps a half-finished set-up from passing for a complete one: the next call
                // finds no match and tries again.
                m_waitingFd = -1;
                return CLinkBase::ReadWaiting(buffer, size, timeoutMs);
            }
            m_waitingFd = m_fd;
            m_waitingMs = timeoutMs;
        }
        if (m_tls) return ReadSecure(buffer, size, true);
        // With no flags this blocks until data, end of stream or SO_RCVTIMEO; the time-out shows
        // up as -1 with EAGAIN, just as an empty non-blocking socket does.
        return recv(m_fd, buffer, size, 0);
    }

    // Reads and throws away what has already arrived, and returns the number of bytes. The loop
    // ends at the first read that yields nothing, whether the input is empty, closed or failed;
    // the reason is not reported from here.
    size_t DropPendingInput() override
    {
        uint8_t scratch[512];
        size_t dropped = 0;
        if (m_tls) {
            TlsConnection *c = Session(m_fd);
            for (int i = 0; c && i < kMaxDrainReads; ++i) {
                TlsResult r;
                const ssize_t n = CTlsClient::Read(c->ssl, scratch, sizeof scratch, r);
                if (n <= 0) break;
                dropped += size_t(n);
            }
            return dropped;
        }
        for (int i = 0; i < kMaxDrainReads; ++i) {
            const ssize_t n = recv(m_fd, scratch, sizeof scratch, MSG_DONTWAIT);
            if (n <= 0) break;
            dropped += size_t(n);
        }
        return dropped;
    }

    // A TLS record is decrypted as a whole, so when a 20-byte record is read 8 bytes at a time, 12
    // remain in memory after the first read. Polling the descriptor does not show them, which is
    // why they need a query of their own.
    bool InputBuffered() const override
    {
        if (!m_tls) return false;
        const TlsConnection *c = Session(m_fd);
        return c && CTlsClient::Pending(c->ssl);
    }

    // Ends the TLS session, if one belongs to fd, and then closes the descriptor. The order
    // matters: close_notify needs the open socket, and the entry must be gone before the system
    // can give the same number to a new connection, or Session would find the old one.
    void CloseConnection(int fd) override
    {
        if (m_tls) {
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

    // The receiving side of the rule in SendFrame: a refusal reported on a UDP socket does not end
    // the link, since the slave may answer a later request.
    bool IsTransientError(int err) const override
    {
        return CLinkBase::IsTransientError(err) || (m_udp && err == ECONNREFUSED);
    }

    // A read of zero bytes means end of stream on TCP, but on UDP it is just an empty datagram.
    bool EmptyReadEndsLink() const override { return !m_udp; }

    // Tag 4.0 reads the selected address, 0 for main and 1 for backup. In accept mode there is
    // nothing to select, so the tag does not exist there.
    HRESULT32 ReadOwnTag(int16_t n3, uint16_t n4, HVALUE value) override
    {
        if (n3 != 4 || n4 != 0 || m_accept) return E_NOTIMPL;
        if (!value) return E_POINTER;
        return hvSetI32(value, m_selected.load()) ? S_OK : E_FAIL;
    }

    // Tag 4.0 selects the address given by value; tag 4.1 changes to the other one and ignores the
    // value. With main selected and no backup enabled, writing 4.1 gives target 1 and is refused.
    HRESULT32 WriteOwnTag(int16_t n3, uint16_t n4, HVALUE value) override
    {
        if (n3 != 4 || n4 > 1 || m_accept) return E_NOTIMPL;
        int target = 1 - m_selected.load();
        if (n4 == 0) {
            // Starting at -1 puts the variable outside the accepted range until a number has been
            // read into it.
            int32_t v = -1;
            if (!value || !hvGetI32(value, &v) || v < 0 || v > 1) {
                Log(logDriver, u"Ethernet: IO.Ethernet.IPSelect takes 0 (main) or 1 (backup)");
                return E_INVALIDARG;
            }
            target = v;
        }
        if (target == 1 && !m_backup) {
            Log(logDriver, u"Ethernet: no backup address enabled");
            return E_FAIL;
        }
        // Writing the address already in use raises no switch event but still asks for a
        // reconnect, so the tag can also be used to renew a connection.
        if (target != m_selected.load()) Select(target);
        ReconnectNow();
        return S_OK;
    }

    // Takes one waiting connection from the listening socket, checks who it is and only then
    // installs it. A refused peer is closed before it can touch the connection in use.
    void OnExtraReadable(int listenFd) override
    {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = accept4(listenFd, reinterpret_cast<sockaddr *>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // These errors are normal on a non-blocking listener: the connection may have gone
            // between the wake-up and accept4, or a signal came in. Only other failures are
            // logged.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
                Log(logDriver, u"Ethernet: accept on port %u failed (%hs)", m_listenPort, strerror(errno));
            return;
        }
        char host[INET6_ADDRSTRLEN] = "?", port[NI_MAXSERV] = "?";
        getnameinfo(reinterpret_cast<sockaddr *>(&ss), len, host, sizeof host, port, sizeof port,
                    NI_NUMERICHOST | NI_NUMERICSERV);
        std::string peer = Unmapped(host);
        if (!PeerAllowed(peer)) {
            // Only the configured slave may feed us values.
            Log(logDriver, u"Ethernet: refused a connection from %hs:%hs (not the slave address of IO.Ethernet.MainIP)",
                peer.c_str(), port);
            close(fd);
            return;
        }
        // Requests are small, and without TCP_NODELAY one could be held back until earlier data
        // has been acknowledged.
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        {
            // PeerName returns a pointer straight into m_peer, so the text is rewritten under the
            // lock. It is done before InstallConnection so that log lines about the new connection
            // already carry its name.
            std::lock_guard<std::recursive_mutex> lock(m_io);
            std::snprintf(m_peer, sizeof m_peer, "%s:%s", host, port);
        }
        InstallConnection(fd, false);
        Notify(kEventConnected, 0, u"Ethernet: accepted connection from %hs:%hs", host, port);
    }

    // The pointer stays valid without a copy: the names in m_addr do not change after
    // construction, and m_peer is a fixed buffer.
    const char *PeerName() const override { return m_accept ? m_peer : m_addr[m_selected.load()].name.c_str(); }

    // Accept mode takes connections only from the addresses of
    // "IO.Ethernet.MainIP" (and the backup's, when enabled); an empty address,
    // "*", "0.0.0.0" or "::" admits any peer.
    void ResolveAllowedPeers()
    {
        m_anyPeer = false;
        m_allowed.clear();
        for (int i = 0; i < (m_backup ? 2 : 1); ++i) {
            const std::string &h = m_addr[i].host;
            if (h.empty() || h == "*" || h == "0.0.0.0" || h == "::") {
                m_anyPeer = true;
                continue;
            }
            // Giving a socket type keeps getaddrinfo from listing the same address once for each
            // type.
            addrinfo hints{}, *res = nullptr;
            hints.ai_socktype = SOCK_STREAM;
            if (getaddrinfo(h.c_str(), nullptr, &hints, &res) != 0) {
                // A name that cannot be resolved never widens access: if none resolves, m_anyPeer
                // stays false, m_allowed stays empty and every peer is refused.
                Log(logDriver, u"Ethernet: cannot resolve '%hs'; no connection from it will be accepted", h.c_str());
                continue;
            }
            for (addrinfo *a = res; a; a = a->ai_next) {
                char numeric[INET6_ADDRSTRLEN];
                // OnExtraReadable forms the peer's text in the same way, numeric output followed
                // by Unmapped, and this is what lets PeerAllowed compare plain strings. Change
                // both places together.
                if (getnameinfo(a->ai_addr, a->ai_addrlen, numeric, sizeof numeric, nullptr, 0, NI_NUMERICHOST) == 0)
                    m_allowed.push_back(Unmapped(numeric));
            }
            freeaddrinfo(res);
        }
    }

    // The dual-stack listener reports an IPv4 peer as "::ffff:a.b.c.d"; dropping those 7
    // characters leaves "a.b.c.d", the form an IPv4 setting resolves to. The test for a dot leaves
    // a mapped address in pure hexadecimal form as it is.
    static std::string Unmapped(const char *numeric)
    {
        std::string s(numeric);
        return s.rfind("::ffff:", 0) == 0 && s.find('.') != std::string::npos ? s.substr(7) : s;
    }

    // Only the host is compared; the slave may connect from any source port.
    bool PeerAllowed(const std::string &peer) const
    {
        if (m_anyPeer) return true;
        for (const std::string &a : m_allowed)
            if (a == peer) return true;
        return false;
    }

private:
    HRESULT32 BadPort(uint32_t port)
    {
        Log(logDriver, u"Ethernet: port %u is not valid", port);
        return E_INVALIDARG;
    }

    // Stores the index before the event goes out, so a listener that asks for the peer name
    // already gets the new one. The current connection is not touched here; WriteOwnTag asks for
    // the reconnect itself.
    void Select(int index)
    {
        m_selected.store(index);
        Notify(kEventSwitched, index, u"Ethernet: switched to the %hs address %hs", index ? "backup" : "main",
               m_addr[index].name.c_str());
    }

    HRESULT32 Listen(int *out)
    {
        int fd = socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1, zero = 0;
        int err = 0;
        if (fd >= 0) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(uint16_t(m_listenPort));
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            // With V6ONLY off, one IPv6 socket also takes IPv4 connections, whatever the system
            // default is.
            setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
                err = errno;
                close(fd);
                fd = -1;
            }
        }
        // A port already in use is final and is reported. Any other failure, of socket() as well
        // as bind(), leads to the IPv4 attempt; err is still 0 if socket() itself failed.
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
        if (fd < 0) {
            Log(logDriver, u"Ethernet: cannot listen on port %u (%hs)", m_listenPort, strerror(err));
            return StatusFromErrno(err);
        }
        *out = fd;
        return S_OK;
    }

    // Resolves the host and tries its addresses in order until one connects. *out is set only
    // together with S_OK and the descriptor then belongs to the caller; on every failure path it
    // has been closed.
    HRESULT32 ConnectTo(int index, int *out)
    {
        const EthernetAddress &a = m_addr[index];
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = m_udp ? SOCK_DGRAM : SOCK_STREAM;
        char port[8];
        std::snprintf(port, sizeof port, "%u", a.port);
        addrinfo *list = nullptr;
        int rc = getaddrinfo(a.host.c_str(), port, &hints, &list);
        if (rc != 0) {
            Notify(kEventConnectFailed, rc, u"Ethernet: cannot resolve %hs (%hs)", a.host.c_str(), gai_strerror(rc));
            return E_FAIL;
        }
        int err = 0;
        // Holds the outcome of the last address tried and so picks the message. If the first
        // address fails the reachability check and the second refuses the connection, the refusal
        // is reported; in the opposite order, the failed check is.
        bool unreachable = false;
        for (addrinfo *ai = list; ai && !Stopping(); ai = ai->ai_next) {
            if (m_ping && !Reachable(ai)) {
                unreachable = true;
                continue;
            }
            // Taken before Connect, so the TCP connect and the TLS handshake share one time-out:
            // of 1000 ms, a connect that takes 300 leaves 700 for the handshake.
            int64_t deadline = Now() + int64_t(m_timeoutMs) * kNsPerMs;
            int fd = Connect(ai, a, &err);
            if (fd >= 0 && m_tls) {
                // No other address of the name is tried: the slave was reached.
                freeaddrinfo(list);
                HRESULT32 hr = Secure(index, fd, deadline);
                if (Failed(hr)) {
                    close(fd);
                    return hr;
                }
                *out = fd;
                return S_OK;
            }
            if (fd >= 0) {
                freeaddrinfo(list);
                *out = fd;
                return S_OK;
            }
            unreachable = false;
        }
        freeaddrinfo(list);
        // A stop during the attempt is no connection failure, so no event is raised for it.
        if (Stopping()) return E_FAIL;
        if (unreachable)
            Notify(kEventConnectFailed, EHOSTUNREACH, u"Ethernet: %hs did not answer %u reachability checks",
                   a.name.c_str(), m_pingTries ? m_pingTries : 1);
        else
            Notify(kEventConnectFailed, err, u"Ethernet: connect to %hs failed (%hs)", a.name.c_str(), strerror(err));
        return StatusFromErrno(unreachable ? EHOSTUNREACH : err);
    }

    // Returns a connected non-blocking descriptor, or -1 with the reason in *err and the socket
    // closed.
    int Connect(const addrinfo *ai, const EthernetAddress &a, int *err)
    {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            *err = errno;
            return -1;
        }
        // The new socket is non-blocking again. If ReadWaiting took it for the one it had already
        // set up, its recv would return at once instead of waiting.
        if (m_waitingFd.load() == fd) m_waitingFd.store(-1);
        int one = 1;
        if (!m_udp) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (a.localEnable && Bind(fd, ai->ai_family, a.localPort) < 0) {
            *err = errno;
            close(fd);
            return -1;
        }
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) < 0) {
            if (errno != EINPROGRESS) {
                *err = errno;
                close(fd);
                return -1;
            }
            // Writable only means that the attempt is over; SO_ERROR tells how it ended. A value
            // found there replaces the error from the wait.
            int soerr = 0;
            socklen_t len = sizeof soerr;
            if (!WaitReady(fd, POLLOUT, int(std::min<uint32_t>(m_timeoutMs, INT32_MAX)), err) ||
                getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0 || soerr) {
                if (soerr) *err = soerr;
                close(fd);
                return -1;
            }
        }
        if (!m_udp && ConnectedToItself(fd)) {
            // Nothing listens on a local port in the ephemeral range and the
            // kernel gave us that very port: the socket talks to itself, and
            // every request would come back as its own answer.
            Log(logDriver, u"Ethernet: the connection to %hs reached itself (nothing listens there), closed",
                a.name.c_str());
            *err = ECONNREFUSED;
            close(fd);
            return -1;
        }
        return fd;
    }

    // True when both ends have the same address and port. The structures start zeroed so that
    // unused bytes compare equal, and a failed query counts as "no".
    static bool ConnectedToItself(int fd)
    {
        sockaddr_storage local{}, peer{};
        socklen_t localLen = sizeof local, peerLen = sizeof peer;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLen) < 0 ||
            getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLen) < 0)
            return false;
        return localLen == peerLen && std::memcmp(&local, &peer, localLen) == 0;
    }

    static int Bind(int fd, int family, uint32_t port)
    {
        int one = 1;
        // Without SO_REUSEADDR a reconnect from the same fixed local port could fail with
        // EADDRINUSE while the previous connection is still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(uint16_t(port));
            return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = htons(uint16_t(port));
        return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }

    // Reachability without privileges: an ICMP echo over a datagram socket
    // where net.ipv4.ping_group_range allows it, else a TCP connect to the
    // slave's port, which a refusal answers as well as an acceptance.
    bool Reachable(const addrinfo *ai)
    {
        uint32_t tries = m_pingTries ? m_pingTries : 1;
        int timeout = int(std::min<uint32_t>(m_pingTimeoutMs, INT32_MAX));
        for (uint32_t i = 0; i < tries && !Stopping(); ++i) {
            int r = IcmpEcho(ai, timeout, uint16_t(i));
            // Only -1, where ICMP cannot be used, leads to the TCP probe. An echo without an
            // answer is 0 and uses up the try, so 3 tries of 1000 ms can hold up a connect for
            // about 3 s per address.
            if (r < 0) r = TcpProbe(ai, timeout);
            if (r > 0) return true;
        }
        return false;
    }

    // 1 answered, 0 no answer, -1 ICMP sockets not allowed here.
    int IcmpEcho(const addrinfo *ai, int timeoutMs, uint16_t sequence)
    {
        bool v6 = ai->ai_family == AF_INET6;
        int protocol = v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
        int fd = socket(ai->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
        if (fd < 0) return -1;
        // The 8-byte echo header: type, code, checksum, identifier and sequence number, followed
        // by 8 bytes of payload. The checksum bytes stay zero until the sum has been taken. The
        // identifier can stay zero because the kernel sets its own on a datagram ICMP socket.
        uint8_t packet[16] = {
            uint8_t(v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO), 0, 0, 0, 0, 0, uint8_t(sequence >> 8), uint8_t(sequence)};
        std::memcpy(packet + 8, "modbus-p", 8);
        uint16_t sum = IcmpChecksum(packet, sizeof packet);
        packet[2] = uint8_t(sum >> 8);
        packet[3] = uint8_t(sum);
        int result = 0;
        if (sendto(fd, packet, sizeof packet, 0, ai->ai_addr, ai->ai_addrlen) < 0) {
            result = (errno == EACCES || errno == EPERM) ? -1 : 0;
        } else {
            int64_t deadline = Now() + int64_t(timeoutMs) * 1000000;
            int err;
            // The remaining time is worked out anew for each round, so packets other than the echo
            // reply cannot stretch the wait beyond the deadline.
            while (WaitReady(fd, POLLIN, int(std::max<int64_t>(0, (deadline - Now()) / 1000000)), &err)) {
                uint8_t reply[128];
                ssize_t n = recv(fd, reply, sizeof reply, 0);
                if (n > 0 && reply[0] == (v6 ? ICMP6_ECHO_REPLY : ICMP_ECHOREPLY)) {
                    result = 1;
                    break;
                }
            }
        }
        close(fd);
        return result;
    }

    int TcpProbe(const addrinfo *ai, int timeoutMs)
    {
        int fd = socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        int result = 0;
        if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
            result = 1;
        } else if (errno == ECONNREFUSED) {
            result = 1;
        } else if (errno == EINPROGRESS) {
            int err = 0, soerr = 0;
            socklen_t len = sizeof soerr;
            // A finished attempt counts as an answer if it succeeded or was refused, since both
            // come from a live host; a time-out or a routing error such as EHOSTUNREACH gives 0.
            if (WaitReady(fd, POLLOUT, timeoutMs, &err) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0)
                result = (soerr == 0 || soerr == ECONNREFUSED) ? 1 : 0;
        }
        close(fd);
        return result;
    }

    // Ties a TLS session to its descriptor. Secure adds the entry, and CloseConnection or the
    // destructor ends the session. Session returns pointers into the vector, which an insertion or
    // erasure can invalidate, so they must not be kept beyond the lock.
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
    const TlsConnection *Session(int fd) const { return const_cast<CEthernetLink *>(this)->Session(fd); }

    // Rounds up, so that a remainder below one millisecond does not become a zero wait and a busy
    // loop: 1500000 ns gives 2 ms. A deadline that has passed gives 0.
    static int MsLeft(int64_t deadlineNs)
    {
        int64_t left = deadlineNs - Now();
        return left <= 0 ? 0 : int(std::min<int64_t>((left + kNsPerMs - 1) / kNsPerMs, INT32_MAX));
    }

    // The handshake on the connected socket, within the connect's deadline.
    // A failure leaves one line naming the slave and the reason.
    HRESULT32 Secure(int index, int fd, int64_t deadlineNs)
    {
        const EthernetAddress &a = m_addr[index];
        SSL *ssl = m_tls->NewSession(fd, index, a.host);
        if (!ssl) {
            Notify(kEventConnectFailed, ENOMEM, u"Ethernet: TLS with %hs failed (no session: out of memory)",
                   a.name.c_str());
            return E_OUTOFMEMORY;
        }
        TlsResult r;
        bool done = false;
        while (!done) {
            // The socket is non-blocking, so the handshake advances in pieces: Step says which
            // event it needs next, and each wait is cut to what is left until the one deadline.
            // Many round trips therefore cannot add up to more than the time-out.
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
            m_tls->ForgetTicket(index);
            CTlsClient::EndSession(ssl, false);
            if (Stopping()) return E_FAIL;
            // A pure TLS failure carries no errno; EPROTO stands in so that the event and the
            // returned status still show an error.
            int err = r.err ? r.err : EPROTO;
            Notify(kEventConnectFailed, err, u"Ethernet: TLS handshake with %hs failed (%hs)", a.name.c_str(),
                   r.reason.c_str());
            return StatusFromErrno(err);
        }
        if (LogEnabled(logDriver))
            Log(logDriver, u"Ethernet: TLS with %hs (%hs)", a.name.c_str(), CTlsClient::Describe(ssl).c_str());
        std::lock_guard<std::recursive_mutex> lock(m_io);
        try {
            // The last field marks sessions that may still be refused. Before TLS 1.3 the slave
            // judges our certificate within the handshake, and a resumed session does not present
            // it again.
            m_sessions.push_back({fd, ssl, index, false, CTlsClient::IsTls13(ssl) && !CTlsClient::Resumed(ssl)});
        } catch (...) {
            // The session is not in the list yet, so nothing else would free it. The descriptor is
            // left to ConnectTo, which closes it on every failure of Secure.
            CTlsClient::EndSession(ssl, false);
            Notify(kEventConnectFailed, ENOMEM, u"Ethernet: TLS with %hs failed (out of memory)", a.name.c_str());
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    // Waits briefly for what a TLS 1.3 slave sends after the handshake: its
    // tickets, or the alert that it refuses our certificate.
    void ConfirmTls13(SSL *ssl, int fd, int64_t deadlineNs, TlsResult &r)
    {
        if (!CTlsClient::IsTls13(ssl) || CTlsClient::Resumed(ssl)) return;
        int err = 0;
        // Silence counts as acceptance, and it costs at most 250 ms, or less if the deadline is
        // nearer. A refusal that comes later is caught by RefusedSession.
        if (!WaitReady(fd, POLLIN, std::min(MsLeft(deadlineNs), kTls13VerdictMs), &err)) return;
        uint8_t byte;
        TlsResult peek;
        // Peeking makes the library process waiting tickets or an alert, while application data
        // stays in place for the first real read. r is changed only on a failure, so a success
        // passes through untouched.
        if (CTlsClient::Peek(ssl, &byte, 1, peek) > 0 || !peek.failed) return;
        r = peek;
        if (ClosedByPeer(peek)) {
            r.err = ECONNRESET;
            r.reason = kClosedAfterHandshake;
        }
    }

    static bool ClosedByPeer(const TlsResult &r) { return r.closed || r.err == ECONNRESET || r.err == EPIPE; }

    // Under m_io: a new TLS 1.3 session that the slave ended before its first
    // answer was refused (our certificate, most likely), not lost.
    bool RefusedSession(TlsConnection *c, const TlsResult &r)
    {
        if (!c->unheard || !ClosedByPeer(r)) return false;
        int index = c->index;
        m_tls->ForgetTicket(index);
        // Makes CloseConnection end the session without a close_notify.
        c->broken = true;
        Notify(kEventConnectFailed, ECONNRESET, u"Ethernet: TLS handshake with %hs failed (%hs)",
               m_addr[index].name.c_str(), kClosedAfterHandshake);
        ConnectionRefused();
        return true;
    }

    // Under m_io; wait: the socket is blocking, and this read may wait.
    ssize_t ReadSecure(uint8_t *buffer, size_t size, bool wait)
    {
        TlsConnection *c = Session(m_fd);
        if (!c) {
            // Callers treat the result like that of recv, so errno must be set even when no system
            // call was made.
            errno = EBADF;
            return -1;
        }
        TlsResult r;
        ssize_t n = wait ? CTlsClient::ReadWaiting(c->ssl, buffer, size, r) : CTlsClient::Read(c->ssl, buffer, size, r);
        // The first data from the slave proves that it accepted us; from then on a close is an
        // ordinary loss and no longer a refusal.
        if (n > 0) c->unheard = false;
        // The refusal has already been reported, so 0 is returned like an end of stream and no
        // receive error is logged on top.
        if (n <= 0 && r.failed && RefusedSession(c, r)) return 0;
        if (n < 0 && r.failed) {
            // Logging may overwrite errno, which the caller still reads after the -1, so it is
            // saved and put back.
            int err = errno;
            c->broken = true;
            Log(logDriver, u"%hs: TLS receive failed (%hs)", PeerName(), r.reason.c_str());
            errno = err;
        }
        return n;
    }

    HRESULT32 SendSecure(const uint8_t *data, size_t size)
    {
        TlsConnection *c = Session(m_fd);
        if (!c) {
            LinkLost(EBADF);
            return E_FAIL;
        }
        // The clock is read only when the record does not go out at once.
        int64_t deadline = 0;
        // An unfinished write is repeated with the same data and size, as the TLS library
        // requires; a positive result means the whole frame was taken.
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

    std::unique_ptr<CTlsClient> m_tls;
    std::vector<TlsConnection> m_sessions;
    EthernetAddress m_addr[2];
    bool m_backup = false;
    // Index into m_addr. Atomic because connecting, link loss and tag writes all change it, while
    // PeerName and tag reads use it without taking the lock here.
    std::atomic<int> m_selected{0};
    bool m_udp = false;
    bool m_accept = false;
    // The descriptor set up for ReadWaiting, and with which time-out; a new
    // connection may get the number of an old one, so Connect forgets it.
    std::atomic<int> m_waitingFd{-1};
    uint32_t m_waitingMs = 0;
    bool m_anyPeer = true;
    std::vector<std::string> m_allowed;
    uint32_t m_listenPort = 0;
    bool m_ping = false;
    uint32_t m_pingTimeoutMs = 1000;
    uint32_t m_pingTries = 1;
    std::string m_transport;
    // Room for the longest numeric host, the colon, the port and the terminator that
    // OnExtraReadable writes.
    char m_peer[INET6_ADDRSTRLEN + NI_MAXSERV + 2];
};

} // namespace

HRESULT32 CreateEthernetInterface(CConfigData &config, IIOHost *host, IIOInterface **out)
{
    return CreateLink<CEthernetLink>(config, host, out);
}
