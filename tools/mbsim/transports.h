// The transports mbsim serves on: TCP listeners (plain or TLS) and a serial line.
#pragma once

namespace mbsim {

// Serves every --tcp address until the program stops; the exit status.
int ServeTcp();
// Serves the --serial device in raw mode until the program stops; the exit status.
int ServeSerial();

} // namespace mbsim
