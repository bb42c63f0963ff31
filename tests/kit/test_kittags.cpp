/*
 * Exercises the tags and status names that the kit answers itself: the event queue, link status,
 * bulk configuration, online switch, single parameters and log control. Most tests build a request
 * with KitRequest, pass it to KitTagIO with an item number, and read the outcome from the value
 * and status handles. The lookup tests need no driver, as they only map names to tag addresses and
 * check those addresses. Tests that open a log file release the driver first and read or remove
 * the file afterwards.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "KitTags.h"
#include "ScriptedLink.h"
#include "TestDriver.h"

namespace {

// Keeps the names passed to the callback in call order and with the spelling the driver used.
class ParameterDriver : public TestIODriver {
public:
    using TestIODriver::TestIODriver;
    std::vector<std::u16string> modified;
    HRESULT32 IOOnParameterModified(const char16_t *name) override
    {
        modified.emplace_back(name);
        return S_OK;
    }
};

std::string Text(HVALUE value)
{
    char buffer[256] = {};
    return hvGetSTR(value, buffer, sizeof(buffer)) ? buffer : "<none>";
}

// A value that cannot be read as a number gives -12345, which no test expects.
int32_t Int(HVALUE value)
{
    int32_t v = -12345;
    hvGetI32(value, &v);
    return v;
}

class KitTagTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Make({{u"IO.Type", u"Scripted"}});
        value = hvCreate();
        status = hvCreate();
    }
    // Releases the driver without a null check, so a test that drops it early must call Make
    // before it ends.
    void TearDown() override
    {
        driver->Release();
        hvRelease(value);
        hvRelease(status);
    }
    // The first driver is released before its successor is built, so the two never have a log open
    // together.
    void Make(const std::vector<SettingItem> &items)
    {
        if (driver) driver->Release();
        HVALUE settings = MakeSettings(items);
        driver = new ParameterDriver(settings);
        hvRelease(settings);
    }

    ScriptedPlant plant;
    LogCapture log;
    ParameterDriver *driver = nullptr;
    HVALUE value = 0, status = 0;
};

TEST_F(KitTagTest, EventTagWantsABlockOfFourAndEmptiesTheQueue)
{
    driver->ReportEvent(1, 2, 3, u"first");
    // Each row breaks one condition: the wrong service, a count of 3, a block size that differs
    // from the count, or a single element of a block.
    const struct {
        uint16_t service, count, block;
    } refused[] = {{ReadValue, 1, 1}, {ReadBlock, 3, 3}, {ReadBlock, 4, 5}, {ReadBlockElement, 4, 4}};
    for (const auto &c : refused) {
        IOTagRequest r = KitRequest(c.service, 1, c.count, c.block);
        EXPECT_EQ(driver->KitTagIO(1, &r, value), E_FAIL);
        // A refused read must not drain the queue, so the event is still there for the valid
        // request.
        EXPECT_EQ(driver->QueuedEventCount(), 1u);
    }
    IOTagRequest r = KitRequest(ReadBlock, 1, 4, 4);
    ASSERT_EQ(driver->KitTagIO(1, &r, value), S_OK);
    EXPECT_EQ(hvGetListCount(value), 1u);
    // With nothing queued the read still succeeds and gives an empty list, not a null value.
    ASSERT_EQ(driver->KitTagIO(1, &r, value), S_OK);
    EXPECT_EQ(hvGetType(value), HV_LIST);
    EXPECT_EQ(hvGetListCount(value), 0u);
    driver->ReportEvent(4, 5, 6, u"second");
    ASSERT_EQ(driver->KitTagIO(1, &r, value), S_OK);
    // One and not two: the list in the value is replaced on each read, not added to.
    EXPECT_EQ(hvGetListCount(value), 1u);
}

TEST_F(KitTagTest, PhysicalLayerStatus)
{
    IOTagRequest r = KitRequest(ReadValue, 2, 1, 1, value);
    // The result goes into the request's own value handle, and the old text must be overwritten.
    // The 0 comes from the driver itself, as no link exists yet to be asked.
    hvSetSTR(value, "stale");
    EXPECT_EQ(driver->KitTagIO(2, &r, 0), S_OK);
    EXPECT_EQ(hvGetType(value), HV_I32);
    EXPECT_EQ(Int(value), 0);
    EXPECT_TRUE(plant.tagCalls.empty());

    ASSERT_EQ(driver->StartComm(false), S_OK);
    plant.tagStatus = E_FAIL; // ignored
    EXPECT_EQ(driver->KitTagIO(2, &r, 0), S_OK);
    // Once online, the status read is passed to the link exactly once, and its failure does not
    // reach the caller.
    EXPECT_EQ(plant.tagCalls, (std::vector<std::pair<int, int>>{{0, 2}}));

    IOTagRequest block = KitRequest(ReadBlock, 2, 4, 4, value);
    EXPECT_EQ(driver->KitTagIO(2, &block, 0), E_FAIL);
}

TEST_F(KitTagTest, BulkConfigurationRefusals)
{
    HVALUE pairs = MakeSettings({{u"IO.TimeoutMs", 700}});
    const struct {
        uint16_t service, count, block, first;
        bool online;
        const char *text;
    } cases[] = {
        {WriteBlockElement, 1, 4, 0, false, "Unsupported tag operation"},
        {ReadValue, 1, 1, 0, false, "Unsupported tag operation"},
        {WriteBlock, 2, 3, 0, false, "Block element write not supported"},
        {WriteBlock, 2, 2, 1, false, "Block element write not supported"},
        {WriteValue, 1, 1, 0, true, "Cannot set configuration parameters while the driver is ONLINE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Only the last row goes online, and the driver stays so. A row added after it would run
        // online as well.
        if (c.online) {
            ASSERT_EQ(driver->StartComm(false), S_OK);
        }
        IOTagRequest r = KitRequest(c.service, 3, c.count, c.block, pairs, status);
        // KitRequest has no argument for the first element, so it is set afterwards.
        r.firstElement = c.first;
        EXPECT_EQ(driver->KitTagIO(3, &r, pairs), E_FAIL);
        EXPECT_EQ(Text(status), c.text);
        // Still the fallback 0, so a refused request applied none of its pairs.
        EXPECT_EQ(driver->Config().GetUInt(u"IO.TimeoutMs", 0), 0u);
    }
    // Below version 2 the status handle is left alone.
    hvSetSTR(status, "untouched");
    // The driver is still online from the last row, so this write fails for the same reason and
    // only the version differs.
    IOTagRequest r = KitRequest(WriteValue, 3, 1, 1, pairs, status);
    r.version = 1;
    EXPECT_EQ(driver->KitTagIO(3, &r, pairs), E_FAIL);
    EXPECT_EQ(Text(status), "untouched");
    hvRelease(pairs);
}

TEST_F(KitTagTest, BulkConfigurationWhileOffline)
{
    const std::string path = ::testing::TempDir() + "kit_bulk_" + std::to_string(getpid()) + ".log";
    HVALUE pairs =
        MakeSettings({{u"IO.TimeoutMs", 700}, {u"io.log.enable", 1}, {u"IO.Log.Filename", IOFromUtf8(path).c_str()}});
    hvSetSTR(status, "stale");
    IOTagRequest r = KitRequest(WriteValue, 3, 1, 1, pairs, status);
    EXPECT_EQ(driver->KitTagIO(3, &r, pairs), S_OK);
    // Success clears the status text, so a stale message cannot be taken for a new error.
    EXPECT_EQ(Text(status), "");
    EXPECT_EQ(driver->Config().GetInt(u"IO.TimeoutMs", 0), 700);
    // The callback runs once per pair, in list order, and receives each name as it was written.
    EXPECT_EQ(driver->modified, (std::vector<std::u16string>{u"IO.TimeoutMs", u"io.log.enable", u"IO.Log.Filename"}));
    int identity = log.Find("Driver name:  Test Driver");
    ASSERT_GE(identity, 0);
    // Four parameters are the original IO.Type plus the three pairs. The log is opened only after
    // all pairs are stored, or the dump would show fewer.
    EXPECT_GT(log.Find("Current configuration (4 parameters):", identity), identity);
    hvRelease(pairs);
    driver->Release(); // closes the log file
    driver = nullptr;
    // TearDown expects a driver to release, so a new one replaces the one dropped above.
    Make({{u"IO.Type", u"Scripted"}});
    std::remove(path.c_str());
}

// Item 4 reads and switches the online state through one value. The reads land in the same handle
// the writes use, so each call of online() also sets what the next write sends.
TEST_F(KitTagTest, WorkOnline)
{
    IOTagRequest read = KitRequest(ReadValue, 4, 1, 1, value);
    IOTagRequest write = KitRequest(WriteValue, 4, 1, 1, value);
    auto online = [&] {
        EXPECT_EQ(driver->KitTagIO(4, &read, 0), S_OK);
        return Int(value);
    };
    EXPECT_EQ(online(), 0);
    hvSetI32(value, 0);
    EXPECT_EQ(driver->KitTagIO(4, &write, 0), S_OK); // already offline: nothing to do
    hvSetI32(value, 1);
    EXPECT_EQ(driver->KitTagIO(4, &write, 0), S_OK);
    EXPECT_EQ(online(), 1);
    // The value still holds the 1 just read, so this asks an online driver to go online again. It
    // succeeds, and the single live link shows that nothing was restarted.
    EXPECT_EQ(driver->KitTagIO(4, &write, 0), S_OK);
    EXPECT_EQ(plant.liveLinks, 1);
    hvSetI32(value, 0);
    EXPECT_EQ(driver->KitTagIO(4, &write, 0), S_OK);
    EXPECT_EQ(online(), 0);
    EXPECT_EQ(plant.closes, 1);

    // Text that is no number is refused, as is a block request. An item number without a handler
    // gives E_NOTIMPL instead of E_FAIL.
    hvSetSTR(value, "not a number");
    EXPECT_EQ(driver->KitTagIO(4, &write, 0), E_FAIL);
    IOTagRequest block = KitRequest(WriteBlock, 4, 2, 2, value);
    EXPECT_EQ(driver->KitTagIO(4, &block, 0), E_FAIL);
    EXPECT_EQ(driver->KitTagIO(6, &read, 0), E_NOTIMPL);

    // No physical layer selected: forcing cannot bring it online.
    Make({{u"IO.Type", u"NONE"}});
    // Unlike drvStartComm, which accepts an offline start, this write fails unless the driver
    // really ends up online.
    hvSetI32(value, 1);
    EXPECT_EQ(driver->KitTagIO(4, &write, 0), E_FAIL);
    EXPECT_FALSE(driver->IsOnline());
}

TEST_F(KitTagTest, ParameterTagChecks)
{
    // One row per refusal: a request version that is too low, a block service, and a missing
    // parameter string. Each is told apart by its text, since the status is E_FAIL throughout.
    const struct {
        uint16_t version, service;
        const char16_t *param;
        const char *text;
    } cases[] = {
        {4, ReadValue, u"IO.Type", "String parameters not supported in this version"},
        {6, ReadBlock, u"IO.Type", "Unsupported tag operation"},
        {6, WriteValue, nullptr, "String parameter not provided"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        IOTagRequest r = KitRequest(c.service, 5, 1, 1, value, status, c.param);
        r.version = c.version;
        EXPECT_EQ(driver->KitTagIO(5, &r, value), E_FAIL);
        EXPECT_EQ(Text(status), c.text);
    }
}

TEST_F(KitTagTest, ParameterTagReadsAndWritesTheDriversCopy)
{
    ASSERT_EQ(driver->StartComm(false), S_OK); // allowed while online
    // The lower-case name finds IO.Type, so reading ignores case.
    IOTagRequest read = KitRequest(ReadValue, 5, 1, 1, value, status, u"io.type");
    ASSERT_EQ(driver->KitTagIO(5, &read, value), S_OK);
    EXPECT_EQ(Text(value), "Scripted");
    EXPECT_EQ(Text(status), "");

    // An unknown parameter is not an error: the read succeeds and sets the value to null. The
    // request also carries no status handle, which is accepted.
    IOTagRequest missing = KitRequest(ReadValue, 5, 1, 1, value, 0, u"IO.Nothing");
    ASSERT_EQ(driver->KitTagIO(5, &missing, value), S_OK);
    EXPECT_EQ(hvGetType(value), HV_NULL);

    hvSetU32(value, 1234);
    IOTagRequest write = KitRequest(WriteValue, 5, 1, 1, value, status, u"IO.TimeoutMs");
    ASSERT_EQ(driver->KitTagIO(5, &write, value), S_OK);
    EXPECT_EQ(driver->Config().GetUInt(u"IO.TimeoutMs", 0), 1234u);
    EXPECT_EQ(driver->modified, (std::vector<std::u16string>{u"IO.TimeoutMs"}));
    // An ordinary parameter only updates the configuration and runs the callback. The identity
    // lines appear once a log parameter is written, as below.
    EXPECT_EQ(log.Find("Driver name:  Test Driver"), -1);

    // The log parameters are recognised ignoring case.
    hvSetI32(value, 1);
    IOTagRequest enable = KitRequest(WriteValue, 5, 1, 1, value, status, u"io.log.enable");
    ASSERT_EQ(driver->KitTagIO(5, &enable, value), S_OK);
    EXPECT_GE(log.Find("Driver name:  Test Driver"), 0);
}

TEST(KitTagLookupTest, ParameterStringsAndAddresses)
{
    IOTagAddress a;
    // The blob is then set to a marker address that is never dereferenced. Finding it unchanged
    // shows that the lookup leaves that field to the caller.
    std::memset(&a, 0, sizeof(a));
    a.blob = reinterpret_cast<IUnknownLike *>(0x1234);
    ASSERT_EQ(LookupKitTag(u"IO.TAPI.PhoneNumber", &a), S_OK); // the later, parameter row wins
    // The unary plus hands the macro a copy of the value, so no reference to the field itself is
    // bound.
    EXPECT_EQ(+a.n1, 65535);
    EXPECT_EQ(+a.n2, 0);
    EXPECT_EQ(+a.n3, 0);
    EXPECT_EQ(+a.n4, 5);
    EXPECT_EQ(+a.type, HV_STR);
    EXPECT_EQ(+a.flags, 0u);
    EXPECT_EQ(+a.blob, reinterpret_cast<IUnknownLike *>(0x1234));

    // The address is not cleared between rows, so a lookup has to write each checked field. The
    // second row expects count 0 right after the first left 4 there.
    const struct {
        const char16_t *param;
        uint16_t n3, n4, count;
        uint8_t type;
        uint32_t flags;
    } found[] = {
        {u"io.tesselevent", 0, 1, 4, HV_HVAL, 2},
        {u"IO.PhysicalLayerStatus", 0, 2, 0, HV_I32, 2},
        {u"IO.SetConfigurationParameters", 0, 3, 0, HV_HVAL, 1},
        {u"IO.TAPI.Dial", 3, 1, 0, HV_HVAL, 1},
        {u"IO.TAPI.IsModemConnected", 3, 3, 0, HV_U16, 2},
        {u"IO.Ethernet.IPSelect", 4, 0, 0, HV_I32, 0},
        {u"IO.RAS.CommandTimeoutSec", 0, 5, 0, HV_U32, 0},
    };
    for (const auto &f : found) {
        SCOPED_TRACE(IOToUtf8(f.param));
        ASSERT_EQ(LookupKitTag(f.param, &a), S_OK);
        EXPECT_EQ(+a.n3, f.n3);
        EXPECT_EQ(+a.n4, f.n4);
        EXPECT_EQ(+a.count, f.count);
        EXPECT_EQ(+a.type, f.type);
        EXPECT_EQ(+a.flags, f.flags);
    }
    EXPECT_EQ(LookupKitTag(u"IO.NoSuchTag", &a), E_FAIL);
    EXPECT_EQ(LookupKitTag(nullptr, &a), E_POINTER);
}

TEST(KitTagLookupTest, CheckByNumbers)
{
    // The first two numbers must be 65535 and 0; the last two rows change one each and fail. A
    // count of 0 stands for a single value, so the event tag needs 4 while item 2 refuses 3.
    const struct {
        uint16_t n1, n2, n3, n4, count;
        HRESULT32 expected;
    } cases[] = {
        {65535, 0, 3, 0, 0, S_OK},                                // the modem's phone number
        {65535, 0, 0, 1, 4, S_OK},                                // event tag as a block
        {65535, 0, 0, 1, 0, E_FAIL},                              // event tag as a single value
        {65535, 0, 0, 2, 3, E_FAIL},                              // a single value as a block
        {65535, 0, 0, 3, 9, S_OK},                                // bulk configuration takes any count
        {65535, 0, 0, 5, 0, S_OK},   {65535, 0, 4, 2, 0, E_FAIL}, // no such item
        {65535, 1, 0, 1, 4, E_FAIL}, {1, 0, 0, 1, 4, E_FAIL},
    };
    for (const auto &c : cases) {
        // Cleared for each row, so no field carries over from the previous one.
        IOTagAddress a;
        std::memset(&a, 0, sizeof(a));
        a.n1 = c.n1;
        a.n2 = c.n2;
        a.n3 = c.n3;
        a.n4 = c.n4;
        a.count = c.count;
        EXPECT_EQ(CheckKitTag(&a), c.expected)
            << c.n1 << "." << c.n2 << "." << c.n3 << "." << c.n4 << "[" << c.count << "]";
    }
}

TEST_F(KitTagTest, StatusNames)
{
    // Logging is off in this fixture's settings, hence 0 and an empty file name.
    EXPECT_EQ(driver->GetStatus("LOG", value), S_OK);
    EXPECT_EQ(Int(value), 0);
    EXPECT_GE(log.Find("drvGetStatus('LOG') = 0 (OFF)"), 0);
    EXPECT_EQ(driver->GetStatus("LOGFILE", value), S_OK);
    EXPECT_EQ(Text(value), "");
    EXPECT_GE(log.Find("drvGetStatus('LOGFILE') = ''"), 0);
    // Names are compared with case. The value held text before and is null now, so an unknown name
    // also clears the output.
    EXPECT_EQ(driver->GetStatus("Log", value), E_INVALIDARG);
    EXPECT_EQ(hvGetType(value), HV_NULL);
    EXPECT_GE(log.Find("drvGetStatus('Log') = error, invalid parameter"), 0);
    EXPECT_EQ(driver->GetStatus(nullptr, value), E_POINTER);

    // The whole name must match; beginning with LOGFILE is not enough.
    EXPECT_EQ(driver->SetStatus("LOGFILES", value), E_INVALIDARG);
    EXPECT_GE(log.Find("drvSetStatus('LOGFILES') = error, invalid parameter"), 0);
    hvSetSTR(value, "x");
    // A known name with an unusable value is refused as well: text for the switch, or null for the
    // file name.
    EXPECT_EQ(driver->SetStatus("LOG", value), E_INVALIDARG);
    hvSetToNull(value);
    EXPECT_EQ(driver->SetStatus("LOGFILE", value), E_INVALIDARG);
}

// Removes the 24-character prefix so that the rest can be compared with fixed texts. Shorter lines
// are returned unchanged.
std::vector<std::string> FileLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 24 ? line.substr(24) : line);
    return lines;
}

// Returns the first line equal to the text in full, or -1. The indexes serve to compare the order
// of lines.
int IndexIn(const std::vector<std::string> &lines, const std::string &text)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == text) return static_cast<int>(i);
    return -1;
}

// Follows one log through a change of file and then through off and on, and checks which file each
// line ends up in. The line announcing the change belongs to the old file, the one confirming it
// to the new.
TEST_F(KitTagTest, LogSwitchAndFileLinesLandInTheRightFile)
{
    const std::string first = ::testing::TempDir() + "kit_first_" + std::to_string(getpid()) + ".log";
    const std::string second = ::testing::TempDir() + "kit_second_" + std::to_string(getpid()) + ".log";
    std::remove(first.c_str());
    std::remove(second.c_str());
    Make({{u"IO.Type", u"Scripted"}, {u"IO.Log.Enable", 1}, {u"IO.Log.Filename", IOFromUtf8(first).c_str()}});

    hvSetSTR(value, second.c_str());
    ASSERT_EQ(driver->SetStatus("LOGFILE", value), S_OK);
    const std::string before = "drvSetStatus('LOGFILE') = '" + second + "' (before apply)";
    const std::string after = "drvSetStatus('LOGFILE') = '" + second + "' (after apply)";
    hvSetI32(value, 0);
    ASSERT_EQ(driver->SetStatus("LOG", value), S_OK);
    hvSetI32(value, 1);
    ASSERT_EQ(driver->SetStatus("LOG", value), S_OK);
    // Closes the log, so both files are complete before they are read.
    driver->Release();
    driver = nullptr;

    auto one = FileLines(first), two = FileLines(second);
    EXPECT_GE(IndexIn(one, before), 0);
    EXPECT_EQ(IndexIn(one, after), -1);
    int identity = IndexIn(two, "Driver name:  Test Driver");
    // The three parameters are the ones given to Make: setting the file name changes an existing
    // entry and adds none.
    int dump = IndexIn(two, "Current configuration (3 parameters):");
    int afterLine = IndexIn(two, after);
    int off = IndexIn(two, "drvSetStatus('LOG') = OFF");
    int on = IndexIn(two, "drvSetStatus('LOG') = ON");
    ASSERT_GE(identity, 0);
    EXPECT_GT(dump, identity);
    EXPECT_GT(afterLine, dump);
    // The OFF line is written before logging stops, otherwise it would be missing from the file.
    EXPECT_GT(off, afterLine);
    // Switching on again writes identity and dump before the ON line.
    EXPECT_EQ(IndexIn(std::vector<std::string>(two.begin() + off + 1, two.end()), "Driver name:  Test Driver"), 0);
    EXPECT_GT(on, off);
    // ON is the last line, so releasing the driver adds nothing after it.
    EXPECT_EQ(on, static_cast<int>(two.size()) - 1);

    // Gives TearDown a driver again, this time without a log, so neither file is reopened before
    // it is removed.
    Make({{u"IO.Type", u"Scripted"}});
    std::remove(first.c_str());
    std::remove(second.c_str());
}

} // namespace
