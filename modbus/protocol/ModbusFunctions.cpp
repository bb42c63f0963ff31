#include <algorithm>
#include <cstdint>
#include <initializer_list>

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

constexpr FunctionRow kUnknownFunction = {.code = 0};

// Index of each code's row, so that the several lookups of every request
// cost no scan of the table.
constexpr uint32_t kIndexedCodes = MB_GE_SOE + 1;
struct RowIndex {
    uint8_t slot[kIndexedCodes];
    constexpr RowIndex() : slot()
    {
        for (uint8_t &s : slot) s = uint8_t(kRows);
        for (uint8_t i = 0; i < kRows; i++) slot[kFunctionTable[i].code] = i;
    }
};
constexpr RowIndex kRowIndex;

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

HRESULT32 PutWord(uint32_t value, CBuffer &pdu)
{
    HRESULT32 s = pdu.Append(uint8_t(value >> 8));
    return Failed(s) ? s : pdu.Append(uint8_t(value));
}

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
    return row.subCode ? PutBytes({uint8_t(MB_FUNC65), row.subCode}, pdu) : pdu.Append(uint8_t(row.code));
}

// Reads one byte of the answer and keeps it in the frame copy.
HRESULT32 ReceiveByte(CModbusLayer *layer, CBuffer &frame, uint8_t *out)
{
    HRESULT32 s = layer->GetByte(out);
    if (Failed(s)) return s;
    HRESULT32 a = frame.Append(*out);
    return Failed(a) ? a : s;
}

HRESULT32 ReceiveInto(CModbusLayer *layer, uint32_t count, CBuffer &data, CBuffer &frame)
{
    const size_t start = data.GetSize();
    HRESULT32 s = layer->GetBytes(data, count);
    if (Failed(s)) return s;
    HRESULT32 a = frame.Append(data.Data() + start, count);
    return Failed(a) ? a : s;
}

HRESULT32 ByteCountZero(CModbusLayer *layer)
{
    Log(logDriver, u"ERROR: byte count = 0! Received PDU has no data field!");
    return layer->Fail(ModbusFailure::ByteCount);
}

// A byte count n, then n bytes; withCount keeps n in front of the data.
HRESULT32 ReceiveCounted(CModbusLayer *layer, CBuffer &data, CBuffer &frame, bool withCount)
{
    uint8_t n;
    HRESULT32 s = ReceiveByte(layer, frame, &n);
    if (Failed(s)) return s;
    if (n == 0) return ByteCountZero(layer);
    if (withCount) {
        HRESULT32 a = data.Append(n);
        if (Failed(a)) return a;
    }
    return ReceiveInto(layer, n, data, frame);
}

HRESULT32 CheckByteCount(CModbusLayer *layer, uint32_t expected, const CBuffer &data)
{
    if (data.GetSize() == expected) return S_OK;
    Log(logDriver, u"ERROR: invalid byte count received (expected=%u, received=%u)", expected,
        unsigned(data.GetSize()));
    return layer->Fail(ModbusFailure::ByteCount);
}

HRESULT32 CheckEcho(CModbusLayer *layer, const CBuffer &data, const CBuffer &sentPdu)
{
    for (size_t i = 0; i < data.GetSize(); i++) {
        uint8_t sent = CModbusLayer::ByteAt(sentPdu, i + 1);
        if (data[i] != sent) {
            Log(logDriver, u"ERROR: PDU received does not match PDU sent (%uº byte - %02Xh != %02Xh)!", unsigned(i + 1),
                unsigned(data[i]), unsigned(sent));
            return layer->Fail(ModbusFailure::Echo);
        }
    }
    return S_OK;
}

uint32_t WordAt(const CBuffer &pdu, size_t i)
{
    return uint32_t(CModbusLayer::ByteAt(pdu, i)) * 256 + CModbusLayer::ByteAt(pdu, i + 1);
}

uint8_t ByteCountFor(const ModbusRequest &request)
{
    return uint8_t(request.dwDataKind == DK_BITS ? (request.wQuantity + 7) / 8 : 2 * request.wQuantity);
}

} // namespace

const FunctionRow &RowOf(uint32_t code)
{
    if (code >= kIndexedCodes) return kUnknownFunction;
    uint8_t slot = kRowIndex.slot[code];
    return slot < kRows ? kFunctionTable[slot] : kUnknownFunction;
}

const FunctionRow *FunctionRowsBegin() { return kFunctionTable; }
const FunctionRow *FunctionRowsEnd() { return kFunctionTable + kRows; }

bool IsBitFunction(uint32_t code) { return RowOf(code).kind == DK_BITS || RowOf(code).kind == DK_COIL; }
uint32_t GetDataKind(uint32_t code) { return RowOf(code).kind; }

uint32_t GetUnitBits(uint32_t kind)
{
    if (kind == DK_BITS) return 1;
    if (kind == DK_COIL || kind == DK_REGISTERS) return 16;
    return 0;
}

bool HasDataField(uint32_t code) { return RowOf(code).dataField; }
bool IsReadFunction(uint32_t code) { return RowOf(code).read; }
bool IsWriteFunction(uint32_t code) { return RowOf(code).write; }

int32_t GetFuncExtraBytes(uint32_t code)
{
    int32_t extra = RowOf(code).extraBytes;
    if (extra < 0) Log(logDriver, u"GetFuncExtraBytes unexpected ERROR: invalid function %u", code);
    return extra;
}

int32_t GetMaxDataBytes(uint32_t code, int32_t pduLimit)
{
    int32_t fixed = RowOf(code).fixedMaxData;
    if (fixed >= 0) return fixed;
    // The limit is a setting and may be anything: a limit near the bottom of
    // the range gives the most negative count instead of wrapping.
    int64_t bytes = int64_t(pduLimit) - GetFuncExtraBytes(code) - 1;
    return static_cast<int32_t>(std::max<int64_t>(bytes, INT32_MIN)) & ~int32_t(1);
}

const char *ExceptionText(uint32_t code)
{
    if (code < sizeof(kExceptionTexts) / sizeof(kExceptionTexts[0]) && kExceptionTexts[code])
        return kExceptionTexts[code];
    return "Unknown exception code";
}

// ---- function objects

std::unique_ptr<CModbusFunction> MakeFunction(const FunctionRow &row, CModbusLayer *layer)
{
    switch (row.shape) {
    case PduShape::None: return nullptr;
    case PduShape::ReadCounted: return std::make_unique<CReadCountedFunction>(row, layer);
    case PduShape::WriteEcho: return std::make_unique<CWriteEchoFunction>(row, layer);
    case PduShape::ExceptionStatus: return std::make_unique<CExceptionStatusFunction>(row, layer);
    case PduShape::FileRead: return std::make_unique<CFileReadFunction>(row, layer);
    case PduShape::FileWrite: return std::make_unique<CFileWriteFunction>(row, layer);
    case PduShape::StatusCommand: return std::make_unique<CStatusCommandFunction>(row, layer);
    }
    return nullptr;
}

HRESULT32 CReadCountedFunction::PutRequest(const ModbusRequest &request, CBuffer &pdu)
{
    HRESULT32 s = PutCode(m_row, pdu);
    if (Failed(s)) return s;
    s = PutWord(request.dwStartAddress, pdu);
    if (Failed(s)) return s;
    return PutWord(request.wQuantity, pdu);
}

HRESULT32 CReadCountedFunction::GetPDUDataField(CBuffer &data, CBuffer &frame)
{
    return ReceiveCounted(m_layer, data, frame, false);
}

HRESULT32 CReadCountedFunction::CheckResponse(const CBuffer &data, const CBuffer &sentPdu)
{
    // The quantity follows the code and the sub-function, if any, and the address.
    uint32_t quantity = WordAt(sentPdu, m_row.subCode ? 4 : 3);
    return CheckByteCount(m_layer, m_row.kind == DK_BITS ? (quantity + 7) / 8 : 2 * quantity, data);
}

HRESULT32 CWriteEchoFunction::PutRequest(const ModbusRequest &request, CBuffer &pdu)
{
    HRESULT32 s = PutCode(m_row, pdu);
    if (Failed(s)) return s;
    s = PutWord(request.dwStartAddress, pdu);
    // A single write has no quantity: its value is the data field.
    if (Failed(s) || m_row.extraBytes < 0) return s;
    s = PutWord(request.wQuantity, pdu);
    if (Failed(s)) return s;
    return pdu.Append(ByteCountFor(request));
}

HRESULT32 CWriteEchoFunction::GetPDUDataField(CBuffer &data, CBuffer &frame)
{
    return ReceiveInto(m_layer, 4, data, frame);
}

HRESULT32 CWriteEchoFunction::CheckResponse(const CBuffer &data, const CBuffer &sentPdu)
{
    return CheckEcho(m_layer, data, sentPdu);
}

HRESULT32 CExceptionStatusFunction::PutRequest(const ModbusRequest &, CBuffer &pdu) { return PutCode(m_row, pdu); }

HRESULT32 CExceptionStatusFunction::GetPDUDataField(CBuffer &data, CBuffer &frame)
{
    return ReceiveInto(m_layer, 1, data, frame);
}

HRESULT32 CExceptionStatusFunction::CheckResponse(const CBuffer &, const CBuffer &) { return S_OK; }

HRESULT32 CFileReadFunction::PutRequest(const ModbusRequest &request, CBuffer &pdu)
{
    HRESULT32 s = PutBytes({uint8_t(m_row.code), 7, 6}, pdu);
    if (Failed(s)) return s;
    s = PutWord(request.wFileNumber, pdu);
    if (Failed(s)) return s;
    s = PutWord(request.dwStartAddress, pdu);
    if (Failed(s)) return s;
    return PutWord(request.wQuantity, pdu);
}

HRESULT32 CFileReadFunction::GetPDUDataField(CBuffer &data, CBuffer &frame)
{
    uint8_t respLength, fileLength, referenceType;
    HRESULT32 s = ReceiveByte(m_layer, frame, &respLength);
    if (Failed(s)) return s;
    s = ReceiveByte(m_layer, frame, &fileLength);
    if (Failed(s)) return s;
    if (respLength != fileLength + 1) {
        Log(logDriver, u"GetPDUDataField ERROR: Resp length and file length do not match (%u \\ %u)!",
            unsigned(respLength), unsigned(fileLength));
        return m_layer->Fail(ModbusFailure::ByteCount);
    }
    // The file length counts the reference type byte; 0 would leave a negative data size.
    if (fileLength < 2) return ByteCountZero(m_layer);
    s = ReceiveByte(m_layer, frame, &referenceType);
    if (Failed(s)) return s;
    return ReceiveInto(m_layer, fileLength - 1u, data, frame);
}

HRESULT32 CFileReadFunction::CheckResponse(const CBuffer &data, const CBuffer &sentPdu)
{
    return CheckByteCount(m_layer, 2 * WordAt(sentPdu, 7), data);
}

HRESULT32 CFileWriteFunction::PutRequest(const ModbusRequest &request, CBuffer &pdu)
{
    HRESULT32 s = PutBytes({uint8_t(m_row.code), uint8_t(2 * request.wQuantity + 7), 6}, pdu);
    if (Failed(s)) return s;
    s = PutWord(request.wFileNumber, pdu);
    if (Failed(s)) return s;
    s = PutWord(request.dwStartAddress, pdu);
    if (Failed(s)) return s;
    return PutWord(request.wQuantity, pdu);
}

HRESULT32 CFileWriteFunction::GetPDUDataField(CBuffer &data, CBuffer &frame)
{
    return ReceiveCounted(m_layer, data, frame, true);
}

HRESULT32 CFileWriteFunction::CheckResponse(const CBuffer &data, const CBuffer &sentPdu)
{
    return CheckEcho(m_layer, data, sentPdu);
}

HRESULT32 CStatusCommandFunction::PutRequest(const ModbusRequest &, CBuffer &pdu)
{
    HRESULT32 s = PutCode(m_row, pdu);
    return Failed(s) ? s : pdu.Append(1);
}

HRESULT32 CStatusCommandFunction::GetPDUDataField(CBuffer &data, CBuffer &frame)
{
    HRESULT32 s = ReceiveInto(m_layer, 1, data, frame);
    if (Failed(s)) return s;
    if (data[data.GetSize() - 1] != 0) {
        Log(logDriver, u"GetPDUDataField ERROR: Status byte not zero!");
        return m_layer->Fail(ModbusFailure::Framing);
    }
    return s;
}

HRESULT32 CStatusCommandFunction::CheckResponse(const CBuffer &data, const CBuffer &)
{
    return data.GetSize() > 0 && data[0] == 0 ? S_OK : m_layer->Fail(ModbusFailure::Framing);
}
