// The raw words behind --hex: the data fields of read answers, cut out of
// the bytes a link received, in each framing, and nothing read past a cut.
#include <gtest/gtest.h>

#include "AnswerData.h"

namespace {

std::vector<uint8_t> Bytes(const std::string &hex)
{
    std::vector<uint8_t> out;
    AppendFrameText(hex.c_str(), false, out);
    return out;
}

TEST(AnswerData, DataFieldsOfEachFraming)
{
    struct Case {
        int framing;
        std::string received;
        std::vector<std::string> words;
        bool bits;
    };
    const Case cases[] = {
        // TCP: two answers of a block read, back to back.
        {2, "00 01 00 00 00 07 01 03 04 40 48 F5 C3 00 02 00 00 00 05 01 03 02 12 34", {"4048", "F5C3", "1234"}, false},
        // RTU: an exception answer is skipped, the next one read.
        {0, "01 83 02 C0 F1 01 03 02 00 2A 38 4A", {"002A"}, false},
        {0, "01 01 02 0D 01 AA BB", {"0D", "01"}, true},
        // ASCII: ':' address function count data LRC, CR LF.
        {1, "3A 30 31 30 33 30 32 31 32 33 34 42 34 0D 0A", {"1234"}, false},
        // Writes carry no data field; a cut frame gives nothing.
        {2, "00 01 00 00 00 06 01 10 00 1E 00 02", {}, false},
        {2, "00 01 00 00 00 07 01 03 04 40 48", {}, false},
        {0, "01 03 04 40 48", {}, false},
        {0, "", {}, false},
        {1, "3A 30", {}, false},
    };
    for (const Case &c : cases) {
        bool bits = !c.bits;
        std::vector<uint8_t> data = ReadAnswerData(Bytes(c.received), c.framing, bits);
        EXPECT_EQ(HexWords(data, c.bits), c.words) << c.received;
        if (!c.words.empty()) {
            EXPECT_EQ(bits, c.bits) << c.received;
        }
    }
    EXPECT_EQ(JoinWords({"4048", "F5C3"}), "4048 F5C3");
    EXPECT_EQ(HexWords({0x12, 0x34, 0x56}, false), (std::vector<std::string>{"1234", "56"}));
}

TEST(AnswerData, FrameLinesOfBothLogModes)
{
    std::vector<uint8_t> out;
    AppendFrameText("01 03 0a FF", false, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{0x01, 0x03, 0x0A, 0xFF}));
    out.clear();
    AppendFrameText("01 0", false, out); // a cut line stops at the last whole byte
    EXPECT_EQ(out, (std::vector<uint8_t>{0x01}));
    out.clear();
    AppendFrameText(":01<0D><0A><4", true, out);
    EXPECT_EQ(out, (std::vector<uint8_t>{':', '0', '1', 0x0D, 0x0A, '<', '4'}));
}

} // namespace
