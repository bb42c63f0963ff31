// drvhost's plain addresses against the operation-number form, --hex, and the
// watch and scan commands, all against mbsim.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "../interop/ProcessUtil.h"

namespace {

// The tests drive the built program from the outside, through its arguments, exit code, output and
// log, so they need drvhost to be built already.
std::string Drvhost() { return proc::BuildDir() + "/drvhost"; }

// The process id keeps test programs that run at the same time apart. Within one process the same
// name gives the same path, so each use needs a name of its own, and the caller removes the file.
std::string TempPath(const std::string &name) { return "/tmp/varnel-plain-" + std::to_string(getpid()) + "-" + name; }

// A file that is missing or cannot be opened reads as an empty string. The callers rely on this:
// they poll an output file that may still be empty and read a log that may not have been written.
std::string Slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Takes the first list by value and appends to that copy, so calls can be nested without changing
// what was passed in. The order of nesting is the order on drvhost's command line.
std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> Target(int port) { return {"--target", "tcp://127.0.0.1:" + std::to_string(port)}; }

// The frames drvhost sent, from its log, without the time stamps.
std::string SentFrames(const std::string &log)
{
    // Stays empty when the log is missing or holds no sent frame. Two such runs would compare
    // equal, so callers also look for an expected piece of a frame.
    std::string frames;
    std::istringstream in(Slurp(log));
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("TX: ");
        // Cutting from the marker onwards drops whatever stands before it on the line, which
        // differs from run to run and would make equal frames compare unequal.
        if (at != std::string::npos) frames += line.substr(at) + "\n";
    }
    return frames;
}

// The value member of a JSON answer line.
std::string JsonValue(const std::string &out)
{
    std::smatch m;
    // The group is greedy and runs to the last "type" member on the line, so a value that itself
    // holds commas or quotes comes through whole. When nothing matches, the output itself is
    // returned in the marker, so that a failed comparison shows what drvhost printed.
    if (!std::regex_search(out, m, std::regex("\"value\":(.*),\"type\""))) return "<none: " + out + ">";
    return m[1];
}

// The orders as the operations text writes them, for each order a plain
// address names: spelled out here rather than derived, so that a fault in
// the letters' reading shows.
struct Flags {
    // Each flag is 0 for the order as sent and 1 for swapped. For a double, CDAB is {0, 1, 1}:
    // bytes stay, while words and double words both swap.
    int byteOrder, wordOrder, dwordOrder;
};
struct TypeCase {
    const char *as;
    int type, size;
    Flags abcd, cdab, badc, dcba;
    int defaultAbcd, defaultCdab; // the default table's entry, 0 when none (a generated one)
    const char *value;            // what a write sends
};
// Two-byte types have no second word to swap, so their CDAB row equals ABCD and their DCBA row
// equals BADC. The two bcd rows share type 12 and differ only in size, which is why the size has
// to be part of the operation text.
const TypeCase kTypes[] = {
    {"int16", 4, 2, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}, 3, 3, "-5"},
    {"uint16", 6, 2, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}, 6, 6, "65000"},
    {"int32", 5, 4, {0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, 12, 13, "-70000"},
    {"uint32", 7, 4, {0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, 14, 15, "3000000000"},
    {"float", 8, 4, {0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, 16, 17, "1.5"},
    {"double", 10, 8, {0, 0, 0}, {0, 1, 1}, {1, 0, 0}, {1, 1, 1}, 18, 19, "2.25"},
    {"text:4", 11, 4, {0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, 0, 0, "WXYZ"},
    {"bcd16", 12, 2, {0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}, 20, 20, "1234"},
    {"bcd32", 12, 4, {0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, 21, 0, "12345678"},
};

// Every type in every order, read and written both ways against one slave:
// the plain form sends the frames the operation-number form sends and reads
// the same value; where the default table has the operation, the plain form
// uses it.
TEST(DrvhostPlain, SameFramesAndValuesAsTheOperationNumbers)
{
    proc::Mbsim sim;
    // The reads start at register 11, which holds 0x5678 followed by 0x4142. All their hex digits
    // are decimal and all their bytes are printable, so bcd and text values can be decoded in each
    // of the four orders.
    ASSERT_TRUE(sim.Start({"--set", "hr:10=0x1234,0x5678,0x4142,0x4344", "--set", "hr:0=0x3FF8,0x0000,0x0000,0x1234"}))
        << sim.line;
    std::string ops = TempPath("one.ops"), log = TempPath("frames.log");
    // The position in this list must match the position in flags below, and the choice of the
    // default table's entry further down counts on 0 being ABCD and 1 being CDAB.
    const char *orders[] = {"ABCD", "CDAB", "BADC", "DCBA"};
    int checked = 0;
    for (const TypeCase &t : kTypes) {
        const Flags flags[] = {t.abcd, t.cdab, t.badc, t.dcba};
        for (int o = 0; o < 4; ++o) {
            SCOPED_TRACE(std::string(t.as) + " " + orders[o]);
            // The stream is a temporary, so it is flushed and closed at the end of this statement,
            // before drvhost opens the file. The file is rewritten each round with a single entry,
            // number 7, for the type and order under test.
            std::ofstream(ops) << "[Functions]\nFunction: 7 Read: 3 Write: 16 Type: " << t.type << " Size: " << t.size
                               << " FrameOrder: 0 ByteOrder: " << flags[o].byteOrder
                               << " WordOrder: " << flags[o].wordOrder << " DWordOrder: " << flags[o].dwordOrder
                               << "\n[End]\n";
            // Runs one command and returns the value it printed together with the frames it sent.
            // The old log is removed first, so frames of an earlier run cannot be taken for this
            // one's. Global options come before the target, and the target before the command.
            auto run = [&](std::vector<std::string> cmd) {
                unlink(log.c_str());
                proc::Result r =
                    proc::Run(Cat(Cat({Drvhost(), "--format", "json", "--log", log}, Target(sim.port)), cmd));
                EXPECT_EQ(r.exitCode, 0) << r.err;
                return std::make_pair(JsonValue(r.out), SentFrames(log));
            };
            // Plain addresses count from 0, so hr:11 matches 12 in the number form: 12 - 1 = 11,
            // which is 00 0B in the frame.
            const std::vector<std::string> plain = {"hr:11", "--as", t.as, "--order", orders[o]};
            // Older addressing (the default) sends N4 - 1.
            auto byNumber = run({"--operations", ops, "read", "1", "7", "0", "12"});
            auto byPlain = run(Cat({"--operations", ops, "read"}, plain));
            EXPECT_EQ(byPlain, byNumber);
            // Guards against both forms being wrong in the same way, or both logs being empty:
            // slave 1, function 3, address 11 must really have been sent.
            EXPECT_NE(byPlain.second.find(" 01 03 00 0B "), std::string::npos) << byPlain.second;
            // Writes go elsewhere, so the reads below find what those above found.
            auto writtenByNumber = run({"--operations", ops, "write", "1", "7", "0", "31", t.value});
            auto writtenByPlain =
                run({"--operations", ops, "write", "hr:30", "--as", t.as, "--order", orders[o], t.value});
            // Only the frames are compared for a write, since they carry the encoded value.
            // Register 30 is 31 - 1, seen below as 00 1E after function 16 (hex 10).
            EXPECT_EQ(writtenByPlain.second, writtenByNumber.second);
            EXPECT_NE(writtenByPlain.second.find(" 01 10 00 1E "), std::string::npos) << writtenByPlain.second;
            // BADC and DCBA give 0 whatever the type, and so does CDAB where the table has no such
            // entry, as for bcd32. For a float in CDAB this picks 17.
            int standard = o == 0 ? t.defaultAbcd : o == 1 ? t.defaultCdab : 0;
            if (standard) {
                // No --operations here, so both this run and the plain one below work from the
                // default table.
                auto inTable = run({"read", "1", std::to_string(standard), "0", "12"});
                EXPECT_EQ(run(Cat({"read"}, plain)), inTable);
            } else {
                // Not in the default table: a generated entry does what the one-entry table does.
                EXPECT_EQ(run(Cat({"read"}, plain)), byNumber);
            }
            ++checked;
        }
    }
    // Nine types in four orders make 36 rounds. The count fails if a row is added or dropped
    // without a look at this test.
    EXPECT_EQ(checked, 36);
    unlink(ops.c_str());
    unlink(log.c_str());
}

// A text goes out padded with zeros to its registers and swapped as a whole,
// byte k at k ^ mask: every character arrives, whatever its order.
TEST(DrvhostPlain, TextInASwappedOrderArrivesWhole)
{
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({})) << sim.line;
    const std::string log = TempPath("text.log");
    struct Case {
        const char *as, *order, *text;
        std::string sent; // the data bytes
    };
    const Case cases[] = {
        {"text:8", "BADC", "ABC", "08 42 41 00 43 00 00 00 00\n"},
        {"text:4", "CDAB", "Q", "04 00 00 51 00\n"},
        {"text:8", "DCBA", "ABCDEF", "08 44 43 42 41 00 00 46 45\n"},
        {"text:8", "GHEFCDAB", "ABCDEFG", "08 47 00 45 46 43 44 41 42\n"},
        {"text:4", "BADC", "ABC", "04 42 41 00 43\n"},
        {"text:8", "BADC", "ABC ", "08 42 41 20 43 00 00 00 00\n"},
        {"text:8", "CDAB", "ABCD", "08 43 44 41 42 00 00 00 00\n"},
        {"text:8", "GHEFCDAB", "ABCDEFGH", "08 47 48 45 46 43 44 41 42\n"},
        {"text:8", "ABCD", "ABC", "08 41 42 43 00 00 00 00 00\n"},
        {"text:2", "ABCD", "A", "02 41 00\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.as) + " " + c.order + " '" + c.text + "'");
        unlink(log.c_str());
        const std::vector<std::string> plain = {"hr:20", "--as", c.as, "--order", c.order};
        proc::Result r =
            proc::Run(Cat(Cat(Cat({Drvhost(), "--log", log}, Target(sim.port)), Cat({"write"}, plain)), {c.text}));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string frames = SentFrames(log);
        EXPECT_NE(frames.find(" 01 10 00 14 "), std::string::npos) << frames;
        EXPECT_NE(frames.find(c.sent), std::string::npos) << frames;
        proc::Result back =
            proc::Run(Cat(Cat({Drvhost(), "--format", "json"}, Target(sim.port)), Cat({"read"}, plain)));
        EXPECT_EQ(JsonValue(back.out), "\"" + std::string(c.text) + "\"") << back.out;
    }
    unlink(log.c_str());
}

// Random texts in each of the eight orders of a text: a write sends the bytes
// of the text padded with zeros to its size, byte i at wire position i ^ mask
// (the reference here), and reads back as typed.
TEST(DrvhostPlain, TextWritesInEveryOrderArriveWhole)
{
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({})) << sim.line;
    const std::string log = TempPath("texts.log");
    const struct {
        const char *order;
        unsigned mask;
    } orders[] = {{"ABCD", 0},     {"BADC", 1},     {"CDAB", 2},     {"DCBA", 3},
                  {"EFGHABCD", 4}, {"FEHGBADC", 5}, {"GHEFCDAB", 6}, {"HGFEDCBA", 7}};
    const unsigned size = 8;
    // VARNEL_PROPERTY_TRIALS and _SEED: more texts per order, other texts, for a longer run by hand.
    const char *seed = std::getenv("VARNEL_PROPERTY_SEED");
    std::mt19937 random(seed ? static_cast<unsigned>(std::atoi(seed)) : 11);
    int trials = 0, wrong = 0;
    const char *asked = std::getenv("VARNEL_PROPERTY_TRIALS");
    const int perOrder = asked && std::atoi(asked) > 0 ? std::atoi(asked) : 40;
    for (const auto &o : orders) {
        for (int i = 0; i < perOrder; ++i) {
            std::string text;
            const unsigned length = 1 + random() % size;
            for (unsigned k = 0; k < length; ++k) text += char('A' + random() % 26);
            std::string padded = text + std::string(size - text.size(), '\0'), wire = padded;
            for (unsigned k = 0; k < size; ++k) wire[k ^ o.mask] = padded[k];
            std::string expected = "08";
            for (char c : wire) {
                char hex[8];
                std::snprintf(hex, sizeof hex, " %02X", static_cast<unsigned char>(c));
                expected += hex;
            }
            unlink(log.c_str());
            const std::vector<std::string> plain = {"hr:40", "--as", "text:8", "--order", o.order};
            proc::Result w =
                proc::Run(Cat(Cat(Cat({Drvhost(), "--log", log}, Target(sim.port)), Cat({"write"}, plain)), {text}));
            const std::string frames = SentFrames(log);
            bool ok = w.exitCode == 0;
            if (ok) {
                proc::Result r =
                    proc::Run(Cat(Cat({Drvhost(), "--format", "json"}, Target(sim.port)), Cat({"read"}, plain)));
                ok = frames.find(expected + "\n") != std::string::npos && JsonValue(r.out) == "\"" + text + "\"";
            }
            ++trials;
            if (!ok && ++wrong < 5) ADD_FAILURE() << o.order << " '" << text << "': " << w.err << frames;
        }
    }
    EXPECT_EQ(wrong, 0) << "wrong of " << trials;
    unlink(log.c_str());
}

TEST(DrvhostPlain, KindsBaseIdAndHex)
{
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({"--ids", "1,5", "--set", "hr:100=0x4048,0xF5C3", "--set", "ir:7=0xF5C3,0x4048", "--set",
                           "coil:3=1,0,1,1", "--set", "5:hr:0=42"}))
        << sim.line;
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"read", "hr:100", "--as", "float"}, ") 3.14  hex: 4048 F5C3\n"},
        {{"read", "hr:101", "--base", "1", "--as", "float", "--hex"}, ") 3.14  hex: 4048 F5C3\n"},
        {{"read", "ir:7", "--as", "float", "--order", "CDAB", "--hex"}, ") 3.14  hex: F5C3 4048\n"},
        {{"read", "coil:3", "--count", "4", "--hex"}, "[3]: 1\n[4]: 0\n[5]: 1\n[6]: 1\nhex: 0D\n"},
        {{"read", "hr:0", "--id", "5"}, ") 42\n"},
        {{"read", "hr:0", "--id", "5", "--as", "int16", "--hex"}, ") 42  hex: 002A\n"},
        // Kinds, types and orders in any case.
        {{"read", "HR:100", "--as", "FLOAT", "--order", "abcd"}, ") 3.14\n"},
        {{"read", "Ir:7", "--as", "Float", "--order", "cdab"}, ") 3.14\n"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = c.args;
        if (std::find(args.begin(), args.end(), "--hex") == args.end() && c.out.find("hex") != std::string::npos)
            args.push_back("--hex");
        proc::Result r = proc::Run(Cat(Cat({Drvhost()}, Target(sim.port)), args));
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << args[1] << ": " << r.out;
    }
    // The target may follow the command; json shows each element's raw words as a list.
    proc::Result r = proc::Run({Drvhost(), "--format", "json", "read", "tcp://127.0.0.1:" + std::to_string(sim.port),
                                "hr:100", "--count", "2", "--hex"});
    EXPECT_NE(r.out.find("{\"ok\":true,\"address\":100,\"value\":16456,\"type\":\"U16\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"ok\":true,\"address\":101,\"value\":62915,\"type\":\"U16\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"hex\":[\"F5C3\"]}\n"), std::string::npos) << r.out;

    // The raw words come out of RTU and ASCII answers as well.
    for (const char *framing : {"rtu", "ascii"}) {
        proc::Mbsim framed;
        ASSERT_TRUE(framed.Start({"--framing", framing, "--set", "hr:100=0x4048,0xF5C3"})) << framed.line;
        std::string url = std::string(framing) + "+tcp://127.0.0.1:" + std::to_string(framed.port);
        proc::Result f = proc::Run({Drvhost(), "read", url, "hr:100", "--as", "float", "--count", "1", "--hex"});
        EXPECT_EQ(f.out, "[100]: 3.14  hex: 4048 F5C3\n") << framing << ": " << f.err;
    }

    // Written plainly, read back by number.
    r = proc::Run(Cat(Cat({Drvhost()}, Target(sim.port)), {"write", "coil:20", "1", "1", "0", "1"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = proc::Run(Cat(Cat({Drvhost()}, Target(sim.port)), {"read", "1", "1", "0", "21", "--count", "4"}));
    EXPECT_EQ(r.out, "[20]: 1\n[21]: 1\n[22]: 0\n[23]: 1\n"); // older addressing reads from N4 - 1

    const Case refused[] = {
        {{"read", "hr:1", "--as", "real"}, "--as 'real' is not a type"},
        {{"read", "hr:1", "--as", "float", "--order", "ABDC"}, "--order 'ABDC'"},
        {{"read", "coil:1", "--as", "float"}, "does not apply to coil"},
        {{"read", "hr:0", "--base", "1"}, "address 0 does not exist with --base 1"},
        {{"read", "hr:70000"}, "not a number from 0 to 65535"},
        {{"write", "ir:3", "5"}, "'ir' cannot be written"},
        {{"read", "hr:1", "--base", "2"}, "--base '2' must be 0 or 1"},
        {{"read", "hr:1", "--as", "text:0"}, "--as 'text:0'"},
        // Forms of other programs: what was not understood, and the form drvhost takes.
        {{"read", "40101"},
         "'40101' is a reference of the 4xxxx form, counted from 1: drvhost reads it as hr:100 "
         "(or hr:101 --base 1)"},
        {{"read", "hreg:100"}, "unknown kind 'hreg' in 'hreg:100': drvhost names it hr (hr:100)"},
        {{"read", "--id", "5", "hr:0"}, "'--id' comes after the address it shapes: hr:0 --id 5"},
        {{"read", "127.0.0.1:1502", "hr:0"},
         "'127.0.0.1:1502' is no address; a slave's host is a target URL, "
         "tcp://127.0.0.1:1502"},
        {{"write", "coils:1", "1"}, "unknown kind 'coils' in 'coils:1': drvhost names it coil (coil:1)"},
    };
    for (const Case &c : refused) {
        proc::Result bad = proc::Run(Cat(Cat({Drvhost()}, Target(sim.port)), c.args));
        EXPECT_EQ(bad.exitCode, 2) << c.out;
        EXPECT_NE(bad.err.find(c.out), std::string::npos) << bad.err;
    }
}

TEST(DrvhostPlain, OpsShowsThePlainForm)
{
    proc::Result r = proc::Run({Drvhost(), "ops"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // The line end is part of each row, so the plain form must close its line: "ir --as int32"
    // passes only if no --order follows it.
    for (const char *row : {"hr --as float --order CDAB\n", "hr --as double --order CDAB\n", "ir --as int32\n",
                            "hr --as text:8\n", "coil\n", "di\n"})
        EXPECT_NE(r.out.find(row), std::string::npos) << row << "\n" << r.out;
    r = proc::Run({Drvhost(), "--format", "json", "ops"});
    EXPECT_NE(r.out.find("{\"n2\":17,"), std::string::npos);
    EXPECT_NE(r.out.find("\"plain\":\"hr --as float --order CDAB\"}"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"plain\":null}"), std::string::npos) << r.out; // function 65, file records
}

// Slaves 1 and 5 answer, 2 answers an exception, the rest stay silent.
std::vector<std::string> ScanSlaves() { return {"--ids", "1,2,5", "--set", "hr:0=7", "--exception", "2:0=2"}; }

TEST(DrvhostScan, AnswersExceptionsAndSilentIdsWithinAMinute)
{
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start(ScanSlaves())) << sim.line;
    auto start = std::chrono::steady_clock::now();
    proc::Result r = proc::Run(Cat({Drvhost()}, Cat(Target(sim.port), {"scan"})), 70000);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // With 244 silent ids asked one after another, a minute leaves about 0.246 seconds for each,
    // so a longer default wait per id would break this.
    EXPECT_LT(seconds, 60.0);
    // The whole output is compared, so silent ids must appear only as a count. An exception proves
    // that a slave is there and counts as an answer: 3 answered and 244 silent make the 247 asked.
    EXPECT_EQ(r.out, "id   answer\n"
                     "1    7\n"
                     "2    exception 2: MODBUS exception response - type 2(ILLEGAL DATA ADDRESS)!\n"
                     "5    7\n"
                     "silent: 244\n");
    EXPECT_NE(r.err.find("scan: asked=247 answered=3 silent=244 "), std::string::npos) << r.err;

    // A chosen range, address and time-out; json for programs.
    r = proc::Run({Drvhost(), "--format", "json", "scan", "tcp://127.0.0.1:" + std::to_string(sim.port), "--ids", "2-6",
                   "--timeout", "50", "hr:0", "--as", "int16"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("{\"id\":2,\"ok\":false,\"exception\":2,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"id\":5,\"ok\":true,\"value\":7,\"type\":\"I16\""), std::string::npos) << r.out;
    // Ids 2 to 6 are five: 2 answers with its exception, 5 with its value, and 3, 4 and 6 stay
    // silent.
    EXPECT_NE(r.out.find("{\"asked\":5,\"answered\":2,\"silent\":3,"), std::string::npos) << r.out;

    // A function named instead of an address: 7, the exception status byte.
    r = proc::Run(
        Cat({Drvhost()}, Cat(Target(sim.port), {"scan", "--ids", "1-3", "--timeout", "50", "--function", "7"})));
    // Slave 2 answers normally here, because its exception is set for address 0 and a function 7
    // request carries no address.
    EXPECT_EQ(r.out, "id   answer\n1    0\n2    0\nsilent: 1\n") << r.err;

    r = proc::Run(Cat({Drvhost()}, Cat(Target(sim.port), {"scan", "--bauds", "9600"})));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("--bauds and --parities are for a serial link"), std::string::npos) << r.err;
}

// No slave behind the address at all: the scan ends at the first id with the
// link's reason, and counts no id as answered.
TEST(DrvhostScan, ALinkThatCannotConnectEndsTheScanAnsweringNone)
{
    const std::string url = "tcp://127.0.0.1:" + std::to_string(proc::FreePort());
    proc::Result r = proc::Run({Drvhost(), "scan", url, "--ids", "1-3", "--timeout", "100"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "id   answer\n") << r.out;
    // The refusal itself may come before or after the first read gives up.
    EXPECT_NE(r.err.find("physical layer not connected"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("answered="), std::string::npos) << r.err;
}

// On a serial line the scan runs once per baud rate and parity given.
TEST(DrvhostScan, OverEachBaudRateAndParity)
{
    if (!proc::HaveSocat()) GTEST_SKIP() << "socat is not installed";
    // The simulator serves one end of the pair and drvhost opens the other, so no serial hardware
    // is needed.
    proc::PtyPair line;
    ASSERT_TRUE(line.Start("scan"));
    std::string out = TempPath("scan-sim.out");
    int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t sim = proc::Spawn(
        {proc::BuildDir() + "/mbsim", "--serial", line.a, "--ids", "1,5", "--set", "hr:0=9", "--max-seconds", "60"},
        outFd);
    close(outFd);
    // Waits up to 4 seconds (200 times 20 ms) for the simulator to report that it serves, since a
    // scan begun earlier would find ids silent. If the word never comes the test goes on, and the
    // checks below fail.
    for (int i = 0; i < 200 && Slurp(out).find("serving") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    proc::Result r = proc::Run({Drvhost(), "--format", "json", "scan", "rtu://" + line.b, "--ids", "1-6", "--timeout",
                                "100", "--bauds", "9600,19200", "--parities", "none,even"});
    proc::Stop(sim);
    // Rounds that cannot start do not make the exit code an error, and their ids are not counted:
    // six ids at two baud rates without parity give 12 asked, of which ids 1 and 5 answer twice
    // each, leaving 8 silent.
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // A pty takes no parity: those rounds fail to start, the others still run.
    for (const char *answer : {"{\"id\":1,\"baud\":9600,\"parity\":\"none\",\"ok\":true,\"value\":9,",
                               "{\"id\":5,\"baud\":19200,\"parity\":\"none\",\"ok\":true,\"value\":9,",
                               "{\"asked\":12,\"answered\":4,\"silent\":8,"})
        EXPECT_NE(r.out.find(answer), std::string::npos) << answer << "\n" << r.out << r.err;
    EXPECT_NE(r.err.find("drvhost: drvStartComm failed at 9600 even: status 0x80004005"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("drvhost: drvStartComm failed at 19200 even: status 0x80004005"), std::string::npos) << r.err;
    unlink(out.c_str());
}

TEST(DrvhostWatch, PlainLinesWhenNotATerminal)
{
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start(ScanSlaves())) << sim.line;
    proc::Result r = proc::Run(Cat({Drvhost(), "-s", "IO.TimeoutMs=200"},
                                   Cat(Target(sim.port), {"watch", "hr:0", "hr:0", "--id", "2", "hr:0", "--id", "3",
                                                          "--period", "100", "--cycles", "3", "--hex"})));
    EXPECT_EQ(r.exitCode, 1) << r.err; // errors were met
    for (const char *line : {"cycle 1 hr:0 7  hex: 0007\n", "cycle 3 hr:0 7  hex: 0007\n",
                             "cycle 2 hr:0 --id 2 error: MODBUS exception response - type 2(ILLEGAL DATA ADDRESS)! "
                             "(status 0x80004005)\n",
                             "cycle 3 hr:0 --id 3 error: ", " (status 0x80004005)\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_EQ(r.out.find("\x1b["), std::string::npos);
    EXPECT_NE(r.err.find("watch: cycles=3 requests=9 errors=6 seconds="), std::string::npos) << r.err;
}

// On a terminal the lines are redrawn in place; Ctrl-C ends with the summary.
TEST(DrvhostWatch, RedrawsInPlaceAndEndsOnCtrlC)
{
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({"--set", "hr:0=7"})) << sim.line;
    int master = -1, slave = -1;
    // drvhost gets the slave end as its standard output and so takes it for a terminal. Its error
    // output goes to a file, which keeps the summary apart from the screen text.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    std::string err = TempPath("watch.err");
    int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = proc::Spawn(Cat({Drvhost()}, Cat(Target(sim.port), {"watch", "hr:0", "--period", "50"})), slave, errFd);
    // While this process held the slave end open, a read from the master would not fail once
    // drvhost had gone, and readUntil could not stop early.
    close(slave);
    close(errFd);
    std::string screen;
    // The screen text piles up over all calls, so a phrase split between two reads is still found
    // and the checks at the end see everything. It gives up after 10 seconds without reporting;
    // the checks at the end do that. The short poll lets the deadline be looked at even when
    // nothing arrives.
    auto readUntil = [&](const std::string &what) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (screen.find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[1024];
                ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0) break;
                screen.append(buf, static_cast<size_t>(n));
            }
        }
    };
    // By the third cycle the value 7 has been shown and redrawn, so the write that follows is a
    // real change for the watch to notice.
    readUntil("cycle 3,");
    // A value that changes is marked in the cycle that sees it.
    proc::Result w = proc::Run(Cat({Drvhost()}, Cat(Target(sim.port), {"write", "hr:0", "8"})));
    EXPECT_EQ(w.exitCode, 0) << w.err;
    readUntil("* hr:0                         8");
    kill(pid, SIGINT);
    int status = 0;
    // Allows about 3 seconds (300 times 10 ms) for a clean end. Once waitpid has collected the
    // process, status is filled in and the loop stops.
    for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Returns 0 only if the process still runs. If the loop has already collected it, this call
    // gives -1 and leaves status as it was, for the checks below.
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "watch did not end on SIGINT";
    }
    close(master);
    EXPECT_NE(screen.find("\x1b[3A"), std::string::npos) << screen; // back over header, tag, last error
    // These pieces leave out the line end, because a terminal by default turns a newline into
    // carriage return and newline.
    EXPECT_NE(screen.find("cycle 3, every 50 ms, errors 0 (Ctrl-C ends)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("  hr:0                         7  (errors 0)"), std::string::npos) << screen;
    EXPECT_NE(screen.find("* hr:0                         8  (errors 0)"), std::string::npos) << screen;
    ASSERT_TRUE(WIFEXITED(status));
    // 130 is 128 + 2, the shell's convention for SIGINT. It must come as an ordinary exit code,
    // which shows that drvhost handled the signal and was not ended by it.
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_NE(Slurp(err).find("watch: cycles="), std::string::npos) << Slurp(err);
    unlink(err.c_str());
}

// A tag file of plain addresses polls what the same addresses read on the
// command line, the numbers' form beside them.
TEST(DrvhostPlain, TagFileOfPlainAddresses)
{
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({"--ids", "1,5", "--set", "hr:100=0x4048,0xF5C3,0x4049,0x0FDB", "--set", "5:hr:0=42"}))
        << sim.line;
    const std::string tags = TempPath("plain.tags");
    std::ofstream(tags) << "numbers,1,6,0,101\npi,hr:100,float\nboth,HR:100,Float,ABCD,2\nswapped,hr:100,float,cdab\n"
                           "other,5:hr:0,int16\n";
    proc::Result r = proc::Run(Cat(Cat({Drvhost()}, Target(sim.port)), {"poll", tags, "--cycles", "1"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char *line : {"numbers                  (", ") 16456\n", "pi                       (", ") 3.14\n",
                             ") {3.14,3.1415927}\n", "other                    ("})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    EXPECT_NE(r.out.find(") 42\n"), std::string::npos) << r.out;
    std::ofstream(tags) << "bad,hr:100,real\n";
    r = proc::Run(Cat(Cat({Drvhost()}, Target(sim.port)), {"poll", tags, "--cycles", "1"}));
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find(tags + ":1: tag 'bad': --as 'real' is not a type"), std::string::npos) << r.err;
    unlink(tags.c_str());
}

} // namespace
