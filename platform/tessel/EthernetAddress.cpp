/*
 * Reads the main and backup slave addresses from the settings and supplies the port check, local
 * bind and input drain for the Ethernet links. Reading checks nothing; ports must pass ValidPort
 * before they are narrowed to 16 bits.
 */
#include "EthernetAddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

constexpr int kMaxDrainReads = 64;

std::string Utf8Param(CConfigData &config, const char16_t *key, const char16_t *def)
{
    std::u16string v;
    config.GetStr(key, v, def);
    return IOToUtf8(v);
}

} // namespace

EthernetAddresses ReadEthernetAddresses(CConfigData &config)
{
    EthernetAddresses s;
    EthernetAddress(&addr)[2] = s.addr;
    addr[0].host = Utf8Param(config, u"IO.Ethernet.MainIP", u"");
    addr[0].port = config.GetUInt(u"IO.Ethernet.MainPort", 502);
    addr[0].localEnable = config.GetInt(u"IO.Ethernet.MainLocalPortEnable", 0) != 0;
    addr[0].localPort = config.GetUInt(u"IO.Ethernet.MainLocalPort", 0);
    s.backup = config.GetInt(u"IO.Ethernet.BackupEnable", 0) != 0;
    // Read even when the backup is disabled; Count() tells whether it is used.
    addr[1].host = Utf8Param(config, u"IO.Ethernet.BackupIP", u"");
    addr[1].port = config.GetUInt(u"IO.Ethernet.BackupPort", 0);
    // A missing port and a stored 0 both take the main's, for example 502.
    if (addr[1].port == 0) addr[1].port = addr[0].port;
    addr[1].localEnable = config.GetInt(u"IO.Ethernet.BackupLocalPortEnable", 0) != 0;
    addr[1].localPort = config.GetUInt(u"IO.Ethernet.BackupLocalPort", 0);
    // An IPv6 host gets brackets to keep its colons apart from the port's: "::1" becomes
    // "[::1]:502".
    for (auto &a : addr)
        a.name = (a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host) + ":" + std::to_string(a.port);
    return s;
}

// 65536 would turn into 0 in BindLocalPort's cast.
bool ValidPort(uint32_t port) { return port > 0 && port <= 65535; }

HRESULT32 BadPort(uint32_t port)
{
    Log(logDriver, u"Ethernet: port %u is not valid", port);
    return E_INVALIDARG;
}

int BindLocalPort(int fd, int family, uint32_t port)
{
    int one = 1;
    // Must precede bind; it lets a port be bound again while an old connection lingers in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_any;
        a.sin6_port = htons(uint16_t(port));
        return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(uint16_t(port));
    return bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

size_t DrainSocket(int fd)
{
    uint8_t scratch[512];
    size_t dropped = 0;
    // At most 64 reads of 512 bytes, 32768 in all, so a peer that keeps sending cannot hold the
    // caller here.
    for (int i = 0; i < kMaxDrainReads; ++i) {
        const ssize_t n = recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n <= 0) break;
        dropped += size_t(n);
    }
    return dropped;
}
