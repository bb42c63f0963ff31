#include "DriverClass.h"
#include "IODriver.h"

extern "C" DRV_EXPORT int32_t drvIO(IOTagRequest *, ...) { return -1; }

HRESULT32 IODriver::TagIO(IOTagRequest *, HVALUE) { return E_NOTIMPL; }
