// The framings' codecs alone, fed as the receive loop feeds them: each
// decode asks for more, or says complete, bad or (TCP) stray, and never
// reads past what it was given. Then the same bytes sent as a request's
// address and PDU make a frame that carries them whole.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ModbusCodec.h"
#include "ModbusFunctionObjects.h"

namespace {

void Require(bool holds)
{
    if (!holds) std::abort();
}

enum Form { Rtu, Ascii, Tcp, TcpMatched };

Decoded DecodeAs(Form form, Bytes8 wire, const DecodeContext &context, CBuffer &binary)
{
    switch (form) {
    case Rtu: return RtuCodec::Decode(wire, context);
    case Ascii: return AsciiCodec::Decode(wire, context, binary);
    case Tcp: return TcpCodec::Decode(wire, context);
    case TcpMatched: return TcpCodec::DecodeMatched(wire, context);
    }
    return {};
}

bool Within(Bytes8 part, const uint8_t *from, size_t size)
{
    return part.empty() || (part.data() >= from && part.data() + part.size() <= from + size);
}

// What every outcome must hold, and the same outcome once more from the same bytes.
void CheckOutcome(Form form, const Decoded &d, Bytes8 wire, const DecodeContext &context, const CBuffer &binary)
{
    switch (d.kind) {
    case Decoded::NeedMore: Require(d.need >= 1 && d.need <= 0x10000); break;
    case Decoded::Bad: Require(d.problem.Found()); break;
    case Decoded::Stray: Require(form == Tcp && d.strayLength >= 2); break;
    case Decoded::Complete:
        Require(d.pduRead && !d.problem.Found());
        // The hunt of RTU takes only the address expected.
        if (form == Rtu) Require(d.slave == context.slave);
        if (!context.cms) Require(d.slave <= 255);
        break;
    }
    if (d.hasData) {
        const bool decodedBinary = form == Ascii;
        Require(decodedBinary ? Within(d.data, binary.Data(), binary.GetSize())
                              : Within(d.data, wire.data(), wire.size()));
    }
    // The lines of what was found, as the receive loop writes them.
    WriteLine(d.warning);
    WriteLine(d.problem);
    if (d.foreignAnswers) Require(form == Rtu && d.foreignEnd <= wire.size() && d.foreignSlave != context.slave);
}

// Feeds input as the reads a decode asks for; a stray answer's body is
// skipped and the wait begins anew. Ends complete, bad or out of bytes.
void Drive(Form form, Bytes8 input, const DecodeContext &context)
{
    std::vector<uint8_t> wire;
    size_t at = 0;
    CBuffer binary;
    for (;;) {
        const Bytes8 w(wire.data(), wire.size());
        const Decoded d = DecodeAs(form, w, context, binary);
        CheckOutcome(form, d, w, context, binary);
        CBuffer again;
        const Decoded e = DecodeAs(form, w, context, again);
        Require(e.kind == d.kind && e.need == d.need && e.slave == d.slave && e.function == d.function &&
                e.problem.line == d.problem.line && e.data.size() == d.data.size());
        if (d.kind == Decoded::Stray) {
            if (input.size() - at < d.strayLength) return;
            at += d.strayLength;
            wire.clear();
            continue;
        }
        if (d.kind != Decoded::NeedMore) {
            if (d.kind == Decoded::Complete && !d.exception) {
                const CModbusFunction *function = FunctionFor(d.function);
                Require(function != nullptr);
                // Checked against a request PDU of the same bytes: a fault has a failure.
                CBuffer sent;
                sent.Append(input.data(), input.size() < 12 ? input.size() : 12);
                const Problem p = function->CheckResponse(d.data, sent);
                WriteLine(p);
                Require(p.line == ProblemLine::None || p.Found() || p.line == ProblemLine::InvalidTermination);
            }
            return;
        }
        if (input.size() - at < d.need) return; // the time-out
        wire.insert(wire.end(), input.begin() + at, input.begin() + at + d.need);
        at += d.need;
    }
}

// The frames of a request: the bytes whole and in order, with a checksum that holds.
void CheckEncode(Bytes8 addressAndPdu, uint16_t transactionId)
{
    CBuffer body;
    body.Append(addressAndPdu.data(), addressAndPdu.size());
    const size_t n = addressAndPdu.size();
    {
        CBuffer frame;
        Require(RtuCodec::Encode(body, true, frame) == S_OK);
        Require(frame.GetSize() == n + 2 && RtuCodec::CRC16(frame.Data(), frame.GetSize(), 0xFFFF) == 0);
        for (size_t i = 0; i < n; ++i) Require(frame[i] == addressAndPdu[i]);
    }
    {
        CBuffer frame;
        Require(AsciiCodec::Encode(body, true, frame) == S_OK);
        Require(frame.GetSize() == 1 + 2 * (n + 1) + 2 && frame[0] == ':');
        Require(frame[frame.GetSize() - 2] == '\r' && frame[frame.GetSize() - 1] == '\n');
        uint8_t sum = 0;
        for (size_t i = 0; i <= n; ++i) {
            uint8_t b = 0;
            Require(AsciiCodec::HexPair(frame[1 + 2 * i], frame[2 + 2 * i], &b));
            if (i < n) Require(b == addressAndPdu[i]);
            sum = uint8_t(sum + b);
        }
        Require(sum == 0);
    }
    {
        CBuffer frame;
        Require(TcpCodec::Encode(transactionId, body, frame) == S_OK);
        Require(frame.GetSize() == TcpCodec::kHeaderSize + n);
        Require(frame[0] == transactionId >> 8 && frame[1] == (transactionId & 0xFF) && frame[2] == 0 &&
                frame[3] == 0 && size_t(frame[4] << 8 | frame[5]) == (n & 0xFFFF));
    }
}

} // namespace

// Byte 0: the framing (bits 0-1), CMS addressing (bit 2), no checksum (bit 3),
// the checksum not checked (bit 4), no request header (bit 5, TCP), the
// address hunted for in the ADU alone (bit 6); bytes 1
// and 2: the slave expected; bytes 3 to 6: the TCP request's header as sent
// (transaction and protocol identifiers); the rest is what comes back.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 7) return 0;
    const Form form = Form(data[0] & 3);
    DecodeContext context;
    context.cms = data[0] & 4;
    context.checksum = !(data[0] & 8);
    context.checkChecksum = !(data[0] & 16);
    context.slave = uint16_t(data[1] << 8 | data[2]);
    if (!context.cms) context.slave &= 0xFF;
    const uint8_t header[6] = {data[3], data[4], data[5], data[6], 0, 6};
    if (!(data[0] & 32)) context.sentHeader = Bytes8(header, sizeof header);
    const Bytes8 input(data + 7, size - 7);
    Drive(form, input, context);
    // All at once, as a read that brought more than asked for.
    CBuffer binary;
    const Decoded whole = DecodeAs(form, input, context, binary);
    CheckOutcome(form, whole, input, context, binary);
    // The address and the PDU alone, hunted for or not (bit 6).
    const bool hunting = data[0] & 64;
    const Decoded adu = DecodeAdu(input, context, hunting);
    Require(adu.kind != Decoded::Stray && (adu.kind != Decoded::Bad || adu.problem.Found()));
    if (hunting && adu.kind == Decoded::Complete) Require(adu.slave == context.slave);
    CheckEncode(input.size() > 300 ? input.first(300) : input, uint16_t(data[3] << 8 | data[4]));
    uint8_t address[3];
    const size_t n = EncodeAddress(context.slave, context.cms, address);
    Require(n == (context.cms && context.slave >= 255 ? 3u : 1u));
    return 0;
}
