// Serving one stream: requests parsed, answered by the slaves, faults applied, counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include <openssl/ssl.h>

namespace mbsim {

// Read by every connection thread; a lock-free atomic is safe to set from the handler.
extern std::atomic<bool> g_stop;
extern std::atomic<uint64_t> g_requests;
extern std::chrono::steady_clock::time_point g_deadline;

// Rewrites the --counter file with this count and the most requests in flight.
void WriteCounter(uint64_t count);
// True once a signal came or --max-seconds ran out.
bool Stopping();
// Serves one stream (a TCP connection, the same inside TLS, or a serial
// line) until it closes or the program stops.
void Serve(int fd, bool closable, SSL *ssl = nullptr);

} // namespace mbsim
