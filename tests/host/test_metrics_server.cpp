// The gateway's metrics listener: idle connections, as many as it keeps and
// more, never keep a scrape out.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "LoopbackPort.h"
#include "gateway/Metrics.h"

namespace {

// The caller closes the returned socket; -1 means nothing is left open. The kernel completes a
// connection to a listening port before the server accepts it, so one thread can play both sides.
int Connect(int port)
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

TEST(MetricsServer, IdleConnectionsNeverKeepAScrapeOut)
{
    MetricsServer server;
    const int port = UnusedLoopbackPort();
    std::string error;
    ASSERT_TRUE(server.Listen("127.0.0.1", port, error)) << error;
    // The server runs only inside this call, on the test's own thread, for one turn with a freshly
    // built poll set.
    auto serve = [&](int ms) {
        std::vector<pollfd> fds;
        server.AddPollFds(fds);
        poll(fds.data(), fds.size(), ms);
        server.Serve(fds, [] { return std::string("up 1\n"); });
    };
    // Idle ones, each taken in before the next comes.
    std::vector<int> idle;
    for (int i = 0; i < 24; ++i) {
        idle.push_back(Connect(port));
        ASSERT_GE(idle.back(), 0);
        serve(20);
    }
    // The second round shows that a served scrape leaves room for another.
    for (int round = 0; round < 2; ++round) {
        int s = Connect(port);
        ASSERT_GE(s, 0);
        const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(write(s, request.data(), request.size()), static_cast<ssize_t>(request.size()));
        std::string reply;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        // Serving and reading alternate until the body arrives; a scrape kept out fails after 3 s
        // instead of hanging the test.
        while (std::chrono::steady_clock::now() < deadline && reply.find("up 1\n") == std::string::npos) {
            serve(20);
            char buf[4096];
            pollfd p{s, POLLIN, 0};
            // The socket blocks, so reading before data is there would stop the server's next turn
            // too.
            if (poll(&p, 1, 0) > 0) {
                ssize_t n = read(s, buf, sizeof buf);
                if (n <= 0) break;
                reply.append(buf, static_cast<size_t>(n));
            }
        }
        close(s);
        // Searching backwards from position 0 can match only at the start, so the status line must
        // come first.
        EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << round << ": " << reply;
        EXPECT_NE(reply.find("\r\n\r\nup 1\n"), std::string::npos) << reply;
    }
    for (int s : idle) close(s);
}

} // namespace
