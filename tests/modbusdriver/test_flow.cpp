// Tag reads and writes end to end: drvIO, the Modbus driver host, the
// protocol layer and a scripted physical layer.
#include <array>
#include <chrono>
#include <cmath>
#include <thread>

#include "HostFixture.h"

namespace {

// Operations made to trigger single rules: masks on functions 3 and 1, a 3-byte type, an 8-bit
// type, one operation without a read function, one without a write function, a 32-bit value
// written by function 6, and two bytes asked of function 7. The number after Function is the N2 of
// a request; 0 for Read or Write forbids that direction.
const char16_t *kCustomOps =
    u"[Functions]\n"
    u"Function: 1 Read: 3 Write: 16 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0 UseBitMask: "
    u"1\n"
    u"Function: 2 Read: 1 Write: 0 Type: 0 Size: 0 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0 UseBitMask: "
    u"1\n"
    u"Function: 3 Read: 3 Write: 16 Type: 11 Size: 3 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n"
    u"Function: 4 Read: 3 Write: 16 Type: 2 Size: 1 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n"
    u"Function: 5 Read: 0 Write: 6 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n"
    u"Function: 6 Read: 3 Write: 0 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n"
    u"Function: 7 Read: 3 Write: 6 Type: 7 Size: 4 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n"
    u"Function: 8 Read: 7 Write: 0 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n"
    u"[End]\n";

// The operation text itself goes into the setting. It gives N2 numbers another meaning than the
// defaults: 3 is a 3-byte text here, but a signed 16-bit register by default.
void UseCustomOps(CConfigData &c) { c.PutStr(u"VarnelModbus.ConfigFile", kCustomOps); }

// One framing with one addressing style, and the exact request expected on the wire.
struct RoadCase {
    int mode;
    int older;
    const char *frame; // TCP: without the transaction identifier
};

class RoadTest : public HostTest, public ::testing::WithParamInterface<RoadCase> {};

// One holding register read, N2 3 of the default operations, N4 100.
TEST_P(RoadTest, OneRegisterByteForByte)
{
    const RoadCase &c = GetParam();
    ASSERT_TRUE(Start(c.mode, [&](CConfigData &cfg) { cfg.PutInt(u"VarnelModbus.Olderaddr", c.older); }));
    // With older addressing the wire carries N4 - 1, so the value must wait in register 99 instead
    // of 100.
    slave.registers[100 - c.older] = 0xFFFE;
    // FFFE read as a signed 16-bit number is -2.
    EXPECT_EQ(ReadNumber(1, 3, 100), -2.0);
    std::vector<std::string> sent = SentHex();
    ASSERT_EQ(sent.size(), 1u);
    // The ASCII rows are written as plain text and turned into the hex form that SentHex gives.
    std::string frame = c.mode == 1 ? HexOf(FromText(c.frame)) : c.frame;
    // Six characters are the first two bytes with their spaces: the transaction identifier, which
    // the table leaves out.
    EXPECT_EQ(c.mode == 2 ? sent[0].substr(6) : sent[0], frame);
}

INSTANTIATE_TEST_SUITE_P(Modes, RoadTest,
                         ::testing::Values(RoadCase{0, 0, "01 03 00 64 00 01 C5 D5"},
                                           RoadCase{0, 1, "01 03 00 63 00 01 74 14"},
                                           RoadCase{1, 0, ":01030064000197\r\n"}, RoadCase{1, 1, ":01030063000198\r\n"},
                                           RoadCase{2, 0, "00 00 00 06 01 03 00 64 00 01"},
                                           RoadCase{2, 1, "00 00 00 06 01 03 00 63 00 01"}));

// Splitting happens above the framing, so each test here expects the same requests in all three
// modes.
class SplitTest : public HostTest, public ::testing::WithParamInterface<int> {
protected:
    // Each entry is function, start and quantity, in the order the slave received them.
    void ExpectSeen(const std::vector<std::array<unsigned, 3>> &expected)
    {
        // A failed ASSERT leaves only this helper; the calling test goes on with its own checks.
        ASSERT_EQ(slave.seen.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(slave.seen[i].function, expected[i][0]) << i;
            EXPECT_EQ(slave.seen[i].start, expected[i][1]) << i;
            EXPECT_EQ(slave.seen[i].quantity, expected[i][2]) << i;
        }
    }
};

// An answer of 125 registers has 250 data bytes plus function and byte count, 252 in all; one more
// register would pass the PDU limit of 253 bytes.
TEST_P(SplitTest, ReadOf200RegistersIs125Then75)
{
    ASSERT_TRUE(Start(GetParam()));
    for (int i = 0; i < 200; ++i) slave.registers[1000 + i] = static_cast<uint16_t>(i * 3);
    HVALUE v = 0;
    ASSERT_EQ(IO(Request(ReadBlock, 1, 11, 0, 1000, 200), &v), 1);
    ExpectSeen({{3, 1000, 125}, {3, 1125, 75}});
    ASSERT_EQ(hvGetArraySize(v), 200u);
    // The first and last elements, and the two on either side of the cut.
    for (uint32_t i : {0u, 124u, 125u, 199u}) {
        uint16_t x = 0;
        EXPECT_TRUE(hvGetAtU16(v, i, &x));
        EXPECT_EQ(x, i * 3) << i;
    }
    hvRelease(v);
}

// A write request has 6 bytes before its data: 123 registers make 246 + 6 = 252 bytes. The starts
// follow from that: 2000, 2123 and 2246.
TEST_P(SplitTest, WriteOf300RegistersIs123And123And54)
{
    ASSERT_TRUE(Start(GetParam()));
    std::vector<uint16_t> values(300);
    for (int i = 0; i < 300; ++i) values[i] = static_cast<uint16_t>(0x100 + i);
    HVALUE in = U16Array(values);
    EXPECT_EQ(IO(Request(WriteBlock, 1, 11, 0, 2000, 300), nullptr, in), 1);
    hvRelease(in);
    ExpectSeen({{16, 2000, 123}, {16, 2123, 123}, {16, 2246, 54}});
    for (int i : {0, 122, 123, 299}) EXPECT_EQ(slave.registers[2000 + i], 0x100 + i) << i;
}

// 1968 coils fill 246 data bytes, the same room as 123 registers, and 33 are left.
TEST_P(SplitTest, WriteOf2001CoilsIs1968Then33)
{
    ASSERT_TRUE(Start(GetParam()));
    std::vector<uint16_t> values(2001);
    // A period of 3 does not line up with the 8 coils of a byte, so coils packed at a wrong bit
    // position would show.
    for (int i = 0; i < 2001; ++i) values[i] = (i % 3 == 0);
    HVALUE in = U16Array(values);
    EXPECT_EQ(IO(Request(WriteBlock, 1, 5, 0, 0, 2001), nullptr, in), 1);
    hvRelease(in);
    ExpectSeen({{15, 0, 1968}, {15, 1968, 33}});
    for (int i : {0, 1, 1967, 1968, 1969, 2000}) EXPECT_EQ(slave.coils[i], i % 3 == 0) << i;
}

// The block ends exactly at address 65535. A second request rounded up to whole bytes would run
// past the address space, so its quantity has to be 1.
TEST_P(SplitTest, ReadOf2001CoilsAsksOnlyForThem)
{
    ASSERT_TRUE(Start(GetParam()));
    // The only coil that is set is the last one, so element 2000 proves that the second answer
    // landed in its place.
    slave.coils[65535] = 1;
    HVALUE v = 0;
    ASSERT_EQ(IO(Request(ReadBlock, 1, 1, 0, 65535 - 2000, 2001), &v), 1);
    ExpectSeen({{1, 63535, 2000}, {1, 65535, 1}});
    double last = 0;
    EXPECT_TRUE(hvGetAtR64(v, 2000, &last));
    EXPECT_EQ(last, 1.0);
    hvRelease(v);
}

// Function 6 carries a single register, so the value goes out in two requests, high word first:
// 1234h to 40 and 5678h to 41.
TEST_P(SplitTest, ThirtyTwoBitValueWithFunction6IsTwoWrites)
{
    ASSERT_TRUE(Start(GetParam(), UseCustomOps));
    HVALUE in = hvCreate();
    hvSetU32(in, 0x12345678);
    EXPECT_EQ(IO(Request(WriteValue, 1, 7, 0, 40), nullptr, in), 1);
    hvRelease(in);
    ExpectSeen({{6, 40, 1}, {6, 41, 1}});
    EXPECT_EQ(slave.registers[40], 0x1234);
    EXPECT_EQ(slave.registers[41], 0x5678);
}

// Function 5 carries one coil: a block goes out coil by coil, each at its own
// address, and a failure part-way keeps the coils written before it.
TEST_P(SplitTest, BlockWithFunction5IsOneWritePerCoil)
{
    ASSERT_TRUE(Start(GetParam()));
    // Switched on beforehand, so that the 0 for this address shows as a real write.
    slave.coils[71] = 1;
    HVALUE in = U16Array({1, 0, 1, 1});
    EXPECT_EQ(IO(Request(WriteBlock, 1, 1, 0, 70, 4), nullptr, in), 1);
    ExpectSeen({{5, 70, 1}, {5, 71, 1}, {5, 72, 1}, {5, 73, 1}});
    for (int i = 0; i < 4; ++i) EXPECT_EQ(slave.coils[70 + i], i != 1) << i;

    // failAfter counts the entries of seen, so they must be cleared before it is set.
    slave.seen.clear();
    slave.failAfter = 1;
    HVALUE zeros = U16Array({0, 0, 0});
    // The first write is answered, the second is met with silence, and the third is never sent.
    EXPECT_EQ(IO(Request(WriteBlock, 1, 1, 0, 70, 3), nullptr, zeros), -1);
    EXPECT_EQ(slave.seen.size(), 2u);
    EXPECT_EQ(slave.coils[70], 0);
    // Still on from the first block, because the request for address 72 never went out.
    EXPECT_EQ(slave.coils[72], 1);
    hvRelease(zeros);
    hvRelease(in);
}

INSTANTIATE_TEST_SUITE_P(Modes, SplitTest, ::testing::Values(0, 1, 2));

// A BCD value with more digits than its size holds is refused with the size
// message, and no request goes out, also when only a later element is too large.
TEST_F(HostTest, BcdValueTooLargeForItsSizeSendsNothing)
{
    ASSERT_TRUE(Start(0));
    struct Case {
        uint16_t n2;
        std::vector<uint32_t> values;
        const char *line;
    };
    // Operation 20 holds four digits and operation 21 eight; the number in the message is the
    // digit count of the refused value. In the second row 9999 would fit, but 65535 after it stops
    // the whole block.
    const Case cases[] = {
        {20, {10000}, "HexWord error: invalid size(5)!"},
        {20, {9999, 65535}, "HexWord error: invalid size(5)!"},
        {21, {100000000}, "HexDWord error: invalid size(9)!"},
        {21, {2147483648u}, "HexDWord error: invalid size(10)!"},
    };
    for (const Case &c : cases) {
        HVALUE in = hvCreate();
        hvDim(in, HV_ARRAY | HV_HVAL, uint32_t(c.values.size()));
        for (size_t i = 0; i < c.values.size(); ++i) hvSetAtU32(in, uint32_t(i), c.values[i]);
        // Log and requests are cleared for each case, so that the single line and the absence of
        // requests belong to this value.
        log.Clear();
        slave.seen.clear();
        EXPECT_EQ(IO(Request(c.values.size() > 1 ? WriteBlock : WriteValue, 1, c.n2, 0, 150, uint16_t(c.values.size())),
                     nullptr, in),
                  -1)
            << c.line;
        hvRelease(in);
        EXPECT_TRUE(slave.seen.empty()) << c.line;
        EXPECT_EQ(log.CountLines(c.line), 1) << c.line;
    }
    HVALUE in = hvCreate();
    // The largest value of eight digits passes and fills both registers with 9999h.
    hvSetU32(in, 99999999);
    EXPECT_EQ(IO(Request(WriteValue, 1, 21, 0, 150), nullptr, in), 1);
    hvRelease(in);
    EXPECT_EQ(slave.registers[150], 0x9999);
    EXPECT_EQ(slave.registers[151], 0x9999);
}

// The first 125 registers arrive and the request for the other 75 gets silence. The caller must
// not see the half that was read: the value stays null.
TEST_F(HostTest, SplitReadThatFailsPartWayLeavesNoValue)
{
    ASSERT_TRUE(Start(0));
    slave.failAfter = 1;
    HVALUE v = 0;
    EXPECT_EQ(IO(Request(ReadBlock, 1, 11, 0, 1000, 200), &v), -1);
    EXPECT_EQ(slave.seen.size(), 2u);
    EXPECT_EQ(hvGetType(v), HV_NULL);
    hvRelease(v);
}

// Registers 0 to 122 were acknowledged and stay written. Register 123 is the first of the
// unanswered request, and the third request is not sent after the failure.
TEST_F(HostTest, SplitWriteThatFailsPartWayKeepsWrittenChunksAndFails)
{
    ASSERT_TRUE(Start(0));
    slave.failAfter = 1;
    HVALUE in = U16Array(std::vector<uint16_t>(300, 7));
    EXPECT_EQ(IO(Request(WriteBlock, 1, 11, 0, 0, 300), nullptr, in), -1);
    hvRelease(in);
    EXPECT_EQ(slave.seen.size(), 2u);
    EXPECT_EQ(slave.registers[122], 7);
    EXPECT_EQ(slave.registers[123], 0);
}

// A split transfer cuts between elements, never inside one, in as few
// requests as that allows; registers and 8-bit types cut where a request is full.
TEST_F(HostTest, SplitTransfersCutBetweenElements)
{
    ASSERT_TRUE(Start(0));
    struct Case {
        uint16_t service, n2, count;
        std::vector<uint16_t> quantities;
    };
    // The quantities are the largest whole number of elements below the limit of 125 registers for
    // reading and 123 for writing. 64-bit reads take 31 elements or 124 registers at a time, so
    // 280 registers become 124, 124 and 32. 64-bit writes take 30 elements, 120 registers.
    const Case cases[] = {
        {ReadBlock, 14, 100, {124, 76}},     // 32-bit: 62 + 38 elements
        {ReadBlock, 18, 70, {124, 124, 32}}, // 64-bit
        {ReadBlock, 24, 30, {120, 120}},     // text of 16 bytes
        {ReadBlock, 11, 200, {125, 75}},     // 16-bit
        {ReadBlock, 27, 300, {125, 25}},     // 8-bit
        {WriteBlock, 14, 100, {122, 78}},    // 32-bit
        {WriteBlock, 18, 40, {120, 40}},     // 64-bit
        {WriteBlock, 11, 130, {123, 7}},     // 16-bit
    };
    for (const Case &c : cases) {
        slave.seen.clear();
        HVALUE v = 0;
        HVALUE in = c.service == WriteBlock ? U16Array(std::vector<uint16_t>(c.count, 1)) : 0;
        EXPECT_EQ(IO(Request(c.service, 1, c.n2, 0, 1000, c.count), &v, in), 1) << c.n2;
        // For a write, v is the same value as in with the reference that IO added, so both
        // releases are needed.
        hvRelease(v);
        if (in) hvRelease(in);
        ASSERT_EQ(slave.seen.size(), c.quantities.size()) << c.n2;
        // Each request must begin where the one before it ended, without gap or overlap.
        uint16_t start = 1000;
        for (size_t i = 0; i < c.quantities.size(); ++i) {
            EXPECT_EQ(slave.seen[i].start, start) << c.n2 << " request " << i;
            EXPECT_EQ(slave.seen[i].quantity, c.quantities[i]) << c.n2 << " request " << i;
            start = static_cast<uint16_t>(start + c.quantities[i]);
        }
    }
}

// A 32-bit counter that the slave moves on between two requests: every
// element comes out as one moment's value, both halves from the same answer.
TEST_F(HostTest, SplitReadOfChangingValuesTearsNone)
{
    ASSERT_TRUE(Start(0));
    uint16_t moment = 1;
    // Replaces the responder that Start installed, so it has to come after Start. All 200
    // registers get the same number before each answer, and the number grows from one request to
    // the next.
    plant.responder = [&](const Bytes &request) {
        for (int i = 0; i < 200; ++i) slave.registers[1000 + i] = moment;
        ++moment;
        return slave.Answer(request);
    };
    HVALUE v = 0;
    ASSERT_EQ(IO(Request(ReadBlock, 1, 14, 0, 1000, 100), &v), 1);
    EXPECT_EQ(slave.seen.size(), 2u);
    for (uint32_t e = 0; e < 100; ++e) {
        uint32_t x = 0;
        ASSERT_TRUE(hvGetAtU32(v, e, &x)) << e;
        // Both halves hold the number of the answer they came from, so different halves mean an
        // element put together from two answers.
        EXPECT_EQ(x >> 16, x & 0xFFFF) << "element " << e << " is torn";
        // The first request covers 124 registers, which is 62 elements, so element 62 is the first
        // to show 2.
        EXPECT_EQ(x & 0xFFFF, e < 62 ? 1u : 2u) << e;
    }
    hvRelease(v);
}

// A write split over several requests says so in the status text; one that
// fails part-way tells in its log line and its status text what it wrote,
// what it may have written and what it did not.
TEST_F(HostTest, SplitWriteTellsWhatItWrote)
{
    ASSERT_TRUE(Start(0));
    struct Case {
        const char *name;
        int failAfter;     // answers before silence, -1: all answered
        bool refuseSecond; // the second request gets exception 4
        int32_t result;
        std::string text;
    };
    // 130 registers split into 123 at addresses 100 to 222 and 7 at 223 to 229. Silence leaves the
    // registers of that request in doubt, since the slave may have written them; an exception
    // counts them as not written. Requests after the failed one are not sent and count as not
    // written as well.
    const Case cases[] = {
        {"all answered", -1, false, 1, "130 registers written in 2 requests, not at once (addresses 100 to 229)"},
        {"second unanswered", 1, false, -1,
         "123 of 130 registers written (addresses 100 to 222), 7 in doubt, the request got no valid answer "
         "(addresses 223 to 229)"},
        {"second refused", -1, true, -1,
         "123 of 130 registers written (addresses 100 to 222), 7 not written (addresses 223 to 229)"},
        {"first unanswered", 0, false, -1,
         "none of 130 registers written, 123 in doubt, the request got no valid answer (addresses 100 to 222), 7 not "
         "written (addresses 223 to 229)"},
    };
    for (const Case &c : cases) {
        slave.seen.clear();
        slave.failAfter = c.failAfter;
        plant.responder = [&](const Bytes &request) {
            // One entry in seen means that this is the second request; the exception is armed just
            // before the slave handles it.
            if (c.refuseSecond && slave.seen.size() == 1) slave.exceptionFor[1] = 4;
            return slave.Answer(request);
        };
        log.Clear();
        HVALUE in = U16Array(std::vector<uint16_t>(130, 9));
        HVALUE status = hvCreate();
        IOTagRequest r = Request(WriteBlock, 1, 11, 0, 100, 130);
        // The IO helper takes the request by value but passes the handle on, so the text can be
        // read from status afterwards.
        r.status = status;
        EXPECT_EQ(IO(r, nullptr, in), c.result) << c.name;
        char text[512] = {};
        hvGetSTR(status, text, sizeof text);
        EXPECT_EQ(text, c.text) << c.name;
        if (c.result != 1) {
            // The log names the request that failed, counted from 1, and repeats the status text.
            EXPECT_EQ(log.CountLines("ERROR: split write failed at its request " +
                                     std::to_string(c.failAfter == 0 ? 1 : 2) + ": " + c.text + "!"),
                      1)
                << c.name << "\n"
                << log.All();
        }
        hvRelease(status);
        hvRelease(in);
    }
}

// Each value takes the time of the exchange that read it, the value itself
// too; each part of a split read the time of its own answer.
TEST_F(HostTest, ValuesTakeTheTimeOfTheirOwnExchange)
{
    ASSERT_TRUE(Start(0));
    // The time each request reached the slave; the answer comes 30 ms later, so a time stamp of
    // the exchange cannot be earlier.
    std::vector<double> asked;
    plant.responder = [&](const Bytes &request) {
        asked.push_back(etGetTimeDouble());
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        return slave.Answer(request);
    };
    struct Case {
        uint16_t service, count;
        uint32_t secondPart; // the first element of the second answer; 0: one answer
    };
    const Case cases[] = {{ReadValue, 1, 0}, {ReadBlock, 10, 0}, {ReadBlock, 200, 125}};
    for (const Case &c : cases) {
        asked.clear();
        HVALUE v = hvCreate();
        // Puts a clear gap between the creation of the value and the request: a time stamp left
        // over from creation would be earlier than asked[0].
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(IO(Request(c.service, 1, 11, 0, 1000, c.count), nullptr, v), 1) << c.count;
        ASSERT_EQ(asked.size(), c.secondPart ? 2u : 1u);
        EXPECT_GE(hvGetTimeStampDouble(v), asked[0]) << c.count << ": the value's own time";
        EXPECT_LT(hvGetTimeStampDouble(v), asked[0] + 1) << c.count;
        // The first element and the last one of the first answer; with a single answer both are
        // element 0.
        for (uint32_t e : {0u, c.secondPart ? c.secondPart - 1 : 0u}) {
            EXPECT_GE(hvGetAtTimeStampDouble(v, e), asked[0]) << c.count << " element " << e;
            if (c.secondPart) {
                EXPECT_LT(hvGetAtTimeStampDouble(v, e), asked[1]) << c.count << " element " << e;
            }
        }
        // Element 125 opens the second answer, so from there on the time may not be earlier than
        // the second request.
        if (c.secondPart) {
            EXPECT_GE(hvGetAtTimeStampDouble(v, c.secondPart), asked[1]) << c.count;
            EXPECT_GE(hvGetAtTimeStampDouble(v, c.count - 1), asked[1]) << c.count;
        }
        hvRelease(v);
    }
}

TEST_F(HostTest, TransferPastAddress65535IsRefusedBeforeTheWire)
{
    ASSERT_TRUE(Start(0));
    // The last register would be 65500 + 99 = 65599.
    EXPECT_EQ(IO(Request(ReadBlock, 1, 11, 0, 65500, 100)), -1);
    EXPECT_TRUE(log.Contains("ERROR: start address 65500 and quantity 100 pass the end of the address space (65535)!"));
    // An element index that moves the start past the end, too.
    EXPECT_EQ(IO(Request(ReadBlockElement, 1, 12, 0, 65530, 1, 10)), -1);
    EXPECT_TRUE(slave.seen.empty());
    // Registers 65436 to 65535: a block that ends exactly on the last address is allowed.
    EXPECT_EQ(IO(Request(ReadBlock, 1, 11, 0, 65436, 100)), 1);
}

// Exactly one of frame and refusal is set, and that choice also decides the expected result.
struct WireRangeCase {
    uint16_t n2, n4, count;
    const char *frame;   // RTU frame without the CRC when it is sent
    const char *refusal; // else the line of the refusal
};

// With older addressing the layer sends N4 - 1: the range is that of the wire.
TEST_F(HostTest, TransferRangeIsThatOfTheWireWithOlderAddressing)
{
    ASSERT_TRUE(Start(0, [](CConfigData &c) { c.PutInt(u"VarnelModbus.Olderaddr", 1); }));
    // N4 65535 becomes 65534 on the wire, so two registers still fit. N4 0 wraps to 65535, where
    // only a single register would fit. N4 65530 becomes 65529, which leaves room for 7 registers
    // but not for 8.
    const WireRangeCase cases[] = {
        {14, 65535, 1, "01 03 FF FE 00 02", nullptr},
        {11, 65535, 2, "01 03 FF FE 00 02", nullptr},
        {14, 0, 1, nullptr, "ERROR: start address 65535 and quantity 2 pass the end of the address space (65535)!"},
        {11, 0, 10, nullptr, "ERROR: start address 65535 and quantity 10 pass the end of the address space (65535)!"},
        {11, 65530, 7, "01 03 FF F9 00 07", nullptr},
        {11, 65530, 8, nullptr, "ERROR: start address 65529 and quantity 8 pass the end of the address space (65535)!"},
    };
    for (const WireRangeCase &c : cases) {
        log.Clear();
        // Cleared per case, so that SentHex shows only the frames of this request.
        plant.sent.clear();
        EXPECT_EQ(IO(Request(ReadBlock, 1, c.n2, 0, c.n4, c.count)), c.frame ? 1 : -1) << c.n4;
        std::vector<std::string> sent = SentHex();
        if (c.frame) {
            ASSERT_EQ(sent.size(), 1u) << c.n4;
            // Six bytes in hex with five spaces between them are 17 characters; the CRC behind
            // them is left out.
            EXPECT_EQ(sent[0].substr(0, 17), c.frame);
        } else {
            EXPECT_TRUE(sent.empty()) << c.n4;
            EXPECT_EQ(log.CountContaining(c.refusal), 1) << c.refusal;
        }
    }
}

// An empty values list marks the text cases, which are compared as strings instead.
struct OddSplitCase {
    uint16_t n2, count, first;
    int32_t pduLimit;
    std::vector<std::array<unsigned, 2>> requests; // start, quantity
    std::vector<double> values;
};

// Requests of whole registers, never of none: an 8-bit block from an odd
// element, and texts of an odd size, alone and split.
TEST_F(HostTest, OddByteCountsAskForWholeRegisters)
{
    // A limit of 4 bytes leaves one register per answer after function and byte count. In the
    // first row the values 42h to 45h begin with the low byte of register 100 and touch three
    // registers. A 3-byte text needs two registers, two such texts together need three. With the
    // small limit a text is larger than a request, so there the cut does fall inside it.
    const OddSplitCase cases[] = {
        {27, 4, 5, 4, {{100, 1}, {101, 1}, {102, 1}}, {0x42, 0x43, 0x44, 0x45}},
        {27, 4, 4, 4, {{100, 1}, {101, 1}}, {0x41, 0x42, 0x43, 0x44}},
        {3, 1, 0, 253, {{100, 2}}, {}},
        {3, 1, 0, 4, {{100, 1}, {101, 1}}, {}},
        {3, 2, 0, 253, {{100, 3}}, {}},
    };
    for (const OddSplitCase &c : cases) {
        slave.seen.clear();
        ASSERT_TRUE(Start(0, [&](CConfigData &cfg) {
            // Operation 27 comes from the defaults, operation 3 from the custom table, so the
            // table is loaded only for the text rows.
            if (c.n2 != 27) UseCustomOps(cfg);
            cfg.PutInt(u"VarnelModbus.EnCustomizeMaxPDUSize", 1);
            cfg.PutInt(u"VarnelModbus.MaxPDUSize", c.pduLimit);
        }));
        // The characters A to F, two per register with the first in the high byte.
        const uint16_t registers[] = {0x4142, 0x4344, 0x4546};
        std::copy(std::begin(registers), std::end(registers), slave.registers.begin() + 100);
        HVALUE v = 0;
        EXPECT_EQ(IO(Request(ReadBlockElement, 1, c.n2, 0, 100, c.count, c.first), &v), 1) << c.n2;
        ASSERT_EQ(slave.seen.size(), c.requests.size()) << c.n2 << " limit " << c.pduLimit;
        for (size_t i = 0; i < c.requests.size(); ++i) {
            EXPECT_EQ(slave.seen[i].start, c.requests[i][0]) << i;
            EXPECT_EQ(slave.seen[i].quantity, c.requests[i][1]) << i;
        }
        for (size_t i = 0; i < c.values.size(); ++i) {
            double d = -1;
            EXPECT_TRUE(hvGetAtR64(v, static_cast<uint32_t>(i), &d));
            EXPECT_EQ(d, c.values[i]) << i;
        }
        // Texts of 3 characters.
        for (uint32_t i = 0; c.values.empty() && i < c.count; ++i) {
            char text[16] = {0};
            hvGetAtSTR(v, i, text, sizeof text);
            EXPECT_EQ(std::string(text), i == 0 ? "ABC" : "DEF") << c.pduLimit;
        }
        hvRelease(v);
        // The next case calls Start again with other settings.
        drvStopComm(0, 0, 0, 0);
    }
}

// Both requests name element 5, but only the 32-bit one moves its start.
TEST_F(HostTest, ElementIndexMovesTheStartBySizeOfType)
{
    ASSERT_TRUE(Start(0));
    EXPECT_EQ(IO(Request(ReadBlockElement, 1, 12, 0, 100, 1, 5)), 1); // 32-bit: 100 + 2 * 5
    EXPECT_EQ(IO(Request(ReadBlockElement, 1, 27, 0, 100, 4, 5)), 1); // 8-bit: the index does not move it
    ASSERT_EQ(slave.seen.size(), 2u);
    EXPECT_EQ(slave.seen[0].start, 110);
    EXPECT_EQ(slave.seen[0].quantity, 2);
    EXPECT_EQ(slave.seen[1].start, 100);
    EXPECT_EQ(slave.seen[1].quantity, 2);
}

// Numbers of one request and the text that must appear in the log exactly once.
struct RefusalCase {
    uint16_t service, n1, n2, n4, count;
    const char *message;
};

// Requests that never reach the wire, each with the line that says why.
TEST_F(HostTest, RefusedRequestsLogTheirReason)
{
    ASSERT_TRUE(Start(0, UseCustomOps));
    // Operations 1 to 8 are those of the custom table, one rule each. The N2 rows differ: 9 is a
    // number without an operation, while 600 is refused as a number. Slave 0 is broadcast, which
    // has no answer to read, and 256 does not fit a slave address of one byte.
    const RefusalCase cases[] = {
        {WriteValue, 1, 1, 0, 1, "ERROR: bit mask enabled operations cannot be used for writing!"},
        {ReadValue, 1, 2, 0, 1, "ERROR: bit mask can only be used with modbus functions 3 and 4!"},
        {WriteValue, 1, 3, 0, 1,
         "ERROR: trying to write an odd number of bytes (data type size = 3)! Bytes must be written in pairs (see "
         "note in the driver manual)."},
        {ReadBlock, 1, 4, 0, 3,
         "ERROR: trying to access a 8 bit data type with 3 elements -> 8 bit data must be accessed in pairs (see "
         "note in the driver manual)!"},
        {ReadValue, 1, 5, 0, 1, "ERROR: operation does not allow reading!"},
        {WriteValue, 1, 6, 0, 1, "ERROR: operation does not allow writting!"},
        {ReadValue, 0, 6, 0, 1, "ERROR: invalid slave address (broadcast is not supported in read commands)!"},
        {ReadValue, 1, 9, 0, 1, "Error: invalid n2 - no Modbus Operation = 9 configured!"},
        {ReadValue, 1, 600, 0, 1, "ERROR: invalid n2!"},
        {ReadValue, 256, 6, 0, 1, "ERROR: invalid n1!"},
        {ReadValue, 1, 8, 0, 1, "ERROR trying to read 2 bytes: modbus function 07 can only read one status byte!"},
    };
    for (const RefusalCase &c : cases) {
        log.Clear();
        IOTagRequest r = Request(c.service, c.n1, c.n2, 0, c.n4, c.count);
        r.flags = IO_FLAG_VALIDATED; // straight to the driver's own checks
        // Reads get this value as well; it matters only to the writes.
        HVALUE in = hvCreate();
        hvSetU16(in, 1);
        EXPECT_EQ(IO(r, nullptr, in), -1) << c.message;
        hvRelease(in);
        EXPECT_EQ(log.CountContaining(c.message), 1) << c.message;
    }
    EXPECT_TRUE(slave.seen.empty());
    // An even count of 8-bit elements is one register per pair.
    EXPECT_EQ(IO(Request(ReadBlock, 1, 4, 0, 10, 4)), 1);
    ASSERT_EQ(slave.seen.size(), 1u);
    EXPECT_EQ(slave.seen[0].quantity, 2);
}

// Reading one register needs 4 bytes in the answer: function, byte count and two data bytes. A
// limit of 3 therefore rules out register reads, while functions with a fixed layout do not depend
// on it.
TEST_F(HostTest, PDULimitTooSmallForRegistersButNotForFixedFunctions)
{
    ASSERT_TRUE(Start(0, [](CConfigData &c) {
        c.PutInt(u"VarnelModbus.EnCustomizeMaxPDUSize", 1);
        c.PutInt(u"VarnelModbus.MaxPDUSize", 3);
    }));
    EXPECT_EQ(IO(Request(ReadValue, 1, 3, 0, 1)), -1);
    EXPECT_EQ(log.CountContaining("ERROR: PDU size too small to read registers! Please verify the PDU limit."), 1);
    HVALUE in = hvCreate();
    hvSetI16(in, 5);
    EXPECT_EQ(IO(Request(WriteValue, 1, 3, 0, 1), nullptr, in), 1); // function 6: two fixed bytes
    hvRelease(in);
    EXPECT_EQ(IO(Request(ReadValue, 1, 7, 0, 0)), 1); // function 7: one status byte
}

// The delay is due when the slave address changes from one request to the next. The start of a new
// driver differs by direction: an opening read goes out without delay, an opening write waits.
TEST_F(HostTest, SwapDelaySleepsOnlyBetweenDifferentSlaves)
{
    auto delay = [](CConfigData &c) {
        c.PutInt(u"VarnelModbus.UseSwapAddressDelay", 1);
        c.PutInt(u"VarnelModbus.SwapAddressDelay", 50);
    };
    ASSERT_TRUE(Start(0, delay));
    auto t0 = std::chrono::steady_clock::now();
    for (uint16_t s : {1, 1}) EXPECT_EQ(IO(Request(ReadValue, s, 3, 0, 0)), 1);
    EXPECT_EQ(log.CountContaining("Swap Delay 50ms..."), 0);
    EXPECT_EQ(IO(Request(ReadValue, 2, 3, 0, 0)), 1);
    EXPECT_EQ(log.CountContaining("Swap Delay 50ms..."), 1);
    // Only a lower bound is checked, since a loaded machine may take longer.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

    // A new IO driver: its first write sleeps, whatever the slave.
    drvStopComm(0, 0, 0, 0);
    log.Clear();
    ASSERT_TRUE(Start(0, delay));
    HVALUE in = hvCreate();
    hvSetI16(in, 1);
    EXPECT_EQ(IO(Request(WriteValue, 3, 3, 0, 0), nullptr, in), 1);
    // Same slave as the write before, so this one adds no second delay line.
    EXPECT_EQ(IO(Request(WriteValue, 3, 3, 0, 0), nullptr, in), 1);
    hvRelease(in);
    EXPECT_EQ(log.CountContaining("Swap Delay 50ms..."), 1);
}

// N2 9999 reads the driver's record of a slave, here slave 5, not the slave itself. Element 0 is
// the exception code, element 1 the function and element 3 the address. A reported exception
// outlives a later success until it has been read once more.
TEST_F(HostTest, SlaveStatusReportsAnExceptionOnceAfterRecovery)
{
    ASSERT_TRUE(Start(0));
    // The lambda returns void, as ASSERT requires; a failed ASSERT leaves only the lambda.
    auto status = [&](std::vector<unsigned> expected) {
        HVALUE v = 0;
        ASSERT_EQ(IO(Request(ReadBlock, 5, 9999, 0, 0, 5), &v), 1);
        ASSERT_EQ(hvGetArraySize(v), 5u);
        for (uint32_t i = 0; i < 5; ++i) {
            uint16_t x = 0xFFFF;
            hvGetAtU16(v, i, &x);
            EXPECT_EQ(x, expected[i]) << "element " << i;
        }
        hvRelease(v);
    };
    slave.exceptionFor[5] = 2;
    EXPECT_EQ(IO(Request(ReadValue, 5, 3, 0, 100)), -1);
    EXPECT_EQ(log.CountContaining("MODBUS exception response - type 2(ILLEGAL DATA ADDRESS)!"), 1);
    // Reading the record while the slave has not recovered keeps the exception.
    status({2, 3, 0, 100, 0});
    EXPECT_EQ(IO(Request(ReadValue, 5, 3, 0, 101)), 1);
    EXPECT_EQ(IO(Request(ReadValue, 6, 3, 0, 7)), 1); // another slave leaves slave 5 alone
    // After the success at address 101, the first reading still gives the old exception with its
    // address 100. Only the second one shows code 0 and the newer request.
    status({2, 3, 0, 100, 0});
    status({0, 3, 0, 101, 0});

    // Writing 0 clears a reported exception at once.
    slave.exceptionFor[5] = 4;
    EXPECT_EQ(IO(Request(ReadValue, 5, 3, 0, 100)), -1);
    HVALUE zero = hvCreate();
    hvSetU8(zero, 0);
    EXPECT_EQ(IO(Request(WriteValue, 5, 9999, 0, 0), nullptr, zero), 1);
    hvRelease(zero);
    // All five elements are back to 0, without a further request to the slave having to succeed
    // first.
    status({0, 0, 0, 0, 0});
}

// The slave status comes from the driver's own record and works without a link. A normal read and
// the write to N2 9001 need the link, and each logs the failure once, hence the count of 2.
TEST_F(HostTest, StatusTagAndWaitSilenceWithoutAConnectedLink)
{
    ASSERT_TRUE(Start(0));
    // Changed after Start, so communication is running and only the link state is down.
    plant.linkState = 0;
    HVALUE v = 0;
    EXPECT_EQ(IO(Request(ReadBlock, 9, 9999, 0, 0, 3), &v), 1);
    EXPECT_EQ(hvGetArraySize(v), 3u);
    hvRelease(v);
    EXPECT_EQ(IO(Request(ReadValue, 1, 3, 0, 0)), -1);
    HVALUE in = hvCreate();
    hvSetU16(in, 1);
    EXPECT_EQ(IO(Request(WriteValue, 1, 9001, 0, 0), nullptr, in), -1);
    EXPECT_EQ(log.CountContaining("-> Failed, physical layer not connected!"), 2);
    plant.linkState = IO_LINK_CONNECTED;
    EXPECT_EQ(IO(Request(WriteValue, 1, 9001, 0, 0), nullptr, in), 1);
    hvRelease(in);
}

} // namespace

namespace {

// What a sink for failures only is handed: lines and the status of each failed call.
class FailureCapture {
public:
    // The sink is registered for exactly the lifetime of this object, with this as its context.
    // The destructor removes it, so that no call reaches a destroyed capture.
    FailureCapture() { LogSetFailureSink(&FailureCapture::Line, &FailureCapture::Failed, this); }
    ~FailureCapture() { LogSetFailureSink(nullptr, nullptr, nullptr); }
    std::vector<std::string> lines; // read once the calls are done
    std::vector<HRESULT32> statuses;
    // Filled together with statuses under one lock: equal indexes belong to the same call.
    std::vector<CallFailureInfo> failures;

private:
    static void Line(void *self, const char *line)
    {
        auto *me = static_cast<FailureCapture *>(self);
        // Calls on several threads may report at the same time.
        std::lock_guard<std::mutex> lock(me->m_mutex);
        me->lines.emplace_back(line);
    }
    static void Failed(void *self, HRESULT32 status, CallFailureInfo failure)
    {
        auto *me = static_cast<FailureCapture *>(self);
        std::lock_guard<std::mutex> lock(me->m_mutex);
        me->statuses.push_back(status);
        me->failures.push_back(failure);
    }
    std::mutex m_mutex;
};

// The status in a read's closing trace line "... = ERROR (hr=XXXXXXXX)", or 0.
HRESULT32 TracedStatus(const std::vector<std::string> &lines)
{
    // The rfind with position 0 accepts only lines that begin with the arrow. The searched text
    // has 12 characters, so the 8 hex digits start at offset 12; the cast turns a value with the
    // top bit set into a negative status.
    for (const std::string &l : lines) {
        size_t at = l.find("= ERROR (hr=");
        if (l.rfind("<== ", 0) == 0 && at != std::string::npos)
            return static_cast<HRESULT32>(std::stoul(l.substr(at + 12, 8), nullptr, 16));
    }
    return 0;
}

} // namespace

// Goes through success, a malformed answer, an exception and success again with only the failure
// sink attached, then repeats the malformed answer with full logging. The status must be the same
// whether or not the trace is written.
TEST_F(HostTest, FailureSinkGetsNothingOfASuccessAndTheStatusAndFirstCauseOfAFailure)
{
    LogSetSink(nullptr, nullptr); // the fixture's capture wants every line, this test only failures
    ASSERT_TRUE(Start(2));
    slave.registers[100] = 7;
    // Function 3 with a byte count of 0.
    auto shortAnswer = [](const Bytes &q) { return Bytes{q[0], q[1], 0, 0, 0, 3, q[6], 3, 0}; };
    // Kept outside the block, to be compared with the traced status once the failure sink is gone.
    HRESULT32 typed = 0;
    {
        FailureCapture failures;
        EXPECT_EQ(ReadNumber(1, 3, 100), 7.0);
        EXPECT_EQ(IO(Request(ReadBlock, 1, 6, 0, 0, 125)), 1);
        // The streamed front() is evaluated only when the check fails, so it never touches an
        // empty vector.
        EXPECT_TRUE(failures.lines.empty()) << failures.lines.front(); // no trace, no frames
        EXPECT_TRUE(failures.statuses.empty());

        plant.responder = shortAnswer;
        EXPECT_EQ(IO(Request(ReadValue, 1, 3, 0, 100)), -1);
        ASSERT_EQ(failures.statuses.size(), 1u);
        typed = failures.statuses[0];
        // Failed calls carry a negative status.
        EXPECT_LT(typed, 0);
        EXPECT_EQ(failures.failures[0].kind, CallFailure::ByteCount);
        ASSERT_FALSE(failures.lines.empty());
        // The first line must be the cause itself, with no trace in front of it.
        EXPECT_EQ(failures.lines.front(), "ERROR: byte count = 0! Received PDU has no data field!");
        for (const std::string &l : failures.lines) EXPECT_NE(l.rfind("TX: ", 0), 0u) << l;

        // An exception comes with its code; a success after it reports nothing.
        plant.responder = [](const Bytes &q) { return Bytes{q[0], q[1], 0, 0, 0, 3, q[6], 0x83, 2}; };
        EXPECT_EQ(IO(Request(ReadValue, 1, 3, 0, 100)), -1);
        ASSERT_EQ(failures.failures.size(), 2u);
        EXPECT_EQ(failures.failures[1].kind, CallFailure::Exception);
        EXPECT_EQ(failures.failures[1].exceptionCode, 2);
        plant.responder = [this](const Bytes &q) { return slave.Answer(q); };
        EXPECT_EQ(ReadNumber(1, 3, 100), 7.0);
        // Still the two earlier failures: the successful read added none.
        EXPECT_EQ(failures.failures.size(), 2u);
        // Set again for the last part of the test, after the slave had answered normally.
        plant.responder = shortAnswer;
    }
    // With every line wanted, the same failure traces the same status.
    LogCapture full;
    EXPECT_EQ(IO(Request(ReadValue, 1, 3, 0, 100)), -1);
    // The status parsed from the trace text must be the one the sink received as a number.
    EXPECT_EQ(TracedStatus(full.Lines()), typed);
    EXPECT_TRUE(full.Contains("ERROR: byte count = 0! Received PDU has no data field!"));
}

namespace {

// An answer of slave 2 to a request of slave 1, in each framing: one line
// where it is found, and the call's failure names slave 2.
struct OtherSlaveCase {
    // The framing mode, which also selects the name of the test.
    int mode;
    const char *line;
};

// Indexed by mode: 0, 1 and 2.
const char *const kFramingNames[] = {"Rtu", "Ascii", "Tcp"};

class OtherSlaveAnswers : public HostTest, public ::testing::WithParamInterface<OtherSlaveCase> {};

TEST_P(OtherSlaveAnswers, FailureNamesTheSlaveThatAnswered)
{
    const OtherSlaveCase &c = GetParam();
    LogSetSink(nullptr, nullptr);
    ASSERT_TRUE(Start(c.mode));
    // The answer copies the request's transaction number, so that in TCP framing only the slave
    // address is wrong. In the other modes the number stays 0 and Frame ignores it. The answer has
    // 5 bytes, 7 with the CRC in RTU.
    plant.responder = [&c](const Bytes &q) {
        uint16_t tid = 0;
        Adu(c.mode, q, &tid);
        return Frame(c.mode, {2, 3, 2, 0, 42}, tid);
    };
    FailureCapture failures;
    // RTU ignores the foreign answer and waits on for slave 1, while ASCII and TCP reject it at
    // once with their own line. The failure must be WrongSlave in each case, so the RTU wait may
    // not end as a plain time-out.
    EXPECT_EQ(IO(Request(ReadValue, 1, 3, 0, 100)), -1);
    ASSERT_EQ(failures.failures.size(), 1u);
    EXPECT_EQ(failures.failures[0].kind, CallFailure::WrongSlave);
    EXPECT_EQ(failures.failures[0].slave, 2);
    // Compared as a whole line, not as a part of one.
    EXPECT_NE(std::find(failures.lines.begin(), failures.lines.end(), c.line), failures.lines.end()) << c.line;
}

INSTANTIATE_TEST_SUITE_P(
    Framings, OtherSlaveAnswers,
    ::testing::Values(
        OtherSlaveCase{0, "IOReceiveBuffer: answer of slave 2 ignored (7 bytes), waiting for slave 1"},
        OtherSlaveCase{1, "IOReceiveBuffer error: packet received from wrong byCpu (expected=01h, received=02)!"},
        OtherSlaveCase{2, "IOReceiveBuffer error: packet received from wrong byCpu (expected=01h, received=02)!"}),
    [](const auto &info) { return std::string(kFramingNames[info.param.mode]); });

} // namespace

namespace {

// The parameter is the framing mode.
class SilentOrCutAnswers : public HostTest, public ::testing::WithParamInterface<int> {};

// A time-out tells, beside its kind, whether not one byte of the answer came:
// a silent slave, or one whose answer stops after its first bytes (for TCP
// framing, within its PDU: the header is read whole or not at all).
TEST_P(SilentOrCutAnswers, TimeOutSaysWhetherAnyByteCame)
{
    const int mode = GetParam();
    LogSetSink(nullptr, nullptr);
    // Both cases wait for the whole time-out, so a short one keeps the test quick.
    ASSERT_TRUE(Start(mode, [](CConfigData &c) { c.PutUInt(u"IO.TimeoutMs", 100); }));
    struct Case {
        size_t bytes; // of the slave's answer that come
        bool silent;
    };
    // Three bytes are the start of an RTU answer, or a colon and two digits in ASCII. TCP gets 8:
    // the 6-byte header, slave address and function, so the cut falls inside the PDU.
    for (const Case &c : {Case{0, true}, Case{mode == 2 ? 8u : 3u, false}}) {
        SCOPED_TRACE(c.bytes);
        plant.responder = [this, &c](const Bytes &q) {
            Bytes whole = slave.Answer(q);
            // The slave builds its full answer and only the first part is passed on; with 0 bytes
            // the result is empty, the same as silence.
            return Bytes(whole.begin(), whole.begin() + std::min(c.bytes, whole.size()));
        };
        FailureCapture failures;
        EXPECT_EQ(IO(Request(ReadValue, 1, 3, 0, 100)), -1);
        ASSERT_EQ(failures.failures.size(), 1u);
        EXPECT_EQ(failures.failures[0].kind, CallFailure::TimeOut);
        // Both cases end as the same kind of failure, so this flag alone tells a dead slave from a
        // broken answer.
        EXPECT_EQ(failures.failures[0].silent, c.silent);
    }
}

INSTANTIATE_TEST_SUITE_P(Framings, SilentOrCutAnswers, ::testing::Values(0, 1, 2),
                         [](const auto &info) { return std::string(kFramingNames[info.param]); });

} // namespace
