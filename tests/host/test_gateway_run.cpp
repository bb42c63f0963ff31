// The gateway's logic against a broker in memory and a scripted slave: writes
// while cycles overrun, every /set answered exactly once (stop included), a
// heartbeat that never sends an older value, a stuck device shown offline,
// and everything published again on a new connection.
#ifdef VARNEL_GATEWAY_MQTT

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "FakeMqtt.h"
#include "JsonOut.h"
#include "ScriptedLink.h"
#include "gateway/Encoder.h"
#include "gateway/Gateway.h"
#include "gateway/PlantFile.h"
#include "modbushost/HostFixture.h"

namespace {

using namespace std::chrono_literals;

// A register slave in TCP framing behind the scripted link, with a delay per
// answer that a test may change, and a gate that can hold every answer.
class Slave {
public:
    explicit Slave(const char16_t *type) : m_plant(type)
    {
        m_slave.mode = 2;
        m_plant.responder = [this](const Bytes &request) {
            for (int i = 0; i < 2000 && held; ++i) std::this_thread::sleep_for(5ms);
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
            std::lock_guard<std::mutex> lock(m_lock);
            return m_slave.Answer(request);
        };
    }
    uint16_t Register(uint16_t address)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_slave.registers[address];
    }
    void SetRegister(uint16_t address, uint16_t value)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_slave.registers[address] = value;
    }
    size_t Writes()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        size_t n = 0;
        for (const auto &s : m_slave.seen) n += s.function == 6 || s.function == 16;
        return n;
    }
    std::atomic<int> delayMs{0};
    std::atomic<bool> held{false};

private:
    ScriptedPlant m_plant;
    std::mutex m_lock;
    TinySlave m_slave;
};

// A plant of one device on the scripted link of type, with tags t0..t(n-1)
// on registers 1..n.
Plant OneDevice(const std::string &type, int tags, uint32_t periodMs, uint32_t publishEvery, uint32_t timeoutMs)
{
    Plant plant;
    plant.mqtt.prefix = "p";
    plant.mqtt.publishEverySec = publishEvery;
    PlantDevice d;
    d.name = "dev";
    d.where = "plant.toml:1:1";
    d.periodMs = periodMs;
    d.settings = {{"IO.Type", type, ""},
                  {"VarnelModbus.ModbusMode", "2", ""},
                  {"VarnelModbus.Olderaddr", "0", ""},
                  {"IO.TimeoutMs", std::to_string(timeoutMs), ""}};
    for (int i = 0; i < tags; ++i) d.tagText += "t" + std::to_string(i) + ",1,6,0," + std::to_string(i + 1) + "\n";
    int line = 0;
    std::string error;
    EXPECT_TRUE(ParsePlantTags(d.tagText, d.tags, error, line)) << error;
    d.writable = {"t0", "t1"};
    plant.devices.push_back(d);
    return plant;
}

class GatewayRun : public ::testing::Test {
protected:
    void Start(const Plant &plant)
    {
        m_plant = plant;
        m_encoder = MakeJsonEncoder(m_plant.mqtt.prefix);
        m_thread =
            std::thread([this] { m_rc = RunGatewayOn(m_plant, broker, *m_encoder, [this] { return m_stop.load(); }); });
    }
    int Stop()
    {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_rc;
    }
    // Each test stops the gateway before its slave goes.
    void TearDown() override { Stop(); }

    // Waits until pred holds, at most limit.
    template <class P> bool WaitFor(P pred, std::chrono::milliseconds limit = 5000ms)
    {
        for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }
    size_t Count(const std::string &topic)
    {
        size_t n = 0;
        for (const auto &m : broker.SentMessages()) n += m.topic == topic;
        return n;
    }

    FakeMqttClient broker;
    LogCapture log;

private:
    Plant m_plant;
    std::unique_ptr<GatewayEncoder> m_encoder;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    int m_rc = -1;
};

} // namespace

TEST_F(GatewayRun, WritesGoOutWithinARequestWhileCyclesOverrunTheirPeriod)
{
    Slave slave(u"GwOverrun");
    slave.delayMs = 150;
    // 8 reads of 150 ms in a period of 500 ms.
    Start(OneDevice("GwOverrun", 8, 500, 60, 1000));
    ASSERT_TRUE(WaitFor([&] { return broker.Last("p/dev/$status") == "online"; }, 5000ms));
    const auto sent = std::chrono::steady_clock::now();
    broker.Inject("p/dev/t0/set", "4321");
    ASSERT_TRUE(WaitFor([&] { return !broker.Last("p/dev/t0/set/result").empty(); }, 3000ms));
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(Json::parse(broker.Last("p/dev/t0/set/result")).value("ok", false), true)
        << broker.Last("p/dev/t0/set/result");
    EXPECT_EQ(slave.Register(1), 4321);
    // One read in flight and the write itself: well within one period.
    EXPECT_LT(took, 500ms);
    Stop();
}

TEST_F(GatewayRun, EverySetIsAnsweredExactlyOnceEvenWhenTheGatewayStops)
{
    Slave slave(u"GwStop");
    slave.delayMs = 100;
    Start(OneDevice("GwStop", 4, 200, 60, 1000));
    ASSERT_TRUE(WaitFor([&] { return broker.Last("p/dev/$status") == "online"; }));
    // Refused before anything is queued: not writable, no such tag, too many values.
    broker.Inject("p/dev/t3/set", "1");
    broker.Inject("p/dev/nope/set", "1");
    broker.Inject("p/dev/t1/set", "[1, 2]");
    // Queued behind reads of 100 ms, then the gateway stops.
    for (int i = 0; i < 5; ++i) broker.Inject("p/dev/t0/set", std::to_string(100 + i));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(Stop(), 0);
    EXPECT_EQ(Count("p/dev/t3/set/result"), 1u);
    EXPECT_EQ(Json::parse(broker.Last("p/dev/t3/set/result")).value("error", ""),
              "tag 't3' of device 'dev' is not writable");
    EXPECT_EQ(Count("p/dev/nope/set/result"), 1u);
    EXPECT_EQ(Count("p/dev/t1/set/result"), 1u);
    EXPECT_EQ(Count("p/dev/t0/set/result"), 5u);
    // Those made are on the slave; the rest were answered as refused.
    size_t ok = 0;
    for (const auto &m : broker.SentMessages())
        if (m.topic == "p/dev/t0/set/result") {
            Json r = Json::parse(m.payload);
            if (r.value("ok", false))
                ++ok;
            else
                EXPECT_EQ(r.value("error", ""), "the gateway is stopping");
        }
    EXPECT_EQ(slave.Writes(), ok);
    EXPECT_EQ(broker.Last("p/dev/$status"), "offline");
    EXPECT_EQ(broker.Last("p/$status"), "offline");
    EXPECT_TRUE(broker.closed);
}

TEST_F(GatewayRun, AHeartbeatNeverSendsAValueOlderThanOneSent)
{
    Slave slave(u"GwBeat");
    Start(OneDevice("GwBeat", 1, 100, 1, 1000));
    for (uint16_t v = 0; v < 30; ++v) {
        slave.SetRegister(1, v / 3);
        std::this_thread::sleep_for(40ms);
    }
    Stop();
    std::string last;
    size_t values = 0;
    for (const auto &m : broker.SentMessages()) {
        if (m.topic != "p/dev/t0") continue;
        ++values;
        std::string time = Json::parse(m.payload).value("time", "");
        EXPECT_GE(time, last) << m.payload;
        last = time;
    }
    EXPECT_GE(values, 5u);
}

TEST_F(GatewayRun, ADeviceWhoseCycleDoesNotEndIsOfflineUntilItEnds)
{
    Slave slave(u"GwStuck");
    Start(OneDevice("GwStuck", 1, 100, 60, 100));
    ASSERT_TRUE(WaitFor([&] { return broker.Last("p/dev/$status") == "online"; }));
    slave.held = true;
    // 3 periods, one request's time-out and a second: about 1.4 s.
    ASSERT_TRUE(WaitFor([&] { return broker.Last("p/dev/$status") == "offline"; }, 4000ms));
    EXPECT_NE(broker.Last("p/dev/t0").find("the device's cycle has not ended for"), std::string::npos)
        << broker.Last("p/dev/t0");
    broker.Inject("p/dev/t0/set", "5");
    ASSERT_TRUE(WaitFor([&] { return !broker.Last("p/dev/t0/set/result").empty(); }));
    EXPECT_NE(broker.Last("p/dev/t0/set/result").find("is not answering"), std::string::npos);
    slave.held = false;
    EXPECT_TRUE(WaitFor([&] { return broker.Last("p/dev/$status") == "online"; }, 4000ms));
    Stop();
}

TEST_F(GatewayRun, ANewConnectionGetsEveryStatusAndValueAgain)
{
    Slave slave(u"GwAgain");
    slave.SetRegister(1, 77);
    Start(OneDevice("GwAgain", 1, 100, 60, 1000));
    ASSERT_TRUE(WaitFor([&] { return broker.Last("p/dev/t0").find("\"value\":77") != std::string::npos; }));
    const size_t before = Count("p/dev/t0");
    broker.Lose();
    std::this_thread::sleep_for(100ms);
    broker.Connect();
    EXPECT_TRUE(WaitFor([&] { return Count("p/dev/t0") > before; }));
    EXPECT_TRUE(WaitFor([&] { return Count("p/$status") >= 2; }));
    EXPECT_EQ(broker.Last("p/dev/$status"), "online");
    Stop();
}

#endif
