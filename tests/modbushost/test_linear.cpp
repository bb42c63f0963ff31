// Validation, normalization into linear spaces, linear reads and the cast
// after read.
#include "CModbusLinearTag.h"
#include "DefaultOperations.h"
#include "HostFixture.h"
#include "ModbusOperations.h"

namespace {

// Stands in for the kit's registry and records the key and capacity that NormalizeTag hands over.
// The test owns it on the stack, so AddRef and Release count nothing.
struct Registry : IIOSpaceRegistry {
    HRESULT32 QueryInterface(const IOGUID &, void **out) override
    {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    HRESULT32 GetSpace(const uint8_t *k, uint32_t length, uint32_t cap, uint32_t, uint32_t *space) override
    {
        key.assign(k, k + length);
        capacity = cap;
        *space = 3;
        // The space number is written even when the answer is a failure. The test that sets E_FAIL
        // relies on this to show that NormalizeTag does not leave the number in its result.
        return answer;
    }
    Bytes key;
    uint32_t capacity = 0;
    HRESULT32 answer = S_OK;
};

// A driver-class instance of its own, so that its operations-loaded flag
// starts at 0, with the default settings and the changes of the test.
struct OwnDriverClass {
    explicit OwnDriverClass(const std::function<void(CConfigData &)> &change = {})
    {
        // The test's change is applied last, so it overrides both the standard and the driver's
        // default settings.
        CConfigData c;
        IOLoadStandardSettings(c);
        TheModbusDriverClass().LoadDefaultSettings(c);
        if (change) change(c);
        HVALUE settings = hvCreate();
        c.CopyToHVALUE(settings);
        object->SetSettingsHandle(settings);
        hvRelease(settings);
    }
    ~OwnDriverClass() { object->Release(); }
    // This initializer runs before the constructor's body, which already uses the object. The
    // destructor gives back the reference obtained here.
    CModbusDriverClass *object = static_cast<CModbusDriverClass *>(TheModbusDriverClass().CreateDriverObject());
};

// N1 is refused at 65535 but passes at 40000. N2 passes at 500 and is refused at 0 and 501, while
// 9001 and 9999 pass although they lie above 500. An accepted tag need not be normalizable: N2
// 9999 is valid here and not handled in the table below.
TEST(ModbusValidate, ChecksN1AndN2Only)
{
    struct Case {
        uint16_t n1, n2;
        HRESULT32 status;
    } cases[] = {{65535, 3, IO_E_INVALIDN1}, {1, 9999, S_OK},  {1, 9001, S_OK},          {1, 0, IO_E_INVALIDN2},
                 {1, 501, IO_E_INVALIDN2},   {1, 500, S_OK},   {40000, 1, S_OK}};
    for (const Case &c : cases) {
        IOTagAddress a{};
        a.n1 = c.n1;
        a.n2 = c.n2;
        EXPECT_EQ(TheModbusDriverClass().ValidateTag(&a), c.status) << c.n1 << "/" << c.n2;
    }
}

// Inputs and the expected result of one NormalizeTag call. Capacity, factor and code are compared
// only when the status is S_OK. Capacity counts registers or coils, and factor is the number of
// registers one value takes, or 0 for coils.
struct NormalizeCase {
    uint16_t n1, n2, n3, n4;
    int32_t pduLimit;
    HRESULT32 status;
    uint32_t capacity, factor, code;
};

class NormalizeTest : public ::testing::Test {
protected:
    // The PDU limit outlives the driver-class object that set it, so without this the last case's
    // limit would carry over into later tests.
    void TearDown() override { ModbusSettings::SetPDULimit(253); }
};

// The data bytes are the limit less 2. A limit of 253 leaves 251 bytes, which hold 125 whole
// registers; 100 leaves 98 bytes, which hold 98 * 8 = 784 coils; 10 leaves 8 bytes, or 4
// registers; 5 leaves 3 bytes, too few to merge reads. For coils 253 gives 2000, the most that one
// Modbus read may ask for.
TEST_F(NormalizeTest, CapacitiesFactorsAndCodes)
{
    const NormalizeCase cases[] = {
        {1, 12, 0, 100, 253, S_OK, 125, 2, 12},             // 32-bit registers
        {1, 11, 0, 100, 253, S_OK, 125, 1, 11},             // 16-bit registers
        {1, 18, 0, 100, 253, S_OK, 125, 4, 18},             // doubles
        {1, 9, 4, 100, 253, S_OK, 125, 1, 0x00050009},      // bit mask: N3 + 1 in the code
        {1, 1, 0, 100, 253, S_OK, 2000, 0, 0},              // coils
        {1, 1, 0, 100, 100, S_OK, 784, 0, 0},               // coils under a smaller limit: 98 * 8
        {1, 11, 0, 100, 10, S_OK, 4, 1, 11},                // 8 data bytes
        {1, 11, 0, 100, 5, IO_E_NOTHANDLED, 0, 0, 0},       // fewer than 4 data bytes
        {1, 60, 0, 100, 253, IO_E_NOTHANDLED, 0, 0, 0},     // file records are not merged
        {1, 70, 0, 100, 253, IO_E_NOTHANDLED, 0, 0, 0},     // no read function
        {1, 9999, 0, 0, 253, IO_E_NOTHANDLED, 0, 0, 0},
        {65535, 1, 0, 0, 253, IO_E_NOTHANDLED, 0, 0, 0},
        {1, 0, 0, 0, 253, E_UNEXPECTED, 0, 0, 0},
        {1, 499, 0, 0, 253, E_INVALIDARG, 0, 0, 0},
    };
    for (const NormalizeCase &c : cases) {
        // Each case needs a driver class of its own, so that the limit comes from that case's
        // settings.
        OwnDriverClass dc([&](CConfigData &cfg) {
            cfg.PutInt(u"VarnelModbus.EnCustomizeMaxPDUSize", 1);
            cfg.PutInt(u"VarnelModbus.MaxPDUSize", c.pduLimit);
        });
        Registry registry;
        IOTagRequest r{};
        r.version = 6;
        r.service = ReadValue;
        r.n1 = c.n1;
        r.n2 = c.n2;
        r.n3 = c.n3;
        r.n4 = c.n4;
        // Filled with ones so that a field NormalizeTag forgets to write shows up, such as the
        // factor 0 for coils or the address 100.
        IOLinearAddress linear{1, 1, 1, 1, 1};
        EXPECT_EQ(dc.object->NormalizeTag(&r, &registry, &linear), c.status) << c.n2 << " limit " << c.pduLimit;
        if (c.status != S_OK) continue;
        EXPECT_EQ(registry.capacity, c.capacity) << c.n2;
        EXPECT_EQ(linear.factor, c.factor) << c.n2;
        EXPECT_EQ(linear.code, c.code) << c.n2;
        EXPECT_EQ(linear.address, c.n4);
        EXPECT_EQ(linear.space, 3u);
        // The key holds the slave in its first two bytes, low byte first, then the Modbus read
        // function: 1 for coils, 3 for holding registers. The value type is not part of it, so
        // floats, doubles and single bits of one slave share a space and differ only in factor and
        // code.
        EXPECT_EQ(HexOf(registry.key), c.n2 == 1 ? "01 00 01 00" : "01 00 03 00");
    }
}

// The loaded flag belongs to each driver-class object, while the table of operations is shared by
// all of them. The steps below depend on that difference and on their order.
TEST_F(NormalizeTest, OperationsTextLoadsOncePerDriverClassObject)
{
    LogCapture log;
    Registry registry;
    IOTagRequest r{};
    r.version = 6;
    r.n1 = 1;
    r.n2 = 11;
    IOLinearAddress linear{};
    {
        OwnDriverClass bad([](CConfigData &c) { c.PutStr(u"VarnelModbus.ConfigFile", u"[Functions]"); });
        EXPECT_EQ(bad.object->NormalizeTag(&r, &registry, &linear), E_FAIL);
        // A text that fails to parse must not count as loaded.
        EXPECT_EQ(bad.object->OperationsLoaded(), 0);
        EXPECT_TRUE(log.Has("LoadConfigFile error: 'Function:' or '[End]' expected!"));
    }
    OwnDriverClass good;
    EXPECT_EQ(good.object->NormalizeTag(&r, &registry, &linear), S_OK);
    EXPECT_EQ(good.object->OperationsLoaded(), 1);
    // A later load by someone else is not undone by the next normalization.
    ASSERT_EQ(LoadConfigFile(u"[Functions] [End]"), S_OK);
    // The shared table is now empty, and this object does not load its text again because its flag
    // is already 1. Operation 11 is therefore unknown.
    EXPECT_EQ(good.object->NormalizeTag(&r, &registry, &linear), E_INVALIDARG);
    registry.answer = E_FAIL;
    // Puts the default operations back, both for the registry failure tested next and for later
    // tests that use the shared table.
    ASSERT_EQ(LoadConfigFile(IOFromUtf8(reinterpret_cast<const char *>(kDefaultOperationsText))), S_OK);
    linear = {1, 1, 1, 1, 1};
    EXPECT_EQ(good.object->NormalizeTag(&r, &registry, &linear), E_FAIL);
    // When the registry fails, the result is cleared: neither the ones set above nor the space
    // number 3 written by the registry may remain.
    EXPECT_EQ(linear.factor, 0u);
    EXPECT_EQ(linear.space, 0u);
}

TEST_F(HostTest, UnnormalizedTagReadsTheLinearRange)
{
    ASSERT_TRUE(Start(0));
    for (int i = 0; i < 4; ++i) slave.registers[100 + i] = static_cast<uint16_t>(0xA000 + i);
    // Slave 5 and read function 3, laid out like the key that NormalizeTag gives to the registry.
    const uint8_t key[4] = {5, 0, 3, 0};
    IOTagAddress tag{};
    ASSERT_EQ(TheModbusDriverClass().UnnormalizeTag(100, 3, key, &tag), S_OK);
    IUnknownLike *blob = tag.blob; // the packed field is read by value
    ASSERT_NE(blob, nullptr);

    // N1 to N4 are all 0, so slave, function and address can come only from the blob. The frame
    // expected below is slave 5, function 3, start 100, count 4.
    IOTagRequest r = Request(ReadBlock, 0, 0, 0, 0, 4);
    r.flags = IO_FLAG_VALIDATED;
    r.blob = blob;
    HVALUE v = 0;
    ASSERT_EQ(IO(r, &v), 1);
    EXPECT_EQ(SentHex(), std::vector<std::string>{HexOf(Frame(0, {5, 3, 0, 100, 0, 4}))});
    ASSERT_EQ(hvGetArraySize(v), 4u);
    uint16_t x = 0;
    EXPECT_TRUE(hvGetAtU16(v, 3, &x));
    EXPECT_EQ(x, 0xA003);
    hvRelease(v);

    // Below version 5 the blob is not ours to honour: N2 0 is no tag.
    r.version = 4;
    EXPECT_EQ(IO(r), -1);
    // The count is still that of the first read, so the request was refused before anything was
    // sent.
    EXPECT_EQ(plant.sent.size(), 1u);

    // Unnormalize releases what the tag structure held.
    EXPECT_EQ(TheModbusDriverClass().UnnormalizeTag(0, 0, nullptr, &tag), E_POINTER);
    // The call fails for its null key but has still cleared the blob, so this test must not
    // release it. The coil test below makes no such second call and releases its blob itself.
    blob = tag.blob;
    EXPECT_EQ(blob, nullptr);
}

TEST_F(HostTest, LinearCoilsAreOneU16PerCoil)
{
    ASSERT_TRUE(Start(0));
    slave.coils[10] = slave.coils[12] = 1;
    const uint8_t key[4] = {1, 0, 1, 0};
    IOTagAddress tag{};
    ASSERT_EQ(TheModbusDriverClass().UnnormalizeTag(10, 0, key, &tag), S_OK);
    IOTagRequest r = Request(ReadBlock, 0, 0, 0, 0, 3);
    r.flags = IO_FLAG_VALIDATED;
    r.blob = tag.blob;
    IUnknownLike *blob = r.blob;
    HVALUE v = 0;
    ASSERT_EQ(IO(r, &v), 1);
    for (uint32_t i = 0; i < 3; ++i) {
        // 9 is neither coil state, so a getter that fails shows up as a wrong value.
        uint16_t x = 9;
        hvGetAtU16(v, i, &x);
        EXPECT_EQ(x, i == 1 ? 0 : 1) << i;
    }
    hvRelease(v);
    blob->Release();
}

// The count is the number of raw registers, not of values. The factor is how many registers make
// up one value, as NormalizeTag reports it.
struct CastCase {
    std::vector<uint16_t> raw;
    uint32_t count, factor, code;
    double expected;
};

// The low half of the code is the operation and the high half is the bit number plus 1. With 4 <<
// 16 bit 3 is taken, which is set in 0x0008 and gives 1; with 3 << 16 bit 2 is taken and gives 0.
// Operations 16 and 17 both build 0x3F800000, the float 1.0, from opposite word orders.
TEST_F(HostTest, CastAfterReadConvertsRawRegistersByOperation)
{
    ASSERT_TRUE(Start(0));
    const CastCase cases[] = {
        {{0x3F80, 0x0000}, 2, 2, 16, 1.0},                 // single float, high word first
        {{0x0000, 0x3F80}, 2, 2, 17, 1.0},                 // low word first
        {{0xFFFF}, 1, 1, 3, -1.0},                         // signed 16-bit
        {{0x1234}, 1, 1, 20, 1234},                        // BCD
        {{0x0008}, 1, 1, (4u << 16) | 9, 1},               // bit 3 of the register
        {{0x0008}, 1, 1, (3u << 16) | 9, 0},               // bit 2
        {{0x0001, 0x0002}, 2, 0, 11, 1},                   // factor 0 divides nothing
    };
    for (const CastCase &c : cases) {
        HVALUE raw = U16Array(c.raw), out = hvCreate();
        EXPECT_EQ(TheModbusDriverClass().CastAfterRead(raw, c.count, c.factor, c.code, out), S_OK) << c.code;
        double d = -99;
        EXPECT_TRUE(hvGetAtR64(out, 0, &d));
        EXPECT_EQ(d, c.expected) << c.code;
        hvRelease(raw);
        hvRelease(out);
    }
    // One register serves both failures: operation 499 does not exist, and the 32-bit operation 12
    // needs two registers however many the count claims.
    HVALUE raw = U16Array({1}), out = hvCreate();
    EXPECT_EQ(TheModbusDriverClass().CastAfterRead(raw, 1, 1, 499, out), E_INVALIDARG);
    EXPECT_TRUE(log.Has("ERROR: invalid operation = 499!"));
    // Fewer raw registers than the value needs.
    EXPECT_EQ(TheModbusDriverClass().CastAfterRead(raw, 2, 1, 12, out), E_FAIL);
    hvRelease(raw);
    hvRelease(out);
}

} // namespace
