/*
 * Tests the path of one IO request from drvIO through validation, tracing and dispatch to the
 * driver's Read and Write or to the link's tag calls. Each test starts a driver over the fixture's
 * ScriptedPlant, sends a request, then checks the result, the calls recorded by TestIODriver or
 * the plant, and the captured trace lines. drvIO answers only 1 or -1, so tests that need the
 * exact HRESULT32 call TagIO directly. Requests come as version 6 records or as raw bytes in the
 * layouts of versions 1 and 2. The global allocation operators are replaced for the whole program,
 * but they count only while the last test switches counting on.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <regex>

#include "ScriptedLink.h"
#include "TestDriver.h"
#include "test_trace_capture.h"

namespace {
// Constant-initialized, so operator new can read it even when another static object allocates
// during start-up. Atomic because other threads may allocate at the same time.
std::atomic<bool> g_countAllocations{false};
std::atomic<int> g_allocations{0};
} // namespace

// Counts heap allocations while a test asks for it. The compiler cannot tell
// that these replace the global pair, so it takes free() here for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void *operator new(size_t size)
{
    // The array and nothrow array forms are counted too, since their default versions call these
    // operators.
    if (g_countAllocations) ++g_allocations;
    // malloc(0) may return null, which would be taken for a lack of memory; asking for one byte
    // avoids that.
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    if (g_countAllocations) ++g_allocations;
    return std::malloc(size ? size : 1);
}
// Each replaced operator new takes its memory from malloc, so every matching delete has to give it
// back with free.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

// Makes traces comparable with fixed text: "<== (0.012) Tag(" becomes "<== (T) Tag(". The pattern
// is anchored at the arrow, so a line without one, such as a Validate line, comes back unchanged.
std::string WithoutElapsed(const std::string &line)
{
    static const std::regex elapsed(R"(^(<==|==>) \(\d+\.\d{3}\) )");
    return std::regex_replace(line, elapsed, "$1 (T) ");
}

// An old request record as raw bytes.
struct OldRecord {
    uint8_t bytes[64] = {};
    // memcpy allows offsets that are not aligned for the type, such as the 32-bit write at 18.
    void Put16(size_t offset, uint16_t v) { std::memcpy(bytes + offset, &v, 2); }
    void Put32(size_t offset, uint32_t v) { std::memcpy(bytes + offset, &v, 4); }
    // Bytes 14 and 15 stay zero and are the third tag number, so an ordinary record with n4 100 is
    // traced as 1.2.0.100. A special tag gets 0 as its second number instead of 2.
    OldRecord(uint16_t version, uint16_t service, uint16_t blockSize, uint16_t n1, uint16_t n4)
    {
        Put16(0, version);
        Put16(2, service);
        Put16(4, 1);
        Put16(8, blockSize);
        Put16(10, n1);
        Put16(12, n1 == IO_SPECIAL_N1 ? 0 : 2);
        Put16(16, n4);
    }
    IOTagRequest *Request() { return reinterpret_cast<IOTagRequest *>(bytes); }
};

// Owns what a request needs: the plant behind the link, the trace capture and the value handles.
class TagsTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // Stops the driver before the handles are released, and while plant and log still exist,
        // as members are destroyed only after TearDown.
        drvStopComm(0, 0, 0, 0);
        for (HVALUE h : owned) hvRelease(h);
    }
    // Call at most once per test, before any request that should reach a driver. The settings must
    // be handed over before drvStartComm, which creates the driver from them.
    TestIODriver &Start(bool offline = false)
    {
        CConfigData config;
        config.PutStr(u"IO.Type", u"Scripted");
        if (offline) config.PutInt(u"IO.StartOffline", 1);
        HVALUE settings = hvCreate();
        config.CopyToHVALUE(settings);
        drvSetSettingsHandle(settings);
        hvRelease(settings);
        EXPECT_EQ(drvStartComm(0, 0, 0, 0), 1);
        TestIODriver *driver = TestIODriver::Current();
        EXPECT_NE(driver, nullptr);
        // Room for 32 calls up front, so recording them does not allocate while
        // NoHeapOnTheNormalPath counts.
        driver->calls.reserve(32);
        return *driver;
    }
    // The handle stays owned by the fixture, so tests must not release it. The default 5 is what
    // the traces show as the value.
    HVALUE Value(uint16_t v = 5)
    {
        HVALUE h = hvCreate();
        hvSetU16(h, v);
        hvSetTimeStampDouble(h, 0);
        owned.push_back(h);
        return h;
    }
    // Flags, strings, blob and status stay zero, so the request counts as not yet validated.
    static IOTagRequest Request(uint16_t service, uint16_t n1 = 1, uint16_t n2 = 2, uint16_t n3 = 0, uint16_t n4 = 100)
    {
        IOTagRequest r{};
        r.version = 6;
        r.service = service;
        r.elementCount = 1;
        r.blockSize = 1;
        r.n1 = n1, r.n2 = n2, r.n3 = n3, r.n4 = n4;
        return r;
    }
    // Trace lines (elapsed time as "(T)") that contain the text.
    std::vector<std::string> LinesWith(const std::string &text)
    {
        std::vector<std::string> out;
        // The search runs on the raw line, before the elapsed time is replaced, so a text
        // containing "(T)" would find nothing.
        for (const auto &line : log.Lines())
            if (line.find(text) != std::string::npos) out.push_back(WithoutElapsed(line));
        return out;
    }

    ScriptedPlant plant;
    LogCapture log;
    std::vector<HVALUE> owned;
};

} // namespace

TEST_F(TagsTest, NothingBeforeStartOrWithoutArguments)
{
    HVALUE v = Value();
    IOTagRequest r = Request(ReadValue);
    EXPECT_EQ(drvIO(&r, v), -1);
    EXPECT_TRUE(log.Lines().empty());

    TestIODriver &driver = Start();
    // Drops what start-up traced, so the empty log below speaks only for the two refused requests.
    log.Clear();
    EXPECT_EQ(drvIO(nullptr, v), -1);
    EXPECT_EQ(drvIO(&r, HVALUE(0)), -1);
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(TagsTest, ValidatesThenDispatches)
{
    TestIODriver &driver = Start();
    HVALUE v = Value();
    IOTagRequest r = Request(ReadValue);
    log.Clear();
    EXPECT_EQ(drvIO(&r, v), 1);
    ASSERT_EQ(driver.calls.size(), 1u);
    EXPECT_EQ(driver.calls[0].service, ReadValue);
    EXPECT_EQ(driver.calls[0].value, v);
    auto lines = LinesWith("Tag(");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Tag(1.2.0.100).Validate = SUCCESS (type=10;flags=0)");
    EXPECT_EQ(lines[1].find("<== (T) Tag(1.2.0.100).ReadValue = ("), 0u) << lines[1];
    // The text between the parentheses varies, so only the end of the line, the value 5, is
    // compared.
    EXPECT_EQ(lines[1].substr(lines[1].size() - 3), ") 5");

    // A validated request skips validation, strings and all.
    log.Clear();
    // The same strings without this flag make the request fail, as
    // StringsOrBlobWithoutValidatedFlag shows.
    r.flags = IO_FLAG_VALIDATED;
    r.param = u"X";
    r.service = WriteValue;
    driver.writeStatus = E_INVALIDARG;
    EXPECT_EQ(drvIO(&r, v), -1);
    EXPECT_EQ(driver.calls.back().service, WriteValue);
    EXPECT_TRUE(LinesWith("Validate").empty());
    EXPECT_EQ(LinesWith("==>").size(), 1u);
    EXPECT_NE(LinesWith("==>")[0].find("Tag('X'1.2.0.100).WriteValue ("), std::string::npos);
    EXPECT_NE(LinesWith("==>")[0].find(") 5 = ERROR (hr=80070057)"), std::string::npos);
}

TEST_F(TagsTest, StringsOrBlobWithoutValidatedFlag)
{
    TestIODriver &driver = Start();
    HVALUE v = Value();
    // Only has to be non-null: the request must be refused without the blob being used as an
    // object.
    IUnknownLike *someBlob = reinterpret_cast<IUnknownLike *>(uintptr_t(0x10));
    struct Case {
        const char16_t *name, *param;
        IUnknownLike *blob;
        std::string tag;
    } cases[] = {
        {u"N", nullptr, nullptr, "{N}''1.2.0.100"},
        {nullptr, u"P", nullptr, "'P'1.2.0.100"},
        {nullptr, nullptr, someBlob, "1.2.0.100.Blob:"},
    };
    for (const auto &c : cases) {
        log.Clear();
        IOTagRequest r = Request(ReadValue);
        r.name = c.name, r.param = c.param, r.blob = c.blob;
        EXPECT_EQ(drvIO(&r, v), -1);
        auto lines = LinesWith("<==");
        ASSERT_EQ(lines.size(), 1u) << c.tag;
        EXPECT_EQ(lines[0].find("<== (T) Tag(" + c.tag), 0u) << lines[0];
        EXPECT_NE(lines[0].find(").ReadValue = ERROR (hr=8004E004)"), std::string::npos) << lines[0];
    }
    EXPECT_TRUE(driver.calls.empty());
}

TEST_F(TagsTest, FailedValidationStopsTheRequest)
{
    TestIODriver &driver = Start();
    IOTagRequest r = Request(ReadValue, IO_SPECIAL_N1, 0, 0, 999);
    log.Clear();
    EXPECT_EQ(drvIO(&r, Value()), -1);
    EXPECT_TRUE(driver.calls.empty());
    // Compares the whole list, so the order counts too: first the validation failure, then the
    // request's own line with the same code.
    EXPECT_EQ(LinesWith("999"), (std::vector<std::string>{"Tag(65535.0.0.999).Validate = ERROR (80004005)",
                                                          "<== (T) Tag(65535.0.0.999).ReadValue = ERROR "
                                                          "(hr=80004005)"}));
}

TEST_F(TagsTest, UnknownCodeFailsAfterPrepareIO)
{
    TestIODriver &driver = Start();
    ASSERT_EQ(driver.FirstIO(), 1u);
    IOTagRequest r = Request(7);
    // Skips validation so that the unknown code 7 gets as far as the dispatch.
    r.flags = IO_FLAG_VALIDATED;
    log.Clear();
    EXPECT_EQ(drvIO(&r, Value()), -1);
    // The drop from 1 to 0 shows that PrepareIO ran before the code was refused.
    EXPECT_EQ(driver.FirstIO(), 0u);
    EXPECT_TRUE(driver.calls.empty());
    auto lines = LinesWith("<unknown driver service(7,0007)>");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("= ERROR (hr=80004001)"), std::string::npos);
}

TEST_F(TagsTest, OrdinaryOperations)
{
    TestIODriver &driver = Start();
    HVALUE v = Value();
    const struct {
        uint16_t service;
        bool write;
    } cases[] = {{ReadValue, false},     {WriteValue, true},           {ReadBlock, false},
                 {WriteBlock, true},     {ReadBlockElement, false},    {WriteBlockElement, true},
                 {MaskWriteValue, true}, {MaskWriteBlockElement, true}};
    for (const auto &c : cases) {
        IOTagRequest r = Request(c.service);
        driver.calls.clear();
        EXPECT_EQ(driver.TagIO(&r, v), S_OK) << c.service;
        ASSERT_EQ(driver.calls.size(), 1u) << c.service;
        EXPECT_EQ(driver.calls[0].write, c.write) << c.service;
        EXPECT_EQ(driver.calls[0].service, c.service);
    }
}

// With second number 0, the third numbers 2, 3 and 5 reach the link, whose status comes back
// unchanged. The refused rows script S_OK for the link, so their E_NOTIMPL cannot have come from
// there.
TEST_F(TagsTest, SpecialTagRoutes)
{
    TestIODriver &driver = Start();
    HVALUE v = Value();
    const struct {
        uint16_t service, n2, n3;
        HRESULT32 link, expected;
        bool reachesLink;
    } cases[] = {
        {ReadValue, 0, 3, S_OK, S_OK, true},
        {ReadBlockElement, 0, 2, E_INVALIDARG, E_INVALIDARG, true},
        {WriteBlock, 0, 5, S_OK, S_OK, true},
        {MaskWriteValue, 0, 3, S_OK, E_NOTIMPL, false},
        {ReadValue, 0, 1, S_OK, E_NOTIMPL, false},
        {ReadValue, 0, 6, S_OK, E_NOTIMPL, false},
        {ReadValue, 0, 0xFFFE, S_OK, E_NOTIMPL, false},
        {ReadValue, 1, 3, S_OK, E_NOTIMPL, false},
    };
    for (const auto &c : cases) {
        plant.tagCalls.clear();
        plant.tagStatus = c.link;
        IOTagRequest r = Request(c.service, IO_SPECIAL_N1, c.n2, c.n3, 7);
        EXPECT_EQ(driver.TagIO(&r, v), c.expected) << c.service << " n3=" << c.n3;
        EXPECT_EQ(plant.tagCalls.size(), c.reachesLink ? 1u : 0u) << c.service << " n3=" << c.n3;
        // EXPECT_EQ does not end the test, so the size is checked again before the first element
        // is read.
        if (c.reachesLink && !plant.tagCalls.empty()) {
            EXPECT_EQ(plant.tagCalls[0], std::make_pair(int(c.n3), 7));
        }
    }
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_EQ(driver.FirstIO(), 1u) << "special tags do not go through PrepareIO";
}

TEST_F(TagsTest, SpecialLinkTagWhileOffline)
{
    TestIODriver &driver = Start(true);
    // The same tag numbers 0 and 3 that reach the link in SpecialTagRoutes; here only the offline
    // start makes the difference.
    IOTagRequest r = Request(ReadValue, IO_SPECIAL_N1, 0, 3, 1);
    EXPECT_EQ(driver.TagIO(&r, Value()), E_FAIL);
    EXPECT_TRUE(plant.tagCalls.empty());
}

TEST_F(TagsTest, OldLayouts)
{
    TestIODriver &driver = Start();
    HVALUE v = Value();

    // Packed and aligned records differ only in where the handle lies, at 28 or 32. With block
    // size 5, the packed one turns ReadValue into ReadBlock, while the aligned one keeps its
    // service.
    OldRecord packed(2, ReadValue, 5, 1, 100);
    packed.Put32(28, v);
    EXPECT_EQ(drvIO(packed.Request(), v), 1);
    EXPECT_EQ(driver.calls.back().service, ReadBlock);

    OldRecord aligned(2, ReadValue, 5, 1, 100);
    aligned.Put32(32, v);
    EXPECT_EQ(drvIO(aligned.Request(), v), 1);
    EXPECT_EQ(driver.calls.back().service, ReadValue);

    // Bytes 20..29 are zero, so without the mask bit this would be the aligned shape.
    OldRecord masked(1, MaskWriteValue, 1, 1, 100);
    // On a little-endian machine this stores FFFF at 18 and 0000 at 20, the and and or masks seen
    // in the trace below.
    masked.Put32(18, 0x0000FFFF);
    masked.Put32(32, 0x12345678);
    log.Clear();
    EXPECT_EQ(drvIO(masked.Request(), v), 1);
    EXPECT_EQ(driver.calls.back().service, MaskWriteValue);
    EXPECT_EQ(LinesWith("==>").size(), 1u);
    EXPECT_EQ(LinesWith("Tag(1.2.0.100;and=FFFF;or=0000).MaskWriteValue").size(), 1u);

    OldRecord neither(2, ReadValue, 1, 1, 100);
    // Non-zero bytes at 18 to 21 together with a handle at 28 fit neither shape, so the request is
    // dropped without a call or a trace line.
    neither.Put32(18, 0x01010101);
    neither.Put32(28, v);
    const size_t callsBefore = driver.calls.size();
    log.Clear();
    EXPECT_EQ(drvIO(neither.Request(), v), -1);
    EXPECT_EQ(driver.calls.size(), callsBefore);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(TagsTest, OldLayoutGetsATemporaryStatusHandle)
{
    Start();
    HVALUE v = Value();
    // The kit's configuration tag refuses while online and says why in the status handle.
    OldRecord record(1, WriteValue, 1, IO_SPECIAL_N1, 3);
    record.Put16(12, 0);
    record.Put32(32, v);
    OldRecord copy = record;
    // Taken after Value(), so an equal count afterwards means that the temporary status handle was
    // released.
    const uint32_t live = hvLiveCount();
    log.Clear();
    EXPECT_EQ(drvIO(record.Request(), v), -1);
    EXPECT_EQ(hvLiveCount(), live);
    // The caller's record must not be altered when the request is converted.
    EXPECT_EQ(std::memcmp(record.bytes, copy.bytes, sizeof(record.bytes)), 0);
    auto lines = LinesWith("==>");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("= ERROR (hr=80004005) (status = ("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(") 'Cannot set configuration parameters while the driver is ONLINE')"), std::string::npos)
        << lines[0];
}

TEST_F(TagsTest, NoHeapOnTheNormalPath)
{
    TestIODriver &driver = Start();
    HVALUE v = Value();
    IOTagRequest validated = Request(ReadBlock);
    // One request skips validation and the other goes through it each time, so both paths are
    // measured.
    validated.flags = IO_FLAG_VALIDATED;
    validated.blockSize = 4;
    IOTagRequest plain = Request(WriteValue);
    // Warm up once: the first request waits for the link.
    EXPECT_EQ(drvIO(&plain, v), 1);

    // Tracing builds strings, so it has to be off before the counting starts.
    LogSetSink(nullptr, nullptr);
    ASSERT_FALSE(LogEnabled(logDriver));
    g_allocations = 0;
    g_countAllocations = true;
    for (int i = 0; i < 10; i++) {
        drvIO(&validated, v);
        drvIO(&plain, v);
    }
    // Switched off before the checks, because the test macros may allocate themselves.
    g_countAllocations = false;
    EXPECT_EQ(g_allocations, 0);
    // One warm-up call plus ten rounds of two.
    EXPECT_EQ(driver.calls.size(), 21u);
}
