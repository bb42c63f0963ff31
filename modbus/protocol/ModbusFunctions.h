// Function codes, their classes and the PDU size rules, in one place.
#pragma once

#include <cstdint>

enum ModbusDataKind : uint32_t { DK_NONE = 0, DK_BITS = 1, DK_COIL = 2, DK_REGISTERS = 3 };

// Internal function codes: wire codes, plus 61..63 for 65/1..3 and 66 for
// the sequence-of-events reader.
enum ModbusFunctionCode : uint32_t {
    MB_READ_COILS = 1,
    MB_READ_DISCRETE_INPUTS = 2,
    MB_READ_HOLDING_REGISTERS = 3,
    MB_READ_INPUT_REGISTERS = 4,
    MB_WRITE_SINGLE_COIL = 5,
    MB_WRITE_SINGLE_REGISTER = 6,
    MB_READ_EXCEPTION_STATUS = 7,
    MB_WRITE_MULTIPLE_COILS = 15,
    MB_WRITE_MULTIPLE_REGISTERS = 16,
    MB_READ_FILE_RECORD = 20,
    MB_WRITE_FILE_RECORD = 21,
    MB_FUNC65 = 65,
    MB_FUNC65_1 = 61,
    MB_FUNC65_2 = 62,
    MB_FUNC65_3 = 63,
    MB_GE_SOE = 66,
};

bool IsBitFunction(uint32_t code);
uint32_t GetDataKind(uint32_t code);
double GetUnitBytes(uint32_t kind);
bool HasDataField(uint32_t code);
bool IsReadFunction(uint32_t code);
bool IsWriteFunction(uint32_t code);
// PDU bytes besides the function code and the data; logs and gives -1 for
// codes without such a rule.
int32_t GetFuncExtraBytes(uint32_t code);
// Largest data field of one request for the PDU limit.
int32_t GetMaxDataBytes(uint32_t code, int32_t pduLimit);
const char *ExceptionText(uint32_t code);
