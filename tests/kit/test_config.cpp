/*
 * Checks how a driver class adopts a settings handle, how DumpConfiguration prints a
 * configuration, and what a new driver writes at the top of its log file. The settings tests look
 * at both the class's own configuration and the caller's handle, because defaults and renamed
 * entries must appear in both. The dump tests compare the captured lines as a whole, so order and
 * omissions count too. The log file test has to release the driver before it reads the file.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Parameters.h"
#include "ScriptedLink.h"
#include "TestDriver.h"

namespace {

// Adds one marker entry, so a test can tell from Test.Default whether the defaults were loaded.
class DefaultsDriverClass : public TestDriverClass {
public:
    void LoadDefaultSettings(CConfigData &config) override { config.PutUInt(u"Test.Default", 7); }
};

// Goes through the stored names themselves, so it tells which spelling an entry is kept under.
bool HasName(const CConfigData &config, const char16_t *name)
{
    for (const auto &n : config.GetNames())
        if (n == name) return true;
    return false;
}

TEST(SettingsTest, EmptyValueIsFilledWithDefaultsAndWrittenBack)
{
    DefaultsDriverClass dc;
    HVALUE settings = hvCreate();
    // A list of length 0 counts as empty settings, which is what triggers the defaults.
    ASSERT_TRUE(hvDim(settings, HV_LIST, 0));
    EXPECT_EQ(dc.SetSettingsHandle(settings), 0);
    EXPECT_EQ(dc.SettingsHandle(), settings);
    CConfigData host(settings);
    EXPECT_FALSE(host.IsEmpty());
    EXPECT_EQ(host.GetUInt(u"Test.Default", 0), 7u);
    // The override above puts only Test.Default, so finding IO.Type shows that further defaults
    // are filled in besides it.
    EXPECT_TRUE(host.PropertyExists(u"IO.Type"));
    EXPECT_EQ(dc.Config().GetCount(), host.GetCount());

    // Handle 0 detaches the settings and also empties the object's own configuration.
    EXPECT_EQ(dc.SetSettingsHandle(0), 0);
    EXPECT_EQ(dc.SettingsHandle(), 0u);
    EXPECT_TRUE(dc.Config().IsEmpty());
    hvRelease(settings);
}

// IO.msTimeout is what marks settings as old: only when it is present is IO.RecoverPeriod renamed
// as well. Settings that already hold something get no defaults, hence no Test.Default in either
// case.
TEST(SettingsTest, OlderNamesAreRenamedOnlyWithTheOldTimeout)
{
    DefaultsDriverClass dc;
    HVALUE old = MakeSettings({{u"IO.msTimeout", 500}, {u"IO.RecoverPeriod", 10}, {u"IO.Type", u"Serial"}});
    dc.SetSettingsHandle(old);
    // The second entry wraps the caller's handle, which proves that the renaming is written back
    // and not just applied to the object's copy.
    for (const CConfigData &config : {dc.Config(), CConfigData(old)}) {
        EXPECT_EQ(config.GetInt(u"IO.TimeoutMs", 0), 500);
        EXPECT_EQ(config.GetInt(u"IO.RecoverPeriodSec", 0), 10);
        EXPECT_FALSE(HasName(config, u"IO.msTimeout"));
        EXPECT_FALSE(HasName(config, u"IO.RecoverPeriod"));
        EXPECT_FALSE(config.PropertyExists(u"Test.Default"));
    }

    // Without the old timeout the entry keeps its name, and a count of 1 shows that nothing was
    // added.
    HVALUE kept = MakeSettings({{u"IO.RecoverPeriod", 10}});
    dc.SetSettingsHandle(kept);
    for (const CConfigData &config : {dc.Config(), CConfigData(kept)}) {
        EXPECT_TRUE(HasName(config, u"IO.RecoverPeriod"));
        EXPECT_FALSE(config.PropertyExists(u"IO.RecoverPeriodSec"));
        EXPECT_EQ(config.GetCount(), 1u);
    }
    dc.SetSettingsHandle(0);
    hvRelease(old);
    hvRelease(kept);
}

// The handle is inspected after its releases on purpose: hvGetType reports HV_NULL once the value
// is gone.
TEST(SettingsTest, AdoptedHandleIsReferencedUntilReplaced)
{
    DefaultsDriverClass dc;
    HVALUE settings = MakeSettings({{u"IO.Type", u"NONE"}});
    dc.SetSettingsHandle(settings);
    hvRelease(settings); // the object's reference keeps it alive
    EXPECT_EQ(hvGetType(settings), HV_LIST);
    dc.SetSettingsHandle(0);
    EXPECT_EQ(hvGetType(settings), HV_NULL); // gone with the last reference
}

// Five entries minus two numeric zeros leave three lines and the closing count. Plain character
// order would put IO.Log.Enable before b.Text, since capitals sort first; ignoring case gives A,
// b, IO.
TEST(DumpTest, ZeroValuesAreCountedAndTheRestSortedIgnoringCase)
{
    LogCapture log;
    CConfigData config;
    config.PutStr(u"b.Text", u"x");
    config.PutInt(u"Z.zero", 0);
    config.PutUInt(u"A.Num", 5);
    config.PutInt(u"IO.Log.Enable", 1);
    config.PutUInt(u"c.zero", 0);
    DumpConfiguration(config);
    EXPECT_EQ(log.Lines(), std::vector<std::string>({
                               "Current configuration (5 parameters):",
                               "  - A.Num = 5",
                               "  - b.Text = 'x'",
                               "  - IO.Log.Enable = 1",
                               "  - 2 parameters with value = 0 were omitted",
                           }));

    log.Clear();
    CConfigData texts;
    texts.PutStr(u"IO.Type", u"Serial");
    texts.PutStr(u"IO.Ethernet.MainIP", u"0");
    DumpConfiguration(texts); // the text '0' is not the number 0
    EXPECT_EQ(log.Lines(), std::vector<std::string>({
                               "Current configuration (2 parameters):",
                               "  - IO.Ethernet.MainIP = '0'",
                               "  - IO.Type = 'Serial'",
                           }));

    log.Clear();
    CConfigData empty;
    DumpConfiguration(empty);
    // The heading is printed even for an empty configuration, while the line about omitted values
    // appears only if there were some.
    EXPECT_EQ(log.Lines(), std::vector<std::string>({"Current configuration (0 parameters):"}));
}

// Cuts the first 24 characters, a prefix the expected texts leave out. Lines of 24 characters or
// fewer are kept whole, and a file that cannot be opened gives an empty vector.
std::vector<std::string> FileLines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line.size() > 24 ? line.substr(24) : line);
    return lines;
}

TEST(LogSettingsTest, NewDriverOpensTheLogWithIdentityAndNoDump)
{
    ScriptedPlant plant;
    // The process id keeps test runs going on at the same time from sharing a file.
    const std::string path = ::testing::TempDir() + "kit_identity_" + std::to_string(getpid()) + ".log";
    std::remove(path.c_str());
    // The converted file name is a temporary that lives until the end of this declaration, so it
    // is still valid while MakeSettings runs.
    HVALUE settings = MakeSettings(
        {{u"IO.Type", u"Scripted"}, {u"IO.Log.Enable", 1}, {u"IO.Log.Filename", IOFromUtf8(path).c_str()}});
    auto *driver = new TestIODriver(settings);
    driver->Release(); // closes the log
    hvRelease(settings);

    const std::vector<std::string> expected = {
        "Driver name:  Test Driver",
        IOToUtf8(IOGetKitVersionString()),
        "TesselLib version 1.15 of Aug 24 2009 17:06:35 (WinCE)",
    };
    // Comparing the whole file, not searching it, is what shows that no configuration dump follows
    // the three identity lines.
    EXPECT_EQ(FileLines(path), expected);
    std::remove(path.c_str());
}

} // namespace
