/*
 * Checks the log with real files in a temporary directory and with a sink that receives the lines.
 * Logging is state of the whole process: LogToFile or a sink turns it on, LogClose or a null sink
 * turns it off. The fixture does both after each test, so the next one starts with logging off.
 * Files are read back after the log is closed.
 */
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tessel.h"

namespace {

// Returns the lines without their line feeds. After the loop start is just past the last line
// feed, so text beyond it is an unfinished line and fails the test. A file that cannot be opened
// gives no lines.
std::vector<std::string> LinesOf(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
    EXPECT_EQ(start, text.size()) << "last line not ended";
    return lines;
}

// Every test gets an empty directory, closes the log and leaves no sink behind.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array.
        char dir[] = "/tmp/tessel-log-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        m_dir = dir;
    }
    void TearDown() override
    {
        LogClose();
        LogSetSink(nullptr, nullptr);
        std::string cmd = "rm -rf '" + m_dir + "'";
        EXPECT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string m_dir;
};

TEST_F(LogFile, LinesCarryLocalTimeAndAppend)
{
    std::string path = m_dir + "/driver.log";
    std::u16string wide = IOFromUtf8(path);
    EXPECT_FALSE(LogEnabled(logDriver));
    LogToFile(wide.c_str());
    ASSERT_TRUE(LogEnabled(logDriver));
    Log(logDriver, u"Tag(%s) = %d caf\u00E9", u"T1", 5);
    // T takes an eight-bit format, and its own line feed must not lead to an empty extra line.
    T("Line %d: unknown function\n", 7);
    LogClose();
    EXPECT_FALSE(LogEnabled(logDriver));
    Log(logDriver, u"not written");
    // Opening the same path again appends. Together with the text dropped while the log was
    // closed, that makes three lines.
    LogToFile(wide.c_str());
    Log(logDriver, u"again");
    LogClose();

    std::vector<std::string> lines = LinesOf(path);
    ASSERT_EQ(lines.size(), 3u);
    const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (.*)$)");
    const char *texts[] = {"Tag(T1) = 5 caf\xC3\xA9", "Line 7: unknown function", "again"};
    for (size_t i = 0; i < 3; ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, stamp)) << lines[i];
        EXPECT_EQ(m[1].str(), texts[i]);
    }
}

TEST_F(LogFile, BackslashPathsMapBelowWorkingDirectory)
{
    // The working directory belongs to the whole process, so it is put back before the files are
    // checked.
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(m_dir.c_str()), 0);
    ASSERT_EQ(mkdir("a", 0755), 0);
    // A leading backslash stands for the working directory and the others separate directories, so
    // \a\b.log ends up as a/b.log. Directory a has to exist beforehand.
    LogToFile(u"\\Modbus.log");
    Log(logDriver, u"one");
    LogToFile(u"\\a\\b.log"); // closes the previous file
    Log(logDriver, u"two");
    LogClose();
    ASSERT_EQ(chdir(previous), 0);

    std::vector<std::string> first = LinesOf(m_dir + "/Modbus.log"), second = LinesOf(m_dir + "/a/b.log");
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    // Skips the time stamp of 23 characters and the blank after it.
    EXPECT_EQ(first[0].substr(24), "one");
    EXPECT_EQ(second[0].substr(24), "two");
}

TEST_F(LogFile, ConcurrentWritersKeepLinesWhole)
{
    std::string path = m_dir + "/threads.log";
    LogToFile(IOFromUtf8(path).c_str());
    constexpr int kThreads = 4, kLines = 300;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                Log(logDriver, u"writer %d line %03d %s", t, i, u"xxxxxxxxxxxxxxxxxxxxxxxx");
        });
    // All writers must be done before the log is closed, or their remaining lines would be lost.
    for (auto &w : writers) w.join();
    LogClose();
    std::vector<std::string> lines = LinesOf(path);
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    // The pattern covers a line from end to end, so two writers mixed in one line cannot match.
    // The order between threads is left open.
    const std::regex shape(R"(^[0-9: .-]{23} writer [0-3] line \d{3} x{24}$)");
    for (const auto &line : lines) ASSERT_TRUE(std::regex_match(line, shape)) << line;
}

TEST_F(LogFile, UnopenableFileIsReportedOnceAndLogStaysOff)
{
    std::string path = m_dir + "/missing/x.log";
    std::u16string wide = IOFromUtf8(path);
    testing::internal::CaptureStderr();
    // The missing directory is not created. The message comes from this call, and the two log
    // calls after it add nothing to it.
    LogToFile(wide.c_str());
    Log(logDriver, u"lost %d", 1);
    T("lost too");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "tessel: cannot open log file '" + path + "': No such file or directory\n");
    EXPECT_FALSE(LogEnabled(logDriver));
}

TEST_F(LogFile, SinkSeesLinesWithoutPrefix)
{
    std::vector<std::string> seen;
    // The sink is a plain function pointer, so the lambda captures nothing and gets the vector
    // through ctx. Each line is copied into a string there.
    LogSetSink([](void *ctx, const char *line) { static_cast<std::vector<std::string> *>(ctx)->push_back(line); },
               &seen);
    EXPECT_TRUE(LogEnabled(logDriver));
    Log(logDriver, u"hr = %08X", static_cast<unsigned>(E_FAIL));
    // Long enough to show that a line reaches the sink uncut.
    std::string longText(3000, 'y');
    Log(logDriver, u"%hs", longText.c_str());
    // The line feed is taken off before the sink sees the line.
    T("%s\n", "eight-bit");
    LogSetSink(nullptr, nullptr);
    EXPECT_FALSE(LogEnabled(logDriver));
    Log(logDriver, u"unseen");
    EXPECT_EQ(seen, (std::vector<std::string>{"hr = 80004005", longText, "eight-bit"}));

    LogMode(2);
    EXPECT_EQ(LogGetMode(), 2);
    LogMode(1);
    EXPECT_EQ(LogGetMode(), 1);
}

} // namespace
