#include "CallbackRegistry.h"
#include "DriverClass.h"
#include "tessel.h"

HRESULT32 DriverClass::Start(IOTagRequest *request, IIOCallbackSink *sink, uint32_t callback)
{
    if (!sink) return E_POINTER;
    if (!SupportsCallback(request)) return E_FAIL;
    return m_callbacks->Add(callback, sink, request ? request->scanPeriod : 0) ? S_OK : E_FAIL;
}

HRESULT32 DriverClass::Stop(uint32_t callback)
{
    if (m_callbacks->Remove(callback)) return S_OK;
    Log(logDriver, u"Callback[%u].Stop = ERROR (%08X)", callback, E_FAIL);
    return E_FAIL;
}

HRESULT32 DriverClass::SetScan(uint32_t callback, uint32_t period)
{
    if (m_callbacks->SetPeriod(callback, period)) return S_OK;
    Log(logDriver, u"Callback[%u].SetScan %ums = ERROR (%08X)", callback, period, E_FAIL);
    return E_FAIL;
}
