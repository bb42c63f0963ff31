/*
 * Finds out whether a host answers before a connection to it is tried. Each round of Reachable
 * sends an ICMP echo and turns to a TCP connect only when the echo could not be sent for lack of
 * permission or of a socket; silence just uses up the round. Waiting goes through the caller's
 * function, and the sockets are non-blocking, so a stopping link can end it early.
 */
#include "Ping.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tessel.h"

namespace {

// Adds big-endian 16-bit words, folds the carries back in and inverts the sum. The bytes 08 00 00
// 00 give 0x0800 and so 0xF7FF. The checksum field must still be zero when this runs.
uint16_t IcmpChecksum(const uint8_t *data, size_t size)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) sum += uint32_t(data[i]) << 8 | data[i + 1];
    if (size & 1) sum += uint32_t(data[size - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// 1 answered, 0 no answer, -1 ICMP sockets not allowed here.
int IcmpEcho(const addrinfo *ai, int timeoutMs, uint16_t sequence, const ReadyWait &wait)
{
    bool v6 = ai->ai_family == AF_INET6;
    int protocol = v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP);
    int fd = socket(ai->ai_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd < 0) return -1;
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
        int64_t deadline = IOSteadyNs() + int64_t(timeoutMs) * 1000000;
        int err;
        // The deadline is fixed before the loop, so packets other than an echo reply cannot
        // prolong the wait.
        while (wait(fd, POLLIN, int(std::max<int64_t>(0, (deadline - IOSteadyNs()) / 1000000)), &err)) {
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

int TcpProbe(const addrinfo *ai, int timeoutMs, const ReadyWait &wait)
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
        // A socket turns writable when the connect fails as well as when it succeeds; only
        // SO_ERROR tells which.
        if (wait(fd, POLLOUT, timeoutMs, &err) && getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0)
            result = (soerr == 0 || soerr == ECONNREFUSED) ? 1 : 0;
    }
    close(fd);
    return result;
}

} // namespace

bool Reachable(const addrinfo *ai, uint32_t timeoutMs, uint32_t tries, const ReadyWait &wait,
               const std::function<bool()> &stopping)
{
    if (!tries) tries = 1;
    // Keeps the conversion to int from turning negative: 3,000,000,000 ms becomes 2,147,483,647.
    int timeout = int(std::min<uint32_t>(timeoutMs, INT32_MAX));
    for (uint32_t i = 0; i < tries && !stopping(); ++i) {
        int r = IcmpEcho(ai, timeout, uint16_t(i), wait);
        if (r < 0) r = TcpProbe(ai, timeout, wait);
        if (r > 0) return true;
    }
    return false;
}
