// drvhost's numbers: every float and double in the shortest form that reads
// back as itself, in the text form and in JSON; JSON never holds a NaN or an
// infinity as a number.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>

#include "JsonOut.h"

namespace {

template <class T> T ReadBack(const std::string &text)
{
    if constexpr (sizeof(T) == 4)
        return std::strtof(text.c_str(), nullptr);
    else
        return std::strtod(text.c_str(), nullptr);
}

// Significant digits of a text in %g or %e form.
int Digits(const std::string &text)
{
    std::string digits;
    for (char c : text.substr(0, text.find('e')))
        if (c >= '0' && c <= '9' && (c != '0' || !digits.empty())) digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return static_cast<int>(digits.size());
}

// Random bit patterns: the text and the JSON read back as the same bits, and
// no text one digit shorter (printf's correctly rounded one) would.
template <class T, class Bits> void RoundTrips(int &wrong, int &trials)
{
    std::mt19937_64 random(sizeof(T));
    for (int i = 0; i < 20000; ++i) {
        Bits bits = static_cast<Bits>(random());
        T x;
        std::memcpy(&x, &bits, sizeof x);
        if (!std::isfinite(x)) continue;
        ++trials;
        const std::string text = RealText(x);
        const std::string json = JsonText(JsonNumber(x));
        const T fromText = ReadBack<T>(text), fromJson = ReadBack<T>(json);
        bool shorter = false;
        const int digits = Digits(text);
        if (digits > 1) {
            char less[64];
            std::snprintf(less, sizeof less, "%.*e", digits - 2, double(x));
            shorter = ReadBack<T>(less) == x;
        }
        if (std::memcmp(&fromText, &x, sizeof x) || (x != 0 && std::memcmp(&fromJson, &x, sizeof x)) ||
            (x == 0 && fromJson != 0) || shorter) {
            if (++wrong < 5) ADD_FAILURE() << text << " / " << json << (shorter ? " (not shortest)" : "");
        }
    }
}

TEST(RealText, EveryFloatAndDoubleReadsBackAsItself)
{
    int wrong = 0, trials = 0;
    RoundTrips<float, uint32_t>(wrong, trials);
    EXPECT_EQ(wrong, 0) << "floats: wrong of " << trials;
    wrong = trials = 0;
    RoundTrips<double, uint64_t>(wrong, trials);
    EXPECT_EQ(wrong, 0) << "doubles: wrong of " << trials;
}

TEST(RealText, LayoutAndLimits)
{
    struct Case {
        double value;
        bool asFloat;
        const char *text, *json;
    };
    const Case cases[] = {
        {123.456, true, "123.456", "123.456"},
        {123.456, false, "123.456", "123.456"},
        {0.1, true, "0.1", "0.1"},
        {100000, true, "100000", "100000"},
        {1e7, true, "1e+07", "10000000"},
        {16777216, true, "1.6777216e+07", "16777216"},
        {1e-5, true, "1e-05", "1e-05"},
        {-2.5, true, "-2.5", "-2.5"},
        {0, true, "0", "0"},
        {FLT_MAX, true, "3.4028235e+38", "3.4028235e+38"},
        {FLT_MIN, true, "1.1754944e-38", "1.1754944e-38"},
        {DBL_MAX, false, "1.7976931348623157e+308", "1.7976931348623157e+308"},
        {-DBL_MAX, false, "-1.7976931348623157e+308", "-1.7976931348623157e+308"},
        {DBL_MIN, false, "2.2250738585072014e-308", "2.2250738585072014e-308"},
        {1e15, false, "1e+15", "1e+15"},
        {999999999999999, false, "999999999999999", "999999999999999"},
        {0.1 + 0.2, false, "0.30000000000000004", "0.30000000000000004"},
        {HUGE_VAL, false, "inf", "null"},
        {-HUGE_VAL, true, "-inf", "null"},
        {NAN, false, "nan", "null"},
    };
    for (const Case &c : cases) {
        const float f = static_cast<float>(c.value);
        EXPECT_EQ(c.asFloat ? RealText(f) : RealText(c.value), c.text) << c.text;
        EXPECT_EQ(JsonText(c.asFloat ? JsonNumber(f) : JsonNumber(c.value)), c.json) << c.text;
    }
}

} // namespace
