/*
 * Starts the simulator binary as a child process and checks it from outside: by its answers over
 * loopback TCP, its printed lines, its exit status and its counter file. Simulator launches the
 * child and takes the port from the first line printed; a Connection to that port then carries the
 * requests. Tcp and Rtu turn hex text into complete frames, Exchange sends them and collects raw
 * bytes, and TcpAnswer checks and strips the TCP header. The simulated memory lives as long as the
 * child, so within a test later requests see what earlier ones wrote.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedLink.h"

namespace {

// mbsim as a child process on a loopback port; killed by pid when the test ends.
class Simulator {
public:
    // Returns only after the child has printed its first line or 5 seconds have passed without
    // output. If the pipe, the fork, the exec or the expected line fails, port stays 0, so tests
    // assert on it before connecting. Further lines stay in the pipe for ReadLine.
    explicit Simulator(std::vector<std::string> args)
    {
        int out[2];
        if (::pipe(out) != 0) return;
        args.insert(args.begin(), VARNEL_BUILD_DIR "/mbsim");
        args.push_back("--max-seconds");
        args.push_back("60"); // never outlives a broken test for long
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            // The pointers refer to the strings in args, which stay alive until execv replaces the
            // process; execv needs the closing null pointer to find the end.
            std::vector<char *> argv;
            for (std::string &a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        // The parent has closed its copy of the write end, so the pipe reports end of file once
        // the child is gone, and ReadLine returns then instead of waiting out its time-out.
        m_out = out[0];
        std::string line = ReadLine(5000);
        size_t colon = line.rfind(':');
        if (line.rfind("mbsim: listening on 127.0.0.1:", 0) == 0 && colon != std::string::npos)
            port = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
    }
    ~Simulator()
    {
        // The child is stopped while the pipe is still open, so that its last output does not hit
        // a pipe without a reader. After an explicit Stop in a test this call does nothing.
        Stop();
        if (m_out >= 0) ::close(m_out);
    }

    // SIGTERM, bounded wait, then SIGKILL; answers the exit status.
    int Stop()
    {
        // m_pid is -1 when nothing was started and 0 once the child is reaped. Passing either to
        // kill would signal a whole group of processes, so this test must stay first; a repeated
        // call just answers the stored status.
        if (m_pid <= 0) return m_status;
        ::kill(m_pid, SIGTERM);
        // 300 rounds of 10 ms give the child about 3 seconds to end by itself.
        for (int i = 0; i < 300; ++i) {
            // With WNOHANG waitpid answers 0 while the child still runs, and its pid once it has
            // been reaped and m_status filled in.
            if (::waitpid(m_pid, &m_status, WNOHANG) == m_pid) {
                m_pid = 0;
                return m_status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, &m_status, 0);
        m_pid = 0;
        return m_status;
    }

    // Reads byte by byte so that nothing after the newline is taken from the pipe and the next
    // call starts at the next line. The time-out applies to each byte, not to the whole line. On
    // time-out or end of file the text so far is returned, possibly empty.
    std::string ReadLine(int timeoutMs)
    {
        std::string line;
        char c;
        while (true) {
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0 || ::read(m_out, &c, 1) != 1) break;
            if (c == '\n') break;
            line += c;
        }
        return line;
    }

    // 0 means that the simulator did not come up.
    uint16_t port = 0;

private:
    pid_t m_pid = -1;
    int m_out = -1;
    // The raw status from waitpid, not an exit code: 0 means a normal exit with code 0, while
    // death by a signal gives another value.
    int m_status = -1;
};

// A blocking client socket to the simulator. A failed connect shows in ok(), a connection ended by
// the other side in closed.
class Connection {
public:
    explicit Connection(uint16_t port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(m_fd);
            // Marks the failure for ok() and keeps the destructor from closing the descriptor a
            // second time.
            m_fd = -1;
        }
    }
    ~Connection()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }

    // Sends one frame and collects what arrives until `want` bytes or the time-out.
    Bytes Exchange(const Bytes &frame, size_t want, int timeoutMs = 1000)
    {
        // A failed or short write gives an empty result, which a caller sees as no answer.
        if (::write(m_fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) return {};
        return Receive(want, timeoutMs);
    }
    // The time-out covers the whole call, however many reads it takes. The result can be shorter
    // than want after a time-out or a close, and longer when more bytes were waiting, since a read
    // takes up to 512; callers compare sizes or whole frames to notice either.
    Bytes Receive(size_t want, int timeoutMs)
    {
        Bytes got;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        uint8_t buf[512];
        while (got.size() < want) {
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
            pollfd p{m_fd, POLLIN, 0};
            // left must be tested before poll, because a negative time-out makes poll wait without
            // limit.
            if (left <= 0 || ::poll(&p, 1, left) <= 0) break;
            ssize_t n = ::read(m_fd, buf, sizeof buf);
            // 0 is an orderly close by the peer and -1 an error; both end the reading and set
            // closed, while a plain time-out leaves it alone.
            if (n <= 0) {
                closed = true;
                break;
            }
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    bool closed = false;

private:
    int m_fd = -1;
};

// Puts the Modbus TCP header before the body: transaction id high byte first, protocol 0, then the
// length of unit id and PDU. Tcp(7, "01 03 0000 0001") gives 00 07 00 00 00 06 01 03 00 00 00 01.
// The high length byte is fixed at 0, so the body must stay below 256 bytes.
Bytes Tcp(uint16_t tid, const std::string &unitAndPdu)
{
    Bytes body = FromHex(unitAndPdu);
    Bytes frame{static_cast<uint8_t>(tid >> 8), static_cast<uint8_t>(tid), 0, 0, 0, static_cast<uint8_t>(body.size())};
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// Appends the Modbus CRC-16, starting from 0xFFFF and sent low byte first: 01 03 00 00 00 01 is
// followed by 84 0A.
Bytes Rtu(const std::string &hex)
{
    Bytes b = FromHex(hex);
    uint16_t crc = 0xFFFF;
    for (uint8_t x : b) {
        crc ^= x;
        // The low bit is shifted out, and the polynomial is applied when that bit was 1.
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1;
    }
    b.push_back(static_cast<uint8_t>(crc & 0xFF));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    return b;
}

// The unit id and PDU of a TCP answer, as hex; empty when none or malformed.
std::string TcpAnswer(const Bytes &frame, uint16_t tid)
{
    // Eight bytes are the six of the header plus unit id and function code. The size is tested
    // first so that the indexes after it are valid.
    if (frame.size() < 8 || frame[0] != (tid >> 8) || frame[1] != (tid & 0xFF) || frame[2] || frame[3]) return "";
    size_t length = static_cast<size_t>(frame[4] << 8 | frame[5]);
    // The frame must end exactly where its length field says; missing bytes and bytes too many
    // both count as malformed.
    if (frame.size() != 6 + length) return "";
    return HexOf(Bytes(frame.begin() + 6, frame.end()));
}

// The expected answers depend on these values: 1.5 as a float fills registers 200 and 201 with
// 3FC0 0000, "AB" makes register 300 4142, and coils 5 to 7 read as 05. The prefix "2:" sets
// register 100 for slave 2 alone, so slave 1 still reads 1 there.
const std::vector<std::string> kMemoryArgs = {"--ids",
                                              "1,2",
                                              "--set",
                                              "hr:100=1,2,0x10",
                                              "--set",
                                              "hr:f32:200=1.5",
                                              "--set",
                                              "2:hr:100=7",
                                              "--set",
                                              "coil:5=1,0,1",
                                              "--set",
                                              "di:3=1",
                                              "--set",
                                              "ir:50=0xBEEF",
                                              "--set",
                                              "hr:str:300=AB",
                                              "--set",
                                              "file:4:1=0x1234,0x5678",
                                              "--exception",
                                              "400=4",
                                              "--exception-status",
                                              "0x5A",
                                              "--range",
                                              "hr:0-999"};

TEST(Mbsim, AnswersEveryFunctionOverModbusTcp)
{
    Simulator sim(kMemoryArgs);
    ASSERT_NE(sim.port, 0);
    Connection c(sim.port);
    ASSERT_TRUE(c.ok());
    // The rows share one memory and must keep their order. Coils 5 to 19 read 07 78 because 5 and
    // 7 were set at the start, 6 was switched on by function 05, and function 0F set 16 to 24: the
    // first byte holds coils 5 to 12, and coils 16 to 19 are bits 3 to 6 of the second. An
    // exception answer is the function code plus 80 hex and a code, so 03 becomes 83.
    struct Case {
        const char *request; // unit id and PDU
        const char *answer;  // "" when none is expected
    } cases[] = {
        {"01 03 0064 0003", "01 03 06 0001 0002 0010"},
        {"02 03 0064 0001", "02 03 02 0007"},
        {"01 03 00C8 0002", "01 03 04 3FC0 0000"},
        {"01 03 012C 0001", "01 03 02 4142"},
        {"01 04 0032 0001", "01 04 02 BEEF"},
        {"01 01 0005 0003", "01 01 01 05"},
        {"01 02 0003 0001", "01 02 01 01"},
        {"01 10 000A 0002 04 1111 2222", "01 10 000A 0002"},
        {"01 03 000A 0002", "01 03 04 1111 2222"},
        {"01 06 000B 3333", "01 06 000B 3333"},
        {"01 03 000B 0001", "01 03 02 3333"},
        {"01 05 0006 FF00", "01 05 0006 FF00"},
        {"01 0F 0010 000A 02 FF 01", "01 0F 0010 000A"},
        {"01 01 0005 000F", "01 01 02 07 78"},
        {"01 07", "01 07 5A"},
        {"01 14 07 06 0004 0001 0002", "01 14 06 05 06 1234 5678"},
        {"01 15 09 06 0005 0002 0001 ABCD", "01 15 09 06 0005 0002 0001 ABCD"},
        {"01 14 07 06 0005 0002 0001", "01 14 04 03 06 ABCD"},
        {"01 41 01 01", "01 41 01 00"},
        {"01 41 02 01", "01 41 02 00"},
        {"01 41 03 0064 0002", "01 41 03 04 0001 0002"},
        {"01 03 018F 0002", "01 83 04"}, // touches the exception address 400
        {"01 06 0190 0001", "01 86 04"},
        {"01 03 03E7 0002", "01 83 02"}, // past the configured range
        {"01 03 0000 007E", "01 83 03"}, // 126 registers
        {"01 2B 0E 01 00", "01 AB 01"},
        {"01 05 0006 1234", "01 85 03"},
        {"00 06 0020 0042", ""}, // broadcast: applied, not answered
        {"01 03 0020 0001", "01 03 02 0042"},
        {"02 03 0020 0001", "02 03 02 0042"},
        {"09 03 0000 0001", ""}, // not served
    };
    uint16_t tid = 1;
    for (const Case &k : cases) {
        // Six header bytes come before the expected unit id and PDU. Silence has to be waited out
        // in full, so rows without an answer get 150 ms instead of 1000.
        Bytes answer = c.Exchange(Tcp(tid, k.request), 6 + FromHex(k.answer).size(), k.answer[0] ? 1000 : 150);
        if (!k.answer[0])
            EXPECT_TRUE(answer.empty()) << k.request;
        else
            EXPECT_EQ(TcpAnswer(answer, tid), HexOf(FromHex(k.answer))) << k.request;
        // A new id per request, also after a silent row, makes a late answer to an earlier request
        // fail in TcpAnswer instead of passing for the current one.
        ++tid;
    }
}

TEST(Mbsim, SpeaksRtuAndAsciiOverTcp)
{
    {
        Simulator sim({"--framing", "rtu", "--set", "hr:100=1,2"});
        ASSERT_NE(sim.port, 0);
        Connection c(sim.port);
        // Nine bytes: slave, function, byte count, two registers of two bytes and the CRC.
        EXPECT_EQ(HexOf(c.Exchange(Rtu("01 03 0064 0002"), 9)), HexOf(Rtu("01 03 04 0001 0002")));
        // Noise before a frame is skipped by hunting for a frame with a good CRC.
        Bytes noisy{0xFF, 0x00};
        Bytes frame = Rtu("01 06 0064 0009");
        noisy.insert(noisy.end(), frame.begin(), frame.end());
        // Function 06 is answered with an echo of the request, so the expected bytes are the frame
        // without the two noise bytes.
        EXPECT_EQ(HexOf(c.Exchange(noisy, 8)), HexOf(frame));
        // An unknown function ends with the silence after it.
        EXPECT_EQ(HexOf(c.Exchange(Rtu("01 2B 0E 01 00"), 5)), HexOf(Rtu("01 AB 01")));
    }
    {
        Simulator sim({"--framing", "ascii", "--set", "hr:100=0x1234"});
        ASSERT_NE(sim.port, 0);
        Connection c(sim.port);
        // The LRC is the negated sum of the bytes: 01+03+02+12+34 is 4C hex, giving B4. The
        // request sums to 69, giving 97.
        std::string answer = ":0103021234B4\r\n";
        EXPECT_EQ(HexOf(c.Exchange(FromText(":01030064000197\r\n"), answer.size())), HexOf(FromText(answer)));
    }
}

// Compares whole raw frames instead of using TcpAnswer, since the damage is often in the header or
// checksum that TcpAnswer would reject or that it does not know.
TEST(Mbsim, InjectsFaults)
{
    struct Case {
        std::vector<std::string> args;
        Bytes request;
        // The bad CRC 47 BB is the right one, B8 44, with every bit inverted; the frame cut short
        // is the first 5 of 11 bytes.
        std::string expected; // hex of the whole answer frame, "" for none
        bool closes;
    } cases[] = {
        {{"--bad-tid"}, Tcp(7, "01 03 0000 0001"), "00 08 00 00 00 05 01 03 02 00 00", false},
        {{"--wrong-slave"}, Tcp(7, "01 03 0000 0001"), "00 07 00 00 00 05 02 03 02 00 00", false},
        {{"--no-answer"}, Tcp(7, "01 03 0000 0001"), "", false},
        {{"--framing", "rtu", "--bad-crc"}, Rtu("01 03 0000 0001"), "01 03 02 00 00 47 BB", false},
        {{"--close-mid-frame"}, Tcp(7, "01 03 0000 0001"), "00 07 00 00 00", true},
    };
    for (const Case &k : cases) {
        Simulator sim(k.args);
        ASSERT_NE(sim.port, 0);
        Connection c(sim.port);
        // 64 is more than any row's answer, so reading goes on until the time-out or the close;
        // surplus bytes and the close itself are then seen.
        Bytes answer = c.Exchange(k.request, 64, 300);
        EXPECT_EQ(HexOf(answer), HexOf(FromHex(k.expected))) << k.args[0];
        EXPECT_EQ(c.closed, k.closes) << k.args[0];
    }

    // Noise and a delay, only on every second request.
    Simulator sim({"--noise", "3", "--delay", "400", "--fault-every", "2"});
    ASSERT_NE(sim.port, 0);
    Connection c(sim.port);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Exchange(Tcp(1, "01 03 0000 0001"), 11, 1000).size(), 11u);
    // Staying below 300 ms shows that the 400 ms delay was not applied to the first request.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    start = std::chrono::steady_clock::now();
    // 14 bytes are the 3 of noise and the 11 of a normal answer; the noise is cut off before
    // TcpAnswer checks the rest.
    Bytes faulty = c.Exchange(Tcp(2, "01 03 0000 0001"), 14, 2000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));
    ASSERT_EQ(faulty.size(), 14u);
    EXPECT_EQ(TcpAnswer(Bytes(faulty.begin() + 3, faulty.end()), 2), "01 03 02 00 00");
}

TEST(Mbsim, CountsRequestsAndServesAnEventStack)
{
    // The process id keeps test runs in parallel from sharing a counter file.
    std::string counter = ::testing::TempDir() + "mbsim_counter_" + std::to_string(::getpid());
    Simulator sim({"--counter", counter, "--soe", "1:1000:500/7/1,0/7/0", "--soe-basetime", "365-14:30:59.123"});
    ASSERT_NE(sim.port, 0);
    Connection c(sim.port);
    // 27 bytes: the header, then unit, function, byte count and 18 bytes of data. After 00 02, the
    // number of events, the base time stands digit by digit as 03 65 14 30 59 12 30. Each event
    // takes two registers: 500/7/1 is 01 F4 01 07, and 0/7/0 is 00 00 00 07.
    EXPECT_EQ(TcpAnswer(c.Exchange(Tcp(1, "01 03 03E8 0009"), 6 + 21), 1),
              "01 03 12 00 02 00 03 65 14 30 59 12 30 01 F4 01 07 00 00 00 07");
    EXPECT_EQ(TcpAnswer(c.Exchange(Tcp(2, "01 06 03E8 0000"), 12), 2), "01 06 03 E8 00 00");
    // Writing 0 to the first register has cleared the count that read 2 before.
    EXPECT_EQ(TcpAnswer(c.Exchange(Tcp(3, "01 03 03E8 0001"), 11), 3), "01 03 02 00 00");

    std::ifstream in(counter);
    unsigned long count = 0;
    in >> count;
    // The file is read while the simulator still runs, so it must be up to date by the time the
    // last answer has arrived.
    EXPECT_EQ(count, 3u);
    // Stop comes before ReadLine because the total is expected once the simulator ends; text
    // already in the pipe outlives the process.
    EXPECT_EQ(sim.Stop(), 0);
    EXPECT_EQ(sim.ReadLine(2000), "mbsim: 3 requests received");
    std::remove(counter.c_str());
}

// Four requests in one segment against a 300 ms delay: served one at a time in
// order, four at once, or only the first with the others ignored; the counter's
// second line holds the most seen in flight.
TEST(Mbsim, ServesRequestsConcurrentlyOrOneAtATime)
{
    // The lower bounds are the delays added up: four in turn take 4 x 300 = 1200 ms, two at a time
    // 600, all together 300. The upper bounds of the concurrent rows stay below 1200, so serving
    // in turn would fail them.
    struct Case {
        std::vector<std::string> args;
        int answers, minMs, maxMs;
    } cases[] = {
        {{}, 4, 1200, 3000},
        {{"--concurrent", "4"}, 4, 300, 900},
        {{"--concurrent", "2"}, 4, 600, 1100},
        {{"--ignore-busy"}, 1, 300, 900},
    };
    for (const Case &k : cases) {
        std::string counter = ::testing::TempDir() + "mbsim_inflight_" + std::to_string(::getpid());
        std::vector<std::string> args{"--delay", "300", "--set", "hr:0=0x10,0x11,0x12,0x13", "--counter", counter};
        args.insert(args.end(), k.args.begin(), k.args.end());
        std::string name = k.args.empty() ? "default" : k.args[0];
        Simulator sim(args);
        ASSERT_NE(sim.port, 0);
        Connection c(sim.port);
        Bytes burst;
        for (uint16_t i = 0; i < 4; ++i) {
            Bytes one = Tcp(static_cast<uint16_t>(100 + i), "01 03 000" + std::to_string(i) + " 0001");
            burst.insert(burst.end(), one.begin(), one.end());
        }
        auto start = std::chrono::steady_clock::now();
        // Each answer has 11 bytes: 6 of header, then 01 03 02 and one register.
        Bytes got = c.Exchange(burst, 11u * k.answers, 3000);
        auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        ASSERT_EQ(got.size(), 11u * k.answers) << name;
        EXPECT_GE(ms, k.minMs) << name;
        EXPECT_LE(ms, k.maxMs) << name;
        // Each answer carries its request's id and register, whatever the order.
        std::vector<std::string> answers;
        for (int a = 0; a < k.answers; ++a) {
            Bytes frame(got.begin() + 11 * a, got.begin() + 11 * (a + 1));
            uint16_t tid = static_cast<uint16_t>(frame[0] << 8 | frame[1]);
            // The decimal digits are used as hex text: id 102 belongs to register 2, gives "12",
            // and that register holds 0x12.
            EXPECT_EQ(TcpAnswer(frame, tid), "01 03 02 00 " + std::to_string(10 + tid - 100)) << name;
            // Concurrent answers may arrive in any order, so only the other rows check it.
            if (!k.args.empty() && k.args[0] == "--concurrent") continue;
            EXPECT_EQ(tid, 100 + a) << name << ": in order";
        }
        // 400 ms exceeds the delay, so a late answer to a request that should be ignored would
        // still be caught.
        EXPECT_TRUE(c.Receive(1, 400).empty()) << name;
        std::ifstream in(counter);
        unsigned long count = 0, most = 0;
        in >> count >> most;
        EXPECT_EQ(count, 4u) << name;
        // Requests that wait their turn count as in flight too: the default row and the one with
        // two at a time also reach 4. Ignored requests do not, though they are in the total above.
        EXPECT_EQ(most, k.answers == 1 ? 1u : 4u) << name;
        std::remove(counter.c_str());
    }
}

TEST(Mbsim, AnswersAPymodbusClient)
{
    if (std::system("/usr/bin/python3 -c 'import pymodbus' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no pymodbus";
    Simulator sim({"--set", "hr:100=11,22,33", "--set", "coil:0=1,1,0"});
    ASSERT_NE(sim.port, 0);
    std::string script = "from pymodbus.client import ModbusTcpClient\n"
                         "c = ModbusTcpClient('127.0.0.1', port=" +
                         std::to_string(sim.port) +
                         ", timeout=2)\n"
                         "c.connect()\n"
                         "r = c.read_holding_registers(100, 3, slave=1)\n"
                         "w = c.write_register(101, 99, slave=1)\n"
                         "r2 = c.read_holding_registers(101, 1, slave=1)\n"
                         "b = c.read_coils(0, 3, slave=1)\n"
                         "print(r.registers, r2.registers, b.bits[:3])\n"
                         "c.close()\n";
    // The script stands inside double quotes for the shell, so it may use only single quotes
    // itself. The limit of 20 seconds keeps a hanging client from blocking the test.
    std::string command = "timeout 20 /usr/bin/python3 -c \"" + script + "\" 2>/dev/null";
    FILE *p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[256] = {0};
    if (!std::fgets(line, sizeof line, p)) line[0] = 0;
    ::pclose(p);
    EXPECT_EQ(std::string(line), "[11, 22, 33] [99] [True, True, False]\n");
}

} // namespace

namespace {

// Each --tcp and --listen is a server of its own with its own listening line;
// they serve the same slaves, so a write through one is read through another.
TEST(Mbsim, ServesEveryAddressGivenWithALineEach)
{
    // Port 0 lets the system pick a free port for each server. The constructor consumes the first
    // listening line; the loop below reads the other two.
    Simulator sim({"--tcp", "127.0.0.1:0", "--listen", "tcp://127.0.0.1:0", "--tcp", "127.0.0.1:0"});
    ASSERT_NE(sim.port, 0);
    std::vector<uint16_t> ports = {sim.port};
    for (int i = 0; i < 2; ++i) {
        std::string line = sim.ReadLine(5000);
        ASSERT_EQ(line.rfind("mbsim: listening on 127.0.0.1:", 0), 0u) << line;
        ports.push_back(static_cast<uint16_t>(std::atoi(line.c_str() + line.rfind(':') + 1)));
    }
    EXPECT_NE(ports[0], ports[1]);
    EXPECT_NE(ports[1], ports[2]);
    Connection first(ports[0]), second(ports[1]), third(ports[2]);
    ASSERT_TRUE(first.ok() && second.ok() && third.ok());
    EXPECT_EQ(TcpAnswer(first.Exchange(Tcp(1, "01 06 0005 4242"), 12), 1), HexOf(FromHex("01 06 0005 4242")));
    EXPECT_EQ(TcpAnswer(third.Exchange(Tcp(2, "01 03 0005 0001"), 11), 2), HexOf(FromHex("01 03 02 4242")));
    EXPECT_EQ(TcpAnswer(second.Exchange(Tcp(3, "01 03 0005 0001"), 11), 3), HexOf(FromHex("01 03 02 4242")));
}

TEST(Mbsim, RefusesListenersOfDifferentFramings)
{
    // Run through popen instead of Simulator because the message may come on stderr, which
    // Simulator does not capture. The arguments are joined unquoted, so they must hold nothing
    // special to the shell. If the simulator did start, --max-seconds would end it after 1 second.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--listen", "tcp://127.0.0.1:0", "--listen", "rtu+tcp://127.0.0.1:0"},
          std::vector<std::string>{"--listen", "tcp://127.0.0.1:0", "--listen", "rtu:///dev/null"}}) {
        args.insert(args.begin(), VARNEL_BUILD_DIR "/mbsim");
        std::string command;
        for (const std::string &a : args) command += a + " ";
        FILE *p = ::popen((command + "--max-seconds 1 2>&1").c_str(), "r");
        ASSERT_NE(p, nullptr);
        std::string out;
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        int status = ::pclose(p);
        EXPECT_EQ(WEXITSTATUS(status), 2) << out;
        EXPECT_NE(out.find("several --listen URLs must all be TCP with one scheme"), std::string::npos) << out;
    }
}

} // namespace
