#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ModbusLayer.h"

namespace {

enum DataType : uint32_t {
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

constexpr int32_t kDataTypeSizes[] = {0, 1, 1, 1, 2, 4, 2, 4, 4, 4, 8, 0, 0, -1, 0};

constexpr uint32_t kTextMax = 255;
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
void SwapText(char *text, const ModbusRequestInfo &info)
{
    const uint32_t flags[3] = {info.dwByteOrder, info.dwWordOrder, info.dwDWordOrder};
    for (unsigned step = 0; step < 3; step++) {
        if (!flags[step]) continue;
        size_t half = size_t(1) << step;
        size_t length = std::strlen(text);
        for (size_t k = 0; k < length; k += 2 * half)
            for (size_t p = k; p < k + half; p++) std::swap(text[p], text[p + half]);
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

class ValueUse {
public:
    explicit ValueUse(HVALUE value) : m_value(value) { hvUse(value); }
    ~ValueUse() { hvRelease(m_value); }

private:
    HVALUE m_value;
};

template <class T> constexpr uint8_t kTypeCode = 0;
template <> constexpr uint8_t kTypeCode<int8_t> = HV_I8;
template <> constexpr uint8_t kTypeCode<uint8_t> = HV_U8;
template <> constexpr uint8_t kTypeCode<int16_t> = HV_I16;
template <> constexpr uint8_t kTypeCode<uint16_t> = HV_U16;
template <> constexpr uint8_t kTypeCode<int32_t> = HV_I32;
template <> constexpr uint8_t kTypeCode<uint32_t> = HV_U32;
template <> constexpr uint8_t kTypeCode<float> = HV_R32;
template <> constexpr uint8_t kTypeCode<double> = HV_R64;

// Converts elements 0..count-1 into runs on the stack and stores each run with
// one call instead of one locked call per element. A conversion that answers
// false ends the value there; the elements before it are kept.
template <class T, class Convert> HRESULT32 StoreRuns(HVALUE value, uint32_t count, Convert convert)
{
    constexpr uint32_t kRun = 1024 / sizeof(T);
    alignas(8) T run[kRun];
    for (uint32_t first = 0; first < count; first += kRun) {
        const uint32_t n = std::min(count - first, kRun);
        uint32_t k = 0;
        while (k < n && convert(first + k, run[k])) ++k;
        if (k) hvSetAtRange(value, first, k, kTypeCode<T>, run);
        if (k < n) return E_FAIL;
    }
    return S_OK;
}

// Element i as a W-byte number in the request's order, bit selector applied.
template <unsigned W> struct Words {
    const uint8_t *p;
    unsigned mask;
    uint16_t selector;
    uint64_t operator()(uint32_t i) const { return SelectBit(ReadOrdered(p + W * i, W, mask), W, selector); }
};

template <class T, unsigned W> HRESULT32 StoreNumbers(HVALUE value, uint32_t count, Words<W> words)
{
    return StoreRuns<T>(value, count, [words](uint32_t i, T &out) {
        out = T(words(i));
        return true;
    });
}

template <unsigned W, class T> HRESULT32 StoreBcd(HVALUE value, uint32_t count, Words<W> words)
{
    return StoreRuns<T>(value, count, [words](uint32_t i, T &out) {
        out = T(BcdValue(words(i), W));
        return true;
    });
}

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

uint32_t HexNumber(const char *text, size_t maxDigits, const char16_t *sizeError)
{
    size_t length = text ? std::strlen(text) : 0;
    if (length > maxDigits) {
        Log(logDriver, sizeError, int(length));
        return 0;
    }
    uint32_t v = 0;
    for (size_t i = 0; i < length; i++) {
        uint8_t d = CModbusASCIILayer::HexDigitValue(uint8_t(text[i]));
        v = v * 16 + (d == 255 ? 0 : d);
    }
    return v;
}

} // namespace

int32_t GetDataTypeSize(uint32_t type)
{
    return type < sizeof(kDataTypeSizes) / sizeof(kDataTypeSizes[0]) ? kDataTypeSizes[type] : -1;
}

uint16_t HexWord(const char *text)
{
    return uint16_t(HexNumber(text, 4, u"HexWord error: invalid size(%d)!"));
}

uint32_t HexDWord(const char *text)
{
    return HexNumber(text, 8, u"HexDWord error: invalid size(%d)!");
}

HRESULT32 CModbusLayer::GetValue(const ModbusRequestInfo &info, const CBuffer &data, HVALUE value, uint16_t bitSelector)
{
    const uint32_t count = info.wElementCount;
    if (count == 0) return S_OK;
    const uint32_t type = info.byDataType;
    const uint32_t size = info.byDataTypeSize;

    uint32_t needed;
    switch (type) {
    case DT_BIT: needed = (count + 7) / 8; break;
    case DT_INT8: case DT_UINT8: case DT_INT8_B: needed = count; break;
    case DT_INT16: case DT_UINT16: needed = 2 * count; break;
    case DT_INT32: case DT_UINT32: case DT_FLOAT: case DT_EXP_MANTISSA: needed = 4 * count; break;
    case DT_DOUBLE: needed = 8 * count; break;
    case DT_TEXT:
        if (size > kTextMax) {
            Log(logDriver, u"CModbusLayer::GetValue error: text size too large (%u, at most 255)!", size);
            return E_UNEXPECTED;
        }
        needed = size * count;
        break;
    case DT_BCD:
        if (size != 2 && size != 4 && size != 8) {
            Log(logDriver, u"CModbusLayer::GetValue error: invalid data type size for BCD (%u)!", size);
            return E_UNEXPECTED;
        }
        needed = size * count;
        break;
    default:
        Log(logDriver, u"CModbusLayer::GetValue error: invalid data type(%u)!", type);
        return E_UNEXPECTED;
    }
    // A short answer must not be read past its end nor pass as a whole value.
    if (data.GetSize() < needed) {
        Log(logDriver, u"CModbusLayer::GetValue error: data field too short (%u bytes, %u needed)!",
            unsigned(data.GetSize()), needed);
        return E_FAIL;
    }

    ValueUse use(value);
    const Orders orders(info);
    const uint8_t *p = data.Data();
    const Words<2> words16{p, orders.mask16, bitSelector};
    const Words<4> words32{p, orders.mask32, bitSelector};
    const Words<8> words64{p, orders.mask64, bitSelector};
    switch (type) {
    case DT_BIT:
        return StoreRuns<double>(value, count, [p](uint32_t i, double &out) {
            out = (p[i / 8] >> (i % 8)) & 1 ? 1.0 : 0.0;
            return true;
        });
    case DT_INT8:
    case DT_INT8_B:
        return StoreRuns<int8_t>(value, count, [p](uint32_t i, int8_t &out) {
            out = int8_t(p[i]);
            return true;
        });
    case DT_UINT8:
        return StoreRuns<uint8_t>(value, count, [p](uint32_t i, uint8_t &out) {
            out = p[i];
            return true;
        });
    case DT_INT16: return StoreNumbers<int16_t>(value, count, words16);
    case DT_UINT16: return StoreNumbers<uint16_t>(value, count, words16);
    case DT_INT32: return StoreNumbers<int32_t>(value, count, words32);
    case DT_UINT32: return StoreNumbers<uint32_t>(value, count, words32);
    case DT_FLOAT:
        return StoreRuns<float>(value, count,
                                [words32](uint32_t i, float &out) { return FloatValue(uint32_t(words32(i)), out); });
    case DT_EXP_MANTISSA:
        return StoreRuns<double>(value, count, [words32](uint32_t i, double &out) {
            out = DecodeExpMantissa(uint32_t(words32(i)));
            return true;
        });
    case DT_DOUBLE:
        return StoreRuns<double>(value, count, [words64](uint32_t i, double &out) {
            const uint64_t bits = words64(i);
            std::memcpy(&out, &bits, 8);
            return true;
        });
    case DT_BCD:
        if (size == 2) return StoreBcd<2, uint16_t>(value, count, words16);
        if (size == 4) return StoreBcd<4, uint32_t>(value, count, words32);
        return StoreBcd<8, double>(value, count, words64);
    default: // DT_TEXT
        for (uint32_t i = 0; i < count; i++) {
            char text[kTextBuffer] = {};
            std::memcpy(text, p + size_t(size) * i, size);
            SwapText(text, info);
            hvSetAtSTR(value, i, text);
        }
        return S_OK;
    }
}

HRESULT32 CModbusLayer::SetData(const ModbusRequestInfo &info, HVALUE value, CBuffer &data, uint16_t first)
{
    const uint16_t count = info.wElementCount;
    if (count == 0) return S_OK;
    const uint32_t type = info.byDataType;
    const uint32_t size = info.byDataTypeSize;
    if (type == 13 || type > DT_PACKED_COILS) {
        Log(logDriver, u"CModbusLayer::SetData error: invalid byDataType(%u)!\n", type);
        return E_UNEXPECTED;
    }
    if (type == DT_BCD && size != 2 && size != 4) {
        Log(logDriver, u"CModbusLayer::SetData error: invalid byDataTypeSize in type BCD (%u)!\n", size);
        return E_UNEXPECTED;
    }
    if (type == DT_TEXT && size > kTextMax) {
        Log(logDriver, u"CModbusLayer::SetData error: text size too large (%u, at most 255)!", size);
        return E_UNEXPECTED;
    }

    ValueUse use(value);
    const Orders orders(info);
    HRESULT32 s = S_OK;
    uint8_t packed = 0;
    const uint16_t end = uint16_t(first + count);
    for (uint16_t e = first; e < end && Succeeded(s); e++) {
        switch (type) {
        case DT_BIT: {
            if (e != first) break;
            uint16_t v = 0;
            if (!hvGetAtU16(value, e, &v)) v = 0;
            const uint8_t coil[2] = {uint8_t(v ? 0xFF : 0), 0};
            s = data.Append(coil, 2);
            break;
        }
        case DT_INT8:
        case DT_UINT8:
        case DT_INT8_B: {
            uint8_t v = 0;
            if (!hvGetAtU8(value, e, &v)) v = 0;
            s = data.Append(v);
            break;
        }
        case DT_INT16:
        case DT_UINT16: {
            uint16_t v = 0;
            if (!hvGetAtU16(value, e, &v)) v = 0;
            s = AppendOrdered(data, v, 2, orders.mask16);
            break;
        }
        case DT_INT32:
        case DT_UINT32: {
            uint32_t v = 0;
            if (!hvGetAtU32(value, e, &v)) v = 0;
            s = AppendOrdered(data, v, 4, orders.mask32);
            break;
        }
        case DT_FLOAT: {
            float f = 0;
            if (!hvGetAtR32(value, e, &f)) f = 0;
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            s = AppendOrdered(data, bits, 4, orders.mask32);
            break;
        }
        case DT_EXP_MANTISSA: {
            double d = 0;
            if (!hvGetAtR64(value, e, &d)) d = 0;
            uint8_t bytes[4];
            EncodeExpMantissa(d, bytes);
            s = data.Append(bytes, 4);
            break;
        }
        case DT_DOUBLE: {
            double d = 0;
            if (!hvGetAtR64(value, e, &d)) d = 0;
            uint64_t bits;
            std::memcpy(&bits, &d, 8);
            s = AppendOrdered(data, bits, 8, orders.mask64);
            break;
        }
        case DT_TEXT: {
            char text[kTextBuffer] = {};
            uint32_t got = hvGetAtSTR(value, e, text, kTextMax + 1);
            if (got > kTextMax + 1) {
                Log(logDriver, u"CModbusLayer::SetData error: text element too long (%u characters, at most 255)!",
                    got - 1);
                return E_UNEXPECTED;
            }
            if (got == 0) text[0] = 0;
            SwapText(text, info);
            size_t length = std::strlen(text);
            uint8_t *out;
            s = data.GrowAlloc(size + (size & 1), &out);
            if (Failed(s)) break;
            for (uint32_t k = 0; k < size + (size & 1); k++) out[k] = k < length && k < size ? uint8_t(text[k]) : 0;
            break;
        }
        case DT_BCD: {
            char digits[16];
            if (size == 2) {
                uint16_t v = 0;
                if (!hvGetAtU16(value, e, &v)) v = 0;
                std::snprintf(digits, sizeof digits, "%04u", unsigned(v));
                s = AppendOrdered(data, HexWord(digits), 2, orders.mask16);
            } else {
                uint32_t v = 0;
                if (!hvGetAtU32(value, e, &v)) v = 0;
                std::snprintf(digits, sizeof digits, "%08d", int32_t(v));
                s = AppendOrdered(data, HexDWord(digits), 4, orders.mask32);
            }
            break;
        }
        case DT_PACKED_COILS: {
            unsigned k = uint16_t(e - first) % 8;
            uint16_t v = 0;
            if (!hvGetAtU16(value, e, &v)) v = 0;
            if (v) packed |= uint8_t(1u << k);
            if (k == 7 || uint16_t(e + 1) == end) {
                s = data.Append(packed);
                packed = 0;
            }
            break;
        }
        }
    }
    return Failed(s) ? s : S_OK;
}
