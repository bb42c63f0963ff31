#include "TagAddress.h"

#include "CModbusLinearTag.h"
#include "ModbusDataTypes.h"
#include "ModbusFunctions.h"
#include "ModbusConvert.h"
#include "ModbusOperations.h"
#include "ModbusSettings.h"
#include "Vocabulary.h"
#include "tessel.h"

namespace {

constexpr uint16_t kDefaultSlaveTag = 1000;

// Registers the address moves by per element: an element of an odd number of
// bytes shares its last register with the next one.
uint32_t AddressStep(const ModbusRequestInfo &info) { return GetElementBytes(info) / 2; }

} // namespace

bool CheckTagAddress(const IOTagRequest &request, const ModbusSettings &settings)
{
    if (request.n2 == kWaitSilenceTag) return true;
    bool valid = true;
    if (request.n2 == 0) {
        valid = false;
    } else if (request.n2 > kModbusOperationCount && request.n2 != kSlaveStatusTag) {
        Log(logDriver, u"ERROR: invalid n2!");
        valid = false;
    }
    if (settings.useDefaultSlaveAddress || request.n1 < 256) return valid;
    if (settings.tagCMSAddressing) {
        if (request.n1 == IO_SPECIAL_N1) {
            Log(logDriver, u"ERROR: invalid n1 - %u is a reserved address!", static_cast<unsigned>(request.n1));
            return false;
        }
        return valid;
    }
    if (request.n1 == kDefaultSlaveTag) return valid;
    Log(logDriver, u"ERROR: invalid n1!");
    return false;
}

HRESULT32 GetRequestInfo(const IOTagRequest &request, const CModbusLinearTag *linear, const ModbusSettings &settings,
                         const ModbusDriverState &state, ModbusRequestInfo &info)
{
    info = ModbusRequestInfo{};
    info.wElementCount = request.elementCount;
    info.wElementIndex = request.firstElement;
    if (!linear) {
        ModbusOperation op;
        if (Failed(state.GetOperation(request.n2, op))) {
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
        info.dwFunction = (request.service & IO_SVC_WRITE) ? op.dwWriteFunction : op.dwReadFunction;
        if (info.dwFunction == MB_READ_FILE_RECORD || info.dwFunction == MB_WRITE_FILE_RECORD)
            info.wFileNumber = request.n3;
        else if (op.bUseBitMask)
            info.wBitSelector = static_cast<uint16_t>(request.n3 + 1);
    } else {
        info.wSlaveAddress = linear->m_slaveAddress;
        info.dwFunction = linear->m_function;
        info.dwBaseAddress = linear->m_startAddress;
        info.byDataType = IsBitFunction(info.dwFunction) ? DT_BIT : DT_UINT16;
        info.byDataTypeSize = IsBitFunction(info.dwFunction) ? 0 : 2;
    }
    if (IsBitFunction(info.dwFunction))
        info.byDataType = (info.dwFunction == MB_WRITE_MULTIPLE_COILS) ? DT_PACKED_COILS : DT_BIT;
    if (!settings.tagCMSAddressing && (info.wSlaveAddress == kDefaultSlaveTag || settings.useDefaultSlaveAddress))
        info.wSlaveAddress = static_cast<uint8_t>(settings.defaultSlaveAddress);
    return S_OK;
}

bool CheckTransferRange(const ModbusRequestInfo &info, int32_t olderAddressing)
{
    if (!HasDataField(info.dwFunction) || info.dwFunction == MB_READ_EXCEPTION_STATUS) return true;
    // The address the protocol layer puts on the wire: one lower with older
    // addressing, where 0 wraps to 65535.
    int64_t start = int64_t(AddressStep(info)) * info.wElementIndex + info.dwBaseAddress - (olderAddressing ? 1 : 0);
    if (start < 0) start += 65536;
    const uint64_t quantity = IsBitFunction(info.dwFunction) ? info.wElementCount : GetRegisterQuantity(info);
    if (start <= 65535 && uint64_t(start) + quantity <= 65536) return true;
    Log(logDriver, u"ERROR: start address %.f and quantity %.f pass the end of the address space (65535)!",
        double(start), double(quantity));
    return false;
}

bool CheckRequest(const ModbusRequestInfo &info, uint16_t service, int32_t olderAddressing, int32_t pduLimit)
{
    bool read = (service & IO_SVC_READ) != 0;
    bool write = (service & IO_SVC_WRITE) != 0;
    uint32_t function = info.dwFunction;
    if (function == MB_GE_SOE) {
        Log(logDriver, u"ERROR: operation not supported for this tag!");
        return false;
    }
    if (function == 0) {
        if (write)
            Log(logDriver, u"ERROR: operation does not allow writting!");
        else
            Log(logDriver, u"ERROR: operation does not allow reading!");
        return false;
    }
    if (read && info.wSlaveAddress == 0) {
        Log(logDriver, u"ERROR: invalid slave address (broadcast is not supported in read commands)!");
        return false;
    }
    if (!(read && function == MB_READ_EXCEPTION_STATUS && info.wSlaveAddress != 0)) {
        if (IsEvenCountType(info.byDataType) && (info.wElementCount & 1)) {
            Log(logDriver,
                u"ERROR: trying to access a 8 bit data type with %u elements -> 8 bit data must be accessed in pairs "
                u"(see note in the driver manual)!",
                static_cast<unsigned>(info.wElementCount));
            return false;
        }
        if (write && !IsBitFunction(function)) {
            const uint32_t elementBytes = GetElementBytes(info);
            if (elementBytes & 1) {
                const uint32_t bytes = GetDataKind(function) == DK_REGISTERS ? elementBytes : 0;
                Log(logDriver,
                    u"ERROR: trying to write an odd number of bytes (data type size = %.f)! Bytes must be written in "
                    u"pairs (see note in the driver manual).",
                    double(bytes));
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
    if (GetMaxDataBytes(function, pduLimit) < unit && GetMaxDataBytes(function, ModbusSettings::kMaxPDULimit) >= unit) {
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
    if (IsBitFunction(info.dwFunction) || IsBitType(info.byDataType)) return (info.wElementCount + 7u) / 8u;
    int32_t size = GetDataTypeSize(info.byDataType);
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

uint32_t GetElementBytes(const ModbusRequestInfo &info) { return ElementBytes(info.byDataType, info.byDataTypeSize); }

// Whole registers: an element of an odd number of bytes takes the register
// that holds its last byte too.
uint64_t GetRegisterQuantity(const ModbusRequestInfo &info)
{
    return (uint64_t(info.wElementCount) * GetElementBytes(info) + 1) / 2;
}

uint32_t GetModbusAddress(const ModbusRequestInfo &info)
{
    if (GetElementBytes(info) == 0)
        Log(logDriver, u"CModbusHost::GetModbusAddress error: invalid data type(typeid = %u)!",
            static_cast<unsigned>(info.byDataType));
    const uint64_t address = uint64_t(AddressStep(info)) * info.wElementIndex + info.dwBaseAddress;
    return address > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(address);
}

uint32_t GetTransferSize(const ModbusRequestInfo &info)
{
    if (IsBitFunction(info.dwFunction)) return (info.wElementCount + 7u) / 8u;
    uint64_t bytes = uint64_t(info.wElementCount) * info.byDataTypeSize;
    return bytes > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

void MakeRequest(const ModbusRequestInfo &info, ModbusRequest &request)
{
    request = ModbusRequest{};
    request.wSlaveAddress = info.wSlaveAddress;
    request.dwFunction = info.dwFunction;
    request.startAddress = GetModbusAddress(info) & 0xFFFF;
    const uint64_t quantity = GetRegisterQuantity(info);
    request.wQuantity = quantity <= 0xFFFFFFFFu ? static_cast<uint16_t>(quantity) : 0;
    request.wFileNumber = info.wFileNumber;
    request.wBitSelector = info.wBitSelector;
    request.dwFrameOrder = info.dwFrameOrder;
    request.dwDataKind = GetDataKind(info.dwFunction);
    request.context = info.context;
}
