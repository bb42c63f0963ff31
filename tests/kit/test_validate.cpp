/*
 * Checks how the driver class wraps the operations that a driver supplies: which of them Validate,
 * Normalize and Unnormalize call, what they hand back, and which line they log.
 * ScriptedDriverClass plays the driver: a test sets its result and output fields, calls the
 * wrapper, then compares the call counters and the text held by LogCapture. Driver and log are new
 * for each test, but counters and log lines add up within one, so a test clears the log between
 * steps it compares apart.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "TestDriver.h"
#include "test_trace_capture.h"

namespace {

// Starts with the one reference its creator holds. Release never deletes, so the blob can live on
// the stack and refs can still be read once it is 0.
struct CountedBlob : IUnknownLike {
    int refs = 1;
    HRESULT32 QueryInterface(const IOGUID &, void **) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
};

// Only has to be a non-null registry: the scripted NormalizeTag ignores it. The counts are fixed
// because the object lives on the stack.
struct NullRegistry : IIOSpaceRegistry {
    HRESULT32 QueryInterface(const IOGUID &, void **) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT32 GetSpace(const uint8_t *, uint32_t, uint32_t, uint32_t, uint32_t *space) override
    {
        *space = 3;
        return S_OK;
    }
};

// A driver class whose placement decisions the tests choose.
class ScriptedDriverClass : public TestDriverClass {
public:
    int byName = 0, byAddress = 0;
    HRESULT32 byNameResult = E_NOTIMPL; // the kit's answer
    HRESULT32 byAddressResult = S_OK;
    // 0 means that ValidateTag leaves the address alone, so a rewrite to 0 cannot be scripted.
    uint16_t rewriteN2 = 0;
    HRESULT32 normalizeResult = S_OK;
    // Copied out by NormalizeTag whatever normalizeResult says, so a failing case can still carry
    // numbers.
    IOLinearAddress placement{};
    HRESULT32 unnormalizeResult = S_OK;

    HRESULT32 ValidateTagByName(const char16_t *, const char16_t *, IOTagAddress *) override
    {
        ++byName;
        return byNameResult;
    }
    HRESULT32 ValidateTag(IOTagAddress *address) override
    {
        ++byAddress;
        if (rewriteN2) address->n2 = rewriteN2;
        return byAddressResult;
    }
    HRESULT32 NormalizeTag(IOTagRequest *, IIOSpaceRegistry *, IOLinearAddress *linear) override
    {
        *linear = placement;
        return normalizeResult;
    }
    HRESULT32 UnnormalizeTag(uint32_t address, uint32_t space, const uint8_t *, IOTagAddress *tag) override
    {
        // A failure returns before anything is written, so the tag stays as the caller passed it.
        if (Failed(unnormalizeResult)) return unnormalizeResult;
        tag->type = HV_HVAL;
        tag->n1 = 1;
        tag->n2 = static_cast<uint16_t>(space);
        tag->n4 = static_cast<uint16_t>(address);
        tag->count = 10;
        return unnormalizeResult;
    }
};

IOTagAddress Address(uint16_t n1, uint16_t n2 = 0, uint16_t n3 = 0, uint16_t n4 = 0)
{
    IOTagAddress a{};
    a.type = HV_HVAL;
    a.n1 = n1, a.n2 = n2, a.n3 = n3, a.n4 = n4;
    return a;
}

class ValidateTest : public ::testing::Test {
protected:
    ScriptedDriverClass driver;
    LogCapture log;
};

} // namespace

TEST_F(ValidateTest, NumbersGoToValidateTag)
{
    IOTagAddress a = Address(12);
    EXPECT_EQ(driver.Validate(nullptr, nullptr, &a), S_OK);
    EXPECT_EQ(driver.byAddress, 1);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Tag(12.0.0.0).Validate = SUCCESS (type=10;flags=0)"});

    log.Clear();
    driver.rewriteN2 = 7;
    a = Address(12, 3);
    // Empty names count as no names, just like null: by name the scripted driver would answer
    // E_NOTIMPL. The changed n2 makes the line show the new address instead of SUCCESS.
    EXPECT_EQ(driver.Validate(u"", u"", &a), S_OK);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Tag(12.3.0.0).Validate = Tag(12.7.0.0) (type=10;flags=0)"});

    log.Clear();
    driver.byAddressResult = E_INVALIDARG;
    a = Address(12, 3);
    a.count = 4;
    EXPECT_EQ(driver.Validate(nullptr, nullptr, &a), E_INVALIDARG);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Tag(12.3.0.0[4]).Validate = ERROR (80070057)"});
}

TEST_F(ValidateTest, KitTagByParameterCallsNoDriverOperation)
{
    IOTagAddress a = Address(0);
    EXPECT_EQ(driver.Validate(nullptr, u"IO.WorkOnline", &a), S_OK);
    // The sum is 0 only if neither operation was called, since both counters only go up.
    EXPECT_EQ(driver.byName + driver.byAddress, 0);
    EXPECT_EQ(uint16_t(a.n1), IO_SPECIAL_N1);
    EXPECT_EQ(uint16_t(a.n4), 4);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Tag('IO.WorkOnline').Validate = "
                                                    "Tag('IO.WorkOnline'65535.0.0.4) (type=5;flags=0)"});

    // An unknown parameter is the driver's to resolve.
    log.Clear();
    // The call before wrote its numbers into the address, so the unknown name starts again from
    // zeros.
    a = Address(0);
    EXPECT_EQ(driver.Validate(nullptr, u"Nothing.Such", &a), E_NOTIMPL);
    EXPECT_EQ(driver.byName, 1);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Tag('Nothing.Such').Validate = ERROR (80004001)"});
}

TEST_F(ValidateTest, NameWithoutDriverSupportFails)
{
    IOTagAddress a = Address(1, 2);
    // The numbers 1.2 do not rescue the call: ValidateTag would have answered S_OK, but a name
    // goes to ValidateTagByName alone.
    EXPECT_EQ(driver.Validate(u"Pump", u"", &a), E_NOTIMPL);
    EXPECT_EQ(driver.byName, 1);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Tag({Pump}''1.2.0.0).Validate = ERROR (80004001)"});
}

TEST_F(ValidateTest, SpecialNumbersNeverReachTheDriver)
{
    IOTagAddress a = Address(IO_SPECIAL_N1, 0, 0, 4);
    EXPECT_EQ(driver.Validate(u"", nullptr, &a), S_OK);
    // An unknown special number fails although the scripted ValidateTag would accept it, which
    // shows that the driver is not asked.
    a = Address(IO_SPECIAL_N1, 0, 0, 999);
    EXPECT_EQ(driver.Validate(nullptr, nullptr, &a), E_FAIL);
    EXPECT_EQ(driver.byName + driver.byAddress, 0);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Tag(65535.0.0.4).Validate = SUCCESS (type=10;flags=0)",
                                                     "Tag(65535.0.0.999).Validate = ERROR (80004005)"}));
    EXPECT_EQ(driver.Validate(nullptr, nullptr, nullptr), E_POINTER);
}

TEST_F(ValidateTest, NormalizeLines)
{
    NullRegistry registry;
    IOTagRequest request{};
    request.version = 6;
    request.service = ReadValue;
    request.n1 = 1, request.n2 = 2, request.n4 = 100;
    IOLinearAddress linear;

    // A placement lists address, bit, space, factor and code: {100, 4, 3, 1, 0x80000304} prints as
    // Linear(3:100).Bit4 (x1,80000304). Bit 0 is left out, as are factor and code when both are 0,
    // and IO_E_NOTHANDLED logs nothing.
    struct Case {
        IOLinearAddress placement;
        HRESULT32 result;
        std::vector<std::string> lines;
    } cases[] = {
        {{100, 0, 3, 2, 0x00010005}, S_OK, {"Tag(1.2.0.100).Normalize = Linear(3:100) (x2,00010005)"}},
        {{100, 0, 3, 0, 0}, S_OK, {"Tag(1.2.0.100).Normalize = Linear(3:100)"}},
        {{100, 4, 3, 0, 0}, S_OK, {"Tag(1.2.0.100).Normalize = Linear(3:100).Bit4"}},
        {{100, 4, 3, 1, 0x80000304}, S_OK, {"Tag(1.2.0.100).Normalize = Linear(3:100).Bit4 (x1,80000304)"}},
        {{}, E_INVALIDARG, {"Tag(1.2.0.100).Normalize = ERROR (80070057)"}},
        {{1, 2, 3, 4, 5}, IO_E_NOTHANDLED, {}},
    };
    for (const auto &c : cases) {
        log.Clear();
        driver.placement = c.placement;
        driver.normalizeResult = c.result;
        EXPECT_EQ(driver.Normalize(&request, &registry, &linear), c.result);
        EXPECT_EQ(log.Lines(), c.lines);
    }

    driver.placement = {100, 0, 3, 0, 0};
    driver.normalizeResult = S_OK;
    // Filled with ones first, so that the zeros checked below must come from Normalize. The OR of
    // the five fields is 0 only if each of them is 0.
    std::memset(&linear, 0xFF, sizeof(linear));
    log.Clear();
    EXPECT_EQ(driver.Normalize(&request, nullptr, &linear), E_POINTER);
    EXPECT_EQ(linear.address | linear.bit | linear.space | linear.factor | linear.code, 0u);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(ValidateTest, UnnormalizeReleasesTheBlobAndLogs)
{
    const uint8_t key[4] = {1, 2, 3, 4};
    CountedBlob blob;
    IOTagAddress tag = Address(9, 9, 9, 9);
    // The tag takes over the blob's only reference, so the count must fall from 1 to 0 even though
    // the call fails for its null key.
    tag.blob = &blob;
    EXPECT_EQ(driver.Unnormalize(100, 3, nullptr, &tag), E_POINTER);
    EXPECT_EQ(blob.refs, 0);
    IOTagAddress zero{};
    EXPECT_EQ(std::memcmp(&tag, &zero, sizeof(tag)), 0);
    EXPECT_TRUE(log.Lines().empty());

    EXPECT_EQ(driver.Unnormalize(100, 3, key, &tag), S_OK);
    driver.unnormalizeResult = IO_E_NOTHANDLED;
    EXPECT_EQ(driver.Unnormalize(100, 3, key, &tag), IO_E_NOTHANDLED);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Linear(3:100).Unnormalize = Tag(1.3.0.100[10])",
                                                     "Linear(3:100).Unnormalize = ERROR (8004E002)"}));
}
