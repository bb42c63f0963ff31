#include "ModbusOperations.h"

#include <cstring>
#include <string>

#include "ModbusFunctions.h"
#include "ModbusLayer.h"
#include "tessel.h"

namespace {

// Static storage starts zeroed, so until a text is loaded each number counts as an empty entry and
// lookups answer E_INVALIDARG.
ModbusOperation g_operations[kModbusOperationCount];

} // namespace

HRESULT32 LoadConfigFile(std::u16string_view)
{
    T("LoadConfigFile error: %s!\n", "[Functions] not found");
    return E_FAIL;
}

HRESULT32 GetModbusOperation(uint32_t number, ModbusOperation &out)
{
    if (number < 1 || number > kModbusOperationCount || g_operations[number - 1].wOperation == 0)
        return E_INVALIDARG;
    out = g_operations[number - 1];
    return S_OK;
}
