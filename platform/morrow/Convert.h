#ifndef MORROW_CONVERT_H
#define MORROW_CONVERT_H

#include "ValueTable.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace morrow {

// One scalar as read from a value or an array element; text points into the
// value's storage and is valid while its lock is held.
struct Scalar {
    uint8_t type = HV_NULL;
    union {
        int64_t i;  // I8, I16, I32
        uint64_t u; // U8, U16, U32
        double d;   // R32, R64
        HTIME t;
    };
    const char *text = nullptr;
    size_t length = 0;

    Scalar() : u(0) {}
};

bool ToI8(const Scalar &s, int8_t &out);
bool ToU8(const Scalar &s, uint8_t &out);
bool ToI16(const Scalar &s, int16_t &out);
bool ToU16(const Scalar &s, uint16_t &out);
bool ToI32(const Scalar &s, int32_t &out);
bool ToU32(const Scalar &s, uint32_t &out);
bool ToR32(const Scalar &s, float &out);
bool ToR64(const Scalar &s, double &out);
bool ToTime(const Scalar &s, HTIME &out);

// Snprintf-like copy of the text form: 0 on failure, else its length plus one.
uint32_t CopyText(const Scalar &s, char *buf, uint32_t size);

// Byte size of a packed array element, 0 for elements kept elsewhere.
size_t PackedSize(uint8_t elementType);

// Element i of v (an array, or index 0 of a scalar). A nested value is handed
// back in `nested` instead. False when there is no such element.
bool ReadElement(const Value &v, uint32_t i, Scalar &s, HVALUE &nested);
// v itself as a scalar; false for arrays. A nested value goes to `nested`.
bool ReadWhole(const Value &v, Scalar &s, HVALUE &nested);

// Numbers and times, the scalars an HVAL array element keeps inline.
inline bool IsInlineType(uint8_t type) { return (type >= HV_I8 && type <= HV_R64) || type == HV_TIME; }
// Puts s (of an inline type) into e's inline scalar.
inline void StoreInline(Element &e, const Scalar &s)
{
    static_assert(sizeof(e.s) == sizeof(s.u) && sizeof(s.t) == sizeof(s.u), "scalar forms share their bytes");
    e.type = s.type;
    std::memcpy(&e.s, &s.u, sizeof(e.s));
}
// The value an inline element stands for, quality good.
void InlineValue(const Element &e, Value &out);

// Converts s into element i of v's typed (not HVAL) array.
bool StoreElement(Value &v, uint32_t i, const Scalar &s);
// Makes v a scalar holding s; v's old contents are swapped into `old`.
void AssignScalar(Value &v, const Scalar &s, Value &old);

} // namespace morrow

#endif
