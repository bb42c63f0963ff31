/*
 * Splits a link URL into the fields of a TargetUrl. The scheme picks link and framing from a
 * table; the rest is then read either as a device path with line parameters or as a host with an
 * optional port. Lookup and Decimal just answer false on bad text, and their callers word the
 * message through Fail, whose false is passed straight up. On failure out may hold the fields that
 * were read before the wrong part.
 */
#include "TargetUrl.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace {

struct Scheme {
    const char *name;
    TargetUrl::Link link;
    TargetUrl::Framing framing;
};

const Scheme kSchemes[] = {
    {"tcp", TargetUrl::Link::Tcp, TargetUrl::Framing::Tcp},
    {"udp", TargetUrl::Link::Udp, TargetUrl::Framing::Tcp},
    {"tls", TargetUrl::Link::Tls, TargetUrl::Framing::Tcp},
    {"rtu+tcp", TargetUrl::Link::Tcp, TargetUrl::Framing::Rtu},
    {"ascii+tcp", TargetUrl::Link::Tcp, TargetUrl::Framing::Ascii},
    {"rtu", TargetUrl::Link::Serial, TargetUrl::Framing::Rtu},
    {"ascii", TargetUrl::Link::Serial, TargetUrl::Framing::Ascii},
};

const char kSchemeList[] = "tcp, udp, tls, rtu+tcp, ascii+tcp, rtu, ascii";

// Names and values of a serial line's parameters, in setting numbers.
struct Word {
    const char *text;
    uint32_t value;
};
const Word kParities[] = {{"none", 0}, {"n", 0},    {"odd", 1}, {"o", 1},     {"even", 2},
                          {"e", 2},    {"mark", 3}, {"m", 3},   {"space", 4}, {"s", 4}};
// The values are setting numbers, not bit counts: stop=1 stores 0 and stop=1.5 stores 1.
const Word kStopBits[] = {{"1", 0}, {"1.5", 1}, {"2", 2}};

bool Lookup(const Word *words, size_t count, const std::string &text, uint32_t &out)
{
    for (size_t i = 0; i < count; ++i)
        if (text == words[i].text) {
            out = words[i].value;
            return true;
        }
    return false;
}

// Takes plain digits in base ten, so "010" is 10. The digit check refuses the blanks and signs
// strtoull would accept, and the limit of ten characters keeps the value, at most 9999999999, from
// overflowing 64 bits. out is left alone on failure.
bool Decimal(const std::string &text, unsigned long long max, uint32_t &out)
{
    if (text.empty() || text.size() > 10) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    if (v > max) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool Fail(std::string &error, const std::string &why)
{
    error = why;
    return false;
}

// Cuts at the first '=', so a further one belongs to the value. A parameter given twice keeps its
// last value.
bool SerialParameter(const std::string &item, TargetUrl &out, std::string &error)
{
    size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) return Fail(error, "parameter '" + item + "' is not NAME=VALUE");
    std::string name = item.substr(0, eq), value = item.substr(eq + 1);
    uint32_t v = 0;
    if (name == "baud") {
        if (!Decimal(value, 4000000, v) || v == 0) return Fail(error, "baud '" + value + "' is not a baud rate");
        out.baud = v;
    } else if (name == "parity") {
        if (!Lookup(kParities, std::size(kParities), value, v))
            return Fail(error, "parity '" + value + "' is not none, odd, even, mark or space");
        out.parity = v;
    } else if (name == "data") {
        if (!Decimal(value, 8, v) || v < 5) return Fail(error, "data '" + value + "' is not 5, 6, 7 or 8 bits");
        out.dataBits = v;
    } else if (name == "stop") {
        if (!Lookup(kStopBits, std::size(kStopBits), value, v))
            return Fail(error, "stop '" + value + "' is not 1, 1.5 or 2 bits");
        out.stopBits = v;
    } else {
        return Fail(error, "unknown parameter '" + name + "' (baud, parity, data, stop)");
    }
    return true;
}

// Leaves out.port alone when the text has no port, so the caller must put the default there first.
bool HostAndPort(const std::string &authority, TargetUrl &out, std::string &error, bool allowPortZero)
{
    std::string host, port;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return Fail(error, "host '" + authority + "' lacks the closing ']'");
        // For "[::1]:1502" the bracket closes at 4, the host is the 3 characters "::1" and rest is
        // ":1502".
        host = authority.substr(1, close - 1);
        std::string rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return Fail(error, "unexpected '" + rest + "' after the host");
        if (!rest.empty()) port = rest.substr(1);
        // Caught here because an empty port would pass below as no port given.
        if (rest == ":") return Fail(error, "port '' is not a number from 1 to 65535");
    } else if (std::count(authority.begin(), authority.end(), ':') > 1) {
        return Fail(error, "'" + authority + "': IPv6 addresses go in brackets, [" + authority + "] or [" + authority +
                               "]:PORT");
    } else {
        size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            port = authority.substr(colon + 1);
            if (port.empty()) return Fail(error, "port '' is not a number from 1 to 65535");
        }
    }
    if (host.empty()) return Fail(error, "the host is missing");
    // The colon is for IPv6 addresses and '%' for their zone, as in fe80::1%eth0. An '@' or a
    // blank is refused here.
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                  c == '_' || c == ':' || c == '%';
        if (!ok) return Fail(error, "host '" + host + "' has the character '" + std::string(1, c) + "'");
    }
    out.host = host;
    if (!port.empty()) {
        uint32_t p = 0;
        if (!Decimal(port, 65535, p) || (p == 0 && !allowPortZero))
            return Fail(error, std::string("port '") + port + "' is not a number from " + (allowPortZero ? "0" : "1") +
                                   " to 65535");
        out.port = static_cast<uint16_t>(p);
    }
    return true;
}

} // namespace

bool ParseTargetUrl(const std::string &url, TargetUrl &out, std::string &error, bool allowPortZero)
{
    // Clears what an earlier call left, so optional parameters absent from this URL are empty.
    out = TargetUrl();
    size_t sep = url.find("://");
    if (sep == std::string::npos) return Fail(error, "'" + url + "' is not SCHEME://... (" + kSchemeList + ")");
    std::string scheme = url.substr(0, sep), rest = url.substr(sep + 3);
    const Scheme *found = nullptr;
    for (const Scheme &s : kSchemes)
        if (scheme == s.name) found = &s;
    if (!found) return Fail(error, "unknown scheme '" + scheme + "' (" + kSchemeList + ")");
    out.link = found->link;
    out.framing = found->framing;

    std::string query;
    // question is kept beside query to tell a bare '?' from none at all: the bare one is an error
    // on both kinds of link.
    size_t question = rest.find('?');
    if (question != std::string::npos) {
        query = rest.substr(question + 1);
        rest = rest.substr(0, question);
    }

    if (out.link == TargetUrl::Link::Serial) {
        if (rest.empty() || rest[0] != '/')
            return Fail(error, "the device path is missing (" + scheme + ":///dev/ttyUSB0)");
        out.device = rest;
        if (question != std::string::npos) {
            size_t at = 0;
            // Without a further '&', amp is npos and substr stops at the end of the text. An empty
            // piece, as after a trailing '&', reaches SerialParameter and is refused as not
            // NAME=VALUE.
            for (;;) {
                size_t amp = query.find('&', at);
                if (!SerialParameter(query.substr(at, amp - at), out, error)) return false;
                if (amp == std::string::npos) break;
                at = amp + 1;
            }
        }
        return true;
    }

    if (question != std::string::npos) return Fail(error, "parameters '?" + query + "' are for serial links only");
    size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        if (rest.substr(slash) != "/")
            return Fail(error, "unexpected path '" + rest.substr(slash) + "' after the host");
        rest = rest.substr(0, slash);
    }
    out.port = out.link == TargetUrl::Link::Tls ? 802 : 502;
    return HostAndPort(rest, out, error, allowPortZero);
}
