// Settings changed through the kit's parameter tag, and the online tag
// switched, while other host threads read: no read may run on a layer that
// was destroyed under it, no value read may be another register's, and a
// change that keeps the layer fails no read.
#include <atomic>
#include <chrono>
#include <thread>

#include "HostFixture.h"

namespace {

struct RuntimeChange {
    const char *name;
    int mode;
    const char16_t *key; // nullptr: the online tag, switched off and on again
    int32_t value;
    // A mode change while connected leaves the IO driver without a layer,
    // and switching offline fails the reads meanwhile.
    bool readsMayFail;
};

const RuntimeChange kChanges[] = {
    {"ModeRTU", 0, u"VarnelModbus.ModbusMode", 0, true},
    {"ModeTCP", 2, u"VarnelModbus.ModbusMode", 2, true},
    {"ModeToASCII", 0, u"VarnelModbus.ModbusMode", 1, true},
    {"OlderAddressing", 0, u"VarnelModbus.Olderaddr", 0, false},
    {"WaitSilence", 1, u"VarnelModbus.WaitSilenceOnError", 0, false},
    {"CMSAddressing", 0, u"VarnelModbus.EnableCMSAddressing", 0, false},
    {"SilencePeriod", 2, u"VarnelModbus.TCPSilencePeriodMs", 50, false},
    {"MaxOutstandingOne", 2, u"VarnelModbus.MaxOutstanding", 1, false},
    {"MaxOutstandingFour", 2, u"VarnelModbus.MaxOutstanding", 4, false},
    {"TimeOut", 2, u"IO.TimeoutMs", 1000, false},
    {"TimeOutRTU", 0, u"IO.TimeoutMs", 1000, false},
    {"Online", 0, nullptr, 0, true},
};

class RuntimeChangeWhileReading : public HostTest, public ::testing::WithParamInterface<RuntimeChange> {
protected:
    int32_t WriteParameter(const char16_t *key, int32_t v)
    {
        IOTagRequest r = Request(WriteValue, 65535, 0, 0, 5);
        r.param = key;
        r.flags = IO_FLAG_VALIDATED;
        HVALUE value = hvCreate();
        hvSetI32(value, v);
        r.value = value;
        int32_t result = drvIO(&r, value);
        hvRelease(value);
        return result;
    }

    int32_t WriteOnline(int32_t on)
    {
        IOTagRequest r = Request(WriteValue, 65535, 0, 0, 4);
        HVALUE value = hvCreate();
        hvSetI32(value, on);
        r.value = value;
        int32_t result = drvIO(&r, value);
        hvRelease(value);
        return result;
    }
};

TEST_P(RuntimeChangeWhileReading, EveryValueReadIsItsRegistersAndNothingCrashes)
{
    const RuntimeChange &change = GetParam();
    for (int i = 0; i < 1000; ++i) slave.registers[i] = static_cast<uint16_t>(i * 7 + 1);
    // A slave slow enough that changes land while exchanges are in flight.
    auto answer = [this](const Bytes &request) {
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        return slave.Answer(request);
    };
    // A mode change while connected happens once per IO driver: it is repeated with new ones.
    const int rounds = change.readsMayFail && change.key ? 6 : 1;
    constexpr int kThreads = 8;
    std::atomic<int> wrong{0}, failed{0}, good{0};
    int changes = 0;
    for (int round = 0; round < rounds; ++round) {
        ASSERT_TRUE(Start(change.mode));
        plant.responder = answer;
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int t = 0; t < kThreads; ++t) {
            readers.emplace_back([&, t] {
                for (int k = 0; !stop.load(); ++k) {
                    const uint16_t address = static_cast<uint16_t>(t * 100 + k % 50);
                    const int bad = WrongInBlock(address, 3, [](uint32_t a) { return uint16_t(a * 7 + 1); });
                    if (bad < 0) {
                        ++failed;
                    } else {
                        ++good;
                        wrong += bad;
                    }
                }
            });
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(rounds > 1 ? 60 : 400);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        while (std::chrono::steady_clock::now() < until) {
            if (change.key) {
                WriteParameter(change.key, change.value);
            } else {
                WriteOnline(0);
                WriteOnline(1);
            }
            ++changes;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        stop = true;
        for (auto &th : readers) th.join();
        drvStopComm(0, 0, 0, 0);
    }
    EXPECT_GT(changes, 10);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(good.load(), 0);
    if (!change.readsMayFail) {
        EXPECT_EQ(failed.load(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Keys, RuntimeChangeWhileReading, ::testing::ValuesIn(kChanges),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
