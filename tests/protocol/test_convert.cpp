#include <cmath>
#include <cstdio>
#include <cstring>

#include "LayerHarness.h"
#include "ModbusConvert.h"

namespace {

// The values are bits, so BOTH is READ | WRITE and a test picks its rows with a mask.
enum Direction { READ = 1, WRITE = 2, BOTH = 3 };

// One row serves both directions: on a read, wire is the input and elements the expected result;
// on a write, elements are the input and wire the expected output. Status and log line hold for
// whichever direction runs, so a conversion that behaves differently when read and written needs
// two rows.
struct ConvCase {
    const char *name;
    // The type picks the encoding and the size gives the bytes of one element; rows of bits have
    // size 0. Type 0 is not symmetric: a read unpacks bits from the lowest up, so 05 gives 1, 0,
    // 1, while a write turns the first element alone into FF 00 or 00 00. Packed bits are written
    // with type 14, where 1, 0, 1, 1, 0, 0, 0, 0, 1, 1 becomes 0D 03.
    uint32_t type, size;
    uint16_t count;
    // Each order, when 1, swaps neighbours of its own unit. The bytes 12 34 56 78 read as
    // 0x12345678 with all orders 0, as 0x34127856 with the byte order set, as 0x56781234 with the
    // word order set and as 0x78563412 with both. The double word order swaps the halves of an
    // 8-byte element, so it changes nothing for a 4-byte integer.
    uint32_t byteOrder, wordOrder, dwordOrder;
    // Selects one bit of the element, counted from 1, with 0 for the whole value. Bit 3 of 00 04
    // gives 1 and of 00 03 gives 0. It applies after the orders, and a bit past the width, such as
    // 17 of a 16-bit element, reads as 0. It is used for reads only; the write test passes 0.
    uint16_t bit;
    // Hex text. On a write it is compared even when the call fails, so it also states which bytes
    // were already put out by then.
    std::string wire;
    std::vector<std::string> elements; // "TYPE:value" as read; the values written
    int direction;
    HRESULT32 status = S_OK;
    std::string logLine = ""; // empty: no line at all
};

// GoogleTest finds this overload by the argument's type and prints the row's name; without it a
// failing row would be shown as a dump of the object's bytes.
void PrintTo(const ConvCase &c, std::ostream *os) { *os << c.name; }

// Turns one element into the "TYPE:value" text of the table, so a comparison catches a wrong
// stored type as well as a wrong value. An element without a value comes out as "NULL:", since no
// branch fills the text.
std::string Render(HVALUE v, uint32_t i)
{
    // Indexed by the type code, so the order of the names must follow the HV_ codes from 0 to 9;
    // any higher code is shown as its number.
    static const char *names[] = {"NULL", "I8", "U8", "I16", "U16", "I32", "U32", "R32", "R64", "STR"};
    uint8_t type = hvGetAtType(v, i);
    std::string out = type < 10 ? names[type] : std::to_string(type);
    char text[300] = {};
    if (type == HV_I8 || type == HV_I16 || type == HV_I32) {
        int32_t x = 0;
        hvGetAtI32(v, i, &x);
        std::snprintf(text, sizeof text, "%d", x);
    } else if (type == HV_U8 || type == HV_U16 || type == HV_U32) {
        uint32_t x = 0;
        hvGetAtU32(v, i, &x);
        std::snprintf(text, sizeof text, "%u", x);
    } else if (type == HV_R32) {
        float x = 0;
        hvGetAtR32(v, i, &x);
        // Nine digits for a float, and seventeen for a double below, are enough to tell any two
        // different finite values apart, while 1 still prints as plain "1".
        std::snprintf(text, sizeof text, "%.9g", double(x));
    } else if (type == HV_R64) {
        double x = 0;
        hvGetAtR64(v, i, &x);
        std::snprintf(text, sizeof text, "%.17g", x);
    } else if (type == HV_STR) {
        hvGetAtSTR(v, i, text, sizeof text);
    }
    return out + ":" + text;
}

// Carries a row over into the request description that the conversions take. The bit selector is
// not part of it and goes to GetValue as an argument of its own.
ModbusRequestInfo Info(const ConvCase &c)
{
    ModbusRequestInfo info;
    info.byDataType = c.type;
    info.byDataTypeSize = c.size;
    info.wElementCount = c.count;
    info.dwByteOrder = c.byteOrder;
    info.dwWordOrder = c.wordOrder;
    info.dwDWordOrder = c.dwordOrder;
    return info;
}

// GoogleTest makes a new fixture for each test, so the capture starts before the test body and
// holds no lines of an earlier row.
class Conversion : public ::testing::TestWithParam<ConvCase> {
protected:
    // Without an expected line nothing at all may be logged; with one, it only has to be among the
    // lines. The text after << is evaluated only on failure, so front() is not called on an empty
    // list.
    void ExpectLog()
    {
        const ConvCase &c = GetParam();
        if (c.logLine.empty())
            EXPECT_TRUE(log.Lines().empty()) << log.Lines().front();
        else
            EXPECT_TRUE(log.HasLine(c.logLine)) << (log.Lines().empty() ? "no line" : log.Lines().front());
    }
    LogCapture log;
};

TEST_P(Conversion, ReadAndWrite)
{
    const ConvCase &c = GetParam();
    if (c.direction & READ) {
        SCOPED_TRACE("GetValue");
        HVALUE value = hvCreate();
        // GetValue fills an array that already has its shape, so the caller gives it one element
        // per count first. GetNewValue, tested further down, does the shaping itself.
        ASSERT_TRUE(hvDim(value, HV_ARRAY | HV_HVAL, c.count));
        Bytes wire = FromHex(c.wire);
        CBuffer data;
        data.Append(wire.data(), wire.size());
        EXPECT_EQ(GetValue(Info(c), data, value, c.bit), c.status);
        // Elements are compared on success only; rows that fail list none.
        if (c.status == S_OK) {
            for (uint32_t i = 0; i < c.elements.size(); i++) EXPECT_EQ(Render(value, i), c.elements[i]) << i;
        }
        ExpectLog();
        hvRelease(value);
        // The write below is judged by its own lines, so those of the read must be gone.
        log.Clear();
    }
    if (c.direction & WRITE) {
        SCOPED_TRACE("SetData");
        HVALUE value = hvCreate();
        ASSERT_TRUE(hvDim(value, HV_ARRAY | HV_HVAL, uint32_t(c.elements.size())));
        for (uint32_t i = 0; i < c.elements.size(); i++) {
            const std::string &e = c.elements[i];
            std::string text = e.substr(e.find(':') + 1);
            // Only the STR tag matters here. Any other tag is dropped and the number goes in as a
            // double, so "U32:305419896" is stored as R64 and SetData has to convert it. A double
            // holds every 32-bit integer exactly, so no digit is lost on the way.
            if (e.rfind("STR:", 0) == 0)
                hvSetAtSTR(value, i, text.c_str());
            else
                hvSetAtR64(value, i, std::stod(text));
        }
        CBuffer data;
        EXPECT_EQ(SetData(Info(c), value, data, 0), c.status);
        // This check does not depend on the status. With 9999 and 10000 as BCD words, the call
        // fails at the second element, yet the bytes 99 99 of the first must be there.
        EXPECT_EQ(HexOf(Bytes(data.Data(), data.Data() + data.GetSize())), HexOf(FromHex(c.wire)));
        ExpectLog();
        hvRelease(value);
    }
}

// Type and text of every element, the value's own type and size first.
std::string Contents(HVALUE v, uint32_t count)
{
    // Type and array size come first so that two values with equal elements but a different shape
    // do not compare equal.
    std::string s = std::to_string(hvGetType(v)) + "[" + std::to_string(hvGetArraySize(v)) + "]";
    for (uint32_t i = 0; i < count; i++) s += " " + Render(v, i);
    return s;
}

// GetNewValue gives what shaping the value and then GetValue give, from a
// fresh value and from one that holds an earlier answer of another shape or
// of the same shape: status, elements and log lines.
TEST_P(Conversion, NewValueIsTheValueShapedThenConverted)
{
    const ConvCase &c = GetParam();
    if (!(c.direction & READ)) return; // the case is a write's
    Bytes wire = FromHex(c.wire);
    CBuffer data;
    data.Append(wire.data(), wire.size());
    enum Start { kFresh, kOtherShape, kSameShape };
    // Each starting state gets a fresh pair of values: shaped takes the known route and made goes
    // through GetNewValue. The two old contents show whether GetNewValue replaces what it finds.
    for (Start start : {kFresh, kOtherShape, kSameShape}) {
        SCOPED_TRACE(start);
        HVALUE shaped = hvCreate(), made = hvCreate();
        if (start == kOtherShape) {
            ASSERT_TRUE(hvSetSTR(made, "earlier"));
        }
        // The shape already fits here, so a conversion that merely kept the array would leave
        // "earlier" in elements it did not reach. The comparison of contents would show that
        // against the newly shaped value.
        if (start == kSameShape) {
            ASSERT_TRUE(hvDim(made, HV_ARRAY | HV_HVAL, c.count));
            for (uint32_t i = 0; i < c.count; i++) ASSERT_TRUE(hvSetAtSTR(made, i, "earlier"));
        }
        ASSERT_TRUE(hvDim(shaped, HV_ARRAY | HV_HVAL, c.count));
        const HRESULT32 status = GetValue(Info(c), data, shaped, c.bit);
        // This has to be a copy taken before the log is cleared, because the lines of GetNewValue
        // are compared with it afterwards.
        const std::vector<std::string> lines = log.Lines();
        log.Clear();
        // The status is compared with that of GetValue, not with the row's; the test above ties
        // GetValue itself to the row. Rows that fail are therefore covered too, including the
        // elements left behind by a failed conversion.
        EXPECT_EQ(GetNewValue(Info(c), data, made, c.bit), status);
        EXPECT_EQ(Contents(made, c.count), Contents(shaped, c.count));
        EXPECT_EQ(log.Lines(), lines);
        log.Clear();
        hvRelease(shaped);
        hvRelease(made);
    }
}

// One character more than the 255 that a text element may have, so it is the shortest text to be
// refused.
const std::string kLongText(256, 'x');

INSTANTIATE_TEST_SUITE_P(
    Types, Conversion,
    ::testing::Values(
        ConvCase{"U32Orders00", 7, 4, 1, 0, 0, 0, 0, "12 34 56 78", {"U32:305419896"}, BOTH},
        ConvCase{"U32Orders10", 7, 4, 1, 1, 0, 0, 0, "12 34 56 78", {"U32:873625686"}, BOTH},
        ConvCase{"U32Orders01", 7, 4, 1, 0, 1, 0, 0, "12 34 56 78", {"U32:1450709556"}, BOTH},
        ConvCase{"U32Orders11", 7, 4, 1, 1, 1, 0, 0, "12 34 56 78", {"U32:2018915346"}, BOTH},
        ConvCase{"U32IgnoresDWordOrder", 7, 4, 1, 0, 0, 1, 0, "12 34 56 78", {"U32:305419896"}, BOTH},
        ConvCase{"I32", 5, 4, 2, 0, 0, 0, 0, "FF FF FF FE 00 00 00 07", {"I32:-2", "I32:7"}, BOTH},
        ConvCase{"I16ByteOrder", 4, 2, 2, 1, 0, 0, 0, "FE FF 34 12", {"I16:-2", "I16:4660"}, BOTH},
        ConvCase{"U16", 6, 2, 1, 0, 1, 1, 0, "AB CD", {"U16:43981"}, BOTH},
        ConvCase{"Bytes", 1, 1, 3, 0, 0, 0, 0, "FF 7F 80", {"I8:-1", "I8:127", "I8:-128"}, BOTH},
        ConvCase{"UnsignedBytes", 2, 1, 2, 1, 1, 1, 0, "FF 01", {"U8:255", "U8:1"}, BOTH},
        ConvCase{"SignedBytesType3", 3, 1, 1, 0, 0, 0, 0, "80", {"I8:-128"}, BOTH},
        ConvCase{"FloatOne", 8, 4, 1, 0, 0, 0, 0, "3F 80 00 00", {"R32:1"}, BOTH},
        ConvCase{"FloatOneWordOrder", 8, 4, 1, 0, 1, 0, 0, "00 00 3F 80", {"R32:1"}, BOTH},
        ConvCase{"FloatNegativeZero", 8, 4, 1, 0, 0, 0, 0, "80 00 00 00", {"R32:-0"}, BOTH},
        ConvCase{"FloatDenormal",
                 8,
                 4,
                 2,
                 0,
                 0,
                 0,
                 0,
                 "00 00 00 01 3F 80 00 00",
                 {"R32:0", "R32:1"},
                 READ,
                 S_OK,
                 "Warning: denormalized float number! Returning zero."},
        ConvCase{"FloatInf", 8, 4, 1, 0, 0, 0, 0, "7F 80 00 00", {}, READ, E_FAIL, "ERROR: received INF number!"},
        ConvCase{"FloatNaN",
                 8,
                 4,
                 1,
                 0,
                 0,
                 0,
                 0,
                 "7F C0 00 00",
                 {},
                 READ,
                 E_FAIL,
                 "ERROR: received NaN (not a number) value!"},
        ConvCase{"DoubleOne", 10, 8, 1, 0, 0, 0, 0, "3F F0 00 00 00 00 00 00", {"R64:1"}, BOTH},
        ConvCase{"DoubleDWordOrder", 10, 8, 1, 0, 0, 1, 0, "00 00 00 00 3F F0 00 00", {"R64:1"}, BOTH},
        ConvCase{"DoubleAllOrders", 10, 8, 1, 1, 1, 1, 0, "00 00 00 00 00 00 F0 3F", {"R64:1"}, BOTH},
        ConvCase{"Bits", 0, 0, 3, 0, 0, 0, 0, "05", {"R64:1", "R64:0", "R64:1"}, READ},
        ConvCase{"BitsAcrossBytes",
                 0,
                 0,
                 10,
                 0,
                 0,
                 0,
                 0,
                 "00 02",
                 {"R64:0", "R64:0", "R64:0", "R64:0", "R64:0", "R64:0", "R64:0", "R64:0", "R64:0", "R64:1"},
                 READ},
        ConvCase{"SingleCoilOn", 0, 0, 3, 0, 0, 0, 0, "FF 00", {"R64:1", "R64:0", "R64:0"}, WRITE},
        ConvCase{"SingleCoilOff", 0, 0, 3, 0, 0, 0, 0, "00 00", {"R64:0", "R64:1", "R64:1"}, WRITE},
        ConvCase{"PackedCoils",
                 14,
                 0,
                 10,
                 0,
                 0,
                 0,
                 0,
                 "0D 03",
                 {"R64:1", "R64:0", "R64:1", "R64:1", "R64:0", "R64:0", "R64:0", "R64:0", "R64:1", "R64:1"},
                 WRITE},
        ConvCase{"PackedCoilsAreNotReadable",
                 14,
                 0,
                 1,
                 0,
                 0,
                 0,
                 0,
                 "01",
                 {},
                 READ,
                 E_UNEXPECTED,
                 "CModbusLayer::GetValue error: invalid data type(14)!"},
        ConvCase{"BcdWord", 12, 2, 1, 0, 0, 0, 0, "12 34", {"U16:1234"}, BOTH},
        ConvCase{"BcdWordByteOrder", 12, 2, 1, 1, 0, 0, 0, "34 12", {"U16:1234"}, BOTH},
        ConvCase{"BcdStopsAtNibbleA", 12, 2, 1, 0, 0, 0, 0, "12 A4", {"U16:12"}, READ},
        ConvCase{"BcdDWord", 12, 4, 1, 0, 1, 0, 0, "56 78 12 34", {"U32:12345678"}, BOTH},
        ConvCase{"BcdQWordRead", 12, 8, 1, 0, 0, 0, 0, "00 00 00 00 12 34 56 78", {"R64:12345678"}, READ},
        ConvCase{"BcdQWordWrite",
                 12,
                 8,
                 1,
                 0,
                 0,
                 0,
                 0,
                 "",
                 {"R64:1"},
                 WRITE,
                 E_UNEXPECTED,
                 "CModbusLayer::SetData error: invalid byDataTypeSize in type BCD (8)!"},
        ConvCase{"BcdReadSize3",
                 12,
                 3,
                 1,
                 0,
                 0,
                 0,
                 0,
                 "12 34 56",
                 {},
                 READ,
                 E_UNEXPECTED,
                 "CModbusLayer::GetValue error: invalid data type size for BCD (3)!"},
        ConvCase{"BcdWordTooManyDigits",
                 12,
                 2,
                 1,
                 0,
                 0,
                 0,
                 0,
                 "",
                 {"U16:12345"},
                 WRITE,
                 E_UNEXPECTED,
                 "HexWord error: invalid size(5)!"},
        ConvCase{"BcdDWordTooManyDigits",
                 12,
                 4,
                 1,
                 0,
                 0,
                 0,
                 0,
                 "",
                 {"U32:100000000"},
                 WRITE,
                 E_UNEXPECTED,
                 "HexDWord error: invalid size(9)!"},
        ConvCase{"BcdDWordSignBit",
                 12,
                 4,
                 1,
                 0,
                 0,
                 0,
                 0,
                 "",
                 {"U32:2147483648"},
                 WRITE,
                 E_UNEXPECTED,
                 "HexDWord error: invalid size(10)!"},
        // The largest that fit still go out; a later element too large ends the conversion.
        ConvCase{"BcdDWordLargest", 12, 4, 1, 0, 0, 0, 0, "99 99 99 99", {"U32:99999999"}, WRITE},
        ConvCase{"BcdWordSecondTooLarge",
                 12,
                 2,
                 2,
                 0,
                 0,
                 0,
                 0,
                 "99 99",
                 {"U16:9999", "U16:10000"},
                 WRITE,
                 E_UNEXPECTED,
                 "HexWord error: invalid size(5)!"},
        ConvCase{"ExpMantissa100", 9, 4, 1, 0, 0, 1, 0, "00 00 00 64", {"R64:100"}, BOTH},
        ConvCase{"ExpMantissaReadByteOrder", 9, 4, 1, 1, 0, 0, 0, "00 F8 80 01", {"R64:1.5"}, READ},
        ConvCase{"ExpMantissa1.5", 9, 4, 1, 1, 1, 1, 0, "F8 00 01 80", {"R64:1.5"}, WRITE},
        ConvCase{"ExpMantissaMinus2", 9, 4, 1, 0, 0, 0, 0, "00 FF FF FE", {"R64:-2"}, BOTH},
        ConvCase{"ExpMantissaMinusQuarter", 9, 4, 1, 0, 0, 0, 0, "F8 FF FF C0", {"R64:-0.25"}, BOTH},
        ConvCase{"ExpMantissaLarge", 9, 4, 1, 0, 0, 0, 0, "05 00 04 E2", {"R64:40000.5"}, WRITE},
        ConvCase{"ExpMantissaLargeReadBack", 9, 4, 1, 0, 0, 0, 0, "05 00 04 E2", {"R64:40000"}, READ},
        ConvCase{"TextPlain", 11, 4, 1, 0, 0, 0, 0, "41 42 43 44", {"STR:ABCD"}, BOTH},
        ConvCase{"TextByteOrder", 11, 4, 1, 1, 0, 0, 0, "42 41 44 43", {"STR:ABCD"}, BOTH},
        ConvCase{"TextWordOrder", 11, 4, 1, 0, 1, 0, 0, "43 44 41 42", {"STR:ABCD"}, BOTH},
        ConvCase{"TextDWordOrder", 11, 8, 1, 0, 0, 1, 0, "45 46 47 48 41 42 43 44", {"STR:ABCDEFGH"}, BOTH},
        ConvCase{"TextTwoElements", 11, 2, 2, 0, 0, 0, 0, "41 42 43 44", {"STR:AB", "STR:CD"}, BOTH},
        ConvCase{"TextOddSizePads", 11, 5, 1, 0, 0, 0, 0, "41 42 00 00 00 00", {"STR:AB"}, WRITE},
        ConvCase{"TextCutToSize", 11, 2, 1, 0, 0, 0, 0, "41 42", {"STR:ABCD"}, WRITE},
        // The whole field is swapped: the C goes out behind the zero that pads the text.
        ConvCase{"TextSwappedWithItsPadding", 11, 4, 1, 1, 0, 0, 0, "42 41 00 43", {"STR:ABC"}, WRITE},
        ConvCase{"TextReadSwappedWithItsPadding", 11, 4, 1, 1, 0, 0, 0, "42 41 00 43", {"STR:ABC"}, READ},
        ConvCase{"TextReadWordSwapped", 11, 4, 1, 0, 1, 0, 0, "00 00 51 00", {"STR:Q"}, READ},
        ConvCase{"TextReadZeroMovesInside", 11, 3, 1, 1, 0, 0, 0, "41 42 43", {"STR:BA"}, READ},
        ConvCase{"TextSizeBeyondBufferRead",
                 11,
                 256,
                 1,
                 0,
                 0,
                 0,
                 0,
                 "",
                 {},
                 READ,
                 E_UNEXPECTED,
                 "CModbusLayer::GetValue error: text size too large (256, at most 255)!"},
        ConvCase{"TextSizeBeyondBufferWrite",
                 11,
                 256,
                 1,
                 0,
                 0,
                 0,
                 0,
                 "",
                 {"STR:A"},
                 WRITE,
                 E_UNEXPECTED,
                 "CModbusLayer::SetData error: text size too large (256, at most 255)!"},
        ConvCase{"TextElementBeyondBuffer",
                 11,
                 4,
                 1,
                 0,
                 0,
                 0,
                 0,
                 "",
                 {"STR:" + kLongText},
                 WRITE,
                 E_UNEXPECTED,
                 "CModbusLayer::SetData error: text element too long (256 characters, at most 255)!"},
        ConvCase{"BitSelectorSet", 6, 2, 1, 0, 0, 0, 3, "00 04", {"U16:1"}, READ},
        ConvCase{"BitSelectorClear", 6, 2, 1, 0, 0, 0, 3, "00 03", {"U16:0"}, READ},
        ConvCase{"BitSelectorAfterOrders", 7, 4, 1, 1, 1, 0, 32, "00 00 00 80", {"U32:1"}, READ},
        ConvCase{"BitSelectorPastWidth", 4, 2, 1, 0, 0, 0, 17, "FF FF", {"I16:0"}, READ},
        ConvCase{"InvalidTypeRead",
                 13,
                 0,
                 1,
                 0,
                 0,
                 0,
                 0,
                 "00",
                 {},
                 READ,
                 E_UNEXPECTED,
                 "CModbusLayer::GetValue error: invalid data type(13)!"},
        ConvCase{"InvalidTypeWrite",
                 13,
                 0,
                 1,
                 0,
                 0,
                 0,
                 0,
                 "",
                 {"R64:1"},
                 WRITE,
                 E_UNEXPECTED,
                 "CModbusLayer::SetData error: invalid byDataType(13)!"},
        ConvCase{"ShortRegisters",
                 7,
                 4,
                 2,
                 0,
                 0,
                 0,
                 0,
                 "12 34 56 78",
                 {},
                 READ,
                 E_FAIL,
                 "CModbusLayer::GetValue error: data field too short (4 bytes, 8 needed)!"},
        ConvCase{"ShortBits",
                 0,
                 0,
                 9,
                 0,
                 0,
                 0,
                 0,
                 "FF",
                 {},
                 READ,
                 E_FAIL,
                 "CModbusLayer::GetValue error: data field too short (1 bytes, 2 needed)!"},
        ConvCase{"ShortText",
                 11,
                 4,
                 1,
                 0,
                 0,
                 0,
                 0,
                 "41 42 43",
                 {},
                 READ,
                 E_FAIL,
                 "CModbusLayer::GetValue error: data field too short (3 bytes, 4 needed)!"}),
    [](const auto &info) {
        std::string name = info.param.name;
        for (char &ch : name)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

TEST(ConversionEdges, CountZeroTouchesNothing)
{
    // The element count is left at its default, and the test relies on that being zero: with
    // anything to convert, type 99 would be refused.
    ModbusRequestInfo info;
    info.byDataType = 99; // not even checked
    HVALUE value = hvCreate();
    CBuffer data;
    EXPECT_EQ(GetValue(info, data, value, 0), S_OK);
    EXPECT_EQ(SetData(info, value, data, 0), S_OK);
    // The value was never given a shape, so it must still be null, and the write must not have
    // appended a byte.
    EXPECT_EQ(hvGetType(value), HV_NULL);
    EXPECT_EQ(data.GetSize(), 0u);
    hvRelease(value);
}

TEST(ConversionEdges, TypeSizesAndHexHelpers)
{
    // The index is the type code. 0 marks a known type without a fixed element size, such as bits,
    // text or BCD, and -1 a code that is no type, such as 13 or 15.
    const int32_t sizes[] = {0, 1, 1, 1, 2, 4, 2, 4, 4, 4, 8, 0, 0, -1, 0, -1};
    for (uint32_t t = 0; t < 16; t++) EXPECT_EQ(GetDataTypeSize(t), sizes[t]) << t;
    EXPECT_EQ(GetDataTypeSize(200), -1);

    LogCapture log;
    EXPECT_EQ(HexWord("12a4"), 0x12A4);
    // A character that is no hex digit counts as 0 but keeps its place: "1x" is 1 * 16 + 0.
    // Nothing is logged for it, as the empty log below confirms.
    EXPECT_EQ(HexWord("1x"), 0x10);
    EXPECT_EQ(HexDWord("00012345"), 0x12345u);
    EXPECT_TRUE(log.Lines().empty());
    // Too many digits give 0 and a log line. This comes after the check for an empty log, which it
    // would otherwise break.
    EXPECT_EQ(HexWord("12345"), 0);
    EXPECT_EQ(HexDWord("123456789"), 0u);
    EXPECT_TRUE(log.HasLine("HexWord error: invalid size(5)!"));
    EXPECT_TRUE(log.HasLine("HexDWord error: invalid size(9)!"));
}

// Values longer than one run of stored elements; a bad float keeps the elements before it.
TEST(ConversionEdges, LongValuesKeepEveryElement)
{
    LogCapture log;
    struct Case {
        uint32_t type;
        uint16_t count;
        uint32_t badAt; // element that is INF, or count
        HRESULT32 status;
    } const cases[] = {{6, 1000, 1000, S_OK}, {8, 600, 300, E_FAIL}, {8, 600, 599, E_FAIL}};
    for (const Case &c : cases) {
        // Joins type and position into one number for the trace: 80300 is type 8 with the bad
        // element at 300.
        SCOPED_TRACE(c.type * 10000 + c.badAt);
        const uint32_t width = c.type == 6 ? 2 : 4;
        Bytes wire;
        for (uint32_t i = 0; i < c.count; i++) {
            // Each element gets a value of its own, so a lost, repeated or shifted one shows up.
            // 0x3F800000 is 1.0f, and adding i << 8 raises it by i * 2^-15; up to 599 this stays
            // within the mantissa bits.
            uint32_t bits = c.type == 6 ? i : 0x3F800000u + (i << 8); // floats slightly above 1
            // This is the bit pattern of positive infinity. Where badAt equals the count, no index
            // reaches it and the data stays good.
            if (i == c.badAt) bits = 0x7F800000u;
            // Puts out the highest byte first: with width 2, 300 becomes 01 2C. The test and
            // decrement in one step let the unsigned k end after 0 without wrapping inside the
            // loop.
            for (uint32_t k = width; k-- > 0;) wire.push_back(uint8_t(bits >> (8 * k)));
        }
        CBuffer data;
        data.Append(wire.data(), wire.size());
        ModbusRequestInfo info;
        info.byDataType = c.type;
        info.byDataTypeSize = width;
        info.wElementCount = c.count;
        // Shaped by the caller, and shaped by the conversion.
        for (bool shapedFirst : {true, false}) {
            SCOPED_TRACE(shapedFirst);
            HVALUE value = hvCreate();
            if (shapedFirst) {
                ASSERT_TRUE(hvDim(value, HV_ARRAY | HV_HVAL, c.count));
                EXPECT_EQ(GetValue(info, data, value, 0), c.status);
            } else {
                EXPECT_EQ(GetNewValue(info, data, value, 0), c.status);
            }
            // The array keeps its full length even when the conversion fails part way.
            ASSERT_EQ(hvGetArraySize(value), c.count);
            for (uint32_t i = 0; i < c.count; i++) {
                // From the bad element on nothing may be stored, not even the good floats that
                // follow it on the wire.
                if (i >= c.badAt) {
                    ASSERT_EQ(hvGetAtType(value, i), HV_NULL) << i;
                    continue;
                }
                double x = 0;
                ASSERT_TRUE(hvGetAtR64(value, i, &x)) << i;
                float expected;
                // Rebuilds the pattern used for the wire; memcpy turns the bits into a float
                // without breaking the aliasing rules.
                const uint32_t bits = 0x3F800000u + (i << 8);
                std::memcpy(&expected, &bits, 4);
                // Exact comparison is right here, because a double holds every float and every
                // 16-bit integer without rounding.
                ASSERT_EQ(x, c.type == 6 ? double(i) : double(expected)) << i;
            }
            EXPECT_EQ(log.HasLine("ERROR: received INF number!"), c.status != S_OK);
            // Without this, the line of the first pass would satisfy the check of the second.
            log.Clear();
            hvRelease(value);
        }
    }
}

TEST(ConversionEdges, ValueReferenceIsReturned)
{
    ModbusRequestInfo info;
    info.byDataType = 6;
    info.wElementCount = 2;
    HVALUE value = hvCreate();
    ASSERT_TRUE(hvDim(value, HV_ARRAY | HV_HVAL, 2));
    CBuffer data;
    data.Append(FromHex("00 01 00 02").data(), 4);
    EXPECT_EQ(GetValue(info, data, value, 0), S_OK);
    // Taken after the first read, so whatever filling the array needed is already counted. The
    // write and the second read must then leave the number of live values unchanged, which a
    // reference kept by either would upset.
    uint32_t live = hvLiveCount();
    CBuffer out;
    EXPECT_EQ(SetData(info, value, out, 0), S_OK);
    EXPECT_EQ(GetValue(info, data, value, 0), S_OK);
    EXPECT_EQ(HexOf(Bytes(out.Data(), out.Data() + out.GetSize())), "00 01 00 02");
    EXPECT_EQ(hvLiveCount(), live);
    EXPECT_TRUE(hvRelease(value));
}

} // namespace
