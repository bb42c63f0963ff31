#include "TagAddress.h"

#include <cmath>

#include "CModbusLinearTag.h"
#include "ModbusFunctions.h"
#include "ModbusLayer.h"
#include "ModbusOperations.h"
#include "ModbusSettings.h"
#include "tessel.h"

bool AlmostEqual(double a, double b)
{
    if (a != 0 && b != 0) return std::fabs(a - b) / (std::fabs(a) + std::fabs(b)) <= 1e-10;
    return a == b;
}

bool CheckTagAddress(const IOTagRequest &) { return false; }

HRESULT32 GetRequestInfo(const IOTagRequest &, const CModbusLinearTag *, ModbusRequestInfo &info)
{
    info = ModbusRequestInfo{};
    return E_INVALIDARG;
}

bool CheckRequest(const ModbusRequestInfo &, uint16_t) { return false; }

double GetRegistersPerElement(const ModbusRequestInfo &) { return 1.0; }

uint32_t GetModbusAddress(const ModbusRequestInfo &info) { return info.dwBaseAddress; }

uint32_t GetTransferSize(const ModbusRequestInfo &) { return 0; }

void MakeRequest(const ModbusRequestInfo &, ModbusRequest &request) { request = ModbusRequest{}; }
