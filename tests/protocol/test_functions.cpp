/*
 * Checks the function-code tables of the Modbus layer and the PDUs that depend on them. The first
 * two tests call the table functions directly with codes and limits. The other two go through an
 * RTU layer: one builds request frames without a link and compares them with hex text, the other
 * runs exchanges in a LayerHarness with a scripted answer and looks at status and log. A request
 * passes from ModbusRequest through BuildReadFrame or BuildWriteFrame into the frame and into
 * sentPdu.
 */
#include "LayerHarness.h"

namespace {

TEST(FunctionTable, ClassesOfEveryCode)
{
    // One function code with its expected answers. maxData follows from extra: the limit less the
    // function code and the extra bytes, rounded down to an even number, so code 16 gives 253 - 1
    // - 5 = 247, hence 246. Codes 5, 6 and 7 have fixed sizes instead.
    struct Row {
        uint32_t code;
        bool bits, read, write, dataField;
        uint32_t kind;
        int32_t extra;   // -1: logs
        int32_t maxData; // with the standard limit 253
    } rows[] = {
        {0, false, true, true, true, DK_REGISTERS, -1, 252},   {1, true, true, false, true, DK_BITS, 1, 250},
        {2, true, true, false, true, DK_BITS, 1, 250},         {3, false, true, false, true, DK_REGISTERS, 1, 250},
        {4, false, true, false, true, DK_REGISTERS, 1, 250},   {5, true, false, true, true, DK_COIL, -1, 2},
        {6, false, false, true, true, DK_REGISTERS, -1, 2},    {7, false, true, false, true, DK_NONE, -1, 1},
        {15, true, false, true, true, DK_BITS, 5, 246},        {16, false, false, true, true, DK_REGISTERS, 5, 246},
        {20, false, true, false, true, DK_REGISTERS, 3, 248},  {21, false, false, true, true, DK_REGISTERS, 8, 244},
        {61, false, false, true, false, DK_NONE, -1, 0},       {62, false, false, true, false, DK_NONE, -1, 0},
        {63, false, true, false, true, DK_REGISTERS, 1, 250},  {66, false, true, false, true, DK_REGISTERS, -1, 252},
        {8, false, false, false, true, DK_REGISTERS, -1, 252},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.code);
        LogCapture log;
        EXPECT_EQ(IsBitFunction(r.code), r.bits);
        EXPECT_EQ(IsReadFunction(r.code), r.read);
        EXPECT_EQ(IsWriteFunction(r.code), r.write);
        EXPECT_EQ(HasDataField(r.code), r.dataField);
        EXPECT_EQ(GetDataKind(r.code), r.kind);
        EXPECT_EQ(GetMaxDataBytes(r.code, 253), r.maxData);
        // Drops what the calls above may have logged, so that the lines checked next come from
        // GetFuncExtraBytes alone.
        log.Clear();
        EXPECT_EQ(GetFuncExtraBytes(r.code), r.extra);
        if (r.extra < 0)
            EXPECT_TRUE(log.HasLine("GetFuncExtraBytes unexpected ERROR: invalid function " + std::to_string(r.code)));
        else
            EXPECT_TRUE(log.Lines().empty());
    }
    // The limit comes from the settings: any 32-bit value gives a count, never an overflow.
    EXPECT_EQ(GetMaxDataBytes(16, INT32_MIN), INT32_MIN);
    // Code 16 takes 6 bytes, which leaves INT32_MIN + 1; rounding down to an even count ends
    // exactly at INT32_MIN.
    EXPECT_EQ(GetMaxDataBytes(16, INT32_MIN + 7), INT32_MIN);
    // A limit below the overhead gives a negative count, 0 - 2, and is not raised to zero.
    EXPECT_EQ(GetMaxDataBytes(3, 0), -2);
    // INT32_MAX - 2 is odd, so one more byte goes to keep whole registers.
    EXPECT_EQ(GetMaxDataBytes(3, INT32_MAX), INT32_MAX - 2 - 1);
    EXPECT_EQ(GetUnitBits(DK_BITS), 1u);
    // A single coil travels as a 16-bit value such as FF 00, unlike the packed bits of DK_BITS.
    EXPECT_EQ(GetUnitBits(DK_COIL), 16u);
    EXPECT_EQ(GetUnitBits(DK_REGISTERS), 16u);
    EXPECT_EQ(GetUnitBits(DK_NONE), 0u);
}

TEST(FunctionTable, ExceptionTexts)
{
    // The index is the exception code. 0, 9 and 12 have no text of their own and must fall back to
    // the unknown one.
    const char *texts[] = {"Unknown exception code",      "ILLEGAL FUNCTION",
                           "ILLEGAL DATA ADDRESS",        "ILLEGAL DATA VALUE",
                           "SLAVE DEVICE FAILURE",        "ACKNOWLEDGE",
                           "SLAVE DEVICE BUSY",           "NEGATIVE ACKNOWLEDGE",
                           "MEMORY PARITY ERROR",         "Unknown exception code",
                           "GATEWAY PATHS NOT AVAILABLE", "GATEWAY PROBLEM: TARGETED DEVICE FAILED TO RESPOND",
                           "Unknown exception code"};
    for (uint32_t code = 0; code < 13; code++) EXPECT_STREQ(ExceptionText(code), texts[code]) << code;
    EXPECT_STREQ(ExceptionText(255), "Unknown exception code");
}

// Request PDUs as the function objects build them, through the layer's own
// framing (RTU without checksum leaves address and PDU).
TEST(FunctionPdus, Requests)
{
    struct Case {
        ModbusRequest request;
        // Selects BuildWriteFrame, which takes the data, or BuildReadFrame, which does not.
        bool write;
        const char *data;
        const char *pdu;
    } cases[] = {
        {Request(1, 1, 19, 10), false, "", "01 00 13 00 0A"},
        {Request(1, 3, 107, 3), false, "", "03 00 6B 00 03"},
        {Request(1, 16, 1, 2), true, "00 0A 01 02", "10 00 01 00 02 04 00 0A 01 02"},
        {Request(1, 15, 19, 10), true, "CD 01", "0F 00 13 00 0A 02 CD 01"},
        {Request(1, 7, 0, 0), false, "", "07"},
        {Request(1, 61, 0, 0), true, "AA", "41 01 01"},
        {Request(1, 62, 0, 0), true, "", "41 02 01"},
        {Request(1, 63, 0, 4), false, "", "41 03 00 00 00 04"},
        {Request(1, 20, 1, 2, 0, 4), false, "", "14 07 06 00 04 00 01 00 02"},
        {Request(1, 21, 1, 1, 0, 4), true, "12 34", "15 09 06 00 04 00 01 00 01 12 34"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pdu);
        // No host is needed here, since the frames are built and not sent.
        CModbusRTULayer layer(nullptr, 0);
        CBuffer frame, data;
        Bytes bytes = FromHex(c.data);
        data.Append(bytes.data(), bytes.size());
        ModbusTransaction t(layer.Options());
        t.request = c.request;
        HRESULT32 s = c.write ? layer.BuildWriteFrame(t, data, frame) : layer.BuildReadFrame(t, frame);
        EXPECT_EQ(s, S_OK);
        EXPECT_EQ(HexOf(Bytes(frame.Data(), frame.Data() + frame.GetSize())),
                  HexOf(WithCRC("01 " + std::string(c.pdu))));
        // sentPdu holds neither address nor checksum; the echo checks compare an answer with these
        // bytes.
        EXPECT_EQ(HexOf(Bytes(t.sentPdu.Data(), t.sentPdu.Data() + t.sentPdu.GetSize())), c.pdu);
    }
}

// A data field whose size or echo disagrees with the request sent.
TEST(FunctionPdus, ResponseChecks)
{
    // One answer without its CRC. An empty logLine means that the exchange must log nothing. Byte
    // positions in the echo message count from 0 at the function code: in 06 00 02 00 03 the wrong
    // 02 is byte 2.
    struct Case {
        ModbusRequest request;
        const char *answer;
        HRESULT32 status;
        const char *logLine;
    } cases[] = {
        {Request(1, 1, 19, 10), "01 01 02 CD 01", S_OK, ""},
        {Request(1, 3, 107, 3), "01 03 06 00 01 00 02 00 03", S_OK, ""},
        {Request(1, 3, 107, 3), "01 03 04 00 01 00 02", E_FAIL,
         "ERROR: invalid byte count received (expected=6, received=4)"},
        {Request(1, 63, 0, 4), "01 41 03 06 00 01 00 02 00 03", E_FAIL,
         "ERROR: invalid byte count received (expected=8, received=6)"},
        {Request(1, 6, 1, 1), "01 06 00 02 00 03", E_FAIL,
         "ERROR: PDU received does not match PDU sent (2º byte - 02h != 01h)!"},
        {Request(1, 62, 0, 0), "01 41 02 00", S_OK, ""},
        {Request(1, 7, 0, 0), "01 07 FF", S_OK, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.answer);
        LayerHarness h(Mode::RTU);
        // Writes go out with empty data, so the function 6 case already fails on the address,
        // before its value matters.
        HRESULT32 s = IsWriteFunction(c.request.dwFunction) ? h.Write(c.request, {}, WithCRC(c.answer))
                                                            : h.Read(c.request, WithCRC(c.answer));
        EXPECT_EQ(s, c.status);
        if (*c.logLine)
            EXPECT_TRUE(h.log.HasLine(c.logLine)) << (h.log.Lines().empty() ? "no line" : h.log.Lines().front());
        else
            EXPECT_TRUE(h.log.Lines().empty());
    }
}

} // namespace
