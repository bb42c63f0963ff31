/*
 * Exercises the serial link over a pty pair: the link under test opens one end by its path, and a
 * thread plays the slave on the other. Create builds the link into the fixture and hands it to the
 * host, so it must succeed before Exchange can run a request through Transfer. Failures are
 * checked twice, as a status that carries the errno in its low bits and as the log line that names
 * the cause. TearDown releases only the link the fixture still holds, so a test that opens several
 * in a row releases each one itself.
 */
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "PhysicalFixture.h"

namespace {

const Bytes kRtuRequest = {0x01, 0x03, 0x00, 0x00, 0x00, 0x01, 0x84, 0x0A};
const Bytes kRtuAnswer = {0x01, 0x03, 0x02, 0x00, 0x2A, 0x39, 0x9B};

// The slave's end of the pty pair, raw.
int OpenPeer(const std::string &path)
{
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    // Without raw mode the terminal would act on the frames' bytes: 0x03, present in both, is the
    // usual interrupt character, and input would be held back until a line end.
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

class SerialLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!pty.Ok()) GTEST_SKIP() << "socat is not installed";
        host.answerBytes = uint32_t(kRtuAnswer.size());
    }
    void TearDown() override
    {
        // Null when SetUp skipped, when the link was refused, or when the test already released
        // it.
        if (link) {
            link->Close();
            link->Release();
        }
    }
    CConfigData Config()
    {
        CConfigData c;
        c.PutStr(u"IO.Serial.Device", IOFromUtf8(pty.a).c_str());
        c.PutUInt(u"IO.Serial.Baudrate", 19200);
        c.PutUInt(u"IO.TimeoutMs", 500);
        return c;
    }
    HRESULT32 Create(CConfigData c)
    {
        HRESULT32 hr = CreateSerialInterface(c, &host, &link);
        // Set after a failure too, so the host follows the fixture's pointer and keeps no link
        // from an earlier Create.
        host.link = link;
        return hr;
    }
    // Runs one exchange while the peer answers with reply to what it read.
    HRESULT32 Exchange(const Bytes &reply, CBuffer &rx, Bytes *seen = nullptr)
    {
        // Opened and made raw before Transfer sends, so the request meets a slave that is ready
        // for it.
        int peer = OpenPeer(pty.b);
        std::thread slave([&] {
            Bytes req(kRtuRequest.size());
            // The wait is bounded, so the join below returns even if no request comes. An empty
            // reply makes a slave that reads the request and stays silent.
            if (ReadExact(peer, req.data(), req.size(), 2000)) {
                if (seen) *seen = req;
                WriteAll(peer, reply);
            }
        });
        CBuffer tx;
        tx.Append(kRtuRequest.data(), kRtuRequest.size());
        HRESULT32 hr = link->Transfer(&tx, &rx, nullptr);
        // The thread uses peer, reply and seen by reference: it must end before the descriptor is
        // closed and before the caller looks at seen.
        slave.join();
        close(peer);
        return hr;
    }

    PtyPair pty;
    TestHost host;
    IIOInterface *link = nullptr;
};

TEST(SerialDevice, MissingDeviceIsAStatusAndOneLogLine)
{
    ModeLogCapture log;
    TestHost host;
    CConfigData c;
    c.PutStr(u"IO.Serial.Device", u"/nonexistent/ttyX");
    // Starts as a non-null dummy, so the null check below proves that the failed call cleared it.
    IIOInterface *link = reinterpret_cast<IIOInterface *>(1);
    EXPECT_EQ(CreateSerialInterface(c, &host, &link), static_cast<HRESULT32>(0x80070000u | ENOENT));
    EXPECT_EQ(link, nullptr);
    EXPECT_TRUE(log.Contains("Serial: cannot open /nonexistent/ttyX (No such file or directory)")) << log.All();
}

TEST(SerialDevice, PortNumberNamesTheDevice)
{
    ModeLogCapture log;
    TestHost host;
    CConfigData c;
    c.PutUInt(u"IO.Serial.Port", 250);
    IIOInterface *link = nullptr;
    EXPECT_LT(CreateSerialInterface(c, &host, &link), 0);
    // Port numbers count from 1 and device names from 0: port 250 is ttyS249.
    EXPECT_TRUE(log.Contains("Serial: cannot open /dev/ttyS249")) << log.All();
}

TEST_F(SerialLink, ExchangesOverAPty)
{
    ASSERT_EQ(Create(Config()), S_OK);
    EXPECT_EQ(StateOf(link), IO_LINK_CONNECTED);
    CBuffer rx;
    Bytes seen;
    ASSERT_EQ(Exchange(kRtuAnswer, rx, &seen), S_OK);
    EXPECT_EQ(seen, kRtuRequest);
    EXPECT_EQ(Bytes(rx.Data(), rx.Data() + rx.GetSize()), kRtuAnswer);
}

// The settings are read back once set: those the port did not take fail
// the start with a line that names them (a pty keeps 8 data bits and no
// parity), the others make a line that exchanges.
TEST_F(SerialLink, LineSettingsTable)
{
    struct Line {
        // As the refused texts show, parity 1 to 4 are odd, even, mark and space; 0 asks for none
        // and is taken.
        uint32_t baud, dataBits, parity, stopBits;
        const char *refused; // what the log line names, nullptr: taken
    };
    // 14400 has no termios constant and goes through the custom rate path.
    const Line lines[] = {
        {9600, 8, 0, 0, nullptr},
        {115200, 8, 0, 1, nullptr},
        {1200, 8, 0, 2, nullptr},
        {14400, 8, 0, 0, nullptr},
        {115200, 7, 1, 1, "7 data bits (it keeps 8), parity odd (it keeps none)"},
        {1200, 8, 2, 2, "parity even (it keeps none)"},
        {19200, 8, 3, 0, "parity mark (it keeps none)"},
        {38400, 5, 4, 0, "5 data bits (it keeps 8), parity space (it keeps none)"},
    };
    for (const auto &l : lines) {
        if (l.baud == 14400 && std::getenv("VARNEL_EMULATOR")) continue; // qemu-user lacks TCGETS2
        ModeLogCapture log;
        CConfigData c = Config();
        c.PutUInt(u"IO.Serial.Baudrate", l.baud);
        c.PutUInt(u"IO.Serial.DataBits", l.dataBits);
        c.PutUInt(u"IO.Serial.Parity", l.parity);
        c.PutUInt(u"IO.Serial.StopBits", l.stopBits);
        c.PutInt(u"IO.Serial.RTS", 1);
        c.PutInt(u"IO.Serial.DTR", 1);
        if (l.refused) {
            EXPECT_EQ(Create(c), static_cast<HRESULT32>(0x80070000u | EINVAL)) << l.refused;
            EXPECT_EQ(link, nullptr);
            // One line has to name all the settings that were refused: 7 data bits with odd parity
            // gives a single line with both.
            EXPECT_EQ(log.CountLines("Serial: " + pty.a + " does not take " + l.refused), 1) << log.All();
            continue;
        }
        ASSERT_EQ(Create(c), S_OK) << l.baud << "\n" << log.All();
        CBuffer rx;
        EXPECT_EQ(Exchange(kRtuAnswer, rx), S_OK) << l.baud;
        // The port opens exclusively, so this link must be gone before the next row opens the same
        // device.
        link->Close();
        link->Release();
        link = nullptr;
    }
}

// The port gets back the settings it had before the link, when the link
// closes and when the link refused it.
TEST_F(SerialLink, GivesThePortBackItsSettings)
{
    const auto settings = [&] {
        termios t{};
        int fd = open(pty.a.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) tcgetattr(fd, &t);
        if (fd >= 0) close(fd);
        return t;
    };
    {
        int fd = open(pty.a.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        termios t{};
        tcgetattr(fd, &t);
        // Values unlike those the link asks for (4800 baud against its 19200), so settings left
        // behind by the link would show.
        t.c_lflag |= ICANON | ECHO;
        t.c_cflag |= CSTOPB;
        cfsetispeed(&t, B4800);
        cfsetospeed(&t, B4800);
        tcsetattr(fd, TCSANOW, &t);
        close(fd);
    }
    // Read back rather than copied from t: the pty may not keep everything it was asked for.
    const termios before = settings();
    // Parity 0 opens, exchanges and closes; parity 2 is refused by a pty, which takes the other
    // path, where Create itself has to restore the port.
    for (uint32_t parity : {0u, 2u}) {
        CConfigData c = Config();
        c.PutUInt(u"IO.Serial.Parity", parity);
        if (Succeeded(Create(c))) {
            CBuffer rx;
            EXPECT_EQ(Exchange(kRtuAnswer, rx), S_OK);
            link->Close();
            link->Release();
            link = nullptr;
        }
        const termios after = settings();
        EXPECT_EQ(after.c_iflag, before.c_iflag) << parity;
        EXPECT_EQ(after.c_oflag, before.c_oflag) << parity;
        EXPECT_EQ(after.c_cflag, before.c_cflag) << parity;
        EXPECT_EQ(after.c_lflag, before.c_lflag) << parity;
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before)) << parity;
    }
}

TEST_F(SerialLink, RefusesLineSettingsItCannotUse)
{
    struct Bad {
        const char16_t *key;
        uint32_t value;
        const char *logged;
    };
    const Bad cases[] = {
        {u"IO.Serial.DataBits", 9, "Serial: 9 data bits are not supported"},
        {u"IO.Serial.Parity", 5, "Serial: parity 5 is not valid"},
        {u"IO.Serial.StopBits", 3, "Serial: stop bits 3 is not valid"},
        {u"IO.Serial.Baudrate", 0, "Serial: baud rate 0 is not valid"},
    };
    for (const auto &bad : cases) {
        ModeLogCapture log;
        CConfigData c = Config();
        c.PutUInt(bad.key, bad.value);
        // E_INVALIDARG rather than the EINVAL status of LineSettingsTable: here the value itself
        // is invalid, there the port did not keep a valid one.
        EXPECT_EQ(Create(c), E_INVALIDARG) << bad.logged;
        EXPECT_TRUE(log.Contains(bad.logged)) << log.All();
    }
}

TEST_F(SerialLink, OpensExclusively)
{
    ModeLogCapture log;
    ASSERT_EQ(Create(Config()), S_OK);
    IIOInterface *second = nullptr;
    CConfigData c = Config();
    HRESULT32 hr = CreateSerialInterface(c, &host, &second);
    // A file lock held by the first link gives EWOULDBLOCK, a terminal in exclusive mode EBUSY;
    // either one means the port is taken.
    EXPECT_TRUE(hr == static_cast<HRESULT32>(0x80070000u | EWOULDBLOCK) ||
                hr == static_cast<HRESULT32>(0x80070000u | EBUSY))
        << std::hex << hr;
    EXPECT_EQ(second, nullptr);
    EXPECT_TRUE(log.Contains("Serial: cannot open " + pty.a)) << log.All();
}

TEST_F(SerialLink, EchoOfATwoWireLineIsDropped)
{
    CConfigData c = Config();
    c.PutInt(u"IO.Serial.SupressEcho", 1);
    ASSERT_EQ(Create(c), S_OK);
    // On two wires the sender hears its own request: 8 bytes of echo come before the 7 of the
    // answer, and only those 7 may reach rx.
    Bytes echoAndAnswer = kRtuRequest;
    echoAndAnswer.insert(echoAndAnswer.end(), kRtuAnswer.begin(), kRtuAnswer.end());
    CBuffer rx;
    ASSERT_EQ(Exchange(echoAndAnswer, rx), S_OK);
    EXPECT_EQ(Bytes(rx.Data(), rx.Data() + rx.GetSize()), kRtuAnswer);
}

TEST_F(SerialLink, StaleBytesAndSilenceAreBounded)
{
    CConfigData c = Config();
    c.PutUInt(u"IO.TimeoutMs", 200);
    c.PutUInt(u"IO.Serial.InterbyteDelayUs", 100);
    c.PutUInt(u"IO.Serial.InterframeDelayMs", 5);
    c.PutUInt(u"IO.Serial.DelayBeforeMs", 1);
    c.PutUInt(u"IO.Serial.DelayAfterMs", 1);
    ASSERT_EQ(Create(c), S_OK);
    int peer = OpenPeer(pty.b);
    WriteAll(peer, {0xEE, 0xEE, 0xEE}); // noise before the request
    // Gives the noise time to cross the pty pair, so that it is already waiting when the request
    // goes out instead of mixing with the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    close(peer);
    CBuffer rx;
    auto start = Clock::now();
    EXPECT_EQ(Exchange({}, rx), E_FAIL) << "noise is no answer and silence ends in time";
    // The time-out of 200 ms plus a few milliseconds of configured delays leaves ample room below
    // 400.
    EXPECT_LT(MsSince(start), 400);
    rx.Clear();
    // The same link must work again after the time-out, with neither the noise nor the silence
    // spoiling this answer.
    ASSERT_EQ(Exchange(kRtuAnswer, rx), S_OK);
    EXPECT_EQ(Bytes(rx.Data(), rx.Data() + rx.GetSize()), kRtuAnswer);
}

} // namespace
