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

// How a code's request and normal answer are laid out; one function class each.
enum class PduShape : uint8_t {
    None,            // no request of its own through the layer
    ReadCounted,     // address, quantity -> byte count, data
    WriteEcho,       // address[, quantity, byte count], data -> echo of address and value or quantity
    ExceptionStatus, // nothing -> one byte
    FileRead,        // file, record, length -> lengths, reference type, data
    FileWrite,       // lengths, file, record, length, data -> echo
    StatusCommand,   // 65/n command -> status byte 0
};

// One row per internal function code; every rule of a code comes from its row.
struct FunctionRow {
    uint32_t code;
    PduShape shape = PduShape::None;
    bool read = false;
    bool write = false;
    uint32_t kind = DK_REGISTERS;
    bool dataField = true;
    int32_t extraBytes = -1;   // PDU bytes besides code and data; -1: no such rule
    int32_t fixedMaxData = -1; // largest data field; -1: derived from the PDU limit
    uint8_t subCode = 0;       // the sub-function of a code sent as 65/n
};

// The function slots of a layer, indexed by internal code.
constexpr uint32_t kFunctionSlots = 64;

// Each code's row, so that the several lookups of every request cost
// neither a scan of the table nor a call; the row of no shape for a code
// not in the table.
constexpr uint32_t kIndexedFunctionCodes = MB_GE_SOE + 1;
struct FunctionRowIndex {
    const FunctionRow *row[kIndexedFunctionCodes];
};
extern const FunctionRowIndex kFunctionRowIndex;
extern const FunctionRow kNoFunctionRow;

// The row of code, or a row of no shape for a code not in the table.
inline const FunctionRow &RowOf(uint32_t code)
{
    return code < kIndexedFunctionCodes ? *kFunctionRowIndex.row[code] : kNoFunctionRow;
}
// Every row, in table order.
const FunctionRow *FunctionRowsBegin();
const FunctionRow *FunctionRowsEnd();

inline bool IsBitFunction(uint32_t code)
{
    const uint32_t kind = RowOf(code).kind;
    return kind == DK_BITS || kind == DK_COIL;
}
inline uint32_t GetDataKind(uint32_t code) { return RowOf(code).kind; }
// Bits per unit of a transfer: 1 for bits, 16 for registers (and coils read
// as registers), 0 where the function moves no data.
uint32_t GetUnitBits(uint32_t kind);
inline bool HasDataField(uint32_t code) { return RowOf(code).dataField; }
inline bool IsReadFunction(uint32_t code) { return RowOf(code).read; }
inline bool IsWriteFunction(uint32_t code) { return RowOf(code).write; }
// PDU bytes besides the function code and the data; logs and gives -1 for
// codes without such a rule.
int32_t GetFuncExtraBytes(uint32_t code);
// Largest data field of one request for the PDU limit.
int32_t GetMaxDataBytes(uint32_t code, int32_t pduLimit);
const char *ExceptionText(uint32_t code);
