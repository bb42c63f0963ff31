// The framings' codecs from bytes alone: no link, no IO driver, no clock.
#include <functional>

#include "AnswerTables.h"
#include "ModbusCodec.h"
#include "ModbusFunctionObjects.h"

namespace {

using DecodeFn = std::function<Decoded(Bytes8, CBuffer &)>;

// Feeds the answer as the layer's receive loop reads it: what each decode
// asks for, in one read, until it is complete or bad; the answer running
// out is the time-out. The stray answers of TCP framing are skipped whole.
struct Reception {
    Decoded last;
    bool timedOut = false;
    std::vector<uint32_t> reads;
    int strays = 0;
    CBuffer wire, binary; // last.data points into them
};

void Drive(const Bytes &answer, const DecodeFn &decode, Reception &r)
{
    size_t at = 0;
    for (;;) {
        r.last = decode(Bytes8(r.wire.Data(), r.wire.GetSize()), r.binary);
        if (r.last.kind == Decoded::Stray) {
            ++r.strays;
            at += r.last.strayLength;
            r.wire.Clear();
            continue;
        }
        if (r.last.kind != Decoded::NeedMore) return;
        ASSERT_GT(r.last.need, 0u);
        r.reads.push_back(r.last.need);
        if (at + r.last.need > answer.size()) {
            r.timedOut = true;
            return;
        }
        r.wire.Append(answer.data() + at, r.last.need);
        at += r.last.need;
    }
}

DecodeContext ContextOf(const ModbusRequest &request, bool cms = false)
{
    DecodeContext c;
    c.slave = request.wSlaveAddress;
    c.cms = cms;
    return c;
}

std::string DataOf(const Decoded &d, bool reversed)
{
    Bytes b(d.data.begin(), d.data.end());
    if (reversed) std::reverse(b.begin(), b.end());
    return HexOf(b);
}

CBuffer SentPdu(const ModbusRequest &request)
{
    CBuffer pdu;
    const CModbusFunction *function = FunctionFor(request.dwFunction);
    if (function) function->PutRequest(request, pdu);
    return pdu;
}

bool IsAnswerCheck(ModbusFailure f)
{
    return f == ModbusFailure::None || f == ModbusFailure::WrongSlave || f == ModbusFailure::WrongFunction ||
           f == ModbusFailure::ByteCount || f == ModbusFailure::Exception || f == ModbusFailure::Echo;
}

// What the codec says of a row of the layer's tables: a fault of the frame
// as the row has it, or a whole answer whose data (or whose fault found by
// the check against the request) is the row's.
void ExpectRow(const Reception &r, const ModbusRequest &request, ModbusFailure failure, const std::string &data,
               const std::string &logLine)
{
    LogCapture log;
    WriteLine(r.last.warning);
    if (r.timedOut) {
        EXPECT_EQ(failure, ModbusFailure::TimeOut);
    } else if (r.last.kind == Decoded::Bad) {
        EXPECT_EQ(r.last.problem.failure, failure);
        WriteLine(r.last.problem);
    } else {
        ASSERT_EQ(r.last.kind, Decoded::Complete);
        EXPECT_TRUE(IsAnswerCheck(failure)) << int(failure);
        if (failure == ModbusFailure::None) {
            EXPECT_EQ(DataOf(r.last, request.dwFrameOrder != 0), data);
        }
        const CModbusFunction *function = FunctionFor(r.last.function);
        if (failure == ModbusFailure::ByteCount && function) {
            const Problem p = function->CheckResponse(r.last.data, SentPdu(request));
            EXPECT_EQ(p.failure, ModbusFailure::ByteCount);
            WriteLine(p);
        }
    }
    // Lines of the checks of the layer's exchange (slave, function, echo) are not the codec's.
    const bool codecs = r.timedOut || r.last.kind == Decoded::Bad || failure == ModbusFailure::None ||
                        failure == ModbusFailure::ByteCount;
    if (logLine.empty()) {
        EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
    } else if (codecs) {
        EXPECT_TRUE(log.HasLine(logLine)) << (log.Lines().empty() ? "no line" : log.Lines().front());
    }
}

class RtuCodecRows : public ::testing::TestWithParam<RtuReadCase> {};

TEST_P(RtuCodecRows, AgreeWithTheExchange)
{
    const RtuReadCase &c = GetParam();
    const DecodeContext context = ContextOf(c.request, c.cms);
    Reception r;
    Drive(
        c.answer, [&](Bytes8 w, CBuffer &) { return RtuCodec::Decode(w, context); }, r);
    ExpectRow(r, c.request, c.failure, c.data, c.logLine);
}

INSTANTIATE_TEST_SUITE_P(Rows, RtuCodecRows, ::testing::ValuesIn(RtuReadCases()),
                         [](const auto &info) { return std::string(info.param.name); });

class AsciiCodecRows : public ::testing::TestWithParam<TextCase> {};

TEST_P(AsciiCodecRows, AgreeWithTheExchange)
{
    const TextCase &c = GetParam();
    const DecodeContext context = ContextOf(c.request);
    Reception r;
    Drive(
        FromText(c.answer), [&](Bytes8 w, CBuffer &b) { return AsciiCodec::Decode(w, context, b); }, r);
    // The prefix line is a trace line, which the sink sees as well.
    ExpectRow(r, c.request, c.failure, c.data, c.logLine);
}

INSTANTIATE_TEST_SUITE_P(Rows, AsciiCodecRows, ::testing::ValuesIn(AsciiReadCases()),
                         [](const auto &info) { return std::string(info.param.name); });

class TcpCodecRows : public ::testing::TestWithParam<TextCase> {};

TEST_P(TcpCodecRows, AgreeWithTheExchange)
{
    const TextCase &c = GetParam();
    const Bytes sent = FromHex("00 00 00 00 00 06 01 03 00 00 00 01");
    DecodeContext context = ContextOf(c.request);
    context.sentHeader = Bytes8(sent.data(), sent.size());
    Reception r;
    Drive(
        FromHex(c.answer), [&](Bytes8 w, CBuffer &) { return TcpCodec::Decode(w, context); }, r);
    // The stray line is the layer's, which knows which transactions it sent.
    if (r.strays) {
        EXPECT_TRUE(r.timedOut);
        EXPECT_EQ(c.failure, ModbusFailure::TimeOut);
        return;
    }
    ExpectRow(r, c.request, c.failure, c.data, c.logLine);
}

INSTANTIATE_TEST_SUITE_P(Rows, TcpCodecRows, ::testing::ValuesIn(TcpReadCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The reads a decode asks for are those of the link's time-out line: byte by
// byte up to the data, the data in one read (RTU, TCP), pairs of characters (ASCII).
TEST(CodecReads, OneReadPerPartOfTheFrame)
{
    const ModbusRequest request = Request(1, 3, 0, 2);
    const DecodeContext context = ContextOf(request);
    {
        Reception r;
        Drive(
            WithCRC("01 03 04 00 01 00 02"), [&](Bytes8 w, CBuffer &) { return RtuCodec::Decode(w, context); }, r);
        EXPECT_EQ(r.last.kind, Decoded::Complete);
        EXPECT_EQ(r.reads, (std::vector<uint32_t>{1, 1, 1, 4, 1, 1}));
    }
    {
        DecodeContext cms = ContextOf(Request(300, 3, 0, 1), true);
        Reception r;
        Drive(
            WithCRC("FF 01 2C 03 02 00 2A"), [&](Bytes8 w, CBuffer &) { return RtuCodec::Decode(w, cms); }, r);
        EXPECT_EQ(r.last.kind, Decoded::Complete);
        EXPECT_EQ(r.last.slave, 300);
        EXPECT_EQ(r.reads, (std::vector<uint32_t>{1, 1, 1, 1, 1, 2, 1, 1}));
    }
    {
        Reception r;
        Drive(
            FromText(AsciiFrame("01030400010002")),
            [&](Bytes8 w, CBuffer &b) { return AsciiCodec::Decode(w, context, b); }, r);
        EXPECT_EQ(r.last.kind, Decoded::Complete);
        EXPECT_EQ(r.reads, (std::vector<uint32_t>{1, 2, 2, 2, 2, 2, 2, 2, 2, 2}));
        EXPECT_EQ(DataOf(r.last, false), "00 01 00 02");
    }
    {
        const Bytes sent = FromHex("00 07 00 00 00 06 01 03 00 00 00 02");
        DecodeContext tcp = context;
        tcp.sentHeader = Bytes8(sent.data(), sent.size());
        Reception r;
        Drive(
            FromHex("00 07 00 00 00 07 01 03 04 00 01 00 02"),
            [&](Bytes8 w, CBuffer &) { return TcpCodec::Decode(w, tcp); }, r);
        EXPECT_EQ(r.last.kind, Decoded::Complete);
        EXPECT_EQ(r.reads, (std::vector<uint32_t>{6, 1, 1, 1, 4}));
    }
}

// Another transaction's answer is told by its header alone, before its body
// is read; past it the request's own answer decodes as usual.
TEST(TcpCodecStray, AnswerOfAnotherTransactionIsSkippedWhole)
{
    const Bytes sent = FromHex("00 05 00 00 00 06 01 03 00 00 00 01");
    DecodeContext context = ContextOf(Request(1, 3, 0, 1));
    context.sentHeader = Bytes8(sent.data(), sent.size());
    const Bytes stray = FromHex("00 04 00 00 00 05 01 03 02 00 07");
    const Decoded d = TcpCodec::Decode(Bytes8(stray.data(), 6), context);
    EXPECT_EQ(d.kind, Decoded::Stray);
    EXPECT_EQ(d.strayId, 4);
    EXPECT_EQ(d.strayLength, 5);
    EXPECT_FALSE(d.inFrame);

    Bytes both = stray;
    for (uint8_t b : FromHex("00 05 00 00 00 05 01 03 02 00 2A")) both.push_back(b);
    Reception r;
    Drive(
        both, [&](Bytes8 w, CBuffer &) { return TcpCodec::Decode(w, context); }, r);
    EXPECT_EQ(r.strays, 1);
    ASSERT_EQ(r.last.kind, Decoded::Complete);
    EXPECT_EQ(DataOf(r.last, false), "00 2A");

    // A header that cannot be an answer is no stray: the stream is lost.
    const Bytes bad = FromHex("00 04 00 00 01 05");
    EXPECT_EQ(TcpCodec::Decode(Bytes8(bad.data(), bad.size()), context).kind, Decoded::Bad);
}

TEST(CodecEncode, FramesOfEachFraming)
{
    CBuffer body;
    const Bytes pdu = FromHex("01 03 00 00 00 01");
    body.Append(pdu.data(), pdu.size());
    struct Case {
        const char *name;
        std::function<HRESULT32(CBuffer &)> encode;
        Bytes frame;
    } cases[] = {
        {"rtu", [&](CBuffer &f) { return RtuCodec::Encode(body, true, f); }, FromHex("01 03 00 00 00 01 84 0A")},
        {"rtu without CRC", [&](CBuffer &f) { return RtuCodec::Encode(body, false, f); }, pdu},
        {"ascii", [&](CBuffer &f) { return AsciiCodec::Encode(body, true, f); }, FromText(":010300000001FB\r\n")},
        {"tcp", [&](CBuffer &f) { return TcpCodec::Encode(0x1234, body, f); },
         FromHex("12 34 00 00 00 06 01 03 00 00 00 01")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CBuffer frame;
        ASSERT_EQ(c.encode(frame), S_OK);
        EXPECT_EQ(HexOf(Bytes(frame.Data(), frame.Data() + frame.GetSize())), HexOf(c.frame));
    }
}

} // namespace
