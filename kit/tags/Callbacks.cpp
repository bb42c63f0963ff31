#include "DriverClass.h"

HRESULT32 DriverClass::Start(IOTagRequest *, IIOCallbackSink *, uint32_t) { return E_NOTIMPL; }
HRESULT32 DriverClass::Stop(uint32_t) { return E_NOTIMPL; }
HRESULT32 DriverClass::SetScan(uint32_t, uint32_t) { return E_NOTIMPL; }
