/*
 * Checks the kit's printf-style formatter for 16-bit text together with its UTF-8 conversion and
 * its comparison without case. Formatting is tested in a table of results and expected texts, then
 * at the limits of a caller's buffer and with a text too long for the short path.
 */
#include <climits>
#include <cstdint>

#include <gtest/gtest.h>

#include "tessel.h"

namespace {

struct FormatCase {
    std::u16string got;
    std::u16string want;
};

TEST(Format, ConversionsMatchC)
{
    // Width and precision count characters, not bytes: été takes five bytes in UTF-8 but gets
    // three blanks to fill six places. The h length cuts to 16 bits, so 70000 - 65536 gives 4464.
    // An unknown conversion is copied and uses up no argument, which is why the 3 is still there
    // for %d after %q.
    const FormatCase cases[] = {
        {IOFormatString(u"Tag(%s)", u"T1"), u"Tag(T1)"},
        {IOFormatString(u"%ls|%hs", u"wide", "narrow"), u"wide|narrow"},
        {IOFormatString(u"%hs", "caf\xC3\xA9 \xE2\x82\xAC"), u"café €"},
        {IOFormatString(u"[%5s][%-5s][%.2s]", u"ab", u"cd", u"xyz"), u"[   ab][cd   ][xy]"},
        {IOFormatString(u"[%6hs]", "\xC3\xA9t\xC3\xA9"), u"[   été]"},
        {IOFormatString(u"%s %hs", static_cast<const char16_t *>(nullptr), static_cast<const char *>(nullptr)),
         u"(null) (null)"},
        {IOFormatString(u"hr = %08X", static_cast<unsigned>(0x80004005u)), u"hr = 80004005"},
        {IOFormatString(u"%08X", 0xBEEFu), u"0000BEEF"},
        {IOFormatString(u"%02Xh", 5u), u"05h"},
        {IOFormatString(u"%x %#o", 255u, 8u), u"ff 010"},
        {IOFormatString(u"(%.3lf)", 1.23456), u"(1.235)"},
        {IOFormatString(u"%.7g", 3.14159265358979), u"3.141593"},
        {IOFormatString(u"%e", 1500.0), u"1.500000e+03"},
        {IOFormatString(u"%u", 4294967295u), u"4294967295"},
        {IOFormatString(u"%i %d %+d", -5, 0, 7), u"-5 0 +7"},
        {IOFormatString(u"%lld %llu", LLONG_MIN, ULLONG_MAX), u"-9223372036854775808 18446744073709551615"},
        {IOFormatString(u"%zu %ld", static_cast<size_t>(42), -3L), u"42 -3"},
        {IOFormatString(u"%hd %hu", 70000, 70000), u"4464 4464"},
        {IOFormatString(u"[%*d][%-*d]", 4, 7, 3, 1), u"[   7][1  ]"},
        {IOFormatString(u"%c%c", u'O', u'K'), u"OK"},
        {IOFormatString(u"100%% %d%%", 5), u"100% 5%"},
        {IOFormatString(u"%q %d", 3), u"%q 3"},
        {IOFormatString(u"end %"), u"end %"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(IOToUtf8(cases[i].got), IOToUtf8(cases[i].want)) << "case " << i;
}

TEST(Format, CutsAtCapacityAndAnswersFullLength)
{
    char16_t buf[5];
    // The answer is the length of the uncut text, 7 for "123-abc". The capacity of 5 includes the
    // terminator, which leaves four characters.
    EXPECT_EQ(IOFormat(buf, 5, u"%d-%s", 123, u"abc"), 7);
    EXPECT_EQ(std::u16string(buf), u"123-");
    EXPECT_EQ(IOFormat(buf, 1, u"abc"), 3);
    EXPECT_EQ(buf[0], u'\0');
    // Without a buffer the call just measures.
    EXPECT_EQ(IOFormat(nullptr, 0, u"%u", 12345u), 5);

    // Past the formatter's stack buffer the string form takes the long path.
    std::u16string longText(1000, u'x');
    std::u16string s = IOFormatString(u"<%s>%d", longText.c_str(), 9);
    EXPECT_EQ(s, u"<" + longText + u">9");
}

TEST(Text, Utf8RoundTripAndCompare)
{
    // The last character lies beyond 16 bits and takes a surrogate pair, so the round trip also
    // covers splitting and joining one.
    const std::u16string wide = u"Gr\u00FC\u00DFe \u20AC \U0001F600";
    EXPECT_EQ(IOFromUtf8(IOToUtf8(wide)), wide);
    EXPECT_EQ(IOToUtf8(u"\u00E9"), "\xC3\xA9");
    // Malformed input decodes to replacement characters, never past the end.
    EXPECT_EQ(IOFromUtf8("a\xC3"), u"a\uFFFD");
    // Each of the two bad bytes gives its own replacement, and decoding picks up again at z.
    EXPECT_EQ(IOFromUtf8("\xFF\x80z"), u"\uFFFD\uFFFDz");
    // Half a surrogate pair has no UTF-8 form and becomes U+FFFD as well.
    EXPECT_EQ(IOToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");

    EXPECT_EQ(IOCompareNoCase(u"IO.TimeoutMs", u"io.timeoutms"), 0);
    EXPECT_LT(IOCompareNoCase(u"IO.A", u"io.b"), 0);
    // When one text begins with the other, the longer one is greater.
    EXPECT_GT(IOCompareNoCase(u"IO.Type2", u"IO.Type"), 0);
    EXPECT_EQ(IOStrLen16(nullptr), 0u);
    EXPECT_EQ(IOStrLen16(u"abc"), 3u);
}

} // namespace
