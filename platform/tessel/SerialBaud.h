// Rates that termios has no B-constant for.
#pragma once

#include <cstdint>

// Sets input and output speed to any rate the driver accepts; 0 or errno.
int SetCustomBaudRate(int fd, uint32_t baud);
