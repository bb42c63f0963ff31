#include "ModbusCodec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "ModbusFunctionObjects.h"

namespace {

// Addresses examined before the hunt gives up. The log line reports one less, 499, since the first
// one is not a retry.
constexpr int kAddressTries = 500;
constexpr size_t kPrefixLimit = 50;
constexpr uint8_t kEndOfFrame = 0xDA; // what CR LF decodes to
constexpr char kHexDigits[] = "0123456789ABCDEF";

// The 16-bit table entry split in two: first holds the low byte, second the high byte.
struct CrcTables {
    std::array<uint8_t, 256> first{};
    std::array<uint8_t, 256> second{};
};

// The two byte tables of the table-driven Modbus CRC, from the reflected
// polynomial 0xA001.
constexpr CrcTables MakeCrcTables()
{
    CrcTables t;
    for (unsigned i = 0; i < 256; i++) {
        unsigned crc = i;
        // Shifts out one bit at a time and applies the polynomial when that bit was 1. For i = 1
        // the result is 0xC0C1, so first[1] is 0xC1 and second[1] is 0xC0.
        for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? (crc >> 1) ^ 0xA001u : crc >> 1;
        t.first[i] = uint8_t(crc & 0xFF);
        t.second[i] = uint8_t(crc >> 8);
    }
    return t;
}

constexpr CrcTables kCrc = MakeCrcTables();

// Pins the start of both tables at compile time, so a changed polynomial or swapped halves stop
// the build.
static_assert(kCrc.first[0] == 0x00 && kCrc.first[1] == 0xC1 && kCrc.first[2] == 0x81 && kCrc.first[3] == 0x40 &&
              kCrc.first[4] == 0x01 && kCrc.first[5] == 0xC0 && kCrc.first[6] == 0x80 && kCrc.first[7] == 0x41);
static_assert(kCrc.second[0] == 0x00 && kCrc.second[1] == 0xC0 && kCrc.second[2] == 0xC1 && kCrc.second[3] == 0x01 &&
              kCrc.second[4] == 0xC3 && kCrc.second[5] == 0x03 && kCrc.second[6] == 0x02 && kCrc.second[7] == 0xC2);

// The need is a number of bytes to add before trying again; inFrame tells whether decoding had got
// past the frame's prefix or header.
Decoded More(uint32_t need, bool inFrame)
{
    Decoded d;
    d.need = need;
    d.inFrame = inFrame;
    return d;
}

// Takes the partly filled result so that the slave and function read so far stay available next to
// the problem.
Decoded Refuse(Decoded d, ProblemLine line, ModbusFailure failure, unsigned a = 0, unsigned b = 0)
{
    d.kind = Decoded::Bad;
    d.problem = {line, failure, a, b};
    return d;
}

Decoded Refuse(ProblemLine line, ModbusFailure failure, unsigned a = 0, unsigned b = 0)
{
    Decoded d;
    d.inFrame = true;
    return Refuse(d, line, failure, a, b);
}

// Where the frame that carries the PDU begins after the address: the
// checksum and the TCP length count the address as this layer writes it.
struct AduBounds {
    size_t addressAt = SIZE_MAX; // where the hunt found the address; SIZE_MAX while it has not
    size_t functionAt = 0;       // first byte after the address
    size_t end = 0;              // after the PDU
};

// The answer is built in d, fresh on entry, and returned in it; each
// function of the decode fills the one record its caller returns.
void NeedMore(Decoded &d, uint32_t need, bool inFrame)
{
    d = Decoded();
    d.need = need;
    d.inFrame = inFrame;
}

// The same for a record that nothing was written into yet.
void FreshNeedMore(Decoded &d, uint32_t need, bool inFrame)
{
    d.need = need;
    d.inFrame = inFrame;
}

void DecodeAduBoundsInto(Bytes8 b, const DecodeContext &c, bool hunting, AduBounds &bounds, Decoded &d)
{
    size_t i = 0;
    uint16_t address = 0;
    for (int tries = 0;;) {
        if (i >= b.size()) return FreshNeedMore(d, 1, true);
        bounds.addressAt = i;
        const uint8_t a = b[i++];
        address = a;
        if (a == 0xFF && c.cms) {
            if (i + 2 > b.size()) return FreshNeedMore(d, 1, true);
            address = uint16_t(b[i] * 256 + b[i + 1]);
            i += 2;
        }
        if (!hunting || address == c.slave) break;
        bounds.addressAt = SIZE_MAX;
        if (++tries >= kAddressTries) {
            d.inFrame = true;
            d.kind = Decoded::Bad;
            d.problem = {ProblemLine::NoSlaveAddress, ModbusFailure::WrongSlave, unsigned(kAddressTries - 1)};
            return;
        }
    }
    d.inFrame = true;
    d.slave = address;
    bounds.functionAt = i;
    // The function code (65/n read as 60 + n) and, for an exception, its code.
    if (i >= b.size()) return NeedMore(d, 1, true);
    uint8_t f = b[i++];
    if (f == MB_FUNC65) {
        if (i >= b.size()) return NeedMore(d, 1, true);
        f = uint8_t(b[i++] + 60);
    }
    d.function = f & 0x7F;
    if (f & 0x80) {
        d.exception = true;
        if (i >= b.size()) return NeedMore(d, 1, true);
        d.exceptionCode = b[i++];
        d.kind = Decoded::Complete;
        d.pduRead = true;
        bounds.end = i;
        return;
    }
    const CModbusFunction *function = FunctionFor(f);
    if (!function) {
        d.kind = Decoded::Bad;
        d.problem = {ProblemLine::FunctionNotSupported, ModbusFailure::WrongFunction, d.function};
        return;
    }
    const DataField field = function->GetPDUDataField(b.subspan(i));
    if (field.read) {
        d.hasData = true;
        d.data = b.subspan(i + field.from, field.to - field.from);
        bounds.end = i + field.to;
    }
    if (field.problem.Found()) {
        d.kind = Decoded::Bad;
        d.problem = field.problem;
        return;
    }
    if (!field.read) return NeedMore(d, field.need, true);
    d.kind = Decoded::Complete;
    d.pduRead = true;
}

Decoded DecodeAduBounds(Bytes8 b, const DecodeContext &c, bool hunting, AduBounds &bounds)
{
    Decoded d;
    DecodeAduBoundsInto(b, c, hunting, bounds, d);
    return d;
}

} // namespace

// The numbers a, b and c mean something different for each line, so a new ProblemLine needs its
// own case here. None writes nothing and serves failures that have no text.
void WriteLine(const Problem &p)
{
    switch (p.line) {
    case ProblemLine::None: return;
    case ProblemLine::NoSlaveAddress:
        Log(logDriver, u"ERROR: slave address not received after %u retries - possibly receiving noise!", p.a);
        return;
    case ProblemLine::FunctionNotSupported:
        Log(logDriver, u"IOReceiveBuffer ERROR: function not supported (func = %02Xh)", p.a);
        return;
    case ProblemLine::ByteCountZero: Log(logDriver, u"ERROR: byte count = 0! Received PDU has no data field!"); return;
    case ProblemLine::FileLengths:
        Log(logDriver, u"GetPDUDataField ERROR: Resp length and file length do not match (%u \\ %u)!", p.a, p.b);
        return;
    case ProblemLine::StatusByteNotZero: Log(logDriver, u"GetPDUDataField ERROR: Status byte not zero!"); return;
    case ProblemLine::ByteCount:
        Log(logDriver, u"ERROR: invalid byte count received (expected=%u, received=%u)", p.a, p.b);
        return;
    case ProblemLine::Echo:
        Log(logDriver, u"ERROR: PDU received does not match PDU sent (%uº byte - %02Xh != %02Xh)!", p.a, p.b, p.c);
        return;
    case ProblemLine::Crc: Log(logDriver, u"IOReceiveBuffer error: checksum error(%u)!", p.a); return;
    case ProblemLine::Lrc: Log(logDriver, u"IOReceiveBuffer error: checksum error!"); return;
    case ProblemLine::InvalidTermination: Log(logDriver, u"Warning: invalid termination (%02Xh)!", p.a); return;
    case ProblemLine::HexCharacter: Log(logDriver, u"Hex2Byte ERROR: invalid character in ASCII mode"); return;
    case ProblemLine::NoPrefix: T("IOReceiveBuffer error: failed to read prefix!"); return;
    case ProblemLine::InconsistentHeader:
        Log(logDriver, u"IOReceiveBuffer error: inconsistent Header or wrong transaction!");
        return;
    case ProblemLine::TcpSize:
        Log(logDriver, u"ERROR: invalid size on Modbus TCP header(size=%u/received=%u)!", p.a, p.b);
        return;
    case ProblemLine::AnswerEnds: Log(logDriver, u"IOReceiveBuffer error: answer ends after %u bytes!", p.a); return;
    }
}

// Returns the number of bytes written. With CMS addressing 255 already needs the long form,
// because a lone 0xFF would read as the marker: 254 gives FE, 255 gives FF 00 FF. Otherwise the
// low byte alone is sent.
size_t EncodeAddress(uint16_t address, bool cms, uint8_t out[3])
{
    if (address >= 255 && cms) {
        out[0] = 0xFF;
        out[1] = uint8_t(address >> 8);
        out[2] = uint8_t(address & 0xFF);
        return 3;
    }
    out[0] = uint8_t(address & 0xFF);
    return 1;
}

Decoded DecodeAdu(Bytes8 bytes, const DecodeContext &context, bool hunting)
{
    AduBounds bounds;
    return DecodeAduBounds(bytes, context, hunting, bounds);
}

// ---- RTU

uint16_t RtuCodec::CRC16(const uint8_t *bytes, size_t count, uint16_t start)
{
    // The CRC's low byte is kept in the upper half of start and result, so sending the upper half
    // first gives the byte order of the wire. As both have the same form, a result can be the
    // start of the next call, which Decode uses to join address and PDU.
    uint8_t first = uint8_t(start >> 8);
    uint8_t second = uint8_t(start & 0xFF);
    for (size_t i = 0; i < count; i++) {
        uint8_t index = first ^ bytes[i];
        first = second ^ kCrc.first[index];
        second = kCrc.second[index];
    }
    return uint16_t(first << 8 | second);
}

HRESULT32 RtuCodec::Encode(const CBuffer &addressAndPdu, bool checksum, CBuffer &frame)
{
    // The frame may already hold bytes; the CRC covers those appended here.
    const size_t from = frame.GetSize();
    HRESULT32 s = frame.Append(addressAndPdu.Data(), addressAndPdu.GetSize());
    if (Succeeded(s) && checksum) {
        const size_t size = frame.GetSize();
        uint16_t c = CRC16(frame.Data() + (from < size ? from : size), from < size ? size - from : 0, 0xFFFF);
        frame.Append(uint8_t(c >> 8));
        frame.Append(uint8_t(c & 0xFF));
    }
    return s;
}

namespace {

// The answer of the address expected, hunted for, and its CRC.
Decoded DecodeRtuOwn(Bytes8 wire, const DecodeContext &context, AduBounds &bounds)
{
    Decoded d = DecodeAduBounds(wire, context, true, bounds);
    if (d.kind != Decoded::Complete || !context.checksum) return d;
    if (wire.size() < bounds.end + 2) return More(1, true);
    if (!context.checkChecksum) return d;
    // Over the address as this layer writes it: the hunted-for one, in its own form.
    uint8_t address[3];
    const size_t n = EncodeAddress(d.slave, context.cms, address);
    const uint16_t sum = RtuCodec::CRC16(wire.data() + bounds.functionAt, bounds.end - bounds.functionAt,
                                         RtuCodec::CRC16(address, n, 0xFFFF));
    if (RtuCodec::CRC16(wire.data() + bounds.end, 2, sum) != 0) {
        d.kind = Decoded::Bad;
        d.problem = {ProblemLine::Crc, ModbusFailure::Crc, sum};
    }
    return d;
}

enum class Foreign { None, Begun, Whole };

// Whether the bytes begin with an answer of another slave than the one
// expected: begun, or whole with a good CRC (its slave and length then).
Foreign ForeignAnswer(Bytes8 b, const DecodeContext &context, uint16_t &slave, size_t &length)
{
    if (b.empty()) return Foreign::None;
    DecodeContext other = context;
    other.slave = b[0];
    if (b[0] == 0xFF && context.cms) {
        if (b.size() < 3) return Foreign::Begun;
        other.slave = uint16_t(b[1] * 256 + b[2]);
    }
    if (other.slave == context.slave) return Foreign::None;
    AduBounds bounds;
    const Decoded d = DecodeAduBounds(b, other, false, bounds);
    if (d.kind == Decoded::NeedMore) return Foreign::Begun;
    if (d.kind != Decoded::Complete) return Foreign::None;
    if (b.size() < bounds.end + 2) return Foreign::Begun;
    uint8_t address[3];
    const size_t n = EncodeAddress(other.slave, context.cms, address);
    const uint16_t sum = RtuCodec::CRC16(b.data() + bounds.functionAt, bounds.end - bounds.functionAt,
                                         RtuCodec::CRC16(address, n, 0xFFFF));
    if (RtuCodec::CRC16(b.data() + bounds.end, 2, sum) != 0) return Foreign::None;
    slave = other.slave;
    length = bounds.end + 2;
    return Foreign::Whole;
}

} // namespace

// The address (hunted for), the PDU, and the CRC, read byte by byte. The hunt
// skips a whole answer of another slave as one (a byte of it that looks like
// the address expected begins no answer), and while one has begun before the
// address found, a fault found after that address waits for its end.
Decoded RtuCodec::Decode(Bytes8 wire, const DecodeContext &context)
{
    uint16_t foreignAnswers = 0, foreignSlave = 0, foreignLength = 0;
    size_t base = 0;
    for (;;) {
        const Bytes8 rest = wire.subspan(base);
        AduBounds bounds;
        Decoded d = DecodeRtuOwn(rest, context, bounds);
        // Without a CRC another slave's answer cannot be told from noise.
        bool skipped = false, begun = false;
        if (d.kind != Decoded::Complete && context.checksum) {
            const size_t ownAt = std::min(bounds.addressAt, rest.size());
            for (size_t p = 0; p < ownAt && !skipped; ++p) {
                uint16_t slave = 0;
                size_t length = 0;
                const Foreign f = ForeignAnswer(rest.subspan(p), context, slave, length);
                // Only an answer begun before the address found may hold it.
                begun = begun || (f == Foreign::Begun && bounds.addressAt != SIZE_MAX);
                if (f != Foreign::Whole) continue;
                ++foreignAnswers;
                foreignSlave = slave;
                foreignLength = uint16_t(length);
                base += p + length;
                skipped = true;
            }
        }
        if (skipped) continue;
        // One byte at a time until the answer begun ends or proves none.
        if (begun && d.kind == Decoded::Bad) d = More(1, true);
        if (begun && d.need > 1) d.need = 1;
        d.foreignAnswers = foreignAnswers;
        d.foreignSlave = foreignSlave;
        d.foreignLength = foreignLength;
        if (foreignAnswers) d.foreignEnd = base;
        return d;
    }
}

// ---- ASCII

uint8_t AsciiCodec::HexDigitValue(uint8_t c)
{
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    // Outside the digit values 0 to 15, so it can mark a character that is no hex digit.
    return 255;
}

bool AsciiCodec::HexPair(uint8_t c1, uint8_t c2, uint8_t *out)
{
    // Tested before the digits, since CR and LF are no hex digits and would be refused below.
    if (c1 == '\r' && c2 == '\n') {
        *out = kEndOfFrame;
        return true;
    }
    uint8_t high = HexDigitValue(c1);
    uint8_t low = HexDigitValue(c2);
    if (high == 255 || low == 255) return false;
    *out = uint8_t(high * 16 + low);
    return true;
}

// The negated sum of the bytes, modulo 256: 01 03 gives 0xFC. The start is a plain sum of earlier
// bytes, not an earlier LRC.
uint8_t AsciiCodec::LRC(const uint8_t *bytes, size_t count, uint8_t start)
{
    uint8_t sum = start;
    for (size_t i = 0; i < count; i++) sum = uint8_t(sum + bytes[i]);
    return uint8_t(0 - sum);
}

HRESULT32 AsciiCodec::Encode(const CBuffer &addressAndPdu, bool checksum, CBuffer &frame)
{
    // Built apart from the frame, so running out of memory while forming the text leaves the frame
    // as it was. The error flag gathers failures of the appends and is tested once.
    CBuffer text;
    text.Append(':');
    for (size_t i = 0; i < addressAndPdu.GetSize(); i++) {
        text.Append(uint8_t(kHexDigits[addressAndPdu[i] >> 4]));
        text.Append(uint8_t(kHexDigits[addressAndPdu[i] & 15]));
    }
    if (checksum) {
        uint8_t l = LRC(addressAndPdu.Data(), addressAndPdu.GetSize(), 0);
        text.Append(uint8_t(kHexDigits[l >> 4]));
        text.Append(uint8_t(kHexDigits[l & 15]));
    }
    text.Append('\r');
    text.Append('\n');
    if (text.GetErrorFlag()) return E_OUTOFMEMORY;
    return frame.Append(text.Data(), text.GetSize());
}

// Up to 50 characters before the colon, then pairs of characters, each one
// byte of the address, the PDU, the LRC and the ending.
Decoded AsciiCodec::Decode(Bytes8 wire, const DecodeContext &context, CBuffer &binary)
{
    size_t colon = 0;
    while (colon < wire.size() && colon < kPrefixLimit && wire[colon] != ':') ++colon;
    // Comes before the test for more input: a colon at index 49 is still found, but after 50
    // characters without one the answer is refused rather than waited for.
    if (colon == kPrefixLimit) return Refuse(Decoded(), ProblemLine::NoPrefix, ModbusFailure::Framing);
    if (colon == wire.size()) return More(1, false);
    // The whole text is decoded anew on each call, so bytes from the previous try must go.
    binary.Clear();
    // An odd last character stays undecoded until its partner arrives.
    for (size_t i = colon + 1; i + 1 < wire.size(); i += 2) {
        uint8_t b;
        if (!HexPair(wire[i], wire[i + 1], &b)) return Refuse(ProblemLine::HexCharacter, ModbusFailure::Framing);
        binary.Append(b);
    }
    if (binary.GetErrorFlag()) return Refuse(ProblemLine::None, ModbusFailure::Framing);
    const Bytes8 b(binary.Data(), binary.GetSize());
    AduBounds bounds;
    // The data of the result points into binary, not into wire, so the caller must keep binary as
    // long as it uses the result.
    Decoded d = DecodeAduBounds(b, context, false, bounds);
    // Needs are counted in wire characters here, and one more byte takes two of them.
    if (d.kind == Decoded::NeedMore) return More(2, true);
    if (d.kind != Decoded::Complete || !context.checksum) return d;
    if (b.size() < bounds.end + 2) return More(2, true);
    const uint8_t lrc = b[bounds.end], end = b[bounds.end + 1];
    // A wrong ending is a warning alone; the frame is still judged by its LRC.
    if (end != kEndOfFrame) d.warning = {ProblemLine::InvalidTermination, ModbusFailure::None, end};
    uint8_t address[3];
    const size_t n = EncodeAddress(d.slave, context.cms, address);
    // Negating the LRC gives back the plain sum that LRC expects as its start: address 1 has LRC
    // 0xFF, which becomes 1 again.
    const uint8_t addressSum = uint8_t(0 - LRC(address, n, 0));
    if (context.checkChecksum && lrc != LRC(b.data() + bounds.functionAt, bounds.end - bounds.functionAt, addressSum)) {
        d.kind = Decoded::Bad;
        d.problem = {ProblemLine::Lrc, ModbusFailure::Lrc};
    }
    return d;
}

// ---- TCP

HRESULT32 TcpCodec::Encode(uint16_t transactionId, const CBuffer &body, CBuffer &frame)
{
    // The header and the body in one piece of the frame.
    uint8_t *out = nullptr;
    HRESULT32 s = frame.GrowAlloc(kHeaderSize + body.GetSize(), &out);
    if (Failed(s)) return s;
    const uint8_t header[kHeaderSize] = {uint8_t(transactionId >> 8),  uint8_t(transactionId), 0, 0,
                                         uint8_t(body.GetSize() >> 8), uint8_t(body.GetSize())};
    std::memcpy(out, header, kHeaderSize);
    if (body.GetSize()) std::memcpy(out + kHeaderSize, body.Data(), body.GetSize());
    return S_OK;
}

// A header with the protocol identifier of the request, a length an answer
// can have and another transaction identifier is another transaction's
// answer; any other header but the request's own is no answer at all.
Decoded TcpCodec::Decode(Bytes8 wire, const DecodeContext &context)
{
    Decoded d;
    if (wire.size() < kHeaderSize) {
        FreshNeedMore(d, uint32_t(kHeaderSize - wire.size()), false);
        return d;
    }
    const Bytes8 sent = context.sentHeader;
    const bool header = sent.size() >= 4;
    if (header && (wire[0] != sent[0] || wire[1] != sent[1]) && wire[2] == sent[2] && wire[3] == sent[3]) {
        const unsigned length = wire[4] * 256u + wire[5];
        if (length >= 2 && length <= kMaxAnswerLength) {
            d.kind = Decoded::Stray;
            d.strayId = uint16_t(wire[0] * 256 + wire[1]);
            d.strayLength = uint16_t(length);
            return d;
        }
    }
    if (!header || std::memcmp(wire.data(), sent.data(), 4) != 0) {
        d.kind = Decoded::Bad;
        d.problem = {ProblemLine::InconsistentHeader, ModbusFailure::Framing};
        return d;
    }
    DecodeMatchedInto(wire, context, d);
    return d;
}

Decoded TcpCodec::DecodeMatched(Bytes8 answer, const DecodeContext &context)
{
    Decoded d;
    DecodeMatchedInto(answer, context, d);
    return d;
}

void TcpCodec::DecodeMatchedInto(Bytes8 answer, const DecodeContext &context, Decoded &d)
{
    if (answer.size() < kHeaderSize) return FreshNeedMore(d, uint32_t(kHeaderSize - answer.size()), false);
    AduBounds bounds;
    DecodeAduBoundsInto(answer.subspan(kHeaderSize), context, false, bounds, d);
    const unsigned length = answer[4] * 256u + answer[5];
    if (d.kind == Decoded::NeedMore) {
        // What the header says the frame holds may come at once, if at hand.
        const size_t end = kHeaderSize + std::min(length, kMaxAnswerLength);
        if (end > answer.size() && end - answer.size() > d.need) d.most = uint32_t(end - answer.size());
    }
    if (d.kind != Decoded::Complete) return;
    uint8_t encoded[3];
    const unsigned received = unsigned(EncodeAddress(d.slave, context.cms, encoded) + bounds.end - bounds.functionAt);
    if (length != received) {
        d.kind = Decoded::Bad;
        d.problem = {ProblemLine::TcpSize, ModbusFailure::Framing, length, received};
    }
}
