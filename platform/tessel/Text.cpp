/*
 * Converts text between UTF-8 and UTF-16, compares and erases strings, and provides a printf for
 * UTF-16 formats. Both directions of conversion replace malformed input with U+FFFD instead of
 * failing. IOFormatV is the core of the formatting: it parses each conversion itself, writes text
 * and characters directly and has snprintf print the numbers, sending everything through the Out
 * cursor. IOFormat wraps it for a fixed buffer, and the IOFormatString pair for a string of the
 * needed size. In these formats %s takes UTF-16, while %hs and %S take UTF-8.
 */
#include <cstdio>
#include <string.h>

#include "tessel.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point from UTF-8; malformed input yields U+FFFD and
// consumes one byte so decoding always advances.
char32_t DecodeUtf8(const unsigned char *&p, const unsigned char *end)
{
    unsigned char c = *p++;
    if (c < 0x80) return c;
    int extra;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
        extra = 1;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        extra = 2;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        extra = 3;
        cp = c & 0x07;
    } else {
        return kReplacement;
    }
    // A sequence cut off by the end of the input is malformed; this check also keeps the loop from
    // reading past end.
    if (end - p < extra) return kReplacement;
    for (int i = 0; i < extra; ++i) {
        // p has moved by one byte only, so what follows a bad lead byte is decoded again on its
        // own: E2 41 gives U+FFFD and then 'A'.
        if ((p[i] & 0xC0) != 0x80) return kReplacement;
        // Each continuation byte adds six bits: C3 A9 starts with cp = 3 and ends as 3 * 64 + 0x29
        // = 0xE9.
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Indexed by extra, the smallest code point that needs that many continuation bytes. C0 80
    // decodes to 0, which is below 0x80, and is refused as overlong; surrogates and values above
    // 0x10FFFF are refused as well.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kReplacement;
    p += extra;
    return cp;
}

// Code points from 0x10000 up become a surrogate pair: U+1F600 leaves 0xF600, whose upper part
// 0x3D gives D83D and whose lower ten bits 0x200 give DE00.
template <typename Put> void EmitUtf16(char32_t cp, Put &&put)
{
    if (cp < 0x10000) {
        put(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        put(static_cast<char16_t>(0xD800 + (cp >> 10)));
        put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Folds ASCII letters only and ignores the locale, so an accented letter equals only itself.
inline char16_t Fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c; }

// Output cursor of IOFormatV: counts everything, stores what fits.
struct Out {
    char16_t *buf;
    size_t cap;
    size_t n = 0;
    void Put(char16_t c)
    {
        // The last unit is kept for the terminator: with cap 4, five characters store three and
        // leave n at 5. With cap 0 nothing is stored, so buf may then be null.
        if (n + 1 < cap) buf[n] = c;
        ++n;
    }
    void Pad(int count, char16_t c)
    {
        for (int i = 0; i < count; ++i) Put(c);
    }
};

// Must count exactly what EmitUtf16 will write for the same bytes, or the padding of %hs and %S
// would be off.
size_t Utf16LengthOf(const unsigned char *p, const unsigned char *end)
{
    size_t n = 0;
    while (p < end) n += DecodeUtf8(p, end) >= 0x10000 ? 2 : 1;
    return n;
}

} // namespace

void IOWipe(std::string &text)
{
    // explicit_bzero is not optimised away, as a memset of a buffer about to be dropped may be. It
    // has to come before clear, which sets the size to 0. Copies made elsewhere are not reached.
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

void IOWipe(std::u16string &text)
{
    // size counts char16_t units, while explicit_bzero wants bytes.
    if (!text.empty()) explicit_bzero(text.data(), text.size() * sizeof(char16_t));
    text.clear();
}

// Joins surrogate pairs before encoding, so a character outside the 16-bit range becomes one
// four-byte sequence rather than two of three bytes. A lone surrogate becomes U+FFFD, that is EF
// BF BD.
std::string IOToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the second half is then
            // skipped.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u16string IOFromUtf8(std::string_view text)
{
    std::u16string out;
    // Enough for any input: no byte yields more than one unit, since four bytes make at most two
    // and a malformed byte makes one.
    out.reserve(text.size());
    auto *p = reinterpret_cast<const unsigned char *>(text.data());
    auto *end = p + text.size();
    while (p < end) EmitUtf16(DecodeUtf8(p, end), [&](char16_t c) { out.push_back(c); });
    return out;
}

size_t IOStrLen16(const char16_t *s)
{
    if (!s) return 0;
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

// Returns -1, 0 or 1 by the first differing unit after folding. If one text is the start of the
// other, the shorter one sorts first.
int IOCompareNoCase(std::u16string_view a, std::u16string_view b)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        char16_t x = Fold(a[i]), y = Fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Returns the length of the whole result without its terminator, even if the buffer held less, so
// a return value of cap or more means the text was cut. A null buf only measures.
int IOFormatV(char16_t *buf, size_t cap, const char16_t *fmt, va_list ap)
{
    Out out{buf, buf ? cap : 0};
    if (!fmt) fmt = u"";
    const char16_t *p = fmt;
    while (*p) {
        if (*p != u'%') {
            out.Put(*p++);
            continue;
        }
        // Kept so that an unfinished or unknown conversion can be copied out as it was written.
        const char16_t *start = p++;
        if (*p == u'%') {
            out.Put(u'%');
            ++p;
            continue;
        }
        // The narrowed conversion handed to snprintf for numbers.
        char narrow[48];
        size_t sl = 0;
        narrow[sl++] = '%';
        bool left = false;
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
            if (*p == u'-') left = true;
            // Bounds the flags so that narrow cannot overflow: '%' and seven flags make 8, a '-'
            // from a negative width 9, width and precision at most 6 and 7 more, then two length
            // letters, the conversion and the terminator, 26 of 48 in all.
            if (sl < 8) narrow[sl++] = static_cast<char>(*p);
            ++p;
        }
        int width = -1;
        if (*p == u'*') {
            width = va_arg(ap, int);
            // A negative width from the argument list means left alignment, as in the standard
            // printf.
            if (width < 0) {
                left = true;
                width = -width;
                if (sl < 9) narrow[sl++] = '-';
            }
            ++p;
        } else if (*p >= u'0' && *p <= u'9') {
            width = 0;
            while (*p >= u'0' && *p <= u'9') {
                // Stops growing past 100000, so a long row of digits cannot overflow the int; the
                // cap below brings the rest down.
                if (width < 100000) width = width * 10 + (*p - u'0');
                ++p;
            }
        }
        if (width > 100000) width = 100000;
        int precision = -1;
        if (*p == u'.') {
            ++p;
            precision = 0;
            if (*p == u'*') {
                precision = va_arg(ap, int);
                // A negative precision argument counts as none given.
                if (precision < 0) precision = -1;
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9') {
                    if (precision < 100000) precision = precision * 10 + (*p - u'0');
                    ++p;
                }
            }
            if (precision > 100000) precision = 100000;
        }
        // For integers this picks the argument type to fetch, for s and c the h forms mean 8-bit
        // text, and for floating point only L matters. Fetching the wrong type would put all later
        // arguments out of step.
        enum { None, H, HH, L, LL, Z, J, T, BigL } len = None;
        if (*p == u'h') {
            ++p;
            len = H;
            if (*p == u'h') {
                ++p;
                len = HH;
            }
        } else if (*p == u'l') {
            ++p;
            len = L;
            if (*p == u'l') {
                ++p;
                len = LL;
            }
        } else if (*p == u'z') {
            ++p;
            len = Z;
        } else if (*p == u'j') {
            ++p;
            len = J;
        } else if (*p == u't') {
            ++p;
            len = T;
        } else if (*p == u'L') {
            ++p;
            len = BigL;
        }
        char16_t conv = *p;
        // The format ended inside a conversion: its text is copied, and p must not step over the
        // terminator.
        if (!conv) {
            for (const char16_t *q = start; q < p; ++q) out.Put(*q);
            break;
        }
        ++p;

        // Text and characters are filled up with blanks here, whatever the 0 flag says, because
        // they do not pass through snprintf. Length is in UTF-16 units: %5s with "abc" gets two
        // blanks in front, %-5s two behind.
        auto padded = [&](size_t length, auto &&emit) {
            int pad = width > 0 && static_cast<size_t>(width) > length ? width - static_cast<int>(length) : 0;
            if (!left) out.Pad(pad, u' ');
            emit();
            if (left) out.Pad(pad, u' ');
        };

        switch (conv) {
        case u's': {
            if (len == H || len == HH) {
                const char *s = va_arg(ap, const char *);
                if (!s) s = "(null)";
                // The string has to be terminated even when a precision is given, since its full
                // length is taken first. The precision counts UTF-8 bytes, not characters, and a
                // sequence it cuts through comes out as U+FFFD.
                size_t bytes = std::strlen(s);
                if (precision >= 0 && static_cast<size_t>(precision) < bytes) bytes = static_cast<size_t>(precision);
                auto *b = reinterpret_cast<const unsigned char *>(s);
                auto *e = b + bytes;
                // Only padding needs the length, so without a width the extra decoding pass is
                // saved.
                size_t length = width > 0 ? Utf16LengthOf(b, e) : 0;
                padded(length, [&] {
                    while (b < e) EmitUtf16(DecodeUtf8(b, e), [&](char16_t c) { out.Put(c); });
                });
            } else {
                const char16_t *s = va_arg(ap, const char16_t *);
                if (!s) s = u"(null)";
                size_t length = 0;
                while (s[length] && (precision < 0 || length < static_cast<size_t>(precision))) ++length;
                padded(length, [&] {
                    for (size_t i = 0; i < length; ++i) out.Put(s[i]);
                });
            }
            break;
        }
        case u'S': {
            // The other width, as the wide printf of the original platform has it.
            const char *s = va_arg(ap, const char *);
            if (!s) s = "(null)";
            auto *b = reinterpret_cast<const unsigned char *>(s);
            auto *e = b + std::strlen(s);
            padded(width > 0 ? Utf16LengthOf(b, e) : 0, [&] {
                while (b < e) EmitUtf16(DecodeUtf8(b, e), [&](char16_t c) { out.Put(c); });
            });
            break;
        }
        case u'c': {
            int c = va_arg(ap, int);
            // Going through unsigned char keeps a negative char from being sign-extended: byte E9
            // gives U+00E9, not U+FFE9.
            char16_t ch = (len == H || len == HH) ? static_cast<char16_t>(static_cast<unsigned char>(c))
                                                  : static_cast<char16_t>(c);
            padded(1, [&] { out.Put(ch); });
            break;
        }
        case u'd':
        case u'i':
        case u'u':
        case u'x':
        case u'X':
        case u'o':
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A':
        case u'p': {
            // Width and precision go in as digits, since a '*' has already taken its argument: %*d
            // with 6 becomes %6lld.
            if (width >= 0) sl += static_cast<size_t>(std::snprintf(narrow + sl, sizeof narrow - sl, "%d", width));
            if (precision >= 0)
                sl += static_cast<size_t>(std::snprintf(narrow + sl, sizeof narrow - sl, ".%d", precision));
            bool isInt = conv == u'd' || conv == u'i' || conv == u'u' || conv == u'x' || conv == u'X' || conv == u'o';
            bool isSigned = conv == u'd' || conv == u'i';
            char tmp[128];
            char *text = tmp;
            char *big = nullptr;
            int n;
            if (isInt) {
                long long sv = 0;
                unsigned long long uv = 0;
                switch (len) {
                case LL:
                case J:
                    if (isSigned)
                        sv = va_arg(ap, long long);
                    else
                        uv = va_arg(ap, unsigned long long);
                    break;
                case L:
                    if (isSigned)
                        sv = va_arg(ap, long);
                    else
                        uv = va_arg(ap, unsigned long);
                    break;
                case Z:
                case T:
                    if (isSigned)
                        sv = static_cast<long long>(va_arg(ap, ptrdiff_t));
                    else
                        uv = va_arg(ap, size_t);
                    break;
                // Small types arrive promoted to int and have to be cut back first: %hx with -1
                // prints ffff, where the 64-bit print would otherwise show sixteen f.
                case H:
                    if (isSigned)
                        sv = static_cast<short>(va_arg(ap, int));
                    else
                        uv = static_cast<unsigned short>(va_arg(ap, unsigned int));
                    break;
                case HH:
                    if (isSigned)
                        sv = static_cast<signed char>(va_arg(ap, int));
                    else
                        uv = static_cast<unsigned char>(va_arg(ap, unsigned int));
                    break;
                default:
                    if (isSigned)
                        sv = va_arg(ap, int);
                    else
                        uv = va_arg(ap, unsigned int);
                    break;
                }
                // Every integer is printed at 64 bits once cast to its own width.
                narrow[sl++] = 'l';
                narrow[sl++] = 'l';
                narrow[sl++] = static_cast<char>(conv);
                narrow[sl] = 0;
                n = isSigned ? std::snprintf(tmp, sizeof tmp, narrow, sv) : std::snprintf(tmp, sizeof tmp, narrow, uv);
                // snprintf returns the length it needed, so a longer result is printed again into
                // a buffer of exactly that size. If no memory is left, the first 127 characters
                // are used.
                if (n >= static_cast<int>(sizeof tmp)) {
                    big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
                    if (big) {
                        if (isSigned)
                            std::snprintf(big, static_cast<size_t>(n) + 1, narrow, sv);
                        else
                            std::snprintf(big, static_cast<size_t>(n) + 1, narrow, uv);
                        text = big;
                    } else {
                        n = sizeof tmp - 1;
                    }
                }
            } else if (conv == u'p') {
                narrow[sl++] = 'p';
                narrow[sl] = 0;
                void *v = va_arg(ap, void *);
                n = std::snprintf(tmp, sizeof tmp, narrow, v);
                if (n >= static_cast<int>(sizeof tmp)) n = sizeof tmp - 1;
            } else {
                if (len == BigL) narrow[sl++] = 'L';
                narrow[sl++] = static_cast<char>(conv);
                narrow[sl] = 0;
                if (len == BigL) {
                    long double v = va_arg(ap, long double);
                    n = std::snprintf(tmp, sizeof tmp, narrow, v);
                    if (n >= static_cast<int>(sizeof tmp)) {
                        big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
                        if (big) std::snprintf(big, static_cast<size_t>(n) + 1, narrow, v);
                    }
                } else {
                    // Held in a variable because va_arg can fetch an argument only once and a long
                    // result is printed twice: %f of 1e300 takes 308 characters.
                    double v = va_arg(ap, double);
                    n = std::snprintf(tmp, sizeof tmp, narrow, v);
                    if (n >= static_cast<int>(sizeof tmp)) {
                        big = static_cast<char *>(std::malloc(static_cast<size_t>(n) + 1));
                        if (big) std::snprintf(big, static_cast<size_t>(n) + 1, narrow, v);
                    }
                }
                if (big)
                    text = big;
                else if (n >= static_cast<int>(sizeof tmp))
                    n = sizeof tmp - 1;
            }
            for (int i = 0; i < n; ++i) out.Put(static_cast<unsigned char>(text[i]));
            // big is null unless the result outgrew tmp, and free accepts null.
            std::free(big);
            break;
        }
        default:
            // Unknown conversions (and %n) are copied as they stand and consume nothing.
            for (const char16_t *q = start; q < p; ++q) out.Put(*q);
            break;
        }
    }
    // Terminates at the end of the text, or in the last unit if the text was cut: with cap 4 and n
    // = 5 the zero goes to index 3.
    if (out.cap > 0) out.buf[out.n < out.cap ? out.n : out.cap - 1] = 0;
    return out.n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(out.n);
}

int IOFormat(char16_t *buf, size_t cap, const char16_t *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = IOFormatV(buf, cap, fmt, ap);
    va_end(ap);
    return n;
}

// Tries a local buffer first and formats a second time only if the result does not fit. The caller
// still has to end its own ap.
std::u16string IOFormatStringV(const char16_t *fmt, va_list ap)
{
    char16_t local[256];
    va_list again;
    // The first pass uses up ap, so the copy for a second pass has to be taken before it.
    va_copy(again, ap);
    int n = IOFormatV(local, sizeof local / sizeof local[0], fmt, ap);
    std::u16string out;
    // At most 255 characters fit beside the terminator; n = 256 already takes the long way.
    if (n < static_cast<int>(sizeof local / sizeof local[0])) {
        out.assign(local, static_cast<size_t>(n));
    } else {
        // IOFormatV needs one unit for the terminator, which the last resize drops again: for n =
        // 300 the string is 301 long, then 300.
        out.resize(static_cast<size_t>(n) + 1);
        IOFormatV(out.data(), out.size(), fmt, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out;
}

std::u16string IOFormatString(const char16_t *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::u16string s = IOFormatStringV(fmt, ap);
    va_end(ap);
    return s;
}
