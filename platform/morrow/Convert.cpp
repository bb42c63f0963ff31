/*
 * Moves values between the Value storage, the neutral Scalar form and plain C++ types. ReadWhole
 * and ReadElement load a Scalar from a Value, the To functions and CopyText convert it, and
 * StoreElement and AssignScalar write one back. KindOf links these steps: it groups the type tags
 * by the Scalar field that holds the value, so a Scalar's tag and its filled field must always
 * agree. A failed conversion is reported by false, or by 0 from CopyText.
 */
#include "Convert.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace morrow {

namespace {

enum Kind { kNone, kSigned, kUnsigned, kReal, kText, kTime };

Kind KindOf(uint8_t type)
{
    switch (type) {
    case HV_I8:
    case HV_I16:
    case HV_I32: return kSigned;
    case HV_U8:
    case HV_U16:
    case HV_U32: return kUnsigned;
    case HV_R32:
    case HV_R64: return kReal;
    case HV_STR: return kText;
    case HV_TIME: return kTime;
    default: return kNone;
    }
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A whole decimal number, blanks allowed around it. Integers keep 64 bits;
// the parsed kinds are tagged I32, U32 and R64.
bool ParseNumber(const char *p, size_t n, Scalar &out)
{
    const char *end = p + n;
    while (p < end && IsBlank(*p)) ++p;
    while (end > p && IsBlank(end[-1])) --end;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    // Rules out "inf", "nan", hexadecimal forms and a second sign.
    if (p == end || !((*p >= '0' && *p <= '9') || *p == '.')) return false;
    // Integers are tried first to keep all 64 bits, which a double could not. Input with a
    // fraction or exponent, such as "1.5" or "1e3", or an integer too large for 64 bits, falls
    // through to the double below.
    uint64_t magnitude;
    auto r = std::from_chars(p, end, magnitude);
    if (r.ec == std::errc() && r.ptr == end) {
        if (!negative) {
            out.type = HV_U32;
            out.u = magnitude;
            return true;
        }
        // Allows magnitudes up to 2^63, so the lowest signed 64-bit value still parses exactly.
        // The unsigned subtraction from 0 wraps to its bit pattern without signed overflow.
        if (magnitude <= (uint64_t{1} << 63)) {
            out.type = HV_I32;
            out.i = static_cast<int64_t>(0 - magnitude);
            return true;
        }
    }
    double d;
    auto rd = std::from_chars(p, end, d, std::chars_format::general);
    if (rd.ec != std::errc() || rd.ptr != end) return false;
    out.type = HV_R64;
    // The sign was skipped before parsing, so it is applied here.
    out.d = negative ? -d : d;
    return true;
}

// Drops the fraction, then narrows through 64 bits and keeps the low bits: 300.7 becomes 300 and,
// as uint8_t, 44. The range tests must come before the casts, because casting a double outside the
// integer's range is undefined. The second test covers 2^63 up to 2^64; infinities fail both.
template <class T> bool RealToInteger(double d, T &out)
{
    if (std::isnan(d)) return false;
    d = std::trunc(d);
    if (d >= -0x1p63 && d < 0x1p63) {
        out = static_cast<T>(static_cast<int64_t>(d));
        return true;
    }
    if (d >= 0 && d < 0x1p64) {
        out = static_cast<T>(static_cast<uint64_t>(d));
        return true;
    }
    return false;
}

// Integers too wide for T wrap instead of failing: 70000 as uint16_t gives 4464. Text recurses
// just once, since ParseNumber yields only numeric kinds.
template <class T> bool ToInteger(const Scalar &s, T &out)
{
    switch (KindOf(s.type)) {
    case kSigned: out = static_cast<T>(s.i); return true;
    case kUnsigned: out = static_cast<T>(s.u); return true;
    case kReal: return RealToInteger(s.d, out);
    case kText: {
        Scalar n;
        return ParseNumber(s.text, s.length, n) && ToInteger(n, out);
    }
    default: return false;
    }
}

constexpr size_t kTextMax = 48;

// Numbers are written into tmp, but text is passed through as a pointer to the scalar's own
// characters. The result is therefore valid only while both live, and n gives its length because a
// terminating null is not guaranteed.
bool TextOf(const Scalar &s, char (&tmp)[kTextMax], const char *&p, size_t &n)
{
    switch (KindOf(s.type)) {
    case kSigned: {
        auto r = std::to_chars(tmp, tmp + kTextMax, s.i);
        p = tmp;
        n = static_cast<size_t>(r.ptr - tmp);
        return true;
    }
    case kUnsigned: {
        auto r = std::to_chars(tmp, tmp + kTextMax, s.u);
        p = tmp;
        n = static_cast<size_t>(r.ptr - tmp);
        return true;
    }
    case kReal: {
        // Fifteen significant digits hide binary rounding noise: 0.1 + 0.2 gives "0.3".
        int k = std::snprintf(tmp, kTextMax, "%.15g", s.d);
        if (k < 0 || static_cast<size_t>(k) >= kTextMax) return false;
        p = tmp;
        n = static_cast<size_t>(k);
        return true;
    }
    case kText:
        p = s.text;
        n = s.length;
        return true;
    default: return false;
    }
}

// Copies bytes, so raw needs no particular alignment. The index is not checked here; callers
// compare it with v.count first, and T must match the list's element type.
template <class T> void Put(Value &v, uint32_t i, T x)
{
    std::memcpy(v.raw.data() + static_cast<size_t>(i) * sizeof(T), &x, sizeof(T));
}

template <class T> T Get(const Value &v, uint32_t i)
{
    T x;
    std::memcpy(&x, v.raw.data() + static_cast<size_t>(i) * sizeof(T), sizeof(T));
    return x;
}

} // namespace

bool ToI8(const Scalar &s, int8_t &out) { return ToInteger(s, out); }
bool ToU8(const Scalar &s, uint8_t &out) { return ToInteger(s, out); }
bool ToI16(const Scalar &s, int16_t &out) { return ToInteger(s, out); }
bool ToU16(const Scalar &s, uint16_t &out) { return ToInteger(s, out); }
bool ToI32(const Scalar &s, int32_t &out) { return ToInteger(s, out); }
bool ToU32(const Scalar &s, uint32_t &out) { return ToInteger(s, out); }

bool ToR64(const Scalar &s, double &out)
{
    switch (KindOf(s.type)) {
    case kSigned: out = static_cast<double>(s.i); return true;
    case kUnsigned: out = static_cast<double>(s.u); return true;
    case kReal: out = s.d; return true;
    case kText: {
        Scalar n;
        return ParseNumber(s.text, s.length, n) && ToR64(n, out);
    }
    default: return false;
    }
}

bool ToR32(const Scalar &s, float &out)
{
    double d;
    if (!ToR64(s, d)) return false;
    // Rounded to the nearest float as IEEE 754 rounds: past FLT_MAX only
    // from half a unit in the last place above it on (the tie goes to the
    // even neighbour, infinity) is a double too large for a float.
    constexpr double kOverflow = double(FLT_MAX) + 0x1p103;
    // The cast in the last branch sees only NaN, infinities and magnitudes up to FLT_MAX, so
    // values past the float range are settled by the two branches before it.
    if (std::isfinite(d) && std::fabs(d) >= kOverflow)
        out = d > 0 ? HUGE_VALF : -HUGE_VALF;
    else if (std::isfinite(d) && std::fabs(d) > FLT_MAX)
        out = d > 0 ? FLT_MAX : -FLT_MAX;
    else
        out = static_cast<float>(d);
    return true;
}

bool ToTime(const Scalar &s, HTIME &out)
{
    // Times convert from nothing else, neither text nor numbers.
    if (s.type != HV_TIME) return false;
    out = s.t;
    return true;
}

// Returns the size the whole text needs with its null, even when less was copied: "hello" into 4
// bytes stores "hel" and returns 6. Size 0 only asks for that size and needs no buffer. 0 means
// failure, which the bound on n keeps distinct from a wrapped n + 1.
uint32_t CopyText(const Scalar &s, char *buf, uint32_t size)
{
    char tmp[kTextMax];
    const char *p = nullptr;
    size_t n = 0;
    if (!TextOf(s, tmp, p, n) || n >= 0xFFFFFFFFu) return 0;
    if (size) {
        if (!buf) return 0;
        size_t c = n < size - 1 ? n : size - 1;
        std::memcpy(buf, p, c);
        buf[c] = '\0';
    }
    return static_cast<uint32_t>(n + 1);
}

// 0 marks element types that have no packed form in raw, such as text and nested handles, which
// lists keep in texts and items.
size_t PackedSize(uint8_t elementType)
{
    switch (elementType) {
    case HV_I8:
    case HV_U8: return 1;
    case HV_I16:
    case HV_U16: return 2;
    case HV_I32:
    case HV_U32:
    case HV_R32: return 4;
    case HV_R64: return 8;
    case HV_TIME: return sizeof(HTIME);
    default: return 0;
    }
}

bool ReadWhole(const Value &v, Scalar &s, HVALUE &nested)
{
    s.type = v.type;
    switch (v.type) {
    case HV_I8:
    case HV_I16:
    case HV_I32: s.i = v.s.i; return true;
    case HV_U8:
    case HV_U16:
    case HV_U32: s.u = v.s.u; return true;
    case HV_R32:
    case HV_R64: s.d = v.s.d; return true;
    case HV_STR:
        // Points into v without copying, so the scalar must not be used after v's text changes or
        // goes away.
        s.text = v.text.data();
        s.length = v.text.size();
        return true;
    case HV_TIME: s.t = v.s.t; return true;
    case HV_HVAL: nested = v.s.nested; return true;
    default:
        // Null and lists read as scalars that convert to nothing.
        return (v.type & HV_ARRAY) == 0;
    }
}

bool ReadElement(const Value &v, uint32_t i, Scalar &s, HVALUE &nested)
{
    // A value that is no list reads as a list of one element, at index 0.
    if (!(v.type & HV_ARRAY)) return i == 0 && ReadWhole(v, s, nested);
    if (i >= v.count) return false;
    uint8_t et = v.type & 0x7F;
    s.type = et;
    switch (et) {
    case HV_I8: s.i = Get<int8_t>(v, i); return true;
    case HV_U8: s.u = Get<uint8_t>(v, i); return true;
    case HV_I16: s.i = Get<int16_t>(v, i); return true;
    case HV_U16: s.u = Get<uint16_t>(v, i); return true;
    case HV_I32: s.i = Get<int32_t>(v, i); return true;
    case HV_U32: s.u = Get<uint32_t>(v, i); return true;
    case HV_R32: s.d = Get<float>(v, i); return true;
    case HV_R64: s.d = Get<double>(v, i); return true;
    case HV_TIME: s.t = Get<HTIME>(v, i); return true;
    case HV_STR:
        s.text = v.texts[i].data();
        s.length = v.texts[i].size();
        return true;
    case HV_HVAL: {
        const Element &e = v.items[i];
        nested = e.handle;
        // A handle takes precedence, and the caller has to follow it. Without one, the element
        // holds its value inline and s takes on that value's own type.
        if (nested) return true;
        s.type = e.type;
        switch (KindOf(e.type)) {
        case kSigned: s.i = e.s.i; return true;
        case kUnsigned: s.u = e.s.u; return true;
        case kReal: s.d = e.s.d; return true;
        case kTime: s.t = e.s.t; return true;
        default: return false;
        }
    }
    default: return false;
    }
}

void InlineValue(const Element &e, Value &out)
{
    out.type = e.type;
    out.s = e.s;
    out.quality = HV_QUALITY_GOOD;
    out.stamp = e.stamp;
}

// Each case converts into a local first and calls Put only on success, so a failed conversion
// leaves the element as it was. Elements of type HV_HVAL are refused by the default case.
bool StoreElement(Value &v, uint32_t i, const Scalar &s)
{
    if (!(v.type & HV_ARRAY) || i >= v.count) return false;
    switch (v.type & 0x7F) {
    case HV_I8: {
        int8_t x;
        return ToI8(s, x) && (Put(v, i, x), true);
    }
    case HV_U8: {
        uint8_t x;
        return ToU8(s, x) && (Put(v, i, x), true);
    }
    case HV_I16: {
        int16_t x;
        return ToI16(s, x) && (Put(v, i, x), true);
    }
    case HV_U16: {
        uint16_t x;
        return ToU16(s, x) && (Put(v, i, x), true);
    }
    case HV_I32: {
        int32_t x;
        return ToI32(s, x) && (Put(v, i, x), true);
    }
    case HV_U32: {
        uint32_t x;
        return ToU32(s, x) && (Put(v, i, x), true);
    }
    case HV_R32: {
        float x;
        return ToR32(s, x) && (Put(v, i, x), true);
    }
    case HV_R64: {
        double x;
        return ToR64(s, x) && (Put(v, i, x), true);
    }
    case HV_TIME: {
        HTIME x;
        return ToTime(s, x) && (Put(v, i, x), true);
    }
    case HV_STR: {
        char tmp[kTextMax];
        const char *p = nullptr;
        size_t n = 0;
        if (!TextOf(s, tmp, p, n)) return false;
        v.texts[i].assign(p, n);
        return true;
    }
    default: return false;
    }
}

// The new contents are built completely before v changes, so s.text may point into v's own text.
// The two swaps then give v the new contents and old the former ones, leaving their release to the
// caller. A scalar of no known kind makes v null.
void AssignScalar(Value &v, const Scalar &s, Value &old)
{
    Value fresh;
    fresh.type = s.type;
    switch (KindOf(s.type)) {
    case kSigned: fresh.s.i = s.i; break;
    case kUnsigned: fresh.s.u = s.u; break;
    case kReal: fresh.s.d = s.d; break;
    case kText: fresh.text.assign(s.text, s.length); break;
    case kTime: fresh.s.t = s.t; break;
    default: fresh.type = HV_NULL; break;
    }
    SwapContents(v, fresh);
    SwapContents(old, fresh);
}

} // namespace morrow
