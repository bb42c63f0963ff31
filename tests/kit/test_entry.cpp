/*
 * Drives the exported drv functions as a host would: identity, interface lookup, driver objects,
 * start and stop of communication, and status calls. The exports work on one shared driver class
 * object and one current IODriver, so the fixture must put both back after each test. Settings are
 * adopted before a start. The order of events is checked by comparing the positions of log lines.
 */
#include <gtest/gtest.h>

#include "ScriptedLink.h"
#include "TestDriver.h"

namespace {

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override { Adopt({{u"IO.Type", u"Scripted"}}); }
    // The driver class instance and the current driver outlive a test, so each is reset here.
    // Communication stops first, while the settings are still adopted, and the settings are
    // detached before the fixture gives up its own handle.
    void TearDown() override
    {
        drvStopComm(0, 0, 0, 0);
        TestDriverClass::Instance().failCreate = false;
        drvSetSettingsHandle(0);
        if (settings) hvRelease(settings);
    }
    // The driver class keeps its own reference to the old settings until drvSetSettingsHandle
    // replaces it, so releasing the fixture's handle first is harmless.
    void Adopt(const std::vector<SettingItem> &items)
    {
        if (settings) hvRelease(settings);
        settings = MakeSettings(items);
        drvSetSettingsHandle(settings);
    }

    ScriptedPlant plant;
    LogCapture log;
    HVALUE settings = 0;
};

TEST_F(EntryTest, IdentityExports)
{
    // 271 is 1 * 256 + 15, the same 1.15 that the second export has in its name.
    EXPECT_EQ(TesselLibGetVersion(), 271u);
    EXPECT_EQ(TesselLib_v1_15(), 271u);
    EXPECT_EQ(drvGetCaps(), 39u); // the test driver adds no bits of its own
    EXPECT_STREQ(drvGetDriverName(), "Test Driver");
    EXPECT_EQ(CurrentDriverClass(), &TestDriverClass::Instance());
}

TEST_F(EntryTest, QueryInterfaceServesTheSevenIdentifiersInTableOrder)
{
    DriverClass &dc = TestDriverClass::Instance();
    // The first three identifiers share one pointer. The others name separate base classes, whose
    // addresses may differ within the object, so each expected pointer is cast to its own base.
    const struct {
        IOGUID iid;
        void *expected;
    } table[] = {
        {IID_IUnknown, static_cast<IIODriverClass *>(&dc)},
        {IID_IIODriverClass, static_cast<IIODriverClass *>(&dc)},
        {IID_IIODriverClass2, static_cast<IIODriverClass *>(&dc)},
        {IID_IIOTagValidator, static_cast<IIOTagValidator *>(&dc)},
        {IID_IIOTagBrowser, static_cast<IIOTagBrowser *>(&dc)},
        {IID_IIOTagConverter, static_cast<IIOTagConverter *>(&dc)},
        {IID_IIOTagCallbacks, static_cast<IIOTagCallbacks *>(&dc)},
    };
    for (size_t i = 0; i < std::size(table); ++i) {
        SCOPED_TRACE(i);
        // AddRef returns the new count, so subtracting 1 gives the count from before this probe;
        // the Release that follows undoes it.
        uint32_t before = dc.AddRef() - 1;
        dc.Release();
        void *out = nullptr;
        // Ask through a secondary interface: it must forward to the object.
        ASSERT_EQ(static_cast<IIOTagBrowser &>(dc).QueryInterface(table[i].iid, &out), S_OK);
        EXPECT_EQ(out, table[i].expected);
        // One reference comes from QueryInterface and one from this AddRef, hence before + 2. The
        // two releases below return to the starting count for the next row.
        EXPECT_EQ(dc.AddRef(), before + 2);
        dc.Release();
        dc.Release();
    }
    // Starts out non-null, so the check can see that a refused query clears the pointer.
    void *out = &dc;
    EXPECT_EQ(dc.QueryInterface(IID_IIOHost, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(dc.QueryInterface(IID_IUnknown, nullptr), E_POINTER);
}

// Each object belongs to the caller alone, as its Release returning 0 shows. Handing objects out
// leaves the current driver class unchanged.
TEST_F(EntryTest, GetDriverObjectHandsOutDistinctObjectsSharingTheSettings)
{
    EXPECT_EQ(drvGetDriverObject(nullptr), -1);
    IIODriverClass *first = nullptr, *second = nullptr;
    ASSERT_EQ(drvGetDriverObject(&first), 1);
    ASSERT_EQ(drvGetDriverObject(&second), 1);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(first, static_cast<IIODriverClass *>(&TestDriverClass::Instance()));
    EXPECT_EQ(static_cast<DriverClass *>(first)->SettingsHandle(), settings);
    EXPECT_EQ(static_cast<DriverClass *>(second)->SettingsHandle(), settings);
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_EQ(second->Release(), 0u);
    EXPECT_EQ(CurrentDriverClass(), &TestDriverClass::Instance());
}

TEST_F(EntryTest, StopCommWithoutStartLogsNothing)
{
    EXPECT_EQ(drvStopComm(1, 2, 3, 4), 1);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(EntryTest, SecondStartCommStopsAndReleasesTheFirst)
{
    // The last argument reaches the driver as 4: only the low 16 bits of 0x10004 are kept, and the
    // log line shows the same 4.
    ASSERT_EQ(drvStartComm(1, 2, 3, 0x10004), 1);
    IODriver *first = CurrentIODriver();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(TestDriverClass::Instance().createArgs[3], 4);
    EXPECT_EQ(plant.liveLinks, 1);
    ASSERT_EQ(drvStartComm(5, 6, 7, 8), 1);
    // One close and one live link together mean that the old link went away and a new one took its
    // place.
    EXPECT_EQ(plant.closes, 1);
    EXPECT_EQ(plant.liveLinks, 1);

    int start1 = log.Find("drvStartComm(1,2,3,4)");
    // The stop is made by the second start, so its line carries the new arguments 5,6,7,8 and not
    // those of the first start.
    int stop1 = log.Find("drvStopComm(5,6,7,8)");
    int start2 = log.Find("drvStartComm(5,6,7,8)");
    ASSERT_GE(start1, 0);
    EXPECT_GT(stop1, start1);
    EXPECT_GT(start2, stop1);

    EXPECT_EQ(drvStopComm(5, 6, 7, 8), 1);
    EXPECT_EQ(CurrentIODriver(), nullptr);
    EXPECT_EQ(plant.liveLinks, 0);
}

// When no IODriver can be created, the failure comes before the start line is logged, so the log
// stays empty.
TEST_F(EntryTest, FailedCreateIODriverLeavesNothingAndLogsNothing)
{
    TestDriverClass::Instance().failCreate = true;
    EXPECT_EQ(drvStartComm(1, 2, 3, 4), -1);
    EXPECT_EQ(CurrentIODriver(), nullptr);
    EXPECT_TRUE(log.Lines().empty());
}

// Here the IODriver exists and only its link fails. The start line is therefore logged, then the
// failure, then a stop with the same arguments that removes the driver again.
TEST_F(EntryTest, FailedStartCommIsUndone)
{
    plant.createStatus = E_FAIL;
    EXPECT_EQ(drvStartComm(1, 2, 3, 4), -1);
    EXPECT_EQ(CurrentIODriver(), nullptr);
    int start = log.Find("drvStartComm(1,2,3,4)");
    int failed = log.Find("Failed do create I/O Interface (hr = 80004005)");
    int stop = log.Find("drvStopComm(1,2,3,4)");
    ASSERT_GE(start, 0);
    EXPECT_GT(failed, start);
    EXPECT_GT(stop, failed);
}

// Being offline is not a failed start: drvStartComm returns 1 and an IODriver exists, but it has
// no link to hand out.
TEST_F(EntryTest, OfflineStartsSucceed)
{
    const struct {
        std::vector<SettingItem> settings;
        const char *line;
        bool dump;
    } cases[] = {
        {{{u"IO.Type", u"Scripted"}, {u"IO.StartOffline", 1}},
         "I/O Interface not activated, the driver is OFFLINE!!!",
         true},
        {{{u"IO.Type", u"NONE"}}, "I/O Interface was configured as 'NONE', the driver is OFFLINE!!!", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Adopt(c.settings);
        // Drops the lines of the previous row, which could otherwise satisfy the searches below.
        log.Clear();
        ASSERT_EQ(drvStartComm(0, 0, 0, 0), 1);
        ASSERT_NE(CurrentIODriver(), nullptr);
        EXPECT_EQ(CurrentIODriver()->GetIOInterface(nullptr), E_FAIL);
        EXPECT_GE(log.Find(c.line), 0);
        EXPECT_EQ(log.Find("Current configuration (2 parameters):") >= 0, c.dump);
        EXPECT_EQ(plant.liveLinks, 0);
        drvStopComm(0, 0, 0, 0);
    }
}

// Without a current IODriver the status calls fail even with valid arguments. Once started, a null
// name or handle still fails, and the name must match in case: "log" is refused where "LOG" works.
TEST_F(EntryTest, StatusExportsNeedArgumentsAndAnIODriver)
{
    HVALUE value = hvCreate();
    EXPECT_EQ(drvGetStatus("LOG", value), -1); // not started
    EXPECT_EQ(drvSetStatus("LOG", value), -1);
    Adopt({{u"IO.Type", u"NONE"}});
    ASSERT_EQ(drvStartComm(0, 0, 0, 0), 1);
    EXPECT_EQ(drvGetStatus(nullptr, value), -1);
    EXPECT_EQ(drvGetStatus("LOG", 0), -1);
    EXPECT_EQ(drvSetStatus(nullptr, value), -1);

    EXPECT_EQ(drvGetStatus("LOG", value), 1);
    EXPECT_EQ(hvGetType(value), HV_I32);
    // Starts at -1 so that the 0 below must come from the value that was read.
    int32_t v = -1;
    EXPECT_TRUE(hvGetI32(value, &v));
    EXPECT_EQ(v, 0);
    EXPECT_GE(log.Find("drvGetStatus('LOG') = 0 (OFF)"), 0);
    EXPECT_EQ(drvGetStatus("log", value), -1);
    EXPECT_GE(log.Find("drvGetStatus('log') = error, invalid parameter"), 0);
    hvRelease(value);
}

} // namespace
