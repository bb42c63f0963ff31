// The serial link's timing on a line paced at its baud rate (tools/lineemu):
// the silent interval before every request, the turnaround after a broadcast,
// and answers read in pieces rather than a byte per wait.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "Crc16.h"
#include "LineEmulator.h"
#include "PhysicalFixture.h"

namespace {

// The emulator's own delivery may run late by this much.
constexpr int64_t kAllowNs = 100000;

Bytes Request(uint8_t slave)
{
    Bytes r = {slave, 0x03, 0x00, 0x00, 0x00, 0x01};
    AppendCrc16(r);
    return r;
}

Bytes Answer(size_t registers)
{
    Bytes a = {0x01, 0x03, uint8_t(2 * registers)};
    for (size_t i = 0; i < 2 * registers; ++i) a.push_back(uint8_t(i));
    AppendCrc16(a);
    return a;
}

int64_t SilentIntervalNs(uint32_t baud, int64_t charNs) { return baud > 19200 ? 1750000 : (7 * charNs + 1) / 2; }

// Reads the answer in the shape of an RTU answer to a register read: address,
// function and count one byte at a time, the data with one GetBytes, the CRC
// one byte at a time.
class RtuHost : public TestHost {
public:
    size_t registers = 1;
    HRESULT32 IOReceiveBuffer(CBuffer *receive, CBuffer *) override
    {
        for (uint32_t n : {1u, 1u, 1u, uint32_t(2 * registers), 1u, 1u}) {
            uint8_t *p;
            if (Failed(receive->GrowAlloc(n, &p))) return E_OUTOFMEMORY;
            HRESULT32 hr = link->GetBytes(p, n);
            if (Failed(hr)) return hr;
        }
        return S_OK;
    }
};

// A slave on the emulator's other end: answers every request but broadcasts
// at once, with one write, and keeps the requests it saw.
class Slave {
public:
    Slave(const std::string &path, Bytes answer) : m_answer(std::move(answer))
    {
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        tcgetattr(m_fd, &t);
        cfmakeraw(&t);
        tcsetattr(m_fd, TCSANOW, &t);
        m_thread = std::thread([this] {
            Bytes pending;
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                uint8_t chunk[64];
                ssize_t n = poll(&p, 1, 20) > 0 ? read(m_fd, chunk, sizeof chunk) : 0;
                if (n > 0) pending.insert(pending.end(), chunk, chunk + n);
                while (pending.size() >= 8) {
                    seen.emplace_back(pending.begin(), pending.begin() + 8);
                    pending.erase(pending.begin(), pending.begin() + 8);
                    if (seen.back()[0] != 0) WriteAll(m_fd, m_answer);
                }
            }
        });
    }
    ~Slave() { Finish(); }
    // Stops the slave: the requests it saw.
    std::vector<Bytes> Finish()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        return seen;
    }

private:
    std::vector<Bytes> seen; // the slave's thread's until Finish
    Bytes m_answer;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class LineTiming : public ::testing::Test {
protected:
    void Open(LineEmulator &line, uint32_t baud, CConfigData c = CConfigData(), uint32_t timeoutMs = 1000)
    {
        c.PutStr(u"IO.Serial.Device", IOFromUtf8(line.master).c_str());
        c.PutUInt(u"IO.Serial.Baudrate", baud);
        c.PutUInt(u"IO.TimeoutMs", timeoutMs);
        ASSERT_EQ(CreateSerialInterface(c, &host, &link), S_OK);
        host.link = link;
    }
    void TearDown() override
    {
        if (link) {
            link->Close();
            link->Release();
        }
    }
    HRESULT32 Send(const Bytes &frame, bool answerDue, CBuffer *rx = nullptr)
    {
        CBuffer tx, scratch;
        tx.Append(frame.data(), frame.size());
        return link->Transfer(&tx, answerDue ? (rx ? rx : &scratch) : nullptr, nullptr);
    }
    // Gaps between a slave's frame and the master's next one.
    static std::vector<int64_t> GapsAfterAnswers(const std::vector<LineFrame> &frames)
    {
        std::vector<int64_t> gaps;
        for (size_t i = 1; i < frames.size(); ++i)
            if (frames[i].way == 'M' && frames[i - 1].way == 'S')
                gaps.push_back(frames[i].startNs - frames[i - 1].endNs);
        return gaps;
    }

    RtuHost host;
    IIOInterface *link = nullptr;
};

class SilentInterval : public LineTiming, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SilentInterval, EveryRequestFollowsTheAnswerByTheIntervalAndFramesAreUnchanged)
{
    const uint32_t baud = GetParam();
    LineEmulator line(baud);
    if (!line.Ok()) GTEST_SKIP() << "no /usr/bin/python3 for the line emulator";
    Open(line, baud);
    constexpr int kExchanges = 8;
    std::vector<Bytes> seen;
    {
        Slave slave(line.slave, Answer(1));
        for (int i = 0; i < kExchanges; ++i) {
            CBuffer rx;
            ASSERT_EQ(Send(Request(1), true, &rx), S_OK) << i;
            EXPECT_EQ(Bytes(rx.Data(), rx.Data() + rx.GetSize()), Answer(1));
        }
        link->Close();
        seen = slave.Finish();
    }
    EXPECT_EQ(seen, std::vector<Bytes>(kExchanges, Request(1)));
    const std::vector<LineFrame> frames = line.Stop();
    const std::vector<int64_t> gaps = GapsAfterAnswers(frames);
    ASSERT_EQ(gaps.size(), size_t(kExchanges - 1));
    const int64_t interval = SilentIntervalNs(baud, line.CharNs());
    for (int64_t gap : gaps) EXPECT_GE(gap, interval - kAllowNs) << "interval " << interval << " ns";
    for (const LineFrame &f : frames) EXPECT_EQ(f.bytes, f.way == 'M' ? Request(1).size() : Answer(1).size());
}

INSTANTIATE_TEST_SUITE_P(Bauds, SilentInterval, ::testing::Values(9600u, 19200u, 115200u));

TEST_F(LineTiming, WithoutTheSilentIntervalTheRequestFollowsAtOnce)
{
    constexpr uint32_t kBaud = 9600;
    LineEmulator line(kBaud);
    if (!line.Ok()) GTEST_SKIP() << "no /usr/bin/python3 for the line emulator";
    CConfigData c;
    c.PutInt(u"IO.Serial.SilentInterval", 0);
    Open(line, kBaud, c);
    {
        Slave slave(line.slave, Answer(1));
        for (int i = 0; i < 8; ++i) ASSERT_EQ(Send(Request(1), true), S_OK) << i;
        link->Close();
    }
    std::vector<int64_t> gaps = GapsAfterAnswers(line.Stop());
    ASSERT_EQ(gaps.size(), 7u);
    std::sort(gaps.begin(), gaps.end());
    // Kept, every gap would be at least the interval.
    EXPECT_LT(gaps[gaps.size() / 2], SilentIntervalNs(kBaud, line.CharNs()));
}

TEST_F(LineTiming, AfterABroadcastTheSlavesGetTheTurnaroundDelay)
{
    struct Case {
        int32_t turnaroundMs; // -1: the default
        int64_t gapNs;
    };
    constexpr uint32_t kBaud = 19200;
    for (const Case &k : {Case{-1, 100 * 1000000LL}, Case{30, 30 * 1000000LL}}) {
        LineEmulator line(kBaud);
        if (!line.Ok()) GTEST_SKIP() << "no /usr/bin/python3 for the line emulator";
        CConfigData c;
        if (k.turnaroundMs >= 0) c.PutUInt(u"IO.Serial.TurnaroundDelayMs", uint32_t(k.turnaroundMs));
        Open(line, kBaud, c);
        int64_t sent = 0;
        {
            Slave slave(line.slave, Answer(1));
            // The first exchange wakes the emulator up: its first read may come late.
            ASSERT_EQ(Send(Request(1), true), S_OK);
            ASSERT_EQ(Send(Request(0), false), S_OK);
            // The emulator starts our frame when it has read it, which under
            // load can be milliseconds late: the wait counts from here.
            sent = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
            ASSERT_EQ(Send(Request(1), true), S_OK);
            link->Close();
            link->Release();
            link = nullptr;
        }
        const std::vector<LineFrame> frames = line.Stop();
        ASSERT_EQ(frames.size(), 5u) << k.turnaroundMs;
        ASSERT_EQ(frames[2].way, 'M');
        ASSERT_EQ(frames[3].way, 'M');
        EXPECT_GE(frames[3].startNs - sent, k.gapNs - kAllowNs) << k.turnaroundMs;
        EXPECT_LT(frames[3].startNs - frames[2].endNs, k.gapNs + 50 * 1000000LL) << k.turnaroundMs;
    }
}

TEST_F(LineTiming, ALongAnswerIsReadInPiecesNotAWaitPerByte)
{
    constexpr uint32_t kBaud = 115200;
    LineEmulator line(kBaud);
    if (!line.Ok()) GTEST_SKIP() << "no /usr/bin/python3 for the line emulator";
    Open(line, kBaud);
    host.registers = 125;
    Slave slave(line.slave, Answer(125));
    CBuffer rx;
    CountSyscallsOnThisThread(true);
    HRESULT32 hr = Send(Request(1), true, &rx);
    const int polls = ThreadSyscalls().poll;
    CountSyscallsOnThisThread(false);
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(Bytes(rx.Data(), rx.Data() + rx.GetSize()), Answer(125));
    // One wait per byte would be 255.
    EXPECT_LE(polls, 20);
}

// On a fast line the rest of an answer is due within microseconds; one that
// stops short must still be waited for asleep, not read for in a loop.
TEST_F(LineTiming, AnAnswerCutShortWaitsItsTimeOutWithoutSpinning)
{
    constexpr uint32_t kBaud = 115200;
    constexpr uint32_t kTimeoutMs = 300;
    LineEmulator line(kBaud);
    if (!line.Ok()) GTEST_SKIP() << "no /usr/bin/python3 for the line emulator";
    Open(line, kBaud, CConfigData(), kTimeoutMs);
    Bytes cut = Answer(1);
    cut.pop_back();
    Slave slave(line.slave, cut);
    timespec cpu0{}, cpu1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    const auto start = Clock::now();
    HRESULT32 hr = Send(Request(1), true);
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    const int64_t cpuMs = (cpu1.tv_sec - cpu0.tv_sec) * 1000 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1000000;
    EXPECT_TRUE(Failed(hr));
    EXPECT_GE(waited, kTimeoutMs - 5);
    EXPECT_LT(cpuMs, 50) << "waited " << waited << " ms";
}

} // namespace
