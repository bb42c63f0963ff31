#pragma once

#include <fcntl.h>
#include <unistd.h>

// Puts a descriptor on a standard stream (0, 1 or 2) for the life of the
// object and restores what was there, including a stream that was closed (a
// test runner may start us with no standard input, and then a descriptor
// opened for the redirect may itself be that stream). The object owns the
// descriptor it is given. The saved copy is kept above the standard numbers.
class StdioRedirect {
public:
    StdioRedirect(int stream, int fd) : m_stream(stream)
    {
        m_saved = fcntl(stream, F_DUPFD_CLOEXEC, 10);
        m_ok = fd >= 0 && dup2(fd, stream) == stream;
        if (fd >= 0 && fd != stream) close(fd);
    }
    ~StdioRedirect()
    {
        if (m_saved >= 0) {
            dup2(m_saved, m_stream);
            close(m_saved);
        } else {
            close(m_stream);
        }
    }
    StdioRedirect(const StdioRedirect &) = delete;
    StdioRedirect &operator=(const StdioRedirect &) = delete;

    bool Ok() const { return m_ok; }

private:
    int m_stream;
    int m_saved;
    bool m_ok;
};
