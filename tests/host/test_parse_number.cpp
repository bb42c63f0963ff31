// The command-line programs' number reader: decimal or 0x hexadecimal, a
// leading zero decimal, the whole text or nothing.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <random>

#include "ParseNumber.h"

namespace {

// Random numbers written as a user may type them read back as themselves.
TEST(ParseNumber, EveryTypedFormReadsAsItsValue)
{
    // The fixed seed gives the same numbers on every run, so a text that fails once fails again.
    std::mt19937_64 random(20270103);
    // The padded forms prove that a leading zero changes nothing: 100 is also tried as "0100" and
    // "000100", which an octal reading would turn into 64. Hexadecimal comes in both cases and
    // with zeros after the prefix.
    const char *forms[] = {"%" PRIu64,   "0%" PRIu64,  "000%" PRIu64,  "+%" PRIu64,
                           "0x%" PRIx64, "0X%" PRIX64, "0x000%" PRIx64};
    int wrong = 0, trials = 0;
    for (int i = 0; i < 10000; ++i) {
        // Small numbers too, where octal and decimal readings part most often.
        const uint64_t v = i % 2 ? random() % 100000 : random() >> (random() % 64);
        for (const char *form : forms) {
            char text[48];
            std::snprintf(text, sizeof text, form, v);
            unsigned long long u = 0;
            long long s = 0;
            // A value above INT64_MAX has no signed reading, so ParseInteger has to refuse it; its
            // result is compared with fitsSigned rather than with true. The "+" form gets no minus
            // put before it, as "-+5" would carry two signs.
            const bool fitsSigned = v <= uint64_t(INT64_MAX), signedForm = text[0] != '+';
            ++trials;
            // The order matters: the call with the minus overwrites s, so the positive value is
            // compared before it. Negating v cannot overflow here, because fitsSigned keeps it at
            // or below INT64_MAX.
            if (!ParseUnsigned(text, ~0ull, u) || u != v || ParseInteger(text, s) != fitsSigned ||
                (fitsSigned && s != static_cast<long long>(v)) ||
                (fitsSigned && signedForm &&
                 (!ParseInteger(std::string("-") + text, s) || s != -static_cast<long long>(v)))) {
                // Only the first four wrong texts are printed, while all are counted for the check
                // at the end.
                if (++wrong < 5) ADD_FAILURE() << text;
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "wrong of " << trials;
}

TEST(ParseNumber, RefusesAllButTheWholeNumber)
{
    // max is inclusive, as the pair 65535 and 65536 shows. value is compared only where ok is
    // true; the 0 in a refused row is a filler.
    struct Case {
        const char *text;
        unsigned long long max;
        bool ok;
        unsigned long long value;
    };
    const Case cases[] = {
        {"0100", 65535, true, 100},    {"08", 65535, true, 8},
        {"0", 65535, true, 0},         {"0x10", 65535, true, 16},
        {"65535", 65535, true, 65535}, {"65536", 65535, false, 0},
        {"0x10000", 65535, false, 0},  {"18446744073709551616", ~0ull, false, 0},
        {"", 65535, false, 0},         {"0x", 65535, false, 0},
        {"-1", 65535, false, 0},       {"-0", 65535, false, 0},
        {"+-1", 65535, false, 0},      {" 5", 65535, false, 0},
        {"5 ", 65535, false, 0},       {"1e3", 65535, false, 0},
        {"0b1", 65535, false, 0},      {"0x-1", 65535, false, 0},
        {"0x+1", 65535, false, 0},     {"12abc", 65535, false, 0},
    };
    for (const Case &c : cases) {
        unsigned long long v = 0;
        EXPECT_EQ(ParseUnsigned(c.text, c.max, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    // The signed range is lopsided: 9223372036854775808 fits only with a minus. "-010" has to give
    // -10, not the -8 of an octal reading.
    long long s = 0;
    EXPECT_TRUE(ParseInteger("-9223372036854775808", s));
    EXPECT_EQ(s, INT64_MIN);
    EXPECT_FALSE(ParseInteger("9223372036854775808", s));
    EXPECT_FALSE(ParseInteger("--1", s));
    EXPECT_TRUE(ParseInteger("-010", s));
    EXPECT_EQ(s, -10);
}

} // namespace
