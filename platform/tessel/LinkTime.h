// Deadlines and wake-ups shared by the two files of the link base.
#pragma once

#include <climits>
#include <cstdint>
#include <unistd.h>

constexpr int64_t kNsPerMs = 1000000;
constexpr int64_t kNever = INT64_MAX;

// A poll time-out until the steady deadline: -1 for kNever, rounded up.
inline int MsUntil(int64_t deadlineNs, int64_t nowNs)
{
    if (deadlineNs == kNever) return -1;
    if (deadlineNs <= nowNs) return 0;
    int64_t ms = (deadlineNs - nowNs + kNsPerMs - 1) / kNsPerMs;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Makes an eventfd readable.
inline void Wake(int fd)
{
    if (fd >= 0) {
        uint64_t one = 1;
        ssize_t r = write(fd, &one, sizeof one);
        (void)r;
    }
}
