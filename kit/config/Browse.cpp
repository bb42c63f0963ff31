/*
 * Fills a tag browser with the kit's own tags followed by the driver's, and runs the settings
 * dialog. The tree is built from g_kitTags, one folder per group, with names and descriptions
 * looked up by number in a text module that is found once and remembered. Folders handed out by
 * the browser are references that this code releases when their contents are done. The dialog
 * edits m_config as a working copy of m_settings.
 */
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "DriverClass.h"
#include "KitStrings.h"
#include "KitTags.h"
#include "tessel.h"

namespace {

std::mutex g_kitModuleLock;
// Kept apart from the pointer because null is also a valid result: it means there are no texts,
// and the lookup is not repeated.
bool g_kitModuleKnown = false;
void *g_kitModule = nullptr;

void *KitModule()
{
    std::lock_guard<std::mutex> lock(g_kitModuleLock);
    if (!g_kitModuleKnown) {
        uint32_t first = 0, second = 0;
        IOGetVersionInfo(&first, &second);
        // A library older than KIT_VERSION is not asked for texts, so callers get their fallbacks.
        g_kitModule = first >= KIT_VERSION ? IOGetModuleHandle("TESSEL.DLL") : nullptr;
        g_kitModuleKnown = true;
    }
    return g_kitModule;
}

// Ties a group number used in g_kitTags to its folder's text numbers; the fallback names the
// folder when the text cannot be loaded.
struct BrowseGroup {
    uint32_t group;
    uint32_t nameNumber;
    const char16_t *fallback;
    uint32_t descriptionNumber;
};

const BrowseGroup g_browseGroups[] = {
    {1, 52, u"General", 64},
    {2, 53, u"Modem", 65},
    {3, 54, u"Ethernet", 66},
    {4, 57, u"Parameters", 67},
};

// Adds one item to a folder. The strings are passed as bare pointers, so they need to last only as
// long as AddItem uses them. Pass a child pointer for a folder or block, null for a plain tag or
// element.
HRESULT32 AddBrowseItem(IIOBrowseFolder *folder, uint32_t kind, const char16_t *name, const std::u16string &description,
                        const char16_t *parameter, uint32_t restrictions, uint32_t countOrIndex,
                        IIOBrowseFolder **child)
{
    TagBrowseItem item;
    std::memset(&item, 0, sizeof(item));
    item.size = sizeof(TagBrowseItem);
    item.kind = kind;
    item.name = name;
    item.description = description.c_str();
    item.parameter = parameter;
    item.restrictions = restrictions;
    item.countOrIndex = countOrIndex;
    if (child) *child = nullptr;
    HRESULT32 status = folder->AddItem(&item, child, 0);
    // A child returned along with a failure is released here, so after a failure the caller has
    // nothing to release.
    if (child && Failed(status) && *child) {
        (*child)->Release();
        *child = nullptr;
    }
    return status;
}

void AddGroupTags(IIOBrowseFolder *folder, uint32_t group)
{
    // The table ends at the row whose group is 0.
    for (const KitTagInfo *row = g_kitTags; row->group; ++row) {
        if (row->group != group) continue;
        // The bits say what is forbidden: 1 for no reading, 2 for no writing. A read-only tag gets
        // 2, a write-only tag 1, a tag with both 0.
        const uint32_t restrictions = ((row->access & KT_READ) ? 0u : 1u) | ((row->access & KT_WRITE) ? 0u : 2u);
        const std::u16string description = LoadKitString(row->textNumber, nullptr);
        // A row with an element list is shown as a block with its elements below it; without one
        // it is a single tag.
        if (!row->elements) {
            AddBrowseItem(folder, TBI_TAG, row->displayName, description, row->parameter, restrictions, 0, nullptr);
            continue;
        }
        IIOBrowseFolder *block = nullptr;
        if (Failed(AddBrowseItem(folder, TBI_BLOCK, row->displayName, description, row->parameter, restrictions,
                                 row->count, &block)) ||
            !block)
            continue;
        // count is also the length of the elements array, so the two must agree in the table. The
        // index becomes the element's countOrIndex.
        for (uint16_t i = 0; i < row->count; ++i) {
            const KitTagElement &element = row->elements[i];
            AddBrowseItem(block, TBI_ELEMENT, element.name, LoadKitString(element.textNumber, nullptr), nullptr, 0, i,
                          nullptr);
        }
        block->Release();
    }
}

void BuildKitTree(IIOBrowseFolder *browser)
{
    IIOBrowseFolder *root = nullptr;
    // Without the root no kit tags are shown, whereas a group that fails below is only left out
    // itself.
    if (Failed(AddBrowseItem(browser, TBI_FOLDER, u"Tessel", LoadKitString(63, nullptr), nullptr, 0, 0, &root)) ||
        !root)
        return;
    for (const BrowseGroup &g : g_browseGroups) {
        const std::u16string name = LoadKitString(g.nameNumber, g.fallback);
        IIOBrowseFolder *folder = nullptr;
        if (Failed(AddBrowseItem(root, TBI_FOLDER, name.c_str(), LoadKitString(g.descriptionNumber, nullptr), nullptr,
                                 0, 0, &folder)) ||
            !folder)
            continue;
        AddGroupTags(folder, g.group);
        folder->Release();
    }
    root->Release();
}

} // namespace

std::u16string LoadKitString(uint32_t number, const char16_t *fallback)
{
    void *module = KitModule();
    std::u16string text;
    if (number != 0 && module) {
        char16_t buffer[1024];
        buffer[0] = 0;
        int length = IOLoadString(module, number, buffer, 1024);
        // The shorter of the reported length and the distance to the terminator wins: 10 reported
        // with a zero at index 7 gives 7 characters.
        if (length > 0) text.assign(buffer, std::min<size_t>(static_cast<size_t>(length), IOStrLen16(buffer)));
    }
    if (text.empty() && fallback) text = fallback;
    return text;
}

void ResetKitStringsForTests()
{
    std::lock_guard<std::mutex> lock(g_kitModuleLock);
    g_kitModuleKnown = false;
    g_kitModule = nullptr;
}

HRESULT32 DriverClass::BrowseTags(IIOBrowseFolder *browser)
{
    if (!browser) return E_POINTER;
    BuildKitTree(browser);
    BrowseDriverTags(browser);
    // S_OK says only that a browser was given; items that could not be added do not change it.
    return S_OK;
}

HRESULT32 DriverClass::DriverDialog(void *parentWindow)
{
    m_config.CopyFromHVALUE(m_settings.Get());
    const char *title8 = GetSettingsTitle();
    const std::u16string title = IOFromUtf8(title8 ? title8 : "");
    std::vector<IOConfigPage *> pages;
    // Pages are asked for from index 0 until the first null. They are deleted here once the dialog
    // has returned.
    for (int i = 0;; ++i) {
        IOConfigPage *page = GetSettingsPage(m_config, i);
        if (!page) break;
        pages.push_back(page);
    }
    HRESULT32 status = IOConfigDialog(m_config, parentWindow, title.c_str(), pages);
    for (IOConfigPage *page : pages) delete page;
    // A failing status leaves m_settings as it was. The copy has to precede MaskSecrets, which
    // changes m_config.
    if (!Failed(status)) m_config.CopyToHVALUE(m_settings.Get());
    m_config.MaskSecrets();
    return status;
}
