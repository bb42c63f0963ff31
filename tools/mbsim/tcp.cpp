/*
 * Listens on every --tcp address and gives each accepted connection a thread of its own, which
 * runs Serve on it, inside TLS when a certificate is configured. One loop in ServeTcp does the
 * accepting and also joins finished threads, so only that thread touches the connection list.
 * Connection threads report back through an atomic flag alone. Stopping() ends the loop, after
 * which the remaining threads are joined before the sockets and the TLS context they use are
 * released.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "options.h"
#include "serve.h"
#include "tls.h"
#include "transports.h"

namespace mbsim {

namespace {

// Splits at the last colon, so the colons of an IPv6 address stay in the host: "[::1]:502" gives
// "::1" and "502". An empty host or port is refused.
bool SplitHostPort(const std::string &text, std::string &host, std::string &port)
{
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    return !host.empty() && !port.empty();
}

// Binds and listens on one --tcp address and prints its listening line; -1
// after the reason on standard error.
int OpenListener(const std::string &address)
{
    std::string host, port;
    // Usage does not return, so host and port are both set from here on.
    if (!SplitHostPort(address, host, port)) Usage("bad --tcp '" + address + "' (HOST:PORT)");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo *found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found)) {
        std::fprintf(stderr, "mbsim: cannot resolve %s: %s\n", address.c_str(), gai_strerror(rc));
        return -1;
    }
    int listener = -1;
    // The first resolved address that can be bound and listened on wins; a failed one resets
    // listener to -1, which keeps the loop going.
    for (addrinfo *a = found; a && listener < 0; a = a->ai_next) {
        listener = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (listener < 0) continue;
        int on = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(listener, a->ai_addr, a->ai_addrlen) < 0 || ::listen(listener, SOMAXCONN) < 0) {
            ::close(listener);
            listener = -1;
        }
    }
    ::freeaddrinfo(found);
    if (listener < 0) {
        std::fprintf(stderr, "mbsim: cannot listen on %s: %s\n", address.c_str(), std::strerror(errno));
        return -1;
    }
    // With port 0 the kernel picks the port, so the number to print has to be read back from the
    // socket.
    sockaddr_storage bound{};
    socklen_t length = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr *>(&bound), &length);
    unsigned actualPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port)
                                                      : ntohs(reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
    bool v6 = host.find(':') != std::string::npos;
    std::printf("mbsim: listening on %s%s%s:%u\n", v6 ? "[" : "", host.c_str(), v6 ? "]" : "", actualPort);
    // Output to a pipe is buffered; without the flush a program waiting for this line to learn the
    // port would not see it.
    std::fflush(stdout);
    return listener;
}

} // namespace

int ServeTcp()
{
    SSL_CTX *tls = nullptr;
    if (!g_options.tlsCert.empty() && !(tls = MakeTlsContext())) return 1;
    std::vector<pollfd> listeners;
    for (const std::string &address : g_options.tcp) {
        int fd = OpenListener(address);
        if (fd < 0) {
            for (pollfd &p : listeners) ::close(p.fd);
            if (tls) SSL_CTX_free(tls);
            return 1;
        }
        listeners.push_back({fd, POLLIN, 0});
    }

    struct Connection {
        int fd;
        std::thread thread;
        std::atomic<bool> done{false};
    };
    // A list, because each thread holds a reference to its element, which must stay put while
    // others are added and erased.
    std::list<Connection> connections;
    while (!Stopping()) {
        // The 50 ms timeout lets the loop check Stopping() and collect finished threads even when
        // nobody connects.
        if (::poll(listeners.data(), listeners.size(), 50) > 0) {
            for (pollfd &p : listeners) {
                if (!(p.revents & POLLIN)) continue;
                int fd = ::accept4(p.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) {
                    int on = 1;
                    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                    Connection &c = connections.emplace_back();
                    c.fd = fd;
                    c.thread = std::thread([&c, tls] {
                        if (!tls) {
                            Serve(c.fd, true);
                        } else if (SSL *ssl = AcceptTls(tls, c.fd)) {
                            Serve(c.fd, true, ssl);
                            SSL_shutdown(ssl);
                            SSL_free(ssl);
                        }
                        // Set last, also after a failed handshake, so the join in the loop hardly
                        // waits.
                        c.done = true;
                    });
                }
            }
        }
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->done) {
                // The descriptor is closed only after the join, so its number cannot be reused
                // while the thread still works with it.
                it->thread.join();
                ::close(it->fd);
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Connection &c : connections) {
        c.thread.join();
        ::close(c.fd);
    }
    for (pollfd &p : listeners) ::close(p.fd);
    if (tls) SSL_CTX_free(tls);
    return 0;
}

} // namespace mbsim
