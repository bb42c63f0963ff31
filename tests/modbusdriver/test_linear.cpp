// Validation, normalization into linear spaces, linear reads and the cast
// after read.
#include <cstring>

#include "CModbusLinearTag.h"
#include "DefaultOperations.h"
#include "HostFixture.h"
#include "ModbusOperations.h"

namespace {

// Takes a Modbus tag through the steps of a merging host: NormalizeTag turns a request into a
// space key, an address, a factor and a code; UnnormalizeTag turns a place in that space back into
// a tag with a blob; a block read with that blob fetches raw 16-bit values; CastAfterRead makes
// typed values of them. The registry here hands out space 3 and records the key and capacity it is
// given. The operations table is process-wide, so a load anywhere changes what these calls find.
// The last test runs the whole chain and compares it with ordinary reads.
struct Registry : IIOSpaceRegistry {
    HRESULT32 QueryInterface(const IOGUID &, void **out) override
    {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    // The count is constant because the registry lives on the test's stack and must not be deleted
    // through a reference count.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    // The space number is written even when answer is a failure, so a test can see whether
    // NormalizeTag clears it again.
    HRESULT32 GetSpace(const uint8_t *k, uint32_t length, uint32_t cap, uint32_t, uint32_t *space) override
    {
        key.assign(k, k + length);
        capacity = cap;
        *space = 3;
        return answer;
    }
    Bytes key;
    uint32_t capacity = 0;
    HRESULT32 answer = S_OK;
};

// A driver-class instance of its own, so that its operations-loaded flag
// starts at 0, with the default settings and the changes of the test.
struct OwnDriverClass {
    // The change runs after both sets of defaults, so its values win. The settings handle is
    // created here and therefore released here.
    explicit OwnDriverClass(const std::function<void(CConfigData &)> &change = {})
    {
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
    // The initializer runs before the constructor's body, although the member is declared last, so
    // the body can already use the object.
    CModbusDriverClass *object = static_cast<CModbusDriverClass *>(TheModbusDriverClass().CreateDriverObject());
};

TEST(ModbusValidate, ChecksN1AndN2Only)
{
    // Each refusal has one cause: 65535 comes with a good N2, and the bad N2 values come with N1
    // 1. N2 passes at 500 and fails at 501, yet 9001 and 9999 pass.
    struct Case {
        uint16_t n1, n2;
        HRESULT32 status;
    } cases[] = {{65535, 3, IO_E_INVALIDN1}, {1, 9999, S_OK}, {1, 9001, S_OK}, {1, 0, IO_E_INVALIDN2},
                 {1, 501, IO_E_INVALIDN2},   {1, 500, S_OK},  {40000, 1, S_OK}};
    for (const Case &c : cases) {
        IOTagAddress a{};
        a.n1 = c.n1;
        a.n2 = c.n2;
        EXPECT_EQ(TheModbusDriverClass().ValidateTag(&a), c.status) << c.n1 << "/" << c.n2;
    }
}

// The last three fields count only where status is S_OK; refused rows leave them 0.
struct NormalizeCase {
    uint16_t n1, n2, n3, n4;
    int32_t pduLimit;
    HRESULT32 status;
    uint32_t capacity, factor, code;
};

class NormalizeTest : public ::testing::Test {
protected:
    // The rows below go down to a limit of 5, and the limit set here belongs to no driver-class
    // object, so it is put back to the maximum for the tests that follow.
    void TearDown() override { SetInheritedPDULimit(ModbusSettings::kMaxPDULimit); }
};

TEST_F(NormalizeTest, CapacitiesFactorsAndCodes)
{
    // A read answer spends two bytes of the PDU on function and byte count. A limit of 253 leaves
    // 251 bytes, which is 125 whole registers; 10 leaves 8 bytes, or 4 registers; 5 leaves 3
    // bytes, too few. For coils 251 * 8 would be 2008, but the capacity stops at 2000.
    const NormalizeCase cases[] = {
        {1, 12, 0, 100, 253, S_OK, 125, 2, 12},         // 32-bit registers
        {1, 11, 0, 100, 253, S_OK, 125, 1, 11},         // 16-bit registers
        {1, 18, 0, 100, 253, S_OK, 125, 4, 18},         // doubles
        {1, 9, 4, 100, 253, S_OK, 125, 1, 0x00050009},  // bit mask: N3 + 1 in the code
        {1, 1, 0, 100, 253, S_OK, 2000, 0, 0},          // coils
        {1, 1, 0, 100, 100, S_OK, 784, 0, 0},           // coils under a smaller limit: 98 * 8
        {1, 11, 0, 100, 10, S_OK, 4, 1, 11},            // 8 data bytes
        {1, 11, 0, 100, 5, IO_E_NOTHANDLED, 0, 0, 0},   // fewer than 4 data bytes
        {1, 60, 0, 100, 253, IO_E_NOTHANDLED, 0, 0, 0}, // file records are not merged
        {1, 70, 0, 100, 253, IO_E_NOTHANDLED, 0, 0, 0}, // no read function
        {1, 9999, 0, 0, 253, IO_E_NOTHANDLED, 0, 0, 0},
        {65535, 1, 0, 0, 253, IO_E_NOTHANDLED, 0, 0, 0},
        {1, 0, 0, 0, 253, E_UNEXPECTED, 0, 0, 0},
        {1, 499, 0, 0, 253, E_INVALIDARG, 0, 0, 0},
    };
    for (const NormalizeCase &c : cases) {
        // Each row needs a fresh object, since its limit is part of the settings handed over at
        // construction.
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
        // Ones beforehand show whether a field is really written: the coil rows expect factor and
        // code to come back as 0.
        IOLinearAddress linear{1, 1, 1, 1, 1};
        EXPECT_EQ(dc.object->NormalizeTag(&r, &registry, &linear), c.status) << c.n2 << " limit " << c.pduLimit;
        if (c.status != S_OK) continue;
        EXPECT_EQ(registry.capacity, c.capacity) << c.n2;
        EXPECT_EQ(linear.factor, c.factor) << c.n2;
        EXPECT_EQ(linear.code, c.code) << c.n2;
        EXPECT_EQ(linear.address, c.n4);
        EXPECT_EQ(linear.space, 3u);
        // The key is two 16-bit numbers, low byte first: N1, then the read function. N2 1 reads
        // with function 1, the other accepted rows with function 3.
        EXPECT_EQ(HexOf(registry.key), c.n2 == 1 ? "01 00 01 00" : "01 00 03 00");
    }
}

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
        // The text lacks its [End], so the load fails and the flag must stay 0.
        OwnDriverClass bad([](CConfigData &c) { c.PutStr(u"VarnelModbus.ConfigFile", u"[Functions]"); });
        EXPECT_EQ(bad.object->NormalizeTag(&r, &registry, &linear), E_FAIL);
        EXPECT_EQ(bad.object->OperationsLoaded(), 0);
        EXPECT_TRUE(log.Contains("LoadConfigFile error: 'Function:' or '[End]' expected!"));
    }
    OwnDriverClass good;
    EXPECT_EQ(good.object->NormalizeTag(&r, &registry, &linear), S_OK);
    EXPECT_EQ(good.object->OperationsLoaded(), 1);
    // A later load by someone else is not undone by the next normalization.
    ASSERT_EQ(LoadConfigFile(u"[Functions] [End]"), S_OK);
    EXPECT_EQ(good.object->NormalizeTag(&r, &registry, &linear), E_INVALIDARG);
    // From here the registry refuses. The default table is loaded again before the call, so that
    // the failure cannot come from a missing operation 11.
    registry.answer = E_FAIL;
    ASSERT_EQ(LoadConfigFile(IOFromUtf8(reinterpret_cast<const char *>(kDefaultOperationsText))), S_OK);
    linear = {1, 1, 1, 1, 1};
    EXPECT_EQ(good.object->NormalizeTag(&r, &registry, &linear), E_FAIL);
    // The registry wrote 3 into the space before it failed, and the fields held 1 before the call,
    // so zeros prove that the failing path clears them.
    EXPECT_EQ(linear.factor, 0u);
    EXPECT_EQ(linear.space, 0u);
}

TEST_F(HostTest, UnnormalizedTagReadsTheLinearRange)
{
    ASSERT_TRUE(Start(0));
    for (int i = 0; i < 4; ++i) slave.registers[100 + i] = static_cast<uint16_t>(0xA000 + i);
    // Station 5 and read function 3, in the layout that NormalizeTag gives its key.
    const uint8_t key[4] = {5, 0, 3, 0};
    IOTagAddress tag{};
    ASSERT_EQ(TheModbusDriverClass().UnnormalizeTag(100, 3, key, &tag), S_OK);
    IUnknownLike *blob = tag.blob; // the packed field is read by value
    ASSERT_NE(blob, nullptr);

    IOTagRequest r = Request(ReadBlock, 0, 0, 0, 0, 4);
    // N1 to N4 are all 0 in this request; station, function and start address come from the blob
    // alone.
    r.flags = IO_FLAG_VALIDATED;
    r.blob = blob;
    HVALUE v = 0;
    ASSERT_EQ(IO(r, &v), 1);
    // Station 5, function 3, address 100 and count 4, the last two high byte first. The address
    // goes out as it stands in the space.
    EXPECT_EQ(SentHex(), std::vector<std::string>{HexOf(Frame(0, {5, 3, 0, 100, 0, 4}))});
    ASSERT_EQ(hvGetArraySize(v), 4u);
    uint16_t x = 0;
    EXPECT_TRUE(hvGetAtU16(v, 3, &x));
    EXPECT_EQ(x, 0xA003);
    hvRelease(v);

    // Below version 5 the blob is not ours to honour: N2 0 is no tag.
    r.version = 4;
    EXPECT_EQ(IO(r), -1);
    EXPECT_EQ(plant.sent.size(), 1u);

    // Unnormalize releases what the tag structure held.
    EXPECT_EQ(TheModbusDriverClass().UnnormalizeTag(0, 0, nullptr, &tag), E_POINTER);
    // The call fails for its null key but still empties the field, so this test has no Release of
    // its own, unlike the others.
    blob = tag.blob;
    EXPECT_EQ(blob, nullptr);
}

// A linear tag's checks are kept for what they depend on: a change of the
// addressing, or another element count, checks the read again.
TEST_F(HostTest, LinearReadsAreCheckedAgainForChangedSettings)
{
    ASSERT_TRUE(Start(0));
    CModbusHost *host = Host();
    const uint8_t key[4] = {5, 0, 3, 0};
    IOTagAddress tag{};
    ASSERT_EQ(TheModbusDriverClass().UnnormalizeTag(0, 3, key, &tag), S_OK);
    IUnknownLike *blob = tag.blob;
    // The steps share one blob, so checks kept from one step could leak into the next. The second
    // step repeats the first, the third changes only the addressing, the fifth only the count, and
    // the sixth changes the addressing with the new count kept.
    struct Step {
        int32_t older;
        uint16_t count;
        int32_t result;
        std::vector<uint8_t> pdu; // empty: nothing sent
    };
    // Address 0 with older addressing wraps past the end of the address space.
    const Step steps[] = {
        {0, 2, 1, {5, 3, 0, 0, 0, 2}}, {0, 2, 1, {5, 3, 0, 0, 0, 2}}, {1, 2, -1, {}},
        {0, 2, 1, {5, 3, 0, 0, 0, 2}}, {0, 3, 1, {5, 3, 0, 0, 0, 3}}, {1, 3, -1, {}},
        {0, 2, 1, {5, 3, 0, 0, 0, 2}},
    };
    int32_t older = 0;
    for (const Step &step : steps) {
        // The host is notified only on a real change, so that the repeated step meets whatever was
        // kept from the step before.
        if (step.older != older) {
            host->Config().PutInt(u"VarnelModbus.Olderaddr", step.older);
            ASSERT_EQ(host->IOOnParameterModified(u"VarnelModbus.Olderaddr"), S_OK);
            older = step.older;
        }
        plant.sent.clear();
        log.Clear();
        IOTagRequest r = Request(ReadBlock, 0, 0, 0, 0, step.count);
        r.flags = IO_FLAG_VALIDATED;
        r.blob = blob;
        EXPECT_EQ(IO(r), step.result) << step.older << " " << step.count;
        if (step.pdu.empty()) {
            EXPECT_TRUE(plant.sent.empty());
            EXPECT_TRUE(log.Contains("pass the end of the address space"));
        } else {
            EXPECT_EQ(SentHex(), std::vector<std::string>{HexOf(Frame(0, step.pdu))});
        }
    }
    // UnnormalizeTag left a reference in the tag, and the test has to give it back once the last
    // request is done.
    blob->Release();
}

TEST_F(HostTest, LinearCoilsAreOneU16PerCoil)
{
    ASSERT_TRUE(Start(0));
    // Coils 10 and 12 are on and 11 is off, so a read of three from address 10 must give 1, 0, 1.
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
        // Neither coil state is 9, so an element that cannot be read fails the comparison.
        uint16_t x = 9;
        hvGetAtU16(v, i, &x);
        EXPECT_EQ(x, i == 1 ? 0 : 1) << i;
    }
    hvRelease(v);
    blob->Release();
}

// count is the number of raw registers, not of values. The low half of code is the operation and
// the high half is the bit number plus one: (4 << 16) | 9 picks bit 3, which is set in 0x0008, and
// (3 << 16) | 9 picks bit 2, which is not.
struct CastCase {
    std::vector<uint16_t> raw;
    uint32_t count, factor, code;
    double expected;
};

TEST_F(HostTest, CastAfterReadConvertsRawRegistersByOperation)
{
    ASSERT_TRUE(Start(0));
    const CastCase cases[] = {
        {{0x3F80, 0x0000}, 2, 2, 16, 1.0},   // single float, high word first
        {{0x0000, 0x3F80}, 2, 2, 17, 1.0},   // low word first
        {{0xFFFF}, 1, 1, 3, -1.0},           // signed 16-bit
        {{0x1234}, 1, 1, 20, 1234},          // BCD
        {{0x0008}, 1, 1, (4u << 16) | 9, 1}, // bit 3 of the register
        {{0x0008}, 1, 1, (3u << 16) | 9, 0}, // bit 2
        {{0x0001, 0x0002}, 2, 0, 11, 1},     // factor 0 divides nothing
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
    HVALUE raw = U16Array({1}), out = hvCreate();
    // No operation 499 is in the table, so the cast fails before the raw data matters.
    EXPECT_EQ(TheModbusDriverClass().CastAfterRead(raw, 1, 1, 499, out), E_INVALIDARG);
    EXPECT_TRUE(log.Contains("ERROR: invalid operation = 499!"));
    // Fewer raw registers than the value needs.
    EXPECT_EQ(TheModbusDriverClass().CastAfterRead(raw, 2, 1, 12, out), E_FAIL);
    hvRelease(raw);
    hvRelease(out);
}

// What a host that merges does with one tag: the block around it (one
// register of a neighbour on each side), the tag's slice, the cast.
HVALUE MergedRead(CModbusDriverClass &dc, uint16_t n2, uint16_t n3, uint16_t n4, uint16_t count,
                  const std::function<int32_t(IOTagRequest, HVALUE *)> &io)
{
    Registry registry;
    IOTagRequest r{};
    r.version = 6;
    r.service = ReadBlock;
    r.elementCount = r.blockSize = count;
    r.n1 = 1, r.n2 = n2, r.n3 = n3, r.n4 = n4;
    IOLinearAddress linear{};
    // The key is later read as four bytes, so any other size ends here. A result of 0 means
    // failure throughout.
    if (dc.NormalizeTag(&r, &registry, &linear) != S_OK || registry.key.size() != 4) return 0;
    // Factor 0 stands for one raw value per element. Four doubles of factor 4 need 16 registers.
    uint32_t factor = std::max<uint32_t>(linear.factor, 1), extent = count * factor;
    IOTagAddress tag{};
    // The block starts one register early, so the tag's address must be at least 1, or the
    // subtraction wraps.
    if (dc.UnnormalizeTag(linear.address - 1, linear.space, registry.key.data(), &tag) != S_OK) return 0;
    IOTagRequest block{};
    block.version = 6;
    block.service = ReadBlock;
    block.elementCount = block.blockSize = static_cast<uint16_t>(extent + 2);
    block.flags = IO_FLAG_VALIDATED;
    block.blob = tag.blob;
    HVALUE raw = 0, slice = hvCreate(), out = hvCreate();
    bool ok = io(block, &raw) == 1;
    hvDim(slice, HV_ARRAY | HV_U16, extent);
    for (uint32_t i = 0; ok && i < extent; ++i) {
        uint16_t w = 0;
        // Index 0 of the block is the left neighbour, so the slice starts at index 1; the last
        // register read is left out in the same way.
        ok = hvGetAtU16(raw, i + 1, &w) && hvSetAtU16(slice, i, w);
    }
    ok = ok && dc.CastAfterRead(slice, extent, factor, linear.code, out) == S_OK;
    // These are released on success and failure alike. Only out survives, and then the caller has
    // to release it.
    tag.blob->Release();
    hvRelease(raw);
    hvRelease(slice);
    if (ok) return out;
    hvRelease(out);
    return 0;
}

// Element i as text: its type, numbers bit for bit (NaN included), strings as they are.
std::string ElementText(HVALUE v, uint32_t i)
{
    char text[300] = {0};
    // The type is part of the text, so equal numbers of different types do not pass as equal.
    const std::string type = "type " + std::to_string(hvGetAtType(v, i)) + ": ";
    if (hvGetAtType(v, i) == HV_STR) {
        hvGetAtSTR(v, i, text, sizeof text);
        return type + "'" + text + "'";
    }
    double d = 0;
    if (!hvGetAtR64(v, i, &d)) return type + "<none>";
    uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof bits);
    std::snprintf(text, sizeof text, "%.17g (%016llx)", d, static_cast<unsigned long long>(bits));
    return type + text;
}

// Every register operation of the default table, and frame-order and
// odd-size operations besides, read alone and read merged into a block.
TEST_F(HostTest, MergedReadsAgreeWithSingleReads)
{
    std::string text = reinterpret_cast<const char *>(kDefaultOperationsText);
    // The additions go in front of the last [End], because the parser ignores what follows it.
    text.insert(
        text.rfind("[End]"),
        "Function: 100 Read: 3 Write: 16 Type: 7 Size: 4 FrameOrder: 1 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n"
        "Function: 101 Read: 3 Write: 16 Type: 10 Size: 8 FrameOrder: 1 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n"
        "Function: 102 Read: 4 Write: 0 Type: 5 Size: 4 FrameOrder: 1 ByteOrder: 1 WordOrder: 1 DWordOrder: 0\n"
        "Function: 103 Read: 3 Write: 16 Type: 11 Size: 5 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n"
        "Function: 104 Read: 3 Write: 16 Type: 11 Size: 5 FrameOrder: 1 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n"
        "Function: 105 Read: 3 Write: 16 Type: 2 Size: 1 FrameOrder: 1 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n"
        "Function: 106 Read: 3 Write: 16 Type: 6 Size: 2 FrameOrder: 1 ByteOrder: 0 WordOrder: 0 DWordOrder: 0 "
        "UseBitMask: 1\n");
    const std::u16string operations = IOFromUtf8(text.c_str());
    // The host and the separate driver class must get the same text: the first NormalizeTag of the
    // class loads its own text into the shared table, and a different one would replace the host's
    // operations.
    auto withOperations = [&](CConfigData &c) { c.PutStr(u"VarnelModbus.ConfigFile", operations.c_str()); };
    ASSERT_TRUE(Start(0, withOperations));
    OwnDriverClass dc(withOperations);
    // Decimal digits in every nibble (valid BCD), no zero byte (whole texts).
    const uint8_t pattern[] = {0x12, 0x34, 0x56, 0x78, 0x90, 0x21, 0x43, 0x65, 0x87, 0x09, 0x41, 0x42};
    // Twelve bytes make six different registers, 0x1234 up to 0x4142, then repeat. Neighbours
    // always differ, so a slice that is off by one register shows.
    for (uint32_t i = 0; i < 200; ++i)
        slave.registers[i] = static_cast<uint16_t>(pattern[(2 * i) % 12] << 8 | pattern[(2 * i + 1) % 12]);

    std::vector<uint16_t> numbers = {3, 4, 6, 8, 9, 54};
    for (uint16_t n = 10; n <= 28; ++n) numbers.push_back(n);
    for (uint16_t n = 40; n <= 53; ++n) numbers.push_back(n);
    for (uint16_t n = 100; n <= 106; ++n) numbers.push_back(n);
    for (uint16_t n2 : numbers) {
        for (uint16_t count : {2, 4}) {
            // N3 serves the bit mask operations: for operation 9 it puts 14 into the high half of
            // the code. N4 101 leaves room for the left neighbour at 100.
            const uint16_t n3 = 13, n4 = 101;
            HVALUE single = 0;
            ASSERT_EQ(IO(Request(ReadBlock, 1, n2, n3, n4, count), &single), 1) << n2;
            HVALUE merged =
                MergedRead(*dc.object, n2, n3, n4, count, [this](IOTagRequest r, HVALUE *v) { return IO(r, v); });
            ASSERT_NE(merged, 0u) << n2;
            // The sizes must agree first, as the loop below compares only the first count
            // elements.
            ASSERT_EQ(hvGetArraySize(merged), hvGetArraySize(single)) << n2;
            for (uint32_t i = 0; i < count; ++i)
                EXPECT_EQ(ElementText(merged, i), ElementText(single, i)) << "operation " << n2 << " count " << count;
            hvRelease(single);
            hvRelease(merged);
        }
    }
}

} // namespace
