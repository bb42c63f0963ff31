// drvhost as a user runs it: usage errors, reads and polls against mbsim,
// the request counts of merged polling, browse, status and the dialog.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "../interop/ProcessUtil.h"

namespace {

std::string Drvhost() { return proc::BuildDir() + "/drvhost"; }

// The process id keeps test programs that run at the same time apart. Within one process the same
// name gives the same path, so tests use different names and remove their files themselves.
std::string TempPath(const std::string &name) { return "/tmp/varnel-drvhost-" + std::to_string(getpid()) + "-" + name; }

// A file that is missing or still empty gives an empty string, not an error. The loops that wait
// for output or for a request count depend on this, as they start looking before anything has been
// written.
std::string Slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The options that point drvhost at a Modbus TCP slave on loopback. Each setting is a pair of
// arguments, -s and KEY=VALUE, and callers put the list between the program and the command.
std::vector<std::string> TcpSettings(int port)
{
    return {"-s", "IO.Type=Ethernet",
            "-s", "IO.Ethernet.MainIP=127.0.0.1",
            "-s", "IO.Ethernet.MainPort=" + std::to_string(port),
            "-s", "VarnelModbus.ModbusMode=2",
            "-s", "VarnelModbus.Olderaddr=0",
            "-s", "IO.TimeoutMs=1000"};
}

// Takes the first list by value and returns it extended, so calls can be nested:
// Cat(Cat({program}, settings), command) gives the arguments in exactly that order.
std::vector<std::string> Cat(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(DrvhostUsage, BadInputIsAUsageErrorNamingTheFault)
{
    std::string badJson = TempPath("bad.json");
    std::ofstream(badJson) << "{\"IO.TimeoutMs\": 100,";
    std::string directory = TempPath("dir");
    mkdir(directory.c_str(), 0700);
    std::string tags = TempPath("usage.tags");
    std::ofstream(tags) << "t,1,6,0,1\n";
    const std::string noLink =
        " talks to a slave: name its link with --target URL (such as tcp://HOST or rtu:///dev/ttyUSB0) or IO.Type with "
        "-s or --settings (the driver's default would be serial port 1, /dev/ttyS0, at 9600 baud)\nsee drvhost "
        "--help\n";
    struct Case {
        std::vector<std::string> args;
        std::string mentions;
    };
    const Case cases[] = {
        {{"frobnicate"}, "unknown command 'frobnicate'"},
        {{"read", "1", "6", "0"}, "N1 N2 N3 N4"},
        {{"read", "70000", "6", "0", "0"}, "N1 '70000'"},
        {{"read", "1", "x", "0", "0"}, "N2 'x'"},
        {{"--settings", badJson, "read", "1", "6", "0", "0"}, "not valid JSON"},
        {{"-s", "IO.TimeoutMs=soon", "read", "1", "6", "0", "0"}, "IO.TimeoutMs"},
        {{"--format", "xml", "browse"}, "unknown format 'xml'"},
        {{"poll"}, "TAGFILE"},
        {{"dialog"}, "--settings"},
        {{"poll", directory}, "cannot read tag file '" + directory + "': Is a directory"},
        {{"--operations", directory, "read", "1", "6", "0", "0"},
         "cannot read operations file '" + directory + "': Is a directory"},
        // Opens, but its first page cannot be read: unreadable even for root.
        {{"poll", "/proc/self/mem"}, "cannot read tag file '/proc/self/mem': Input/output error"},
        {{"--target", "tcp://127.0.0.1:99999", "read", "1", "6", "0", "0"},
         "--target 'tcp://127.0.0.1:99999': port '99999'"},
        {{"--target", "serial:///dev/ttyS0", "read", "1", "6", "0", "0"}, "unknown scheme 'serial'"},
        {{"--target", "rtu:///dev/ttyS0?parity=x", "read", "1", "6", "0", "0"}, "parity 'x'"},
        {{"--target"}, "--target needs a value"},
        {{"--format", "csv", "browse"}, "--format csv is for read, watch and poll"},
        {{"ops", "extra"}, "ops takes no arguments"},
        // No link named: the driver's default serial port is nobody's choice.
        {{"read", "1", "6", "0", "1"}, "drvhost: read" + noLink},
        {{"-s", "IO.TimeoutMs=100", "write", "hr:0", "1"}, "drvhost: write" + noLink},
        {{"poll", tags, "--cycles", "1"}, "drvhost: poll" + noLink},
        {{"watch", "hr:0", "--cycles", "1"}, "drvhost: watch" + noLink},
        {{"scan", "--ids", "1-2"}, "drvhost: scan" + noLink},
    };
    for (const Case &c : cases) {
        proc::Result r = proc::Run(Cat({Drvhost()}, c.args));
        EXPECT_EQ(r.exitCode, 2) << c.mentions << "\n" << r.err;
        EXPECT_NE(r.err.find(c.mentions), std::string::npos) << r.err;
    }
    unlink(badJson.c_str());
    unlink(tags.c_str());
    rmdir(directory.c_str());
}

TEST(DrvhostMbsim, ReadsWritesAndReportsFailures)
{
    proc::Mbsim sim;
    ASSERT_TRUE(
        sim.Start({"--set", "hr:0=1234,65535", "--set", "hr:f32:2=1.5", "--set", "coil:0=1,0,1", "--exception", "7=2"}))
        << sim.line;
    auto host = [&](const std::vector<std::string> &cmd, const std::string &format = "text") {
        return proc::Run(Cat(Cat({Drvhost(), "--format", format}, TcpSettings(sim.port)), cmd));
    };
    proc::Result r = host({"read", "1", "6", "0", "0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(") 1234"), std::string::npos) << r.out;

    r = host({"read", "1", "16", "0", "2"}, "json");
    EXPECT_NE(r.out.find("\"value\":1.5,\"type\":\"R32\",\"quality\":192,\"time\":\""), std::string::npos) << r.out;

    r = host({"read", "1", "6", "0", "0", "--count", "2"});
    EXPECT_EQ(r.out, "[0]: 1234\n[1]: 65535\n");

    r = host({"write", "1", "6", "0", "30", "777"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    r = host({"read", "1", "6", "0", "30"}, "json");
    EXPECT_NE(r.out.find("\"value\":777"), std::string::npos) << r.out;

    // An exception answer names the exception first, then the status and its meaning.
    r = host({"read", "1", "6", "0", "7"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err.rfind("drvhost: driver: MODBUS exception response - type 2(ILLEGAL DATA ADDRESS)!\n", 0), 0u)
        << r.err;
    EXPECT_NE(r.err.find("\ndrvhost: read failed: status 0x80004005 (E_FAIL: "), std::string::npos) << r.err;

    r = host({"read", "1", "6", "0", "7"}, "json");
    EXPECT_NE(r.out.find("{\"ok\":false,\"error\":"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"status\":\"0x80004005\""), std::string::npos) << r.out;

    // --log switches the driver log on into the file.
    std::string log = TempPath("driver.log");
    r = proc::Run(Cat(Cat({Drvhost(), "--log", log}, TcpSettings(sim.port)), {"read", "1", "6", "0", "0"}));
    EXPECT_EQ(r.exitCode, 0);
    std::string text = Slurp(log);
    EXPECT_NE(text.find("Selected ModbusTCP protocol!"), std::string::npos) << text;
    EXPECT_NE(text.find("<== ("), std::string::npos) << text;
    unlink(log.c_str());
}

TEST(DrvhostMbsim, MergedPollNeedsFewRequests)
{
    std::string counter = TempPath("counter");
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({"--counter", counter})) << sim.line;
    std::string tags = TempPath("tags");
    {
        // A tag line is a name followed by N1 to N4, so this gives t0 to t999 on the consecutive
        // registers 0 to 999.
        std::ofstream f(tags);
        for (int i = 0; i < 1000; ++i) f << "t" << i << ",1,6,0," << i << "\n";
    }
    // The simulator keeps its request count in the counter file. It runs on across both polls,
    // which is why the second check takes the difference from the first reading.
    auto served = [&] { return std::atol(Slurp(counter).c_str()); };

    proc::Result r =
        proc::Run(Cat(Cat({Drvhost()}, TcpSettings(sim.port)), {"poll", tags, "--cycles", "1", "--quiet"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // A Modbus read carries at most 125 registers, so 1000 registers in a row need 1000 / 125 = 8
    // requests. The summary and the slave's own count have to agree on it.
    EXPECT_NE(r.err.find("poll: cycles=1 requests=8 errors=0"), std::string::npos) << r.err;
    long merged = served();
    EXPECT_EQ(merged, 8);

    // Without merging each tag costs a request of its own, 1000 in all. This shows that the 8
    // above come from merging and not from the way requests are counted.
    r = proc::Run(Cat(Cat({Drvhost()}, TcpSettings(sim.port)),
                      {"poll", tags, "--cycles", "1", "--quiet", "--no-merge", "--period", "0"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("poll: cycles=1 requests=1000 errors=0"), std::string::npos) << r.err;
    EXPECT_EQ(served() - merged, 1000);
    unlink(tags.c_str());
    unlink(counter.c_str());
}

// Tags merged across a register the slave refuses: each is read on its own
// before either is reported failed.
TEST(DrvhostMbsim, ARefusedBlockIsReadAgainTagByTag)
{
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({"--set", "hr:100=11", "--set", "hr:105=22", "--exception", "102=2"})) << sim.line;
    std::string tags = TempPath("refused.tags");
    {
        std::ofstream f(tags);
        f << "a,1,6,0,100\nb,1,6,0,105\n";
    }
    proc::Result r =
        proc::Run(Cat(Cat({Drvhost(), "--format", "json"}, TcpSettings(sim.port)), {"poll", tags, "--cycles", "1"}));
    EXPECT_EQ(r.exitCode, 0) << r.err << r.out;
    EXPECT_NE(r.err.find("poll: cycles=1 requests=3 errors=0"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("\"value\":11"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"value\":22"), std::string::npos) << r.out;
    unlink(tags.c_str());
}

// The seconds of the day of each "time" of JSON lines, in their order.
std::vector<double> JsonTimes(const std::string &out)
{
    std::vector<double> times;
    for (size_t at = 0; (at = out.find("\"time\":\"", at)) != std::string::npos; at += 8) {
        int h = 0, m = 0;
        double sec = 0;
        if (std::sscanf(out.c_str() + out.find('T', at) + 1, "%d:%d:%lfZ", &h, &m, &sec) == 3)
            times.push_back(h * 3600.0 + m * 60 + sec);
    }
    return times;
}

// A tag read on its own, as a host without block merging reads it, or in a
// block: each value takes the time of its own exchange, not the cycle's
// first, behind a slave that answers late and behind one that never answers.
TEST(DrvhostMbsim, PolledValuesTakeTheTimeOfTheirOwnExchange)
{
    struct Case {
        std::vector<std::string> sim;
        std::string tags;
        double apart; // at least, between the first and the last value
    };
    const Case cases[] = {
        {{"--delay", "150"}, "x,1,6,0,0\ny,1,6,0,10\nz,1,6,0,20\n", 0.29},
        {{"--ids", "1,3"}, "a,1,6,0,0\nb,2,6,0,0\nc,3,6,0,0\n", 0.29},
    };
    std::string tags = TempPath("times.tags");
    for (const Case &c : cases) {
        proc::Mbsim sim;
        ASSERT_TRUE(sim.Start(c.sim)) << sim.line;
        std::ofstream(tags) << c.tags;
        for (const char *merge : {"--no-merge", "merged"}) {
            std::vector<std::string> poll = {"poll", tags, "--cycles", "1"};
            if (std::string(merge) == "--no-merge") poll.push_back(merge);
            proc::Result r =
                proc::Run(Cat(Cat({Drvhost(), "--format", "json"}, TcpSettings(sim.port)),
                              Cat({"-s", "IO.TimeoutMs=300", "-s", "VarnelModbus.WaitSilenceOnError=0"}, poll)));
            std::vector<double> times = JsonTimes(r.out);
            ASSERT_GE(times.size(), 2u) << r.out << r.err;
            EXPECT_GE(times.back() - times.front(), c.apart) << merge << "\n" << r.out;
        }
    }
    unlink(tags.c_str());
}

// 130 registers go out in two requests: drvhost says so, and when the second
// gets no answer, what was written and what may not have been.
TEST(DrvhostMbsim, SplitWriteSaysWhatItWrote)
{
    std::vector<std::string> write = {"write", "hr:100"};
    for (int i = 0; i < 130; ++i) write.push_back(std::to_string(i));
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({})) << sim.line;
    proc::Result r = proc::Run(Cat(Cat({Drvhost(), "--format", "json"}, TcpSettings(sim.port)), write));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "{\"ok\":true,\"note\":\"130 registers written in 2 requests, not at once (addresses 100 to 229)\"}\n");
    r = proc::Run(Cat(Cat({Drvhost()}, TcpSettings(sim.port)), write));
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_NE(r.err.find("drvhost: note: 130 registers written in 2 requests"), std::string::npos) << r.err;

    proc::Mbsim failing;
    ASSERT_TRUE(failing.Start({"--no-answer", "--fault-every", "2"})) << failing.line;
    r = proc::Run(Cat(Cat({Drvhost()}, TcpSettings(failing.port)),
                      Cat({"-s", "IO.TimeoutMs=200", "-s", "VarnelModbus.WaitSilenceOnError=0"}, write)));
    EXPECT_EQ(r.exitCode, 1);
    const std::string outcome = "123 of 130 registers written (addresses 100 to 222), 7 in doubt, the request got no "
                                "valid answer (addresses 223 to 229)";
    EXPECT_NE(r.err.find("drvhost: driver: ERROR: split write failed at its request 2: " + outcome + "!\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("drvhost: status text: " + outcome + "\n"), std::string::npos) << r.err;
}

// --parallel 4 against a slave that serves four at once: the same lines as one
// at a time, failures and their reasons included, with only the times apart.
TEST(DrvhostMbsim, ParallelPollPrintsWhatASerialPollPrints)
{
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({"--concurrent", "4", "--delay", "5", "--set", "hr:f32:0=1.5,2.5", "--set", "hr:300=7,8,9",
                           "--set", "coil:3=1", "--exception", "500=2"}))
        << sim.line;
    std::string tags = TempPath("parallel.tags");
    {
        std::ofstream f(tags);
        for (int i = 0; i < 24; ++i) f << "t" << i << ",1," << (i % 3 ? 6 : 16) << ",0," << i * 100 << "\n";
        f << "coil,1,1,0,3\nbad,1,6,0,500\nblock,1,6,0,300,3\nnone,1,99,0,0\n";
    }
    auto stripTimes = [](std::string text) {
        for (size_t at; (at = text.find("\"time\":\"")) != std::string::npos;)
            text.erase(at, text.find('"', at + 8) + 1 - at);
        return text;
    };
    std::string serial;
    for (const char *parallel : {"1", "4"}) {
        proc::Result r = proc::Run(Cat(Cat({Drvhost(), "--format", "json"}, TcpSettings(sim.port)),
                                       {"poll", tags, "--cycles", "2", "--period", "0", "--parallel", parallel}));
        EXPECT_EQ(r.exitCode, 1) << r.err;
        // The refused block of t5 and bad is read again tag by tag: 2 more requests a cycle.
        EXPECT_NE(r.err.find("poll: cycles=2 requests=56 errors=6"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("ILLEGAL DATA ADDRESS"), std::string::npos) << r.out;
        if (serial.empty())
            serial = stripTimes(r.out);
        else
            EXPECT_EQ(stripTimes(r.out), serial);
    }
    unlink(tags.c_str());
}

// Operations whose data field the protocol layer reverses: a tag read alone
// and the same tag merged with its neighbours into one block show one value.
TEST(DrvhostMbsim, FrameOrderReadsAgreeAloneAndMerged)
{
    proc::Mbsim sim;
    // 12 34 56 78 reversed is the U32 0x78563412; the double 1.5 stored reversed.
    ASSERT_TRUE(sim.Start({"--set", "hr:10=0x1234,0x5678,7", "--set", "hr:20=0,0,0,0xF83F,9"})) << sim.line;
    std::string operations = TempPath("frame.ops"), tags = TempPath("frame.tags");
    // A file given with --operations takes the place of the built-in table, so operation 6 is
    // listed here as well for the plain neighbours. Only operations 1 and 2 have FrameOrder 1.
    std::ofstream(operations)
        << "[Functions]\n"
           "Function: 1 Read: 3 Write: 16 Type: 7 Size: 4 FrameOrder: 1 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n"
           "Function: 2 Read: 3 Write: 16 Type: 10 Size: 8 FrameOrder: 1 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n"
           "Function: 6 Read: 3 Write: 6 Type: 6 Size: 2 FrameOrder: 0 ByteOrder: 0 WordOrder: 0 DWordOrder: 0\n"
           "[End]\n";
    // The tags lie side by side: u32 on registers 10 and 11, next on 12, dbl on 20 to 23, after on
    // 24. The poll reads them as one block, in which each value has to be reversed within its own
    // bytes; reversing the block as a whole would mix up the tags.
    std::ofstream(tags) << "u32,1,1,0,10\nnext,1,6,0,12\ndbl,1,2,0,20\nafter,1,6,0,24\n";
    auto host = [&](const std::vector<std::string> &cmd) {
        return proc::Run(
            Cat(Cat({Drvhost(), "--format", "json", "--operations", operations}, TcpSettings(sim.port)), cmd));
    };
    proc::Result r = host({"read", "1", "1", "0", "10"});
    // Registers 0x1234 0x5678 arrive as bytes 12 34 56 78. Reversed they are 0x78563412, which is
    // 2018915346 in decimal.
    EXPECT_NE(r.out.find("\"value\":2018915346,"), std::string::npos) << r.out << r.err;
    r = host({"read", "1", "2", "0", "20"});
    EXPECT_NE(r.out.find("\"value\":1.5,"), std::string::npos) << r.out << r.err;
    r = host({"poll", tags, "--cycles", "1"});
    // A single request proves that the values below were cut out of a merged block; otherwise the
    // poll would only repeat the two separate reads above.
    EXPECT_NE(r.err.find("poll: cycles=1 requests=1 errors=0"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("{\"tag\":\"u32\",\"cycle\":1,\"ok\":true,\"value\":2018915346,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"tag\":\"dbl\",\"cycle\":1,\"ok\":true,\"value\":1.5,"), std::string::npos) << r.out;
    unlink(operations.c_str());
    unlink(tags.c_str());
}

// A GE event stack in mbsim: the first poll cycle starts the download, a
// later one delivers the events; the card's count is cleared afterwards.
TEST(DrvhostMbsim, DownloadsASequenceOfEventsStack)
{
    proc::Mbsim sim;
    // The first event, 500/7/1, comes back as the value [7,1], with its 500 as milliseconds on top
    // of the base time; 250/3/0 comes back as [3,0].
    ASSERT_TRUE(sim.Start({"--soe", "1:100:500/7/1,250/3/0", "--soe-basetime", "032-10:20:30.400"})) << sim.line;
    // Has to be set before the spawn, as drvhost inherits it. It stays set in this process for the
    // tests that follow.
    setenv("TZ", "UTC", 1); // the card's base time is local time; the JSON shows UTC
    std::string tags = TempPath("soe.tags");
    std::ofstream(tags) << "events,1,80,0,100\npoint7,1,80,107,100\n";
    // The download needs several cycles, so the poll runs four of them with a period of 300 ms.
    // The checks below look for the events anywhere in the output and for point7 in the last
    // cycle.
    proc::Result r = proc::Run(Cat(Cat({Drvhost(), "--format", "json"}, TcpSettings(sim.port)),
                                   {"poll", tags, "--cycles", "4", "--period", "300"}));
    EXPECT_NE(r.out.find("\"value\":[{\"value\":[7,1],\"type\":\"U8\",\"quality\":192,\"time\":\""), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("{\"value\":[3,0],\"type\":\"U8\",\"quality\":192"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"tag\":\"point7\",\"cycle\":4,\"ok\":true,\"value\":1,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("T10:20:30.900Z"), std::string::npos) << r.out; // base time + 500 ms
    // An ordinary register read at the address of the stack shows the count there, which has to be
    // back at 0.
    r = proc::Run(Cat(Cat({Drvhost(), "--format", "json"}, TcpSettings(sim.port)), {"read", "1", "6", "0", "100"}));
    EXPECT_NE(r.out.find("\"value\":0"), std::string::npos) << r.out;
    unlink(tags.c_str());
}

TEST(DrvhostOffline, BrowseStatusAndDialog)
{
    proc::Result r = proc::Run({Drvhost(), "browse"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const char *folder : {"Tessel/", "  General/", "  Modem/", "  Ethernet/", "  Parameters/"})
        EXPECT_NE(r.out.find(folder), std::string::npos) << folder << "\n" << r.out;
    size_t params = r.out.find("  Parameters/");
    size_t count = 0;
    // Counts the lines under Parameters that are indented by four and start with "IO."; searching
    // from at + 1 moves past the last hit. Without the folder the search starts at npos and the
    // count stays 0. The expected number changes with each parameter that is added or removed.
    for (size_t at = r.out.find("\n    IO.", params); at != std::string::npos; at = r.out.find("\n    IO.", at + 1))
        ++count;
    EXPECT_EQ(count, 47u);

    // Started offline, the driver needs no device, so the command succeeds without a slave. The
    // name is case-sensitive: LOG is answered with 0, while log fails with status 1.
    r = proc::Run({Drvhost(), "-s", "IO.StartOffline=1", "status", "LOG"}, 20000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find(") 0"), std::string::npos) << r.out;
    r = proc::Run({Drvhost(), "-s", "IO.StartOffline=1", "status", "log"});
    EXPECT_EQ(r.exitCode, 1);

    std::string settings = TempPath("settings.json");
    // A file left over from an earlier run would supply the dialog with old settings, so the first
    // dialog starts without one.
    unlink(settings.c_str());
    // The last argument is what the dialog reads on standard input: a changed setting, then ok,
    // which saves it. The second dialog ends with cancel and has to leave the file the same to the
    // byte.
    r = proc::Run({Drvhost(), "--settings", settings, "dialog"}, 20000, "IO.TimeoutMs=777\nok\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::string saved = Slurp(settings);
    EXPECT_NE(saved.find("\"IO.TimeoutMs\": 777"), std::string::npos) << saved;
    r = proc::Run({Drvhost(), "--settings", settings, "dialog"}, 20000, "IO.TimeoutMs=5\ncancel\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Slurp(settings), saved);
    unlink(settings.c_str());

    // A new settings file that holds a secret is its owner's alone; an
    // existing one keeps its mode.
    auto modeOf = [](const std::string &path) {
        struct stat st {};
        return stat(path.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    // The mode of a new file depends on the umask, which drvhost inherits. Fixing it at 022 gives
    // 0644 for an ordinary file whatever the tester's own mask is; the old mask is put back at the
    // end.
    mode_t mask = umask(022);
    struct Save {
        const char *input;
        int before, after; // -1: no file before
    };
    const Save saves[] = {
        {"IO.TimeoutMs=777\nok\n", -1, 0644},
        {"IO.Ethernet.TLS.KeyPassword=pw-1\nok\n", -1, 0600},
        {"IO.Ethernet.TLS.KeyPassword=pw-1\nok\n", 0644, 0644},
    };
    for (const Save &s : saves) {
        unlink(settings.c_str());
        // Each case starts from no file at all or from one with a mode set by chmod, so the
        // outcome of the case before it has no influence.
        if (s.before >= 0) {
            std::ofstream(settings) << "{}\n";
            chmod(settings.c_str(), mode_t(s.before));
        }
        r = proc::Run({Drvhost(), "--settings", settings, "dialog"}, 20000, s.input);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(modeOf(settings), s.after) << s.input;
    }
    EXPECT_NE(Slurp(settings).find("pw-1"), std::string::npos);
    umask(mask);
    unlink(settings.c_str());
}

// A Modbus TCP slave on loopback whose every answer to function 3 says it
// holds no data (byte count 0); it serves one connection at a time for at
// most five seconds each.
class NoDataSlave {
public:
    // Binding to port 0 lets the system choose a free port, which getsockname then reads back. If
    // one of the calls fails, port stays 0, and the test asserts on that. The thread starts last,
    // when the socket it polls is set up.
    NoDataSlave()
    {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && listen(m_listen, 4) == 0 &&
            getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~NoDataSlave()
    {
        // The thread sees the flag after at most about 100 ms, the length of its polls. The
        // listening socket is closed only after the join, since until then the thread may still
        // poll it or accept from it.
        m_stop = true;
        m_thread.join();
        close(m_listen);
    }
    int port = 0;

private:
    void Serve()
    {
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0) continue;
            uint8_t q[260];
            // Only a wait without data counts as a turn, so 50 turns are five seconds of silence
            // on the connection. Requests that are answered do not use any up.
            for (int turns = 0; turns < 50 && !m_stop;) {
                pollfd c{fd, POLLIN, 0};
                if (poll(&c, 1, 100) != 1) {
                    ++turns;
                    continue;
                }
                // The answer below repeats bytes 0, 1 and 6 of the request, so at least seven are
                // needed. A closed connection (0) or an error (-1) falls under the same test.
                if (recv(fd, q, sizeof q, 0) < 7) break;
                // Echoes the transaction id, then protocol 0 and length 3 for the bytes that
                // follow: the unit id, function 3 and a byte count of 0. The frame is complete and
                // well-formed and just carries no data.
                const uint8_t a[] = {q[0], q[1], 0, 0, 0, 3, q[6], 3, 0};
                // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE and
                // end the whole test program; so it is an error that ends the connection.
                if (send(fd, a, sizeof a, MSG_NOSIGNAL) != sizeof a) break;
            }
            close(fd);
        }
    }
    int m_listen;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(DrvhostFailures, AFailedReadNamesItsStatusAndFirstCauseWithoutTheLog)
{
    NoDataSlave slave;
    ASSERT_NE(slave.port, 0);
    const std::string cause = "ERROR: byte count = 0! Received PDU has no data field!";
    proc::Result r =
        proc::Run(Cat(Cat({Drvhost(), "--format", "json"}, TcpSettings(slave.port)), {"read", "1", "6", "0", "0"}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.out.find("{\"ok\":false,\"error\":\"" + cause), std::string::npos) << r.out;
    size_t at = r.out.find("\"status\":\"0x");
    ASSERT_NE(at, std::string::npos) << r.out;
    // The searched text is 12 characters long including the 0x, so this takes the eight hex digits
    // after it. They are compared without prefix because the log writes hr= followed by the bare
    // digits.
    std::string status = r.out.substr(at + 12, 8);
    EXPECT_NE(r.err.find("drvhost: driver: " + cause), std::string::npos) << r.err;

    // The log on shows the same status in the call's trace.
    std::string log = TempPath("failure.log");
    r = proc::Run(Cat(Cat({Drvhost(), "--log", log}, TcpSettings(slave.port)), {"read", "1", "6", "0", "0"}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("status 0x" + status), std::string::npos) << r.err;
    EXPECT_NE(Slurp(log).find("= ERROR (hr=" + status + ")"), std::string::npos) << Slurp(log);
    unlink(log.c_str());
}

// The URL form stands for the long form: the same reads over each framing
// that mbsim serves on TCP, and a -s after it still wins.
TEST(DrvhostTarget, UrlFormReadsLikeTheLongForm)
{
    struct Case {
        const char *listen, *scheme;
    };
    const Case cases[] = {{"tcp", "tcp"}, {"rtu+tcp", "rtu+tcp"}, {"ascii+tcp", "ascii+tcp"}};
    for (const Case &c : cases) {
        proc::Mbsim sim;
        ASSERT_TRUE(sim.Start({"--listen", std::string(c.listen) + "://127.0.0.1:0", "--set", "hr:0=1234"}))
            << sim.line;
        std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(sim.port);
        proc::Result r = proc::Run({Drvhost(), "--format", "json", "--target", url, "-s", "VarnelModbus.Olderaddr=0",
                                    "-s", "IO.TimeoutMs=1000", "read", "1", "6", "0", "0"});
        EXPECT_EQ(r.exitCode, 0) << url << ": " << r.err;
        EXPECT_NE(r.out.find("\"value\":1234"), std::string::npos) << url << ": " << r.out;
    }

    // -s before --target loses, -s after wins: here the framing, which a TCP
    // slave does not answer; no byte comes, so the hint names the causes of
    // that over a gateway, a device of Modbus TCP among them.
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({"--set", "hr:0=1234"})) << sim.line;
    std::string url = "tcp://127.0.0.1:" + std::to_string(sim.port);
    proc::Result r = proc::Run({Drvhost(), "-s", "VarnelModbus.ModbusMode=0", "--target", url, "-s",
                                "VarnelModbus.Olderaddr=0", "read", "1", "6", "0", "0"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err.find("hint:"), std::string::npos) << r.err;
    r = proc::Run({Drvhost(), "--target", url, "-s", "VarnelModbus.ModbusMode=0", "-s", "IO.TimeoutMs=200", "-s",
                   "VarnelModbus.WaitSilenceOnError=0", "read", "1", "6", "0", "1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("drvhost: hint: no byte came back: check the slave address (N1=1) of the device behind the "
                         "gateway, and the gateway's RTU framing and serial line settings; a device that speaks Modbus "
                         "TCP itself needs VarnelModbus.ModbusMode=2\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("tcp://"), std::string::npos) << r.err;
}

TEST(MbsimListen, UrlErrorsAreUsageErrors)
{
    const std::pair<const char *, const char *> cases[] = {
        {"udp://127.0.0.1:0", "mbsim serves tcp, tls, rtu+tcp, ascii+tcp, rtu and ascii"},
        {"tls://127.0.0.1:0", "--listen tls:// needs --tls-cert, --tls-key and --tls-ca"},
        {"tcp://127.0.0.1:port", "port 'port'"},
        {"rtu:///dev/null?baud=x", "baud 'x'"},
    };
    for (auto &[url, names] : cases) {
        // The time limit matters if a URL is accepted by mistake: the simulator then stops by
        // itself and the test fails on its exit status instead of hanging.
        proc::Result r = proc::Run({proc::BuildDir() + "/mbsim", "--listen", url, "--max-seconds", "1"});
        EXPECT_EQ(r.exitCode, 2) << url;
        EXPECT_NE(r.err.find(names), std::string::npos) << url << ": " << r.err;
    }
}

// SIGINT and SIGTERM end a running poll after the request in flight, with the
// summary line and communication stopped; the exit status tells which one.
TEST(DrvhostSignals, PollEndsWithItsSummary)
{
    proc::Mbsim sim;
    // The delay of 50 ms per answer makes it likely that a signal finds a request in flight, the
    // case this test is about.
    ASSERT_TRUE(sim.Start({"--set", "hr:0=7", "--delay", "50"})) << sim.line;
    std::string tags = TempPath("signal.tags");
    std::ofstream(tags) << "a,1,6,0,0\nb,1,6,0,100\n";
    for (int signal : {SIGINT, SIGTERM}) {
        std::string out = TempPath("signal.out"), err = TempPath("signal.err");
        int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Without --cycles the poll has no end of its own, so only the signal can stop it. Its
        // output goes to files, which the test can read while it runs and which cannot fill up and
        // block it as a pipe could.
        pid_t pid =
            proc::Spawn(Cat(Cat({Drvhost()}, TcpSettings(sim.port)), {"poll", tags, "--period", "0"}), outFd, errFd);
        close(outFd);
        close(errFd);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Waiting for the second cycle makes sure that the poll is well under way. A signal sent
        // during start-up might meet a process that does not handle it yet.
        while (Slurp(out).find("cycle 2:") == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(pid, signal);
        int status = 0;
        // waitpid with WNOHANG returns 0 as long as the child runs, so this waits up to five
        // seconds (500 times 10 ms) and leaves the exit status in status.
        for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // If the loop has already reaped the child, this call returns -1 and leaves status as it
        // was. A 0 means that the child is still running; it is then killed and reaped so that it
        // does not outlive the test.
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "poll did not end on signal " << signal;
        }
        ASSERT_TRUE(WIFEXITED(status)) << "signal " << signal << " killed it";
        // The program has to exit by itself with 128 plus the signal number: 130 for SIGINT, 143
        // for SIGTERM. A child killed by the signal would already have failed the check above.
        EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
        std::string text = Slurp(err);
        EXPECT_NE(text.find("poll: cycles="), std::string::npos) << text;
        EXPECT_NE(text.find(" errors=0 "), std::string::npos) << text;
        unlink(out.c_str());
        unlink(err.c_str());
    }
    unlink(tags.c_str());
}

// The value of a JSON answer as its text: `"value":X` up to the next field.
// The value of a read's JSON line; a block's lines, one per element, as one list.
std::string JsonValue(const std::string &out)
{
    std::vector<std::string> values;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find("\"value\":");
        if (at == std::string::npos) continue;
        at += 8;
        size_t end = line.find(",\"type\":", at);
        values.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    if (values.empty()) return "(no value) " + out;
    if (values.size() == 1) return values[0];
    std::string list = "[";
    for (const std::string &v : values) list += (list.size() > 1 ? "," : "") + v;
    return list + "]";
}

// Each write is written exactly as typed or refused as a usage error with its
// reason; the slave, read back after each, shows what was written, and after
// a refusal that nothing changed. Several values: each is checked before any
// is sent.
TEST(DrvhostWrite, ValuesAreWrittenAsTypedOrRefusedWithNothingSent)
{
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({"--set", "coil:50=1", "--set", "hr:61=1234,5,6", "--set", "hr:i32:226=7", "--set",
                           "hr:f32:0=2.5", "--set", "hr:153=0x1234", "--set", "hr:str:10=ABCD"}))
        << sim.line;
    struct Case {
        std::vector<std::string> write; // after "write 1", or options before it
        int exitCode;
        std::string says;              // on standard error, for a refusal
        std::vector<std::string> read; // after "read 1"
        std::string value;             // read back
    };
    const Case cases[] = {
        // bits: 0, 1, on, off, true, false in any case; nothing else
        {{"1", "0", "50", "2"},
         2,
         "'2' is not a bit value for operation 1 (bit: 0, 1, on, off, true, false)",
         {"1", "0", "50"},
         "1"},
        {{"1", "0", "50", "yes"}, 2, "'yes' is not a bit value", {"1", "0", "50"}, "1"},
        {{"1", "0", "50", "OFF"}, 0, "", {"1", "0", "50"}, "0"},
        {{"1", "0", "50", "On"}, 0, "", {"1", "0", "50"}, "1"},
        {{"1", "0", "50", "false"}, 0, "", {"1", "0", "50"}, "0"},
        // a block through function 5: every coil, coil by coil
        {{"1", "0", "70", "1", "0", "TRUE", "on"}, 0, "", {"1", "0", "70", "--count", "4"}, "[1,0,1,1]"},
        // integers: decimal or 0x hex, within the type's range
        {{"6", "0", "61", "70000"},
         2,
         "drvhost: 70000 is out of range for operation 6 (uint16: 0 to 65535)\n",
         {"6", "0", "61"},
         "1234"},
        {{"6", "0", "61", "-1"},
         2,
         "-1 is out of range for operation 6 (uint16: 0 to 65535)",
         {"6", "0", "61"},
         "1234"},
        {{"6", "0", "61", "1.5"}, 2, "'1.5' is not an integer", {"6", "0", "61"}, "1234"},
        {{"6", "0", "61", "12abc"}, 2, "'12abc' is not an integer", {"6", "0", "61"}, "1234"},
        {{"6", "0", "61", "0x10000"}, 2, "0x10000 is out of range", {"6", "0", "61"}, "1234"},
        {{"6", "0", "61", "1", "2", "70000"},
         2,
         "value 3: 70000 is out of range for operation 6",
         {"6", "0", "61", "--count", "3"},
         "[1234,5,6]"},
        {{"6", "0", "61", "0x1F", "010", "+3"}, 0, "", {"6", "0", "61", "--count", "3"}, "[31,10,3]"},
        {{"12", "0", "226", "2147483648"},
         2,
         "2147483648 is out of range for operation 12 (int32: -2147483648 to 2147483647)",
         {"12", "0", "226"},
         "7"},
        {{"12", "0", "226", "-2147483648"}, 0, "", {"12", "0", "226"}, "-2147483648"},
        {{"3", "0", "226", "-32769"},
         2,
         "-32769 is out of range for operation 3 (int16: -32768 to 32767)",
         {"3", "0", "226"},
         "-32768"},
        // floats: C-locale numbers; NaN and infinities only when asked for
        {{"16", "0", "0", "1,5"}, 2, "'1,5' is not a number", {"16", "0", "0"}, "2.5"},
        {{"16", "0", "0", ""}, 2, "'' is not a number", {"16", "0", "0"}, "2.5"},
        {{"16", "0", "0", "nan"},
         2,
         "NaN and infinities are written only with --allow-nonfinite",
         {"16", "0", "0"},
         "2.5"},
        {{"16", "0", "0", "-Inf"}, 2, "--allow-nonfinite", {"16", "0", "0"}, "2.5"},
        {{"16", "0", "0", "1e39"}, 2, "1e39 is out of range for operation 16 (float", {"16", "0", "0"}, "2.5"},
        {{"16", "0", "0", "1e-39"}, 2, "1e-39 is too close to 0 for operation 16", {"16", "0", "0"}, "2.5"},
        // the nearest float of the text: FLT_MAX up to half a unit past it
        {{"16", "0", "0", "3.4028235e38"}, 0, "", {"6", "0", "0", "--count", "2"}, "[32639,65535]"},
        {{"16", "0", "0", "-3.40282347e38"}, 0, "", {"6", "0", "0", "--count", "2"}, "[65407,65535]"},
        {{"16", "0", "0", "3.4028235677973366e38"}, 0, "", {"6", "0", "0", "--count", "2"}, "[32639,65535]"},
        {{"16", "0", "0", "3.4028235677973367e38"},
         2,
         "3.4028235677973367e38 is out of range for operation 16 (float: -3.4028235e+38 to 3.4028235e+38)",
         {"6", "0", "0", "--count", "2"},
         "[32639,65535]"},
        {{"16", "0", "0", "-3.40282357e38"}, 2, "out of range", {"6", "0", "0", "--count", "2"}, "[32639,65535]"},
        {{"16", "0", "0", "-1.5e1"}, 0, "", {"16", "0", "0"}, "-15"},
        {{"--allow-nonfinite", "write", "1", "18", "0", "20", "NaN"},
         0,
         "",
         {"6", "0", "20", "--count", "4"},
         "[32760,0,0,0]"},
        {{"26", "0", "30", "9000000"},
         2,
         "9000000 is out of range for operation 26 (expmant32",
         {"26", "0", "30"},
         "0"},
        // BCD: no more digits than the size holds
        {{"20", "0", "153", "12345"},
         2,
         "12345 has 5 digits, more than operation 20 (bcd of 2 bytes: 0 to 9999) holds",
         {"20", "0", "153"},
         "1234"},
        {{"20", "0", "153", "-1"}, 2, "'-1' is not a decimal number", {"20", "0", "153"}, "1234"},
        {{"20", "0", "153", "9999"}, 0, "", {"6", "0", "153"}, "39321"},
        {{"21", "0", "153", "123456789"},
         2,
         "more than operation 21 (bcd of 4 bytes: 0 to 99999999) holds",
         {"6", "0", "153"},
         "39321"},
        // text: no longer than the operation's size
        {{"23", "0", "10", "ABCDEFGHI"},
         2,
         "'ABCDEFGHI' is 9 characters long; operation 23 (text) holds 8",
         {"23", "0", "10"},
         "\"ABCD\""},
        {{"23", "0", "10", "ABCDEFGH"}, 0, "", {"23", "0", "10"}, "\"ABCDEFGH\""},
        // an operation the table does not hold
        {{"99", "0", "0", "1"}, 2, "operation 99 is not in the operations table in force", {"6", "0", "0"}, "49520"},
    };
    const std::vector<std::string> host = Cat({Drvhost(), "--format", "json"}, TcpSettings(sim.port));
    for (const Case &c : cases) {
        std::vector<std::string> write = c.write[0].rfind("--", 0) == 0 ? c.write : Cat({"write", "1"}, c.write);
        std::string what = "write";
        for (const std::string &a : write) what += " " + a;
        proc::Result r = proc::Run(Cat(host, write));
        EXPECT_EQ(r.exitCode, c.exitCode) << what << "\n" << r.err;
        if (c.exitCode == 2) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << what << "\n" << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << what << "\n" << r.err;
            EXPECT_NE(r.err.find("\nsee drvhost --help\n"), std::string::npos) << r.err;
        }
        r = proc::Run(Cat(Cat(host, {"read", "1"}), c.read));
        EXPECT_EQ(JsonValue(r.out), c.value) << what << "\n" << r.err;
    }
}

// A misspelt key would be ignored and the link would run on a default:
// refused with the nearest declared key, from -s and from --settings alike.
TEST(DrvhostSettings, UnknownKeysAreRefusedWithTheNearestKnownOne)
{
    std::string file = TempPath("misspelt.json");
    // Holds one known key and one misspelt one. The same file is refused in the second case and
    // accepted in the last, where --allow-unknown-keys covers the keys from the file and from -s
    // alike.
    std::ofstream(file) << "{\"IO.TimeoutMs\": 100, \"VarnelModbus.ModbusMod\": 2}";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string says;
    };
    // The third case shows that the case of letters in a key does not matter; a key that differs
    // from a declared one only in that is known, not misspelt.
    const Case cases[] = {
        {{"-s", "IO.Ethernet.MainPrt=15020"},
         2,
         "drvhost: unknown setting key 'IO.Ethernet.MainPrt' in -s (did you mean IO.Ethernet.MainPort?); "
         "--allow-unknown-keys lets it through\nsee drvhost --help\n"},
        {{"--settings", file}, 2, "'VarnelModbus.ModbusMod' in '" + file + "' (did you mean VarnelModbus.ModbusMode?)"},
        {{"-s", "iO.sErial.BAUDRATE=19200"}, 0, ""},
        {{"--allow-unknown-keys", "-s", "Plant.Site=north", "--settings", file}, 0, ""},
    };
    for (const Case &c : cases) {
        // An offline status query needs no device, so the exit status depends on whether the
        // settings were accepted and on nothing else.
        proc::Result r = proc::Run(Cat(Cat({Drvhost()}, c.args), {"-s", "IO.StartOffline=1", "status", "LOG"}));
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[1] << "\n" << r.err;
        if (!c.says.empty()) {
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        }
    }
    unlink(file.c_str());
}

// `poll | head -3`: the poll ends soon after its reader has gone, while it
// waits for its next cycle or at its next write, with communication stopped,
// the summary on standard error and the status of SIGPIPE.
TEST(DrvhostSignals, ClosedOutputEndsThePollWith141)
{
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({"--set", "hr:0=7"})) << sim.line;
    std::string tags = TempPath("pipe.tags");
    std::ofstream(tags) << "a,1,6,0,0\nb,1,6,0,100\n";
    // A cycle prints three lines, a heading and two tags. With a period of 1000 ms the reader
    // leaves while the poll waits for its next cycle; with 0 the poll finds out at a following
    // write.
    for (const char *period : {"1000", "0"}) {
        int out[2];
        // Only the child's standard output may hold the writing end, and only the test the reading end.
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        std::string err = TempPath("pipe.err");
        int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = proc::Spawn(Cat(Cat({Drvhost()}, TcpSettings(sim.port)), {"poll", tags, "--period", period}),
                                out[1], errFd);
        // The test gives up its own writing end, so that the read below sees end of file if the
        // child ends early, instead of blocking.
        close(out[1]);
        close(errFd);
        // Three lines, as head -3 takes them, then the reader goes.
        std::string lines;
        char c;
        while (std::count(lines.begin(), lines.end(), '\n') < 3 && read(out[0], &c, 1) == 1) lines += c;
        // This was the last reading end, so from here on a write by the child fails with EPIPE or
        // raises SIGPIPE.
        close(out[0]);
        EXPECT_EQ(lines.rfind("cycle 1: ", 0), 0u) << lines;
        int status = 0;
        for (int i = 0; i < 1000 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "poll --period " << period << " went on after its output closed";
        }
        ASSERT_TRUE(WIFEXITED(status)) << "a signal ended it: " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        // 141 is 128 + 13, the number of SIGPIPE. The child has to exit with it on its own, after
        // its summary, and not die of the signal.
        EXPECT_EQ(WEXITSTATUS(status), 141);
        std::string text = Slurp(err);
        EXPECT_NE(text.find("poll: cycles="), std::string::npos) << text;
        EXPECT_NE(text.find(" errors=0 "), std::string::npos) << text;
        unlink(err.c_str());
    }
    unlink(tags.c_str());
}

// A signal that arrives while a cycle's first request is in flight: the
// request is finished and its tag printed; the tag never asked is not.
TEST(DrvhostSignals, CycleCutShortPrintsTheTagsItRead)
{
    std::string counter = TempPath("cut.counter");
    proc::Mbsim sim;
    // The long delay holds the first answer back for 400 ms, which leaves time to see the request
    // in the counter file and send the signal before the answer is there.
    ASSERT_TRUE(sim.Start({"--set", "hr:0=7", "--delay", "400", "--counter", counter})) << sim.line;
    std::string tags = TempPath("cut.tags"), out = TempPath("cut.out"), err = TempPath("cut.err");
    // The registers lie 100 apart and are asked for one after the other. If both came in one
    // request, the second tag would have been read too and the check for its absence would fail.
    std::ofstream(tags) << "first,1,6,0,0\nsecond,1,6,0,100\n";
    int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = proc::Spawn(Cat(Cat({Drvhost()}, TcpSettings(sim.port)), {"poll", tags}), outFd, errFd);
    close(outFd);
    close(errFd);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A count of 1 is the sign that the first request has reached the slave. Looking every 5 ms
    // keeps the signal well inside the 400 ms.
    while (std::atol(Slurp(counter).c_str()) < 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    kill(pid, SIGINT);
    int status = 0;
    for (int i = 0; i < 500 && waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "poll did not end on SIGINT";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130);
    std::string printed = Slurp(out);
    // The cut cycle still gets its heading, with the one request made, followed by the tag that
    // was read. The summary counts it as a cycle as well.
    EXPECT_NE(printed.find("cycle 1: 1 requests\n  first "), std::string::npos) << printed;
    EXPECT_NE(printed.find(") 7\n"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("second"), std::string::npos) << printed;
    EXPECT_NE(Slurp(err).find("poll: cycles=1 requests=1 errors=0 "), std::string::npos) << Slurp(err);
    for (const std::string &f : {tags, out, err, counter}) unlink(f.c_str());
}

// The hint after a time-out with no byte names its likely causes; the
// driver's lines about its own course show only when asked for.
TEST(DrvhostFailures, NoByteHintAndInternalLines)
{
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({"--set", "hr:0=7"})) << sim.line;
    proc::Result r = proc::Run(
        Cat(Cat({Drvhost()}, TcpSettings(sim.port)),
            {"-s", "IO.TimeoutMs=200", "-s", "VarnelModbus.WaitSilenceOnError=0", "read", "9", "6", "0", "0"}));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("drvhost: hint: no byte came back: check the slave address (N1=9, the unit id a gateway "
                         "forwards to)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("Selected ModbusTCP protocol!"), std::string::npos) << r.err;

    const std::vector<std::string> serial = {
        "-s", "IO.Type=Serial", "-s", "IO.Serial.Device=/nonexistent/tty", "read", "1", "6", "0", "1"};
    r = proc::Run(Cat({Drvhost()}, serial));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Serial: cannot open /nonexistent/tty"), std::string::npos) << r.err;
    for (const char *line : {"Selected RTU mode!", "drvStartComm(0,0,0,0)"})
        EXPECT_EQ(r.err.find(line), std::string::npos) << r.err;
    r = proc::Run(Cat({Drvhost(), "--verbose"}, serial));
    for (const char *line : {"drvhost: driver: Selected RTU mode!", "drvhost: driver: drvStartComm(0,0,0,0)"})
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;

    // A serial line on which nothing answers: the hint names the line's settings,
    // those the port took. A pty keeps no parity: asked for, it is refused at start.
    proc::PtyPair line;
    if (!proc::HaveSocat() || !line.Start("hint")) GTEST_SKIP() << "no socat pty pair";
    r = proc::Run({Drvhost(), "--target", "rtu://" + line.a + "?baud=19200&stop=2", "-s", "IO.TimeoutMs=200", "-s",
                   "VarnelModbus.WaitSilenceOnError=0", "read", "3", "6", "0", "1"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("drvhost: hint: no byte came back: check the slave address (N1=3) and that the line settings "
                         "(19200 baud, parity none, 8 data bits, stop bits 2) and the framing (RTU) are the slave's\n"),
              std::string::npos)
        << r.err;
    for (int i = 0; i < 2; ++i) {
        r = proc::Run({Drvhost(), "--target", "rtu://" + line.a + "?baud=19200&parity=even", "-s", "IO.TimeoutMs=200",
                       "read", "3", "6", "0", "1"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_NE(r.err.find("drvhost: driver: Serial: " + line.a + " does not take parity even (it keeps none)\n"),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("hint: no byte came back"), std::string::npos) << r.err;
    }
}

// A serial line on which another slave answers: its answer shows in the
// driver's line and in the hint, which says no "no byte came back".
TEST(DrvhostFailures, AnswerOfAnotherSlaveIsNamedInTheHint)
{
    proc::PtyPair line;
    if (!proc::HaveSocat() || !line.Start("other")) GTEST_SKIP() << "no socat pty pair";
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t slave = proc::Spawn({"/usr/bin/python3", proc::SourceDir() + "/tests/interop/hostile_slave.py", "rtu",
                               "--device", line.b, "--other-unit", "1"},
                              out[1]);
    close(out[1]);
    char ready[128] = {};
    pollfd p{out[0], POLLIN, 0};
    const bool serving = poll(&p, 1, 10000) > 0 && read(out[0], ready, sizeof ready - 1) > 0;
    close(out[0]);
    ASSERT_TRUE(serving && std::string(ready).find("hostile_slave: serving") == 0) << ready;
    proc::Result r =
        proc::Run({Drvhost(), "--target", "rtu://" + line.a, "-s", "IO.TimeoutMs=200", "read", "1", "6", "0", "1"});
    proc::Stop(slave);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(
        r.err.find("drvhost: driver: IOReceiveBuffer: answer of slave 2 ignored (7 bytes), waiting for slave 1\n"),
        std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("drvhost: hint: an answer of slave 2 came and was ignored: check the slave address (N1=1); "
                         "another slave may answer to it too\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("no byte came back"), std::string::npos) << r.err;
}

TEST(DrvhostOutput, CsvOpsAndVersion)
{
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({"--set", "hr:0=1234,5", "--set", "hr:str:10=A,B", "--exception", "7=2"})) << sim.line;
    std::string tags = TempPath("csv.tags");
    std::ofstream(tags) << "one,1,6,0,0\nblock,1,6,0,0,2\ntext,1,22,0,10\nbad,1,6,0,7\n";
    proc::Result r = proc::Run(Cat(Cat({Drvhost(), "--format", "csv"}, TcpSettings(sim.port)),
                                   {"poll", tags, "--cycles", "2", "--period", "0", "--no-merge"}));
    EXPECT_EQ(r.exitCode, 1) << r.err; // the tag with the exception
    std::vector<std::string> lines;
    std::stringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 9u) << r.out;
    EXPECT_EQ(lines[0], "time,tag,value,quality,error");
    auto row = [](const std::string &line) { return line.substr(line.find(',') + 1); }; // without the time
    EXPECT_EQ(row(lines[1]), "one,1234,192,");
    EXPECT_EQ(row(lines[2]), "block,\"[1234,5]\",192,");
    EXPECT_EQ(row(lines[3]), "text,\"A,\",192,");
    EXPECT_EQ(row(lines[4]).rfind("bad,,,", 0), 0u) << lines[4];
    EXPECT_NE(lines[4].find("ILLEGAL DATA ADDRESS"), std::string::npos) << lines[4];
    EXPECT_EQ(row(lines[5]), row(lines[1]));
    EXPECT_EQ(lines[1].size() > 24 && lines[1][4] == '-' && lines[1][23] == 'Z', true) << lines[1];
    unlink(tags.c_str());

    r = proc::Run({Drvhost(), "ops"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("N2     Read  Write Type"), std::string::npos) << r.out;
    EXPECT_NE(
        r.out.find("\n16     3     16    float         4         0         0          0          0      no  hr --as "
                   "float\n"),
        std::string::npos)
        << r.out;
    std::string opsFile = TempPath("ops.txt");
    std::ofstream(opsFile) << "[Functions]\nFunction: 7 Read: 3 Write: 16 Type: 8 Size: 4 FrameOrder: 0 ByteOrder: 0 "
                              "WordOrder: 1 DWordOrder: 0\nFunction: 70 Read: 0 Write: 65 1 Type: 6 Size: 2 "
                              "FrameOrder: 0 ByteOrder: 1 WordOrder: 0 DWordOrder: 0 UseBitMask: 1\n[End]\n";
    r = proc::Run({Drvhost(), "--operations", opsFile, "--format", "json", "ops"});
    EXPECT_EQ(r.out, "{\"n2\":7,\"read\":\"3\",\"write\":\"16\",\"type\":\"float\",\"typeNumber\":8,\"size\":4,"
                     "\"byteOrder\":0,\"wordOrder\":1,\"dwordOrder\":0,\"frameOrder\":0,\"bitMask\":false,"
                     "\"plain\":\"hr --as float --order CDAB\"}\n"
                     "{\"n2\":70,\"read\":\"-\",\"write\":\"65/1\",\"type\":\"uint16\",\"typeNumber\":6,\"size\":2,"
                     "\"byteOrder\":1,\"wordOrder\":0,\"dwordOrder\":0,\"frameOrder\":0,\"bitMask\":true,"
                     "\"plain\":null}\n");
    // drvhost reads the text with the driver's parser: what the driver refuses, ops refuses for its reason.
    std::ofstream(opsFile) << "[Functions]\nFunction: 70 Read: 65 1 Write: 0 Type: 6 Size: 2 FrameOrder: 0 "
                              "ByteOrder: 1 WordOrder: 0 DWordOrder: 0\n[End]\n";
    r = proc::Run({Drvhost(), "--operations", opsFile, "ops"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("the operations text is not a table: invalid read function code\n"), std::string::npos)
        << r.err;
    unlink(opsFile.c_str());

    for (const char *program : {"drvhost", "mbsim"}) {
        r = proc::Run({proc::BuildDir() + "/" + program, "--version"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, std::string(program) + " " VARNEL_VERSION "\n");
    }
}

} // namespace

// Numbers are decimal or 0x hexadecimal wherever they are typed: a leading
// zero never makes one octal, in tag numbers, plain addresses, counts and
// the lines of a tag file alike.
TEST(DrvhostNumbers, LeadingZerosAreDecimal)
{
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({})) << sim.line;
    const std::vector<std::string> host = Cat({Drvhost(), "--format", "json"}, TcpSettings(sim.port));
    struct Case {
        std::vector<std::string> write, read; // after "write", "read"
        std::string value;
    };
    const Case cases[] = {
        {{"hr:0100", "5"}, {"1", "6", "0", "100"}, "5"},
        {{"1", "6", "0", "0101", "6"}, {"hr:101"}, "6"},
        {{"1", "016", "0", "0102", "1.5"}, {"hr:102", "--as", "float"}, "1.5"},
        {{"hr:0x70", "--id", "01", "9"}, {"1", "6", "0", "112"}, "9"},
        {{"1", "6", "0", "120", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
         {"hr:120", "--count", "010"},
         "[1,2,3,4,5,6,7,8,9,10]"},
    };
    for (const Case &c : cases) {
        proc::Result r = proc::Run(Cat(Cat(host, {"write"}), c.write));
        EXPECT_EQ(r.exitCode, 0) << c.write[0] << "\n" << r.err;
        r = proc::Run(Cat(Cat(host, {"read"}), c.read));
        EXPECT_EQ(JsonValue(r.out), c.value) << c.write[0] << "\n" << r.err;
    }
    // What octal would have reached stays untouched.
    proc::Result r = proc::Run(Cat(host, {"read", "hr:64", "--count", "2"}));
    EXPECT_EQ(JsonValue(r.out), "[0,0]") << r.err;

    const std::string tags = TempPath("zeros.tags");
    std::ofstream(tags) << "a,01,06,00,0100\nb,1,6,0,0120,010\n";
    r = proc::Run(Cat(host, {"poll", tags, "--cycles", "1", "--no-merge"}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\"tag\":\"a\",\"cycle\":1,\"ok\":true,\"value\":5,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"value\":[1,2,3,4,5,6,7,8,9,10]"), std::string::npos) << r.out;
    unlink(tags.c_str());
}

// With older addressing the driver sends N4 - 1: N4 0 of a register or coil
// operation would reach address 65535. Such a tag is a usage error that says
// why, wherever it is typed, and nothing is sent; without older addressing,
// and for tags whose N4 is no address, it stays what it was.
TEST(DrvhostOlderAddressing, AddressZeroIsRefusedWithTheReason)
{
    proc::Mbsim sim;
    ASSERT_TRUE(sim.Start({"--set", "hr:65535=4321", "--set", "hr:0=17"})) << sim.line;
    std::vector<std::string> older = TcpSettings(sim.port);
    older.erase(std::find(older.begin(), older.end(), "VarnelModbus.Olderaddr=0") - 1,
                std::find(older.begin(), older.end(), "VarnelModbus.Olderaddr=0") + 1);
    const std::vector<std::string> host = Cat({Drvhost(), "--format", "json"}, older);
    const std::string tags = TempPath("older.tags");
    std::ofstream(tags) << "ok,1,6,0,1\nwrong,1,6,0,0\n";
    const std::string reg = "address 0 with older addressing (VarnelModbus.Olderaddr = 1) reaches register 65535; "
                            "registers count from 1 here, or set VarnelModbus.Olderaddr = 0";
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"write", "1", "6", "0", "0", "5"}, reg},
        {{"write", "1", "16", "0", "0", "2.5"}, reg},
        {{"read", "1", "3", "0", "0"}, reg},
        {{"read", "1", "1", "0", "0"}, "reaches coil 65535; coils count from 1 here"},
        {{"read", "1", "2", "0", "0"}, "reaches discrete input 65535"},
        {{"read", "1", "4", "0", "0", "--count", "2"}, "reaches input register 65535"},
        {{"watch", "1", "6", "0", "0", "--cycles", "1"}, reg},
        {{"poll", tags, "--cycles", "1"}, ":2: tag 'wrong': " + reg},
    };
    for (const Case &c : cases) {
        proc::Result r = proc::Run(Cat(host, c.args));
        EXPECT_EQ(r.exitCode, 2) << c.args[0] << " " << c.args[1] << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    proc::Result r = proc::Run(Cat(host, {"read", "1", "6", "0", "1"}));
    EXPECT_EQ(JsonValue(r.out), "17") << r.err; // N4 1 is register 0
    r = proc::Run(Cat(host, {"read", "hr:0"}));
    EXPECT_EQ(JsonValue(r.out), "17") << r.err;
    r = proc::Run(Cat(host, {"read", "1", "9999", "0", "0"}));
    EXPECT_EQ(r.exitCode, 0) << r.err; // the slave status: N4 is no address
    r = proc::Run(Cat(Cat({Drvhost(), "--format", "json"}, TcpSettings(sim.port)), {"read", "1", "6", "0", "65535"}));
    EXPECT_EQ(JsonValue(r.out), "4321") << r.err; // nothing was written there
    r = proc::Run(Cat(Cat({Drvhost(), "--format", "json"}, TcpSettings(sim.port)), {"read", "1", "6", "0", "0"}));
    EXPECT_EQ(JsonValue(r.out), "17") << r.err;
    unlink(tags.c_str());
}

// A float shows in its shortest form that reads back as the same float, a
// double likewise, in every output: the text form, JSON, CSV, poll and watch.
// What is shown, written back, gives the same registers.
TEST(DrvhostOutput, RealsShowInTheirShortestRoundTripForm)
{
    proc::Mbsim sim;
    ASSERT_TRUE(
        sim.Start({"--set", "hr:f32:0=123.456", "--set", "hr:4=0x7FEF,0xFFFF,0xFFFF,0xFFFF", "--set", "hr:8=0x7FC0,0"}))
        << sim.line;
    auto host = [&](const std::string &format, const std::vector<std::string> &cmd) {
        return proc::Run(Cat(Cat({Drvhost(), "--format", format}, TcpSettings(sim.port)), cmd));
    };
    const std::string tags = TempPath("reals.tags");
    std::ofstream(tags) << "f,1,16,0,0\nd,1,18,0,4\n";
    struct Case {
        std::string format;
        std::vector<std::string> cmd;
        std::vector<std::string> shows;
    };
    const Case cases[] = {
        {"text", {"read", "hr:0", "--as", "float"}, {") 123.456\n"}},
        {"json", {"read", "hr:0", "--as", "float"}, {"\"value\":123.456,"}},
        {"text", {"read", "hr:4", "--as", "double"}, {") 1.7976931348623157e+308\n"}},
        {"json", {"read", "hr:4", "--as", "double"}, {"\"value\":1.7976931348623157e+308,"}},
        {"csv", {"poll", tags, "--cycles", "1"}, {",f,123.456,192,", ",d,1.7976931348623157e+308,192,"}},
        {"text", {"poll", tags, "--cycles", "1"}, {") 123.456\n", ") 1.7976931348623157e+308\n"}},
        {"json", {"poll", tags, "--cycles", "1"}, {"\"value\":123.456,", "\"value\":1.7976931348623157e+308,"}},
        {"text", {"watch", "hr:0", "--as", "float", "--cycles", "1"}, {" 123.456\n"}},
        {"json", {"watch", "hr:4", "--as", "double", "--cycles", "1"}, {"\"value\":1.7976931348623157e+308,"}},
    };
    for (const Case &c : cases) {
        proc::Result r = host(c.format, c.cmd);
        EXPECT_EQ(r.exitCode, 0) << c.format << " " << c.cmd[0] << "\n" << r.err;
        for (const std::string &s : c.shows) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
    }
    // The shown text written back: the same registers.
    EXPECT_EQ(host("text", {"write", "hr:12", "--as", "double", "1.7976931348623157e+308"}).exitCode, 0);
    EXPECT_EQ(host("text", {"write", "hr:16", "--as", "float", "123.456"}).exitCode, 0);
    EXPECT_EQ(JsonValue(host("json", {"read", "hr:12", "--count", "6"}).out), "[32751,65535,65535,65535,17142,59769]");
    EXPECT_EQ(JsonValue(host("json", {"read", "hr:16", "--count", "2"}).out), "[17142,59769]");
    unlink(tags.c_str());
}
