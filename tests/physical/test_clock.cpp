// The clock of a read over Modbus TCP, driver and link together with the log
// off: one clock reading per request, and values stamped with the wall time
// derived from it.
#include <poll.h>

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "../modbusdriver/HostFixture.h"
#include "PhysicalFixture.h"

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

// A steady clock that moves on a microsecond per reading, so that no second
// passes unless the test says so, and a wall clock a settable offset from it.
// Counts the readings of the thread that made it.
class TestClock : public IOClockSource {
public:
    int64_t SteadyNs() override
    {
        const int64_t t = m_steady.fetch_add(kTick, std::memory_order_relaxed) + kTick;
        if (std::this_thread::get_id() == m_owner && m_reads++ == 0) m_firstSteady = t;
        return t;
    }
    int64_t WallNs() override
    {
        if (std::this_thread::get_id() == m_owner) ++m_reads;
        return m_steady.load(std::memory_order_relaxed) + m_wallMinusSteady.load(std::memory_order_relaxed);
    }

    void Advance(int64_t ns) { m_steady.fetch_add(ns, std::memory_order_relaxed); }
    void StepWall(int64_t ns) { m_wallMinusSteady.fetch_add(ns, std::memory_order_relaxed); }
    // Readings since the last call.
    int TakeReads() { return std::exchange(m_reads, 0); }
    // The wall time of the owner's first steady reading since TakeReads, on
    // the wall clock as it is now.
    double WallOfFirstReading() const
    {
        return static_cast<double>(m_firstSteady + m_wallMinusSteady.load(std::memory_order_relaxed)) * 1e-9;
    }

private:
    static constexpr int64_t kTick = 1000;
    const std::thread::id m_owner = std::this_thread::get_id();
    std::atomic<int64_t> m_steady{1000 * kNsPerSecond};
    // The wall clock starts at 2030-01-01 00:00:00.
    std::atomic<int64_t> m_wallMinusSteady{1893456000 * kNsPerSecond - 1000 * kNsPerSecond};
    int m_reads = 0; // the owner's alone
    int64_t m_firstSteady = 0;
};

double ElementStamp(HVALUE v, uint32_t i)
{
    HVALUE e = 0;
    if (!hvGetAtHVALUE(v, i, &e)) return -1;
    double t = hvGetTimeStampDouble(e);
    hvRelease(e);
    return t;
}

// The driver against a slave on a loopback TCP connection, reading linear
// tags of holding registers as a host that merges does.
class ReadOverTcp : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (m_tag.blob) m_tag.blob->Release();
        drvStopComm(0, 0, 0, 0);
        drvSetSettingsHandle(0);
        if (m_clock) IOSetClockSourceForTests(nullptr);
    }

    // The test's clocks for the driver, from before communication starts.
    TestClock &UseTestClock()
    {
        m_clock = std::make_unique<TestClock>();
        IOSetClockSourceForTests(m_clock.get());
        return *m_clock;
    }

    // Starts communication and waits for the first answer.
    bool Start()
    {
        m_slave.mode = 2;
        for (int i = 0; i < 125; ++i) m_slave.registers[100 + i] = static_cast<uint16_t>(7 * i);
        ApplySettings([&](CConfigData &c) {
            c.PutStr(u"IO.Type", u"Ethernet");
            c.PutStr(u"IO.Ethernet.MainIP", u"127.0.0.1");
            c.PutUInt(u"IO.Ethernet.MainPort", m_peer.Port());
            c.PutUInt(u"IO.TimeoutMs", 1000);
            c.PutInt(u"VarnelModbus.ModbusMode", 2);
            c.PutInt(u"VarnelModbus.Olderaddr", 0);
        });
        const uint8_t key[4] = {1, 0, 3, 0};
        if (drvStartComm(0, 0, 0, 0) != 1 || TheModbusDriverClass().UnnormalizeTag(100, 3, key, &m_tag) != S_OK)
            return false;
        return WaitFor([&] {
            HVALUE v = Read(1);
            hvRelease(v);
            return v != 0;
        });
    }

    // Registers 100.. in one request into v, a value of the caller's.
    bool Read(uint16_t count, HVALUE v)
    {
        IOTagRequest r{};
        r.version = 6;
        r.service = ReadBlock;
        r.elementCount = r.blockSize = count;
        r.flags = IO_FLAG_VALIDATED;
        r.blob = m_tag.blob;
        r.value = v;
        return drvIO(&r, v) == 1;
    }
    // The same into a new value; 0 when the read failed.
    HVALUE Read(uint16_t count)
    {
        HVALUE v = hvCreate();
        if (Read(count, v)) return v;
        hvRelease(v);
        return 0;
    }

    // The time of slave 1's status record.
    double StatusTime()
    {
        IOTagRequest r{};
        r.version = 6;
        r.service = ReadValue;
        r.elementCount = 5;
        r.n1 = 1;
        r.n2 = 9999;
        HVALUE v = hvCreate();
        r.value = v;
        double t = drvIO(&r, v) == 1 ? hvGetTimeStampDouble(v) : -1;
        hvRelease(v);
        return t;
    }

    // From before Start: the slave falls silent after that many answers.
    void SilenceAfter(int answers) { m_slave.failAfter = answers; }

private:
    void Serve(int fd, LoopbackPeer &peer)
    {
        while (!peer.Stopping()) {
            uint8_t header[6];
            if (!ReadExact(fd, header, sizeof header, 200)) {
                pollfd p{fd, POLLIN, 0};
                char c;
                if (poll(&p, 1, 0) > 0 && recv(fd, &c, 1, MSG_PEEK) <= 0) return; // closed by the link
                continue;
            }
            Bytes frame(header, header + sizeof header);
            frame.resize(sizeof header + (header[4] << 8 | header[5]));
            if (!ReadExact(fd, frame.data() + sizeof header, frame.size() - sizeof header, 1000)) return;
            WriteAll(fd, m_slave.Answer(frame));
        }
    }

    std::unique_ptr<TestClock> m_clock;
    TinySlave m_slave; // the peer's thread alone uses it once started
    LoopbackPeer m_peer{[this](int fd, LoopbackPeer &peer) { Serve(fd, peer); }};
    IOTagAddress m_tag{};
};

// The operations a merging host casts holding registers with: int16 and uint16.
constexpr uint32_t kCastCodes[] = {3, 6};

TEST_F(ReadOverTcp, OneClockReadingPerRequest)
{
    TestClock &clock = UseTestClock();
    ASSERT_TRUE(Start());
    for (uint16_t count : {1, 125, 1}) {
        HVALUE v = hvCreate(); // the host's value, stamped when made
        HVALUE tags[2] = {hvCreate(), hvCreate()};
        HVALUE slice = hvCreate();
        clock.TakeReads();
        CountSyscallsOnThisThread(true);
        const bool read = Read(count, v);
        // The host's casts of the answer: the whole block, and a slice of it packed.
        HRESULT32 cast[2] = {E_FAIL, E_FAIL};
        if (read) {
            cast[0] = TheModbusDriverClass().CastAfterRead(v, count, 1, kCastCodes[count & 1], tags[0]);
            std::vector<uint16_t> words(count);
            hvGetAtRange(v, 0, count, HV_U16, words.data());
            hvDim(slice, HV_ARRAY | HV_U16, count);
            hvSetAtRange(slice, 0, count, HV_U16, words.data());
            cast[1] = TheModbusDriverClass().CastAfterRead(slice, count, 1, kCastCodes[count & 1], tags[1]);
        }
        const int others = ThreadSyscalls().clock;
        CountSyscallsOnThisThread(false);
        ASSERT_TRUE(read);
        uint16_t last = 0;
        EXPECT_TRUE(hvGetAtU16(v, count - 1u, &last));
        EXPECT_EQ(last, 7 * (count - 1));
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(cast[k], S_OK) << k;
            EXPECT_TRUE(hvGetAtU16(tags[k], count - 1u, &last)) << k;
            EXPECT_EQ(last, 7 * (count - 1)) << k;
            hvRelease(tags[k]);
        }
        hvRelease(slice);
        hvRelease(v);
        EXPECT_EQ(clock.TakeReads(), 1) << count << " registers: the exchange's steady reading, and no other";
        EXPECT_EQ(others, 0) << count << " registers: a clock read past the exchange clock";
    }
}

TEST_F(ReadOverTcp, ValuesTakeTheWallTimeOfTheExchangesReading)
{
    TestClock &clock = UseTestClock();
    ASSERT_TRUE(Start());
    auto expectStamps = [&](double wall, const char *when) {
        clock.TakeReads();
        HVALUE v = Read(2);
        ASSERT_NE(v, 0) << when;
        const double expected = clock.WallOfFirstReading() + wall;
        EXPECT_NEAR(ElementStamp(v, 0), expected, 1e-6) << when;
        EXPECT_NEAR(ElementStamp(v, 1), expected, 1e-6) << when;
        EXPECT_NEAR(StatusTime(), expected, 1e-6) << when << ": the slave's record";
        // A cast takes the time of the answer it comes from, whichever way it goes.
        for (uint32_t code : kCastCodes) {
            HVALUE out = hvCreate();
            ASSERT_EQ(TheModbusDriverClass().CastAfterRead(v, 2, 1, code, out), S_OK) << when;
            EXPECT_NEAR(ElementStamp(out, 0), expected, 1e-6) << when << ", operation " << code;
            EXPECT_NEAR(ElementStamp(out, 1), expected, 1e-6) << when << ", operation " << code;
            // Two registers to an element (int32) take the general way.
            ASSERT_EQ(TheModbusDriverClass().CastAfterRead(v, 2, 2, 12, out), S_OK) << when;
            EXPECT_NEAR(ElementStamp(out, 0), expected, 1e-6) << when << ", int32";
            hvRelease(out);
        }
        hvRelease(v);
    };
    expectStamps(0, "first");
    clock.Advance(kNsPerSecond / 2);
    expectStamps(0, "half a second on");
    // The links tell of a wall clock that was set; the next request follows it.
    clock.StepWall(3600 * kNsPerSecond);
    IOClockWasSet();
    expectStamps(0, "after a step of the wall clock");
    // Unannounced, a step shows once a second of steady time has passed:
    // the wall clock is not read again per request.
    clock.StepWall(-7200 * kNsPerSecond);
    expectStamps(7200, "right after an unannounced step");
    clock.Advance(kNsPerSecond);
    expectStamps(0, "a second after an unannounced step");
}

TEST_F(ReadOverTcp, StampsAreTheSystemsWallTime)
{
    ASSERT_TRUE(Start());
    const double before = etGetTimeDouble();
    HVALUE v = Read(125);
    const double after = etGetTimeDouble();
    ASSERT_NE(v, 0);
    for (uint32_t i : {0u, 124u}) {
        EXPECT_GE(ElementStamp(v, i), before - 0.001) << i;
        EXPECT_LE(ElementStamp(v, i), after + 0.001) << i;
    }
    hvRelease(v);
}

// An exchange that got no answer leaves no time behind: the next answer
// checked on the thread, whatever its link, takes its own.
TEST_F(ReadOverTcp, AFailedExchangeLeavesNoTime)
{
    SilenceAfter(1);
    ASSERT_TRUE(Start());
    HVALUE v = Read(1);
    EXPECT_EQ(v, 0);
    const double after = etGetTimeDouble();
    EXPECT_GE(IOExchangeTime(), after);
}

} // namespace
