// The payloads of /set messages as the texts of a write.
#include <gtest/gtest.h>

#include "gateway/SetPayload.h"

namespace {

// Numbers must come out as they were typed, not converted and printed again: "1.50" keeps its
// zero, "1e3" its exponent, and 18446744073709551615 all its digits, which a double would lose.
// Strings lose their quotes, and an array gives one text for each element.
TEST(SetPayload, ValuesKeepTheFormTheyWereSentIn)
{
    struct Case {
        const char *payload;
        std::vector<std::string> texts;
    };
    const Case cases[] = {
        {"1234", {"1234"}},
        {"-7", {"-7"}},
        {"18446744073709551615", {"18446744073709551615"}},
        {"1.50", {"1.50"}},
        {"1e3", {"1e3"}},
        {"true", {"true"}},
        {"false", {"false"}},
        {"\"0x10\"", {"0x10"}},
        {"\"on\"", {"on"}},
        {" [1, 2.0, \"x\", true] ", {"1", "2.0", "x", "true"}},
    };
    for (const Case &c : cases) {
        // The extent of 4 is just enough for the longest row, the mixed array.
        std::vector<std::string> texts;
        std::string error;
        EXPECT_TRUE(SetPayloadTexts(c.payload, 4, texts, error)) << c.payload << ": " << error;
        EXPECT_EQ(texts, c.texts) << c.payload;
    }
}

// A bare on is no JSON and is refused, while the quoted "on" of the test above is a value. A
// single bad element, such as the null in "[1, null]", refuses the whole payload.
TEST(SetPayload, AnythingElseIsRefusedWithItsReason)
{
    struct Case {
        const char *payload, *reason;
    };
    const Case cases[] = {
        {"", "not a JSON"},
        {"on", "not a JSON"},
        {"12 13", "not a JSON"},
        {"[1,", "not a JSON"},
        {"null", "null is no value"},
        {"[1, null]", "null is no value"},
        {"{\"value\": 1}", "an object"},
        {"[[1], 2]", "nested arrays"},
        {"[]", "no value to write"},
        // The NUL would end the text where the write reads it.
        {"\"on\\u0000off\"", "holds a NUL character"},
        {"[1, \"\\u0000\"]", "holds a NUL character"},
        {"[1, 2, 3, 4, 5]", "the payload holds 5 values; the tag takes at most 4"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> texts;
        std::string error;
        EXPECT_FALSE(SetPayloadTexts(c.payload, 4, texts, error)) << c.payload;
        // The reason may stand anywhere in the error, so the table holds only its telling part.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.payload << ": " << error;
    }
}

// Two limits are tried apart: the number of values against the tag's extent, and the bytes of the
// payload against kSetPayloadLimit.
TEST(SetPayload, ATagTakesNoMoreValuesThanItsExtent)
{
    struct Case {
        std::string payload;
        size_t extent;
        std::string error; // empty: taken
    };
    std::string many = "[";
    // Builds 20000 ones in 40001 bytes, below the byte limit of 65536, so only the extent decides
    // whether this payload is taken.
    for (int i = 0; i < 20000; ++i) many += i ? ",1" : "1";
    many += "]";
    // The two quotes count as payload: limit - 2 letters make exactly 65536 bytes and pass, one
    // more makes 65537. The run of open brackets must be refused for its size, not as faulty JSON.
    const Case cases[] = {
        {"7", 1, ""},
        {"[7]", 1, ""},
        {"[7, 8]", 1, "the payload holds 2 values; the tag takes at most 1"},
        {"[7, 8]", 2, ""},
        {many, 65535, ""},
        {many, 8, "the payload holds 20000 values; the tag takes at most 8"},
        // The bound comes first: nothing of a larger payload is parsed.
        {"\"" + std::string(kSetPayloadLimit - 2, 'x') + "\"", 1, ""},
        {"\"" + std::string(kSetPayloadLimit - 1, 'x') + "\"", 1, "payload too large (65537 bytes; at most 65536)"},
        {std::string(kSetPayloadLimit + 1, '['), 1, "payload too large"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> texts;
        std::string error;
        EXPECT_EQ(SetPayloadTexts(c.payload, c.extent, texts, error), c.error.empty()) << c.payload.substr(0, 40);
        if (c.error.empty())
            EXPECT_FALSE(texts.empty()) << c.payload.substr(0, 40);
        else
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.payload.substr(0, 40) << ": " << error;
    }
}

} // namespace
