// Rates that termios has no B-constant for.
#pragma once

#include <cstdint>

// Sets input and output speed to any rate the driver accepts; 0 or errno.
int SetCustomBaudRate(int fd, uint32_t baud);
// The output speed the port is at, in baud as the kernel keeps it; 0 when it cannot tell.
uint32_t ReadBaudRate(int fd);
