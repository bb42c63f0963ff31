// One transfer as the tag sees it and as the wire sees it.
#pragma once

#include <cstdint>

// What one drvIO request reads once for all its transactions (ModbusLayer.h).
struct RequestContext;

struct ModbusRequestInfo {
    uint16_t wElementCount = 0;
    uint32_t dwBaseAddress = 0; // N4
    uint16_t wElementIndex = 0;
    uint32_t dwFrameOrder = 0;
    uint32_t dwByteOrder = 0;
    uint32_t dwWordOrder = 0;
    uint32_t dwDWordOrder = 0;
    uint16_t wSlaveAddress = 0;
    uint32_t byDataType = 0;
    uint32_t byDataTypeSize = 0; // bytes per element (the operation's Size)
    uint32_t dwFunction = 0;     // internal function code
    uint16_t wBitSelector = 0;   // 0 none, else bit number + 1
    uint16_t wFileNumber = 0;
    const RequestContext *context = nullptr; // null: each transaction reads what it needs
};

struct ModbusRequest {
    uint16_t wSlaveAddress = 0; // 0 = broadcast
    uint32_t dwFunction = 0;
    uint32_t dwDataKind = 0;   // 0 none, 1 bits, 2 single coil, 3 registers
    uint32_t startAddress = 0; // a 16-bit value
    uint16_t wQuantity = 0;
    uint32_t dwFrameOrder = 0;
    uint16_t wBitSelector = 0;
    uint16_t wFileNumber = 0;
    const RequestContext *context = nullptr;
};
