// Several host threads calling drvIO at once: the layer lock keeps every
// exchange whole, so each thread reads its own registers' values and the
// writes of another thread land.
#include <atomic>
#include <thread>

#include "HostFixture.h"

namespace {

// The parameter is the framing mode: 0, 1 or 2.
class ConcurrentIO : public HostTest, public ::testing::WithParamInterface<int> {};

TEST_P(ConcurrentIO, ThreadsReadTheirOwnValuesWhileAnotherWrites)
{
    // Each register holds three times its address, so a value reveals which register it came from.
    // Filled before any thread runs.
    for (int i = 0; i < 1000; ++i) slave.registers[i] = static_cast<uint16_t>(i * 3);
    ASSERT_TRUE(Start(GetParam()));
    constexpr int kThreads = 4, kReads = 150;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kReads; ++k) {
                // Thread t stays within t * 100 to t * 100 + 51, so the ranges never overlap and
                // an answer handed to the wrong thread shows up as wrong values.
                const uint16_t address = static_cast<uint16_t>(t * 100 + k % 50);
                const int bad = WrongInBlock(address, 3, [](uint32_t a) { return uint16_t(a * 3); });
                if (bad < 0) {
                    ++failed;
                } else {
                    wrong += bad;
                }
            }
        });
    }
    // The writer uses register 2000, outside what the readers check.
    threads.emplace_back([&] {
        for (int k = 0; k < kReads; ++k) {
            HVALUE v = hvCreate();
            hvSetI32(v, 40000 + k);
            IOTagRequest r = Request(WriteValue, 1, 6, 0, 2000);
            r.value = v;
            if (drvIO(&r, v) != 1) ++failed;
            hvRelease(v);
        }
    });
    for (auto &th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    // A single writer sends its values in order, so the last one, 40149, remains.
    EXPECT_EQ(slave.registers[2000], 40000 + kReads - 1);
    // One request per call, 4 * 150 + 150 = 750; a repeated request would raise the count.
    EXPECT_EQ(plant.sent.size(), static_cast<size_t>(kThreads * kReads + kReads));
}

INSTANTIATE_TEST_SUITE_P(Modes, ConcurrentIO, ::testing::Values(0, 1, 2), [](const auto &info) {
    return std::string(info.param == 0 ? "RTU" : info.param == 1 ? "ASCII" : "TCP");
});

} // namespace
