// Several host threads with requests in flight at once on one Modbus TCP
// connection (VarnelModbus.MaxOutstanding), against mbsim on loopback
// serving them concurrently after a delay.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "../interop/ProcessUtil.h"
#include "HostFixture.h"

namespace {

class Pipeline : public HostTest {
protected:
    proc::Mbsim sim;
    std::string counter = "/tmp/varnel-pipeline-" + std::to_string(getpid()) + ".counter";

    void SetUp() override
    {
        HostTest::SetUp();
        if (std::getenv("VARNEL_EMULATOR")) GTEST_SKIP() << "mbsim is not started under qemu-user";
    }
    void TearDown() override
    {
        HostTest::TearDown();
        std::remove(counter.c_str());
    }

    // mbsim with registers 0.. holding 3 * address, and the connection to it.
    bool StartWith(std::vector<std::string> simArgs, uint32_t maxOutstanding, uint32_t timeoutMs = 2000)
    {
        simArgs.insert(simArgs.end(), {"--counter", counter, "--set", Values()});
        if (!sim.Start(simArgs)) return false;
        ApplySettings([&](CConfigData &c) {
            c.PutStr(u"IO.Type", u"Ethernet");
            c.PutStr(u"IO.Ethernet.MainIP", u"127.0.0.1");
            c.PutUInt(u"IO.Ethernet.MainPort", static_cast<uint32_t>(sim.port));
            c.PutUInt(u"IO.TimeoutMs", timeoutMs);
            c.PutUInt(u"IO.RecoverPeriodSec", 1);
            c.PutInt(u"VarnelModbus.ModbusMode", 2);
            c.PutInt(u"VarnelModbus.Olderaddr", 0);
            c.PutUInt(u"VarnelModbus.MaxOutstanding", maxOutstanding);
        });
        if (drvStartComm(0, 0, 0, 0) != 1) return false;
        // The first read waits for the connection.
        for (int i = 0; i < 50; ++i) {
            if (Read(0) == 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    static std::string Values()
    {
        std::string v = "hr:0=0";
        for (int i = 1; i < 100; ++i) v += "," + std::to_string(3 * i);
        return v;
    }

    // 1 when register address holds 3 * address, 0 for a wrong value, -1 when the read failed.
    int Read(uint16_t address)
    {
        double d = ReadNumber(1, 6, address);
        if (std::isnan(d)) return -1;
        return d == 3.0 * address ? 1 : 0;
    }

    // Each of count threads reads its own register at once; their outcomes by thread.
    std::vector<int> Burst(int count)
    {
        std::vector<int> outcome(count, -2);
        std::vector<std::thread> threads;
        for (int t = 0; t < count; ++t)
            threads.emplace_back([this, t, &outcome] { outcome[t] = Read(static_cast<uint16_t>(10 + t)); });
        for (std::thread &th : threads) th.join();
        return outcome;
    }

    // The most requests mbsim saw in flight at once.
    unsigned MostInFlight()
    {
        std::ifstream in(counter);
        unsigned long requests = 0, most = 0;
        in >> requests >> most;
        return static_cast<unsigned>(most);
    }
};

TEST_F(Pipeline, CallersGetTheirOwnValuesWithTheirRequestsInFlightTogether)
{
    ASSERT_TRUE(StartWith({"--concurrent", "8", "--delay", "150"}, 8)) << sim.line;
    for (int round = 0; round < 3; ++round) {
        std::vector<int> outcome = Burst(8);
        for (int t = 0; t < 8; ++t) EXPECT_EQ(outcome[t], 1) << "round " << round << " thread " << t;
    }
    EXPECT_EQ(MostInFlight(), 8u);
    EXPECT_FALSE(log.Contains("late answer")) << "every answer went to its caller";
}

TEST_F(Pipeline, WithOneOutstandingTheRequestsGoOneAtATime)
{
    ASSERT_TRUE(StartWith({"--concurrent", "8", "--delay", "20"}, 1)) << sim.line;
    for (int v : Burst(6)) EXPECT_EQ(v, 1);
    EXPECT_EQ(MostInFlight(), 1u);
}

// One request of a burst of eight gets a bad answer or none: only its
// caller fails, the others read their values, and the next burst is whole.
TEST_F(Pipeline, ALostOrBadAnswerInABurstFailsOnlyItsCaller)
{
    struct Case {
        const char *fault, *logged;
    } cases[] = {{"--no-answer", "no answer to transaction"}, {"--wrong-slave", "packet received from wrong byCpu"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.fault);
        // The connection's first read is request 1; the bursts hold requests 2 to 9 and 10 to 17.
        ASSERT_TRUE(StartWith({"--concurrent", "8", k.fault, "--fault-every", "8"}, 8, 1000)) << sim.line;
        log.Clear();
        std::vector<int> outcome = Burst(8);
        EXPECT_EQ(std::count(outcome.begin(), outcome.end(), 1), 7);
        EXPECT_EQ(std::count(outcome.begin(), outcome.end(), -1), 1);
        EXPECT_TRUE(log.Contains(k.logged));
        outcome = Burst(8);
        EXPECT_EQ(std::count(outcome.begin(), outcome.end(), 1), 7);
        drvStopComm(0, 0, 0, 0);
        sim.Stop();
    }
}

TEST_F(Pipeline, ASlaveThatIgnoresExtraRequestsIsNamedInTheTimeOut)
{
    ASSERT_TRUE(StartWith({"--ignore-busy", "--delay", "200"}, 4, 600)) << sim.line;
    log.Clear();
    std::vector<int> outcome = Burst(4);
    EXPECT_EQ(std::count(outcome.begin(), outcome.end(), 1), 1);
    EXPECT_EQ(std::count(outcome.begin(), outcome.end(), -1), 3);
    EXPECT_EQ(
        log.CountContaining("the slave may not accept several requests at once (VarnelModbus.MaxOutstanding = 4)"), 3);
    EXPECT_EQ(Read(5), 1) << "one request alone is served";
}

// The connection ends with four callers in flight: each fails at once with
// its status, long before its time-out, and the link recovers as ever.
TEST_F(Pipeline, ALostConnectionFailsEveryCallerInFlightAndRecovers)
{
    ASSERT_TRUE(StartWith({"--concurrent", "4", "--delay", "3000"}, 4, 8000)) << sim.line;
    const int port = sim.port;
    auto start = std::chrono::steady_clock::now();
    std::thread stopper([this] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sim.Stop();
    });
    std::vector<int> outcome = Burst(4);
    stopper.join();
    auto took = std::chrono::steady_clock::now() - start;
    for (int v : outcome) EXPECT_EQ(v, -1);
    EXPECT_LT(took, std::chrono::milliseconds(2900)) << "failed with the connection, not by their time-outs";
    EXPECT_TRUE(log.Contains("connection lost"));

    ASSERT_TRUE(sim.Start({"--tcp", "127.0.0.1:" + std::to_string(port), "--set", Values()})) << sim.line;
    bool back = false;
    for (int i = 0; i < 60 && !back; ++i) {
        back = Read(7) == 1;
        if (!back) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(back);
    for (int v : Burst(4)) EXPECT_EQ(v, 1);
}

} // namespace
