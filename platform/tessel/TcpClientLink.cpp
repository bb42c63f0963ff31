/*
 * Adds the TCP parts to CClientLink: socket options, a check for a connection that reached itself,
 * and a read that waits inside the kernel. ReadWaiting has WaitInRead make the socket blocking
 * with a receive time-out, then calls recv once; if the set-up fails it uses the base class's way.
 * The set-up is remembered by descriptor and time-out, so repeated reads skip the system calls.
 */
#include "TcpClientLink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/time.h>

#include "EthernetLinks.h"

namespace {

// Both structures start zeroed, so bytes the kernel leaves unwritten compare equal. If either
// address cannot be read the answer is false and CheckConnected keeps the connection.
bool ConnectedToItself(int fd)
{
    sockaddr_storage local{}, peer{};
    socklen_t localLen = sizeof local, peerLen = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLen) < 0 ||
        getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLen) < 0)
        return false;
    return localLen == peerLen && std::memcmp(&local, &peer, localLen) == 0;
}

} // namespace

CTcpClientLink::CTcpClientLink(CConfigData &config, IIOHost *host) : CClientLink(config, host) { m_idleCloses = true; }

void CTcpClientLink::PrepareSocket(int fd)
{
    if (m_waitingFd.load() == fd) m_waitingFd.store(-1);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool CTcpClientLink::CheckConnected(int fd, const EthernetAddress &a, int *err)
{
    if (!ConnectedToItself(fd)) return true;
    // Nothing listens on a local port in the ephemeral range and the kernel
    // gave us that very port: the socket talks to itself, and every request
    // would come back as its own answer.
    Log(logDriver, u"Ethernet: the connection to %hs reached itself (nothing listens there), closed", a.name.c_str());
    *err = ECONNREFUSED;
    return false;
}

bool CTcpClientLink::WaitInRead(uint32_t timeoutMs)
{
    if (m_waitingFd == m_fd && m_waitingMs == timeoutMs) return true;
    timeval tv{};
    // 1500 ms becomes 1 s and 500000 us; tv_usec has to stay below one million.
    tv.tv_sec = static_cast<time_t>(timeoutMs / 1000);
    tv.tv_usec = static_cast<suseconds_t>(timeoutMs % 1000 * 1000);
    int flags = fcntl(m_fd, F_GETFL);
    if (flags < 0 || fcntl(m_fd, F_SETFL, flags & ~O_NONBLOCK) < 0 ||
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
        // Forgetting the set-up makes the next call go through all of it again.
        m_waitingFd = -1;
        return false;
    }
    m_waitingFd = m_fd;
    m_waitingMs = timeoutMs;
    return true;
}

ssize_t CTcpClientLink::ReadWaiting(uint8_t *buffer, size_t size, uint32_t timeoutMs)
{
    if (!WaitInRead(timeoutMs)) return CLinkBase::ReadWaiting(buffer, size, timeoutMs);
    return recv(m_fd, buffer, size, 0);
}

HRESULT32 CreateTcpClientLink(CConfigData &config, IIOHost *host, IIOInterface **out)
{
    return CreateLink<CTcpClientLink>(config, host, out);
}
