// Drivers made apart in one process: each keeps its own settings, operations
// table, PDU limit and link, reads from its own thread while the others do,
// and a stop from another thread waits for the call in flight.
#include <atomic>
#include <chrono>
#include <thread>

#include "DriverClass.h"
#include "HostFixture.h"
#include "ModbusDriver.h"
#include "ModbusOperations.h"

namespace {

void Configure(DriverInstance &driver, const std::function<void(CConfigData &)> &change)
{
    HVALUE empty = hvCreate();
    driver.SetSettingsHandle(empty);
    CConfigData config(empty);
    hvRelease(empty);
    change(config);
    HVALUE settings = hvCreate();
    config.CopyToHVALUE(settings);
    driver.SetSettingsHandle(settings);
    hvRelease(settings);
}

struct Device {
    ScriptedPlant plant;
    TinySlave slave;
    std::unique_ptr<DriverInstance> driver = CreateModbusDriver();

    Device(const char16_t *type, const std::function<void(CConfigData &)> &more) : plant(type)
    {
        slave.mode = 2;
        plant.responder = [this](const Bytes &request) { return slave.Answer(request); };
        Configure(*driver, [&](CConfigData &c) {
            c.PutStr(u"IO.Type", type);
            c.PutInt(u"VarnelModbus.ModbusMode", 2);
            c.PutInt(u"VarnelModbus.Olderaddr", 0);
            if (more) more(c);
        });
    }

    // Register n4 of slave 1 read with operation n2; -1 when the read failed.
    int32_t Read(uint16_t n2, uint16_t n4, uint16_t count = 1)
    {
        IOTagRequest r{};
        r.version = 6;
        r.service = count > 1 ? ReadBlock : ReadValue;
        r.elementCount = count;
        r.blockSize = count > 1 ? count : 0;
        r.n1 = 1;
        r.n2 = n2;
        r.n4 = n4;
        HVALUE v = hvCreate();
        r.value = v;
        int32_t got = -1;
        uint16_t word = 0;
        if (driver->IO(&r, v) == 1 && hvGetAtU16(v, 0, &word)) got = word;
        hvRelease(v);
        return got;
    }
};

} // namespace

TEST(DriverInstances, KeepTheirOwnOperationsAndPDULimit)
{
    LogCapture log;
    // The plug-in's own table empty and its limit the largest, whatever ran before.
    ASSERT_EQ(LoadConfigFile(u"[Functions] [End]"), S_OK);
    SetInheritedPDULimit(ModbusSettings::kMaxPDULimit);
    // Operation 6 of the first reads input registers (function 4).
    Device a(u"ScriptedA", [](CConfigData &c) {
        c.PutStr(u"VarnelModbus.ConfigFile",
                 u"[Functions] Function: 6 Read: 4 Write: 6 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 "
                 u"WordOrder: 0 DWordOrder: 0 [End]");
        c.PutInt(u"VarnelModbus.EnCustomizeMaxPDUSize", 1);
        c.PutInt(u"VarnelModbus.MaxPDUSize", 21);
    });
    Device b(u"ScriptedB", {});
    ASSERT_EQ(a.driver->StartComm(0, 0, 0, 0), 1);
    ASSERT_EQ(b.driver->StartComm(0, 0, 0, 0), 1);
    a.slave.registers[10] = 111;
    b.slave.registers[10] = 222;

    EXPECT_EQ(a.Read(6, 10), 111);
    EXPECT_EQ(b.Read(6, 10), 222);
    ASSERT_EQ(a.slave.seen.size(), 1u);
    ASSERT_EQ(b.slave.seen.size(), 1u);
    EXPECT_EQ(a.slave.seen[0].function, 4);
    EXPECT_EQ(b.slave.seen[0].function, 3);

    // 40 registers: five requests of at most 9 for the first, one for the second.
    EXPECT_EQ(a.Read(6, 0, 40), 0);
    EXPECT_EQ(b.Read(6, 0, 40), 0);
    EXPECT_EQ(a.slave.seen.size(), 6u);
    EXPECT_EQ(b.slave.seen.size(), 2u);
    // Neither touched the plug-in's own table or limit.
    ModbusOperation op;
    EXPECT_EQ(GetModbusOperation(6, op), E_INVALIDARG);
    EXPECT_EQ(InheritedPDULimit(), ModbusSettings::kMaxPDULimit);
    EXPECT_EQ(CurrentIODriver(), nullptr);
}

TEST(DriverInstances, ReadSideBySideFromTheirOwnThreads)
{
    LogCapture log;
    Device a(u"ScriptedA", {}), b(u"ScriptedB", {});
    for (int i = 0; i < 100; ++i) {
        a.slave.registers[i] = static_cast<uint16_t>(1000 + i);
        b.slave.registers[i] = static_cast<uint16_t>(2000 + i);
    }
    ASSERT_EQ(a.driver->StartComm(0, 0, 0, 0), 1);
    ASSERT_EQ(b.driver->StartComm(0, 0, 0, 0), 1);
    std::atomic<int> wrong{0};
    auto run = [&wrong](Device &d, int base) {
        for (int i = 0; i < 300; ++i)
            if (d.Read(6, static_cast<uint16_t>(i % 100)) != base + i % 100) ++wrong;
    };
    std::thread ta(run, std::ref(a), 1000), tb(run, std::ref(b), 2000);
    ta.join();
    tb.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(DriverInstances, StopFromAnotherThreadWaitsForTheCallInFlight)
{
    LogCapture log;
    Device a(u"ScriptedA", {});
    std::atomic<bool> answering{false};
    a.plant.responder = [&](const Bytes &request) {
        answering = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return a.slave.Answer(request);
    };
    a.slave.registers[3] = 33;
    ASSERT_EQ(a.driver->StartComm(0, 0, 0, 0), 1);
    int32_t got = 0;
    std::thread reader([&] { got = a.Read(6, 3); });
    while (!answering) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(a.driver->StopComm(0, 0, 0, 0), 1);
    reader.join();
    EXPECT_EQ(got, 33);
    EXPECT_EQ(a.driver->CurrentIODriver(), nullptr);
    EXPECT_EQ(a.Read(6, 3), -1);
    EXPECT_EQ(a.plant.liveLinks, 0);
}
