// drvhost's settings files: members in file order with their kind, errors that
// say where, and the written file read back.
#include <gtest/gtest.h>

#include "SettingsFile.h"

namespace {

// Checks the settings parser and writer, first against fixed tables and then against each other.
// ParseSettingsText turns the text of one JSON object into an ordered vector of key, text and
// quoted flag, or returns false with a message. SettingsText goes the other way, from names and
// HVALUEs to text. The last test joins the two by parsing what was just written.
TEST(SettingsFile, MembersKeepFileOrderAndKind)
{
    std::vector<SettingEntry> out;
    std::string error;
    ASSERT_TRUE(ParseSettingsText(R"({"IO.Type": "Ethernet", "IO.TimeoutMs": 250, "X.Neg": -3,
        "X.Real": 0.5, "X.On": true, "X.Big": 4294967295, "IO.Type": "Serial"})",
                                  out, error))
        << error;
    struct Expect {
        const char *key, *text;
        bool quoted;
    };
    // A key named twice keeps its first place and takes the later value.
    const Expect expect[] = {{"IO.Type", "Serial", true}, {"IO.TimeoutMs", "250", false},
                             {"X.Neg", "-3", false},      {"X.Real", "0.5", false},
                             {"X.On", "1", false},        {"X.Big", "4294967295", false}};
    // Must stop the test on a mismatch, because the loop below indexes expect by the size of out.
    // Seven members go in and six come out, as IO.Type is named twice.
    ASSERT_EQ(out.size(), std::size(expect));
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].key, expect[i].key);
        EXPECT_EQ(out[i].text, expect[i].text) << out[i].key;
        EXPECT_EQ(out[i].quoted, expect[i].quoted) << out[i].key;
    }
}

TEST(SettingsFile, ErrorsNameLineAndColumn)
{
    struct Case {
        const char *text;
        const char *names;
    };
    // Lines and columns count from 1. In the first case the comma is column 21 and the text ends
    // there, so the error is at column 22, one past the end; 1e999 is reported where the number
    // starts, at column 6.
    const Case cases[] = {
        {"{\"IO.TimeoutMs\": 100,", " is not valid JSON: line 1, column 22: "},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", " is not valid JSON: line 3, column 7: "},
        {"{\n  \"a\": tru\n}", "line 2, column 10"},
        {"{\"a\": \"x\x01\"}", "line 1, column 9"},
        {"{\"a\": 1} x", "line 1, column 10"},
        {"", "line 1, column 1"},
        {"{\n\"a\": 1e999}", "line 2, column 6"},
        {"[1, 2]", " must hold one JSON object"},
        {"\"text\"", " must hold one JSON object"},
        {"{\"IO.Ethernet.MainIP\": null}", ": the value of 'IO.Ethernet.MainIP' must be a number or a string"},
        {"{\"a\": [1]}", ": the value of 'a' must be"},
        {"{\"a\": {\"b\": 1}}", ": the value of 'a' must be"},
    };
    for (const Case &c : cases) {
        std::vector<SettingEntry> out;
        std::string error;
        EXPECT_FALSE(ParseSettingsText(c.text, out, error)) << c.text;
        EXPECT_NE(error.find(c.names), std::string::npos) << c.text << " -> " << error;
    }
}

TEST(SettingsFile, WrittenFileReadsBackTheSameSettings)
{
    HVALUE text = hvCreate(), whole = hvCreate(), real = hvCreate(), odd = hvCreate();
    hvSetSTR(text, "a \"quoted\"\n\\ text");
    hvSetU32(whole, 4000000000u);
    hvSetR64(real, 0.1);
    hvSetSTR(odd, "caf\xe9"); // not UTF-8: written replaced, never a failure
    std::string file = SettingsText({{"S", text}, {"U", whole}, {"R", real}, {"L", odd}});
    EXPECT_EQ(file.substr(0, 2), "{\n");
    std::vector<SettingEntry> out;
    std::string error;
    ASSERT_TRUE(ParseSettingsText(file, out, error)) << error << "\n" << file;
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].text, "a \"quoted\"\n\\ text");
    EXPECT_TRUE(out[0].quoted);
    EXPECT_EQ(out[1].text, "4000000000");
    // Compared as a number, so another decimal spelling passes as long as it reads back to the
    // same double.
    EXPECT_EQ(std::stod(out[2].text), 0.1);
    // The bytes ef bf bd are U+FFFD in UTF-8, put in place of the lone e9.
    EXPECT_EQ(out[3].text, "caf\xef\xbf\xbd");
    for (HVALUE v : {text, whole, real, odd}) hvRelease(v);
}

} // namespace
