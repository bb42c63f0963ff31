/*
 * Opens the serial device, sets it to raw mode with the requested speed and character format, and
 * hands it to Serve until that returns. A device that does not answer tcgetattr is served with its
 * settings untouched, and then the baud rate is not checked either.
 */
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "options.h"
#include "serve.h"
#include "transports.h"

namespace mbsim {

namespace {

speed_t SpeedOf(unsigned baud)
{
    static const struct {
        unsigned baud;
        speed_t speed;
    } speeds[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},    {9600, B9600},
                  {19200, B19200},   {38400, B38400},   {57600, B57600},  {115200, B115200},
                  {230400, B230400}, {460800, B460800}, {921600, B921600}};
    for (const auto &s : speeds)
        if (s.baud == baud) return s.speed;
    Usage("unsupported baud rate " + std::to_string(baud));
}

} // namespace

int ServeSerial()
{
    int fd = ::open(g_options.serial.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "mbsim: cannot open %s: %s\n", g_options.serial.c_str(), std::strerror(errno));
        return 1;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) == 0) {
        ::cfmakeraw(&tio);
        speed_t speed = SpeedOf(g_options.baud);
        ::cfsetispeed(&tio, speed);
        ::cfsetospeed(&tio, speed);
        // Ignore the modem control lines and enable the receiver.
        tio.c_cflag |= CLOCAL | CREAD;
        const TargetUrl &line = g_options.line;
        static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
        static const tcflag_t parities[] = {0, PARENB | PARODD, PARENB, PARENB | CMSPAR | PARODD, PARENB | CMSPAR};
        // Data bits must be 5 to 8: 7 picks sizes[2], CS7. An absent value keeps the 8 bits
        // without parity that cfmakeraw set.
        if (line.dataBits) tio.c_cflag = (tio.c_cflag & ~CSIZE) | sizes[*line.dataBits - 5];
        // Indexed none, odd, even, mark, space; old bits are cleared first so they cannot mix in.
        if (line.parity) tio.c_cflag = (tio.c_cflag & ~(PARENB | PARODD | CMSPAR)) | parities[*line.parity];
        if (line.stopBits) tio.c_cflag = *line.stopBits ? tio.c_cflag | CSTOPB : tio.c_cflag & ~CSTOPB;
        // Reads return at once, with 0 when nothing is there; the waiting is done by poll in
        // Serve.
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        ::tcsetattr(fd, TCSANOW, &tio);
    }
    std::printf("mbsim: serving %s\n", g_options.serial.c_str());
    std::fflush(stdout);
    Serve(fd, false);
    ::close(fd);
    return 0;
}

} // namespace mbsim
