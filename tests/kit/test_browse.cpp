/*
 * Checks the tag browser and the settings dialog of the driver class from the host's side. For
 * browsing, a fake folder tree copies each item the driver offers, can refuse one chosen call, and
 * counts references, so a test can compare the finished tree with the expected one. For the
 * dialog, scripted lines are fed through standard input, and the tests then look at the stored
 * settings and at the lifetime of extra pages. The driver class instance is shared by most tests,
 * so settings handles and faked versions are put back before a test ends.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "KitStrings.h"
#include "KitTags.h"
#include "Parameters.h"
#include "StdioRedirect.h"
#include "TestDriver.h"

namespace {

// The host's browser as a tree of what the driver added.
struct BrowseNode : IIOBrowseFolder {
    uint32_t kind = 0, restrictions = 0, countOrIndex = 0;
    std::u16string name, description, parameter;
    bool hasParameter = false;
    bool zeroPadding = true;
    std::vector<std::unique_ptr<BrowseNode>> children;
    // Set to 1 when the folder is handed to the driver, so 0 after the walk means that it was
    // released again. Release never deletes, as the parent's list owns the node.
    int refs = 0;
    // One counter shared by the whole tree. It must be set before the first AddItem, which uses it
    // without a check.
    int *addCalls = nullptr;
    int refuseCall = -1; // the AddItem call (counted over the tree) that fails

    HRESULT32 QueryInterface(const IOGUID &, void **out) override
    {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }

    HRESULT32 AddItem(const TagBrowseItem *item, IIOBrowseFolder **child, uint32_t reserved) override
    {
        // The number is taken before the refusal check, so refused calls count too. Numbering
        // starts at 0.
        int call = (*addCalls)++;
        if (call == refuseCall || reserved != 0) return E_FAIL;
        auto node = std::make_unique<BrowseNode>();
        node->addCalls = addCalls;
        node->refuseCall = refuseCall;
        node->kind = item->kind;
        // The marker keeps a null pointer apart from an empty string, so a null description fails
        // the check for empty ones.
        node->name = item->name ? item->name : u"<null>";
        node->description = item->description ? item->description : u"<null>";
        node->hasParameter = item->parameter != nullptr;
        if (item->parameter) node->parameter = item->parameter;
        node->restrictions = item->restrictions;
        node->countOrIndex = item->countOrIndex;
        node->zeroPadding = item->size == sizeof(TagBrowseItem) && item->reserved12 == 0 && item->reserved20 == 0 &&
                            item->reserved24 == 0 && item->reserved28 == 0 && item->reserved36 == 0 &&
                            item->reserved40 == 0 && item->reserved52[0] == 0 && item->reserved52[1] == 0 &&
                            item->reserved52[2] == 0 && item->reserved52[3] == 0;
        if (child) {
            node->refs = 1;
            *child = node.get();
        }
        // Moving the pointer leaves the node itself in place, so the address given out through
        // child stays valid as the list grows.
        children.push_back(std::move(node));
        return S_OK;
    }

    int LeakedRefs() const
    {
        int n = refs;
        for (const auto &c : children) n += c->LeakedRefs();
        return n;
    }
    bool AllPadded() const
    {
        bool ok = zeroPadding;
        for (const auto &c : children) ok = ok && c->AllPadded();
        return ok;
    }
    // Looks at the nodes below this one, not at its own description.
    bool AllDescriptionsEmpty() const
    {
        bool ok = true;
        for (const auto &c : children) ok = ok && c->description.empty() && c->AllDescriptionsEmpty();
        return ok;
    }
};

struct Browse {
    int calls = 0;
    BrowseNode top;
    explicit Browse(int refuse = -1)
    {
        // The tree points at this object's own counter, so a Browse must stay where it was built.
        top.addCalls = &calls;
        top.refuseCall = refuse;
    }
};

TEST(BrowseTest, KitTree)
{
    Browse b;
    IIOTagBrowser &browser = TestDriverClass::Instance();
    EXPECT_EQ(browser.BrowseTags(nullptr), E_POINTER);
    ASSERT_EQ(browser.BrowseTags(&b.top), S_OK);
    // Root, four group folders, four General items, four event elements, then the items of Modem,
    // Ethernet and Parameters: 69 calls.
    EXPECT_EQ(b.calls, 1 + 4 + 4 + 4 + 7 + 2 + 47);
    EXPECT_EQ(b.top.LeakedRefs(), 0);
    EXPECT_TRUE(b.top.AllPadded());

    ASSERT_EQ(b.top.children.size(), 1u);
    const BrowseNode &root = *b.top.children[0];
    EXPECT_EQ(root.kind, TBI_FOLDER);
    EXPECT_EQ(root.name, u"Tessel");
    EXPECT_FALSE(root.description.empty());
    EXPECT_FALSE(root.hasParameter);

    const struct {
        const char16_t *name;
        size_t items;
    } folders[] = {{u"General", 4}, {u"Modem", 7}, {u"Ethernet", 2}, {u"Parameters", 47}};
    ASSERT_EQ(root.children.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(root.children[i]->kind, TBI_FOLDER);
        EXPECT_EQ(root.children[i]->name, folders[i].name);
        EXPECT_EQ(root.children[i]->children.size(), folders[i].items);
    }

    const auto &general = root.children[0]->children;
    const BrowseNode &events = *general[0];
    EXPECT_EQ(events.kind, TBI_BLOCK);
    EXPECT_EQ(events.name, u"IO.TesselEvent");
    EXPECT_EQ(events.parameter, u"IO.TesselEvent");
    EXPECT_EQ(events.restrictions, 2u);
    // For the block this is the number of its elements, 4; for the elements checked below it is
    // their index, 0 to 3.
    EXPECT_EQ(events.countOrIndex, 4u);
    const char16_t *elements[] = {u"EventType", u"EventSource", u"ErrorNumber", u"EventDescription"};
    ASSERT_EQ(events.children.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(events.children[i]->kind, TBI_ELEMENT);
        EXPECT_EQ(events.children[i]->name, elements[i]);
        EXPECT_EQ(events.children[i]->countOrIndex, i);
        EXPECT_FALSE(events.children[i]->hasParameter);
        EXPECT_FALSE(events.children[i]->description.empty());
    }
    // Entry 0 belongs to the event block, checked above, so the loop starts at 1 and expects 2, 1
    // and 0 for the plain tags.
    const uint32_t restrictions[] = {2, 2, 1, 0};
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(general[i]->kind, TBI_TAG);
        EXPECT_EQ(general[i]->restrictions, restrictions[i]);
        EXPECT_EQ(general[i]->parameter, general[i]->name);
    }

    const auto &parameters = root.children[3]->children;
    for (int i = 0; i < kIOParameterCount; ++i) {
        EXPECT_EQ(parameters[i]->name, g_ioParameters[i].name);
        EXPECT_EQ(parameters[i]->kind, TBI_TAG);
        EXPECT_EQ(parameters[i]->restrictions, 0u);
    }
}

TEST(BrowseTest, RefusedItemsAreSkippedWithWhatIsBelowThem)
{
    IIOTagBrowser &browser = TestDriverClass::Instance();
    // Call 0 offers the root. With that refused there is no folder to fill, so the walk ends after
    // one call and still reports success.
    Browse refusedRoot(0);
    EXPECT_EQ(browser.BrowseTags(&refusedRoot.top), S_OK);
    EXPECT_EQ(refusedRoot.calls, 1);

    Browse refusedGeneral(1); // the first group folder
    EXPECT_EQ(browser.BrowseTags(&refusedGeneral.top), S_OK);
    const BrowseNode &root = *refusedGeneral.top.children[0];
    // Call 0 was the root and call 1 General, so three of the four groups remain and Modem moves
    // up to index 0.
    ASSERT_EQ(root.children.size(), 3u);
    EXPECT_EQ(root.children[0]->name, u"Modem");
    EXPECT_EQ(refusedGeneral.top.LeakedRefs(), 0);

    Browse refusedBlock(2); // the event tag: its elements are not offered
    EXPECT_EQ(browser.BrowseTags(&refusedBlock.top), S_OK);
    const auto &general = refusedBlock.top.children[0]->children[0]->children;
    ASSERT_EQ(general.size(), 3u);
    EXPECT_EQ(general[0]->name, u"IO.PhysicalLayerStatus");
}

TEST(BrowseTest, OlderKitLibraryGivesFallbackNamesAndNoDescriptions)
{
    uint32_t major = 0, minor = 0;
    IOGetVersionInfo(&major, &minor);
    IOSetVersionInfoForTests(270, minor);
    ResetKitStringsForTests();
    Browse b;
    EXPECT_EQ(TestDriverClass::Instance().BrowseTags(&b.top), S_OK);
    // Restored before the assertions, because a failing ASSERT leaves the test at once and later
    // tests would then run with version 270.
    IOSetVersionInfoForTests(major, minor);
    ResetKitStringsForTests();

    ASSERT_EQ(b.top.children.size(), 1u);
    const BrowseNode &root = *b.top.children[0];
    const char16_t *names[] = {u"General", u"Modem", u"Ethernet", u"Parameters"};
    ASSERT_EQ(root.children.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(root.children[i]->name, names[i]);
    EXPECT_TRUE(b.top.AllDescriptionsEmpty());
    // With the real version back, an id without a string gives the fallback, or an empty string
    // when the fallback is null.
    EXPECT_EQ(LoadKitString(0, u"fallback"), u"fallback");
    EXPECT_FALSE(LoadKitString(58, nullptr).empty());
    EXPECT_EQ(LoadKitString(9999, nullptr), u"");
}

// Runs the dialog with the given lines on standard input and its output dropped.
template <class Dialog> int16_t DialogWithInput(const std::string &input, Dialog dialog)
{
    // A pipe of our own: the tests of this program may run at once in
    // several processes, so nothing on disk is shared between them.
    int fds[2];
    // -2 differs from the dialog's own answers, 1 for accept and -1 for cancel, so a failed setup
    // can't pass for either.
    if (pipe2(fds, O_CLOEXEC) != 0) return -2;
    // Nothing reads the pipe yet, so the whole input must fit into its buffer; a longer one would
    // block here.
    EXPECT_EQ(write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Closing the write end makes the reader see end of input after the last line instead of
    // waiting for more.
    close(fds[1]);
    // Sends text buffered earlier to the real output before it is redirected.
    std::fflush(stdout);
    int16_t result = -2;
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
        StdioRedirect toStdin(0, fds[0]), toStdout(1, out);
        EXPECT_TRUE(toStdin.Ok() && toStdout.Ok());
        result = dialog();
        // Done while the redirect still stands, so that buffered dialog text is dropped too.
        std::fflush(stdout);
    }
    return result;
}

int16_t DialogWithInput(const std::string &input)
{
    return DialogWithInput(input, [] { return drvDriverDialog(nullptr); });
}

TEST(DialogTest, AcceptStoresAndCancelLeavesTheHostsSettings)
{
    HVALUE settings = MakeSettings({{u"IO.Type", u"Serial"}, {u"IO.TimeoutMs", 100}});
    drvSetSettingsHandle(settings);

    EXPECT_EQ(DialogWithInput("IO.TimeoutMs=999\ncancel\n"), -1);
    EXPECT_EQ(CConfigData(settings).GetInt(u"IO.TimeoutMs", 0), 100);
    EXPECT_EQ(DialogWithInput("IO.TimeoutMs=999\n"), -1); // end of input cancels
    EXPECT_EQ(CConfigData(settings).GetInt(u"IO.TimeoutMs", 0), 100);

    EXPECT_EQ(DialogWithInput("IO.TimeoutMs=1234\nok\n"), 1);
    EXPECT_EQ(CConfigData(settings).GetInt(u"IO.TimeoutMs", 0), 1234);
    // Accepting updates the driver class's own configuration as well as the host's value.
    EXPECT_EQ(TestDriverClass::Instance().Config().GetInt(u"IO.TimeoutMs", 0), 1234);

    // The handle is taken back before the release, so the shared instance doesn't keep one to a
    // released value.
    drvSetSettingsHandle(0);
    hvRelease(settings);
}

// Reports its destruction through an outside counter, which must outlive the page.
class CountedPage : public IOConfigPage {
public:
    explicit CountedPage(int *deleted) : m_deleted(deleted) {}
    ~CountedPage() override { ++*m_deleted; }
    const char16_t *GetTitle() override { return u"Extra"; }

private:
    int *m_deleted;
};

class PagedDriverClass : public TestDriverClass {
public:
    int asked = 0, deleted = 0;
    IOConfigPage *GetSettingsPage(CConfigData &, int index) override
    {
        ++asked;
        // Offers pages for index 0 and 1; the null at index 2 ends the list.
        return index < 2 ? new CountedPage(&deleted) : nullptr;
    }
};

TEST(DialogTest, ExtraPagesAreDestroyedWhateverTheAnswer)
{
    PagedDriverClass dc;
    HVALUE settings = MakeSettings({{u"IO.TimeoutMs", 100}});
    dc.SetSettingsHandle(settings);
    for (const char *input : {"cancel\n", "ok\n"}) {
        SCOPED_TRACE(input);
        dc.asked = dc.deleted = 0;
        DialogWithInput(input, [&] {
            dc.DriverDialog(nullptr);
            return int16_t(0);
        });
        // Two pages and the final null make three requests, and both pages must be gone after
        // cancel as well as after ok.
        EXPECT_EQ(dc.asked, 3);
        EXPECT_EQ(dc.deleted, 2);
    }
    dc.SetSettingsHandle(0);
    hvRelease(settings);
}

} // namespace
