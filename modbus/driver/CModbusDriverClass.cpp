#include "CModbusDriverClass.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "CModbusHost.h"
#include "CModbusLinearTag.h"
#include "Vocabulary.h"
#include "ModbusConvert.h"
#include "ModbusDataTypes.h"
#include "ModbusFunctions.h"
#include "ModbusOperations.h"
#include "ModbusSettings.h"
#include "TagAddress.h"
#include "ValueHandle.h"
#include "tessel.h"

namespace {
CModbusDriverClass g_modbusDriverClass;
}

CModbusDriverClass &TheModbusDriverClass() { return g_modbusDriverClass; }

CModbusDriverClass::CModbusDriverClass() : m_state(SharedPluginDriverState()) {}
CModbusDriverClass::CModbusDriverClass(std::shared_ptr<ModbusDriverState> state) : m_state(std::move(state)) {}
CModbusDriverClass::~CModbusDriverClass() = default;

IIODriverClass *CModbusDriverClass::CreateDriverObject() { return new (std::nothrow) CModbusDriverClass(m_state); }

const char *CModbusDriverClass::GetDriverName() { return "Kestrane Driver Varnel Modbus v2.07 Build 1"; }

uint32_t CModbusDriverClass::GetCaps() { return 63; }

IODriver *CModbusDriverClass::CreateIODriver(HVALUE settings, uint16_t, uint16_t, uint16_t, uint16_t)
{
    return CModbusHost::Create(settings, m_state);
}

const char *CModbusDriverClass::GetSettingsTitle() { return "Kestrane Driver Varnel Modbus v2.07 Build 1 Settings"; }

void CModbusDriverClass::LoadDefaultSettings(CConfigData &config)
{
    config.PutStr(u"IO.Type", u"Serial");
    config.PutUInt(u"IO.Serial.Port", 1);
    config.PutUInt(u"IO.Serial.Baudrate", 9600);
    config.PutUInt(u"IO.Serial.DataBits", 8);
    config.PutUInt(u"IO.Serial.Parity", 0);
    config.PutUInt(u"IO.Serial.StopBits", 0);
    config.PutUInt(u"IO.Ethernet.MainPort", 502);
    config.PutStr(u"IO.Log.Filename", u"\\Modbus.log");
    config.PutUInt(u"IO.TimeoutMs", 1000);
    PutModbusDefaultSettings(config);
}

IOConfigPage *CModbusDriverClass::GetSettingsPage(CConfigData &, int) { return nullptr; }

HRESULT32 CModbusDriverClass::ValidateTag(IOTagAddress *address)
{
    if (!address) return E_POINTER;
    if (address->n1 == IO_SPECIAL_N1) return IO_E_INVALIDN1;
    if (IsDriverOwnTag(address->n2)) return S_OK;
    if (address->n2 == kKitTagsN2 || address->n2 > kModbusOperationCount) return IO_E_INVALIDN2;
    return S_OK;
}

HRESULT32 CModbusDriverClass::NormalizeTag(IOTagRequest *request, IIOSpaceRegistry *registry, IOLinearAddress *linear)
{
    if (!linear) return E_POINTER;
    *linear = IOLinearAddress{};
    if (!registry || !request) return E_POINTER;
    if (request->n1 == IO_SPECIAL_N1) return IO_E_NOTHANDLED;
    if (request->n2 == 0) return E_UNEXPECTED;
    if (IsDriverOwnTag(request->n2)) return IO_E_NOTHANDLED;
    if (!m_operationsLoaded) {
        std::u16string text;
        m_config.GetStr(u"VarnelModbus.ConfigFile", text);
        HRESULT32 status = m_state->LoadOperations(text);
        if (Failed(status)) return status;
        m_operationsLoaded = 1;
    }
    ModbusOperation op;
    if (Failed(m_state->GetOperation(request->n2, op))) return E_INVALIDARG;
    uint32_t r = op.dwReadFunction;
    // Only plain coil, input and register reads are merged into blocks.
    if (r == 0 || r >= MB_READ_FILE_RECORD) return IO_E_NOTHANDLED;

    bool bits = IsBitFunction(r);
    uint32_t bit = op.bUseBitMask ? uint32_t(request->n3) + 1 : 0;
    uint32_t factor = 0, code = 0;
    if (!bits) {
        code = ((bit & 0xFF) << 16) | request->n2;
        factor = op.byDataTypeSize > 2 ? (op.byDataTypeSize + 1) / 2 : 1;
    }
    const uint8_t key[4] = {static_cast<uint8_t>(request->n1), static_cast<uint8_t>(request->n1 >> 8),
                            static_cast<uint8_t>(r), 0};
    // Normalization runs without an IO driver: the class reads its own
    // configuration, and a customized limit is inherited as an IO driver's is.
    const int32_t limit =
        m_config.GetInt(u"VarnelModbus.EnCustomizeMaxPDUSize", 0)
            ? m_state->SetInheritedPDULimit(m_config.GetInt(u"VarnelModbus.MaxPDUSize", ModbusSettings::kMaxPDULimit))
            : m_state->InheritedPDULimit();
    int32_t m = GetMaxDataBytes(r, limit);
    uint32_t capacity;
    if (bits) {
        if (m < 1) return IO_E_NOTHANDLED;
        capacity = std::min<uint32_t>(uint32_t(m) * 8, 2000);
    } else {
        if (m < 4) return IO_E_NOTHANDLED;
        capacity = uint32_t(m) / 2;
    }
    uint32_t space = 0;
    HRESULT32 status = registry->GetSpace(key, 4, capacity, 0, &space);
    if (Failed(status)) return status;
    linear->address = request->n4;
    linear->space = space;
    linear->factor = factor;
    linear->code = code;
    return status;
}

HRESULT32 CModbusDriverClass::UnnormalizeTag(uint32_t address, uint32_t, const uint8_t *key, IOTagAddress *tag)
{
    if (!tag) return E_POINTER;
    if (tag->blob) tag->blob->Release();
    std::memset(static_cast<void *>(tag), 0, sizeof *tag);
    if (!key) return E_POINTER;
    auto *object = new (std::nothrow) CModbusLinearTag(static_cast<uint16_t>(key[0] | key[1] << 8), key[2], address);
    if (!object) return E_OUTOFMEMORY;
    tag->blob = object;
    return S_OK;
}

HRESULT32 CModbusDriverClass::CastAfterRead(HVALUE source, uint32_t count, uint32_t factor, uint32_t code,
                                            HVALUE destination)
{
    // Both values are the caller's, held by it for the call: the cast takes no references of its own.
    ModbusRequestInfo info;
    // A factor of 0 means one register per element; it must not divide.
    info.wElementCount = static_cast<uint16_t>(factor ? count / factor : count);
    uint32_t number = code & 0xFFFF;
    uint16_t bitSelector = static_cast<uint16_t>((code >> 16) & 0xFF);
    ModbusOperation op;
    if (Failed(m_state->GetOperation(number, op))) {
        Log(logDriver, u"ERROR: invalid operation = %u!", static_cast<unsigned>(number));
        return E_INVALIDARG;
    }
    info.dwFrameOrder = op.dwFrameOrder;
    info.dwByteOrder = op.dwByteOrder;
    info.dwWordOrder = op.dwWordOrder;
    info.dwDWordOrder = op.dwDWordOrder;
    info.byDataType = op.byDataType;
    info.byDataTypeSize = op.byDataTypeSize;
    info.dwFunction = op.dwReadFunction;
    // The destination gets its shape with its elements; a cast that fails
    // before that leaves it as an array of empty elements.
    const auto emptied = [&](HRESULT32 status) {
        return hvDim(destination, HV_ARRAY | HV_HVAL, info.wElementCount) ? status : E_UNEXPECTED;
    };

    // A destination that is the source itself is emptied before it is read.
    if (destination == source && !hvDim(destination, HV_ARRAY | HV_HVAL, info.wElementCount)) return E_UNEXPECTED;

    if (info.dwFunction == MB_READ_COILS || info.dwFunction == MB_READ_DISCRETE_INPUTS) info.byDataType = DT_BIT;
    // A single read gets its data field reversed by the protocol layer; the
    // tag's registers of a block read get the same here.
    const bool reversed = info.dwFrameOrder && !IsBitFunction(info.dwFunction);
    // Registers taken as they are, from a source that holds them as a read
    // stored them, go over element by element with their own stamps.
    if (!reversed && !info.dwByteOrder && !bitSelector) {
        const DataTypeRow *row = FindDataType(info.byDataType);
        if (row && row->registerValue && hvDimFromWords(destination, source, info.wElementCount, row->registerValue))
            return S_OK;
    }
    // Otherwise every element takes the time of the data it comes from.
    const double sourceTime = hvGetAtTimeStampDouble(source, 0);
    const double stamp = sourceTime > 0.0 ? sourceTime : -1.0;

    uint32_t registers = hvGetArraySize(source);
    if (registers == 0 && !hvIsArray(source)) registers = 1;
    CBuffer bytes;
    uint8_t *out = nullptr;
    if (Failed(bytes.GrowAlloc(2 * size_t{registers}, &out))) return emptied(E_OUTOFMEMORY);
    // A register that cannot be read counts as 0; the rest are read in runs,
    // straight into the buffer and then put in the wire's byte order.
    uint16_t *words = reinterpret_cast<uint16_t *>(out);
    for (uint32_t i = 0; i < registers;) {
        uint32_t got = hvGetAtRange(source, i, registers - i, HV_U16, words + i);
        if (i + got < registers) words[i + got++] = 0;
        i += got;
    }
    if (!EnoughBytes(bytes.GetSize(), ConversionBytes(info))) return emptied(E_FAIL);
    HRESULT32 status;
    if (!reversed && GetNewValueOfRegisters(info, words, registers, destination, bitSelector, status, stamp))
        return status;
    SwapWireOrder(words, registers);
    if (reversed) {
        size_t n = std::min<size_t>(bytes.GetSize(), 2 * static_cast<size_t>(GetRegisterQuantity(info)));
        std::reverse(bytes.Data(), bytes.Data() + n);
    }
    return GetNewValue(info, bytes, destination, bitSelector, stamp);
}

HRESULT32 CModbusLinearTag::QueryInterface(const IOGUID &iid, void **out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_CModbusLinearTag) {
        *out = static_cast<IUnknownLike *>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

void CModbusLinearTag::KeepPlan(const LinearReadPlan &plan)
{
    std::lock_guard<std::mutex> lock(m_plansMutex);
    for (size_t i = 0; i < m_planCount; ++i)
        if (m_plans[i]->key == plan.key) {
            m_plan.store(m_plans[i].get(), std::memory_order_release);
            return;
        }
    if (m_planCount == kMostPlans) return;
    m_plans[m_planCount].reset(new (std::nothrow) LinearReadPlan(plan));
    if (!m_plans[m_planCount]) return;
    m_plan.store(m_plans[m_planCount++].get(), std::memory_order_release);
}

CModbusLinearTag *CModbusLinearTag::FromBlob(IUnknownLike *blob)
{
    if (!blob) return nullptr;
    void *p = nullptr;
    if (blob->QueryInterface(IID_CModbusLinearTag, &p) != S_OK || !p) return nullptr;
    blob->Release();
    return static_cast<CModbusLinearTag *>(static_cast<IUnknownLike *>(p));
}
