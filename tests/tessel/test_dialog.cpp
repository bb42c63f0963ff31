/*
 * Drives the text form of the settings dialog with prepared input and checks its output, its
 * status and what it leaves in the bag. RunDialog feeds the input through a pipe in place of
 * standard input and captures standard output while the dialog runs. Both tests start from the
 * standard settings, so the defaults 1000 and 1 tell whether an edit took effect.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include "StdioRedirect.h"
#include "tessel.h"

namespace {

constexpr HRESULT32 kCancelled = static_cast<int32_t>(0x80004004u);

// Runs the dialog with input on standard input and answers its output.
HRESULT32 RunDialog(CConfigData &config, const std::string &input, std::string &output)
{
    int fds[2];
    if (pipe(fds) != 0) return E_FAIL;
    // Nothing reads the pipe until the dialog starts, so the whole input has to fit into the
    // pipe's buffer or this write would block.
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // With the write end open the dialog would wait for more after the last line instead of
    // meeting the end of input.
    close(fds[1]);
    HRESULT32 status = E_FAIL;
    {
        StdioRedirect redirect(STDIN_FILENO, fds[0]);
        std::vector<IOConfigPage *> pages;
        testing::internal::CaptureStdout();
        status = IOConfigDialog(config, nullptr, u"Modbus settings", pages);
        output = testing::internal::GetCapturedStdout();
    }
    return status;
}

uint8_t TypeOf(const CConfigData &c, const char16_t *key)
{
    HVALUE h = c.GetHVALUE(key);
    uint8_t t = hvGetType(h);
    hvRelease(h);
    return t;
}

TEST(Dialog, AcceptedEditsAreTyped)
{
    CConfigData config;
    IOLoadStandardSettings(config);
    std::string out;
    // A declared key keeps its type, so 250 is stored as HV_U32. For other keys the text decides:
    // 12 gives HV_I32, 1.5 gives HV_R64 and the rest HV_STR. A misfit such as abc or an unknown
    // command is reported, and the dialog goes on to the next line.
    const std::string input = "IO.TimeoutMs = 250\n"
                              "IO.Serial.Device=/dev/pts/3\n"
                              "VarnelModbus.ModbusMode=2\n"
                              "Count=12\n"
                              "Ratio=1.5\n"
                              "Label=hello world\n"
                              "IO.Serial.Port=abc\n"
                              "nonsense\n"
                              "list\n"
                              "ok\n";
    ASSERT_EQ(RunDialog(config, input, out), S_OK);

    // Searching backwards from position 0 can match only at the very start, so the title has to
    // come first.
    EXPECT_EQ(out.rfind("Modbus settings\n", 0), 0u) << out;
    EXPECT_NE(out.find("  IO.TimeoutMs = 1000\n"), std::string::npos);
    EXPECT_NE(out.find("  IO.TimeoutMs = 250\n"), std::string::npos) << "list shows the edits";
    EXPECT_NE(out.find("'abc' does not fit the type of IO.Serial.Port"), std::string::npos);
    EXPECT_NE(out.find("unknown command 'nonsense'"), std::string::npos);

    const std::pair<const char16_t *, uint8_t> types[] = {{u"IO.TimeoutMs", HV_U32},
                                                          {u"IO.Serial.Device", HV_STR},
                                                          {u"VarnelModbus.ModbusMode", HV_I32},
                                                          {u"Count", HV_I32},
                                                          {u"Ratio", HV_R64},
                                                          {u"Label", HV_STR}};
    for (const auto &[key, type] : types) EXPECT_EQ(TypeOf(config, key), type) << IOToUtf8(key);
    EXPECT_EQ(config.GetUInt(u"IO.TimeoutMs", 0), 250u);
    EXPECT_EQ(config.GetUInt(u"IO.Serial.Port", 0), 1u);
    std::u16string s;
    config.GetStr(u"Label", s);
    EXPECT_EQ(s, u"hello world");
}

TEST(Dialog, CancelOrEndOfInputKeepsSettings)
{
    // An explicit cancel, an end of input after a whole line and one in the middle of a line all
    // count as cancelled: the 5 is dropped.
    for (const std::string input : {"IO.TimeoutMs=5\ncancel\n", "IO.TimeoutMs=5\n", "IO.TimeoutMs=5"}) {
        CConfigData config;
        IOLoadStandardSettings(config);
        std::string out;
        EXPECT_EQ(RunDialog(config, input, out), kCancelled) << input;
        EXPECT_EQ(config.GetUInt(u"IO.TimeoutMs", 0), 1000u) << input;
    }
}

} // namespace
