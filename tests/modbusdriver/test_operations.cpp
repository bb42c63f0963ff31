// The operations text and the process-wide operations table.
#include <fstream>
#include <sstream>

#include "DefaultOperations.h"
#include "HostFixture.h"
#include "ModbusOperations.h"

namespace {

// Feeds operation texts to LoadConfigFile and reads the outcome back with GetModbusOperation. Both
// work on one table for the whole process: a good text replaces all of it, a bad one logs a single
// error and leaves it as it was. Each test therefore loads the text it depends on before it looks
// anything up. One test goes through the driver calls to see an empty table refuse a tag, and the
// last compares the default text with its documentation.
const std::u16string kEntry =
    u" Function: 7 Read: 3 Write: 16 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 1 WordOrder: 0 DWordOrder: 0 ";

// No white space is added around the body, so a body brings its own, as kEntry does at both ends.
std::u16string Text(const std::u16string &body) { return u"[Functions]" + body + u"[End]"; }

// error is the middle of the logged line; the prefix and a closing exclamation mark are added
// where it is compared.
struct BadText {
    std::u16string text;
    const char *error;
};

class OperationsTest : public ::testing::Test {
protected:
    LogCapture log;
    void TearDown() override { LoadConfigFile(Text(u"")); }
};

TEST_F(OperationsTest, ParseErrorsNameTheirCauseAndKeepTheTable)
{
    // Operation 7 with ByteOrder 1 is the mark that every bad text below must leave in the table.
    ASSERT_EQ(LoadConfigFile(Text(kEntry)), S_OK);
    // Parsing stops at the first fault, so a row may end right after it. A function 65 takes a
    // second number and is stored as 60 plus that number: "65 3" becomes 63, which is refused as a
    // write function, and a lone 65 fails on the empty number after it.
    const BadText cases[] = {
        {u"", "[Functions] not found!"},
        {u"[functions] [End]", "[Functions] not found!"},
        {u"[Functions]" + kEntry, "'Function:' or '[End]' expected"},
        {u"[Functions] Function:1 Read: 3 [End]", "'Function:' or '[End]' expected"},
        {u"[Functions] Function: 501", "invalid operation code = 501"},
        {u"[Functions] Function: 0", "invalid operation code = 0"},
        {u"[Functions] Function: -4", "invalid operation code = -4"},
        {u"[Functions] Function: 1 Write: 3", "'Read:' expected"},
        {u"[Functions] Function: 1 Read: 5", "invalid read function code"},
        {u"[Functions] Function: 1 Read: 3 Type: 6", "'Write:' expected"},
        {u"[Functions] Function: 1 Read: 3 Write: 3", "invalid write function code = 3"},
        {u"[Functions] Function: 1 Read: 3 Write: 65 3", "invalid write function code = 63"},
        {u"[Functions] Function: 1 Read: 3 Write: 16 Size: 2", "'Type:' expected"},
        {u"[Functions] Function: 1 Read: 3 Write: 16 Type: 13", "invalid data type"},
        {u"[Functions] Function: 1 Read: 3 Write: 16 Type: 6 FrameOrder: 0", "'Size:' expected"},
        {u"[Functions] Function: 1 Read: 3 Write: 16 Type: 6 Size: 2 ByteOrder: 0", "'FrameOrder:' expected"},
        {u"[Functions] Function: 1 Read: 3 Write: 16 Type: 6 Size: 2 FrameOrder: 0 WordOrder: 0",
         "'ByteOrder:' expected"},
        {u"[Functions] Function: 1 Read: 3 Write: 16 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 DWordOrder: 0",
         "'WordOrder:' expected"},
        {u"[Functions] Function: 1 Read: 3 Write: 16 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 [End]",
         "'DWordOrder:' expected"},
        // A Size that no request of a register function can carry.
        {u"[Functions] Function: 1 Read: 3 Write: 6 Type: 6 Size: -2", "invalid size = -2"},
        {u"[Functions] Function: 1 Read: 4 Write: 0 Type: 11 Size: 0", "invalid size = 0"},
        {u"[Functions] Function: 1 Read: 0 Write: 16 Type: 6 Size: -1", "invalid size = -1"},
        {u"[Functions] Function: 1 Read: 3 Write: 0 Type: 11 Size: 251", "invalid size = 251"},
        {u"[Functions] Function: 1 Read: 3 Write: 16 Type: 11 Size: 247", "invalid size = 247"},
        // Numbers are decimal digits with an optional minus sign, within 32 bits.
        {u"[Functions] Function: 0x10", "invalid number '0x10'"},
        {u"[Functions] Function: +5", "invalid number '+5'"},
        {u"[Functions] Function: 12abc", "invalid number '12abc'"},
        {u"[Functions] Function: 99999999999", "invalid number '99999999999'"},
        {u"[Functions] Function: 1 Read: 3 Write: 16 Type:", "invalid number ''"},
        {u"[Functions] Function: 1 Read: 65", "invalid number ''"},
    };
    for (const BadText &c : cases) {
        log.Clear();
        EXPECT_EQ(LoadConfigFile(c.text), E_FAIL) << c.error;
        // The whole log is compared, so a second message for the same text fails as well.
        EXPECT_EQ(log.Lines(), std::vector<std::string>{std::string("LoadConfigFile error: ") + c.error + "!"})
            << c.error;
        ModbusOperation op{};
        EXPECT_EQ(GetModbusOperation(7, op), S_OK) << c.error;
        EXPECT_EQ(op.dwByteOrder, 1u);
    }
}

TEST_F(OperationsTest, SizesThatTheTransfersCarryLoad)
{
    // These are the counterparts of the refused sizes 251 and 247: 250 bytes fill 125 registers
    // and 246 bytes fill 123, the most that functions 3 and 16 carry in one request.
    const char16_t *entries[] = {
        u"Function: 1 Read: 3 Write: 0 Type: 11 Size: 250",  // one request of function 3
        u"Function: 1 Read: 3 Write: 16 Type: 11 Size: 246", // one of function 16
        u"Function: 1 Read: 3 Write: 6 Type: 7 Size: 4",     // function 6 writes it register by register
        u"Function: 1 Read: 7 Write: 0 Type: 6 Size: 2",     // function 7 refuses it when read
        u"Function: 1 Read: 1 Write: 5 Type: 0 Size: 0",     // bits have no Size
        u"Function: 1 Read: 66 Write: 0 Type: 14 Size: 0",   // the event download sizes its own
    };
    for (const char16_t *entry : entries)
        EXPECT_EQ(LoadConfigFile(
                      Text(std::u16string(u" ") + entry + u" FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0 ")),
                  S_OK)
            << IOToUtf8(entry);
    EXPECT_TRUE(log.Lines().empty());
}

TEST_F(OperationsTest, EntriesAndTheirFields)
{
    // The tokens are parted by tabs, line ends, vertical tabs and form feeds as well as blanks.
    // The four orders of the first entry are all different, so two swapped fields would show.
    // Operation 3 appears twice on purpose.
    std::u16string text = u"[Functions]\r\n"
                          u"Function: 3\tRead: 65 3\vWrite: 65 2\fType: 6\nSize: 2 FrameOrder: 1 ByteOrder: 2 "
                          u"WordOrder: 3 DWordOrder: 4 UseBitMask: 1\n"
                          u"Function: 500 Read: 66 Write: 0 Type: 14 Size: 0 FrameOrder: 0 ByteOrder: 0 "
                          u"WordOrder: 0 DWordOrder: 0\n"
                          u"Function: 3 Read: 4 Write: 65 1 Type: 12 Size: 4 FrameOrder: 0 ByteOrder: 0 "
                          u"WordOrder: 0 DWordOrder: 0\n"
                          u"[End] tokens after the end are ignored";
    ASSERT_EQ(LoadConfigFile(text), S_OK);
    ModbusOperation op{};
    ASSERT_EQ(GetModbusOperation(500, op), S_OK);
    EXPECT_EQ(op.number, 500u);
    EXPECT_EQ(op.dwReadFunction, 66u);
    EXPECT_EQ(op.byDataType, 14u);
    // The entry for 500 has no UseBitMask, which may be left out and then counts as 0.
    EXPECT_EQ(op.bUseBitMask, 0u);
    // The later entry of a number wins.
    ASSERT_EQ(GetModbusOperation(3, op), S_OK);
    EXPECT_EQ(op.dwReadFunction, 4u);
    EXPECT_EQ(op.dwWriteFunction, 61u);
    EXPECT_EQ(op.byDataTypeSize, 4u);

    // Cutting the text before operation 500 also drops the second entry for 3, so the first one,
    // hidden until now, comes to light: "65 3" reads back as 63 and "65 2" as 62.
    ASSERT_EQ(LoadConfigFile(text.substr(0, text.find(u"Function: 500")) + u"[End]"), S_OK);
    ASSERT_EQ(GetModbusOperation(3, op), S_OK);
    EXPECT_EQ(op.dwReadFunction, 63u);
    EXPECT_EQ(op.dwWriteFunction, 62u);
    EXPECT_EQ(op.dwFrameOrder, 1u);
    EXPECT_EQ(op.dwByteOrder, 2u);
    EXPECT_EQ(op.dwWordOrder, 3u);
    EXPECT_EQ(op.dwDWordOrder, 4u);
    EXPECT_EQ(op.bUseBitMask, 1u);
    // A text that names one operation empties all others.
    EXPECT_EQ(GetModbusOperation(500, op), E_INVALIDARG);
    // 0 and 501 lie just outside the valid numbers and must give an error like an empty entry.
    EXPECT_EQ(GetModbusOperation(0, op), E_INVALIDARG);
    EXPECT_EQ(GetModbusOperation(501, op), E_INVALIDARG);
}

TEST_F(OperationsTest, EmptyTableRefusesEveryOrdinaryTag)
{
    ScriptedPlant plant;
    ApplySettings([](CConfigData &c) {
        c.PutStr(u"IO.Type", u"Scripted");
        c.PutStr(u"VarnelModbus.ConfigFile", u"[Functions] [End]");
    });
    ASSERT_EQ(drvStartComm(0, 0, 0, 0), 1);
    IOTagRequest r{};
    r.version = 6;
    r.service = ReadValue;
    r.elementCount = 1;
    r.n1 = 1;
    // Operation 3 is in the default text, so only the configured empty table can be the reason for
    // the refusal.
    r.n2 = 3;
    HVALUE v = hvCreate();
    EXPECT_EQ(drvIO(&r, v), -1);
    hvRelease(v);
    EXPECT_TRUE(log.Contains("Error: invalid n2 - no Modbus Operation = 3 configured!"));
    // The refusal comes before any frame is built for the wire.
    EXPECT_TRUE(plant.sent.empty());
    // Communication stops while the plant, a local of this test, still exists; the settings are
    // taken away after that.
    drvStopComm(0, 0, 0, 0);
    drvSetSettingsHandle(0);
}

// Text before the first bar is dropped and each cell is trimmed of blanks: "| 3 | 65/3 |" gives
// "3" and "65/3". A line without a bar gives no cells.
std::vector<std::string> Cells(const std::string &row)
{
    std::vector<std::string> cells;
    std::stringstream in(row);
    std::string cell;
    std::getline(in, cell, '|');
    while (std::getline(in, cell, '|')) {
        size_t a = cell.find_first_not_of(' '), b = cell.find_last_not_of(' ');
        cells.push_back(a == std::string::npos ? "" : cell.substr(a, b - a + 1));
    }
    return cells;
}

// Turns a documented function into its stored form: "-" is 0, "65/3" is 63 and "16" is 16. Other
// text makes std::stoul throw.
uint32_t FunctionOf(const std::string &cell)
{
    if (cell == "-") return 0;
    if (cell.rfind("65/", 0) == 0) return 60 + std::stoul(cell.substr(3));
    return std::stoul(cell);
}

// The documented table and the text compiled into the plug-in agree entry
// for entry.
TEST_F(OperationsTest, DefaultTextMatchesItsDocumentation)
{
    ASSERT_EQ(LoadConfigFile(IOFromUtf8(reinterpret_cast<const char *>(kDefaultOperationsText))), S_OK);
    std::ifstream doc(VARNEL_SOURCE_DIR "/docs/operations.md");
    ASSERT_TRUE(doc.good());
    std::string line;
    std::vector<uint32_t> documented;
    while (std::getline(doc, line)) {
        std::vector<std::string> c = Cells(line);
        // Only rows of at least nine cells that begin with a digit are operations, which passes
        // over prose, headings and rule lines. The cast matters because std::isdigit must not get
        // a negative value.
        if (c.size() < 9 || c[0].empty() || !std::isdigit(static_cast<unsigned char>(c[0][0]))) continue;
        uint32_t n = std::stoul(c[0]);
        documented.push_back(n);
        ModbusOperation op{};
        ASSERT_EQ(GetModbusOperation(n, op), S_OK) << line;
        EXPECT_EQ(op.dwReadFunction, FunctionOf(c[1])) << line;
        EXPECT_EQ(op.dwWriteFunction, FunctionOf(c[2])) << line;
        EXPECT_EQ(op.byDataType, std::stoul(c[3])) << line;
        EXPECT_EQ(op.byDataTypeSize, std::stoul(c[4])) << line;
        EXPECT_EQ(op.dwByteOrder, std::stoul(c[5])) << line;
        EXPECT_EQ(op.dwWordOrder, std::stoul(c[6])) << line;
        EXPECT_EQ(op.dwDWordOrder, std::stoul(c[7])) << line;
        EXPECT_EQ(op.bUseBitMask, c[8] == "yes" ? 1u : 0u) << line;
    }
    size_t loaded = 0;
    ModbusOperation op{};
    // The rows above prove that what is documented is loaded. Counting the whole table covers the
    // other direction: an operation without a row, or a row given twice, makes the totals differ.
    for (uint32_t n = 1; n <= kModbusOperationCount; ++n) loaded += GetModbusOperation(n, op) == S_OK;
    EXPECT_EQ(loaded, documented.size());
}

} // namespace
