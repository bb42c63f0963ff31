// browse: prints the driver's tag browser tree.

#include <cstdio>
#include <string>

#include "Host.h"
#include "JsonOut.h"
#include "RefCounted.h"
#include "tessel.h"

namespace {

// The driver may leave a text of an item null; it is then printed as empty.
std::string Utf8(const char16_t *s) { return s ? IOToUtf8(std::u16string_view(s)) : std::string(); }

// A browse folder that prints what the driver adds, indented by depth.
class PrintFolder final : public IIOBrowseFolder, public RefCounted<PrintFolder> {
public:
    // The path is that of the folder itself, and the items added to it report it as their parent's
    // path.
    PrintFolder(int depth, OutputFormat format, std::string path)
        : m_depth(depth), m_format(format), m_path(std::move(path))
    {
    }

    // No other interface is offered, and out is cleared so that the caller is not left with a
    // stale pointer.
    HRESULT32 QueryInterface(const IOGUID &, void **out) override
    {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return AddReference(); }
    uint32_t Release() override { return ReleaseReference(); }
    HRESULT32 AddItem(const TagBrowseItem *item, IIOBrowseFolder **child, uint32_t) override
    {
        if (!item) return E_POINTER;
        // Cleared before anything else, so an item that gets no folder below leaves the caller
        // with null.
        if (child) *child = nullptr;
        std::string name = Utf8(item->name), description = Utf8(item->description), param = Utf8(item->parameter);
        // Indexed by the item's kind; numbers without a name here, and those past the end, print
        // as a question mark.
        const char *kinds[] = {"?", "folder", "?", "?", "tag", "block", "element"};
        const char *kind = item->kind < 7 ? kinds[item->kind] : "?";
        // Bit 1 of the value forbids reading and bit 2 forbids writing: 0 gives RW, 1 gives W, 2
        // gives R and 3 gives two dashes.
        std::string access = (item->restrictions & 1) ? ((item->restrictions & 2) ? "--" : "W")
                                                      : ((item->restrictions & 2) ? "R" : "RW");
        if (m_format == OutputFormat::Json) {
            Json line{{"path", m_path},
                      {"kind", kind},
                      {"name", name},
                      {"parameter", param},
                      {"access", item->kind == TBI_FOLDER ? "" : access},
                      {"count", item->countOrIndex},
                      {"description", description}};
            std::printf("%s\n", JsonText(line).c_str());
        } else {
            std::string indent(static_cast<size_t>(m_depth) * 2, ' ');
            if (item->kind == TBI_FOLDER) {
                std::printf("%s%s/%s%s\n", indent.c_str(), name.c_str(), description.empty() ? "" : "  - ",
                            description.c_str());
            } else if (item->kind == TBI_ELEMENT) {
                // The same field is the index of an element but the number of elements of a block.
                std::printf("%s[%u] %s%s%s\n", indent.c_str(), item->countOrIndex, name.c_str(),
                            description.empty() ? "" : "  - ", description.c_str());
            } else {
                std::printf("%s%s [%s]%s%s%s\n", indent.c_str(), name.c_str(), access.c_str(),
                            item->kind == TBI_BLOCK ? (" block of " + std::to_string(item->countOrIndex)).c_str() : "",
                            description.empty() ? "" : "  - ", description.c_str());
            }
        }
        // Only folders and blocks can hold further items, and only if the caller asked for a
        // child. The new folder's first reference passes to the caller, who releases it.
        if (child && (item->kind == TBI_FOLDER || item->kind == TBI_BLOCK))
            *child = new PrintFolder(m_depth + 1, m_format, m_path + "/" + name);
        return S_OK;
    }

private:
    int m_depth;
    OutputFormat m_format;
    std::string m_path;
};

} // namespace

int RunBrowse(HostContext &ctx)
{
    IIODriverClass *driver = nullptr;
    if (ctx.plugin.GetDriverObject(&driver) != 1 || !driver) {
        std::fprintf(stderr, "drvhost: the driver gave no driver object\n");
        return 1;
    }
    IIOTagBrowser *browser = nullptr;
    int rc = 0;
    // A negative result is a failure, as usual for an HRESULT.
    if (driver->QueryInterface(IID_IIOTagBrowser, reinterpret_cast<void **>(&browser)) < 0 || !browser) {
        std::fprintf(stderr, "drvhost: the driver offers no tag browser\n");
        rc = 1;
    } else {
        auto *root = new PrintFolder(0, ctx.format, "");
        if (browser->BrowseTags(root) < 0) rc = 1;
        // Gives up the reference that came with new; the folder is on the heap because its life is
        // governed by its reference count.
        root->Release();
        browser->Release();
    }
    // Reached with or without a browser, so the driver object is released on both paths, after the
    // browser obtained from it.
    driver->Release();
    return rc;
}
