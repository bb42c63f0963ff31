#include "CModbusHost.h"

#include <new>

#include "CGE_SOE.h"
#include "ModbusFunctions.h"

void CModbusSlaveStatus::OnException(uint16_t, uint32_t, uint8_t, int) {}
void CModbusSlaveStatus::OnResponse(uint16_t) {}
void CModbusSlaveStatus::SetRequestContext(uint16_t, uint16_t, uint16_t, uint16_t, uint16_t) {}
HRESULT32 CModbusSlaveStatus::ReadSlaveStatus(uint16_t, HVALUE, uint16_t) { return E_NOTIMPL; }
HRESULT32 CModbusSlaveStatus::WriteSlaveStatus(uint16_t, HVALUE) { return E_NOTIMPL; }

void CModbusSlaveStatus::LogException(uint8_t code)
{
    Log(logDriver, u"MODBUS exception response - type %u(%hs)!", static_cast<unsigned>(code), ExceptionText(code));
}

CModbusHost *CModbusHost::Create(HVALUE) { return nullptr; }
CModbusHost::CModbusHost(HVALUE settings) : IODriver(settings) {}
CModbusHost::~CModbusHost() { delete m_soe; }

HRESULT32 CModbusHost::IOReceiveBuffer(CBuffer *receive, CBuffer *sent)
{
    if (!m_layer) return E_UNEXPECTED;
    return m_layer->IOReceiveBuffer(receive, sent);
}

HRESULT32 CModbusHost::Read(IOTagRequest *, HVALUE) { return E_UNEXPECTED; }
HRESULT32 CModbusHost::Write(IOTagRequest *, HVALUE) { return E_UNEXPECTED; }
HRESULT32 CModbusHost::OnStopComm() { return S_OK; }
HRESULT32 CModbusHost::IOOnParameterModified(const char16_t *) { return E_UNEXPECTED; }
HRESULT32 CModbusHost::Initialize() { return E_FAIL; }
HRESULT32 CModbusHost::CreateModbusLayer() { return E_OUTOFMEMORY; }
HRESULT32 CModbusHost::ReadTransfer(ModbusRequestInfo &, HVALUE) { return E_FAIL; }
HRESULT32 CModbusHost::WriteTransfer(ModbusRequestInfo &, HVALUE) { return E_FAIL; }
HRESULT32 CModbusHost::ReadSplit(ModbusRequestInfo &, HVALUE) { return E_FAIL; }
HRESULT32 CModbusHost::WriteSplit(ModbusRequestInfo &, HVALUE, uint32_t) { return E_FAIL; }
HRESULT32 CModbusHost::ReadLinear(ModbusRequestInfo &, HVALUE) { return E_FAIL; }
CGE_SOE *CModbusHost::GetSOE() { return m_soe; }
