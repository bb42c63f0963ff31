#include "Pipeline.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// A pipe's writing end reports POLLERR once no reader is left; a terminal
// or a file never does.
bool ReaderGone()
{
    pollfd p{STDOUT_FILENO, 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
}

} // namespace

bool OutputClosed()
{
    // A reader that took all it wanted before leaving is no failure.
    errno = 0;
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout);
    return failed && (errno == EPIPE || ReaderGone());
}

OutputWatch::OutputWatch(bool watching)
{
    if (!watching) return;
    if (pipe2(m_wake, O_CLOEXEC) != 0) {
        m_wake[0] = m_wake[1] = -1;
        return;
    }
    m_thread = std::thread([this] {
        // The stop signals stay with the threads that make requests.
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGINT);
        sigaddset(&stops, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        pollfd p[2] = {{STDOUT_FILENO, 0, 0}, {m_wake[0], POLLIN, 0}};
        while (poll(p, 2, -1) >= 0 || errno == EINTR) {
            if (p[1].revents) return;
            if (p[0].revents & POLLERR) {
                m_closed = true;
                return;
            }
            // POLLNVAL (no standard output at all) or POLLHUP: nothing to learn from it.
            if (p[0].revents) return;
        }
    });
}

OutputWatch::~OutputWatch()
{
    if (m_thread.joinable()) {
        char wake = 0;
        ssize_t ignored = write(m_wake[1], &wake, 1);
        (void)ignored;
        m_thread.join();
    }
    if (m_wake[0] >= 0) close(m_wake[0]);
    if (m_wake[1] >= 0) close(m_wake[1]);
}

void OutputWatch::Check()
{
    if (OutputClosed()) m_closed = true;
}
