// The framings as codecs over bytes: a request's frame from its slave address
// and PDU, and an answer decoded from the bytes received so far, with no
// link, no IO driver and no clock. The layer's receive loop reads what a
// decode asks for until it says the answer is complete or bad.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ModbusFunctions.h"
#include "tessel.h"

// Why a transaction failed; None while it has not. The kinds are those a
// drvIO call reports beside its status.
using ModbusFailure = CallFailure;

using Bytes8 = std::span<const uint8_t>;

// A fault found in bytes and the line that tells it, written where the
// receive loop meets it (WriteLine); the numbers are the line's values.
enum class ProblemLine : uint8_t {
    None,
    NoSlaveAddress,       // tries
    FunctionNotSupported, // function
    ByteCountZero,
    FileLengths, // response length, file length
    StatusByteNotZero,
    ByteCount, // expected, received
    Echo,      // byte number, received, sent
    Crc,       // checksum of the frame received
    Lrc,
    InvalidTermination, // ending byte; a warning
    HexCharacter,
    NoPrefix, // a trace line
    InconsistentHeader,
    TcpSize,    // length of the header, bytes received
    AnswerEnds, // bytes of the answer
};

struct Problem {
    ProblemLine line = ProblemLine::None;
    ModbusFailure failure = ModbusFailure::None;
    unsigned a = 0, b = 0, c = 0;
    bool Found() const { return failure != ModbusFailure::None; }
};

// Writes the line of the problem, if it has one.
void WriteLine(const Problem &problem);

// What an answer is decoded against.
struct DecodeContext {
    uint16_t slave = 0; // the address expected
    bool cms = false;   // 0xFF, high, low for addresses of 255 and above
    bool checksum = true;
    bool checkChecksum = true;
    // TCP framing: the header of the request sent (shorter than 4 bytes when there is none).
    Bytes8 sentHeader;
};

struct Decoded {
    enum Kind : uint8_t { NeedMore, Complete, Bad, Stray };
    Kind kind = NeedMore;
    // NeedMore: the bytes to read next, with one read; and how many of the
    // bytes at hand may come with them, not past the frame (0: need only).
    uint32_t need = 0;
    uint32_t most = 0;
    // Past the framing's prefix or header: a read that fails now fails inside the frame.
    bool inFrame = false;
    // The PDU as read (Complete, and Bad for a fault found after it).
    bool pduRead = false;
    uint16_t slave = 0;
    uint8_t function = 0; // internal code, exception bit removed
    bool exception = false;
    uint8_t exceptionCode = 0;
    // The data field, within the decoded bytes; present also when a check
    // of its own bytes failed after it was read.
    bool hasData = false;
    Bytes8 data;
    Problem warning; // a line that fails nothing
    Problem problem; // Bad
    // Stray (TCP framing): the header is that of another transaction's
    // answer, whose body of strayLength bytes follows.
    uint16_t strayId = 0;
    uint16_t strayLength = 0;
    // RTU framing: whole answers of other slaves (address, PDU and a good
    // CRC) that the hunt for the address expected skipped, and the last of
    // them: its slave, its length and where it ends in the bytes received.
    uint16_t foreignAnswers = 0;
    uint16_t foreignSlave = 0;
    uint16_t foreignLength = 0;
    size_t foreignEnd = 0;
};

// The address and the PDU in decoded bytes, the address first: the common
// reception of every framing. Hunting skips the addresses of other slaves.
Decoded DecodeAdu(Bytes8 bytes, const DecodeContext &context, bool hunting = false);
// The address as it goes into the frame that carries it.
size_t EncodeAddress(uint16_t address, bool cms, uint8_t out[3]);

struct RtuCodec {
    static HRESULT32 Encode(const CBuffer &addressAndPdu, bool checksum, CBuffer &frame);
    // Hunts for the address expected; a whole answer of another slave on the
    // way is skipped whole and counted (foreignAnswers).
    static Decoded Decode(Bytes8 wire, const DecodeContext &context);
    static uint16_t CRC16(const uint8_t *bytes, size_t count, uint16_t start);
};

struct AsciiCodec {
    static HRESULT32 Encode(const CBuffer &addressAndPdu, bool checksum, CBuffer &frame);
    // The decoded bytes go to binary, which data then points into.
    static Decoded Decode(Bytes8 wire, const DecodeContext &context, CBuffer &binary);
    // Two characters as one byte; CR LF is 0xDA. False for other characters.
    static bool HexPair(uint8_t c1, uint8_t c2, uint8_t *out);
    static uint8_t HexDigitValue(uint8_t c);
    static uint8_t LRC(const uint8_t *bytes, size_t count, uint8_t start);
};

struct TcpCodec {
    static constexpr size_t kHeaderSize = 6;
    // Unit identifier (three bytes with CMS addressing) and the largest PDU.
    static constexpr unsigned kMaxAnswerLength = 3 + 253;
    static HRESULT32 Encode(uint16_t transactionId, const CBuffer &addressAndPdu, CBuffer &frame);
    static Decoded Decode(Bytes8 wire, const DecodeContext &context);
    // An answer whose header was matched to its request already, whole.
    static Decoded DecodeMatched(Bytes8 answer, const DecodeContext &context);
    // The same into d, fresh on entry.
    static void DecodeMatchedInto(Bytes8 answer, const DecodeContext &context, Decoded &d);
};
