// The URL form of a link: what each form stands for, and that a malformed one
// names its wrong part.
#include <gtest/gtest.h>

#include "TargetUrl.h"

namespace {

using Link = TargetUrl::Link;
using Framing = TargetUrl::Framing;

// Pins down what ParseTargetUrl makes of a URL: the link, the framing, then either host and port
// or a device path with serial parameters. Accepted forms are compared field by field, and refused
// ones by a fragment of the message that quotes the wrong part. The last test covers the optional
// fourth argument, which lets port 0 through.
TEST(TargetUrl, EachFormGivesItsLinkFramingAndAddress)
{
    struct Case {
        const char *url;
        Link link;
        Framing framing;
        const char *host;
        uint16_t port;
        const char *device;
    };
    // Without a port the tcp forms take 502 and tls takes 802. Framing is a separate choice from
    // the link: udp and tls keep Framing::Tcp, while the rtu+ and ascii+ prefixes change the
    // framing and leave the link at Tcp. Brackets around an IPv6 host are removed, but a zone such
    // as %eth0 stays.
    const Case cases[] = {
        {"tcp://192.0.2.10", Link::Tcp, Framing::Tcp, "192.0.2.10", 502, ""},
        {"tcp://plc.local:1502/", Link::Tcp, Framing::Tcp, "plc.local", 1502, ""},
        {"tcp://[::1]:5020", Link::Tcp, Framing::Tcp, "::1", 5020, ""},
        {"tcp://[fe80::1%eth0]", Link::Tcp, Framing::Tcp, "fe80::1%eth0", 502, ""},
        {"udp://10.0.0.1:503", Link::Udp, Framing::Tcp, "10.0.0.1", 503, ""},
        {"tls://10.0.0.1", Link::Tls, Framing::Tcp, "10.0.0.1", 802, ""},
        {"rtu+tcp://gw:4001", Link::Tcp, Framing::Rtu, "gw", 4001, ""},
        {"ascii+tcp://gw", Link::Tcp, Framing::Ascii, "gw", 502, ""},
        {"rtu:///dev/ttyUSB0", Link::Serial, Framing::Rtu, "", 0, "/dev/ttyUSB0"},
        {"ascii:///dev/ttyS1", Link::Serial, Framing::Ascii, "", 0, "/dev/ttyS1"},
    };
    for (const Case &c : cases) {
        TargetUrl t;
        std::string error;
        ASSERT_TRUE(ParseTargetUrl(c.url, t, error)) << c.url << ": " << error;
        EXPECT_EQ(t.link, c.link) << c.url;
        EXPECT_EQ(t.framing, c.framing) << c.url;
        EXPECT_EQ(t.host, c.host) << c.url;
        EXPECT_EQ(t.port, c.port) << c.url;
        EXPECT_EQ(t.device, c.device) << c.url;
        // A URL without a query leaves the four serial fields unset, for serial links too.
        EXPECT_FALSE(t.baud || t.parity || t.dataBits || t.stopBits) << c.url;
    }
}

TEST(TargetUrl, SerialParametersBecomeSettingNumbers)
{
    TargetUrl t;
    std::string error;
    ASSERT_TRUE(ParseTargetUrl("rtu:///dev/ttyUSB0?baud=19200&parity=even&data=7&stop=2", t, error)) << error;
    EXPECT_EQ(t.baud, 19200u);
    // The words become setting numbers: none is 0, even is 2 and mark is 3.
    EXPECT_EQ(t.parity, 2u);
    EXPECT_EQ(t.dataBits, 7u);
    EXPECT_EQ(t.stopBits, 2u);
    ASSERT_TRUE(ParseTargetUrl("ascii:///dev/ttyS0?parity=mark&stop=1.5", t, error)) << error;
    EXPECT_EQ(t.parity, 3u);
    // Stop bits are coded, not counted: 1 gives 0, 1.5 gives 1 and 2 gives 2.
    EXPECT_EQ(t.stopBits, 1u);
    // The same t held 19200 from the URL before, so the parser has to clear what the new URL does
    // not name.
    EXPECT_FALSE(t.baud);
    ASSERT_TRUE(ParseTargetUrl("rtu:///dev/ttyS0?parity=none&stop=1", t, error)) << error;
    EXPECT_EQ(t.parity, 0u);
    EXPECT_EQ(t.stopBits, 0u);
}

TEST(TargetUrl, MalformedUrlNamesTheWrongPart)
{
    struct Case {
        const char *url;
        const char *names;
    };
    // Ports run from 1 to 65535, so 0 and 65536 are the nearest refused values on each side. A
    // trailing '&' counts as one more, empty parameter.
    const Case cases[] = {
        {"192.0.2.10:502", "'192.0.2.10:502' is not SCHEME://"},
        {"modbus://h", "unknown scheme 'modbus'"},
        {"tcp://", "host is missing"},
        {"tcp://:502", "host is missing"},
        {"tcp://::1", "'::1': IPv6 addresses go in brackets, [::1] or [::1]:PORT"},
        {"rtu+tcp://fe80::1%eth0", "IPv6 addresses go in brackets"},
        {"tcp://h:", "port ''"},
        {"tcp://h:0", "port '0'"},
        {"tcp://h:65536", "port '65536'"},
        {"tcp://h:50x", "port '50x'"},
        {"tcp://h:-1", "port '-1'"},
        {"tcp://[::1", "lacks the closing ']'"},
        {"tcp://[::1]x", "unexpected 'x'"},
        {"tcp://h o", "character ' '"},
        {"tcp://h/unit/1", "path '/unit/1'"},
        {"udp://h?baud=9600", "'?baud=9600' are for serial links only"},
        {"rtu://ttyUSB0", "device path is missing"},
        {"rtu://", "device path is missing"},
        {"rtu:///dev/x?baud=0", "baud '0'"},
        {"rtu:///dev/x?baud=fast", "baud 'fast'"},
        {"rtu:///dev/x?parity=2", "parity '2'"},
        {"rtu:///dev/x?data=9", "data '9'"},
        {"rtu:///dev/x?data=4", "data '4'"},
        {"rtu:///dev/x?stop=3", "stop '3'"},
        {"rtu:///dev/x?speed=9600", "unknown parameter 'speed'"},
        {"rtu:///dev/x?baud", "'baud' is not NAME=VALUE"},
        {"rtu:///dev/x?baud=9600&", "'' is not NAME=VALUE"},
    };
    for (const Case &c : cases) {
        TargetUrl t;
        std::string error;
        EXPECT_FALSE(ParseTargetUrl(c.url, t, error)) << c.url;
        EXPECT_NE(error.find(c.names), std::string::npos) << c.url << ": " << error;
    }
}

TEST(TargetUrl, PortZeroOnlyForAListener)
{
    TargetUrl t;
    std::string error;
    EXPECT_FALSE(ParseTargetUrl("tcp://127.0.0.1:0", t, error));
    // A listener may ask for port 0, which makes the system choose a free port; as an address to
    // connect to it has no use, so the default refuses it.
    ASSERT_TRUE(ParseTargetUrl("tcp://127.0.0.1:0", t, error, true)) << error;
    EXPECT_EQ(t.port, 0);
}

} // namespace
