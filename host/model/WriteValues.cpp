#include "WriteValues.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstdio>
#include <optional>

#include "JsonOut.h"
#include "OperationTable.h"
#include "ParseNumber.h"
#include "Vocabulary.h"

namespace {

using Form = WriteForm;

// How the values of a data type are typed: the type's row says.
struct TypeRule {
    long type;
    Form form;
    long long min, max; // the integer types' range
};

std::optional<TypeRule> RuleOf(long type)
{
    const DataTypeRow *row = type >= 0 ? FindDataType(static_cast<uint32_t>(type)) : nullptr;
    if (!row || row->write == Form::None) return std::nullopt;
    return TypeRule{type, row->write, row->min, row->max};
}

// Words that stand for a bit, compared ignoring case.
const struct {
    const char *word;
    int bit;
} kBitWords[] = {{"0", 0}, {"1", 1}, {"off", 0}, {"on", 1}, {"false", 0}, {"true", 1}};

// Whole numbers that type 9 carries exactly: its mantissa has 24 bits.
constexpr long long kExpMantissaWholeMin = -(1LL << 23), kExpMantissaWholeMax = (1LL << 23) - 1;

// Text elements end at 255 characters, whatever the size of the operation.
constexpr long kTextMax = 255;

std::string Lower(const std::string &s)
{
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

struct Element {
    enum { I32, U32, R64, STR } kind = I32;
    long long integer = 0;
    double real = 0;
    std::string text;
};

// One operation as its values are checked against it.
struct Target {
    uint16_t n2;
    std::optional<TypeRule> rule;
    long size;
    bool allowNonFinite;

    // "operation 6 (uint16: 0 to 65535)"
    std::string Describe() const
    {
        std::string what = "operation " + std::to_string(n2) + " (" + OperationTypeName(rule->type);
        switch (rule->form) {
        case Form::Bits: return what + ": 0, 1, on, off, true, false)";
        case Form::Signed:
        case Form::Unsigned: return what + ": " + std::to_string(rule->min) + " to " + std::to_string(rule->max) + ")";
        case Form::Float: return what + ": " + RealText(-FLT_MAX) + " to " + RealText(FLT_MAX) + ")";
        case Form::ExpMantissa:
            return what + ": whole numbers from " + std::to_string(kExpMantissaWholeMin) + " to " +
                   std::to_string(kExpMantissaWholeMax) + ")";
        case Form::Double: return what + ")";
        case Form::Text: return what + " of " + std::to_string(size) + " characters)";
        case Form::Bcd:
            return what + " of " + std::to_string(size) + " bytes: 0 to " + std::string(BcdDigits(), '9') + ")";
        case Form::None: break;
        }
        return what + ")";
    }

    // Two digits a byte.
    unsigned BcdDigits() const { return unsigned(std::clamp(size, 0L, 8L) * 2); }
};

// Decimal, or hexadecimal after 0x, with an optional sign; the magnitude
// saturates past 64 bits so that it reads as out of range.
bool ParseWhole(const std::string &text, bool allowHex, bool &negative, unsigned long long &magnitude)
{
    size_t at = 0;
    negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    int base = 10;
    if (allowHex && text.size() > at + 1 && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X')) {
        base = 16;
        at += 2;
    }
    if (at >= text.size()) return false;
    // from_chars takes no sign or prefix of its own: a second one is refused here.
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), magnitude, base);
    if (end != text.data() + text.size()) return false;
    if (ec == std::errc::result_out_of_range) {
        magnitude = ULLONG_MAX;
        return true;
    }
    return ec == std::errc();
}

bool InRange(bool negative, unsigned long long magnitude, long long min, long long max)
{
    if (negative) return magnitude == 0 || (min < 0 && magnitude <= 0ull - static_cast<unsigned long long>(min));
    return magnitude <= static_cast<unsigned long long>(max);
}

bool ParseInteger(const Target &t, const std::string &text, Element &out, std::string &error)
{
    bool negative;
    unsigned long long magnitude;
    if (!ParseWhole(text, true, negative, magnitude)) {
        error = "'" + text + "' is not an integer (decimal or 0x hexadecimal) for " + t.Describe();
        return false;
    }
    if (!InRange(negative, magnitude, t.rule->min, t.rule->max)) {
        error = text + " is out of range for " + t.Describe();
        return false;
    }
    long long v = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
    // A value wider than 32 bits goes as a double, which the value handle carries.
    out.kind = v >= INT32_MIN && v <= INT32_MAX ? Element::I32
               : v >= 0 && v <= UINT32_MAX      ? Element::U32
                                                : Element::R64;
    out.integer = v;
    out.real = static_cast<double>(v);
    return true;
}

bool ParseBit(const Target &t, const std::string &text, Element &out, std::string &error)
{
    const std::string word = Lower(text);
    for (const auto &b : kBitWords)
        if (word == b.word) {
            out.kind = Element::I32;
            out.integer = b.bit;
            return true;
        }
    error = "'" + text + "' is not a bit value for " + t.Describe();
    return false;
}

// A number in the C locale's form, whatever the process locale says; NaN
// and infinities only when the target takes them.
bool ParseReal(const Target &t, const std::string &text, Element &out, std::string &error)
{
    size_t at = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        at = 1;
    }
    const std::string word = Lower(text.substr(at));
    const bool nan = word == "nan", inf = word == "inf" || word == "infinity";
    if (nan || inf) {
        if (t.rule->form == Form::ExpMantissa || !t.allowNonFinite) {
            error =
                "'" + text + "' is refused for " + t.Describe() +
                (t.rule->form == Form::ExpMantissa ? ": the type has no NaN or infinity"
                                                   : ": NaN and infinities are written only with --allow-nonfinite");
            return false;
        }
        out.kind = Element::R64;
        out.real = nan ? NAN : negative ? -INFINITY : INFINITY;
        return true;
    }
    double d = 0;
    // Digits or a point must come first: from_chars would read "inf" and "nan" itself.
    bool numeric = at < text.size() && ((text[at] >= '0' && text[at] <= '9') || text[at] == '.');
    auto [end, ec] = numeric ? std::from_chars(text.data() + at, text.data() + text.size(), d)
                             : std::from_chars_result{text.data(), std::errc::invalid_argument};
    if (!numeric || end != text.data() + text.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        error = "'" + text + "' is not a number (C locale: 1.5, -2e3) for " + t.Describe();
        return false;
    }
    if (negative) d = -d;
    if (ec == std::errc::result_out_of_range) {
        error = text + " is out of range for " + t.Describe();
        return false;
    }
    if (t.rule->form == Form::Float) {
        // The text rounded to the nearest float at once, as the slave will
        // hold it: through a double first, a text just below the midpoint of
        // FLT_MAX and infinity could become that midpoint and then infinity.
        float f = 0;
        auto [fend, fec] = std::from_chars(text.data() + at, text.data() + text.size(), f);
        if (fend != text.data() + text.size() || (fec == std::errc::result_out_of_range && std::fabs(d) > 1) ||
            std::isinf(f)) {
            error = text + " is out of range for " + t.Describe();
            return false;
        }
        // A denormal float reads back as 0, and the smallest ones are 0 already.
        if (d != 0 && std::fabs(d) < FLT_MIN) {
            char smallest[32];
            std::snprintf(smallest, sizeof smallest, "%g", double(FLT_MIN));
            error = text + " is too close to 0 for " + t.Describe() + ": the smallest magnitude is " + smallest;
            return false;
        }
        d = negative ? -double(f) : double(f);
    }
    if (t.rule->form == Form::ExpMantissa) {
        // A whole number goes out as its own mantissa, of 24 bits; others as
        // 11 significant bits under an exponent of 8 bits.
        int exponent = 0;
        std::frexp(d, &exponent);
        bool whole = std::trunc(d) == d;
        if ((whole && (d < double(kExpMantissaWholeMin) || d > double(kExpMantissaWholeMax))) ||
            (!whole && std::fabs(d) > 32768 && exponent - 11 > INT8_MAX) ||
            (!whole && std::fabs(d) <= 32768 && d != 0 && std::fabs(d) * 256 < 1)) {
            error = text + " is out of range for " + t.Describe();
            return false;
        }
    }
    out.kind = Element::R64;
    out.real = d;
    return true;
}

bool ParseText(const Target &t, const std::string &text, Element &out, std::string &error)
{
    const long holds = std::min(t.size, kTextMax);
    if (static_cast<long>(text.size()) > holds) {
        error = "'" + text + "' is " + std::to_string(text.size()) + " characters long; operation " +
                std::to_string(t.n2) + " (text) holds " + std::to_string(holds);
        return false;
    }
    out.kind = Element::STR;
    out.text = text;
    return true;
}

bool ParseBcd(const Target &t, const std::string &text, Element &out, std::string &error)
{
    bool negative;
    unsigned long long magnitude;
    if (text.empty() || text[0] == '+' || !ParseWhole(text, false, negative, magnitude) || negative) {
        error = "'" + text + "' is not a decimal number without sign for " + t.Describe();
        return false;
    }
    unsigned digits = 1;
    for (unsigned long long m = magnitude; m >= 10; m /= 10) ++digits;
    if (digits > t.BcdDigits()) {
        error = text + " has " + std::to_string(digits) + " digits, more than " + t.Describe() + " holds";
        return false;
    }
    out.kind = magnitude <= INT32_MAX ? Element::I32 : Element::R64;
    out.integer = static_cast<long long>(magnitude);
    out.real = static_cast<double>(magnitude);
    return true;
}

bool ParseElement(const Target &t, const std::string &text, Element &out, std::string &error)
{
    switch (t.rule->form) {
    case Form::Bits: return ParseBit(t, text, out, error);
    case Form::Signed:
    case Form::Unsigned: return ParseInteger(t, text, out, error);
    case Form::Float:
    case Form::ExpMantissa:
    case Form::Double: return ParseReal(t, text, out, error);
    case Form::Text: return ParseText(t, text, out, error);
    case Form::Bcd: return ParseBcd(t, text, out, error);
    case Form::None: break;
    }
    return false;
}

// The kit's special tags take numbers and texts of their own types; the host
// knows none of them and hands a number on as one, anything else as text.
Element UntypedElement(const std::string &text)
{
    Element e;
    long long n;
    double r;
    if (::ParseInteger(text, n) && n >= INT32_MIN && n <= INT32_MAX) {
        e.integer = n;
    } else if (::ParseInteger(text, n) && n >= 0 && n <= 0xFFFFFFFFll) {
        e.kind = Element::U32;
        e.integer = n;
    } else if (::ParseReal(text, r)) {
        e.kind = Element::R64;
        e.real = r;
    } else {
        e.kind = Element::STR;
        e.text = text;
    }
    return e;
}

// The slave status record: the exception code, then the request's N2, N3, N4
// and block size.
bool ParseStatusElement(size_t i, const std::string &text, Element &out, std::string &error)
{
    bool negative;
    unsigned long long magnitude;
    const unsigned long long max = i == 0 ? UINT8_MAX : UINT16_MAX;
    if (!ParseWhole(text, true, negative, magnitude) || !InRange(negative, magnitude, 0, max)) {
        error = "'" + text + "' is not a number from 0 to " + std::to_string(max) + " for the slave status (N2 " +
                std::to_string(kSlaveStatusTag) + (i == 0 ? ": exception code)" : ": N2, N3, N4, block size)");
        return false;
    }
    out.integer = static_cast<long long>(magnitude);
    return true;
}

void Store(HVALUE value, bool array, uint32_t i, const Element &e)
{
    switch (e.kind) {
    case Element::I32: array ? hvSetAtI32(value, i, int32_t(e.integer)) : hvSetI32(value, int32_t(e.integer)); break;
    case Element::U32: array ? hvSetAtU32(value, i, uint32_t(e.integer)) : hvSetU32(value, uint32_t(e.integer)); break;
    case Element::R64: array ? hvSetAtR64(value, i, e.real) : hvSetR64(value, e.real); break;
    case Element::STR: array ? hvSetAtSTR(value, i, e.text.c_str()) : hvSetSTR(value, e.text.c_str()); break;
    }
}

} // namespace

bool ParseWriteValues(HostContext &ctx, uint16_t n2, const std::vector<std::string> &texts, HVALUE value,
                      std::string &error)
{
    if (texts.empty()) {
        error = "no value to write";
        return false;
    }
    std::vector<Element> elements(texts.size());
    if (n2 == kKitTagsN2 || n2 == kWaitSilenceTag) {
        for (size_t i = 0; i < texts.size(); ++i) elements[i] = UntypedElement(texts[i]);
    } else {
        std::optional<Target> target;
        if (n2 != kSlaveStatusTag) {
            OperationRow op;
            if (!FindOperation(ctx, n2, op, error)) return false;
            std::optional<TypeRule> rule = RuleOf(op.Field("Type"));
            if (!rule) {
                error = "operation " + std::to_string(n2) + " has the data type " + std::to_string(op.Field("Type")) +
                        ", which takes no value";
                return false;
            }
            // Coils are written as bits whatever type the operation names.
            const long write = op.Field("Write");
            const FunctionKind *kind = KindOfFunction(static_cast<uint32_t>(write));
            if (kind && kind->bits) rule = RuleOf(DT_BIT);
            target = Target{n2, rule, op.Field("Size"), ctx.allowNonFinite};
        }
        // Every value is checked before the first one may be sent.
        for (size_t i = 0; i < texts.size(); ++i) {
            bool ok = target ? ParseElement(*target, texts[i], elements[i], error)
                             : ParseStatusElement(i, texts[i], elements[i], error);
            if (!ok) {
                if (texts.size() > 1) error = "value " + std::to_string(i + 1) + ": " + error;
                return false;
            }
        }
    }
    if (texts.size() == 1) {
        Store(value, false, 0, elements[0]);
        return true;
    }
    if (!hvDim(value, HV_ARRAY | HV_HVAL, static_cast<uint32_t>(texts.size()))) {
        error = "no memory for " + std::to_string(texts.size()) + " values";
        return false;
    }
    for (size_t i = 0; i < elements.size(); ++i) Store(value, true, static_cast<uint32_t>(i), elements[i]);
    return true;
}
