// The gateway's plant file: which tags /set may write, names a run can make
// topics of, and files that must neither hang, exhaust nor crash the reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "PlantFile.h"

namespace {

const std::string kMqtt = "[mqtt]\nbroker = \"mqtt://127.0.0.1:1\"\n";
const std::string kDevice = "[[device]]\nname = \"d\"\ntarget = \"tcp://127.0.0.1:1502\"\n";

// Gives each test a fresh directory with a plant file in it. A test hands TOML text to Load and
// judges the returned error, so it needs no separate success flag.
class PlantFileTest : public ::testing::Test {
protected:
    // The process id keeps test processes running side by side apart. Tests within one process
    // reuse the same path, which is why each has to leave it removed.
    std::string dir = "/tmp/varnel-plant-" + std::to_string(getpid());
    std::string plantPath = dir + "/plant.toml";

    // mkdir fails on a directory left behind, and a fatal failure here keeps the test body from
    // running on stale files.
    void SetUp() override { ASSERT_EQ(mkdir(dir.c_str(), 0700), 0); }
    void TearDown() override
    {
        // rmdir removes only an empty directory, so any new file a test creates in dir has to be
        // added to this list. Names that a test didn't create simply fail to unlink, which is
        // ignored.
        for (const char *name : {"plant.toml", "fifo", "big", "names.tags"}) unlink((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
    // Loads text as the plant file; the error, empty when it loads.
    std::string Load(const std::string &text, Plant *out = nullptr)
    {
        // The stream is a temporary: it is closed at the end of this statement, so the whole text
        // is written out before LoadPlantFile opens the path.
        std::ofstream(plantPath, std::ios::binary | std::ios::trunc) << text;
        Plant plant;
        std::string error;
        bool ok = LoadPlantFile(plantPath, plant, error);
        // Success and an empty error must go together. This check in every load lets callers look
        // at the string alone.
        EXPECT_EQ(ok, error.empty()) << error;
        if (out) *out = plant;
        return error;
    }
};

// Without the key, with false and with an empty array no tag is writable; true opens all of them,
// and an array opens just the tags it names.
TEST_F(PlantFileTest, WritesAreOptInForEveryTagOrTheTagsNamed)
{
    struct Case {
        std::string key;
        bool a, b;
    };
    const Case cases[] = {
        {"", false, false},
        {"writable = false\n", false, false},
        {"writable = true\n", true, true},
        {"writable = [\"b\"]\n", false, true},
        {"writable = []\n", false, false},
    };
    for (const Case &c : cases) {
        Plant plant;
        // The key follows the tags line, so TOML still counts it to the same [[device]] table. The
        // load is asserted because devices.at(0) below needs a device.
        ASSERT_EQ(Load(kMqtt + kDevice + "tags = [\"a,1,6,0,0\", \"b,1,6,0,1,4\"]\n" + c.key, &plant), "") << c.key;
        const PlantDevice &d = plant.devices.at(0);
        EXPECT_EQ(d.IsWritable("a"), c.a) << c.key;
        EXPECT_EQ(d.IsWritable("b"), c.b) << c.key;
    }
    Plant plant;
    Load(kMqtt + kDevice + "tags = [\"a,1,6,0,0\"]\n", &plant);
    EXPECT_EQ(NotWritableText(plant.devices.at(0), "a"), "tag 'a' of device 'd' is not writable");
}

// Each refusal has to name the plant file and, in many rows, the line and column of the offending
// value. Bytes that would not print are expected as \xNN, so U+0085 shows as its two UTF-8 bytes
// \xC2\x85.
TEST_F(PlantFileTest, NamesARunCannotUseAreRefusedWhereTheyAre)
{
    const std::string tags = "tags = [\"a,1,6,0,0\"]\n";
    const std::string named = "[[device]]\ntarget = \"tcp://127.0.0.1:1502\"\n" + tags + "name = ";
    // The two sides of the length limit: 128 bytes load, 129 are refused.
    std::string name128(128, 'n'), name129(129, 'n');
    struct Case {
        std::string text, mentions; // mentions empty: the plant loads
    };
    // For the topic length, "/d/a/set/result" takes 15 bytes: a prefix of 65535 - 15 just fits,
    // and one byte more makes 65536.
    const Case cases[] = {
        {kMqtt + kDevice + tags + "writable = [\"a\", \"zz\"]\n", ":7:18: writable: device 'd' has no tag 'zz'"},
        {kMqtt + kDevice + tags + "writable = [1]\n", ":7:13: 'writable' names tags"},
        {kMqtt + kDevice + tags + "writable = \"a\"\n", ":7:12: 'writable' must be true, false or an array"},
        {"[mqtt]\nprefix = \"$SYS/plant\"\n" + kDevice + tags, ":2:10: prefix '$SYS/plant' must not start with '$'"},
        {"[mqtt]\nprefix = \"pl\\u0000ant\"\n" + kDevice + tags,
         ":2:10: prefix 'pl\\x00ant' holds a control character"},
        {"[mqtt]\nprefix = \"site/plant\"\n" + kDevice + tags, ""},
        {kMqtt + named + "\"d\\u0000x\"\n", ":6:8: device name 'd\\x00x' holds a control character"},
        {kMqtt + named + "\"d\\u001b[2J\"\n", "device name 'd\\x1B[2J' holds a control character"},
        {kMqtt + named + "\"d\\u0085\"\n", "device name 'd\\xC2\\x85' holds a control character"},
        {kMqtt + named + "\"d/e\"\n", "device name 'd/e' must be a topic level"},
        {kMqtt + named + "\"$d\"\n", "device name '$d' must be a topic level"},
        {kMqtt + named + "\"" + name129 + "\"\n", "is longer than 128 bytes (129)"},
        {kMqtt + named + "\"" + name128 + "\"\n", ""},
        {kMqtt + named + "\"kessel-\u00fc\"\n", ""},
        {kMqtt + kDevice + "tags = [\"a\\u0000b,1,6,0,0\"]\n", ":6:8: tag name 'a\\x00b' holds a control character"},
        {kMqtt + kDevice + "tags = [\"a+,1,6,0,0\"]\n", "tag name 'a+' must be a topic level"},
        {kMqtt + kDevice + "tags = [\"" + name129 + ",1,6,0,0\"]\n", "tag name 'nnnn"},
        // Tag files are no TOML: their bytes reach the names as they are.
        {kMqtt + kDevice + "tag_file = \"names.tags\"\n", ":6:12: tag name 'a\\xFFb' is not valid UTF-8"},
        // 65535 bytes at most: PREFIX/d/a/set/result
        {"[mqtt]\nprefix = \"" + std::string(65535 - 15, 'p') + "\"\n" + kDevice + tags, ""},
        {"[mqtt]\nprefix = \"" + std::string(65535 - 14, 'p') + "\"\n" + kDevice + tags,
         ":2:10: the topic PREFIX/DEVICE/TAG/set/result of tag 'a' of device 'd' is 65536 bytes long"},
    };
    // The literal is split because a hex escape takes in every hex digit after it: "\xffb" would
    // be read as one escape, swallowing the b.
    std::ofstream(dir + "/names.tags") << "a\xff"
                                       << "b,1,6,0,0\n";
    for (const Case &c : cases) {
        std::string error = Load(c.text);
        if (c.mentions.empty()) {
            EXPECT_EQ(error, "") << c.text.substr(0, 200);
        } else {
            // Even a fault inside the tag file is reported under the plant file's path, at the
            // place of the tag_file value.
            EXPECT_EQ(error.rfind(plantPath + ":", 0), 0u) << error;
            EXPECT_NE(error.find(c.mentions), std::string::npos) << c.text.substr(0, 200) << "\n" << error;
        }
    }
}

// kMqtt is left out on purpose: the qos row brings its own [mqtt] table, and TOML allows a table
// to be defined only once. The last row shows that a plant loads without a broker given.
TEST_F(PlantFileTest, SparkplugNeedsItsIdsAsTopicLevelsAndAWillThatArrives)
{
    const std::string tags = "tags = [\"a,1,6,0,0\"]\n";
    struct Case {
        std::string table, mentions; // mentions empty: the plant loads
    };
    const Case cases[] = {
        {"[sparkplug]\nedge_node_id = \"n\"\n", "missing key 'group_id'"},
        {"[sparkplug]\ngroup_id = \"g\"\n", "missing key 'edge_node_id'"},
        {"[sparkplug]\ngroup_id = \"g/h\"\nedge_node_id = \"n\"\n", "group_id name 'g/h' must be a topic level"},
        {"[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"n#\"\n", "edge_node_id name 'n#' must be a topic level"},
        {"[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"n\"\nhost = \"x\"\n", "unknown key 'host'"},
        {"[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"n\"\n[mqtt]\nqos = 0\n", "[sparkplug] needs qos 1 or 2"},
        {"[sparkplug]\ngroup_id = \"g\"\nedge_node_id = \"n\"\nprimary_host_id = \"scada\"\n", ""},
    };
    for (const Case &c : cases) {
        Plant plant;
        std::string error = Load(c.table + kDevice + tags, &plant);
        // The values compared here are those of the one row that loads; a further loading row
        // would need the same group, or fields of its own in Case.
        if (c.mentions.empty()) {
            EXPECT_EQ(error, "") << c.table;
            EXPECT_TRUE(plant.sparkplug.on);
            EXPECT_EQ(plant.sparkplug.groupId, "g");
            EXPECT_EQ(plant.sparkplug.primaryHostId, "scada");
            // Beside nothing of the plant file's folder: in the working directory.
            EXPECT_EQ(plant.sparkplug.stateFile, "plant.bdseq");
        } else {
            EXPECT_NE(error.find(c.mentions), std::string::npos) << c.table << "\n" << error;
        }
    }
}

// Opening a FIFO for reading can block until a writer comes, and /dev/zero never ends, so a plain
// read of either could hang the gateway's reader.
TEST_F(PlantFileTest, FilesThatAreNotRegularOrTooLargeAreNotRead)
{
    std::string fifo = dir + "/fifo", big = dir + "/big";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate sets the size without writing the data, so a file one byte over the limit costs
    // next to nothing.
    ASSERT_EQ(ftruncate(fd, off_t(kTagFileLimit) + 1), 0);
    close(fd);
    struct Case {
        std::string tagFile, mentions;
    };
    // "fifo" and "big" are given as bare names, yet the errors show them under dir: a relative tag
    // file is looked up in the plant file's folder. An absolute path stays as it is.
    const Case cases[] = {
        {"/dev/zero", ":6:12: cannot read tag file '/dev/zero': not a regular file"},
        {"fifo", "cannot read tag file '" + fifo + "': not a regular file"},
        {"big", "cannot read tag file '" + big + "': larger than 16 MiB"},
    };
    for (const Case &c : cases) {
        std::string error = Load(kMqtt + kDevice + "tag_file = \"" + c.tagFile + "\"\n");
        EXPECT_NE(error.find(c.mentions), std::string::npos) << error;
    }
    // The same files as the plant file itself. Load can't be used, as it writes its text to
    // plantPath. The error carries no line or column here.
    for (const std::string &path : {fifo, big}) {
        Plant plant;
        std::string error;
        EXPECT_FALSE(LoadPlantFile(path, plant, error));
        EXPECT_EQ(error, "cannot read plant file '" + path +
                             "': " + (path == fifo ? "not a regular file" : "larger than 16 MiB"));
    }
}

// Dots in keys, brackets and braces all add to one depth, of which 64 levels are allowed.
TEST_F(PlantFileTest, NestingIsBoundedBeforeTheParserSeesIt)
{
    auto repeat = [](const std::string &s, int n) {
        std::string out;
        while (n--) out += s;
        return out;
    };
    const std::string body = kDevice + "tags = [\"a,1,6,0,0\"]\n";
    struct Case {
        std::string text, mentions; // mentions empty: the plant loads
    };
    // The columns point at the 65th level. In "a.a.a" the dots stand in the even columns, so the
    // 65th is at 130; in "[a.a" the bracket counts as the first level and the 64th dot is at 129;
    // in "x = [[" the brackets start at column 5, so the 65th is at 69. In the row expecting ":7:"
    // neither key of 40 dots is too deep alone, but 3 braces and 80 dots make 83.
    const Case cases[] = {
        {"a" + repeat(".a", 100000) + " = 1\n", "plant.toml:1:130: nested deeper than 64 levels"},
        {"[a" + repeat(".a", 100000) + "]\n", ":1:129: nested deeper"},
        {"x = " + repeat("[", 100000) + "\n", ":1:69: nested deeper"},
        {"x = " + repeat("{a = ", 100000) + "\n", "nested deeper"},
        {kMqtt + body + "settings = { x = { y" + repeat(".a", 40) + " = { z" + repeat(".b", 40) + " = 1 } } }\n",
         ":7:"},
        // Dots and brackets in strings and comments are no nesting.
        {kMqtt + "# " + repeat("[a.", 100) + "\n" + body + "settings = { \"A" + repeat(".[", 100) + "\" = 'x" +
             repeat(".{", 100) + "', B = \"\"\"" + repeat(".\\\"", 100) + "\"\"\"\"\" }\n",
         ""},
        {kMqtt + body + "settings = { A" + repeat(".a", 50) + " = 1.5 }\n", ""},
    };
    for (const Case &c : cases) {
        // Faulty and sound texts alike run through the full loader, so a row with an empty
        // mentions also shows that the parser accepts the text after the depth check.
        std::string error = Load(c.text);
        if (c.mentions.empty())
            EXPECT_EQ(error, "") << c.text.substr(0, 300);
        else
            EXPECT_NE(error.find(c.mentions), std::string::npos) << c.text.substr(0, 300) << "\n" << error;
    }
}

// Each of these once stopped a Debug build in the parser's own assertions,
// or (a letter from U+00A1 on outside a string) reached a point the parser
// takes as unreachable: a sanitizer build stopped there.
TEST_F(PlantFileTest, FaultyTomlIsAFaultInEveryBuild)
{
    for (const char *text : {"[}]\n", "[[}]]\n", "[a.}]\n", "a = {\n", "a.\n", "\"\"\"\n", "[\n", "a = [,]\n",
                             "[a\xc3\xbc]\n", "[a\xef\xbb\xab]\n", "a = 1 \xc3\xa9\n"}) {
        std::string error = Load(text);
        EXPECT_EQ(error.rfind(plantPath + ":1:", 0), 0u) << text << ": " << error;
    }
}

} // namespace
