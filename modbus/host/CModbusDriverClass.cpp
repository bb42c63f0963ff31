#include "CModbusDriverClass.h"

#include <new>

#include "CModbusHost.h"
#include "CModbusLinearTag.h"
#include "DefaultOperations.h"
#include "ModbusOperations.h"
#include "ModbusSettings.h"
#include "TagAddress.h"

namespace {
CModbusDriverClass g_modbusDriverClass;
}

CModbusDriverClass &TheModbusDriverClass() { return g_modbusDriverClass; }

CModbusDriverClass::CModbusDriverClass() = default;
CModbusDriverClass::~CModbusDriverClass() = default;

IIODriverClass *CModbusDriverClass::CreateDriverObject() { return new (std::nothrow) CModbusDriverClass(); }

const char *CModbusDriverClass::GetDriverName() { return "Kestrane Driver Varnel Modbus v2.07 Build 1"; }

uint32_t CModbusDriverClass::GetCaps() { return 63; }

IODriver *CModbusDriverClass::CreateIODriver(HVALUE settings, uint16_t, uint16_t, uint16_t, uint16_t)
{
    return CModbusHost::Create(settings);
}

const char *CModbusDriverClass::GetSettingsTitle() { return "Kestrane Driver Varnel Modbus v2.07 Build 1 Settings"; }

void CModbusDriverClass::LoadDefaultSettings(CConfigData &) {}

IOConfigPage *CModbusDriverClass::GetSettingsPage(CConfigData &, int) { return nullptr; }

HRESULT32 CModbusDriverClass::ValidateTag(IOTagAddress *) { return S_OK; }

HRESULT32 CModbusDriverClass::NormalizeTag(IOTagRequest *, IIOSpaceRegistry *, IOLinearAddress *)
{
    return IO_E_NOTHANDLED;
}

HRESULT32 CModbusDriverClass::UnnormalizeTag(uint32_t, uint32_t, const uint8_t *, IOTagAddress *)
{
    return IO_E_NOTHANDLED;
}

HRESULT32 CModbusDriverClass::CastAfterRead(HVALUE, uint32_t, uint32_t, uint32_t, HVALUE) { return IO_E_CANNOTCAST; }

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

uint32_t CModbusLinearTag::AddRef() { return ++m_refCount; }

uint32_t CModbusLinearTag::Release()
{
    if (--m_refCount == 0) {
        delete this;
        return 0;
    }
    return m_refCount;
}

CModbusLinearTag *CModbusLinearTag::FromBlob(IUnknownLike *blob)
{
    if (!blob) return nullptr;
    void *p = nullptr;
    if (blob->QueryInterface(IID_CModbusLinearTag, &p) != S_OK || !p) return nullptr;
    blob->Release();
    return static_cast<CModbusLinearTag *>(static_cast<IUnknownLike *>(p));
}
