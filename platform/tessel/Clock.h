// What the links add to the clock of the exchanges: the time of the calling
// thread's exchange, and the watch for a wall clock that was set.
#pragma once

#include <cstdint>

#include "tessel.h"

// The calling thread's latest exchange on a link took place at this steady
// reading: IOExchangeTime answers its wall time, once.
void NoteExchangeTime(int64_t steadyNs);
// An exchange that failed leaves no time behind: the next answer checked on
// this thread, of whatever link, must not take it for its own.
void ForgetExchangeTime();

// A descriptor that polls readable when the wall clock was set (a timer
// that the kernel cancels then); -1 where there is none.
int OpenClockSetWatch();
// Called when it polled readable: tells IOClockWasSet and arms it again.
void ClockSetWatchReadable(int fd);
