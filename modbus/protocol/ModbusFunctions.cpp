/*
 * Gives each internal function code its rules and the code that builds its request PDU, finds the
 * data field of its answer and checks that field. One constant table feeds both an index filled at
 * compile time, for size and kind look-ups, and the function objects, made at the first
 * FunctionFor. For a transaction PutRequest comes first, then GetPDUDataField on the bytes after
 * the function code, then CheckResponse, which compares the field with the PDU as sent. The
 * objects hold a reference to their row and no other state, so one object serves any number of
 * transactions.
 */
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "ModbusFunctions.h"

#include "ModbusFunctionObjects.h"

namespace {

// The function table. Row 0 answers for a request without a function code.
constexpr FunctionRow kFunctionTable[] = {
    {.code = 0, .read = true, .write = true},
    {.code = MB_READ_COILS, .shape = PduShape::ReadCounted, .read = true, .kind = DK_BITS, .extraBytes = 1},
    {.code = MB_READ_DISCRETE_INPUTS, .shape = PduShape::ReadCounted, .read = true, .kind = DK_BITS, .extraBytes = 1},
    {.code = MB_READ_HOLDING_REGISTERS, .shape = PduShape::ReadCounted, .read = true, .extraBytes = 1},
    {.code = MB_READ_INPUT_REGISTERS, .shape = PduShape::ReadCounted, .read = true, .extraBytes = 1},
    {.code = MB_WRITE_SINGLE_COIL, .shape = PduShape::WriteEcho, .write = true, .kind = DK_COIL, .fixedMaxData = 2},
    {.code = MB_WRITE_SINGLE_REGISTER, .shape = PduShape::WriteEcho, .write = true, .fixedMaxData = 2},
    {.code = MB_READ_EXCEPTION_STATUS,
     .shape = PduShape::ExceptionStatus,
     .read = true,
     .kind = DK_NONE,
     .fixedMaxData = 1},
    {.code = MB_WRITE_MULTIPLE_COILS, .shape = PduShape::WriteEcho, .write = true, .kind = DK_BITS, .extraBytes = 5},
    {.code = MB_WRITE_MULTIPLE_REGISTERS, .shape = PduShape::WriteEcho, .write = true, .extraBytes = 5},
    {.code = MB_READ_FILE_RECORD, .shape = PduShape::FileRead, .read = true, .extraBytes = 3},
    {.code = MB_WRITE_FILE_RECORD, .shape = PduShape::FileWrite, .write = true, .extraBytes = 8},
    {.code = MB_FUNC65_1,
     .shape = PduShape::StatusCommand,
     .write = true,
     .kind = DK_NONE,
     .dataField = false,
     .fixedMaxData = 0,
     .subCode = 1},
    {.code = MB_FUNC65_2,
     .shape = PduShape::StatusCommand,
     .write = true,
     .kind = DK_NONE,
     .dataField = false,
     .fixedMaxData = 0,
     .subCode = 2},
    {.code = MB_FUNC65_3, .shape = PduShape::ReadCounted, .read = true, .extraBytes = 1, .subCode = 3},
    {.code = MB_GE_SOE, .read = true},
};
constexpr size_t kRows = sizeof(kFunctionTable) / sizeof(kFunctionTable[0]);

constexpr uint32_t kIndexedCodes = kIndexedFunctionCodes;

// MakeRowIndex and FunctionObjects write to their arrays at row.code without a bounds test; this
// check at compile time is what keeps them inside. A row without a shape may lie past the function
// slots, as MB_GE_SOE with 66 does for 64 slots, because no object is made for it.
constexpr bool RowsFitTheirSlots()
{
    for (const FunctionRow &row : kFunctionTable) {
        if (row.code >= kIndexedCodes) return false;
        if (row.shape != PduShape::None && row.code >= kFunctionSlots) return false;
        // An answer of 65/n is looked up as 60 + n.
        if (row.subCode && row.code != 60u + row.subCode) return false;
    }
    return true;
}
static_assert(RowsFitTheirSlots(), "a function row lies outside the index or the layer's function slots");

// Indexed by exception code. The null entries, 0 and 9, hold the places of codes without a text,
// so that the codes after them keep their index.
const char *const kExceptionTexts[] = {
    nullptr,
    "ILLEGAL FUNCTION",
    "ILLEGAL DATA ADDRESS",
    "ILLEGAL DATA VALUE",
    "SLAVE DEVICE FAILURE",
    "ACKNOWLEDGE",
    "SLAVE DEVICE BUSY",
    "NEGATIVE ACKNOWLEDGE",
    "MEMORY PARITY ERROR",
    nullptr,
    "GATEWAY PATHS NOT AVAILABLE",
    "GATEWAY PROBLEM: TARGETED DEVICE FAILED TO RESPOND",
};

// High byte first, and only the low 16 bits: 0x1234 goes out as 12 34, and anything above 0xFFFF
// is cut off.
HRESULT32 PutWord(uint32_t value, CBuffer &pdu)
{
    HRESULT32 s = pdu.Append(uint8_t(value >> 8));
    return Failed(s) ? s : pdu.Append(uint8_t(value));
}

// Stops at the first append that fails and returns its status, so a caller must not go on with the
// PDU after a failure.
HRESULT32 PutBytes(std::initializer_list<uint8_t> bytes, CBuffer &pdu)
{
    for (uint8_t b : bytes) {
        HRESULT32 s = pdu.Append(b);
        if (Failed(s)) return s;
    }
    return S_OK;
}

// The code byte, or 65 and the sub-function.
HRESULT32 PutCode(const FunctionRow &row, CBuffer &pdu)
{
    // The internal code never goes on the wire for these rows: 62 is sent as the two bytes 65, 2.
    return row.subCode ? PutBytes({uint8_t(MB_FUNC65), row.subCode}, pdu) : pdu.Append(uint8_t(row.code));
}

// An index past the end reads as 0, so comparing an answer with a sent PDU that is too short gives
// a mismatch or a 0, not a read outside the buffer.
uint8_t ByteAt(const CBuffer &buffer, size_t i) { return i < buffer.GetSize() ? buffer[i] : 0; }

uint32_t WordAt(const CBuffer &pdu, size_t i) { return uint32_t(ByteAt(pdu, i)) * 256 + ByteAt(pdu, i + 1); }

// The bytes up to want, read with one read.
DataField Need(size_t want, size_t have)
{
    // want must be greater than have, or the unsigned difference wraps; the callers test this
    // first. With 1 byte at hand and 5 wanted, need is 4: the missing bytes, not the total.
    DataField f;
    f.need = uint32_t(want - have);
    return f;
}

// Offsets count from the byte after the function code, and to is exclusive. read tells a field
// that was found from a request for more bytes.
DataField Field(size_t from, size_t to)
{
    DataField f;
    f.from = from;
    f.to = to;
    f.read = true;
    return f;
}

// read stays false: the fault lies in the lengths, so there is no data field to hand on.
DataField Refused(ProblemLine line, ModbusFailure failure, unsigned a = 0, unsigned b = 0)
{
    DataField f;
    f.problem = {line, failure, a, b};
    return f;
}

DataField ByteCountZero() { return Refused(ProblemLine::ByteCountZero, ModbusFailure::ByteCount); }

// A byte count n, then n bytes; withCount keeps n in front of the data.
DataField Counted(Bytes8 rest, bool withCount)
{
    // The count byte is asked for alone, since the length of the rest is unknown until it is
    // there. With only 04 at hand the next need is 4; with all five bytes the field is 1 to 5, or
    // 0 to 5 with the count kept.
    if (rest.empty()) return Need(1, 0);
    const size_t n = rest[0];
    if (n == 0) return ByteCountZero();
    if (rest.size() < 1 + n) return Need(1 + n, rest.size());
    return Field(withCount ? 0 : 1, 1 + n);
}

// count bytes, all of them data.
DataField Fixed(Bytes8 rest, size_t count) { return rest.size() < count ? Need(count, rest.size()) : Field(0, count); }

// Compares lengths only; the content of a read cannot be checked against the request.
Problem CheckByteCount(uint32_t expected, Bytes8 data)
{
    if (data.size() == expected) return {};
    return {ProblemLine::ByteCount, ModbusFailure::ByteCount, expected, unsigned(data.size())};
}

Problem CheckEcho(Bytes8 data, const CBuffer &sentPdu)
{
    // Byte 0 of the sent PDU is the function code, which data does not contain, hence the shift by
    // one. The comparison runs over the length of data, so the rest of a longer request is not
    // looked at, and the first difference ends it.
    for (size_t i = 0; i < data.size(); i++) {
        uint8_t sent = ByteAt(sentPdu, i + 1);
        if (data[i] != sent) return {ProblemLine::Echo, ModbusFailure::Echo, unsigned(i + 1), data[i], sent};
    }
    return {};
}

uint8_t ByteCountFor(const ModbusRequest &request)
{
    // Bits are rounded up to whole bytes: 10 coils take 2 bytes, 10 registers take 20. The result
    // has to fit one byte, which holds for up to 2040 bits or 127 registers.
    return uint8_t(request.dwDataKind == DK_BITS ? (request.wQuantity + 7) / 8 : 2 * request.wQuantity);
}

} // namespace

// Neither readable nor writable, unlike row 0 of the table, which shares its code. RowOf(0) gives
// the table's row; this one stands for codes that have none.
const FunctionRow kNoFunctionRow = {.code = 0};

namespace {

constexpr FunctionRowIndex MakeRowIndex()
{
    FunctionRowIndex index{};
    // Filling all places first lets RowOf dereference without a null test, also for gaps in the
    // codes such as 8 to 14.
    for (const FunctionRow *&row : index.row) row = &kNoFunctionRow;
    for (const FunctionRow &row : kFunctionTable) index.row[row.code] = &row;
    return index;
}

} // namespace

// constinit makes the compiler refuse an initialisation at run time, so look-ups made while other
// static objects are constructed already find the index filled.
constinit const FunctionRowIndex kFunctionRowIndex = MakeRowIndex();

const FunctionRow *FunctionRowsBegin() { return kFunctionTable; }
const FunctionRow *FunctionRowsEnd() { return kFunctionTable + kRows; }

uint32_t GetUnitBits(uint32_t kind)
{
    if (kind == DK_BITS) return 1;
    if (kind == DK_COIL || kind == DK_REGISTERS) return 16;
    return 0;
}

int32_t GetFuncExtraBytes(uint32_t code)
{
    // A code with a fixed data size has -1 here too, so asking for its extra bytes writes the log
    // line even though the code is valid.
    int32_t extra = RowOf(code).extraBytes;
    if (extra < 0) Log(logDriver, u"GetFuncExtraBytes unexpected ERROR: invalid function %u", code);
    return extra;
}

int32_t GetMaxDataBytes(uint32_t code, int32_t pduLimit)
{
    // Tested first, so that codes with a fixed size never reach GetFuncExtraBytes and its log
    // line.
    int32_t fixed = RowOf(code).fixedMaxData;
    if (fixed >= 0) return fixed;
    // The limit is a setting and may be anything: a limit near the bottom of
    // the range gives the most negative count instead of wrapping.
    int64_t bytes = int64_t(pduLimit) - GetFuncExtraBytes(code) - 1;
    // The 1 taken off is the function code, and clearing the lowest bit keeps whole registers. For
    // a limit of 253, a register read gives 253 - 1 - 1 = 251, so 250 bytes; a multiple register
    // write gives 253 - 5 - 1 = 247, so 246 bytes.
    return static_cast<int32_t>(std::max<int64_t>(bytes, INT32_MIN)) & ~int32_t(1);
}

const char *ExceptionText(uint32_t code)
{
    if (code < sizeof(kExceptionTexts) / sizeof(kExceptionTexts[0]) && kExceptionTexts[code])
        return kExceptionTexts[code];
    return "Unknown exception code";
}

namespace {

std::unique_ptr<CModbusFunction> MakeFunction(const FunctionRow &row)
{
    // There is no default, so a compiler that warns about unhandled enumerators can point at a
    // shape added without a class. The return after the switch serves values outside the
    // enumeration.
    switch (row.shape) {
    case PduShape::None: return nullptr;
    case PduShape::ReadCounted: return std::make_unique<CReadCountedFunction>(row);
    case PduShape::WriteEcho: return std::make_unique<CWriteEchoFunction>(row);
    case PduShape::ExceptionStatus: return std::make_unique<CExceptionStatusFunction>(row);
    case PduShape::FileRead: return std::make_unique<CFileReadFunction>(row);
    case PduShape::FileWrite: return std::make_unique<CFileWriteFunction>(row);
    case PduShape::StatusCommand: return std::make_unique<CStatusCommandFunction>(row);
    }
    return nullptr;
}

// The function map, indexed by internal code, built from the function table once.
struct FunctionObjects {
    // Made once, out of the way of the look-ups that follow.
    [[gnu::noinline, gnu::cold]] FunctionObjects()
    {
        for (const FunctionRow &row : kFunctionTable) {
            std::unique_ptr<CModbusFunction> function = MakeFunction(row);
            // Rows without a shape leave their slot null, which FunctionFor returns as having no
            // function.
            if (!function) continue;
            // Taken before the move. The pointer stays good when the vector grows, since only the
            // owning pointers move and not the objects.
            slot[row.code] = function.get();
            owned.push_back(std::move(function));
        }
    }
    const CModbusFunction *slot[kFunctionSlots] = {};
    std::vector<std::unique_ptr<CModbusFunction>> owned;
};

} // namespace

const CModbusFunction *FunctionFor(uint32_t code)
{
    // The language guarantees that one thread constructs a local static while others wait, so
    // FunctionFor needs no lock of its own.
    static const FunctionObjects objects;
    return code < kFunctionSlots ? objects.slot[code] : nullptr;
}

HRESULT32 CReadCountedFunction::PutRequest(const ModbusRequest &request, CBuffer &pdu) const
{
    // The code, the sub-function if any, the address and the quantity, in one append.
    uint8_t bytes[6];
    // The longest request, 65/3, fills the six bytes exactly: two for the codes, two for the
    // address and two for the quantity. A holding register read of 10 from address 258 is 03 01 02
    // 00 0A.
    size_t n = 0;
    if (m_row.subCode) {
        bytes[n++] = uint8_t(MB_FUNC65);
        bytes[n++] = m_row.subCode;
    } else {
        bytes[n++] = uint8_t(m_row.code);
    }
    bytes[n++] = uint8_t(request.startAddress >> 8);
    bytes[n++] = uint8_t(request.startAddress);
    bytes[n++] = uint8_t(request.wQuantity >> 8);
    bytes[n++] = uint8_t(request.wQuantity);
    return pdu.Append(bytes, n);
}

DataField CReadCountedFunction::GetPDUDataField(Bytes8 rest) const { return Counted(rest, false); }

Problem CReadCountedFunction::CheckResponse(Bytes8 data, const CBuffer &sentPdu) const
{
    // The quantity follows the code and the sub-function, if any, and the address.
    uint32_t quantity = WordAt(sentPdu, m_row.subCode ? 4 : 3);
    // 19 coils are expected as 3 bytes, 3 registers as 6.
    return CheckByteCount(m_row.kind == DK_BITS ? (quantity + 7) / 8 : 2 * quantity, data);
}

HRESULT32 CWriteEchoFunction::PutRequest(const ModbusRequest &request, CBuffer &pdu) const
{
    // The values themselves are not written here: the caller appends them. For two registers at
    // address 1 this gives 10 00 01 00 02 04 in hex, and the four data bytes come after it.
    HRESULT32 s = PutCode(m_row, pdu);
    if (Failed(s)) return s;
    s = PutWord(request.startAddress, pdu);
    // A single write has no quantity: its value is the data field.
    if (Failed(s) || m_row.extraBytes < 0) return s;
    s = PutWord(request.wQuantity, pdu);
    if (Failed(s)) return s;
    return pdu.Append(ByteCountFor(request));
}

// Four bytes fit both kinds of write: address and value for a single one, address and quantity for
// a multiple one.
DataField CWriteEchoFunction::GetPDUDataField(Bytes8 rest) const { return Fixed(rest, 4); }

Problem CWriteEchoFunction::CheckResponse(Bytes8 data, const CBuffer &sentPdu) const
{
    // For a single write the last two bytes compared are the value, so sentPdu must include the
    // data appended after PutRequest.
    return CheckEcho(data, sentPdu);
}

HRESULT32 CExceptionStatusFunction::PutRequest(const ModbusRequest &, CBuffer &pdu) const
{
    return PutCode(m_row, pdu);
}

DataField CExceptionStatusFunction::GetPDUDataField(Bytes8 rest) const { return Fixed(rest, 1); }

// The request carries nothing to compare with, and the length was settled by the fixed field of
// one byte.
Problem CExceptionStatusFunction::CheckResponse(Bytes8, const CBuffer &) const { return {}; }

HRESULT32 CFileReadFunction::PutRequest(const ModbusRequest &request, CBuffer &pdu) const
{
    // The 7 counts the bytes after it: the 6 and three words, 1 + 3 * 2.
    HRESULT32 s = PutBytes({uint8_t(m_row.code), 7, 6}, pdu);
    if (Failed(s)) return s;
    s = PutWord(request.wFileNumber, pdu);
    if (Failed(s)) return s;
    s = PutWord(request.startAddress, pdu);
    if (Failed(s)) return s;
    return PutWord(request.wQuantity, pdu);
}

// Response length, file length, reference type (not checked), data.
DataField CFileReadFunction::GetPDUDataField(Bytes8 rest) const
{
    // The two length bytes are asked for one at a time; both are needed before either can be
    // judged.
    if (rest.size() < 2) return Need(rest.size() + 1, rest.size());
    const unsigned respLength = rest[0], fileLength = rest[1];
    // The response length also counts the file length byte. Two registers come as 4 data bytes,
    // file length 5 and response length 6.
    if (respLength != fileLength + 1)
        return Refused(ProblemLine::FileLengths, ModbusFailure::ByteCount, respLength, fileLength);
    // The file length counts the reference type byte; 0 would leave a negative data size.
    if (fileLength < 2) return ByteCountZero();
    if (rest.size() < 3) return Need(3, rest.size());
    // For file length 5 the field is 3 to 7: two lengths and the reference type, then four data
    // bytes.
    const size_t end = 3 + (fileLength - 1u);
    return rest.size() < end ? Need(end, rest.size()) : Field(3, end);
}

Problem CFileReadFunction::CheckResponse(Bytes8 data, const CBuffer &sentPdu) const
{
    // The quantity follows the code, the 7 and the 6, the file number and the address: 1 + 2 + 2 +
    // 2 = 7.
    return CheckByteCount(2 * WordAt(sentPdu, 7), data);
}

HRESULT32 CFileWriteFunction::PutRequest(const ModbusRequest &request, CBuffer &pdu) const
{
    // The length covers the 6, three words and the data: 11 for two registers. It has to fit one
    // byte, so the quantity can be 124 at most.
    HRESULT32 s = PutBytes({uint8_t(m_row.code), uint8_t(2 * request.wQuantity + 7), 6}, pdu);
    if (Failed(s)) return s;
    s = PutWord(request.wFileNumber, pdu);
    if (Failed(s)) return s;
    s = PutWord(request.startAddress, pdu);
    if (Failed(s)) return s;
    return PutWord(request.wQuantity, pdu);
}

// The length byte stays in the field because the answer repeats the request from there on, and
// CheckEcho starts at that byte of the sent PDU.
DataField CFileWriteFunction::GetPDUDataField(Bytes8 rest) const { return Counted(rest, true); }

Problem CFileWriteFunction::CheckResponse(Bytes8 data, const CBuffer &sentPdu) const
{
    return CheckEcho(data, sentPdu);
}

HRESULT32 CStatusCommandFunction::PutRequest(const ModbusRequest &, CBuffer &pdu) const
{
    HRESULT32 s = PutCode(m_row, pdu);
    return Failed(s) ? s : pdu.Append(1);
}

// The status byte is data even when it is not 0.
DataField CStatusCommandFunction::GetPDUDataField(Bytes8 rest) const
{
    DataField f = Fixed(rest, 1);
    // Only the problem is set; read and the offsets stay, so the status byte still reaches the
    // caller.
    if (f.read && rest[0] != 0) f.problem = {ProblemLine::StatusByteNotZero, ModbusFailure::Framing};
    return f;
}

Problem CStatusCommandFunction::CheckResponse(Bytes8 data, const CBuffer &) const
{
    if (!data.empty() && data[0] == 0) return {};
    // An empty field fails as well. The problem carries no line, so WriteLine has nothing to write
    // for it.
    return {ProblemLine::None, ModbusFailure::Framing};
}
