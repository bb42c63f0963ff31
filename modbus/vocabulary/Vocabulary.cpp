/*
 * Translates between the names typed in a plain address and the function codes and data type rows
 * behind them. Kinds of functions come from the table here, data types from the rows of
 * ModbusDataTypes.h. FindPlainType, PlainTypeOf, PlainTypeName and PlainTypeList all split the
 * rows the same way: fixed width, text with a length, or a name followed by its size in bits. A
 * change to that split has to be made in all four, or names that are listed or printed no longer
 * read back.
 */
#include "Vocabulary.h"

#include <iterator>

#include "ModbusFunctions.h"

namespace {

// The order of the rows is also the order in which FunctionKindList names them. A 0 means that the
// kind has no such function.
constexpr FunctionKind kKinds[] = {
    {"coil", "coil", MB_READ_COILS, MB_WRITE_SINGLE_COIL, MB_WRITE_MULTIPLE_COILS, true, {0, 0}},
    {"di", "discrete input", MB_READ_DISCRETE_INPUTS, 0, 0, true, {0, 0}},
    // 22 and 23: mask write and read/write of several registers.
    {"hr",
     "register",
     MB_READ_HOLDING_REGISTERS,
     MB_WRITE_SINGLE_REGISTER,
     MB_WRITE_MULTIPLE_REGISTERS,
     false,
     {22, 23}},
    {"ir", "input register", MB_READ_INPUT_REGISTERS, 0, 0, false, {0, 0}},
};

// Folds only the letters A to Z, so the result does not depend on the locale.
bool SameIgnoringCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The sizes a plain type of a type the operation sizes takes, besides text.
constexpr uint32_t kSizedBytes[] = {2, 4};

bool IsFixed(const DataTypeRow &row) { return row.wireBytes == 2 || row.wireBytes == 4 || row.wireBytes == 8; }

bool DigitsOnly(std::string_view s, uint32_t most, uint32_t &out)
{
    // Four digits at most keep n at 9999 or below, so it cannot overflow. Leading zeros count as
    // digits: "0008" is 8, but "00008" is refused.
    if (s.empty() || s.size() > 4) return false;
    uint32_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + uint32_t(c - '0');
    }
    if (n > most) return false;
    out = n;
    return true;
}

} // namespace

const FunctionKind *FunctionKindsBegin() { return kKinds; }
const FunctionKind *FunctionKindsEnd() { return kKinds + std::size(kKinds); }

const FunctionKind *FindFunctionKind(std::string_view plain)
{
    for (const FunctionKind &k : kKinds)
        if (SameIgnoringCase(plain, k.plain)) return &k;
    return nullptr;
}

const FunctionKind *KindOfFunction(uint32_t function)
{
    // 0 fills the unused fields of the table; without this line it would match the first row
    // through its empty others.
    if (!function) return nullptr;
    for (const FunctionKind &k : kKinds)
        if (k.read == function || k.writeOne == function || k.writeMany == function || k.others[0] == function ||
            k.others[1] == function)
            return &k;
    return nullptr;
}

std::string FunctionKindList()
{
    std::string list;
    for (size_t i = 0; i < std::size(kKinds); ++i)
        list += std::string(i == 0 ? "" : i + 1 == std::size(kKinds) ? " or " : ", ") + kKinds[i].plain;
    return list;
}

bool FindPlainType(std::string_view typed, PlainType &out)
{
    for (const DataTypeRow *row = DataTypesBegin(); row != DataTypesEnd(); ++row) {
        if (!row->name || !row->plainName || row->bit) continue;
        const std::string_view name = row->plainName;
        if (IsFixed(*row)) {
            if (!SameIgnoringCase(typed, name)) continue;
            out = PlainType{row, row->wireBytes, row->wireBytes};
            return true;
        }
        // The typed word must be longer than the name, which guarantees that rest[0] exists below.
        if (typed.size() <= name.size() || !SameIgnoringCase(typed.substr(0, name.size()), name)) continue;
        const std::string_view rest = typed.substr(name.size());
        uint32_t n = 0;
        if (IsTextType(row->number)) {
            // For "text:8" rest is ":8", giving size 8 and width 0. A bad length ends the search
            // at once, without trying later rows.
            if (rest[0] != ':' || !DigitsOnly(rest.substr(1), kMaxPlainTextSize, n) || n == 0) return false;
            out = PlainType{row, n, 0};
            return true;
        }
        // The suffix counts bits: "bcd32" leaves "32", which matches 4 bytes. With any other
        // suffix the search goes on to the next row.
        for (uint32_t bytes : kSizedBytes)
            if (rest == std::to_string(bytes * 8)) {
                out = PlainType{row, bytes, int(bytes)};
                return true;
            }
    }
    return false;
}

bool PlainTypeOf(uint32_t type, uint32_t size, PlainType &out)
{
    const DataTypeRow *row = FindDataType(type);
    if (!row || !row->plainName || row->bit) return false;
    if (IsFixed(*row)) {
        if (size != row->wireBytes) return false;
        out = PlainType{row, size, row->wireBytes};
        return true;
    }
    if (IsTextType(type)) {
        if (size < 1 || size > kMaxPlainTextSize) return false;
        out = PlainType{row, size, 0};
        return true;
    }
    for (uint32_t bytes : kSizedBytes)
        if (size == bytes) {
            out = PlainType{row, size, int(size)};
            return true;
        }
    return false;
}

std::string PlainTypeName(const PlainType &type)
{
    // A default PlainType has no row and gives an empty name.
    if (!type.row || !type.row->plainName) return {};
    const std::string name = type.row->plainName;
    if (IsFixed(*type.row)) return name;
    if (IsTextType(type.row->number)) return name + ":" + std::to_string(type.size);
    return name + std::to_string(type.size * 8);
}

std::string PlainTypeList()
{
    std::string list;
    for (const DataTypeRow *row = DataTypesBegin(); row != DataTypesEnd(); ++row) {
        if (!row->name || !row->plainName || row->bit) continue;
        const std::string name = row->plainName;
        if (!list.empty()) list += " ";
        if (IsFixed(*row))
            list += name;
        else if (IsTextType(row->number))
            list += name + ":N";
        else
            for (size_t i = 0; i < std::size(kSizedBytes); ++i)
                list += (i ? " " : "") + name + std::to_string(kSizedBytes[i] * 8);
    }
    return list;
}
