// drvhost with the real plug-in and physical layers against pymodbus slaves:
// TCP, UDP, and RTU and ASCII over a socat pty pair.
#include <gtest/gtest.h>

#include "ProcessUtil.h"

namespace {

// Whether out holds every fragment of expect, fragments parted by '|' (a
// block's JSON is one line per element).
bool HasFragments(const std::string &out, const std::string &expect)
{
    // The loop ends from inside: false at the first fragment missing, true after the last. For
    // "a|b" the first pass finds the bar at 1 and looks for "a"; the second starts at 2, finds no
    // further bar and looks for "b". Each search begins at the start of out, so the order of the
    // fragments is not checked.
    for (size_t from = 0;;) {
        size_t bar = expect.find('|', from);
        if (out.find(expect.substr(from, bar == std::string::npos ? std::string::npos : bar - from)) ==
            std::string::npos)
            return false;
        if (bar == std::string::npos) return true;
        from = bar + 1;
    }
}

// Owns a slave process by its pid: leaving the scope stops it, also when an ASSERT ends the test
// early. With the initial -1, proc::Stop returns at once if nothing was spawned.
struct Peer {
    pid_t pid = -1;
    ~Peer() { proc::Stop(pid); }
};

std::vector<std::string> Drvhost(const std::vector<std::string> &settings, const std::vector<std::string> &command)
{
    // Empty unless VARNEL_MEMCHECK is set. It has to come first, since Spawn runs the first
    // element as the program.
    std::vector<std::string> args = proc::Memcheck();
    args.insert(args.end(), {proc::BuildDir() + "/drvhost", "--format", "json"});
    for (auto &s : settings) {
        args.push_back("-s");
        args.push_back(s);
    }
    args.insert(args.end(), command.begin(), command.end());
    return args;
}

// One framing over one physical layer, set up for the whole table of reads.
struct Setup {
    const char *name;
    std::vector<std::string> settings;
};

// The parameter names a framing and its link. SetUp turns it into a running slave and two
// descriptions of one link, m_settings for the -s options and m_target for --target, so a single
// test body serves each framing.
class PeerTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override
    {
        if (!proc::HavePymodbus()) GTEST_SKIP() << "pymodbus is not installed";
        std::string kind = GetParam();
        std::string script = proc::SourceDir() + "/tests/interop/peer_server.py";
        int null = open("/dev/null", O_WRONLY);
        if (kind == "tcp" || kind == "udp" || kind == "rtu-over-tcp") {
            int port = proc::FreePort();
            std::string framing = kind == "rtu-over-tcp" ? "rtu" : "tcp";
            m_peer.pid = proc::Spawn(
                {"/usr/bin/python3", script, kind == "udp" ? "udp" : "tcp", std::to_string(port), framing}, null, null);
            // UDP has no connection that WaitForPort could try, so the slave gets a fixed time to
            // come up.
            if (kind == "udp")
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            else
                ASSERT_TRUE(proc::WaitForPort(port)) << "pymodbus server did not start";
            // ModbusMode has to match the framing the slave was started with: 0 goes with rtu,
            // here and on the serial line, 1 with ascii, and 2 with the tcp framing, which is also
            // handed to the udp slave.
            m_settings = {"IO.Type=Ethernet", "IO.Ethernet.MainIP=127.0.0.1",
                          "IO.Ethernet.MainPort=" + std::to_string(port),
                          std::string("VarnelModbus.ModbusMode=") + (kind == "rtu-over-tcp" ? "0" : "2")};
            if (kind == "udp") m_settings.push_back("IO.Ethernet.Transport=UDP");
            m_target = std::string(kind == "udp"   ? "udp"
                                   : kind == "tcp" ? "tcp"
                                                   : "rtu+tcp") +
                       "://127.0.0.1:" + std::to_string(port);
        } else {
            if (!proc::HaveSocat()) GTEST_SKIP() << "socat is not installed";
            // The slave opens end a of the pair and drvhost end b. Start returns once both links
            // exist, which says nothing about the slave, hence the fixed wait after it is spawned.
            ASSERT_TRUE(m_pty.Start(kind));
            m_peer.pid = proc::Spawn({"/usr/bin/python3", script, "serial", m_pty.a, kind}, null, null);
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            m_settings = {"IO.Type=Serial", "IO.Serial.Device=" + m_pty.b, "IO.Serial.Baudrate=19200",
                          std::string("VarnelModbus.ModbusMode=") + (kind == "rtu" ? "0" : "1")};
            m_target = kind + "://" + m_pty.b + "?baud=19200&parity=none&data=8&stop=1";
        }
        close(null);
        // Added for network and serial links alike. With Olderaddr=0 addresses count from zero:
        // the vocabulary test resolves hr:100 to 100 under it and to 101 otherwise.
        m_settings.push_back("VarnelModbus.Olderaddr=0");
        m_settings.push_back("IO.TimeoutMs=1000");
    }

    // Each call is a new drvhost process with its own link, so a value written by one call and
    // read by the next was kept by the slave.
    proc::Result Host(const std::vector<std::string> &command) { return proc::Run(Drvhost(m_settings, command)); }

    Peer m_peer;
    proc::PtyPair m_pty;
    std::vector<std::string> m_settings;
    std::string m_target; // the same link in the URL form
};

TEST_P(PeerTest, ReadsWritesAndFailsClearly)
{
    struct Read {
        std::vector<std::string> tag;
        std::string expect; // fragments of the JSON lines
    };
    // Some rows see one register through several types: register 1 is -1 as I16 and 65535 as U16.
    // Register 2 holds 16320, or 0x3FC0, the upper half of the float 1.5 (0x3FC00000) that
    // operation 16 reads at the same address.
    const Read reads[] = {
        {{"read", "1", "6", "0", "0"}, "\"value\":1234,\"type\":\"U16\""},
        {{"read", "1", "3", "0", "1"}, "\"value\":-1,\"type\":\"I16\""},
        {{"read", "1", "16", "0", "2"}, "\"value\":1.5,\"type\":\"R32\""},
        {{"read", "1", "17", "0", "4"}, "\"value\":1.5,\"type\":\"R32\""},
        {{"read", "1", "14", "0", "6"}, "\"value\":100000,\"type\":\"U32\""},
        {{"read", "1", "23", "0", "10"}, "\"value\":\"HELLO!\""},
        {{"read", "1", "1", "0", "0", "--count", "4"},
         "\"address\":0,\"value\":1,|\"address\":1,\"value\":0,|\"address\":2,\"value\":1,|\"address\":3,\"value\":1,"},
        {{"read", "1", "6", "0", "0", "--count", "3"},
         "\"address\":0,\"value\":1234,|\"address\":1,\"value\":65535,|\"address\":2,\"value\":16320,"},
        {{"read", "1", "41", "0", "0"}, "\"value\":1234"},
    };
    for (const Read &r : reads) {
        proc::Result res = Host(r.tag);
        EXPECT_EQ(res.exitCode, 0) << r.tag[2] << ": " << res.err;
        EXPECT_TRUE(HasFragments(res.out, r.expect)) << r.tag[2] << ": " << res.out;
    }

    struct Write {
        std::vector<std::string> write, read;
        std::string expect;
    };
    // These addresses lie apart from the ones read above. -70000 does not fit 16 bits, so it takes
    // two registers, and the three values written through operation 11 are read back through
    // operation 6.
    const Write writes[] = {
        {{"write", "1", "6", "0", "20", "4321"}, {"read", "1", "6", "0", "20"}, "\"value\":4321"},
        {{"write", "1", "16", "0", "30", "2.25"}, {"read", "1", "16", "0", "30"}, "\"value\":2.25"},
        {{"write", "1", "12", "0", "40", "-70000"}, {"read", "1", "12", "0", "40"}, "\"value\":-70000"},
        {{"write", "1", "11", "0", "50", "1", "2", "3"},
         {"read", "1", "6", "0", "50", "--count", "3"},
         "\"address\":50,\"value\":1,|\"address\":51,\"value\":2,|\"address\":52,\"value\":3,"},
        {{"write", "1", "1", "0", "9", "1"}, {"read", "1", "1", "0", "9"}, "\"value\":1"},
    };
    for (const Write &w : writes) {
        proc::Result res = Host(w.write);
        EXPECT_EQ(res.exitCode, 0) << w.write[2] << ": " << res.err;
        res = Host(w.read);
        EXPECT_TRUE(HasFragments(res.out, w.expect)) << w.write[2] << ": " << res.out << res.err;
    }

    // The URL form reaches the same slave the same way.
    std::vector<std::string> byUrl = proc::Memcheck();
    // Neither IO.Type nor ModbusMode is passed here, so link and framing have to come from
    // m_target.
    byUrl.insert(byUrl.end(), {proc::BuildDir() + "/drvhost", "--format", "json", "--target", m_target, "-s",
                               "VarnelModbus.Olderaddr=0", "-s", "IO.TimeoutMs=1000", "read", "1", "16", "0", "2"});
    proc::Result url = proc::Run(byUrl);
    EXPECT_EQ(url.exitCode, 0) << m_target << ": " << url.err;
    EXPECT_NE(url.out.find("\"value\":1.5,\"type\":\"R32\""), std::string::npos) << m_target << ": " << url.out;

    // The slave's exception answer: exit 1, the status and the exception text.
    proc::Result ex = Host({"read", "1", "6", "0", "5000"});
    EXPECT_EQ(ex.exitCode, 1);
    EXPECT_NE(ex.err.find("ILLEGAL DATA ADDRESS"), std::string::npos) << ex.err;
    EXPECT_NE(ex.out.find("\"ok\":false"), std::string::npos) << ex.out;

    // A tag the driver refuses before anything is sent.
    proc::Result bad = Host({"read", "1", "600", "0", "0"});
    // The exit code is the same as for the slave's exception; the status in the error text tells
    // the two apart.
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.err.find("0x8004E009"), std::string::npos) << bad.err;
}

INSTANTIATE_TEST_SUITE_P(Framings, PeerTest, ::testing::Values("tcp", "udp", "rtu-over-tcp", "rtu", "ascii"),
                         [](const auto &info) {
                             std::string n = info.param;
                             // googletest wants letters, digits and underscores in these names, so
                             // rtu-over-tcp becomes rtu_over_tcp.
                             for (char &c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

TEST(PeerTimeout, SilentSerialLineFailsWithinTheTimeout)
{
    if (!proc::HaveSocat()) GTEST_SKIP() << "socat is not installed";
    proc::PtyPair pty;
    // No slave is started on end a, so the request gets no answer.
    ASSERT_TRUE(pty.Start("silent"));
    auto start = std::chrono::steady_clock::now();
    proc::Result r = proc::Run(Drvhost({"IO.Type=Serial", "IO.Serial.Device=" + pty.b, "IO.TimeoutMs=300",
                                        "VarnelModbus.ModbusMode=0", "VarnelModbus.WaitSilenceOnError=0"},
                                       {"read", "1", "6", "0", "1"}));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_NE(r.err.find("0x80004005"), std::string::npos) << r.err;
    // The time-out is 300 ms; the rest of the five seconds is room for starting and ending the
    // process.
    EXPECT_LT(seconds, 5.0);
}

} // namespace

namespace {

// Four host threads with their requests in flight together on one
// connection to pymodbus (which answers several requests of one segment,
// each with its own transaction id): the values a poll one at a time reads.
TEST(PeerPipeline, FourInFlightReadWhatOneAtATimeReads)
{
    if (!proc::HavePymodbus()) GTEST_SKIP() << "pymodbus is not installed";
    int port = proc::FreePort();
    int null = open("/dev/null", O_WRONLY);
    Peer peer;
    peer.pid = proc::Spawn(
        {"/usr/bin/python3", proc::SourceDir() + "/tests/interop/peer_server.py", "tcp", std::to_string(port), "tcp"},
        null, null);
    close(null);
    ASSERT_TRUE(proc::WaitForPort(port)) << "pymodbus server did not start";
    std::string tags = "/tmp/varnel-peer-pipeline-" + std::to_string(getpid()) + ".tags";
    {
        FILE *f = std::fopen(tags.c_str(), "w");
        ASSERT_NE(f, nullptr);
        const char *lines[] = {"u16,1,6,0,0",    "i16,1,3,0,1",     "f,1,16,0,2",      "fsw,1,17,0,4", "u32,1,14,0,6",
                               "text,1,23,0,10", "coils,1,1,0,0,4", "block,1,6,0,0,3", "ir,1,41,0,0"};
        // Nine lines in four rounds make 36 tags; the prefixes r0 to r3 keep their names distinct,
        // as in r0u16 and r1u16.
        for (int round = 0; round < 4; ++round)
            for (const char *l : lines) std::fprintf(f, "r%d%s\n", round, l);
        std::fclose(f);
    }
    // Cuts out the time fields, which differ between runs. The searched text is 8 characters long,
    // so at + 8 is the first character of the value and the next quote ends it:
    // {"time":"12","value":1} becomes {,"value":1}.
    auto stripTimes = [](std::string text) {
        for (size_t at; (at = text.find("\"time\":\"")) != std::string::npos;)
            text.erase(at, text.find('"', at + 8) + 1 - at);
        return text;
    };
    std::string serial;
    // The run with 1 comes first and becomes the reference. n sets both the driver's
    // MaxOutstanding and the host's --parallel.
    for (const char *n : {"1", "4"}) {
        proc::Result r = proc::Run(
            Drvhost({"IO.Type=Ethernet", "IO.Ethernet.MainIP=127.0.0.1", "IO.Ethernet.MainPort=" + std::to_string(port),
                     "VarnelModbus.ModbusMode=2", "VarnelModbus.Olderaddr=0", "IO.TimeoutMs=2000",
                     std::string("VarnelModbus.MaxOutstanding=") + n},
                    {"poll", tags, "--cycles", "3", "--period", "0", "--no-merge", "--parallel", n}));
        EXPECT_EQ(r.exitCode, 0) << n << ": " << r.err;
        // 36 tags in 3 cycles make 108 requests, a block counting as one. This relies on
        // --no-merge, as merging would lower the count.
        EXPECT_NE(r.err.find("poll: cycles=3 requests=108 errors=0"), std::string::npos) << n << ": " << r.err;
        EXPECT_NE(r.out.find("\"value\":\"HELLO!\""), std::string::npos) << r.out;
        // Whole outputs are compared, so the lines must also come in the same order with four
        // requests in flight.
        if (serial.empty())
            serial = stripTimes(r.out);
        else
            EXPECT_EQ(stripTimes(r.out), serial);
    }
    unlink(tags.c_str());
}

} // namespace
