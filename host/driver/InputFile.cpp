#include "InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string Bytes(size_t n)
{
    if (n % (size_t(1) << 20) == 0) return std::to_string(n >> 20) + " MiB";
    if (n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
    return std::to_string(n) + " bytes";
}

} // namespace

bool ReadInputFile(const std::string &path, std::string &text, std::string &reason, size_t limit, InputFiles kinds)
{
    text.clear();
    const bool pipes = kinds == InputFiles::PipesToo;
    // Not blocking where only regular files are read: opening a FIFO without
    // a writer would wait for one.
    int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | (pipes ? 0 : O_NONBLOCK));
    if (fd < 0) {
        reason = std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        reason = std::strerror(errno);
    } else if (S_ISDIR(st.st_mode)) {
        reason = std::strerror(EISDIR);
        ok = false;
    } else if (!S_ISREG(st.st_mode) && !(pipes && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))) {
        reason = "not a regular file";
        ok = false;
    } else if (st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > limit) {
        reason = "larger than " + Bytes(limit);
        ok = false;
    }
    // The size the file says it has is not trusted: files of /proc say 0.
    char chunk[65536];
    while (ok) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n > 0) {
            if (text.size() + size_t(n) > limit) {
                reason = "larger than " + Bytes(limit);
                ok = false;
                break;
            }
            text.append(chunk, size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            reason = std::strerror(errno);
            ok = false;
        }
    }
    close(fd);
    if (!ok) text.clear();
    return ok;
}
