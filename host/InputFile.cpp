/*
 * Reads a named file into a string with plain POSIX calls, turning the first failure into the
 * reason text.
 */
#include "InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool ReadInputFile(const std::string &path, std::string &text, std::string &reason)
{
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        reason = std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        // Opening a directory for reading succeeds, so it has to be caught here, before the first
        // read.
        reason = std::strerror(EISDIR);
        ok = false;
    }
    char chunk[65536];
    while (ok) {
        // A read interrupted by a signal (EINTR) just goes round again; it is not a failure.
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            reason = std::strerror(errno);
            ok = false;
        }
    }
    close(fd);
    return ok;
}
