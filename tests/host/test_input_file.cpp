// Files drvhost reads whole (tag files, operations files, plant files): no
// larger than their bound; only regular files for the gateway, never waited
// for; pipes too where a user names them on the command line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "InputFile.h"

namespace {

std::string Temp(const std::string &name) { return "/tmp/varnel-input-" + std::to_string(getpid()) + "-" + name; }

TEST(InputFile, OnlyRegularFilesWithinTheBoundAreRead)
{
    std::string fifo = Temp("fifo"), dir = Temp("dir"), exact = Temp("exact"), over = Temp("over");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    std::ofstream(exact) << std::string(100, 'x');
    std::ofstream(over) << std::string(101, 'x');
    struct Case {
        std::string path;
        bool ok;
        std::string reason;
    };
    const Case cases[] = {
        {exact, true, ""},
        {over, false, "larger than 100 bytes"},
        // Says it is empty, holds more: the bound is on what is read.
        {"/proc/self/status", false, "larger than 100 bytes"},
        {"/dev/zero", false, "not a regular file"},
        {fifo, false, "not a regular file"}, // no writer: opening it would wait for one
        {dir, false, "Is a directory"},
        {Temp("missing"), false, "No such file or directory"},
    };
    for (const Case &c : cases) {
        std::string text, reason;
        EXPECT_EQ(ReadInputFile(c.path, text, reason, 100), c.ok) << c.path;
        EXPECT_EQ(reason, c.reason) << c.path;
        EXPECT_EQ(text.size(), c.ok ? 100u : 0u) << c.path;
    }
    std::string text, reason;
    EXPECT_TRUE(ReadInputFile("/proc/self/status", text, reason)) << reason;
    unlink(fifo.c_str());
    rmdir(dir.c_str());
    unlink(exact.c_str());
    unlink(over.c_str());
}

// A pipe named on drvhost's command line is read to its end, within the bound;
// a device still is not.
TEST(InputFile, APipeIsReadWhenPipesAreTaken)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], "a,1,6,0,1\n", 10), 10);
    close(p[1]);
    std::string text, reason;
    EXPECT_TRUE(ReadInputFile("/dev/fd/" + std::to_string(p[0]), text, reason, 100, InputFiles::PipesToo)) << reason;
    EXPECT_EQ(text, "a,1,6,0,1\n");
    close(p[0]);
    EXPECT_FALSE(ReadInputFile("/dev/zero", text, reason, 100, InputFiles::PipesToo));
    EXPECT_EQ(reason, "not a regular file");
}

TEST(InputFile, AFileOverTheDefaultBoundOf16MiBIsRefused)
{
    std::string big = Temp("big");
    int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, off_t(kInputFileLimit) + 1), 0); // sparse: nothing on disk
    close(fd);
    std::string text, reason;
    EXPECT_FALSE(ReadInputFile(big, text, reason));
    EXPECT_EQ(reason, "larger than 16 MiB");
    unlink(big.c_str());
}

} // namespace
