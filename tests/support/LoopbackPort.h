#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>

namespace loopback_detail {

inline bool Bindable(uint16_t port, int *heldFd = nullptr)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (ok && heldFd)
        *heldFd = fd;
    else
        close(fd);
    return ok;
}

inline uint16_t BindAny(int *heldFd)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    if (heldFd)
        *heldFd = fd;
    else
        close(fd);
    return ntohs(a.sin_port);
}

} // namespace loopback_detail

// A TCP port on loopback that nobody uses now, for a program or a link that
// binds it itself. It is taken below the kernel's ephemeral range: a port
// released from there could be handed at once to another test's bind to port
// 0 or to an outgoing connection, and the two tests would meet.
inline uint16_t UnusedLoopbackPort()
{
    int low = 32768, high = 60999;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
    int first = low - 12000 < 10000 ? 10000 : low - 12000;
    if (first < low) {
        std::minstd_rand pick(std::random_device{}());
        int span = low - first;
        int start = int(pick() % unsigned(span));
        for (int i = 0; i < span; ++i) {
            uint16_t port = uint16_t(first + (start + i) % span);
            if (loopback_detail::Bindable(port)) return port;
        }
    }
    return loopback_detail::BindAny(nullptr);
}

// A port on loopback where nothing listens, kept bound (not listening) for
// the object's life: a connect to it is refused, and nobody else can take it
// meanwhile, not even as the local port of a connection to itself.
class ClosedLoopbackPort {
public:
    ClosedLoopbackPort() : m_port(loopback_detail::BindAny(&m_fd)) {}
    ~ClosedLoopbackPort()
    {
        if (m_fd >= 0) close(m_fd);
    }
    ClosedLoopbackPort(const ClosedLoopbackPort &) = delete;
    ClosedLoopbackPort &operator=(const ClosedLoopbackPort &) = delete;

    uint16_t Port() const { return m_port; }

private:
    int m_fd = -1;
    uint16_t m_port;
};
