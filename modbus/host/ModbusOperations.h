// The operations table: what N2 of a tag selects, filled from the
// operations text held in "VarnelModbus.ConfigFile".
#pragma once

#include <cstdint>
#include <string_view>

#include "driverapi.h"

struct ModbusOperation {
    uint32_t dwFrameOrder;
    uint32_t dwByteOrder;
    uint32_t dwWordOrder;
    uint32_t dwDWordOrder;
    uint32_t number; // its own number (low 16 bits); 0 marks an empty entry
    uint32_t byDataType;
    uint32_t byDataTypeSize;
    uint32_t dwReadFunction;
    uint32_t dwWriteFunction;
    uint32_t bUseBitMask;
};
static_assert(sizeof(ModbusOperation) == 40, "ten 32-bit fields");

constexpr uint32_t kModbusOperationCount = 500;

// Parses the text and, only when all of it is valid, replaces the
// process-wide table. S_OK or E_FAIL.
HRESULT32 LoadConfigFile(std::u16string_view text);
// Copies operation number (1..500); E_INVALIDARG when out of range or empty.
HRESULT32 GetModbusOperation(uint32_t number, ModbusOperation &out);
