#include "DriverClass.h"

HRESULT32 DriverClass::Validate(const char16_t *, const char16_t *, IOTagAddress *) { return E_NOTIMPL; }
HRESULT32 DriverClass::Normalize(IOTagRequest *, IIOSpaceRegistry *, IOLinearAddress *) { return E_NOTIMPL; }
HRESULT32 DriverClass::Unnormalize(uint32_t, uint32_t, const uint8_t *, IOTagAddress *) { return E_NOTIMPL; }
