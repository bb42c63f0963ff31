#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <type_traits>

#include "ModbusConvert.h"

#include "ModbusDataTypes.h"
#include "ValueHandle.h"

namespace {

// The stamp given, or the clock's reading while it is negative.
double StampOrNow(double stamp) { return stamp >= 0.0 ? stamp : etGetTimeDouble(); }

constexpr uint32_t kTextMax = 255;
// The converted elements that are stored with one call.
constexpr uint32_t kRunBytes = 1024;
// Room for the longest text, its zero, and the last swap group reaching past it.
constexpr size_t kTextBuffer = kTextMax + 1 + 8;

// Wire position of value byte j (0 the most significant) is j ^ mask: the byte
// order swaps pairs (bit 0), the word order registers (bit 1), the
// double-word order 32-bit halves (bit 2).
struct Orders {
    unsigned mask16, mask32, mask64;
    explicit Orders(const ModbusRequestInfo &info)
    {
        mask16 = info.dwByteOrder ? 1u : 0u;
        mask32 = mask16 | (info.dwWordOrder ? 2u : 0u);
        mask64 = mask32 | (info.dwDWordOrder ? 4u : 0u);
    }
};

inline uint64_t ReadOrdered(const uint8_t *p, unsigned width, unsigned mask)
{
    uint64_t v = 0;
    for (unsigned j = 0; j < width; j++) v = v << 8 | p[j ^ mask];
    return v;
}

// A W-byte number most significant byte first, as ReadOrdered reads it with mask 0.
template <unsigned W> inline uint64_t ReadBigEndian(const uint8_t *p)
{
    using Unsigned = std::conditional_t<W == 2, uint16_t, std::conditional_t<W == 4, uint32_t, uint64_t>>;
    static_assert(W == sizeof(Unsigned));
    Unsigned v;
    std::memcpy(&v, p, W);
    if constexpr (std::endian::native == std::endian::little) {
        if constexpr (W == 2)
            v = __builtin_bswap16(v);
        else if constexpr (W == 4)
            v = __builtin_bswap32(v);
        else
            v = __builtin_bswap64(v);
    }
    return v;
}

inline HRESULT32 AppendOrdered(CBuffer &data, uint64_t v, unsigned width, unsigned mask)
{
    uint8_t bytes[8];
    for (unsigned j = 0; j < width; j++) bytes[j ^ mask] = uint8_t(v >> (8 * (width - 1 - j)));
    return data.Append(bytes, width);
}

inline uint64_t SelectBit(uint64_t v, unsigned width, uint16_t selector)
{
    if (selector == 0) return v;
    unsigned bit = selector - 1u;
    return bit < width * 8 ? (v >> bit) & 1 : 0;
}

// Swaps characters in pairs, 2-character halves of 4 and 4-character halves
// of 8, as the three order flags ask; each step over the text as the previous
// one left it, the terminating zero included where a group reaches past it.
// Swaps the characters of a text's whole field (the text and the zeros that
// pad it to its registers) in pairs, halves of 4 and halves of 8 as the
// orders ask: byte k goes to k ^ mask. A group that reaches past the field
// stays as it is. Swapping again gives the field back.
void SwapText(char *field, size_t length, const ModbusRequestInfo &info)
{
    const uint32_t flags[3] = {info.dwByteOrder, info.dwWordOrder, info.dwDWordOrder};
    for (unsigned step = 0; step < 3; step++) {
        if (!flags[step]) continue;
        size_t half = size_t(1) << step;
        for (size_t k = 0; k + 2 * half <= length; k += 2 * half)
            for (size_t p = k; p < k + half; p++) std::swap(field[p], field[p + half]);
    }
}

// Hexadecimal digits read as a decimal number, ending at the first digit above 9.
uint64_t BcdValue(uint64_t v, unsigned width)
{
    uint64_t result = 0;
    for (int shift = int(width * 8) - 4; shift >= 0; shift -= 4) {
        unsigned digit = unsigned(v >> shift) & 15;
        if (digit > 9) break;
        result = result * 10 + digit;
    }
    return result;
}

// Low 24 bits of the integer part, without undefined conversions for huge or
// non-finite numbers.
uint32_t Low24(double t)
{
    if (!std::isfinite(t)) return 0;
    double r = std::fmod(std::trunc(t), 16777216.0);
    if (r < 0) r += 16777216.0;
    return uint32_t(r);
}

void EncodeExpMantissa(double x, uint8_t out[4])
{
    double integral;
    int8_t e;
    uint32_t m;
    if (std::modf(x, &integral) == 0) {
        e = 0;
        m = Low24(x);
    } else if (x >= -32768 && x <= 32768) {
        e = -8;
        m = Low24(x * 256);
    } else {
        int k = 0;
        double f = std::frexp(x, &k);
        e = int8_t(k - 11);
        m = Low24(f * 2048);
    }
    out[0] = uint8_t(e);
    out[1] = uint8_t(m >> 16);
    out[2] = uint8_t(m >> 8);
    out[3] = uint8_t(m);
}

double DecodeExpMantissa(uint32_t v)
{
    int8_t e = int8_t(v >> 24);
    int32_t m = int32_t(v << 8) >> 8;
    return std::ldexp(double(m), e);
}

template <class T> constexpr uint8_t kTypeCode = 0;
template <> constexpr uint8_t kTypeCode<int8_t> = HV_I8;
template <> constexpr uint8_t kTypeCode<uint8_t> = HV_U8;
template <> constexpr uint8_t kTypeCode<int16_t> = HV_I16;
template <> constexpr uint8_t kTypeCode<uint16_t> = HV_U16;
template <> constexpr uint8_t kTypeCode<int32_t> = HV_I32;
template <> constexpr uint8_t kTypeCode<uint32_t> = HV_U32;
template <> constexpr uint8_t kTypeCode<float> = HV_R32;
template <> constexpr uint8_t kTypeCode<double> = HV_R64;

// Element i as a W-byte number in the request's order, bit selector applied.
template <unsigned W> struct Words {
    const uint8_t *p;
    unsigned mask;
    uint16_t selector;
    uint64_t operator()(uint32_t i) const { return SelectBit(ReadOrdered(p + W * i, W, mask), W, selector); }
};

bool FloatValue(uint32_t bits, float &out)
{
    uint32_t exponent = (bits >> 23) & 0xFF;
    uint32_t fraction = bits & 0x7FFFFF;
    if (exponent == 0 && fraction != 0) {
        Log(logDriver, u"Warning: denormalized float number! Returning zero.");
        out = 0.0f;
    } else if (exponent == 255 && fraction == 0) {
        Log(logDriver, u"ERROR: received INF number!");
        return false;
    } else if (exponent == 255) {
        Log(logDriver, u"ERROR: received NaN (not a number) value!");
        return false;
    } else {
        std::memcpy(&out, &bits, 4);
    }
    return true;
}

// A digit that is none counts as 0.
uint8_t HexDigit(char c)
{
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    return 0;
}

uint32_t HexNumber(const char *text, size_t maxDigits, const char16_t *sizeError)
{
    size_t length = text ? std::strlen(text) : 0;
    if (length > maxDigits) {
        Log(logDriver, sizeError, int(length));
        return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < length; i++) v = v * 16 + HexDigit(text[i]);
    return v;
}

} // namespace

struct DecodeJob {
    const ModbusRequestInfo &info;
    const CBuffer &data;
    HVALUE value;
    uint32_t count;
    uint32_t size; // the operation's Size
    Orders orders;
    uint16_t selector;
    // The stored elements' stamp; negative: the time of the store.
    double stamp;
    // Set for GetNewValue: the value is shaped by the first store, which
    // then sets shaped (false: no store happened, the caller shapes it).
    bool shape = false;
    mutable bool shaped = false;

    // Gives the value its shape, if that is this job's to do, before its first store.
    bool Shape() const
    {
        if (!shape || shaped) return true;
        shaped = true;
        return hvDim(value, HV_ARRAY | HV_HVAL, count) != 0;
    }

    const uint8_t *Bytes() const { return data.Data(); }
    template <unsigned W> Words<W> Numbers() const
    {
        const unsigned mask = W == 2 ? orders.mask16 : W == 4 ? orders.mask32 : orders.mask64;
        return Words<W>{data.Data(), mask, selector};
    }
    // A short answer must not be read past its end nor pass as a whole value.
    bool Enough(uint32_t needed) const
    {
        if (data.GetSize() >= needed) return true;
        Log(logDriver, u"CModbusLayer::GetValue error: data field too short (%u bytes, %u needed)!",
            unsigned(data.GetSize()), needed);
        return false;
    }
};

struct EncodeJob {
    const ModbusRequestInfo &info;
    HVALUE value;
    CBuffer &data;
    uint16_t first;
    uint16_t end; // one past the last element
    uint32_t size;
    Orders orders;
};

namespace {

// Converts elements 0..count-1 into runs on the stack and stores each run with
// one call instead of one locked call per element. A conversion that answers
// false ends the value there; the elements before it are kept. A value that
// gets its shape here and fits one run takes shape and elements in one pass,
// as hvDim and then hvSetAtRange would leave it.
template <class T, class Convert> HRESULT32 StoreRuns(const DecodeJob &job, Convert convert)
{
    constexpr uint32_t kRun = kRunBytes / sizeof(T);
    alignas(8) T run[kRun];
    const HVALUE value = job.value;
    const uint32_t count = job.count;
    for (uint32_t first = 0; first < count; first += kRun) {
        const uint32_t n = std::min(count - first, kRun);
        uint32_t k = 0;
        while (k < n && convert(first + k, run[k])) ++k;
        if (job.shape && !job.shaped && k == count) {
            job.shaped = true;
            return hvDimFrom(value, count, kTypeCode<T>, run, StampOrNow(job.stamp)) ? S_OK : E_UNEXPECTED;
        }
        if (!job.Shape()) return E_UNEXPECTED;
        if (k) hvSetAtRangeAt(value, first, k, kTypeCode<T>, run, job.stamp);
        if (k < n) return E_FAIL;
    }
    return S_OK;
}

template <class T, unsigned W> HRESULT32 StoreNumbers(const DecodeJob &job, Words<W> words)
{
    // The wire's own order and no bit selected: a loop the compiler can widen.
    if (words.mask == 0 && words.selector == 0) {
        const uint8_t *p = words.p;
        return StoreRuns<T>(job, [p](uint32_t i, T &out) {
            out = T(ReadBigEndian<W>(p + W * i));
            return true;
        });
    }
    return StoreRuns<T>(job, [words](uint32_t i, T &out) {
        out = T(words(i));
        return true;
    });
}

template <unsigned W, class T> HRESULT32 StoreBcd(const DecodeJob &job, Words<W> words)
{
    return StoreRuns<T>(job, [words](uint32_t i, T &out) {
        out = T(BcdValue(words(i), W));
        return true;
    });
}

template <class T> HRESULT32 DecodeWhole(const DecodeJob &job, uint32_t width)
{
    if (!job.Enough(width * job.count)) return E_FAIL;
    if constexpr (sizeof(T) == 1) {
        const uint8_t *p = job.Bytes();
        return StoreRuns<T>(job, [p](uint32_t i, T &out) {
            out = T(p[i]);
            return true;
        });
    } else {
        return StoreNumbers<T>(job, job.Numbers<sizeof(T)>());
    }
}

HRESULT32 DecodeBits(const DecodeJob &job)
{
    if (!job.Enough((job.count + 7) / 8)) return E_FAIL;
    const uint8_t *p = job.Bytes();
    return StoreRuns<double>(job, [p](uint32_t i, double &out) {
        out = (p[i / 8] >> (i % 8)) & 1 ? 1.0 : 0.0;
        return true;
    });
}

HRESULT32 DecodeI8(const DecodeJob &job) { return DecodeWhole<int8_t>(job, 1); }
HRESULT32 DecodeU8(const DecodeJob &job) { return DecodeWhole<uint8_t>(job, 1); }
HRESULT32 DecodeI16(const DecodeJob &job) { return DecodeWhole<int16_t>(job, 2); }
HRESULT32 DecodeU16(const DecodeJob &job) { return DecodeWhole<uint16_t>(job, 2); }
HRESULT32 DecodeI32(const DecodeJob &job) { return DecodeWhole<int32_t>(job, 4); }
HRESULT32 DecodeU32(const DecodeJob &job) { return DecodeWhole<uint32_t>(job, 4); }

HRESULT32 DecodeFloat(const DecodeJob &job)
{
    if (!job.Enough(4 * job.count)) return E_FAIL;
    const Words<4> words = job.Numbers<4>();
    return StoreRuns<float>(job, [words](uint32_t i, float &out) { return FloatValue(uint32_t(words(i)), out); });
}

HRESULT32 DecodeExpMantissaType(const DecodeJob &job)
{
    if (!job.Enough(4 * job.count)) return E_FAIL;
    const Words<4> words = job.Numbers<4>();
    return StoreRuns<double>(job, [words](uint32_t i, double &out) {
        out = DecodeExpMantissa(uint32_t(words(i)));
        return true;
    });
}

HRESULT32 DecodeDouble(const DecodeJob &job)
{
    if (!job.Enough(8 * job.count)) return E_FAIL;
    const Words<8> words = job.Numbers<8>();
    return StoreRuns<double>(job, [words](uint32_t i, double &out) {
        const uint64_t bits = words(i);
        std::memcpy(&out, &bits, 8);
        return true;
    });
}

HRESULT32 DecodeText(const DecodeJob &job)
{
    if (job.size > kTextMax) {
        Log(logDriver, u"CModbusLayer::GetValue error: text size too large (%u, at most 255)!", job.size);
        return E_UNEXPECTED;
    }
    if (!job.Enough(job.size * job.count)) return E_FAIL;
    if (!job.Shape()) return E_UNEXPECTED;
    const size_t field = job.size + (job.size & 1);
    for (uint32_t i = 0; i < job.count; i++) {
        char text[kTextBuffer] = {};
        const size_t at = size_t(job.size) * i;
        // The pad byte of an odd size belongs to the field: a swap may have moved a character there.
        const size_t taken = std::min(field, job.data.GetSize() - at);
        std::memcpy(text, job.Bytes() + at, taken);
        SwapText(text, field, job.info);
        // Back in place, the pad byte is no character of the text.
        text[job.size] = 0;
        const char *element = text;
        hvSetAtRangeAt(job.value, i, 1, HV_STR, &element, job.stamp);
    }
    return S_OK;
}

HRESULT32 DecodeBcd(const DecodeJob &job)
{
    if (job.size != 2 && job.size != 4 && job.size != 8) {
        Log(logDriver, u"CModbusLayer::GetValue error: invalid data type size for BCD (%u)!", job.size);
        return E_UNEXPECTED;
    }
    if (!job.Enough(job.size * job.count)) return E_FAIL;
    if (job.size == 2) return StoreBcd<2, uint16_t>(job, job.Numbers<2>());
    if (job.size == 4) return StoreBcd<4, uint32_t>(job, job.Numbers<4>());
    return StoreBcd<8, double>(job, job.Numbers<8>());
}

// Runs put(e, status) for each element until one fails.
template <class Put> HRESULT32 EachElement(const EncodeJob &job, Put put)
{
    HRESULT32 s = S_OK;
    for (uint16_t e = job.first; e < job.end && Succeeded(s); e++) s = put(e);
    return Failed(s) ? s : S_OK;
}

// The element as T, 0 where the value has none or it does not convert.
template <class T> T ElementAs(HVALUE value, uint16_t e)
{
    T v = 0;
    bool got;
    if constexpr (std::is_same_v<T, uint8_t>)
        got = hvGetAtU8(value, e, &v);
    else if constexpr (std::is_same_v<T, uint16_t>)
        got = hvGetAtU16(value, e, &v);
    else if constexpr (std::is_same_v<T, uint32_t>)
        got = hvGetAtU32(value, e, &v);
    else if constexpr (std::is_same_v<T, float>)
        got = hvGetAtR32(value, e, &v);
    else
        got = hvGetAtR64(value, e, &v);
    return got ? v : T(0);
}

// A single coil: the first element only, as FF 00 or 00 00.
HRESULT32 EncodeCoil(const EncodeJob &job)
{
    const uint8_t coil[2] = {uint8_t(ElementAs<uint16_t>(job.value, job.first) ? 0xFF : 0), 0};
    return job.data.Append(coil, 2);
}

HRESULT32 EncodeEightBit(const EncodeJob &job)
{
    return EachElement(job, [&job](uint16_t e) { return job.data.Append(ElementAs<uint8_t>(job.value, e)); });
}

HRESULT32 EncodeSixteenBit(const EncodeJob &job)
{
    return EachElement(job, [&job](uint16_t e) {
        return AppendOrdered(job.data, ElementAs<uint16_t>(job.value, e), 2, job.orders.mask16);
    });
}

HRESULT32 EncodeThirtyTwoBit(const EncodeJob &job)
{
    return EachElement(job, [&job](uint16_t e) {
        return AppendOrdered(job.data, ElementAs<uint32_t>(job.value, e), 4, job.orders.mask32);
    });
}

HRESULT32 EncodeFloat(const EncodeJob &job)
{
    return EachElement(job, [&job](uint16_t e) {
        const float f = ElementAs<float>(job.value, e);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        return AppendOrdered(job.data, bits, 4, job.orders.mask32);
    });
}

HRESULT32 EncodeExpMantissaType(const EncodeJob &job)
{
    return EachElement(job, [&job](uint16_t e) {
        uint8_t bytes[4];
        EncodeExpMantissa(ElementAs<double>(job.value, e), bytes);
        return job.data.Append(bytes, 4);
    });
}

HRESULT32 EncodeDouble(const EncodeJob &job)
{
    return EachElement(job, [&job](uint16_t e) {
        const double d = ElementAs<double>(job.value, e);
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        return AppendOrdered(job.data, bits, 8, job.orders.mask64);
    });
}

HRESULT32 EncodeText(const EncodeJob &job)
{
    if (job.size > kTextMax) {
        Log(logDriver, u"CModbusLayer::SetData error: text size too large (%u, at most 255)!", job.size);
        return E_UNEXPECTED;
    }
    const uint32_t size = job.size;
    return EachElement(job, [&job, size](uint16_t e) -> HRESULT32 {
        char text[kTextBuffer] = {};
        uint32_t got = hvGetAtSTR(job.value, e, text, kTextMax + 1);
        if (got > kTextMax + 1) {
            Log(logDriver, u"CModbusLayer::SetData error: text element too long (%u characters, at most 255)!",
                got - 1);
            return E_UNEXPECTED;
        }
        if (got == 0) text[0] = 0;
        // The text cut to its size and padded with zeros to whole registers, then swapped as a whole.
        const size_t field = size + (size & 1), length = std::min<size_t>(std::strlen(text), size);
        char wire[kTextBuffer + 1] = {};
        std::memcpy(wire, text, length);
        SwapText(wire, field, job.info);
        uint8_t *out;
        HRESULT32 s = job.data.GrowAlloc(field, &out);
        if (Failed(s)) return s;
        std::memcpy(out, wire, field);
        return S_OK;
    });
}

HRESULT32 EncodeBcd(const EncodeJob &job)
{
    if (job.size != 2 && job.size != 4) {
        Log(logDriver, u"CModbusLayer::SetData error: invalid byDataTypeSize in type BCD (%u)!\n", job.size);
        return E_UNEXPECTED;
    }
    // A value with more digits than the size holds is refused, not sent as 0:
    // HexWord and HexDWord log the size message for it.
    return EachElement(job, [&job](uint16_t e) -> HRESULT32 {
        char digits[16];
        if (job.size == 2) {
            std::snprintf(digits, sizeof digits, "%04u", unsigned(ElementAs<uint16_t>(job.value, e)));
            const uint16_t code = HexWord(digits);
            if (std::strlen(digits) > 4) return E_UNEXPECTED;
            return AppendOrdered(job.data, code, 2, job.orders.mask16);
        }
        std::snprintf(digits, sizeof digits, "%08u", unsigned(ElementAs<uint32_t>(job.value, e)));
        const uint32_t code = HexDWord(digits);
        if (std::strlen(digits) > 8) return E_UNEXPECTED;
        return AppendOrdered(job.data, code, 4, job.orders.mask32);
    });
}

// Eight coils to a byte, the first in the lowest bit; the last byte may be short.
HRESULT32 EncodePackedCoils(const EncodeJob &job)
{
    uint8_t packed = 0;
    return EachElement(job, [&job, &packed](uint16_t e) {
        const unsigned k = uint16_t(e - job.first) % 8;
        if (ElementAs<uint16_t>(job.value, e)) packed |= uint8_t(1u << k);
        if (k != 7 && uint16_t(e + 1) != job.end) return S_OK;
        const HRESULT32 s = job.data.Append(packed);
        packed = 0;
        return s;
    });
}

// Indexed by number; a row whose number differs from its index is a hole.
constexpr DataTypeRow kDataTypes[] = {
    {DT_BIT, "bit", 0, false, true, 0, DecodeBits, EncodeCoil, WriteForm::Bits, 0, 1, nullptr},
    {DT_INT8, "int8", 1, true, false, 0, DecodeI8, EncodeEightBit, WriteForm::Signed, INT8_MIN, INT8_MAX, nullptr},
    {DT_UINT8, "uint8", 1, true, false, 0, DecodeU8, EncodeEightBit, WriteForm::Unsigned, 0, UINT8_MAX, nullptr},
    {DT_INT8_B, "int8", 1, true, false, 0, DecodeI8, EncodeEightBit, WriteForm::Signed, INT8_MIN, INT8_MAX, nullptr},
    {DT_INT16, "int16", 2, false, false, HV_I16, DecodeI16, EncodeSixteenBit, WriteForm::Signed, INT16_MIN, INT16_MAX,
     "int16"},
    {DT_INT32, "int32", 4, false, false, 0, DecodeI32, EncodeThirtyTwoBit, WriteForm::Signed, INT32_MIN, INT32_MAX,
     "int32"},
    {DT_UINT16, "uint16", 2, false, false, HV_U16, DecodeU16, EncodeSixteenBit, WriteForm::Unsigned, 0, UINT16_MAX,
     "uint16"},
    {DT_UINT32, "uint32", 4, false, false, 0, DecodeU32, EncodeThirtyTwoBit, WriteForm::Unsigned, 0, UINT32_MAX,
     "uint32"},
    {DT_FLOAT, "float", 4, false, false, 0, DecodeFloat, EncodeFloat, WriteForm::Float, 0, 0, "float"},
    {DT_EXP_MANTISSA, "expmant32", 4, false, false, 0, DecodeExpMantissaType, EncodeExpMantissaType,
     WriteForm::ExpMantissa, 0, 0, nullptr},
    {DT_DOUBLE, "double", 8, false, false, 0, DecodeDouble, EncodeDouble, WriteForm::Double, 0, 0, "double"},
    {DT_TEXT, "text", 0, false, false, 0, DecodeText, EncodeText, WriteForm::Text, 0, 0, "text"},
    {DT_BCD, "bcd", 0, false, false, 0, DecodeBcd, EncodeBcd, WriteForm::Bcd, 0, 0, "bcd"},
    {~0u, nullptr, 0, false, false, 0, nullptr, nullptr, WriteForm::None, 0, 0, nullptr},
    // Written with function 15 only; an answer never holds packed coils.
    {DT_PACKED_COILS, "bits15", 0, false, true, 0, nullptr, EncodePackedCoils, WriteForm::Bits, 0, 1, nullptr},
};

constexpr bool RowsInPlace()
{
    for (uint32_t i = 0; i < std::size(kDataTypes); i++)
        if (kDataTypes[i].number != i && kDataTypes[i].number != ~0u) return false;
    return true;
}
static_assert(RowsInPlace(), "a data type row must sit at the index of its number");

} // namespace

const DataTypeRow *FindDataType(uint32_t number)
{
    return number < std::size(kDataTypes) && kDataTypes[number].number == number ? &kDataTypes[number] : nullptr;
}

const DataTypeRow *DataTypesBegin() { return kDataTypes; }
const DataTypeRow *DataTypesEnd() { return kDataTypes + std::size(kDataTypes); }

int32_t GetDataTypeSize(uint32_t type)
{
    const DataTypeRow *row = FindDataType(type);
    return row ? row->wireBytes : -1;
}

uint16_t HexWord(const char *text) { return uint16_t(HexNumber(text, 4, u"HexWord error: invalid size(%d)!")); }

uint32_t HexDWord(const char *text) { return HexNumber(text, 8, u"HexDWord error: invalid size(%d)!"); }

HRESULT32 GetValue(const ModbusRequestInfo &info, const CBuffer &data, HVALUE value, uint16_t bitSelector, double stamp)
{
    const uint32_t count = info.wElementCount;
    if (count == 0) return S_OK;
    const DataTypeRow *row = FindDataType(info.byDataType);
    if (!row || !row->decode) {
        Log(logDriver, u"CModbusLayer::GetValue error: invalid data type(%u)!", info.byDataType);
        return E_UNEXPECTED;
    }
    const ValueHandle use = ValueHandle::Use(value);
    return row->decode(DecodeJob{info, data, value, count, info.byDataTypeSize, Orders(info), bitSelector, stamp});
}

HRESULT32 GetNewValue(const ModbusRequestInfo &info, const CBuffer &data, HVALUE value, uint16_t bitSelector,
                      double stamp)
{
    const uint32_t count = info.wElementCount;
    const DataTypeRow *row = FindDataType(info.byDataType);
    if (count == 0 || !row || !row->decode) {
        if (!hvDim(value, HV_ARRAY | HV_HVAL, count)) return E_UNEXPECTED;
        return GetValue(info, data, value, bitSelector, stamp);
    }
    // A value that cannot be held fails as its shaping would.
    if (!hvUse(value)) return E_UNEXPECTED;
    const ValueHandle use(value);
    DecodeJob job{info, data, value, count, info.byDataTypeSize, Orders(info), bitSelector, stamp};
    job.shape = true;
    const HRESULT32 status = row->decode(job);
    // A conversion that failed before its first store leaves the shaping to here.
    if (!job.shaped && !hvDim(value, HV_ARRAY | HV_HVAL, count)) return E_UNEXPECTED;
    return status;
}

bool GetNewValueOfRegisters(const ModbusRequestInfo &info, const uint16_t *registers, uint32_t available, HVALUE value,
                            uint16_t bitSelector, HRESULT32 &status, double stamp)
{
    const uint32_t count = info.wElementCount;
    const DataTypeRow *row = FindDataType(info.byDataType);
    // The values GetValue would give, in one run as its stores would make them.
    if (!row || !row->registerValue || info.dwByteOrder || bitSelector || count == 0 || count > available ||
        count > kRunBytes / sizeof(uint16_t))
        return false;
    status = hvDimFrom(value, count, row->registerValue, registers, StampOrNow(stamp)) ? S_OK : E_UNEXPECTED;
    return true;
}

HRESULT32 SetData(const ModbusRequestInfo &info, HVALUE value, CBuffer &data, uint16_t first)
{
    const uint16_t count = info.wElementCount;
    if (count == 0) return S_OK;
    const DataTypeRow *row = FindDataType(info.byDataType);
    if (!row) {
        Log(logDriver, u"CModbusLayer::SetData error: invalid byDataType(%u)!\n", info.byDataType);
        return E_UNEXPECTED;
    }
    const ValueHandle use = ValueHandle::Use(value);
    return row->encode(EncodeJob{info, value, data, first, uint16_t(first + count), info.byDataTypeSize, Orders(info)});
}
