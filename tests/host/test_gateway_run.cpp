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
#include <set>
#include <thread>

#include "FakeMqtt.h"
#include "JsonOut.h"
#include "ScriptedLink.h"
#include "gateway/Encoder.h"
#include "gateway/Gateway.h"
#include "gateway/PlantFile.h"
#include "gateway/SparkplugPayload.h"
#include "modbusdriver/HostFixture.h"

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
            if (silent) return Bytes{};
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
    std::atomic<bool> silent{false}; // no answer at all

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
    void Start(const Plant &plant, bool sparkplug = false)
    {
        m_plant = plant;
        m_encoder = sparkplug ? MakeSparkplugEncoder(m_plant.sparkplug, kBdSeq) : MakeJsonEncoder(m_plant.mqtt.prefix);
        will = m_encoder->Will();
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

    // A slave that outlives the run: the gateway's devices close their links
    // when it stops, in TearDown, after the test's own locals are gone.
    Slave &MakeSlave(const char16_t *type)
    {
        m_slaves.push_back(std::make_unique<Slave>(type));
        return *m_slaves.back();
    }

    static constexpr uint64_t kBdSeq = 7;
    FakeMqttClient broker;
    MqttWill will;
    LogCapture log;

private:
    std::vector<std::unique_ptr<Slave>> m_slaves;
    Plant m_plant;
    std::unique_ptr<GatewayEncoder> m_encoder;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    int m_rc = -1;
};

} // namespace

TEST_F(GatewayRun, WritesGoOutWithinARequestWhileCyclesOverrunTheirPeriod)
{
    Slave &slave = MakeSlave(u"GwOverrun");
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
    Slave &slave = MakeSlave(u"GwStop");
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
    Slave &slave = MakeSlave(u"GwBeat");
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
    Slave &slave = MakeSlave(u"GwStuck");
    Start(OneDevice("GwStuck", 1, 100, 60, 100));
    ASSERT_TRUE(WaitFor([&] { return broker.Last("p/dev/$status") == "online"; }));
    slave.held = true;
    // 3 periods, one request's time-out and a second: about 1.4 s.
    ASSERT_TRUE(WaitFor([&] { return broker.Last("p/dev/$status") == "offline"; }, 4000ms));
    // The tag's error payload follows the status.
    EXPECT_TRUE(WaitFor([&] {
        return broker.Last("p/dev/t0").find("the device's cycle has not ended for") != std::string::npos;
    })) << broker.Last("p/dev/t0");
    broker.Inject("p/dev/t0/set", "5");
    ASSERT_TRUE(WaitFor([&] { return !broker.Last("p/dev/t0/set/result").empty(); }));
    EXPECT_NE(broker.Last("p/dev/t0/set/result").find("is not answering"), std::string::npos);
    slave.held = false;
    EXPECT_TRUE(WaitFor([&] { return broker.Last("p/dev/$status") == "online"; }, 4000ms));
    Stop();
}

TEST_F(GatewayRun, ANewConnectionGetsEveryStatusAndValueAgain)
{
    Slave &slave = MakeSlave(u"GwAgain");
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

// Tags of plain addresses resolve against the device's own operations table,
// one it lacks added to it, and are read and written through it.
TEST_F(GatewayRun, TagsOfPlainAddressesAreReadAndWritten)
{
    Slave &slave = MakeSlave(u"GwPlain");
    slave.SetRegister(1, 77);
    slave.SetRegister(3, 0x4048);
    slave.SetRegister(4, 0xF5C3);
    Plant plant = OneDevice("GwPlain", 0, 100, 60, 1000);
    PlantDevice &d = plant.devices[0];
    d.tagText = "t0,hr:1\nf,HR:3,float\nswapped,hr:3,float,BADC\n";
    int line = 0;
    std::string error;
    ASSERT_TRUE(ParsePlantTags(d.tagText, d.tags, error, line)) << error;
    d.writable = {"t0"};
    Start(plant);
    ASSERT_TRUE(WaitFor([&] { return broker.Last("p/dev/t0").find("\"value\":77") != std::string::npos; }))
        << broker.Last("p/dev/t0");
    EXPECT_TRUE(WaitFor([&] { return broker.Last("p/dev/f").find("\"value\":3.14") != std::string::npos; }))
        << broker.Last("p/dev/f");
    EXPECT_TRUE(WaitFor([&] { return !broker.Last("p/dev/swapped").empty(); }));
    EXPECT_EQ(broker.Last("p/dev/swapped").find("error"), std::string::npos) << broker.Last("p/dev/swapped");
    broker.Inject("p/dev/t0/set", "4321");
    ASSERT_TRUE(WaitFor([&] { return !broker.Last("p/dev/t0/set/result").empty(); }));
    EXPECT_EQ(Json::parse(broker.Last("p/dev/t0/set/result")).value("ok", false), true)
        << broker.Last("p/dev/t0/set/result");
    EXPECT_EQ(slave.Register(1), 4321);
    Stop();
}

// The gateway as a Sparkplug B edge node, every payload read back with our
// own decoder.
namespace {

const std::string kNode = "spBv1.0/g1/";

// A plant of two devices of tags t0..t3 (registers 1..4, UInt16, t0 and t1
// writable), "dev" on one slave and "dead" on another.
Plant SparkplugPlant(const std::string &type, const std::string &deadType)
{
    Plant plant = OneDevice(type, 4, 100, 60, 200);
    plant.sparkplug.on = true;
    plant.sparkplug.groupId = "g1";
    plant.sparkplug.edgeNodeId = "n1";
    PlantDevice dead = OneDevice(deadType, 1, 100, 60, 100).devices[0];
    dead.name = "dead";
    plant.devices.push_back(dead);
    return plant;
}

struct SpbSeen {
    std::string topic, type; // type: NBIRTH, DDATA ...
    SpbPayload payload;
};

class SparkplugRun : public GatewayRun {
protected:
    // Every message published, decoded (a payload that does not decode fails the test).
    std::vector<SpbSeen> Messages()
    {
        std::vector<SpbSeen> out;
        for (const auto &m : broker.SentMessages()) {
            SpbSeen d;
            d.topic = m.topic;
            if (m.topic.compare(0, kNode.size(), kNode) == 0)
                d.type = m.topic.substr(kNode.size(), m.topic.find('/', kNode.size()) - kNode.size());
            std::string why;
            EXPECT_TRUE(DecodeSparkplug(m.payload, d.payload, why)) << m.topic << ": " << why;
            EXPECT_FALSE(m.retain) << m.topic;
            out.push_back(std::move(d));
        }
        return out;
    }
    std::vector<SpbSeen> Of(const std::string &topic)
    {
        std::vector<SpbSeen> out;
        for (SpbSeen &d : Messages())
            if (d.topic == topic) out.push_back(d);
        return out;
    }
    // The latest value of metric name of the device (by its birth's alias in DDATA).
    bool Latest(const std::string &device, const std::string &name, uint64_t &value)
    {
        uint64_t alias = 0;
        bool found = false;
        for (const SpbSeen &d : Messages()) {
            if (d.topic == kNode + "DBIRTH/n1/" + device)
                for (const SpbMetric &m : d.payload.metrics)
                    if (m.name == name) {
                        alias = m.alias;
                        value = m.integer;
                        found = true;
                    }
            if (found && d.topic == kNode + "DDATA/n1/" + device)
                for (const SpbMetric &m : d.payload.metrics)
                    if (m.hasAlias && m.alias == alias && !m.hasName) value = m.integer;
        }
        return found;
    }
    void Command(const std::string &topic, const std::vector<SpbMetric> &metrics)
    {
        SpbPayload p;
        p.metrics = metrics;
        std::string bytes;
        ASSERT_TRUE(EncodeSparkplug(p, bytes));
        broker.Inject(topic, bytes);
    }
    static SpbMetric Metric(const std::string &name, uint32_t value, bool byAlias = false, uint64_t alias = 0)
    {
        SpbMetric m;
        m.name = name;
        m.hasName = !byAlias;
        m.alias = alias;
        m.hasAlias = byAlias;
        m.kind = SpbMetric::Value::Int;
        m.integer = value;
        m.datatype = static_cast<uint32_t>(SpbType::UInt16);
        m.hasDatatype = true;
        return m;
    }
    // seq 0 on every NBIRTH, one more (modulo 256) on every message after it; none on NDEATH.
    void ExpectSeqRunsOn()
    {
        uint64_t expected = 0;
        size_t numbered = 0;
        for (const SpbSeen &d : Messages()) {
            if (d.type == "NDEATH") {
                EXPECT_FALSE(d.payload.hasSeq);
                continue;
            }
            ASSERT_TRUE(d.payload.hasSeq) << d.topic;
            if (d.type == "NBIRTH") expected = 0;
            EXPECT_EQ(d.payload.seq, expected) << d.topic << " after " << numbered << " messages";
            expected = (expected + 1) % 256;
            ++numbered;
        }
        EXPECT_GT(numbered, 3u);
    }
};

} // namespace

TEST_F(SparkplugRun, BirthsCarryBdSeqRebirthAndValuesASilentDeviceGetsNoneAndSeqRunsOn)
{
    Slave &slave = MakeSlave(u"SpbBirth");
    Slave &dead = MakeSlave(u"SpbDead");
    dead.silent = true;
    for (uint16_t i = 1; i <= 4; ++i) slave.SetRegister(i, static_cast<uint16_t>(100 + i));
    Start(SparkplugPlant("SpbBirth", "SpbDead"), true);
    ASSERT_TRUE(WaitFor([&] { return !Of(kNode + "DBIRTH/n1/dev").empty(); }));
    // A change goes out as DDATA.
    slave.SetRegister(2, 4242);
    uint64_t value = 0;
    ASSERT_TRUE(WaitFor([&] { return Latest("dev", "t1", value) && value == 4242; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Stop(), 0);

    std::vector<SpbSeen> all = Messages();
    ASSERT_FALSE(all.empty());
    ASSERT_EQ(all[0].topic, kNode + "NBIRTH/n1");
    const SpbPayload &nbirth = all[0].payload;
    ASSERT_EQ(nbirth.metrics.size(), 2u);
    EXPECT_EQ(nbirth.metrics[0].name, "bdSeq");
    EXPECT_EQ(nbirth.metrics[0].datatype, static_cast<uint32_t>(SpbType::UInt64));
    EXPECT_EQ(nbirth.metrics[0].integer, kBdSeq);
    EXPECT_EQ(nbirth.metrics[1].name, "Node Control/Rebirth");
    EXPECT_EQ(nbirth.metrics[1].datatype, static_cast<uint32_t>(SpbType::Boolean));
    EXPECT_EQ(nbirth.metrics[1].kind, SpbMetric::Value::Boolean);
    EXPECT_FALSE(nbirth.metrics[1].boolean);

    std::vector<SpbSeen> births = Of(kNode + "DBIRTH/n1/dev");
    ASSERT_EQ(births.size(), 1u);
    const std::vector<SpbMetric> &metrics = births[0].payload.metrics;
    ASSERT_EQ(metrics.size(), 4u);
    std::set<uint64_t> aliases;
    for (size_t i = 0; i < metrics.size(); ++i) {
        EXPECT_EQ(metrics[i].name, "t" + std::to_string(i));
        EXPECT_EQ(metrics[i].datatype, static_cast<uint32_t>(SpbType::UInt16));
        EXPECT_EQ(metrics[i].kind, SpbMetric::Value::Int);
        EXPECT_EQ(metrics[i].integer, i == 1 && metrics[i].integer == 4242 ? 4242u : 101 + i);
        EXPECT_GT(metrics[i].timestamp, 1700000000000u);
        EXPECT_TRUE(metrics[i].hasAlias);
        aliases.insert(metrics[i].alias);
    }
    EXPECT_EQ(aliases.size(), 4u);
    // The device that never answered was never born.
    EXPECT_TRUE(Of(kNode + "DBIRTH/n1/dead").empty());
    EXPECT_TRUE(Of(kNode + "DDATA/n1/dead").empty());
    ExpectSeqRunsOn();
    // The clean stop: DDEATH for the device born, NDEATH last; the will is
    // that NDEATH, with the NBIRTH's bdSeq.
    EXPECT_EQ(Of(kNode + "DDEATH/n1/dev").size(), 1u);
    EXPECT_TRUE(Of(kNode + "DDEATH/n1/dead").empty());
    EXPECT_EQ(all.back().topic, kNode + "NDEATH/n1");
    EXPECT_EQ(will.topic, kNode + "NDEATH/n1");
    EXPECT_FALSE(will.retain);
    SpbPayload death;
    std::string why;
    ASSERT_TRUE(DecodeSparkplug(will.payload, death, why)) << why;
    ASSERT_EQ(death.metrics.size(), 1u);
    EXPECT_EQ(death.metrics[0].name, "bdSeq");
    EXPECT_EQ(death.metrics[0].integer, kBdSeq);
    EXPECT_FALSE(death.hasSeq);
}

TEST_F(SparkplugRun, DcmdWritesByNameOrAliasOnlyWritableTagsAndARefusalGetsTheCurrentValue)
{
    Slave &slave = MakeSlave(u"SpbWrite");
    MakeSlave(u"SpbWriteDead").silent = true;
    slave.SetRegister(4, 9);
    Start(SparkplugPlant("SpbWrite", "SpbWriteDead"), true);
    ASSERT_TRUE(WaitFor([&] { return !Of(kNode + "DBIRTH/n1/dev").empty(); }));
    const std::vector<SpbMetric> born = Of(kNode + "DBIRTH/n1/dev")[0].payload.metrics;
    uint64_t t1Alias = 0, t3Alias = 0;
    for (const SpbMetric &m : born) {
        if (m.name == "t1") t1Alias = m.alias;
        if (m.name == "t3") t3Alias = m.alias;
    }
    const size_t before = Messages().size();
    Command(kNode + "DCMD/n1/dev", {Metric("t0", 4321), Metric("", 77, true, t1Alias)});
    Command(kNode + "DCMD/n1/dev", {Metric("t3", 5555)}); // not writable
    uint64_t value = 0;
    ASSERT_TRUE(WaitFor([&] { return Latest("dev", "t0", value) && value == 4321; }));
    ASSERT_TRUE(WaitFor([&] { return Latest("dev", "t1", value) && value == 77; }));
    EXPECT_EQ(slave.Register(1), 4321);
    EXPECT_EQ(slave.Register(2), 77);
    EXPECT_EQ(slave.Register(4), 9);
    EXPECT_EQ(slave.Writes(), 2u);
    // The refusal is answered with t3 as it is.
    bool answered = false;
    std::vector<SpbSeen> all = Messages();
    for (size_t i = before; i < all.size(); ++i)
        if (all[i].topic == kNode + "DDATA/n1/dev")
            for (const SpbMetric &m : all[i].payload.metrics)
                answered = answered || (m.alias == t3Alias && m.integer == 9);
    EXPECT_TRUE(answered);
    Stop();
    ExpectSeqRunsOn();
}

TEST_F(SparkplugRun, RebirthAndADeviceThatStopsAnsweringGetsADeathThenABirth)
{
    Slave &slave = MakeSlave(u"SpbRebirth");
    MakeSlave(u"SpbRebirthDead").silent = true;
    Start(SparkplugPlant("SpbRebirth", "SpbRebirthDead"), true);
    ASSERT_TRUE(WaitFor([&] { return !Of(kNode + "DBIRTH/n1/dev").empty(); }));
    SpbMetric rebirth;
    rebirth.name = "Node Control/Rebirth";
    rebirth.hasName = true;
    rebirth.kind = SpbMetric::Value::Boolean;
    rebirth.boolean = true;
    Command(kNode + "NCMD/n1", {rebirth});
    ASSERT_TRUE(
        WaitFor([&] { return Of(kNode + "NBIRTH/n1").size() == 2 && Of(kNode + "DBIRTH/n1/dev").size() == 2; }));
    // A command kept by the broker is no rebirth.
    SpbPayload p;
    p.metrics = {rebirth};
    std::string bytes;
    ASSERT_TRUE(EncodeSparkplug(p, bytes));
    broker.Inject(kNode + "NCMD/n1", bytes, true);
    slave.silent = true;
    ASSERT_TRUE(WaitFor([&] { return Of(kNode + "DDEATH/n1/dev").size() == 1; }));
    slave.silent = false;
    ASSERT_TRUE(WaitFor([&] { return Of(kNode + "DBIRTH/n1/dev").size() == 3; }));
    EXPECT_EQ(Of(kNode + "NBIRTH/n1").size(), 2u);
    Stop();
    ExpectSeqRunsOn();
}

TEST_F(SparkplugRun, APrimaryHostGoingOfflineEndsTheSessionAndTheNextHasABdSeqOfItsOwn)
{
    Slave &slave = MakeSlave(u"SpbHost");
    Slave &dead = MakeSlave(u"SpbHostDead");
    dead.silent = true;
    slave.SetRegister(1, 11);
    Plant plant = SparkplugPlant("SpbHost", "SpbHostDead");
    plant.sparkplug.primaryHostId = "scada";
    Start(plant, true);
    const std::string state = "spBv1.0/STATE/scada", nbirth = kNode + "NBIRTH/n1", ndeath = kNode + "NDEATH/n1";
    // No birth before the host says it is online.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(Of(nbirth).empty());
    broker.Inject(state, "{\"online\": true, \"timestamp\": 1}", true);
    ASSERT_TRUE(WaitFor([&] { return !Of(kNode + "DBIRTH/n1/dev").empty(); }));
    ASSERT_EQ(Of(nbirth).size(), 1u);
    EXPECT_EQ(Of(nbirth)[0].payload.metrics[0].integer, kBdSeq);

    // Offline: the node's death with that bdSeq, then a new connection whose will has the next.
    broker.Inject(state, "{\"online\": false, \"timestamp\": 2}", true);
    ASSERT_TRUE(WaitFor([&] { return !Of(ndeath).empty(); }));
    EXPECT_EQ(Of(ndeath)[0].payload.metrics[0].integer, kBdSeq);
    ASSERT_TRUE(WaitFor([&] { return broker.reconnects == 1; }));
    std::vector<MqttWill> wills;
    ASSERT_TRUE(WaitFor([&] {
        wills = broker.Wills();
        return wills.size() == 2;
    }));
    SpbPayload next;
    std::string why;
    ASSERT_TRUE(DecodeSparkplug(wills[1].payload, next, why)) << why;
    EXPECT_EQ(next.metrics[0].integer, kBdSeq + 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Of(nbirth).size(), 1u);

    // Back online: births of the new session, with its bdSeq.
    broker.Inject(state, "{\"online\": true, \"timestamp\": 3}", true);
    ASSERT_TRUE(WaitFor([&] { return Of(nbirth).size() == 2; }));
    EXPECT_EQ(Of(nbirth)[1].payload.metrics[0].integer, kBdSeq + 1);
    EXPECT_TRUE(WaitFor([&] { return Of(kNode + "DBIRTH/n1/dev").size() == 2; }));
    Stop();
}

#endif
