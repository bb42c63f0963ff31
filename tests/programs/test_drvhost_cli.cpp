// drvhost's command line as its table makes it: each command's help, options
// after the command and as --name=value, and block reads shown one element a
// line with its address, against mbsim.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "../interop/ProcessUtil.h"

namespace {

std::string Drvhost() { return proc::BuildDir() + "/drvhost"; }

std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The commands of drvhost --help: its second paragraph, one a line.
std::vector<std::string> HelpCommands()
{
    std::string help = proc::Run({Drvhost(), "--help"}).out;
    size_t from = help.find("\n\n") + 2, to = help.find("\n\n", from);
    std::istringstream lines(help.substr(from, to - from));
    std::vector<std::string> names;
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, m, std::regex("^  ([a-z]+) "))) names.push_back(m[1]);
    return names;
}

TEST(DrvhostCli, EveryCommandOfTheTableHasItsOwnHelp)
{
    const std::vector<std::string> commands = HelpCommands();
    ASSERT_GE(commands.size(), 12u);
    for (const std::string &command : commands) {
        SCOPED_TRACE(command);
        proc::Result help = proc::Run({Drvhost(), command, "--help"});
        EXPECT_EQ(help.exitCode, 0) << help.err;
        EXPECT_EQ(help.out.rfind("usage: drvhost [OPTIONS] " + command, 0), 0u) << help.out;
        // The same text however it is asked for.
        EXPECT_EQ(proc::Run({Drvhost(), "help", command}).out, help.out);
        EXPECT_EQ(proc::Run({Drvhost(), command, "-h"}).out, help.out);
        // Each option of the usage line has a line of its own that says what it does.
        std::string usage = help.out.substr(0, help.out.find('\n'));
        std::smatch m;
        for (std::string rest = usage; std::regex_search(rest, m, std::regex("--[a-z-]+")); rest = m.suffix()) {
            std::smatch line;
            EXPECT_TRUE(std::regex_search(help.out, line, std::regex("\n  " + m.str() + "( [A-Z0-9|]+)? +[a-z(]")))
                << m.str() << " has no help line:\n"
                << help.out;
        }
    }
    proc::Result r = proc::Run({Drvhost(), "help", "frobnicate"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("unknown command 'frobnicate'"), std::string::npos) << r.err;
}

class DrvhostCliSim : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sim.Start(
            {"--set", "hr:100=1000,1001,1002,1003", "--set", "hr:f32sw:200=21.5,3.5", "--set", "coil:0=1,0,1"}))
            << m_sim.line;
        m_target = "tcp://127.0.0.1:" + std::to_string(m_sim.port);
    }
    proc::Mbsim m_sim;
    std::string m_target;
};

// Global options after the command, among its own, and --name=value for
// each option that takes a value, read what the plain form reads.
TEST_F(DrvhostCliSim, OptionsComeAnywhereAfterTheCommandAndTakeEquals)
{
    const std::string t = m_target, port = std::to_string(m_sim.port);
    const std::string settings = "/tmp/varnel-cli-" + std::to_string(getpid()) + ".json";
    std::ofstream(settings) << "{\"IO.TimeoutMs\": 800}\n";
    const std::vector<std::vector<std::string>> forms = {
        {"--target", t, "read", "hr:100", "--count", "2"},
        {"read", "hr:100", "--count", "2", "--target", t},
        {"read", "hr:100", "--count=2", "--target=" + t},
        {"read", "--target=" + t, "hr:100", "--count=2"},
        {"read", t, "hr:100", "--base=0", "--count", "2"},
        {"read", t, "hr:100", "--id=1", "--as=uint16", "--order=ABCD", "--count=2"},
        {"read", t, "hr:100", "--count", "2", "-s", "IO.TimeoutMs=800", "--settings=" + settings},
        {"read", t, "hr:100", "--count", "2", "--format=text", "--verbose", "--allow-unknown-keys"},
        {"read", "hr:100", "-s", "IO.Type=Ethernet", "-s", "IO.Ethernet.MainIP=127.0.0.1", "-s",
         "IO.Ethernet.MainPort=" + port, "--count=2", "-s", "VarnelModbus.ModbusMode=2"},
        {"read", "hr:100", "--count=2", "--driver=" + proc::BuildDir() + "/libvarnelmodbus.so", "--target", t},
    };
    for (const auto &form : forms) {
        proc::Result r = proc::Run(Cat({Drvhost()}, form));
        EXPECT_EQ(r.exitCode, 0) << form[1] << " " << form.back() << ": " << r.err;
        EXPECT_EQ(r.out, "[100]: 1000\n[101]: 1001\n") << form[1] << " " << form.back();
    }
    unlink(settings.c_str());

    // The other commands' own options take = too, before and after the global ones.
    proc::Result r = proc::Run(
        {Drvhost(), "watch", "hr:100", "--count=2", "--cycles=2", "--period=10", "--format=csv", "--target=" + t});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "cycle,tag,address,value\n1,hr:100 --count 2,100,1000\n1,hr:100 --count 2,101,1001\n"
                     "2,hr:100 --count 2,100,1000\n2,hr:100 --count 2,101,1001\n");
    r = proc::Run({Drvhost(), "write", "hr:103", "--as=int16", "-5", "--target=" + t});
    EXPECT_EQ(r.exitCode, 0) << r.err; // a negative value is a value, not an option
    r = proc::Run({Drvhost(), "read", "hr:103", "--as", "int16", "--count=1", "--target", t});
    EXPECT_EQ(r.out, "[103]: -5\n") << r.err;

    struct Refused {
        std::vector<std::string> args;
        std::string err;
    };
    const Refused refused[] = {
        {{"read", "hr:1", "--cont", "5"}, "drvhost: read: unknown option '--cont'; see drvhost read --help\n"},
        {{"watch", "hr:1", "--perod=5"}, "drvhost: watch: unknown option '--perod'; see drvhost watch --help\n"},
        {{"read", "hr:1", "--hex=1"}, "drvhost: read: --hex takes no value; see drvhost read --help\n"},
        {{"read", "hr:1", "--count"}, "drvhost: read: --count needs a value; see drvhost read --help\n"},
        {{"poll", "x.tags", "-q"}, "drvhost: poll: unknown option '-q'; see drvhost poll --help\n"},
        {{"--cont", "read"}, "drvhost: unknown option '--cont'\n"},
        {{"read", "hr:1", "--format=xml"}, "drvhost: unknown format 'xml' (text, json, csv or log)\n"},
        // The host last, as other tools take it.
        {{"read", "hr:1", "tcp://127.0.0.1:1"},
         "drvhost: read: 'tcp://127.0.0.1:1' is a target URL: it goes first after the command (drvhost read "
         "tcp://127.0.0.1:1 ...) or after --target; see drvhost read --help\n"},
    };
    for (const Refused &c : refused) {
        proc::Result f = proc::Run(Cat({Drvhost()}, c.args));
        EXPECT_EQ(f.exitCode, 2) << c.args[1];
        EXPECT_EQ(f.err.substr(0, c.err.size()), c.err) << c.args[1];
    }
}

// A block: one element a line with its address as typed, or for the four
// numbers the register the driver read; in text, CSV and JSON; the driver
// log's form on request.
TEST_F(DrvhostCliSim, ABlockReadShowsEachElementWithItsAddress)
{
    const std::string time = "\"time\":\"[0-9T:.-]+Z\"";
    struct Case {
        std::string format;
        std::vector<std::string> args; // after read TARGET
        std::string out;               // a regular expression for the whole output
    };
    const Case cases[] = {
        {"text", {"hr:100", "--count", "3"}, "\\[100\\]: 1000\n\\[101\\]: 1001\n\\[102\\]: 1002\n"},
        {"text", {"hr:101", "--base", "1", "--count", "2"}, "\\[101\\]: 1000\n\\[102\\]: 1001\n"},
        {"text", {"1", "6", "0", "101", "--count", "2"}, "\\[100\\]: 1000\n\\[101\\]: 1001\n"}, // older addressing
        {"text", {"hr:200", "--as", "float", "--order", "CDAB", "--count", "2"}, "\\[200\\]: 21.5\n\\[202\\]: 3.5\n"},
        {"text", {"hr:100", "--count", "2", "--first", "1"}, "\\[101\\]: 1001\n\\[102\\]: 1002\n"},
        {"text", {"coil:0", "--count", "3"}, "\\[0\\]: 1\n\\[1\\]: 0\n\\[2\\]: 1\n"},
        {"text", {"hr:100", "--count", "2", "--hex"}, "\\[100\\]: 1000  hex: 03E8\n\\[101\\]: 1001  hex: 03E9\n"},
        {"text", {"hr:100"}, "\\([0-9:.]+\\) 1000\n"},
        {"csv", {"hr:100", "--count", "2"}, "address,value\n100,1000\n101,1001\n"},
        {"csv", {"hr:200", "--as", "float", "--order", "CDAB"}, "address,value\n200,21.5\n"},
        {"json",
         {"hr:100", "--count", "2"},
         "\\{\"ok\":true,\"address\":100,\"value\":1000,\"type\":\"U16\",\"quality\":192," + time +
             "\\}\n\\{\"ok\":true,\"address\":101,\"value\":1001,\"type\":\"U16\",\"quality\":192," + time + "\\}\n"},
        {"json",
         {"hr:100"},
         "\\{\"ok\":true,\"address\":100,\"value\":1000,\"type\":\"U16\",\"quality\":192," + time + "\\}\n"},
        {"log", {"hr:100", "--count", "2"}, "\\([0-9:.]+\\) array\\(2;HVAL\\) \\{1000,1001\\}\n"},
    };
    for (const Case &c : cases) {
        proc::Result r = proc::Run(Cat({Drvhost(), "--format", c.format, "read", m_target}, c.args));
        EXPECT_EQ(r.exitCode, 0) << c.format << " " << c.args[0] << ": " << r.err;
        EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out))) << c.format << " " << c.args[0] << ":\n" << r.out;
    }
    // watch gives a block's elements the same way, one object each.
    proc::Result r =
        proc::Run({Drvhost(), "--format", "json", "watch", m_target, "hr:100", "--count", "2", "--cycles", "1"});
    EXPECT_TRUE(std::regex_match(
        r.out,
        std::regex("\\{\"tag\":\"hr:100 --count 2\",\"cycle\":1,\"ok\":true,\"address\":100,\"value\":1000,.*\\}\n"
                   "\\{\"tag\":\"hr:100 --count 2\",\"cycle\":1,\"ok\":true,\"address\":101,\"value\":1001,.*\\}\n")))
        << r.out;
}

} // namespace
