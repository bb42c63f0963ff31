// Availability under settings and timing that used to cost requests: PDU
// limits above Modbus's own, and host threads that arrive together while the
// link is still being made.
#include <atomic>
#include <thread>

#include "HostFixture.h"

namespace {

struct LimitCase {
    int customize;
    int32_t limit;
    uint16_t service, n2, count;
    unsigned function;
    std::vector<unsigned> quantities; // of the requests on the wire, in order
};

class PDULimitTest : public HostTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(PDULimitTest, RequestsKeepModbusQuantityLimits)
{
    const LimitCase &c = GetParam();
    ASSERT_TRUE(Start(2, [&](CConfigData &config) {
        config.PutInt(u"VarnelModbus.EnCustomizeMaxPDUSize", c.customize);
        config.PutInt(u"VarnelModbus.MaxPDUSize", c.limit);
    }));
    HVALUE in = 0;
    if (c.service == WriteBlock) in = U16Array(std::vector<uint16_t>(c.count, 1));
    EXPECT_EQ(IO(Request(c.service, 1, c.n2, 0, 0, c.count), nullptr, in), 1);
    if (in) hvRelease(in);
    std::vector<unsigned> quantities;
    for (const auto &seen : slave.seen) {
        EXPECT_EQ(seen.function, c.function);
        quantities.push_back(seen.quantity);
    }
    EXPECT_EQ(quantities, c.quantities);
    bool clamped = c.customize && c.limit > 253;
    EXPECT_EQ(log.CountContaining("Warning: VarnelModbus.MaxPDUSize = " + std::to_string(c.limit) +
                                  " is above the Modbus limit, 253 bytes are used!"),
              clamped ? 1 : 0);
}

std::vector<unsigned> Repeat(unsigned quantity, size_t times) { return std::vector<unsigned>(times, quantity); }

INSTANTIATE_TEST_SUITE_P(Table, PDULimitTest,
                         ::testing::Values(LimitCase{0, 100000, ReadBlock, 11, 2000, 3, Repeat(125, 16)},
                                           LimitCase{1, 100000, ReadBlock, 11, 2000, 3, Repeat(125, 16)},
                                           LimitCase{1, 300, ReadBlock, 11, 140, 3, {125, 15}},
                                           LimitCase{1, 253, ReadBlock, 11, 140, 3, {125, 15}},
                                           LimitCase{1, 100, ReadBlock, 11, 140, 3, {49, 49, 42}},
                                           LimitCase{1, 100000, ReadBlock, 1, 4000, 1, {2000, 2000}},
                                           LimitCase{1, 100000, WriteBlock, 11, 300, 16, {123, 123, 54}},
                                           LimitCase{1, 100000, WriteBlock, 5, 2001, 15, {1968, 33}}));

// Eight host threads call drvIO at once right after drvStartComm, while the
// link needs 30 polls of its state (about 0.3 s) to be made.
class FirstRequests : public HostTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(FirstRequests, EveryThreadWaitsForTheLinkThatIsBeingMade)
{
    const uint32_t madeState = GetParam();
    plant.connectingPolls = 30;
    plant.linkState = madeState;
    slave.registers[5] = 77;
    ASSERT_TRUE(Start(2));
    constexpr int kThreads = 8;
    std::atomic<int> ready{0}, succeeded{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            HVALUE v = hvCreate();
            IOTagRequest r = Request(ReadValue, 1, 6, 0, 5);
            r.value = v;
            double got = 0;
            if (drvIO(&r, v) == 1 && hvGetAtR64(v, 0, &got) && got == 77)
                ++succeeded;
            else
                ++failed;
            hvRelease(v);
        });
    }
    for (auto &th : threads) th.join();
    if (madeState == IO_LINK_CONNECTED) {
        EXPECT_EQ(succeeded.load(), kThreads);
        EXPECT_EQ(plant.sent.size(), size_t(kThreads));
    } else {
        // The link was not made: every thread fails, none before the wait was over.
        EXPECT_EQ(failed.load(), kThreads);
        EXPECT_EQ(log.CountContaining("-> Failed, physical layer not connected!"), kThreads);
    }
    EXPECT_EQ(plant.linkStatePolls, 31 + kThreads); // one first wait, then each thread's own check
}

INSTANTIATE_TEST_SUITE_P(LinkState, FirstRequests, ::testing::Values(IO_LINK_CONNECTED, 0u),
                         [](const auto &info) { return std::string(info.param ? "Made" : "NotMade"); });

// Only TCP framing ends the wait for silence early: RTU and ASCII keep the
// whole time-out, also over Ethernet.
TEST_F(HostTest, SilencePeriodReachesOnlyTheTCPFraming)
{
    struct Case {
        int mode;
        int32_t setting; // -1: absent
        uint32_t period;
    } cases[] = {{2, -1, 50}, {2, 20, 20}, {2, 0, 0}, {2, 5000, 1000}, {0, 20, 0}, {1, -1, 0}};
    for (const Case &c : cases) {
        ASSERT_TRUE(Start(c.mode, [&](CConfigData &config) {
            if (c.setting >= 0) config.PutUInt(u"VarnelModbus.TCPSilencePeriodMs", uint32_t(c.setting));
        }));
        EXPECT_EQ(Host()->Layer()->Options()->silencePeriodMs, c.period) << c.mode << " " << c.setting;
        drvStopComm(0, 0, 0, 0);
    }
    ASSERT_TRUE(Start(2));
    Host()->Config().PutUInt(u"VarnelModbus.TCPSilencePeriodMs", 7);
    EXPECT_EQ(Host()->IOOnParameterModified(u"varnelmodbus.tcpsilenceperiodms"), S_OK);
    EXPECT_EQ(Host()->Layer()->Options()->silencePeriodMs, 7u);
}

} // namespace
