// The slave addresses of the Ethernet links (main and backup), the socket
// calls they all make the same way, and the checks of their settings.
#pragma once

#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

#include "tessel.h"

struct EthernetAddress {
    std::string host;
    uint32_t port = 0;
    bool localEnable = false;
    uint32_t localPort = 0;
    std::string name; // host:port, for log lines
};

// "IO.Ethernet.MainIP" and the rest; the backup's port defaults to the main's.
struct EthernetAddresses {
    EthernetAddress addr[2];
    bool backup = false; // "IO.Ethernet.BackupEnable"
    int Count() const { return backup ? 2 : 1; }
};

EthernetAddresses ReadEthernetAddresses(CConfigData &config);

bool ValidPort(uint32_t port);
// Logs that the port is not valid; answers E_INVALIDARG.
HRESULT32 BadPort(uint32_t port);

// Binds fd to a local port on every address of the family.
int BindLocalPort(int fd, int family, uint32_t port);

// Sends without blocking and without SIGPIPE.
inline ssize_t SendSome(int fd, const uint8_t *data, size_t size)
{
    return send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
}

// Drops what the kernel holds for fd, without waiting; answers how many bytes.
size_t DrainSocket(int fd);
