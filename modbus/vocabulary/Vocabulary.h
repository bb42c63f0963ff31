// What the driver and drvhost both name: the tags that are no operation of
// the table, the kinds of the functions a plain address names (coil, di, hr,
// ir), and the data types as a plain address types them. The data types
// themselves are the rows of ModbusDataTypes.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ModbusDataTypes.h"

// N2 of the kit's own tags, which N1 IO_SPECIAL_N1 selects.
constexpr uint16_t kKitTagsN2 = 0;
// The wait for silence on the line, and the slave status record: tags of the
// driver that are no operation of the table.
constexpr uint16_t kWaitSilenceTag = 9001;
constexpr uint16_t kSlaveStatusTag = 9999;
inline bool IsDriverOwnTag(uint32_t n2) { return n2 == kWaitSilenceTag || n2 == kSlaveStatusTag; }

// The functions that read and write one kind of the slave's data.
struct FunctionKind {
    const char *plain; // as a plain address names it: coil, di, hr, ir
    const char *noun;  // what N4 addresses: "coil", "register", ...
    uint32_t read;
    uint32_t writeOne;  // a single value, 0 for none
    uint32_t writeMany; // several values, or one wider than a register; 0 for none
    bool bits;
    uint32_t others[2]; // further functions that address the same, 0 for none
};
const FunctionKind *FunctionKindsBegin();
const FunctionKind *FunctionKindsEnd();
// The kind a plain address names, compared ignoring case; nullptr for none.
const FunctionKind *FindFunctionKind(std::string_view plain);
// The kind whose data a function reads or writes; nullptr for a function that
// addresses no coil or register (file records, diagnostics, events).
const FunctionKind *KindOfFunction(uint32_t function);
// "coil, di, hr or ir"
std::string FunctionKindList();

// A data type as a plain address types it (--as float, --as text:8).
struct PlainType {
    const DataTypeRow *row = nullptr;
    uint32_t size = 0; // the operation's Size
    int width = 0;     // the bytes the three orders act on: 2, 4 or 8; 0 for text
};
// The characters of a plain text type: what one request of function 16 carries.
constexpr uint32_t kMaxPlainTextSize = 246;
// The type typed, compared ignoring case; false when it is none.
bool FindPlainType(std::string_view typed, PlainType &out);
// The plain type of an operation's type and size; false when it has none.
bool PlainTypeOf(uint32_t type, uint32_t size, PlainType &out);
// Its name as typed: "float", "text:8", "bcd32".
std::string PlainTypeName(const PlainType &type);
// "int16 int32 ... text:N bcd16 bcd32", for a message.
std::string PlainTypeList();
