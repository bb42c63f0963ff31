// The one vocabulary of the driver and drvhost: every data type named, sized
// and written alike by both; plain addresses resolved from the parsed table;
// tag lines of the plain form.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "ModbusDataTypes.h"
#include "ModbusOperations.h"
#include "OperationTable.h"
#include "PlainAddress.h"
#include "TagLine.h"
#include "Vocabulary.h"
#include "WriteValues.h"

namespace {

// A context whose settings hold text as the operations in force.
struct Settings {
    HostContext ctx;
    explicit Settings(const std::string &text, bool older = true)
    {
        ctx.settings = hvCreate();
        CConfigData cfg;
        cfg.PutStr(u"VarnelModbus.ConfigFile", IOFromUtf8(text).c_str());
        cfg.PutInt(u"VarnelModbus.Olderaddr", older ? 1 : 0);
        cfg.CopyToHVALUE(ctx.settings);
    }
    ~Settings() { hvRelease(ctx.settings); }

    // Whether drvhost takes text as a value written through operation 1.
    bool Takes(const std::string &text)
    {
        HVALUE v = hvCreate();
        std::string error;
        const bool ok = ParseWriteValues(ctx, 1, {text}, v, error);
        hvRelease(v);
        return ok;
    }
};

std::string OneOperation(uint32_t type, uint32_t size, bool bits)
{
    return "[Functions]\nFunction: 1 Read: " + std::string(bits ? "1 Write: 15" : "3 Write: 16") +
           " Type: " + std::to_string(type) + " Size: " + std::to_string(size) +
           " FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n[End]\n";
}

} // namespace

// Every type number, known or not, as the driver's parser and conversion and
// drvhost's lists, plain addresses and write checks take it.
TEST(Vocabulary, EveryDataTypeIsTheSameForDrvhostAndTheDriver)
{
    int named = 0;
    for (uint32_t type = 0; type < 32; ++type) {
        SCOPED_TRACE(type);
        const DataTypeRow *row = FindDataType(type);
        const uint32_t size = row && row->wireBytes ? row->wireBytes : 4;
        const std::string text = OneOperation(type, size, row && row->bit);
        const bool driverTakes = ModbusOperationTable::Parse(IOFromUtf8(text)) != nullptr;
        std::vector<OperationRow> rows;
        std::string error;
        const bool hostTakes = ReadOperationsText(text, rows, error);
        EXPECT_EQ(driverTakes, row != nullptr);
        EXPECT_EQ(hostTakes, row != nullptr);
        if (!row) {
            EXPECT_EQ(error, "invalid data type");
            EXPECT_STREQ(OperationTypeName(type), "?");
            continue;
        }
        ++named;
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].Field("Type"), long(type));
        EXPECT_STREQ(OperationTypeName(type), row->name);

        // A plain type names the type at the size it gives, and back.
        PlainType plain;
        if (PlainTypeOf(type, size, plain)) {
            PlainAddress address;
            address.kind = "hr";
            address.as = PlainTypeName(plain);
            PlainOperation op;
            ASSERT_TRUE(PlainOperationOf(address, 0, op, error)) << error;
            EXPECT_EQ(op.type, long(type));
            EXPECT_EQ(op.size, long(size));
            EXPECT_EQ(ElementBytes(type, size), size);
            PlainType again;
            ASSERT_TRUE(FindPlainType(address.as, again));
            EXPECT_EQ(again.row, row);
        }

        // The values written through it: the row's rule, at its bounds.
        Settings s(text);
        switch (row->write) {
        case WriteForm::Bits:
            EXPECT_TRUE(s.Takes("1"));
            EXPECT_FALSE(s.Takes("2"));
            break;
        case WriteForm::Signed:
        case WriteForm::Unsigned:
            EXPECT_TRUE(s.Takes(std::to_string(row->min)));
            EXPECT_TRUE(s.Takes(std::to_string(row->max)));
            if (row->max < LLONG_MAX) {
                EXPECT_FALSE(s.Takes(std::to_string(row->max + 1)));
            }
            if (row->min > LLONG_MIN) {
                EXPECT_FALSE(s.Takes(std::to_string(row->min - 1)));
            }
            break;
        case WriteForm::Float:
        case WriteForm::ExpMantissa:
        case WriteForm::Double:
            EXPECT_TRUE(s.Takes("1.5"));
            EXPECT_FALSE(s.Takes("one"));
            break;
        case WriteForm::Text:
            EXPECT_TRUE(s.Takes(std::string(size, 'A')));
            EXPECT_FALSE(s.Takes(std::string(size + 1, 'A')));
            break;
        case WriteForm::Bcd:
            EXPECT_TRUE(s.Takes(std::string(2 * size, '9')));
            EXPECT_FALSE(s.Takes("1" + std::string(2 * size, '0')));
            break;
        case WriteForm::None: ADD_FAILURE() << "a type without a write rule"; break;
        }
    }
    EXPECT_GE(named, 14); // the types of the operations texts in use stay
}

// A plain address becomes its request from the parsed table, the text left
// as it is: an operation the table has, or the one it lacks, which reads
// back through the driver's parser as built.
TEST(Vocabulary, PlainAddressResolvesFromTheParsedTable)
{
    const std::string text = "[Functions]\n"
                             "Function: 6 Read: 3 Write: 6 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 "
                             "DWordOrder: 0\n"
                             "Function: 7 Read: 3 Write: 16 Type: 8 Size: 4 FrameOrder: 0 ByteOrder: 0 WordOrder: 1 "
                             "DWordOrder: 0\n"
                             "Function: 9 Read: 1 Write: 5 Type: 0 Size: 1 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 "
                             "DWordOrder: 0\n"
                             "[End]\n";
    std::vector<OperationEntry> table;
    std::string error;
    ASSERT_TRUE(ReadOperationsTable(text, table, error)) << error;
    struct Case {
        std::vector<std::string> args;
        size_t values;
        bool older;
        uint16_t n[4];
        bool added;
        const char *line; // of the added operation
    };
    const Case cases[] = {
        {{"hr:100"}, 0, true, {1, 6, 0, 101}, false, ""},
        {{"HR:100", "--as", "FLOAT", "--order", "cdab", "--id", "3"}, 0, false, {3, 7, 0, 100}, false, ""},
        {{"coil:4", "--base", "1"}, 1, true, {1, 9, 0, 4}, false, ""},
        {{"hr:10", "--as", "Double", "--order", "BADC"},
         0,
         false,
         {1, 500, 0, 10},
         true,
         "Function: 500 Read: 3 Write: 16 Type: 10 Size: 8 FrameOrder: 0 ByteOrder: 1 WordOrder: 0 DWordOrder: 0"},
        {{"coil:0"},
         2,
         false,
         {1, 500, 0, 0},
         true,
         "Function: 500 Read: 1 Write: 15 Type: 14 Size: 0 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        SCOPED_TRACE(args[0]);
        PlainAddress plain;
        ASSERT_TRUE(TakePlainAddress(args, plain, error)) << error;
        PlainRequest request;
        ASSERT_TRUE(ResolvePlainRequest(table, plain, c.values, c.older, request, error)) << error;
        EXPECT_EQ(std::vector<uint16_t>(request.n, request.n + 4), std::vector<uint16_t>(c.n, c.n + 4));
        EXPECT_EQ(request.added, c.added);
        if (!c.added) continue;
        EXPECT_EQ(OperationLine(request.operation), c.line);
        std::vector<ModbusOperation> back;
        ASSERT_TRUE(ReadOperations("[Functions]\n" + OperationLine(request.operation) + "\n[End]", back, error))
            << error;
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(std::memcmp(&back[0], &request.operation, sizeof back[0]), 0);
    }
}

// Tag lines of the plain form: read as typed, resolved as the same address
// on the command line, refused with their reason.
TEST(Vocabulary, TagLinesOfThePlainForm)
{
    struct Case {
        const char *line;
        TagLineRead read;
        const char *address, *as, *order;
        uint16_t count;
        bool block;
    };
    const Case cases[] = {
        {"level,hr:100", TagLineRead::Tag, "hr:100", "", "", 1, false},
        {" level , 5:hr:100 , float , CDAB , 4", TagLineRead::Tag, "5:hr:100", "float", "CDAB", 4, true},
        {"level,hr:100,,,2", TagLineRead::Tag, "hr:100", "", "", 2, true},
        {"level,hr:100,float,CDAB,0", TagLineRead::Number, "", "", "", 1, false},
        {"level,hr:100,float,CDAB,2,9", TagLineRead::Shape, "", "", "", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        TagLine tag;
        std::string error;
        ASSERT_EQ(ReadTagLine(c.line, tag, error), c.read) << error;
        if (c.read != TagLineRead::Tag) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_FALSE(tag.resolved);
        EXPECT_EQ(tag.address, c.address);
        EXPECT_EQ(tag.as, c.as);
        EXPECT_EQ(tag.order, c.order);
        EXPECT_EQ(tag.count, c.count);
        EXPECT_EQ(tag.block, c.block);
    }

    // With the rules of the settings in force, resolved from their table.
    Settings s("[Functions]\nFunction: 7 Read: 3 Write: 16 Type: 8 Size: 4 FrameOrder: 0 ByteOrder: 0 WordOrder: 1 "
               "DWordOrder: 0\n[End]\n");
    const TagRules rules = TagRulesOf(s.ctx);
    TagLine tag;
    std::string error;
    ASSERT_EQ(ReadTagLine("level,5:HR:100,float,cdab", tag, error, &rules), TagLineRead::Tag) << error;
    EXPECT_TRUE(tag.resolved);
    EXPECT_EQ(std::vector<uint16_t>(tag.n, tag.n + 4), (std::vector<uint16_t>{5, 7, 0, 101}));
    for (const char *bad : {"level,hreg:100", "level,hr:100,real", "level,hr:100,float,ABDC", "level,300:hr:1"}) {
        EXPECT_EQ(ReadTagLine(bad, tag, error, &rules), TagLineRead::Number) << bad;
        EXPECT_EQ(error.rfind("tag 'level': ", 0), 0u) << error;
    }
}
