#include "DriverClass.h"

HRESULT32 DriverClass::CastAfterRead(HVALUE, uint32_t, uint32_t, uint32_t, HVALUE) { return E_NOTIMPL; }
HRESULT32 DriverClass::CastBeforeWrite(HVALUE, uint32_t, uint32_t, uint32_t, HVALUE) { return IO_E_CANNOTCAST; }
