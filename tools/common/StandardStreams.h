#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// A standard stream we were started without is put on /dev/null, so that no
// socket or file opened later takes its number and gets our terminal I/O.
inline void OpenMissingStandardStreams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}
