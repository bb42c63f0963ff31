// The gateway's metrics over HTTP, in Prometheus' text exposition format. A
// small listener of its own: the 32-bit targets' packages would otherwise
// need a metrics library and its web server cross-built.
#pragma once

#include <poll.h>

#include <functional>
#include <string>
#include <vector>

class MetricsServer {
public:
    ~MetricsServer();
    bool Listen(const std::string &host, int port, std::string &error);
    // The descriptors to wait on, appended to fds; then Serve with the result.
    void AddPollFds(std::vector<pollfd> &fds) const;
    // Accepts, reads requests and answers GET /metrics with page().
    void Serve(const std::vector<pollfd> &fds, const std::function<std::string()> &page);

private:
    struct Client {
        int fd;
        std::string in, out;
        double since;
    };
    int m_listen = -1;
    std::vector<Client> m_clients;
};

// A label value escaped as the text format wants it.
std::string MetricLabel(const std::string &text);
