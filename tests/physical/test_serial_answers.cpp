// Answers on a paced serial line (tools/lineemu) that are not the request's
// own: a late answer after a time-out is drained before the next request
// goes out, instead of being taken as its answer, and the drain after a
// slave that stays silent stays short.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "../protocol/LayerHarness.h"
#include "Crc16.h"
#include "LineEmulator.h"
#include "PhysicalFixture.h"

namespace {

constexpr uint32_t kBaud = 115200;
constexpr uint32_t kTimeoutMs = 100;

uint16_t ValueOf(uint16_t address) { return uint16_t(7 * address + 3); }

// An RTU slave on the emulator's far end: answers the register reads of
// slave 1, the n-th (from 0) after delayMs(n) milliseconds, one at a time;
// reads of other slaves get no answer.
class SlowSlave {
public:
    SlowSlave(const std::string &path, std::function<int(int)> delayMs) : m_delayMs(std::move(delayMs))
    {
        m_fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        tcgetattr(m_fd, &t);
        cfmakeraw(&t);
        tcsetattr(m_fd, TCSANOW, &t);
        m_thread = std::thread([this] { Serve(); });
    }
    ~SlowSlave()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }

private:
    void Serve()
    {
        Bytes pending;
        for (int n = 0; !m_stop;) {
            pollfd p{m_fd, POLLIN, 0};
            uint8_t chunk[64];
            ssize_t got = poll(&p, 1, 20) > 0 ? read(m_fd, chunk, sizeof chunk) : 0;
            if (got > 0) pending.insert(pending.end(), chunk, chunk + got);
            while (pending.size() >= 8 && !m_stop) {
                const Bytes q(pending.begin(), pending.begin() + 8);
                pending.erase(pending.begin(), pending.begin() + 8);
                if (q[0] != 1) continue;
                const uint16_t address = uint16_t(q[2] << 8 | q[3]);
                Bytes a = {1, 3, 2, uint8_t(ValueOf(address) >> 8), uint8_t(ValueOf(address))};
                AppendCrc16(a);
                std::this_thread::sleep_for(std::chrono::milliseconds(m_delayMs(n++)));
                WriteAll(m_fd, a);
            }
        }
    }

    std::function<int(int)> m_delayMs;
    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

class SerialAnswers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!line.Ok()) GTEST_SKIP() << "no /usr/bin/python3 for the line emulator";
        host.layer = &layer;
        host.Config().PutStr(u"IO.Type", u"Serial");
        host.Config().PutStr(u"IO.Serial.Device", IOFromUtf8(line.master).c_str());
        host.Config().PutUInt(u"IO.Serial.Baudrate", kBaud);
        host.Config().PutUInt(u"IO.TimeoutMs", kTimeoutMs);
        ChangeOptions(layer, [](LayerOptions &o) { o.timeoutMs = kTimeoutMs; });
        ASSERT_EQ(host.StartComm(true), S_OK);
    }
    void TearDown() override
    {
        host.StopComm();
        host.layer = nullptr;
    }

    LineEmulator line{kBaud};
    LayerHost host;
    CModbusRTULayer layer{&host, 0};
};

// Every second answer comes 50 ms after the time-out: it is dropped, and
// every answer in time is taken with its own register's value.
TEST_F(SerialAnswers, LateAnswerIsDrainedNotTakenAsTheNextOnes)
{
    SlowSlave slave(line.slave, [](int n) { return n % 2 ? int(kTimeoutMs) + 50 : 5; });
    ModeLogCapture log;
    int good = 0, wrong = 0, failed = 0;
    for (int k = 0; k < 12; ++k) {
        const uint16_t address = uint16_t(k % 3);
        CBuffer received;
        if (Failed(layer.ReadTransaction(Request(1, 3, address, 1), received)))
            ++failed;
        else if (received.GetSize() == 2 && (received[0] << 8 | received[1]) == ValueOf(address))
            ++good;
        else
            ++wrong;
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(good, 6);
    EXPECT_EQ(failed, 6);
    EXPECT_EQ(log.CountContaining("WaitSilence: 7 bytes that came after the time-out dropped"), 6);
}

// A slave that never answers: a whole time-out of drain after its first
// time-outs, then a short one, so a cycle over it costs little more than
// the time-out.
TEST_F(SerialAnswers, DrainAfterASilentSlaveBecomesShort)
{
    SlowSlave slave(line.slave, [](int) { return 5; });
    std::vector<int64_t> ms;
    for (int k = 0; k < 5; ++k) {
        CBuffer received;
        const auto start = Clock::now();
        ModbusFailure failure = ModbusFailure::None;
        EXPECT_LT(layer.ReadTransaction(Request(2, 3, 0, 1), received, &failure), 0);
        EXPECT_EQ(failure, ModbusFailure::TimeOut);
        ms.push_back(MsSince(start));
    }
    for (int k = 0; k < 2; ++k) EXPECT_GE(ms[k], 2 * int64_t(kTimeoutMs)) << k;
    for (int k = 2; k < 5; ++k) EXPECT_LT(ms[k], int64_t(kTimeoutMs) + 60) << k;
    // The silent slave's own: slave 1 still answers at once.
    CBuffer received;
    EXPECT_EQ(layer.ReadTransaction(Request(1, 3, 0, 1), received), S_OK);
    EXPECT_EQ(received.GetSize(), 2u);
}

} // namespace
