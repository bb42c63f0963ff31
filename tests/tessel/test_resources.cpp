/*
 * Checks the kit's version numbers, its module handle and the texts loaded by number through that
 * handle.
 */
#include <gtest/gtest.h>

#include "tessel.h"

namespace {

TEST(Resources, IdentityAndModuleHandle)
{
    // Both start with values that differ from the expected ones, so the call must have written
    // them.
    uint32_t major = 0, minor = 1;
    ASSERT_EQ(IOGetVersionInfo(&major, &minor), S_OK);
    EXPECT_EQ(major, 271u);
    EXPECT_EQ(minor, 0u);
    IOSetVersionInfoForTests(270, 3);
    IOGetVersionInfo(&major, &minor);
    EXPECT_EQ(major, 270u);
    EXPECT_EQ(minor, 3u);
    // The version is shared by the whole process, so it is set back for the tests that follow.
    IOSetVersionInfoForTests(271, 0);
    EXPECT_EQ(IOGetVersionInfo(nullptr, &minor), E_POINTER);

    EXPECT_FALSE(std::u16string(IOGetKitVersionString()).empty());
    EXPECT_NE(IOGetModuleHandle("TESSEL.DLL"), nullptr);
    EXPECT_EQ(IOGetModuleHandle("tessel.dll"), IOGetModuleHandle("TESSEL.DLL"));
    EXPECT_EQ(IOGetModuleHandle("OTHER.DLL"), nullptr);
    EXPECT_EQ(IOGetModuleHandle(nullptr), nullptr);
}

TEST(Resources, EveryTextTheKitAsksFor)
{
    void *module = IOGetModuleHandle("TESSEL.DLL");
    char16_t buf[1024];
    for (uint32_t id = 2; id <= 74; ++id) {
        int n = IOLoadString(module, id, buf, 1024);
        EXPECT_GT(n, 0) << "text " << id;
        // The answer is the length without the terminator.
        EXPECT_EQ(static_cast<size_t>(n), IOStrLen16(buf)) << "text " << id;
    }
    const std::pair<uint32_t, std::u16string> folders[] = {
        {52, u"General"}, {53, u"Modem"}, {54, u"Ethernet"}, {57, u"Parameters"}};
    for (const auto &[id, name] : folders) {
        IOLoadString(module, id, buf, 1024);
        EXPECT_EQ(std::u16string(buf), name);
    }
}

TEST(Resources, CutAndAbsentTexts)
{
    void *module = IOGetModuleHandle("TESSEL.DLL");
    char16_t buf[8] = u"junk";
    // The capacity includes the terminator, so three characters fit. Unlike IOFormat, the answer
    // is the cut length, 3, and not the 7 of "General".
    EXPECT_EQ(IOLoadString(module, 52, buf, 4), 3);
    EXPECT_EQ(std::u16string(buf), u"Gen");
    // 1 and 75 lie just outside the numbers in use. The x put in first shows that the buffer is
    // emptied for an absent text.
    for (uint32_t id : {0u, 1u, 75u, 100000u}) {
        buf[0] = u'x';
        EXPECT_EQ(IOLoadString(module, id, buf, 8), 0) << id;
        EXPECT_EQ(buf[0], u'\0') << id;
    }
    // A null module, no capacity or a null buffer all answer 0.
    EXPECT_EQ(IOLoadString(nullptr, 52, buf, 8), 0);
    EXPECT_EQ(IOLoadString(module, 52, buf, 0), 0);
    EXPECT_EQ(IOLoadString(module, 52, nullptr, 8), 0);
}

} // namespace
