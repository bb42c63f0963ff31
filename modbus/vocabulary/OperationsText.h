// The operations text ("VarnelModbus.ConfigFile"): what N2 of a tag selects.
// One parser reads it for the driver and for drvhost, so that both accept
// and refuse the same texts for the same reasons.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Fills table (kModbusOperationCount entries, entry n at n - 1, left as they
// were where the text names no operation) from text. false with the reason,
// as the driver's "LoadConfigFile error: ...!" line gives it, when any of
// the text is invalid; the table may then hold part of it.
bool ParseOperationsText(std::string_view text, ModbusOperation *table, std::string &error);

// The operations of a text, by number, lowest first. false with the reason
// as ParseOperationsText gives it.
bool ReadOperations(std::string_view text, std::vector<ModbusOperation> &out, std::string &error);

// The line of an operations text that gives op, as the parser reads it back.
std::string OperationLine(const ModbusOperation &op);
