// The data types an operation names by number: one row per type, so that the
// conversion, the address checks, the block reads, the event reader and
// drvhost (its lists, plain addresses and the values typed for a write) ask
// the row instead of comparing type numbers. A new type is a row here and in
// ModbusConvert.cpp, and nothing else.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "driverapi.h"

// The numbers the operations table uses; 13 is not a type.
enum ModbusDataType : uint32_t {
    DT_BIT = 0,
    DT_INT8 = 1,
    DT_UINT8 = 2,
    DT_INT8_B = 3,
    DT_INT16 = 4,
    DT_INT32 = 5,
    DT_UINT16 = 6,
    DT_UINT32 = 7,
    DT_FLOAT = 8,
    DT_EXP_MANTISSA = 9,
    DT_DOUBLE = 10,
    DT_TEXT = 11,
    DT_BCD = 12,
    DT_PACKED_COILS = 14,
};

// How the values of a type are typed for a write.
enum class WriteForm : uint8_t { None, Bits, Signed, Unsigned, Float, ExpMantissa, Double, Text, Bcd };

// What one conversion works on; defined by the conversion.
struct DecodeJob;
struct EncodeJob;

struct DataTypeRow {
    uint32_t number;
    // How lists and messages name it ("uint16", "expmant32").
    const char *name;
    // Bytes of one element on the wire; 0 when the operation's Size gives
    // them (text, BCD) or the type has one bit per element.
    uint8_t wireBytes;
    // Accessed in even counts only, so that whole registers are transferred.
    bool evenCount;
    // One bit (a coil or a discrete input) per element.
    bool bit;
    // The value type of an element that is one register taken as it is
    // (no byte swap, no bit selected); 0 for the other types.
    uint8_t registerValue;
    // Each logs its own fault and answers a failure status.
    HRESULT32 (*decode)(const DecodeJob &job);
    HRESULT32 (*encode)(const EncodeJob &job);
    // The values a write takes; min and max bound the integer forms.
    WriteForm write;
    long long min, max;
    // The name a plain address types for it (--as NAME), nullptr for none.
    // A type of fixed size is NAME itself, at its size; text is NAME:N, N
    // its characters; another type that the operation's Size gives is NAME
    // and its bits, 16 or 32 (bcd16, bcd32).
    const char *plainName;
};

// The row of a type number, or nullptr for a number that names no type.
const DataTypeRow *FindDataType(uint32_t number);
// Every row in number order; a row of a number that names no type has a null name.
const DataTypeRow *DataTypesBegin();
const DataTypeRow *DataTypesEnd();

inline bool IsKnownDataType(uint32_t type) { return FindDataType(type) != nullptr; }
inline bool IsEightBitType(uint32_t type)
{
    const DataTypeRow *row = FindDataType(type);
    return row && row->wireBytes == 1;
}
inline bool IsEvenCountType(uint32_t type)
{
    const DataTypeRow *row = FindDataType(type);
    return row && row->evenCount;
}
inline bool IsBitType(uint32_t type)
{
    const DataTypeRow *row = FindDataType(type);
    return row && row->bit;
}
inline bool IsTextType(uint32_t type) { return type == DT_TEXT; }

// Bytes of one element: the type's own size where it has one, else the
// operation's Size; a bit type counts one register per element. 0 for a
// number that names no type.
inline uint32_t ElementBytes(uint32_t type, uint32_t operationSize)
{
    const DataTypeRow *row = FindDataType(type);
    if (!row) return 0;
    if (row->bit) return 2;
    return row->wireBytes ? row->wireBytes : operationSize;
}

// Swaps n registers in place between the machine's order and the wire's,
// most significant byte first; the same swap serves both ways, in a loop the
// compiler can widen.
inline void SwapWireOrder(uint16_t *registers, uint32_t n)
{
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFull;
        uint32_t i = 0;
        for (; i + 4 <= n; i += 4) {
            uint64_t four;
            std::memcpy(&four, registers + i, 8);
            four = (four & kLowBytes) << 8 | (four >> 8 & kLowBytes);
            std::memcpy(registers + i, &four, 8);
        }
        for (; i < n; ++i) registers[i] = uint16_t(registers[i] << 8 | registers[i] >> 8);
    }
}
