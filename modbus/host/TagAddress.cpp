/*
 * Turns a tag request into a Modbus request in stages: the tag numbers are checked, resolved into
 * a ModbusRequestInfo from a configured operation or a linear tag, then tested against function,
 * data type, PDU limit and address space. MakeRequest repeats none of these tests, so CheckRequest
 * has to pass before its result can be relied on. Sizes are doubles in units of 16-bit registers,
 * so an odd number of bytes shows as a fraction. No state is kept here, but results depend on the
 * process-wide ModbusSettings.
 */
#include "TagAddress.h"

#include <cmath>

#include "CModbusLinearTag.h"
#include "ModbusFunctions.h"
#include "ModbusLayer.h"
#include "ModbusOperations.h"
#include "ModbusSettings.h"
#include "tessel.h"

namespace {

constexpr uint16_t kSlaveStatusTag = 9999;
constexpr uint16_t kWaitSilenceTag = 9001;
constexpr uint16_t kDefaultSlaveTag = 1000;

// Has to round as GetModbusAddress does, because CheckTransferRange uses it to test the address
// which that function produces.
double FloorAddressStep(const ModbusRequestInfo &info) { return std::floor(GetRegistersPerElement(info)); }

} // namespace

bool IsEightBitType(uint32_t type) { return type == 1 || type == 2 || type == 3; }

// The tolerance is relative and applies only when both values are nonzero. Against 0 the
// comparison is exact, which suits the callers here: halves of byte counts have no rounding error.
bool AlmostEqual(double a, double b)
{
    if (a != 0 && b != 0) return std::fabs(a - b) / (std::fabs(a) + std::fabs(b)) <= 1e-10;
    return a == b;
}

bool CheckTagAddress(const IOTagRequest &request)
{
    // Leaves before n1 is looked at, so this tag passes with whatever slave number it carries.
    if (request.n2 == kWaitSilenceTag) return true;
    bool valid = true;
    if (request.n2 == 0) {
        valid = false;
    } else if (request.n2 > kModbusOperationCount && request.n2 != kSlaveStatusTag) {
        // Goes on instead of returning, so that a bad n1 is logged as well. An n2 of 0 is refused
        // without a log line of its own.
        Log(logDriver, u"ERROR: invalid n2!");
        valid = false;
    }
    if (ModbusSettings::GetUseDefaultSlaveAddress() || request.n1 < 256) return valid;
    // With CMS addressing n1 may exceed one byte, since EncodeAddress then writes 300 as FF 01 2C.
    if (ModbusSettings::GetCMSAddressing()) {
        if (request.n1 == IO_SPECIAL_N1) {
            Log(logDriver, u"ERROR: invalid n1 - %u is a reserved address!", static_cast<unsigned>(request.n1));
            return false;
        }
        return valid;
    }
    // 1000 stands for the default slave address here; GetRequestInfo puts the real one in its
    // place.
    if (request.n1 == kDefaultSlaveTag) return valid;
    Log(logDriver, u"ERROR: invalid n1!");
    return false;
}

HRESULT32 GetRequestInfo(const IOTagRequest &request, const CModbusLinearTag *linear, ModbusRequestInfo &info)
{
    // Cleared first, so a reused info keeps nothing from an earlier tag. After a failed lookup
    // only the element count and index are filled in.
    info = ModbusRequestInfo{};
    info.wElementCount = request.elementCount;
    info.wElementIndex = request.firstElement;
    if (!linear) {
        ModbusOperation op;
        if (Failed(GetModbusOperation(request.n2, op))) {
            Log(logDriver, u"Error: invalid n2 - no Modbus Operation = %u configured!",
                static_cast<unsigned>(request.n2));
            return E_INVALIDARG;
        }
        info.wSlaveAddress = request.n1;
        info.dwBaseAddress = request.n4;
        info.dwFrameOrder = op.dwFrameOrder;
        info.dwByteOrder = op.dwByteOrder;
        info.dwWordOrder = op.dwWordOrder;
        info.dwDWordOrder = op.dwDWordOrder;
        info.byDataType = op.byDataType;
        info.byDataTypeSize = op.byDataTypeSize;
        // The write flag decides: a request with both service flags set gets the write function.
        info.dwFunction = (request.service & IO_SVC_WRITE) ? op.dwWriteFunction : op.dwReadFunction;
        // n3 is the file number for file records, otherwise the bit of a masked operation. The bit
        // is stored plus one because CheckRequest takes 0 as no mask, so n3 = 0 becomes 1.
        if (info.dwFunction == MB_READ_FILE_RECORD || info.dwFunction == MB_WRITE_FILE_RECORD)
            info.wFileNumber = request.n3;
        else if (op.bUseBitMask)
            info.wBitSelector = static_cast<uint16_t>(request.n3 + 1);
    } else {
        info.wSlaveAddress = linear->m_slaveAddress;
        info.dwFunction = linear->m_function;
        info.dwBaseAddress = linear->m_startAddress;
        info.byDataType = IsBitFunction(info.dwFunction) ? 0 : 6;
        info.byDataTypeSize = IsBitFunction(info.dwFunction) ? 0 : 2;
    }
    // Overrides the type the operation configured, because coils are counted and packed as bits
    // whatever that type says.
    if (IsBitFunction(info.dwFunction)) info.byDataType = (info.dwFunction == MB_WRITE_MULTIPLE_COILS) ? 14 : 0;
    // Runs after both branches, so linear tags get the default address too. With CMS addressing
    // 1000 is an ordinary slave number and must stay.
    if (!ModbusSettings::GetCMSAddressing() &&
        (info.wSlaveAddress == kDefaultSlaveTag || ModbusSettings::GetUseDefaultSlaveAddress()))
        info.wSlaveAddress = ModbusSettings::GetDefaultSlaveAddress();
    return S_OK;
}

bool CheckTransferRange(const ModbusRequestInfo &info, int32_t olderAddressing)
{
    if (!HasDataField(info.dwFunction) || info.dwFunction == MB_READ_EXCEPTION_STATUS) return true;
    double step = FloorAddressStep(info);
    // The address the protocol layer puts on the wire: one lower with older
    // addressing, where 0 wraps to 65535.
    double start = step * info.wElementIndex + info.dwBaseAddress - (olderAddressing ? 1 : 0);
    // Base 0 with older addressing gives -1, hence 65535: one register there still fits, two are
    // refused.
    if (start < 0) start += 65536.0;
    double quantity = IsBitFunction(info.dwFunction) ? info.wElementCount : GetRegisterQuantity(info);
    // Start 65534 with quantity 2 just fits, with 3 it does not. The separate test of start
    // catches 65536 with quantity 0, which the sum alone would let through.
    if (start <= 65535.0 && start + quantity <= 65536.0) return true;
    Log(logDriver, u"ERROR: start address %.f and quantity %.f pass the end of the address space (65535)!", start,
        quantity);
    return false;
}

bool CheckRequest(const ModbusRequestInfo &info, uint16_t service, int32_t olderAddressing)
{
    bool read = (service & IO_SVC_READ) != 0;
    bool write = (service & IO_SVC_WRITE) != 0;
    uint32_t function = info.dwFunction;
    if (function == MB_GE_SOE) {
        Log(logDriver, u"ERROR: operation not supported for this tag!");
        return false;
    }
    // GetRequestInfo picked the function by direction, so 0 means the operation has none for this
    // one.
    if (function == 0) {
        if (write)
            Log(logDriver, u"ERROR: operation does not allow writting!");
        else
            Log(logDriver, u"ERROR: operation does not allow reading!");
        return false;
    }
    // A broadcast gets no answer to read; writes to slave 0 pass.
    if (read && info.wSlaveAddress == 0) {
        Log(logDriver, u"ERROR: invalid slave address (broadcast is not supported in read commands)!");
        return false;
    }
    if (!(read && function == MB_READ_EXCEPTION_STATUS && info.wSlaveAddress != 0)) {
        if (IsEightBitType(info.byDataType) && (info.wElementCount & 1)) {
            Log(logDriver,
                u"ERROR: trying to access a 8 bit data type with %u elements -> 8 bit data must be accessed in pairs "
                u"(see note in the driver manual)!",
                static_cast<unsigned>(info.wElementCount));
            return false;
        }
        if (write && !IsBitFunction(function)) {
            double registers = GetRegistersPerElement(info);
            // Tested per element, not on the total: 3-byte elements take 1.5 registers and are
            // refused even when their count is even.
            if (!AlmostEqual(registers - std::floor(registers), 0)) {
                double bytes = GetDataKind(function) == DK_REGISTERS ? 2.0 * registers : 0;
                Log(logDriver,
                    u"ERROR: trying to write an odd number of bytes (data type size = %.f)! Bytes must be written in "
                    u"pairs (see note in the driver manual).",
                    bytes);
                return false;
            }
        }
    }
    if (info.wBitSelector) {
        if (!read) {
            Log(logDriver, u"ERROR: bit mask enabled operations cannot be used for writing!");
            return false;
        }
        if (function != MB_READ_HOLDING_REGISTERS && function != MB_READ_INPUT_REGISTERS) {
            Log(logDriver, u"ERROR: bit mask can only be used with modbus functions 3 and 4!");
            return false;
        }
    }
    int32_t unit = IsBitFunction(function) ? 1 : 2;
    // Blames the PDU limit only when it is the cause: one byte of bits or one two-byte register
    // must fit at the full 253 bytes but not at the configured limit.
    if (GetMaxDataBytes(function, ModbusSettings::GetPDULimit()) < unit && GetMaxDataBytes(function, 253) >= unit) {
        Log(logDriver, u"ERROR: PDU size too small to %s %s! Please verify the PDU limit.", read ? u"read" : u"write",
            IsBitFunction(function) ? u"bits" : u"registers");
        return false;
    }
    return CheckTransferRange(info, olderAddressing);
}

// Bytes the conversion of the value needs; the operation's Size alone may
// understate it when it disagrees with the data type's own size.
uint32_t ConversionBytes(const ModbusRequestInfo &info)
{
    // Bits are packed eight to a byte and rounded up: 10 elements need 2 bytes.
    if (IsBitFunction(info.dwFunction) || info.byDataType == 0 || info.byDataType == 14)
        return (info.wElementCount + 7u) / 8u;
    int32_t size = GetDataTypeSize(info.byDataType);
    // The type's own size wins; the operation's size counts only for types without one. The
    // product is 64-bit and capped, so a huge count cannot wrap to a small need that EnoughBytes
    // would accept.
    uint64_t bytes = uint64_t(info.wElementCount) * (size > 0 ? uint32_t(size) : info.byDataTypeSize);
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(bytes);
}

// A data field shorter than the value needs never becomes a value.
bool EnoughBytes(size_t size, uint32_t needed)
{
    if (size >= needed) return true;
    Log(logDriver, u"ERROR: the answer holds %u data bytes, the value needs %u!", static_cast<unsigned>(size),
        static_cast<unsigned>(needed));
    return false;
}

// Answers a fraction for odd sizes: 4 bytes give 2, 3 bytes give 1.5. Bit types count 1 per
// element, so their quantity equals the element count.
double GetRegistersPerElement(const ModbusRequestInfo &info)
{
    double size = GetDataTypeSize(info.byDataType);
    if (AlmostEqual(size, 0)) {
        if (info.byDataType == 0 || info.byDataType == 14) return 1.0;
        return info.byDataTypeSize / 2.0;
    }
    return size / 2.0;
}

// Whole registers: an element of an odd number of bytes takes the register
// that holds its last byte too.
double GetRegisterQuantity(const ModbusRequestInfo &info)
{
    // Rounds the total, not each element: three 3-byte elements make 4.5 registers and ask for 5.
    return std::ceil(info.wElementCount * GetRegistersPerElement(info));
}

uint32_t GetModbusAddress(const ModbusRequestInfo &info)
{
    double registers = GetRegistersPerElement(info);
    if (AlmostEqual(registers, 0))
        Log(logDriver, u"CModbusHost::GetModbusAddress error: invalid data type(typeid = %u)!",
            static_cast<unsigned>(info.byDataType));
    // Element 3 of a 4-byte type at base 100 starts at 106. Older addressing is not applied yet;
    // CheckTransferRange allows for it separately.
    double address = std::floor(registers) * info.wElementIndex + info.dwBaseAddress;
    if (address < 0 || address > 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(address);
}

uint32_t GetTransferSize(const ModbusRequestInfo &info)
{
    if (IsBitFunction(info.dwFunction)) return (info.wElementCount + 7u) / 8u;
    // Uses the operation's configured size, unlike ConversionBytes, so the two can differ for the
    // same info.
    uint64_t bytes = uint64_t(info.wElementCount) * info.byDataTypeSize;
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

void MakeRequest(const ModbusRequestInfo &info, ModbusRequest &request)
{
    request = ModbusRequest{};
    request.wSlaveAddress = info.wSlaveAddress;
    request.dwFunction = info.dwFunction;
    // The mask matters for base 65536 with older addressing: it becomes 0 here, which the protocol
    // layer then lowers to 65535, the address CheckTransferRange accepted.
    request.dwStartAddress = GetModbusAddress(info) & 0xFFFF;
    double quantity = GetRegisterQuantity(info);
    // Converting a double outside the integer's range is undefined, so such a quantity becomes 0
    // before the cast.
    request.wQuantity = quantity > 0 && quantity < 4294967296.0 ? static_cast<uint16_t>(static_cast<uint32_t>(quantity)) : 0;
    request.wFileNumber = info.wFileNumber;
    request.wBitSelector = info.wBitSelector;
    request.dwFrameOrder = info.dwFrameOrder;
    request.dwDataKind = GetDataKind(info.dwFunction);
}
