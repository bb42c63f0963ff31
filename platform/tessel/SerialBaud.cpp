// Apart from the serial link because the kernel's termios2 header clashes
// with the C library's termios.h.
#include "SerialBaud.h"

#include <asm/termbits.h>
#include <cerrno>
#include <sys/ioctl.h>

int SetCustomBaudRate(int fd, uint32_t baud)
{
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) < 0) return errno;
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &t) < 0) return errno;
    return 0;
}

uint32_t ReadBaudRate(int fd)
{
    struct termios2 t;
    if (ioctl(fd, TCGETS2, &t) < 0) return 0;
    return t.c_ospeed;
}
