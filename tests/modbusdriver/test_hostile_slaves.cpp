// Slaves and gateways that answer twice, answer late, or send answers of
// other transactions, over a real TCP connection: no value reported good may
// be another register's, and in TCP framing no good answer may be lost.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "../interop/ProcessUtil.h"
#include "HostFixture.h"

namespace {

struct HostileCase {
    const char *name;
    int mode; // 0 RTU, 1 ASCII, 2 TCP framing, all over TCP
    std::vector<std::string> faults;
    uint32_t maxOutstanding;
    int threads;
    int pauseMs;        // between the reads of a thread
    int failedReads;    // reads that fail for good reason (a late answer's time-out)
    const char *logged; // a line the driver logs at least once, or ""
    int maxMs = 0;      // the reads of a thread take at most this long; 0: no bound
};

// Distinct per register, as the slave holds them.
uint16_t ValueOf(uint16_t address) { return static_cast<uint16_t>(7 * address + 3); }

class HostileSlave : public HostTest, public ::testing::WithParamInterface<HostileCase> {
protected:
    pid_t slavePid = -1;
    void TearDown() override
    {
        HostTest::TearDown();
        proc::Stop(slavePid);
    }

    bool StartSlave(const HostileCase &c, int &port)
    {
        int out[2];
        if (pipe(out)) return false;
        static const char *const kFramings[] = {"rtu", "ascii", "tcp"};
        std::vector<std::string> args = {"/usr/bin/python3", proc::SourceDir() + "/tests/interop/hostile_slave.py",
                                         kFramings[c.mode]};
        args.insert(args.end(), c.faults.begin(), c.faults.end());
        slavePid = proc::Spawn(args, out[1]);
        close(out[1]);
        return proc::ReadListeningPort(out[0], port);
    }
};

TEST_P(HostileSlave, NoValueIsAnotherRegistersAndNoGoodAnswerIsLost)
{
    const HostileCase &c = GetParam();
    if (!proc::Exists("/usr/bin/python3")) GTEST_SKIP() << "no /usr/bin/python3";
    int port = 0;
    ASSERT_TRUE(StartSlave(c, port));
    ApplySettings([&](CConfigData &config) {
        config.PutStr(u"IO.Type", u"Ethernet");
        config.PutStr(u"IO.Ethernet.MainIP", u"127.0.0.1");
        config.PutUInt(u"IO.Ethernet.MainPort", static_cast<uint32_t>(port));
        config.PutUInt(u"IO.TimeoutMs", 300);
        config.PutUInt(u"IO.RecoverPeriodSec", 1);
        config.PutInt(u"VarnelModbus.ModbusMode", c.mode);
        config.PutInt(u"VarnelModbus.Olderaddr", 0);
        config.PutUInt(u"VarnelModbus.MaxOutstanding", c.maxOutstanding);
    });
    ASSERT_EQ(drvStartComm(0, 0, 0, 0), 1);
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i) {
        up = !std::isnan(ReadNumber(1, 6, 999));
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << "no answer from the slave";

    constexpr int kReads = 30;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < c.threads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kReads; ++k) {
                const uint16_t address = static_cast<uint16_t>(100 * t + k);
                const double d = ReadNumber(1, 6, address);
                if (std::isnan(d))
                    ++failed;
                else if (d != ValueOf(address))
                    ++wrong;
                if (c.pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
            }
        });
    }
    for (auto &th : threads) th.join();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (c.maxMs) {
        EXPECT_LE(ms, c.maxMs);
    }
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), c.failedReads);
    if (*c.logged) {
        EXPECT_GT(log.CountContaining(c.logged), 0) << c.logged;
    }
}

// Doubles come 5 ms after their answer, and the reads pause longer, so that
// they arrive between exchanges as a gateway's do between polls; strays come
// in the same write as the answer they follow.
const HostileCase kCases[] = {
    {"TcpCopyOfAnAnswerTaken", 2, {"--forerunner", "5", "old"}, 1, 1, 0, 0, "late answer of transaction"},
    {"TcpTransactionNeverSent", 2, {"--forerunner", "5", "unknown"}, 1, 1, 0, 0, "unknown answer of transaction"},
    {"TcpCopyOfAnAnswerTakenInFlight", 2, {"--forerunner", "5", "old"}, 4, 4, 0, 0, "late answer of transaction"},
    {"TcpTransactionNeverSentInFlight",
     2,
     {"--forerunner", "5", "unknown"},
     4,
     4,
     0,
     0,
     "unknown answer of transaction"},
    // An answer with an identifier never sent instead of the own one fails
    // its request after a short grace, not after the time-out of 300 ms.
    {"TcpWrongIdInsteadOfTheAnswer",
     2,
     {"--wrong-id", "5"},
     1,
     1,
     0,
     6,
     "ms of an answer of another transaction",
     6 * 200},
    {"RtuOverTcpDoubled", 0, {"--double", "3", "5"}, 1, 1, 15, 0, "discarded 7 stale bytes before the request"},
    {"AsciiOverTcpDoubled", 1, {"--double", "3", "5"}, 1, 1, 15, 0, "discarded 15 stale bytes before the request"},
    {"RtuOverTcpStray", 0, {"--stray", "2"}, 1, 1, 0, 0, "discarded 7 stale bytes before the request"},
    {"AsciiOverTcpStray", 1, {"--stray", "2"}, 1, 1, 0, 0, "discarded 15 stale bytes before the request"},
    {"RtuOverTcpLateAfterTimeOut", 0, {"--late", "5", "450"}, 1, 1, 0, 1, ""},
    {"AsciiOverTcpLateAfterTimeOut", 1, {"--late", "5", "450"}, 1, 1, 0, 1, ""},
};

INSTANTIATE_TEST_SUITE_P(Slaves, HostileSlave, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
