/*
 * Answers metrics requests over plain HTTP from a caller's poll loop, without a thread or a
 * blocking socket of its own. After Listen, the caller has AddPollFds add the descriptors, polls
 * them and passes the result to Serve. A client gathers its request in one buffer until the blank
 * line, then its reply drains from a second one, and the connection closes. MetricLabel stands
 * apart and escapes text for the page's labels.
 */
#include "Metrics.h"

#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Steady time, so that setting the wall clock neither expires clients nor keeps them longer.
double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

constexpr size_t kMaxClients = 16;
// Counted from the accept over the whole exchange, not from the last byte, so a client that
// trickles its request is dropped too. The age is only looked at when Serve runs.
constexpr double kClientSeconds = 10;

} // namespace

std::string MetricLabel(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

MetricsServer::~MetricsServer()
{
    for (Client &c : m_clients) close(c.fd);
    if (m_listen >= 0) close(m_listen);
}

bool MetricsServer::Listen(const std::string &host, int port, std::string &error)
{
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    // Brackets around an IPv6 address are taken off, as getaddrinfo wants it bare: "[::1]" becomes
    // "::1".
    std::string h = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
    int rc = getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) {
        error = "metrics listen '" + host + "': " + gai_strerror(rc);
        return false;
    }
    int fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (fd < 0 || bind(fd, found->ai_addr, found->ai_addrlen) != 0 || listen(fd, 16) != 0) {
        error = "metrics listen " + host + ":" + std::to_string(port) + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        freeaddrinfo(found);
        return false;
    }
    freeaddrinfo(found);
    m_listen = fd;
    return true;
}

void MetricsServer::AddPollFds(std::vector<pollfd> &fds) const
{
    if (m_listen < 0) return;
    fds.push_back({m_listen, POLLIN, 0});
    // An empty reply means the request is still being read. Waiting for POLLOUT then would wake
    // the poll at once, since an idle socket is nearly always writable.
    for (const Client &c : m_clients) fds.push_back({c.fd, static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
}

void MetricsServer::Serve(const std::vector<pollfd> &fds, const std::function<std::string()> &page)
{
    if (m_listen < 0) return;
    for (const pollfd &p : fds)
        if (p.fd == m_listen && (p.revents & POLLIN)) {
            int fd;
            while ((fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
                // Full: the newcomer takes the place of the oldest one still to
                // ask, so that idle connections never keep a scrape out.
                if (m_clients.size() >= kMaxClients) {
                    auto oldest = m_clients.end();
                    for (auto it = m_clients.begin(); it != m_clients.end(); ++it)
                        if (it->out.empty() && (oldest == m_clients.end() || it->since < oldest->since)) oldest = it;
                    // Every client has a reply under way, and those are not cut short for a
                    // newcomer.
                    if (oldest == m_clients.end()) {
                        close(fd);
                        continue;
                    }
                    close(oldest->fd);
                    m_clients.erase(oldest);
                }
                m_clients.push_back({fd, {}, {}, Now()});
            }
        }
    double now = Now();
    // The clients' revents are not consulted: the sockets are non-blocking, so one with nothing to
    // read just gives EAGAIN. This also serves clients accepted above, which are not in fds yet.
    for (size_t i = 0; i < m_clients.size();) {
        Client &c = m_clients[i];
        bool done = now - c.since > kClientSeconds;
        if (!done && c.out.empty()) {
            char buf[4096];
            ssize_t n = read(c.fd, buf, sizeof buf);
            if (n > 0) c.in.append(buf, static_cast<size_t>(n));
            done = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || c.in.size() > 16384;
            if (!done && c.in.find("\r\n\r\n") != std::string::npos) {
                // The space or question mark ends the path, so "GET /metricsfoo" gets the 404.
                bool metrics = c.in.rfind("GET /metrics ", 0) == 0 || c.in.rfind("GET /metrics?", 0) == 0;
                std::string body = metrics ? page() : "not found: the metrics are at /metrics\n";
                c.out = std::string(metrics ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n") +
                        "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            }
        }
        if (!done && !c.out.empty()) {
            // A partial send leaves the rest for the next round. MSG_NOSIGNAL turns a peer that
            // has gone into an error here instead of a SIGPIPE, which by default ends the process.
            ssize_t n = send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
            if (n > 0) c.out.erase(0, static_cast<size_t>(n));
            done = c.out.empty() || (n < 0 && errno != EAGAIN && errno != EINTR);
        }
        if (done) {
            close(c.fd);
            // The next client moves into slot i, so i stays; c is dangling from here on.
            m_clients.erase(m_clients.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}
