// The URL form of a Modbus link: tcp://HOST[:PORT], udp://, tls://,
// rtu+tcp:// and ascii+tcp:// (that framing over a TCP gateway),
// rtu:///dev/DEVICE?baud=19200&parity=even&data=8&stop=1 and ascii:///dev/...
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct TargetUrl {
    enum class Link { Tcp, Udp, Tls, Serial };
    enum class Framing { Rtu, Ascii, Tcp };
    Link link = Link::Tcp;
    Framing framing = Framing::Tcp;
    std::string host;   // without the brackets of an IPv6 address
    uint16_t port = 0;  // 502, or 802 for tls, when the URL gives none
    std::string device; // serial links
    // Serial line parameters the URL gives; absent ones keep their setting.
    std::optional<uint32_t> baud;
    std::optional<uint32_t> parity;   // 0 none, 1 odd, 2 even, 3 mark, 4 space
    std::optional<uint32_t> dataBits; // 5 to 8
    std::optional<uint32_t> stopBits; // 0 one, 1 one and a half, 2 two
};

// Parses url; on failure answers false with error naming the part that is
// wrong. allowPortZero lets a listener ask for a free port.
bool ParseTargetUrl(const std::string &url, TargetUrl &out, std::string &error, bool allowPortZero = false);
