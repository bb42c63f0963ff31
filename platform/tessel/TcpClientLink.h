// The Modbus/TCP client: a TCP connection to the main or the backup address.
#pragma once

#include <atomic>

#include "ClientLink.h"

class CTcpClientLink : public CClientLink {
public:
    CTcpClientLink(CConfigData &config, IIOHost *host);

protected:
    int SocketType() const override { return SOCK_STREAM; }
    void PrepareSocket(int fd) override;
    bool CheckConnected(int fd, const EthernetAddress &a, int *err) override;
    ssize_t ReadWaiting(uint8_t *buffer, size_t size, uint32_t timeoutMs) override;

    // Our TCP connection waits in a blocking receive bounded by SO_RCVTIMEO;
    // every other use of the socket passes MSG_DONTWAIT. Sets the current
    // socket up for that; false where it cannot.
    bool WaitInRead(uint32_t timeoutMs);

private:
    // The descriptor set up for ReadWaiting, and with which time-out; a new
    // connection may get the number of an old one, so PrepareSocket forgets it.
    std::atomic<int> m_waitingFd{-1};
    uint32_t m_waitingMs = 0;
};
