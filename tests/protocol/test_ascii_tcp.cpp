/*
 * Runs whole exchanges through the protocol layer in ASCII and TCP framing and compares what went
 * out, what came back and what was reported. Tables of answers feed the two parameterized tests,
 * where a harness takes a request with a canned answer and then holds the outcome. Some other
 * tests build frames directly on a layer object. Each test makes its own harness or layer, which
 * the TCP checks rely on, as transaction ids count up from zero.
 */
#include "AnswerTables.h"
#include "LayerHarness.h"

namespace {

class AsciiRead : public ::testing::TestWithParam<TextCase> {};

TEST_P(AsciiRead, StatusDataAndLog)
{
    const TextCase &c = GetParam();
    LayerHarness h(Mode::ASCII);
    EXPECT_EQ(h.Read(c.request, FromText(c.answer)), c.status);
    EXPECT_EQ(h.failure, c.failure);
    if (c.status == S_OK) {
        EXPECT_EQ(h.Received(), c.data);
    }
    // No expected line means the log must stay empty, while a given line only has to be among
    // those logged. The streamed front() is evaluated only on failure, so it never meets an empty
    // list.
    if (c.logLine.empty())
        EXPECT_TRUE(h.log.Lines().empty()) << h.log.Lines().front();
    else
        EXPECT_TRUE(h.log.HasLine(c.logLine)) << (h.log.Lines().empty() ? "no line" : h.log.Lines().front());
}

INSTANTIATE_TEST_SUITE_P(Exchanges, AsciiRead, ::testing::ValuesIn(AsciiReadCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(AsciiFrames, RequestsGoOutAsHexText)
{
    // The checksum is the negated byte sum: 01 + 03 + 01 is 05, which gives FB.
    struct Case {
        ModbusRequest request;
        const char *sent;
    } cases[] = {
        {Request(1, 3, 0, 1), ":010300000001FB\r\n"},
        {Request(0x11, 3, 0x6B, 3), ":1103006B00037E\r\n"},
    };
    for (const Case &c : cases) {
        LayerHarness h(Mode::ASCII);
        h.Read(c.request, FromText(":010302002AD0\r\n"));
        EXPECT_EQ(h.LastSentText(), c.sent);
    }
    LayerHarness h(Mode::ASCII);
    EXPECT_EQ(h.Write(Request(1, 6, 1, 1), FromHex("00 03"), FromText(AsciiFrame("010600010003"))), S_OK);
    EXPECT_EQ(h.LastSentText(), AsciiFrame("010600010003"));
    EXPECT_EQ(h.layer->GetMode(), 1);
}

TEST(AsciiFrames, ExceptionAnswer)
{
    LayerHarness h(Mode::ASCII);
    // 83 is function 3 with its top bit set; the report must carry the plain function number.
    EXPECT_EQ(h.Read(kOneRegister, FromText(":0183027A\r\n")), E_FAIL);
    ASSERT_EQ(h.status.reports.size(), 1u);
    EXPECT_TRUE(h.status.reports[0].exception);
    EXPECT_EQ(h.status.reports[0].function, 3u);
    EXPECT_EQ(h.status.reports[0].code, 2);
}

TEST(AsciiFrames, HexAndChecksumHelpers)
{
    uint8_t b = 0;
    // Carriage return and line feed count as the digits D and A, so the frame's ending pair
    // converts without an error.
    EXPECT_EQ(CModbusASCIILayer::Hex2Byte('\r', '\n', &b), S_OK);
    EXPECT_EQ(b, 0xDA);
    EXPECT_EQ(CModbusASCIILayer::Hex2Byte('a', 'F', &b), S_OK);
    EXPECT_EQ(b, 0xAF);
    EXPECT_EQ(CModbusASCIILayer::HexDigitValue('g'), 255);
    // The last argument is the starting sum: with no bytes, negating 1 gives 0xFF.
    EXPECT_EQ(CModbusASCIILayer::LRC(nullptr, 0, 1), 0xFF);
    const Bytes bytes = FromHex("01 03 00 00 00 01");
    EXPECT_EQ(CModbusASCIILayer::LRC(bytes.data(), bytes.size(), 0), 0xFB);

    // The sent PDU is kept as plain bytes, as in the other framings; past its end there is nothing.
    CModbusASCIILayer layer(nullptr, 0);
    CBuffer frame;
    ModbusTransaction t(layer.Options());
    t.request = kOneRegister;
    ASSERT_EQ(layer.BuildReadFrame(t, frame), S_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(frame.Data()), frame.GetSize()), ":010300000001FB\r\n");
    EXPECT_EQ(HexOf(Bytes(t.sentPdu.Data(), t.sentPdu.Data() + t.sentPdu.GetSize())), "03 00 00 00 01");
    EXPECT_EQ(CModbusLayer::ByteAt(t.sentPdu, 0), 3);
    EXPECT_EQ(CModbusLayer::ByteAt(t.sentPdu, 5), 0);
}

class TcpRead : public ::testing::TestWithParam<TextCase> {};

TEST_P(TcpRead, StatusDataAndLog)
{
    const TextCase &c = GetParam();
    LayerHarness h(Mode::TCP);
    EXPECT_EQ(h.Read(c.request, FromHex(c.answer)), c.status);
    EXPECT_EQ(h.failure, c.failure);
    // One fixed text fits the rows because a new layer starts at transaction 0 and they ask slave
    // 1 for one register at address 0.
    EXPECT_EQ(h.LastSent(), "00 00 00 00 00 06 01 03 00 00 00 01");
    if (c.status == S_OK) {
        EXPECT_EQ(h.Received(), c.data);
    }
    if (c.logLine.empty())
        EXPECT_TRUE(h.log.Lines().empty()) << h.log.Lines().front();
    else
        EXPECT_TRUE(h.log.HasLine(c.logLine)) << (h.log.Lines().empty() ? "no line" : h.log.Lines().front());
}

INSTANTIATE_TEST_SUITE_P(Exchanges, TcpRead, ::testing::ValuesIn(TcpReadCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TcpFrames, ExceptionAndTransactionSequence)
{
    LayerHarness h(Mode::TCP);
    EXPECT_EQ(h.Read(kOneRegister, FromHex("00 00 00 00 00 03 01 83 02")), E_FAIL);
    ASSERT_EQ(h.status.reports.size(), 1u);
    EXPECT_EQ(h.status.reports[0].function, 3u);
    EXPECT_EQ(h.status.reports[0].code, 2);
    EXPECT_TRUE(h.log.Lines().empty());

    // The exception answer used up transaction 0, so this answer must carry id 1.
    EXPECT_EQ(h.Read(kOneRegister, FromHex("00 01 00 00 00 05 01 03 02 00 2A")), S_OK);
    EXPECT_EQ(h.LastSent(), "00 01 00 00 00 06 01 03 00 00 00 01");
    EXPECT_EQ(h.layer->GetMode(), 2);
    EXPECT_FALSE(h.layer->UsesChecksum());
}

TEST(TcpFrames, TransactionIdWrapsAndSurvivesUnbuildableRequests)
{
    CModbusTCPLayer layer(nullptr, 0);
    CBuffer frame;
    ModbusTransaction t(layer.Options());
    t.request = kOneRegister;
    // Ids run from 0 to 65535, so the last of the 65536 builds carries FF FF and leaves the
    // counter at 0.
    for (int i = 0; i < 65536; i++) {
        frame.Clear();
        ASSERT_EQ(layer.BuildReadFrame(t, frame), S_OK);
    }
    EXPECT_EQ(layer.TransactionId, 0);
    EXPECT_EQ(frame[0], 0xFF);
    EXPECT_EQ(frame[1], 0xFF);

    layer.TransactionId = 41;
    frame.Clear();
    // Function 99 cannot be built; the failure must neither use up an id nor leave bytes in the
    // frame.
    t.request = Request(1, 99, 0, 1);
    EXPECT_EQ(layer.BuildReadFrame(t, frame), E_UNEXPECTED);
    EXPECT_EQ(layer.TransactionId, 41);
    EXPECT_EQ(frame.GetSize(), 0u);
}

TEST(TcpFrames, LengthCountsUnitAndPdu)
{
    struct Case {
        uint16_t registers;
        uint8_t high, low;
    } cases[] = {{123, 0x00, 0xFD}, {200, 0x01, 0x97}};
    // Unit, function, address, quantity and byte count make 7 bytes, then comes the data: 7 + 246
    // is 0xFD, and 7 + 400 is 0x197, which needs the high byte.
    for (const Case &c : cases) {
        CModbusTCPLayer layer(nullptr, 0);
        CBuffer data, frame;
        for (int i = 0; i < 2 * c.registers; i++) data.Append(uint8_t(i));
        ModbusTransaction t(layer.Options());
        t.request = Request(1, 16, 0, c.registers);
        ASSERT_EQ(layer.BuildWriteFrame(t, data, frame), S_OK);
        EXPECT_EQ(frame[4], c.high);
        EXPECT_EQ(frame[5], c.low);
        EXPECT_EQ(frame.GetSize(), 6u + c.high * 256u + c.low);
    }
}

} // namespace
