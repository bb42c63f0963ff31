// The reachability check before a connect ("IO.Ethernet.PingEnable").
#pragma once

#include <cstdint>
#include <functional>
#include <netdb.h>

// Waits for fd to become ready within timeoutMs; false on time-out or when
// the link stops (the link's WaitReady).
using ReadyWait = std::function<bool(int fd, short events, int timeoutMs, int *err)>;

// Reachability without privileges: an ICMP echo over a datagram socket
// where net.ipv4.ping_group_range allows it, else a TCP connect to the
// slave's port, which a refusal answers as well as an acceptance. Up to
// tries (at least one) checks of timeoutMs each, until stopping() is true.
bool Reachable(const addrinfo *ai, uint32_t timeoutMs, uint32_t tries, const ReadyWait &wait,
               const std::function<bool()> &stopping);
