#include <algorithm>
#include <cstdint>
#include <initializer_list>

#include "ModbusFunctions.h"

#include "ModbusFunctionObjects.h"

namespace {

// The function table: every class and size rule of a code comes from here.
struct FunctionRule {
    uint32_t code;
    bool read;
    bool write;
    bool bits;
    uint32_t kind;
    bool dataField;
    int32_t extraBytes; // -1: no such rule
    int32_t fixedMaxData; // -1: derived from the PDU limit
};

constexpr FunctionRule kFunctionTable[] = {
    {0, true, true, false, DK_REGISTERS, true, -1, -1},
    {MB_READ_COILS, true, false, true, DK_BITS, true, 1, -1},
    {MB_READ_DISCRETE_INPUTS, true, false, true, DK_BITS, true, 1, -1},
    {MB_READ_HOLDING_REGISTERS, true, false, false, DK_REGISTERS, true, 1, -1},
    {MB_READ_INPUT_REGISTERS, true, false, false, DK_REGISTERS, true, 1, -1},
    {MB_WRITE_SINGLE_COIL, false, true, true, DK_COIL, true, -1, 2},
    {MB_WRITE_SINGLE_REGISTER, false, true, false, DK_REGISTERS, true, -1, 2},
    {MB_READ_EXCEPTION_STATUS, true, false, false, DK_NONE, true, -1, 1},
    {MB_WRITE_MULTIPLE_COILS, false, true, true, DK_BITS, true, 5, -1},
    {MB_WRITE_MULTIPLE_REGISTERS, false, true, false, DK_REGISTERS, true, 5, -1},
    {MB_READ_FILE_RECORD, true, false, false, DK_REGISTERS, true, 3, -1},
    {MB_WRITE_FILE_RECORD, false, true, false, DK_REGISTERS, true, 8, -1},
    {MB_FUNC65_1, false, true, false, DK_NONE, false, -1, 0},
    {MB_FUNC65_2, false, true, false, DK_NONE, false, -1, 0},
    {MB_FUNC65_3, true, false, false, DK_REGISTERS, true, 1, -1},
    {MB_GE_SOE, true, false, false, DK_REGISTERS, true, -1, -1},
};

constexpr FunctionRule kUnknownFunction = {0, false, false, false, DK_REGISTERS, true, -1, -1};

// Index of each code's rule, so that the several lookups of every request
// cost no scan of the table.
constexpr uint32_t kIndexedCodes = MB_GE_SOE + 1;
struct RuleIndex {
    uint8_t slot[kIndexedCodes];
    constexpr RuleIndex() : slot()
    {
        constexpr uint8_t kNone = sizeof(kFunctionTable) / sizeof(kFunctionTable[0]);
        for (uint8_t &s : slot) s = kNone;
        for (uint8_t i = 0; i < kNone; i++) slot[kFunctionTable[i].code] = i;
    }
};
constexpr RuleIndex kRuleIndex;

const FunctionRule &RuleOf(uint32_t code)
{
    if (code >= kIndexedCodes) return kUnknownFunction;
    uint8_t slot = kRuleIndex.slot[code];
    return slot < sizeof(kFunctionTable) / sizeof(kFunctionTable[0]) ? kFunctionTable[slot] : kUnknownFunction;
}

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

HRESULT32 PutWord(CModbusLayer *layer, uint32_t value, CBuffer &frame)
{
    HRESULT32 s = layer->PutByte(uint8_t(value >> 8), frame);
    if (Failed(s)) return s;
    return layer->PutByte(uint8_t(value), frame);
}

HRESULT32 PutBytes(CModbusLayer *layer, std::initializer_list<uint8_t> bytes, CBuffer &frame)
{
    for (uint8_t b : bytes) {
        HRESULT32 s = layer->PutByte(b, frame);
        if (Failed(s)) return s;
    }
    return S_OK;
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

HRESULT32 ByteCountZero()
{
    Log(logDriver, u"ERROR: byte count = 0! Received PDU has no data field!");
    return E_FAIL;
}

// A byte count n, then n bytes; withCount keeps n in front of the data.
HRESULT32 ReceiveCounted(CModbusLayer *layer, CBuffer &data, CBuffer &frame, bool withCount)
{
    uint8_t n;
    HRESULT32 s = ReceiveByte(layer, frame, &n);
    if (Failed(s)) return s;
    if (n == 0) return ByteCountZero();
    if (withCount) {
        HRESULT32 a = data.Append(n);
        if (Failed(a)) return a;
    }
    return ReceiveInto(layer, n, data, frame);
}

HRESULT32 CheckByteCount(uint32_t expected, const CBuffer &data)
{
    if (data.GetSize() == expected) return S_OK;
    Log(logDriver, u"ERROR: invalid byte count received (expected=%u, received=%u)", expected, unsigned(data.GetSize()));
    return E_FAIL;
}

HRESULT32 CheckEcho(CModbusLayer *layer, const CBuffer &data, const CBuffer &sentPdu)
{
    for (size_t i = 0; i < data.GetSize(); i++) {
        uint8_t sent = layer->ByteAt(sentPdu, i + 1);
        if (data[i] != sent) {
            Log(logDriver, u"ERROR: PDU received does not match PDU sent (%uº byte - %02Xh != %02Xh)!", unsigned(i + 1),
                unsigned(data[i]), unsigned(sent));
            return E_FAIL;
        }
    }
    return S_OK;
}

uint32_t WordAt(CModbusLayer *layer, const CBuffer &pdu, size_t i)
{
    return uint32_t(layer->ByteAt(pdu, i)) * 256 + layer->ByteAt(pdu, i + 1);
}

uint8_t ByteCountFor(const ModbusRequest &request)
{
    return uint8_t(request.dwDataKind == DK_BITS ? (request.wQuantity + 7) / 8 : 2 * request.wQuantity);
}

} // namespace

bool IsBitFunction(uint32_t code) { return RuleOf(code).bits; }
uint32_t GetDataKind(uint32_t code) { return RuleOf(code).kind; }

double GetUnitBytes(uint32_t kind)
{
    if (kind == DK_BITS) return 0.125;
    if (kind == DK_COIL || kind == DK_REGISTERS) return 2.0;
    return 0;
}

bool HasDataField(uint32_t code) { return RuleOf(code).dataField; }
bool IsReadFunction(uint32_t code) { return RuleOf(code).read; }
bool IsWriteFunction(uint32_t code) { return RuleOf(code).write; }

int32_t GetFuncExtraBytes(uint32_t code)
{
    int32_t extra = RuleOf(code).extraBytes;
    if (extra < 0) Log(logDriver, u"GetFuncExtraBytes unexpected ERROR: invalid function %u", code);
    return extra;
}

int32_t GetMaxDataBytes(uint32_t code, int32_t pduLimit)
{
    int32_t fixed = RuleOf(code).fixedMaxData;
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

HRESULT32 CReadCountedFunction::PutRequest(const ModbusRequest &request, CBuffer &frame)
{
    HRESULT32 s = m_code == MB_FUNC65_3 ? PutBytes(m_layer, {uint8_t(MB_FUNC65), 3}, frame)
                                        : m_layer->PutByte(uint8_t(m_code), frame);
    if (Failed(s)) return s;
    s = PutWord(m_layer, request.dwStartAddress, frame);
    if (Failed(s)) return s;
    return PutWord(m_layer, request.wQuantity, frame);
}

HRESULT32 CReadCountedFunction::GetPDUDataField(CBuffer &data, CBuffer &frame)
{
    return ReceiveCounted(m_layer, data, frame, false);
}

HRESULT32 CReadCountedFunction::CheckResponse(const CBuffer &data, const CBuffer &sentPdu)
{
    uint32_t expected;
    if (m_code == MB_FUNC65_3)
        expected = 2 * WordAt(m_layer, sentPdu, 4);
    else if (m_code == MB_READ_COILS || m_code == MB_READ_DISCRETE_INPUTS)
        expected = (WordAt(m_layer, sentPdu, 3) + 7) / 8;
    else
        expected = 2 * WordAt(m_layer, sentPdu, 3);
    return CheckByteCount(expected, data);
}

HRESULT32 CWriteEchoFunction::PutRequest(const ModbusRequest &request, CBuffer &frame)
{
    HRESULT32 s = m_layer->PutByte(uint8_t(m_code), frame);
    if (Failed(s)) return s;
    s = PutWord(m_layer, request.dwStartAddress, frame);
    if (Failed(s) || m_code == MB_WRITE_SINGLE_COIL || m_code == MB_WRITE_SINGLE_REGISTER) return s;
    s = PutWord(m_layer, request.wQuantity, frame);
    if (Failed(s)) return s;
    return m_layer->PutByte(ByteCountFor(request), frame);
}

HRESULT32 CWriteEchoFunction::GetPDUDataField(CBuffer &data, CBuffer &frame)
{
    return ReceiveInto(m_layer, 4, data, frame);
}

HRESULT32 CWriteEchoFunction::CheckResponse(const CBuffer &data, const CBuffer &sentPdu)
{
    return CheckEcho(m_layer, data, sentPdu);
}

HRESULT32 CModbusFunction7::PutRequest(const ModbusRequest &, CBuffer &frame) { return m_layer->PutByte(uint8_t(m_code), frame); }

HRESULT32 CModbusFunction7::GetPDUDataField(CBuffer &data, CBuffer &frame) { return ReceiveInto(m_layer, 1, data, frame); }

HRESULT32 CModbusFunction7::CheckResponse(const CBuffer &, const CBuffer &) { return S_OK; }

HRESULT32 CModbusFunction20::PutRequest(const ModbusRequest &request, CBuffer &frame)
{
    HRESULT32 s = PutBytes(m_layer, {uint8_t(m_code), 7, 6}, frame);
    if (Failed(s)) return s;
    s = PutWord(m_layer, request.wFileNumber, frame);
    if (Failed(s)) return s;
    s = PutWord(m_layer, request.dwStartAddress, frame);
    if (Failed(s)) return s;
    return PutWord(m_layer, request.wQuantity, frame);
}

HRESULT32 CModbusFunction20::GetPDUDataField(CBuffer &data, CBuffer &frame)
{
    uint8_t respLength, fileLength, referenceType;
    HRESULT32 s = ReceiveByte(m_layer, frame, &respLength);
    if (Failed(s)) return s;
    s = ReceiveByte(m_layer, frame, &fileLength);
    if (Failed(s)) return s;
    if (respLength != fileLength + 1) {
        Log(logDriver, u"GetPDUDataField ERROR: Resp length and file length do not match (%u \\ %u)!", unsigned(respLength),
            unsigned(fileLength));
        return E_FAIL;
    }
    // The file length counts the reference type byte; 0 would leave a negative data size.
    if (fileLength < 2) return ByteCountZero();
    s = ReceiveByte(m_layer, frame, &referenceType);
    if (Failed(s)) return s;
    return ReceiveInto(m_layer, fileLength - 1u, data, frame);
}

HRESULT32 CModbusFunction20::CheckResponse(const CBuffer &data, const CBuffer &sentPdu)
{
    return CheckByteCount(2 * WordAt(m_layer, sentPdu, 7), data);
}

HRESULT32 CModbusFunction21::PutRequest(const ModbusRequest &request, CBuffer &frame)
{
    HRESULT32 s = PutBytes(m_layer, {uint8_t(m_code), uint8_t(2 * request.wQuantity + 7), 6}, frame);
    if (Failed(s)) return s;
    s = PutWord(m_layer, request.wFileNumber, frame);
    if (Failed(s)) return s;
    s = PutWord(m_layer, request.dwStartAddress, frame);
    if (Failed(s)) return s;
    return PutWord(m_layer, request.wQuantity, frame);
}

HRESULT32 CModbusFunction21::GetPDUDataField(CBuffer &data, CBuffer &frame)
{
    return ReceiveCounted(m_layer, data, frame, true);
}

HRESULT32 CModbusFunction21::CheckResponse(const CBuffer &data, const CBuffer &sentPdu)
{
    return CheckEcho(m_layer, data, sentPdu);
}

HRESULT32 CStatusCommandFunction::PutRequest(const ModbusRequest &, CBuffer &frame)
{
    return PutBytes(m_layer, {uint8_t(MB_FUNC65), uint8_t(m_code - 60), 1}, frame);
}

HRESULT32 CStatusCommandFunction::GetPDUDataField(CBuffer &data, CBuffer &frame)
{
    HRESULT32 s = ReceiveInto(m_layer, 1, data, frame);
    if (Failed(s)) return s;
    if (data[data.GetSize() - 1] != 0) {
        Log(logDriver, u"GetPDUDataField ERROR: Status byte not zero!");
        return E_FAIL;
    }
    return s;
}

HRESULT32 CStatusCommandFunction::CheckResponse(const CBuffer &data, const CBuffer &)
{
    return data.GetSize() > 0 && data[0] == 0 ? S_OK : E_FAIL;
}
