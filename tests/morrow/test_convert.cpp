/*
 * Checks how a handle's value converts when it is stored as one type and read as another. Most
 * cases are table rows whose result, failure included, is compared as text, so one loop serves all
 * target types. Rounding from double to float is checked against the C library on random numbers.
 * Further tests cover stores into typed array elements and the size rules of the text getter. The
 * fixture compares the number of live handles before and after each test, so handles made here
 * must be released on the way.
 */
#include "LiveCheck.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <random>

namespace {

// Selects the getter that Read calls. A failing table row prints the target as a number counted
// from 0, so target 6 is R32.
enum Target { I8, U8, I16, U16, I32, U32, R32, R64, STR };

// What a getter answers, in text; "fail" when it fails.
std::string Read(HVALUE h, Target t)
{
    char buf[64];
    // long long holds the values of all the integer targets, so a U32 of 4294967295 is not printed
    // as -1.
    auto whole = [](long long v) { return std::to_string(v); };
    auto real = [&](double v) {
        // Nine significant digits are enough to tell any two floats apart, so FLT_MAX and its
        // neighbours cannot print alike.
        std::snprintf(buf, sizeof buf, "%.9g", v);
        return std::string(buf);
    };
    switch (t) {
    case I8: {
        int8_t v;
        // The variable is read only when the getter succeeds, as it has no value of its own
        // otherwise.
        return hvGetI8(h, &v) ? whole(v) : "fail";
    }
    case U8: {
        uint8_t v;
        return hvGetU8(h, &v) ? whole(v) : "fail";
    }
    case I16: {
        int16_t v;
        return hvGetI16(h, &v) ? whole(v) : "fail";
    }
    case U16: {
        uint16_t v;
        return hvGetU16(h, &v) ? whole(v) : "fail";
    }
    case I32: {
        int32_t v;
        return hvGetI32(h, &v) ? whole(v) : "fail";
    }
    case U32: {
        uint32_t v;
        return hvGetU32(h, &v) ? whole(v) : "fail";
    }
    case R32: {
        float v;
        return hvGetR32(h, &v) ? real(v) : "fail";
    }
    case R64: {
        double v;
        return hvGetR64(h, &v) ? real(v) : "fail";
    }
    case STR: return hvGetSTR(h, buf, sizeof buf) ? std::string(buf) : "fail";
    }
    return "?";
}

// One conversion: set stores the source and answers non-zero on success, and expected is the text
// that Read must give. The source text serves only as a label in failure messages.
struct Case {
    const char *source;
    std::function<int(HVALUE)> set;
    Target target;
    const char *expected;
};

auto SetI32(int32_t v)
{
    return [v](HVALUE h) { return hvSetI32(h, v); };
}
auto SetU32(uint32_t v)
{
    return [v](HVALUE h) { return hvSetU32(h, v); };
}
auto SetR64(double v)
{
    return [v](HVALUE h) { return hvSetR64(h, v); };
}
// The closure keeps only the pointer, so the text must outlive the table. String literals do.
auto SetStr(const char *v)
{
    return [v](HVALUE h) { return hvSetSTR(h, v); };
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Integers keep their low bits: 300 is 0x12C and becomes 0x2C, or 44, as U8. Reals and texts go
// through 64 bits first, signed or unsigned, so 1e19 still fits and leaves its low 32 bits,
// 2313682944, while -9.3e18 lies below -2^63 and fails. The smallest 64-bit integer has 32 zero
// low bits and so reads as 0.
const Case kCases[] = {
    // Integers wrap as C casts do.
    {"U16 65535", [](HVALUE h) { return hvSetU16(h, 65535); }, I16, "-1"},
    {"I32 -1", SetI32(-1), U32, "4294967295"},
    {"I32 300", SetI32(300), U8, "44"},
    {"U32 max", SetU32(4294967295u), I8, "-1"},
    {"I8 -128", [](HVALUE h) { return hvSetI8(h, -128); }, U16, "65408"},
    {"U8 200", [](HVALUE h) { return hvSetU8(h, 200); }, I8, "-56"},
    {"I16 -2", [](HVALUE h) { return hvSetI16(h, -2); }, R64, "-2"},
    // Reals truncate toward zero, then wrap; out of 64 bits or NaN fails.
    {"R64 -1.9", SetR64(-1.9), I32, "-1"},
    {"R64 2.9", SetR64(2.9), U8, "2"},
    {"R64 300.7", SetR64(300.7), U8, "44"},
    {"R64 1e19", SetR64(1e19), U32, "2313682944"},
    {"R64 -9.3e18", SetR64(-9.3e18), I32, "fail"},
    {"R64 1e20", SetR64(1e20), I32, "fail"},
    {"R64 NaN", SetR64(kNaN), I32, "fail"},
    {"R64 -inf", SetR64(-kInf), U8, "fail"},
    {"R64 1e40", SetR64(1e40), R32, "inf"},
    // To the nearest float: up to half a unit in the last place past FLT_MAX
    // is FLT_MAX, the tie and beyond infinity.
    {"R64 3.4028235e38", SetR64(3.4028235e38), R32, "3.40282347e+38"},
    {"R64 FLT_MAX + ulp/2 - 1", SetR64(std::nextafter(double(FLT_MAX) + 0x1p103, 0.0)), R32, "3.40282347e+38"},
    {"R64 -(FLT_MAX + ulp/2 - 1)", SetR64(-std::nextafter(double(FLT_MAX) + 0x1p103, 0.0)), R32, "-3.40282347e+38"},
    {"R64 FLT_MAX + ulp/2", SetR64(double(FLT_MAX) + 0x1p103), R32, "inf"},
    {"R64 -(FLT_MAX + ulp/2)", SetR64(-(double(FLT_MAX) + 0x1p103)), R32, "-inf"},
    {"STR '3.40282347e38'", SetStr("3.40282347e38"), R32, "3.40282347e+38"},
    {"STR '3.40282357e38'", SetStr("3.40282357e38"), R32, "inf"},
    {"R32 0.5", [](HVALUE h) { return hvSetR32(h, 0.5f); }, R64, "0.5"},
    // Texts must be whole decimal numbers.
    {"STR ' 42 '", SetStr(" 42 "), U16, "42"},
    {"STR '-7'", SetStr("-7"), I8, "-7"},
    {"STR '+7'", SetStr("+7"), I8, "7"},
    {"STR '3.75'", SetStr("3.75"), I32, "3"},
    {"STR '3.75'", SetStr("3.75"), R32, "3.75"},
    {"STR '1e3'", SetStr("1e3"), U16, "1000"},
    {"STR u64 max", SetStr("18446744073709551615"), U32, "4294967295"},
    {"STR i64 min", SetStr("-9223372036854775808"), I32, "0"},
    {"STR 1e20", SetStr("99999999999999999999"), I32, "fail"},
    {"STR 1e20", SetStr("99999999999999999999"), R64, "1e+20"},
    {"STR '12abc'", SetStr("12abc"), I32, "fail"},
    {"STR ''", SetStr(""), I32, "fail"},
    {"STR '  '", SetStr("  "), R64, "fail"},
    {"STR '0x10'", SetStr("0x10"), I32, "fail"},
    {"STR 'nan'", SetStr("nan"), R64, "fail"},
    {"STR 'inf'", SetStr("inf"), R64, "fail"},
    {"STR '- 5'", SetStr("- 5"), I32, "fail"},
    {"STR '1e999'", SetStr("1e999"), R64, "fail"},
    // Numbers as text.
    {"I16 -5", [](HVALUE h) { return hvSetI16(h, -5); }, STR, "-5"},
    {"U32 4e9", SetU32(4000000000u), STR, "4000000000"},
    {"R64 0.1", SetR64(0.1), STR, "0.1"},
    {"R32 0.1", [](HVALUE h) { return hvSetR32(h, 0.1f); }, STR, "0.100000001490116"},
    {"R64 1e300", SetR64(1e300), STR, "1e+300"},
    {"R64 -2.5", SetR64(-2.5), STR, "-2.5"},
    {"STR 'as is'", SetStr("as is"), STR, "as is"},
    // What is not a scalar number converts to nothing.
    {"null", [](HVALUE) { return 1; }, I32, "fail"},
    {"null", [](HVALUE) { return 1; }, STR, "fail"},
    {"TIME",
     [](HVALUE h) {
         HTIME t{5, 0};
         return hvSetTIME(h, &t);
     },
     U32, "fail"},
    {"U8 array", [](HVALUE h) { return hvDim(h, HV_ARRAY | HV_U8, 1); }, U8, "fail"},
    {"STR array", [](HVALUE h) { return hvDim(h, HV_ARRAY | HV_STR, 1); }, STR, "fail"},
    {"list", [](HVALUE h) { return hvDim(h, HV_LIST, 0); }, I32, "fail"},
    // A nested value converts as what it holds.
    {"HVAL of U16 7",
     [](HVALUE h) {
         // The inner handle is released before the outer one is read, so the outer value must keep
         // the 7 alive by itself.
         HVALUE n = hvCreate();
         hvSetU16(n, 7);
         int ok = hvSetHVALUE(h, n);
         hvRelease(n);
         return ok;
     },
     U8, "7"},
};

using Conversions = LiveCheck;

// Each row gets a new handle, which is what the "null" rows depend on: their setter stores nothing
// and leaves the handle as created.
TEST_F(Conversions, Table)
{
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.source);
        HVALUE h = hvCreate();
        ASSERT_TRUE(c.set(h));
        EXPECT_EQ(Read(h, c.target), c.expected) << "target " << c.target;
        hvRelease(h);
    }
}

// A double becomes the float that its exact decimal expansion rounds to in
// the C library: random doubles about the end of the float range, where
// FLT_MAX meets infinity, and across the whole range.
TEST_F(Conversions, DoublesRoundToTheNearestFloat)
{
    // A fixed seed makes each run try the same numbers, so a failure can be repeated.
    std::mt19937_64 random(7);
    // Floats next to FLT_MAX lie 2^104 apart, so this is the midpoint between FLT_MAX and the next
    // step, 2^128. A tie goes to the even neighbour, which here means infinity.
    const double tie = double(FLT_MAX) + 0x1p103;
    int wrong = 0, trials = 0;
    for (int i = 0; i < 20000; ++i) {
        double d;
        if (i % 2) {
            // within 2^106 of the midpoint, so a fair share on either side
            d = tie + std::ldexp(double(int64_t(random() % 2000001) - 1000000), 86);
            // Half of the odd rounds take the double directly below or above the midpoint, where
            // rounding in more than one step would go wrong first.
            if (i % 4 == 1) d = std::nextafter(tie, i % 8 == 1 ? 0.0 : HUGE_VAL);
        } else {
            // Even rounds use random bit patterns, which reach very small and very large numbers.
            // Infinities and NaN are skipped, so trials ends up below 20000.
            uint64_t bits = random();
            std::memcpy(&d, &bits, sizeof d);
            if (!std::isfinite(d)) continue;
        }
        if (random() % 2) d = -d;
        // No double needs more than 1074 digits after the point, so the text is exact. With sign,
        // leading digit, point, exponent and terminator it takes at most 1083 characters.
        char exact[1100];
        std::snprintf(exact, sizeof exact, "%.1074e", d);
        const float expected = std::strtof(exact, nullptr);
        HVALUE h = hvCreate();
        float got = 0;
        ++trials;
        // Comparing bytes instead of values also tells -0 from +0.
        if (!hvSetR64(h, d) || !hvGetR32(h, &got) || std::memcmp(&got, &expected, sizeof got) != 0) {
            // Only the first four mismatches are printed in full; the rest are just counted.
            if (++wrong < 5) ADD_FAILURE() << exact << ": " << got << ", not " << expected;
        }
        hvRelease(h);
    }
    EXPECT_EQ(wrong, 0) << "wrong of " << trials;
}

// Element setters convert into the array's element type with the same rules.
TEST_F(Conversions, IntoTypedElements)
{
    // The element type decides the conversion: 300 stored into a U8 element becomes 44. The later
    // stores that fail must leave element 1 at the 12 stored before them.
    HVALUE h = hvCreate();
    ASSERT_TRUE(hvDim(h, HV_ARRAY | HV_U8, 2));
    uint8_t v = 0;
    EXPECT_TRUE(hvSetAtI32(h, 0, 300));
    EXPECT_TRUE(hvGetAtU8(h, 0, &v));
    EXPECT_EQ(v, 44);
    EXPECT_TRUE(hvSetAtSTR(h, 1, " 12"));
    EXPECT_TRUE(hvGetAtU8(h, 1, &v));
    EXPECT_EQ(v, 12);
    EXPECT_FALSE(hvSetAtSTR(h, 1, "twelve"));
    EXPECT_FALSE(hvSetAtR64(h, 1, kNaN));
    HTIME t{1, 0};
    EXPECT_FALSE(hvSetAtTIME(h, 1, &t));
    EXPECT_TRUE(hvGetAtU8(h, 1, &v));
    EXPECT_EQ(v, 12) << "a failed store leaves the element alone";

    // Dimensioning the same handle again replaces the U8 array, so the element setter now converts
    // the number into text.
    ASSERT_TRUE(hvDim(h, HV_ARRAY | HV_STR, 1));
    EXPECT_TRUE(hvSetAtR64(h, 0, -0.25));
    EXPECT_EQ(Text(h, 0), "-0.25");
    hvRelease(h);
}

// The answer is the size the whole text needs, including its terminator: 6 for "hello", where
// snprintf would say 5. A cut text therefore still counts as success, and a caller has to compare
// the answer with its buffer size to notice.
TEST_F(Conversions, TextGetterCutsLikeSnprintf)
{
    HVALUE h = hvCreate();
    ASSERT_TRUE(hvSetSTR(h, "hello"));
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(hvGetSTR(h, buf, 3), 6u);
    EXPECT_STREQ(buf, "he");
    EXPECT_EQ(buf[3], 'x') << "nothing written past size";
    // A null buffer is allowed with size 0, to ask for the size needed. With any other size, as
    // tested below, the answer is 0.
    EXPECT_EQ(hvGetSTR(h, nullptr, 0), 6u);
    EXPECT_EQ(hvGetSTR(h, buf, 6), 6u);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(hvGetSTR(h, nullptr, 4), 0u);
    // A number is cut by the same rule once it is text: size 4 leaves three digits and the
    // terminator.
    ASSERT_TRUE(hvSetU16(h, 12345));
    EXPECT_EQ(hvGetSTR(h, buf, 4), 6u);
    EXPECT_STREQ(buf, "123");
    EXPECT_FALSE(hvSetSTR(h, nullptr));
    // The refused null text must leave the earlier U16 value in place.
    EXPECT_EQ(hvGetType(h), HV_U16);
    hvRelease(h);
}

} // namespace
