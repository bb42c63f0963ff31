// The byte-exact answer tables: each answer as the slave sends it, with the
// status, failure, data and log line a read of the request gets. The layer's
// exchange tests and the codec tests read the same rows.
#pragma once

#include <string>
#include <vector>

#include "LayerHarness.h"

// a is taken by value, so a shared constant such as kNoise499 stays unchanged.
inline Bytes Concat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Rows are filled by position, so a new field belongs at the end with a default, as older and cms
// are; elsewhere it would shift the values of the existing rows.
struct RtuReadCase {
    const char *name;
    ModbusRequest request;
    // Complete frame as it comes off the line, noise and checksum included; empty stands for a
    // slave that stays silent.
    Bytes answer;
    std::string sent; // empty: not checked
    HRESULT32 status;
    // Tells apart failures that share the status E_FAIL, so a row fails if the layer gives up for
    // a reason other than the expected one.
    ModbusFailure failure;
    // Spaced hex of the data field alone, without byte count or checksum; empty in the rows that
    // fail.
    std::string data;
    std::string logLine; // empty: no line at all
    // With 1 the address sent is one less than the one requested: start 1 goes out as 00 00, and
    // start 0 wraps round to FF FF.
    int32_t older = 0;
    // With 1 slave 300, which is 012C hex, is sent as FF 01 2C, and the answer carries the same
    // prefix. Without it only the low byte 2C is sent.
    int32_t cms = 0;
};

// GoogleTest finds this overload by the argument type and prints the name of a failing row instead
// of a dump of its bytes.
inline void PrintTo(const RtuReadCase &c, std::ostream *os) { *os << c.name; }

// One byte past the limit: the layer still finds the address after 499 bytes of noise and gives up
// at 500. The filler 00 differs from the slave address 1 of these rows, so it cannot pass for the
// start of an answer.
inline const Bytes kNoise500(500, 0x00);
inline const Bytes kNoise499(499, 0x00);

// Builds the rows afresh on each call. Most answers get a valid checksum from WithCRC, so that a
// row fails for its own reason and not for a CRC; CrcError spells out its bytes because its
// checksum must be wrong.
inline std::vector<RtuReadCase> RtuReadCases()
{
    // Some numbers explained: CrcError ends in 39 9C where 39 9B is right, and the log shows the
    // right one as 399B hex, 14747. Ten coils need 2 bytes, so a count of 3 is refused. A file
    // answer has two lengths: in 06 05 06 00 0A 00 0B the outer 6 covers the inner length byte and
    // the 5 bytes after it, which are the type 06 and 4 bytes of data. An outer 7 therefore
    // disagrees, and an inner 3 leaves 2 bytes of data where two registers need 4.
    return {
        RtuReadCase{"OneHoldingRegister", Request(1, 3, 0, 1), WithCRC("01 03 02 00 2A"), "01 03 00 00 00 01 84 0A",
                    S_OK, ModbusFailure::None, "00 2A", ""},
        RtuReadCase{"ThreeRegistersOfSlave17", Request(0x11, 3, 0x6B, 3), WithCRC("11 03 06 00 01 00 02 00 03"),
                    "11 03 00 6B 00 03 76 87", S_OK, ModbusFailure::None, "00 01 00 02 00 03", ""},
        RtuReadCase{"OlderAddressingOneIsZero", Request(1, 3, 1, 1), WithCRC("01 03 02 00 2A"),
                    "01 03 00 00 00 01 84 0A", S_OK, ModbusFailure::None, "00 2A", "", 1},
        RtuReadCase{"OlderAddressingZeroIsFFFF", Request(1, 3, 0, 1), WithCRC("01 03 02 00 2A"),
                    HexOf(WithCRC("01 03 FF FF 00 01")), S_OK, ModbusFailure::None, "00 2A", "", 1},
        RtuReadCase{"CmsAddressingSlave300", Request(300, 3, 0, 1), WithCRC("FF 01 2C 03 02 00 2A"),
                    HexOf(WithCRC("FF 01 2C 03 00 00 00 01")), S_OK, ModbusFailure::None, "00 2A", "", 0, 1},
        RtuReadCase{"Slave300WithoutCmsIsOneByte",
                    Request(300, 3, 0, 1),
                    {},
                    HexOf(WithCRC("2C 03 00 00 00 01")),
                    E_FAIL,
                    ModbusFailure::TimeOut,
                    "",
                    ""},
        RtuReadCase{"NoiseBeforeTheAnswer", Request(1, 3, 0, 1), Concat(FromHex("00 07"), WithCRC("01 03 02 00 2A")),
                    "", S_OK, ModbusFailure::None, "00 2A", ""},
        RtuReadCase{"AddressAfter499NoiseBytes", Request(1, 3, 0, 1), Concat(kNoise499, WithCRC("01 03 02 00 2A")), "",
                    S_OK, ModbusFailure::None, "00 2A", ""},
        RtuReadCase{"FiveHundredNoiseBytes", Request(1, 3, 0, 1), Concat(kNoise500, WithCRC("01 03 02 00 2A")), "",
                    E_FAIL, ModbusFailure::WrongSlave, "",
                    "ERROR: slave address not received after 499 retries - possibly receiving noise!"},
        RtuReadCase{"CrcError", Request(1, 3, 0, 1), FromHex("01 03 02 00 2A 39 9C"), "", E_FAIL, ModbusFailure::Crc,
                    "", "IOReceiveBuffer error: checksum error(14747)!"},
        RtuReadCase{"Function63", Request(1, MB_FUNC65_3, 0, 4), WithCRC("01 41 03 08 01 02 03 04 05 06 07 08"),
                    HexOf(WithCRC("01 41 03 00 00 00 04")), S_OK, ModbusFailure::None, "01 02 03 04 05 06 07 08", ""},
        RtuReadCase{"FrameOrderReversesData", Request(1, 3, 0, 2, 1), WithCRC("01 03 04 12 34 56 78"), "", S_OK,
                    ModbusFailure::None, "78 56 34 12", ""},
        RtuReadCase{"ReadTenCoils", Request(1, 1, 19, 10), WithCRC("01 01 02 CD 01"),
                    HexOf(WithCRC("01 01 00 13 00 0A")), S_OK, ModbusFailure::None, "CD 01", ""},
        RtuReadCase{"CoilByteCountTooLarge", Request(1, 1, 19, 10), WithCRC("01 01 03 CD 01 00"), "", E_FAIL,
                    ModbusFailure::ByteCount, "", "ERROR: invalid byte count received (expected=2, received=3)"},
        RtuReadCase{"ByteCountZero", Request(1, 3, 0, 1), WithCRC("01 03 00"), "", E_FAIL, ModbusFailure::ByteCount, "",
                    "ERROR: byte count = 0! Received PDU has no data field!"},
        RtuReadCase{"AnswerToAnotherFunction", Request(1, 3, 0, 1), WithCRC("01 04 02 00 2A"), "", E_FAIL,
                    ModbusFailure::WrongFunction, "", "ERROR: expected function 3, received function 4!"},
        RtuReadCase{"UnsupportedFunctionInAnswer", Request(1, 3, 0, 1), WithCRC("01 08 00 00"), "", E_FAIL,
                    ModbusFailure::WrongFunction, "", "IOReceiveBuffer ERROR: function not supported (func = 08h)"},
        RtuReadCase{"TruncatedAnswer", Request(1, 3, 0, 2), FromHex("01 03 04 00 2A"), "", E_FAIL,
                    ModbusFailure::TimeOut, "", ""},
        RtuReadCase{"FileRecord", Request(1, MB_READ_FILE_RECORD, 1, 2, 0, 4), WithCRC("01 14 06 05 06 00 0A 00 0B"),
                    HexOf(WithCRC("01 14 07 06 00 04 00 01 00 02")), S_OK, ModbusFailure::None, "00 0A 00 0B", ""},
        RtuReadCase{"FileRecordLengthsDisagree", Request(1, MB_READ_FILE_RECORD, 1, 2, 0, 4),
                    WithCRC("01 14 07 05 06 00 0A 00 0B"), "", E_FAIL, ModbusFailure::ByteCount, "",
                    "GetPDUDataField ERROR: Resp length and file length do not match (7 \\ 5)!"},
        RtuReadCase{"FileRecordWithoutRecordBytes", Request(1, MB_READ_FILE_RECORD, 1, 2, 0, 4),
                    WithCRC("01 14 01 00 06"), "", E_FAIL, ModbusFailure::ByteCount, "",
                    "ERROR: byte count = 0! Received PDU has no data field!"},
        RtuReadCase{"FileRecordShortOfTheRequest", Request(1, MB_READ_FILE_RECORD, 1, 2, 0, 4),
                    WithCRC("01 14 04 03 06 00 0A"), "", E_FAIL, ModbusFailure::ByteCount, "",
                    "ERROR: invalid byte count received (expected=4, received=2)"},
        RtuReadCase{"ExceptionStatus", Request(1, MB_READ_EXCEPTION_STATUS, 0, 0), WithCRC("01 07 6D"),
                    HexOf(WithCRC("01 07")), S_OK, ModbusFailure::None, "6D", ""}};
}

// Row for the ASCII and TCP tables. Unlike RtuReadCase it has no column for the request as sent,
// so these tables check the receiving side only.
struct TextCase {
    const char *name;
    ModbusRequest request;
    // Literal characters in the ASCII table but spaced hex in the TCP table, so the reader of a
    // row must convert it to bytes according to the table it came from.
    std::string answer;
    HRESULT32 status;
    ModbusFailure failure;
    std::string data;
    std::string logLine; // empty: no line at all
};

inline void PrintTo(const TextCase &c, std::ostream *os) { *os << c.name; }

// Shared by most rows below. Its good answer is 01 03 02 00 2A, so a row differs from that in just
// the detail it is about.
inline const ModbusRequest kOneRegister = Request(1, 3, 0, 1);

// The LRC of the good answer is D0, because 01+03+02+2A is 30 hex and 30+D0 wraps to 0. LrcOneOff
// sends D1. Hex digits are accepted in either case, and up to 49 characters before the colon are
// skipped; the fiftieth makes the read fail.
inline std::vector<TextCase> AsciiReadCases()
{
    // The line ending has three outcomes: CR LF or the letters DA pass silently, 00 passes with a
    // warning while the status stays S_OK, and X1 fails as a framing error since X is no hex
    // digit. A frame that breaks off is a time-out without a log line.
    return {TextCase{"Answer", kOneRegister, ":010302002AD0\r\n", S_OK, ModbusFailure::None, "00 2A", ""},
            TextCase{"LowerCase", kOneRegister, ":010302002ad0\r\n", S_OK, ModbusFailure::None, "00 2A", ""},
            TextCase{"FortyNineGarbageCharacters", kOneRegister, std::string(49, '?') + ":010302002AD0\r\n", S_OK,
                     ModbusFailure::None, "00 2A", ""},
            TextCase{"FiftyGarbageCharacters", kOneRegister, std::string(50, '?') + ":010302002AD0\r\n", E_FAIL,
                     ModbusFailure::Framing, "", "IOReceiveBuffer error: failed to read prefix!"},
            TextCase{"EndingDA", kOneRegister, ":010302002AD0DA", S_OK, ModbusFailure::None, "00 2A", ""},
            TextCase{"Ending00", kOneRegister, ":010302002AD000", S_OK, ModbusFailure::None, "00 2A",
                     "Warning: invalid termination (00h)!"},
            TextCase{"EndingX1", kOneRegister, ":010302002AD0X1", E_FAIL, ModbusFailure::Framing, "",
                     "Hex2Byte ERROR: invalid character in ASCII mode"},
            TextCase{"NonHexInData", kOneRegister, ":0103020G2AD0\r\n", E_FAIL, ModbusFailure::Framing, "",
                     "Hex2Byte ERROR: invalid character in ASCII mode"},
            TextCase{"LrcOneOff", kOneRegister, ":010302002AD1\r\n", E_FAIL, ModbusFailure::Lrc, "",
                     "IOReceiveBuffer error: checksum error!"},
            TextCase{"Truncated", kOneRegister, ":0103020", E_FAIL, ModbusFailure::TimeOut, "", ""},
            TextCase{"ThreeRegistersOfSlave17", Request(0x11, 3, 0x6B, 3), AsciiFrame("110306000100020003"), S_OK,
                     ModbusFailure::None, "00 01 00 02 00 03", ""},
            TextCase{"StatusCommand", Request(1, MB_FUNC65_3, 0, 1), AsciiFrame("0141030200FF"), S_OK,
                     ModbusFailure::None, "00 FF", ""}};
}

// The good answers carry transaction 0000, so a row needs a layer that is waiting for that id, as
// the log line of UnknownTransaction shows.
inline std::vector<TextCase> TcpReadCases()
{
    // The length 5 counts unit, function, byte count and two data bytes. A foreign transaction is
    // dropped and the wait goes on, so that row ends in a time-out and not in a framing error. A
    // length of 6 contradicts the byte count and is a framing error, whereas ShortDataField has a
    // consistent header but one byte too few, and so times out.
    return {
        TextCase{"Answer", kOneRegister, "00 00 00 00 00 05 01 03 02 00 2A", S_OK, ModbusFailure::None, "00 2A", ""},
        TextCase{"UnknownTransaction", kOneRegister, "00 01 00 00 00 05 01 03 02 00 2A", E_FAIL, ModbusFailure::TimeOut,
                 "", "IOReceiveBuffer: unknown answer of transaction 0001h dropped (5 bytes), waiting for 0000h"},
        TextCase{"WrongProtocol", kOneRegister, "00 00 00 01 00 05 01 03 02 00 2A", E_FAIL, ModbusFailure::Framing, "",
                 "IOReceiveBuffer error: inconsistent Header or wrong transaction!"},
        TextCase{"LengthSixForFive", kOneRegister, "00 00 00 00 00 06 01 03 02 00 2A", E_FAIL, ModbusFailure::Framing,
                 "", "ERROR: invalid size on Modbus TCP header(size=6/received=5)!"},
        TextCase{"WrongUnit", kOneRegister, "00 00 00 00 00 05 02 03 02 00 2A", E_FAIL, ModbusFailure::WrongSlave, "",
                 "IOReceiveBuffer error: packet received from wrong byCpu (expected=01h, received=02)!"},
        TextCase{"HeaderOnly", kOneRegister, "00 00 00 00", E_FAIL, ModbusFailure::TimeOut, "", ""},
        TextCase{"ShortDataField", kOneRegister, "00 00 00 00 00 05 01 03 02 00", E_FAIL, ModbusFailure::TimeOut, "",
                 ""}};
}
