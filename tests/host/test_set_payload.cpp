// The payloads of /set messages as the texts of a write.
#include <gtest/gtest.h>

#include "gateway/SetPayload.h"

namespace {

// Texts must match the payload's spelling: 1.50 keeps its zero and 1e3 is not expanded.
// 18446744073709551615 is the largest 64-bit unsigned value, which a trip through double would
// round. Strings lose only their quotes, and an array gives one text per element, in order.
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
        std::vector<std::string> texts;
        std::string error;
        EXPECT_TRUE(SetPayloadTexts(c.payload, texts, error)) << c.payload << ": " << error;
        EXPECT_EQ(texts, c.texts) << c.payload;
    }
}

TEST(SetPayload, AnythingElseIsRefusedWithItsReason)
{
    struct Case {
        const char *payload, *reason;
    };
    // One bad element refuses the whole array, as [1, null] shows. A bare on is refused, while the
    // quoted form passes in the test above.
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
    };
    for (const Case &c : cases) {
        std::vector<std::string> texts;
        std::string error;
        EXPECT_FALSE(SetPayloadTexts(c.payload, texts, error)) << c.payload;
        // The reason is looked for as a substring, so the message around it may change but these
        // fragments must stay.
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.payload << ": " << error;
    }
}

} // namespace
