/*
 * Converts tag values into driver elements before a write. The code is looked up in a rule table;
 * a matching rule is run here, and a code without a rule goes on to CastTagBeforeWrite. A rule
 * sizes the destination as an array of the driver type and fills it element by element, moving
 * numbers as raw bit patterns. Casts after a read are handed straight to CastTagAfterRead.
 */
#include <cstring>
#include <vector>

#include "DriverClass.h"
#include "TextBuilder.h"
#include "tessel.h"

namespace {

constexpr size_t kValueTextCap = 2048;
constexpr uint64_t kMaxCastElements = 16777216;
constexpr uint32_t kOrderMask = 0x00FF0000;

// SameSize keeps the bits and changes only the type, Split cuts one number into equal parts, and
// the string converters fill fixed fields padded with zeros.
enum class Converter { SameSize, Split, StringToBytes, StringToWords };

// tagType says how a source element is read, driverType how each destination element is written.
struct CastRule {
    uint32_t code; // with the order digit cleared
    bool ordered;  // order 1 or 2 required, else order 0
    Converter converter;
    uint8_t tagType;
    uint8_t driverType;
    uint32_t parts; // driver elements per tag element; 0 = the factor gives the field width
};

const CastRule kCastRules[] = {
    {0x80000102, false, Converter::SameSize, HV_U8, HV_I8, 1},
    {0x80000201, false, Converter::SameSize, HV_I8, HV_U8, 1},
    {0x80000304, false, Converter::SameSize, HV_U16, HV_I16, 1},
    {0x80000403, false, Converter::SameSize, HV_I16, HV_U16, 1},
    {0x80000506, false, Converter::SameSize, HV_U32, HV_I32, 1},
    {0x80000605, false, Converter::SameSize, HV_I32, HV_U32, 1},
    {0x80000203, true, Converter::Split, HV_I16, HV_U8, 2},
    {0x80000204, true, Converter::Split, HV_U16, HV_U8, 2},
    {0x80000205, true, Converter::Split, HV_I32, HV_U8, 4},
    {0x80000206, true, Converter::Split, HV_U32, HV_U8, 4},
    {0x80000207, true, Converter::Split, HV_R32, HV_U8, 4},
    {0x80000405, true, Converter::Split, HV_I32, HV_U16, 2},
    {0x80000406, true, Converter::Split, HV_U32, HV_U16, 2},
    {0x80000407, true, Converter::Split, HV_R32, HV_U16, 2},
    {0x80000209, false, Converter::StringToBytes, HV_STR, HV_U8, 0},
    {0x80000409, true, Converter::StringToWords, HV_STR, HV_U16, 0},
};

// Separates the order digit from the code before comparing: 0x80010203 gives order 1 and base
// 0x80000203, which matches the HV_I16 to HV_U8 split. The same base with order 0 or 3 finds no
// rule.
const CastRule *FindCastRule(uint32_t code)
{
    const uint32_t order = (code & kOrderMask) >> 16;
    const uint32_t base = code & ~kOrderMask;
    for (const auto &rule : kCastRules)
        if (rule.code == base && (rule.ordered ? (order == 1 || order == 2) : order == 0)) return &rule;
    return nullptr;
}

// Element as its bit pattern, read with the tag type.
bool ReadBits(HVALUE h, uint32_t i, uint8_t type, uint32_t &bits)
{
    switch (type) {
    case HV_I8: {
        int8_t v;
        if (!hvGetAtI8(h, i, &v)) return false;
        // The step through uint8_t stops sign extension: -1 becomes 0xFF and not 0xFFFFFFFF.
        bits = static_cast<uint8_t>(v);
        return true;
    }
    case HV_U8: {
        uint8_t v;
        if (!hvGetAtU8(h, i, &v)) return false;
        bits = v;
        return true;
    }
    case HV_I16: {
        int16_t v;
        if (!hvGetAtI16(h, i, &v)) return false;
        bits = static_cast<uint16_t>(v);
        return true;
    }
    case HV_U16: {
        uint16_t v;
        if (!hvGetAtU16(h, i, &v)) return false;
        bits = v;
        return true;
    }
    case HV_I32: {
        int32_t v;
        if (!hvGetAtI32(h, i, &v)) return false;
        bits = static_cast<uint32_t>(v);
        return true;
    }
    case HV_U32: return hvGetAtU32(h, i, &bits) != 0;
    case HV_R32: {
        float v;
        if (!hvGetAtR32(h, i, &v)) return false;
        // Copies the float's bits instead of converting its number: 1.0f gives 0x3F800000, where a
        // cast would give 1.
        std::memcpy(&bits, &v, sizeof(bits));
        return true;
    }
    default: return false;
    }
}

// Narrows the bits to the driver type. HV_R32 has no case because no rule in the table writes
// floats.
bool WriteBits(HVALUE h, uint32_t i, uint8_t type, uint32_t bits)
{
    switch (type) {
    case HV_I8: return hvSetAtI8(h, i, static_cast<int8_t>(bits)) != 0;
    case HV_U8: return hvSetAtU8(h, i, static_cast<uint8_t>(bits)) != 0;
    case HV_I16: return hvSetAtI16(h, i, static_cast<int16_t>(bits)) != 0;
    case HV_U16: return hvSetAtU16(h, i, static_cast<uint16_t>(bits)) != 0;
    case HV_I32: return hvSetAtI32(h, i, static_cast<int32_t>(bits)) != 0;
    case HV_U32: return hvSetAtU32(h, i, bits) != 0;
    default: return false;
    }
}

HRESULT32 RunCast(const CastRule &rule, HVALUE source, uint32_t count, uint32_t factor, uint32_t code,
                  HVALUE destination)
{
    // A scalar, or an array that reports size 0, counts as one element. The count must then match
    // exactly, so a count of 0 is refused.
    uint32_t sourceCount = hvIsArray(source) ? hvGetArraySize(source) : 1;
    if (sourceCount == 0) sourceCount = 1;
    if (sourceCount != count) return IO_E_CANNOTCAST;

    uint32_t width; // driver elements per source element
    switch (rule.converter) {
    case Converter::SameSize:
        // Factors 0 and 1 both mean one driver element per tag element.
        if (factor > 1) return IO_E_CANNOTCAST;
        width = 1;
        break;
    case Converter::Split:
        if (factor != rule.parts) return IO_E_CANNOTCAST;
        width = rule.parts;
        break;
    // For strings the factor is the field width in driver elements, not in characters.
    default: width = factor; break;
    }
    // Multiplied in 64 bits so that the limit check sees the real size: 65536 * 65536 would wrap
    // to 0 in 32 bits and pass.
    const uint64_t total = static_cast<uint64_t>(count) * width;
    if (total > kMaxCastElements) return IO_E_CANNOTCAST;
    // The destination loses its old shape here. A read or write that fails further down leaves it
    // partly filled, so its content counts only on success.
    if (!hvDim(destination, static_cast<uint8_t>(rule.driverType | HV_ARRAY), static_cast<uint32_t>(total)))
        return E_OUTOFMEMORY;

    const bool lowFirst = ((code & kOrderMask) >> 16) == 1;
    if (rule.converter == Converter::SameSize || rule.converter == Converter::Split) {
        // HV_I32 into two words gives 16 bits per part, HV_I16 into two bytes gives 8. The 8-bit
        // types also take the 32 branch; their width is 1 and WriteBits narrows the result.
        const uint32_t partBits = (rule.tagType == HV_I16 || rule.tagType == HV_U16 ? 16 : 32) / width;
        // The full mask is written out because shifting a 32-bit value by 32 is undefined.
        const uint32_t partMask = partBits == 32 ? 0xFFFFFFFFu : (1u << partBits) - 1;
        for (uint32_t i = 0; i < count; i++) {
            uint32_t bits;
            if (!ReadBits(source, i, rule.tagType, bits)) return E_FAIL;
            for (uint32_t j = 0; j < width; j++) {
                // Order 1 puts the low part first. 0x11223344 split into four bytes becomes 44 33
                // 22 11 with order 1 and 11 22 33 44 with order 2.
                const uint32_t shift = (lowFirst || width == 1 ? j : width - 1 - j) * partBits;
                if (!WriteBits(destination, i * width + j, rule.driverType, (bits >> shift) & partMask)) return E_FAIL;
            }
        }
        return S_OK;
    }

    // Strings: a field of width elements each; bytes hold one character, words two.
    const uint32_t perElement = rule.converter == Converter::StringToWords ? 2 : 1;
    const uint64_t fieldChars = static_cast<uint64_t>(width) * perElement;
    char small[2048];
    std::vector<char> large;
    char *text = small;
    uint32_t textCap = sizeof(small);
    // One more than the field, for the terminator: fields of up to 2047 characters use the stack
    // buffer. The element limit above keeps the larger size within 32 bits.
    if (fieldChars + 1 > textCap) {
        large.resize(static_cast<size_t>(fieldChars + 1));
        text = large.data();
        textCap = static_cast<uint32_t>(large.size());
    }
    for (uint32_t i = 0; i < count; i++) {
        const uint32_t n = hvGetAtSTR(source, i, text, textCap);
        if (n == 0) return E_FAIL;
        // The returned n is taken to include the terminator. When it exceeds the buffer, only
        // textCap - 1 characters are used.
        uint64_t length = n > textCap ? textCap - 1 : n - 1;
        // Longer text is cut to the field and shorter text is padded with zeros. Text that fills
        // the field exactly gets no terminator in the destination.
        if (length > fieldChars) length = fieldChars;
        for (uint32_t j = 0; j < width; j++) {
            uint32_t bits;
            if (perElement == 1) {
                bits = j < length ? static_cast<uint8_t>(text[j]) : 0;
            } else {
                const uint32_t first = 2 * j < length ? static_cast<uint8_t>(text[2 * j]) : 0;
                const uint32_t second = 2 * j + 1 < length ? static_cast<uint8_t>(text[2 * j + 1]) : 0;
                // "AB" becomes 0x4241 with order 1 and 0x4142 with order 2. With an odd length the
                // missing second character is 0, so a last "C" gives 0x0043 or 0x4300.
                bits = lowFirst ? (first | (second << 8)) : ((first << 8) | second);
            }
            if (!WriteBits(destination, i * width + j, rule.driverType, bits)) return E_FAIL;
        }
    }
    return S_OK;
}

} // namespace

HRESULT32 DriverClass::CastAfterRead(HVALUE source, uint32_t count, uint32_t factor, uint32_t code, HVALUE destination)
{
    return CastTagAfterRead(source, count, factor, code, destination);
}

HRESULT32 DriverClass::CastBeforeWrite(HVALUE source, uint32_t count, uint32_t factor, uint32_t code,
                                       HVALUE destination)
{
    if (!source || !destination) return E_POINTER;

    HRESULT32 hr;
    if (const CastRule *rule = FindCastRule(code))
        hr = RunCast(*rule, source, count, factor, code, destination);
    else
        hr = CastTagBeforeWrite(source, count, factor, code, destination);

    // Failures are logged whenever the driver log is on, successes only with tracing, so the value
    // texts are built only for a line that will be written.
    if (!LogEnabled(logDriver) || (Succeeded(hr) && !LogTraceEnabled(logDriver))) return hr;
    char16_t sourceText[kValueTextCap];
    TextBuilder sb(sourceText, kValueTextCap, TEXT_NO_PREFIX | TEXT_NO_ARRAY_HEADER);
    ValueText(source, sb);
    sb.Finish();
    if (Failed(hr)) {
        Log(logDriver, u"CAST BEFORE WRITE (%u*%u;%08X) %s => FAILED (%08X)", count, factor, code, sourceText, hr);
        return hr;
    }
    char16_t destinationText[kValueTextCap];
    TextBuilder db(destinationText, kValueTextCap, TEXT_NO_PREFIX | TEXT_NO_ARRAY_HEADER);
    ValueText(destination, db);
    Log(logDriver, u"CAST BEFORE WRITE (%u*%u;%08X) %s => %s", count, factor, code, sourceText, db.Finish());
    return hr;
}
