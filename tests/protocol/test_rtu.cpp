#include "AnswerTables.h"
#include "LayerHarness.h"

namespace {

class RtuRead : public ::testing::TestWithParam<RtuReadCase> {};

TEST_P(RtuRead, FrameStatusDataAndLog)
{
    const RtuReadCase &c = GetParam();
    LayerHarness h(Mode::RTU);
    // The addressing options have to be set before Read, because the request is built during that
    // call.
    ChangeOptions(*h.layer, [&](LayerOptions &o) {
        o.olderAddressing = c.older;
        o.cmsAddressing = c.cms;
    });
    EXPECT_EQ(h.Read(c.request, c.answer), c.status);
    EXPECT_EQ(h.failure, c.failure);
    // An empty sent text marks a row that does not check the request.
    if (!c.sent.empty()) {
        EXPECT_EQ(h.LastSent(), c.sent);
    }
    // Received data is compared for successful reads alone; a failed row says nothing about the
    // buffer.
    if (c.status == S_OK) {
        EXPECT_EQ(h.Received(), c.data);
    }
    // GoogleTest evaluates the streamed message on failure only, so front() is reached just when
    // there is a line.
    if (c.logLine.empty())
        EXPECT_TRUE(h.log.Lines().empty()) << h.log.Lines().front();
    else
        EXPECT_TRUE(h.log.HasLine(c.logLine)) << (h.log.Lines().empty() ? "no line" : h.log.Lines().front());
}

// The row's name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Exchanges, RtuRead, ::testing::ValuesIn(RtuReadCases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(RtuChecksum, TablesAgreeWithBitwiseReference)
{
    // The result has the first byte on the wire in its high half: this frame ends in 84 0A. 0xFFFF
    // is the start value of the Modbus CRC.
    EXPECT_EQ(CModbusRTULayer::CRC16(FromHex("01 03 00 00 00 01").data(), 6, 0xFFFF), 0x840A);
    for (const char *hex : {"11 03 00 6B 00 03", "01", "FF 01 2C 03 02 00 2A", "00 00 00 00"}) {
        Bytes framed = WithCRC(hex);
        CBuffer mine;
        // Leaves out the two reference bytes, so that AppendCRC has to produce them again.
        mine.Append(framed.data(), framed.size() - 2);
        CModbusRTULayer::AppendCRC(mine, 0);
        EXPECT_EQ(HexOf(Bytes(mine.Data(), mine.Data() + mine.GetSize())), HexOf(framed));
        EXPECT_TRUE(CModbusRTULayer::CheckCRC(mine));
        // Flips a single bit of the address, which a CRC must detect.
        mine[0] ^= 0x10;
        EXPECT_FALSE(CModbusRTULayer::CheckCRC(mine));
    }
}

TEST(RtuException, ReachesTheStatusRecordAndDrainsTheLine)
{
    LayerHarness h(Mode::RTU);
    EXPECT_EQ(h.Read(Request(1, 3, 0, 1), FromHex("01 83 02 C0 F1")), E_FAIL);
    ASSERT_EQ(h.status.reports.size(), 1u);
    EXPECT_TRUE(h.status.reports[0].exception);
    EXPECT_EQ(h.status.reports[0].slave, 1);
    // The answer carries 83h; the report has the function without the exception bit.
    EXPECT_EQ(h.status.reports[0].function, 3u);
    EXPECT_EQ(h.status.reports[0].code, 2);
    EXPECT_EQ(h.status.reports[0].log, 1);
    // An exception goes to the status record and adds no line to the log.
    EXPECT_TRUE(h.log.Lines().empty());
    EXPECT_EQ(h.failure, ModbusFailure::Exception);
    EXPECT_EQ(h.last.exceptionCode, 2);

    // A wrong CRC on an exception is still a checksum error, not a report.
    h.status.reports.clear();
    EXPECT_EQ(h.Read(Request(1, 3, 0, 1), FromHex("01 83 02 C0 F2")), E_FAIL);
    EXPECT_TRUE(h.status.reports.empty());
    EXPECT_EQ(h.failure, ModbusFailure::Crc);

    h.status.reports.clear();
    // C1h is 41h with the exception bit. The report must name 65, the code on the wire, and not
    // MB_FUNC65_3.
    EXPECT_EQ(h.Read(Request(1, MB_FUNC65_3, 0, 4), WithCRC("01 C1 01")), E_FAIL);
    ASSERT_EQ(h.status.reports.size(), 1u);
    EXPECT_EQ(h.status.reports[0].function, 65u);
}

TEST(RtuException, NormalAnswerIsReported)
{
    LayerHarness h(Mode::RTU);
    EXPECT_EQ(h.Read(Request(7, 3, 0, 1), WithCRC("07 03 02 00 2A")), S_OK);
    // A normal answer makes a report as well, with exception false.
    ASSERT_EQ(h.status.reports.size(), 1u);
    EXPECT_FALSE(h.status.reports[0].exception);
    EXPECT_EQ(h.status.reports[0].slave, 7);
}

// What is left on the line after a refused answer is drained, at most 502 bytes.
TEST(RtuWaitSilence, DrainsAfterFailureWithinItsLimit)
{
    // trailing is the number of bytes that follow a complete exception answer. 501 bytes end in
    // silence before the limit, while 502 reach it and are logged; with waitSilence 0 nothing is
    // drained, so even 600 log nothing.
    struct Case {
        size_t trailing;
        int32_t waitSilence;
        bool limitLogged;
    } cases[] = {{10, 1, false}, {600, 1, true}, {600, 0, false}, {502, 1, true}, {501, 1, false}};
    const std::string limit = "WaitSilence: limit of 502 bytes reached without finding silence!";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.trailing);
        LayerHarness h(Mode::RTU);
        ChangeOptions(*h.layer, [&](LayerOptions &o) { o.waitSilence = c.waitSilence; });
        EXPECT_EQ(h.Read(Request(1, 3, 0, 1), Concat(FromHex("01 83 02 C0 F1"), Bytes(c.trailing, 0x55))), E_FAIL);
        EXPECT_EQ(h.log.HasLine(limit), c.limitLogged);
    }
}

// Answers of other slaves: each skipped whole with one line, also where a
// byte of it looks like the address expected; the own answer behind them is
// taken, and without one the call fails as an answer of the other slave.
TEST(RtuForeignAnswer, IsSkippedWholeAndNamed)
{
    const Bytes other = WithCRC("02 03 02 00 01"); // holds 01, the address expected
    struct Case {
        const char *name;
        Bytes answer;
        HRESULT32 status;
        ModbusFailure failure;
        const char *data;
        std::vector<std::string> lines;
    } cases[] = {
        {"Alone",
         other,
         E_FAIL,
         ModbusFailure::WrongSlave,
         "",
         {"IOReceiveBuffer: answer of slave 2 ignored (7 bytes), waiting for slave 1"}},
        {"ThenOwn",
         Concat(other, WithCRC("01 03 02 00 2A")),
         S_OK,
         ModbusFailure::None,
         "00 2A",
         {"IOReceiveBuffer: answer of slave 2 ignored (7 bytes), waiting for slave 1"}},
        {"NoiseThenTwoOthers",
         Concat(Concat(FromHex("07"), other), WithCRC("03 04 04 00 00 00 01")),
         E_FAIL,
         ModbusFailure::WrongSlave,
         "",
         {"IOReceiveBuffer: answer of slave 2 ignored (7 bytes), waiting for slave 1",
          "IOReceiveBuffer: answer of slave 3 ignored (9 bytes), waiting for slave 1"}},
        {"OtherWithABadCrc", FromHex("02 03 02 00 2A 00 00"), E_FAIL, ModbusFailure::TimeOut, "", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LayerHarness h(Mode::RTU);
        EXPECT_EQ(h.Read(Request(1, 3, 0, 1), c.answer), c.status);
        EXPECT_EQ(h.failure, c.failure);
        if (c.status == S_OK) {
            EXPECT_EQ(h.Received(), c.data);
        }
        for (const std::string &line : c.lines) EXPECT_TRUE(h.log.HasLine(line)) << line;
        EXPECT_EQ(h.log.CountContaining(" ignored ("), int(c.lines.size()));
    }
}

TEST(RtuWrite, EchoChecksAndFrameOrderIsNotApplied)
{
    LayerHarness h(Mode::RTU);
    const Bytes data = FromHex("00 0A 01 02");
    EXPECT_EQ(h.Read(Request(1, 3, 0, 2, 1), WithCRC("01 03 04 12 34 56 78")), S_OK);
    // The fifth argument is 1 as in the read before, yet the data must leave in the order given,
    // 00 0A 01 02.
    EXPECT_EQ(h.Write(Request(1, 16, 1, 2, 1), data, WithCRC("01 10 00 01 00 02")), S_OK);
    EXPECT_EQ(h.LastSent(), HexOf(WithCRC("01 10 00 01 00 02 04 00 0A 01 02")));

    // The echo claims 3 registers instead of 2. The quantity's low byte is byte 4 of the PDU 10 00
    // 01 00 03, counted from 0.
    EXPECT_EQ(h.Write(Request(1, 16, 1, 2), data, WithCRC("01 10 00 01 00 03")), E_FAIL);
    EXPECT_EQ(h.failure, ModbusFailure::Echo);
    EXPECT_TRUE(h.log.HasLine("ERROR: PDU received does not match PDU sent (4º byte - 03h != 02h)!"));
}

TEST(RtuWrite, SingleCoilsRegistersAndFileRecords)
{
    // sent and answer are given without CRC. Functions 5, 6 and 21 echo the whole request,
    // function 15 just address and quantity. The 0B of function 21 is 7 bytes of record header
    // plus 4 of data.
    struct Case {
        ModbusRequest request;
        std::string data, sent, answer;
    } cases[] = {
        {Request(1, 5, 0xAC, 1), "FF 00", "01 05 00 AC FF 00", "01 05 00 AC FF 00"},
        {Request(1, 6, 1, 1), "00 03", "01 06 00 01 00 03", "01 06 00 01 00 03"},
        {Request(1, 15, 19, 10), "CD 01", "01 0F 00 13 00 0A 02 CD 01", "01 0F 00 13 00 0A"},
        {Request(1, 21, 7, 2, 0, 4), "06 AF 04 BE", "01 15 0B 06 00 04 00 07 00 02 06 AF 04 BE",
         "01 15 0B 06 00 04 00 07 00 02 06 AF 04 BE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        LayerHarness h(Mode::RTU);
        EXPECT_EQ(h.Write(c.request, FromHex(c.data), WithCRC(c.answer)), S_OK);
        EXPECT_EQ(h.LastSent(), HexOf(WithCRC(c.sent)));
    }
    LayerHarness h(Mode::RTU);
    // Only the last data byte differs, byte 12 of the PDU, so the comparison must reach the end of
    // the file record.
    EXPECT_EQ(h.Write(Request(1, 21, 7, 2, 0, 4), FromHex("06 AF 04 BE"),
                      WithCRC("01 15 0B 06 00 04 00 07 00 02 06 AF 04 BF")),
              E_FAIL);
    EXPECT_EQ(h.failure, ModbusFailure::Echo);
    EXPECT_TRUE(h.log.HasLine("ERROR: PDU received does not match PDU sent (12º byte - BFh != BEh)!"));
}

TEST(RtuWrite, Function65Commands)
{
    LayerHarness h(Mode::RTU);
    // The last byte of the answer is a status and no echo: the request ends in 01, a good answer
    // in 00.
    EXPECT_EQ(h.Write(Request(1, MB_FUNC65_1, 0, 0), {}, WithCRC("01 41 01 00")), S_OK);
    EXPECT_EQ(h.LastSent(), HexOf(WithCRC("01 41 01 01")));
    EXPECT_EQ(h.Write(Request(1, MB_FUNC65_2, 0, 0), {}, WithCRC("01 41 02 00")), S_OK);
    EXPECT_EQ(h.LastSent(), HexOf(WithCRC("01 41 02 01")));
    EXPECT_TRUE(h.log.Lines().empty());
    // A nonzero status counts as a framing failure, not as an echo mismatch.
    EXPECT_EQ(h.Write(Request(1, MB_FUNC65_1, 0, 0), {}, WithCRC("01 41 01 05")), E_FAIL);
    EXPECT_EQ(h.failure, ModbusFailure::Framing);
    EXPECT_TRUE(h.log.HasLine("GetPDUDataField ERROR: Status byte not zero!"));
}

TEST(RtuWrite, BroadcastSendsWithoutAnswerExceptFileRecords)
{
    LayerHarness h(Mode::RTU);
    CBuffer data;
    data.Append(FromHex("00 01 00 02").data(), 4);
    // Slave 0 is the broadcast address. No answer is scripted, so the write must succeed without
    // waiting for one.
    EXPECT_EQ(h.layer->WriteTransaction(Request(0, 16, 1, 2), data), S_OK);
    ASSERT_EQ(h.plant.sent.size(), 1u);
    EXPECT_EQ(h.LastSent(), HexOf(WithCRC("00 10 00 01 00 02 04 00 01 00 02")));
    EXPECT_TRUE(h.status.reports.empty());

    EXPECT_EQ(h.layer->WriteTransaction(Request(0, 21, 1, 2, 0, 4), data), E_FAIL);
    // The count is still 1: the refusal comes before anything is sent.
    EXPECT_EQ(h.plant.sent.size(), 1u);
    EXPECT_TRUE(h.log.HasLine("Error: broadcast is not supported to write function 21!"));
}

TEST(RtuLayer, RefusesWhatCannotBeExchanged)
{
    // Without a host, reading, writing and receiving must all be refused.
    CModbusRTULayer detached(nullptr, 0);
    CBuffer receive;
    EXPECT_EQ(detached.ReadTransaction(Request(1, 3, 0, 1), receive), E_UNEXPECTED);
    EXPECT_EQ(detached.WriteTransaction(Request(1, 6, 0, 1), receive), E_UNEXPECTED);
    EXPECT_EQ(detached.IOReceiveBuffer(&receive, nullptr), E_UNEXPECTED);

    LayerHarness h(Mode::RTU);
    // An unknown function code is refused before the line is used.
    EXPECT_EQ(h.Read(Request(1, 99, 0, 1), {}), E_UNEXPECTED);
    EXPECT_TRUE(h.plant.sent.empty());
    EXPECT_EQ(h.layer->GetMode(), 0);
}

// Past the end of the sent PDU there is nothing: an echo longer than the
// request must not compare against stale bytes.
TEST(RtuLayer, ByteAtPastTheEndIsZero)
{
    CModbusRTULayer layer(nullptr, 0);
    CBuffer pdu;
    pdu.Append(FromHex("06 00 01").data(), 3);
    EXPECT_EQ(layer.ByteAt(pdu, 2), 0x01);
    // The PDU has 3 bytes, so index 3 is the first one past its end.
    EXPECT_EQ(layer.ByteAt(pdu, 3), 0);
    EXPECT_EQ(layer.ByteAt(pdu, 1000), 0);
}

TEST(RtuLayer, AnExchangeWithoutALinkIsAConnectionFailure)
{
    LayerHarness h(Mode::RTU);
    // The link is closed after the harness has set it up, so the layer still has its host.
    h.host.StopComm();
    CBuffer receive;
    ModbusFailure failure = ModbusFailure::None;
    EXPECT_TRUE(Failed(h.layer->ReadTransaction(Request(1, 3, 0, 1), receive, &failure)));
    EXPECT_EQ(failure, ModbusFailure::Connection);
    // A broadcast expects no answer but still needs a link to be sent.
    EXPECT_TRUE(Failed(h.layer->WriteTransaction(Request(0, 6, 0, 1), receive, &failure)));
    EXPECT_EQ(failure, ModbusFailure::Connection);
}

} // namespace
