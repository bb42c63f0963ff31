#include "ModbusLayer.h"

HRESULT32 CModbusLayer::GetValue(const ModbusRequestInfo &, const CBuffer &, HVALUE, uint16_t) { return E_FAIL; }
HRESULT32 CModbusLayer::SetData(const ModbusRequestInfo &, HVALUE, CBuffer &, uint16_t) { return E_FAIL; }
int32_t GetDataTypeSize(uint32_t) { return 0; }
uint16_t HexWord(const char *) { return 0; }
uint32_t HexDWord(const char *) { return 0; }
