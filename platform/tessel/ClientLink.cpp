/*
 * Makes the outgoing TCP or similar connection to a main address and, when enabled, a backup.
 * OpenLink tries the selected address and then the other; ConnectTo resolves the name and walks
 * its addresses, and Connect makes one bounded attempt on each. m_selected ties this together: a
 * successful fallback, a lost link and a write to the link's own tags all change it through
 * Select, and the next OpenLink starts from it.
 */
#include "ClientLink.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

#include "Ping.h"

namespace {

constexpr int64_t kNsPerMs = 1000000;

} // namespace

CClientLink::CClientLink(CConfigData &config, IIOHost *host)
    : CLinkBase(config, host, kSourceEthernet), m_addresses(ReadEthernetAddresses(config))
{
    m_ping = config.GetInt(u"IO.Ethernet.PingEnable", 0) != 0;
    m_pingTimeoutMs = config.GetUInt(u"IO.Ethernet.PingTimeoutMs", 1000);
    m_pingTries = config.GetUInt(u"IO.Ethernet.PingTries", 1);
    m_suppressEcho = config.GetInt(u"IO.Ethernet.SupressEcho", 0) != 0;
    m_writeCall = "send";
}

// Checks each configured address up front, so a mistake in the backup shows at once and not at the
// first switch to it. No socket is opened here; the worker starts without one.
HRESULT32 CClientLink::Start()
{
    for (int i = 0; i < m_addresses.Count(); ++i) {
        const EthernetAddress &a = m_addresses.addr[i];
        if (a.host.empty()) {
            Log(logDriver, u"Ethernet: no address in %s", i ? u"IO.Ethernet.BackupIP" : u"IO.Ethernet.MainIP");
            return E_INVALIDARG;
        }
        if (!ValidPort(a.port)) return BadPort(a.port);
        if (a.localEnable && !ValidPort(a.localPort)) return BadPort(a.localPort);
    }
    HRESULT32 hr = Load();
    if (Failed(hr)) return hr;
    return StartWorker(true);
}

// The selection moves only after the other address has connected, so when both fail the next
// attempt begins with the same one. 1 - selected turns 0 into 1 and 1 into 0.
HRESULT32 CClientLink::OpenLink(int *fd)
{
    int selected = m_selected.load();
    if (Succeeded(ConnectTo(selected, fd))) return S_OK;
    if (!m_addresses.backup || Stopping()) return E_FAIL;
    int other = 1 - selected;
    if (Failed(ConnectTo(other, fd))) return E_FAIL;
    Select(other);
    return S_OK;
}

// Switches without trying the lost address again; the next OpenLink still falls back to it if the
// other one fails. Answers whether a switch was made.
bool CClientLink::OnLinkLost()
{
    if (!m_addresses.backup) return false;
    Select(1 - m_selected.load());
    return true;
}

// "IO.Ethernet.IPSelect" (N4 0: which address) and "IO.Ethernet.IPSwitch" (N4 1: the other one).
HRESULT32 CClientLink::ReadOwnTag(int16_t n3, uint16_t n4, HVALUE value)
{
    if (n3 != 4 || n4 != 0) return E_NOTIMPL;
    if (!value) return E_POINTER;
    return hvSetI32(value, m_selected.load()) ? S_OK : E_FAIL;
}

HRESULT32 CClientLink::WriteOwnTag(int16_t n3, uint16_t n4, HVALUE value)
{
    if (n3 != 4 || n4 > 1) return E_NOTIMPL;
    // IPSwitch keeps this target and ignores the written value; IPSelect replaces it below.
    int target = 1 - m_selected.load();
    if (n4 == 0) {
        int32_t v = -1;
        if (!value || !hvGetI32(value, &v) || v < 0 || v > 1) {
            Log(logDriver, u"Ethernet: IO.Ethernet.IPSelect takes 0 (main) or 1 (backup)");
            return E_INVALIDARG;
        }
        target = v;
    }
    // Also stops IPSwitch when main is selected and there is no backup, since its target is then
    // 1.
    if (target == 1 && !m_addresses.backup) {
        Log(logDriver, u"Ethernet: no backup address enabled");
        return E_FAIL;
    }
    // Writing the index already in use reports no switch but still forces a reconnect.
    if (target != m_selected.load()) Select(target);
    ReconnectNow();
    return S_OK;
}

// The index must be 0 or 1, as it also picks the entry in m_addresses. It is stored before the
// event, so a host that reads IPSelect in response gets the new value.
void CClientLink::Select(int index)
{
    m_selected.store(index);
    Notify(kEventSwitched, index, u"Ethernet: switched to the %hs address %hs", index ? "backup" : "main",
           m_addresses.addr[index].name.c_str());
}

// Resolves the name on each call, so a changed entry is picked up on reconnect. *out is set only
// on S_OK, and the caller then owns the socket.
HRESULT32 CClientLink::ConnectTo(int index, int *out)
{
    const EthernetAddress &a = m_addresses.addr[index];
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SocketType();
    // Enough for five digits and the closing zero; Start has checked the port.
    char port[8];
    std::snprintf(port, sizeof port, "%u", a.port);
    addrinfo *list = nullptr;
    int rc = getaddrinfo(a.host.c_str(), port, &hints, &list);
    if (rc != 0) {
        Notify(kEventConnectFailed, rc, u"Ethernet: cannot resolve %hs (%hs)", a.host.c_str(), gai_strerror(rc));
        return E_FAIL;
    }
    const ReadyWait wait = [this](int fd, short events, int timeoutMs, int *err) {
        return WaitReady(fd, events, timeoutMs, err);
    };
    const std::function<bool()> stopping = [this] { return Stopping(); };
    int err = 0;
    bool unreachable = false;
    // unreachable describes the last address tried. If the first refuses the connection and the
    // second fails the reachability check, EHOSTUNREACH is reported; in the reverse order it is
    // the connect error.
    for (addrinfo *ai = list; ai && !Stopping(); ai = ai->ai_next) {
        if (m_ping && !Reachable(ai, m_pingTimeoutMs, m_pingTries, wait, stopping)) {
            unreachable = true;
            continue;
        }
        // Taken before Connect, so Establish gets what is left: with a timeout of 3000 ms and 1000
        // ms spent connecting, 2000 ms remain.
        int64_t deadline = Now() + int64_t(m_timeoutMs) * kNsPerMs;
        int fd = Connect(ai, a, &err);
        if (fd >= 0) {
            // No other address of the name is tried: the slave was reached.
            freeaddrinfo(list);
            HRESULT32 hr = Establish(index, fd, deadline);
            if (Failed(hr)) {
                close(fd);
                return hr;
            }
            *out = fd;
            return S_OK;
        }
        unreachable = false;
    }
    freeaddrinfo(list);
    // A stop is not a connection failure, so no event is sent.
    if (Stopping()) return E_FAIL;
    if (unreachable)
        Notify(kEventConnectFailed, EHOSTUNREACH, u"Ethernet: %hs did not answer %u reachability checks",
               a.name.c_str(), m_pingTries ? m_pingTries : 1);
    else
        Notify(kEventConnectFailed, err, u"Ethernet: connect to %hs failed (%hs)", a.name.c_str(), strerror(err));
    return StatusFromErrno(unreachable ? EHOSTUNREACH : err);
}

// Answers a connected socket that the caller must close, or -1 after closing its own.
int CClientLink::Connect(const addrinfo *ai, const EthernetAddress &a, int *err)
{
    // Non-blocking, so connect returns at once with EINPROGRESS and the wait below can be bounded.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
        *err = errno;
        return -1;
    }
    PrepareSocket(fd);
    if (a.localEnable && BindLocalPort(fd, ai->ai_family, a.localPort) < 0) {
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
        int soerr = 0;
        socklen_t len = sizeof soerr;
        // Writable means the attempt has ended, not that it succeeded; SO_ERROR tells which. The
        // cap keeps the timeout from turning negative as an int: 3000000000 becomes 2147483647.
        if (!WaitReady(fd, POLLOUT, int(std::min<uint32_t>(m_timeoutMs, INT32_MAX)), err) ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) < 0 || soerr) {
            // Without a socket error, what WaitReady put in *err is kept.
            if (soerr) *err = soerr;
            close(fd);
            return -1;
        }
    }
    if (!CheckConnected(fd, a, err)) {
        close(fd);
        return -1;
    }
    return fd;
}
