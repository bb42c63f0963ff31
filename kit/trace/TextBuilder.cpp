/*
 * Renders driver values, times, tag requests and tag addresses as UTF-16 text in a caller's fixed
 * buffer. ValueText writes the quality and time prefix and hands over to ValueBody, which walks
 * arrays and calls ElementText for each element; that one goes back into ValueBody for nested
 * values and into ListText for lists. All of them write to the same TextBuilder, whose full flag
 * is the shared stop signal: once a piece is cut, later appends do nothing and the loops end
 * early. Finish comes last, because only it puts in the dots that show a cut.
 */
#include "TextBuilder.h"

#include <cmath>

#include "tessel.h"

namespace {

constexpr uint8_t kHvalDepthLimit = 32; // nested values deeper than this are not shown

// Declared ahead because ElementText and ValueBody call each other; depth counts the nested
// handles opened so far.
void ValueBody(HVALUE value, TextBuilder &tb, uint8_t depth);

bool IsEmpty(const char16_t *s) { return s == nullptr || s[0] == 0; }

// Decimal numbers put together without the formatter, appended as one piece
// so that a cut falls where AppendF would cut.
class Digits {
public:
    Digits &Char(char16_t c)
    {
        if (m_n < kCap) m_text[m_n++] = c;
        return *this;
    }
    // The remainders come out lowest digit first, so they are gathered in tmp and copied
    // backwards. Zeros are added before the reversal and so end up in front: Put(7, 3) gathers 7,
    // 0, 0 and yields "007". A uint32_t has at most 10 digits, which is the size of tmp.
    Digits &Put(uint32_t v, unsigned width = 1)
    {
        char16_t tmp[10];
        unsigned k = 0;
        do {
            tmp[k++] = static_cast<char16_t>(u'0' + v % 10);
            v /= 10;
        } while (v);
        while (k < width && k < sizeof(tmp) / sizeof(tmp[0])) tmp[k++] = u'0';
        while (k) Char(tmp[--k]);
        return *this;
    }
    Digits &PutSigned(int32_t v)
    {
        if (v < 0) Char(u'-');
        // Negating in unsigned arithmetic keeps the smallest value defined: -2147483648 gives
        // 2147483648, which an int32_t could not hold.
        return Put(v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v));
    }
    void AppendTo(TextBuilder &tb) const { tb.Append(m_text, m_n); }

private:
    static constexpr size_t kCap = 48;
    char16_t m_text[kCap];
    size_t m_n = 0;
};

// hvTimeToX through a per-thread cache of the last minute: the lines of one
// request show times of the same minute, and local time costs more than the
// rest of a line.
bool LocalTime(uint32_t seconds, uint32_t milliseconds, HTIMEX &x)
{
    // Marks the cache as empty. No real time can match it, since the largest uint32_t of seconds
    // divided by 60 is 71582788.
    thread_local uint32_t cachedMinute = 0xFFFFFFFFu;
    thread_local HTIMEX cached{};
    const uint32_t minute = seconds / 60;
    if (milliseconds > 999) return false;
    if (minute != cachedMinute) {
        HTIME start{minute * 60, 0};
        if (!hvTimeToX(&start, &cached)) {
            // The failed call may have left anything in cached, so the key is reset before the
            // exact time is tried on its own.
            cachedMinute = 0xFFFFFFFFu;
            HTIME t{seconds, milliseconds};
            return hvTimeToX(&t, &x) != 0;
        }
        cachedMinute = minute;
    }
    // For 125 seconds the cached start is 120 and 5 is added to its second. If the local minute
    // does not begin together with the UTC one, the sum can reach 60; the carry into minute, hour
    // and date is then left to a full conversion.
    const uint32_t second = cached.second + seconds % 60;
    if (second >= 60) {
        HTIME t{seconds, milliseconds};
        return hvTimeToX(&t, &x) != 0;
    }
    x = cached;
    x.second = static_cast<uint8_t>(second);
    x.milliseconds = static_cast<uint16_t>(milliseconds);
    return true;
}

const char16_t *TypeName(uint8_t type)
{
    // The type code is the index, so the order of the names must follow the codes. The array bit
    // has to be stripped by the caller, or the lookup falls through to "?TYPE?".
    static const char16_t *const names[] = {u"null", u"I8",  u"U8",  u"I16",  u"U16",  u"I32", u"U32",
                                            u"R32",  u"R64", u"STR", u"HVAL", u"TIME", u"LIST"};
    return type < sizeof(names) / sizeof(names[0]) ? names[type] : u"?TYPE?";
}

// Appends UTF-8 text as UTF-16 without a temporary string; bad bytes become U+FFFD.
void AppendUtf8(TextBuilder &tb, const char *s, size_t length)
{
    char16_t chunk[128];
    size_t n = 0;
    // Collects code units and hands them on 128 at a time, so the builder is not called for each
    // character.
    auto put = [&](char16_t c) {
        if (n == sizeof(chunk) / sizeof(chunk[0])) {
            tb.Append(chunk, n);
            n = 0;
        }
        chunk[n++] = c;
    };
    const auto *p = reinterpret_cast<const uint8_t *>(s);
    size_t i = 0;
    // Full() can change only when a chunk is handed over, so a long text stops within one chunk of
    // the cut.
    while (i < length && !tb.Full()) {
        uint32_t c = p[i];
        size_t extra = 0;
        uint32_t minimum = 0;
        if (c < 0x80) {
            put(static_cast<char16_t>(c));
            i++;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            c &= 0x1F, extra = 1, minimum = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            c &= 0x0F, extra = 2, minimum = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            c &= 0x07, extra = 3, minimum = 0x10000;
        } else {
            put(0xFFFD);
            i++;
            continue;
        }
        // j counts the bytes used, the lead byte included. On a bad sequence it stops at the byte
        // that broke it, and decoding resumes there: E2 82 41 gives one U+FFFD and then "A".
        size_t j = 1;
        for (; j <= extra && i + j < length && (p[i + j] & 0xC0) == 0x80; j++) c = (c << 6) | (p[i + j] & 0x3F);
        // Besides sequences that end early, this refuses overlong forms (C0 80 decodes to 0, below
        // the minimum 0x80), values past U+10FFFF and encoded surrogates.
        if (j <= extra || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
            put(0xFFFD);
            i += j;
            continue;
        }
        i += j;
        // Beyond the 16-bit range a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600,
        // which splits into D83D and DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            put(static_cast<char16_t>(0xD800 + (c >> 10)));
            put(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            put(static_cast<char16_t>(c));
        }
    }
    if (n) tb.Append(chunk, n);
}

void AppendLimited(TextBuilder &tb, const char16_t *fmt, double v)
{
    char16_t text[81];
    IOFormat(text, sizeof(text) / sizeof(text[0]), fmt, v);
    tb.Append(text);
}

void ListText(HVALUE list, TextBuilder &tb)
{
    tb.AppendF(u"list(%u) {", hvGetListCount(list));
    HVPOS pos = 0;
    bool first = true;
    // Items go through ValueText, not ValueBody, so each shows its own quality and time unless the
    // mode leaves the prefix out.
    for (HVALUE item = hvGetHead(list, &pos); item && !tb.Full(); item = hvGetNext(list, &pos)) {
        tb.Append(first ? u" " : u", ");
        first = false;
        ValueText(item, tb);
    }
    tb.Append(u" }");
}

// Reads one element in place by index; a scalar is read as element 0. A read that fails puts a
// marker such as "?I32ERR?" into the text, so the rest of the line is still written.
void ElementText(HVALUE value, uint32_t index, uint8_t type, TextBuilder &tb, uint8_t depth)
{
    switch (type) {
    case HV_NULL: tb.Append(u"null"); break;
    case HV_I8:
    case HV_I16:
    case HV_I32: {
        int32_t v;
        if (hvGetAtI32(value, index, &v))
            Digits().PutSigned(v).AppendTo(tb);
        else
            tb.Append(u"?I32ERR?");
        break;
    }
    case HV_U8:
    case HV_U16:
    case HV_U32: {
        uint32_t v;
        if (hvGetAtU32(value, index, &v))
            Digits().Put(v).AppendTo(tb);
        else
            tb.Append(u"?U32ERR?");
        break;
    }
    case HV_R32: {
        float v;
        if (hvGetAtR32(value, index, &v))
            AppendLimited(tb, u"%.7g", static_cast<double>(v));
        else
            tb.Append(u"?R32ERR?");
        break;
    }
    case HV_R64: {
        double v;
        if (hvGetAtR64(value, index, &v))
            AppendLimited(tb, u"%.15lg", v);
        else
            tb.Append(u"?R64ERR?");
        break;
    }
    case HV_STR: {
        char text[2048];
        uint32_t n = hvGetAtSTR(value, index, text, sizeof(text));
        if (n == 0) {
            tb.Append(u"?STRERR?");
            break;
        }
        // n counts the terminating zero: "abc" gives 4 and a length of 3. A count above the buffer
        // size means the string was longer, and only its first 2047 bytes are shown.
        size_t length = n > sizeof(text) ? sizeof(text) - 1 : n - 1;
        tb.Append(u"'");
        AppendUtf8(tb, text, length);
        tb.Append(u"'");
        break;
    }
    case HV_HVAL: {
        // A plain element reads through the array; a handle of its own would
        // cost the value runtime a new value per element.
        const uint8_t inner = depth < kHvalDepthLimit ? hvGetAtType(value, index) : uint8_t{HV_NULL};
        // Nulls, arrays, lists and further HVAL elements are left out here and need a handle. As
        // inner is never HV_HVAL, this call goes just one level down and may keep the same depth.
        if (inner >= HV_I8 && inner <= HV_TIME && inner != HV_HVAL) {
            ElementText(value, index, inner, tb, depth);
            break;
        }
        HVALUE nested = 0;
        // The depth test comes first, so at the limit no handle is obtained and none has to be
        // released.
        if (depth >= kHvalDepthLimit || !hvGetAtHVALUE(value, index, &nested) || nested == 0) {
            tb.Append(u"?HVALERR?");
            break;
        }
        ValueBody(nested, tb, static_cast<uint8_t>(depth + 1));
        hvRelease(nested);
        break;
    }
    case HV_TIME: {
        HTIME t;
        if (hvGetAtTIME(value, index, &t))
            TimeText(t.seconds, t.milliseconds, tb);
        else
            tb.Append(u"?TIMEERR?");
        break;
    }
    case HV_LIST: ListText(value, tb); break;
    default: tb.Append(u"?TYPE?"); break;
    }
}

void ValueBody(HVALUE value, TextBuilder &tb, uint8_t depth)
{
    uint8_t type = hvGetType(value);
    // Without the array bit the value is a scalar, or a list, which ElementText passes on to
    // ListText.
    if (!(type & HV_ARRAY)) {
        ElementText(value, 0, type, tb, depth);
        return;
    }
    uint8_t elementType = type & 0x7F;
    auto n = static_cast<uint16_t>(hvGetArraySize(value));
    if (tb.Mode() & TEXT_NO_ARRAY_HEADER) {
        tb.Append(u"{");
    } else {
        tb.AppendF(u"array(%u;", static_cast<unsigned>(n));
        tb.Append(TypeName(elementType));
        tb.Append(u") {");
    }
    for (uint32_t i = 0; i < n && !tb.Full(); i++) {
        if (i) tb.Append(u",");
        ElementText(value, i, elementType, tb, depth);
    }
    tb.Append(u"}");
}

} // namespace

// One character of cap is kept back for the terminator, so m_pos + m_free stays at m_cap - 1. A
// null buffer or zero cap starts out full, which makes every append return before it touches the
// buffer.
TextBuilder::TextBuilder(char16_t *buffer, size_t cap, uint32_t mode)
    : todayYear(0), todayMonth(0), todayDay(0), m_buffer(buffer), m_free(cap ? cap - 1 : 0), m_cap(cap), m_mode(mode)
{
    if (m_buffer == nullptr || m_cap == 0) {
        m_cap = 0;
        m_free = 0;
        m_full = true;
    } else {
        m_buffer[0] = 0;
    }
    HTIME now;
    HTIMEX x;
    // If the clock or the conversion fails, the date stays 0.0.0, which matches no real day, and
    // TimeText then writes the date with each time.
    if (etGetTime(&now) && LocalTime(now.seconds, 0, x)) {
        todayYear = x.year;
        todayMonth = x.month;
        todayDay = x.day;
    }
}

bool TextBuilder::Append(const char16_t *text) { return Append(text, IOStrLen16(text)); }

// Answers true only while room is left afterwards. With cap 8 the room is 7: six characters fit,
// while "abcdefg" is stored whole but counts as cut, and Finish turns it into "abcd...".
bool TextBuilder::Append(const char16_t *text, size_t length)
{
    if (m_full) return false;
    if (length < m_free) {
        std::memcpy(m_buffer + m_pos, text, length * sizeof(char16_t));
        m_pos += length;
        m_free -= length;
        m_buffer[m_pos] = 0;
        return true;
    }
    // A text that fills the room exactly is treated as cut too.
    std::memcpy(m_buffer + m_pos, text, m_free * sizeof(char16_t));
    m_pos += m_free;
    m_free = 0;
    m_buffer[m_pos] = 0;
    m_full = true;
    return false;
}

bool TextBuilder::AppendF(const char16_t *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    bool ok = AppendV(fmt, ap);
    va_end(ap);
    return ok;
}

bool TextBuilder::AppendV(const char16_t *fmt, va_list ap)
{
    if (m_full) return false;
    // The formatter gets m_free + 1 because its size includes the terminator. A negative result,
    // or one that reaches m_free, counts as a cut, the same boundary as in Append.
    int n = IOFormatV(m_buffer + m_pos, m_free + 1, fmt, ap);
    if (n >= 0 && static_cast<size_t>(n) < m_free) {
        m_pos += static_cast<size_t>(n);
        m_free -= static_cast<size_t>(n);
        return true;
    }
    m_pos = m_cap - 1;
    m_free = 0;
    m_buffer[m_pos] = 0;
    m_full = true;
    return false;
}

// The dots replace the last three characters, so the length does not change and a second call
// gives the same text. A cut text shorter than three characters gets no mark. Without a usable
// buffer the answer is an empty literal, not the null pointer.
const char16_t *TextBuilder::Finish()
{
    if (m_cap == 0) return u"";
    m_buffer[m_pos] = 0;
    if (m_full && m_pos >= 3) {
        m_buffer[m_pos - 3] = u'.';
        m_buffer[m_pos - 2] = u'.';
        m_buffer[m_pos - 1] = u'.';
    }
    return m_buffer;
}

void ValueText(HVALUE value, TextBuilder &tb)
{
    if (value == 0) {
        tb.Append(u"<null>");
        return;
    }
    if (!(tb.Mode() & TEXT_NO_PREFIX)) {
        tb.Append(u"(");
        uint8_t quality = hvGetQuality(value);
        if (quality != HV_QUALITY_GOOD) tb.AppendF(u"%u; ", static_cast<unsigned>(quality));
        // Half a millisecond is added before the split so that rounding carries into the seconds:
        // 10.9996 becomes 11.0001, shown as second 11 with no milliseconds.
        double stamp = hvGetTimeStampDouble(value) + 0.0005;
        double whole = std::floor(stamp);
        auto seconds = static_cast<uint32_t>(whole);
        auto ms = static_cast<uint32_t>((stamp - whole) * 1000.0);
        // LocalTime refuses 1000 milliseconds, so a product rounded up that far must be held at
        // 999.
        if (ms > 999) ms = 999;
        TimeText(seconds, ms, tb);
        tb.Append(u") ");
    }
    ValueBody(value, tb, 0);
}

void TimeText(uint32_t seconds, uint32_t milliseconds, TextBuilder &tb)
{
    HTIMEX x;
    if (!LocalTime(seconds, milliseconds, x)) {
        tb.Append(u"?TIMEX?");
        return;
    }
    Digits text;
    // The date is written only when it differs from the builder's day, as in "2024.03.07
    // 09:05:02.040"; on that day itself it is "09:05:02.040". Zero milliseconds are left out.
    if (x.year != tb.todayYear || x.month != tb.todayMonth || x.day != tb.todayDay)
        text.Put(x.year).Char(u'.').Put(x.month, 2).Char(u'.').Put(x.day, 2).Char(u' ');
    text.Put(x.hour, 2).Char(u':').Put(x.minute, 2).Char(u':').Put(x.second, 2);
    if (milliseconds) text.Char(u'.').Put(milliseconds, 3);
    text.AppendTo(tb);
}

namespace {

// The part that requests and addresses share: strings, numbers and blob.
void TagText(const char16_t *name, const char16_t *param, uint16_t n1, uint16_t n2, uint16_t n3, uint16_t n4,
             const void *blob, TextBuilder &tb)
{
    bool strings = false;
    if (!IsEmpty(name)) {
        tb.Append(u"{");
        tb.Append(name);
        tb.Append(u"}");
        strings = true;
    }
    // A name brings the quotes along even without a param, so a bare name reads {Name}''.
    if (!IsEmpty(name) || !IsEmpty(param)) {
        tb.Append(u"'");
        if (param) tb.Append(param);
        tb.Append(u"'");
        strings = true;
    }
    if (!strings || n1 || n2 || n3 || n4)
        Digits().Put(n1).Char(u'.').Put(n2).Char(u'.').Put(n3).Char(u'.').Put(n4).AppendTo(tb);
    // Shows the pointer itself, not what it points to; eight digits is a minimum, and longer
    // addresses are written in full.
    if (blob) tb.AppendF(u".Blob:%08zX", static_cast<size_t>(reinterpret_cast<uintptr_t>(blob)));
}

} // namespace

void RequestText(const IOTagRequest &request, TextBuilder &tb)
{
    TagText(request.name, request.param, request.n1, request.n2, request.n3, request.n4, request.blob, tb);
    // A block request adds its size, and an element request the index after it: "[10].3".
    if (request.service & IO_SVC_BLOCK) {
        Digits().Char(u'[').Put(request.blockSize).Char(u']').AppendTo(tb);
        if (request.service & IO_SVC_ELEMENT) Digits().Char(u'.').Put(request.firstElement).AppendTo(tb);
    }
    if (request.service & IO_SVC_MASK) tb.AppendF(u";and=%04X;or=%04X", request.andMask, request.orMask);
}

void AddressText(const char16_t *name, const char16_t *param, const IOTagAddress &address, TextBuilder &tb)
{
    IUnknownLike *blob = address.blob;
    uint16_t count = address.count;
    TagText(name, param, address.n1, address.n2, address.n3, address.n4, blob, tb);
    if (count > 1) tb.AppendF(u"[%u]", static_cast<unsigned>(count));
}

const char16_t *ServiceName(uint16_t service)
{
    static const struct {
        uint16_t code;
        const char16_t *name;
    } names[] = {
        {ReadValue, u"ReadValue"},
        {WriteValue, u"WriteValue"},
        {ReadBlock, u"ReadBlock"},
        {WriteBlock, u"WriteBlock"},
        {ReadBlockElement, u"ReadBlockElement"},
        {WriteBlockElement, u"WriteBlockElement"},
        {MaskWriteValue, u"MaskWriteValue"},
        {MaskWriteBlockElement, u"MaskWriteBlockElement"},
    };
    // Compares the whole code, not single flags, so an unlisted combination answers null and the
    // caller must supply its own text.
    for (const auto &n : names)
        if (n.code == service) return n.name;
    return nullptr;
}
