// browse: prints the driver's tag browser tree; demo: polls mbsim on loopback.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "Host.h"
#include "JsonOut.h"
#include "RefCounted.h"
#include "tessel.h"

namespace {

// Null gives an empty string, so AddItem can convert an item's texts without testing each one.
std::string Utf8(const char16_t *s) { return s ? IOToUtf8(std::u16string_view(s)) : std::string(); }

// A browse folder that prints what the driver adds, indented by depth.
class PrintFolder final : public IIOBrowseFolder, public RefCounted<PrintFolder> {
public:
    PrintFolder(int depth, OutputFormat format, std::string path)
        : m_depth(depth), m_format(format), m_path(std::move(path))
    {
    }

    HRESULT32 QueryInterface(const IOGUID &, void **out) override
    {
        // The out pointer is cleared before the refusal, so a caller that looks only at the
        // pointer sees null.
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    uint32_t AddRef() override { return AddReference(); }
    uint32_t Release() override { return ReleaseReference(); }
    HRESULT32 AddItem(const TagBrowseItem *item, IIOBrowseFolder **child, uint32_t) override
    {
        if (!item) return E_POINTER;
        if (child) *child = nullptr;
        std::string name = Utf8(item->name), description = Utf8(item->description), param = Utf8(item->parameter);
        const char *kinds[] = {"?", "folder", "?", "?", "tag", "block", "element"};
        // A kind beyond the table prints as "?" instead of indexing past its seven names.
        const char *kind = item->kind < 7 ? kinds[item->kind] : "?";
        // Value 1 in restrictions takes reading away and value 2 takes writing away: 0 prints RW,
        // 1 prints W, 2 prints R and 3 prints "--".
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
                std::printf("%s[%u] %s%s%s\n", indent.c_str(), item->countOrIndex, name.c_str(),
                            description.empty() ? "" : "  - ", description.c_str());
            } else {
                std::printf("%s%s [%s]%s%s%s\n", indent.c_str(), name.c_str(), access.c_str(),
                            item->kind == TBI_BLOCK ? (" block of " + std::to_string(item->countOrIndex)).c_str() : "",
                            description.empty() ? "" : "  - ", description.c_str());
            }
        }
        // Only folders and blocks are handed a child; for other kinds it stays null from the top
        // of the method. The child prints one level deeper and extends the path, so items inside a
        // top folder "Plant" carry the path "/Plant". Its first reference goes to the caller.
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

// Gets the driver object, asks it for its tag browser and passes in a root folder. The printing
// happens inside BrowseTags, as the driver calls AddItem on the folders, so nothing is left to
// print afterwards. Returns 1 when an interface is missing or the browse fails.
int RunBrowse(HostContext &ctx)
{
    IIODriverClass *driver = nullptr;
    if (ctx.plugin.GetDriverObject(&driver) != 1 || !driver) {
        std::fprintf(stderr, "drvhost: the driver gave no driver object\n");
        return 1;
    }
    IIOTagBrowser *browser = nullptr;
    int rc = 0;
    if (driver->QueryInterface(IID_IIOTagBrowser, reinterpret_cast<void **>(&browser)) < 0 || !browser) {
        std::fprintf(stderr, "drvhost: the driver offers no tag browser\n");
        rc = 1;
    } else {
        auto *root = new PrintFolder(0, ctx.format, "");
        if (browser->BrowseTags(root) < 0) rc = 1;
        // Gives back the reference that came with new; the child folders are released by whoever
        // received them from AddItem.
        root->Release();
        browser->Release();
    }
    driver->Release();
    return rc;
}

// Runs mbsim as a child process, learns its port from the first line it prints, points the
// settings at that port and polls for three cycles. The child is then stopped and the temporary
// files are removed. The result is that of RunPoll.
int RunDemo(HostContext &ctx, const std::string &self)
{
    (void)self;
    std::string mbsim = ProgramDirectory() + "/mbsim";
    if (access(mbsim.c_str(), X_OK) != 0) {
        std::fprintf(stderr, "drvhost: demo needs mbsim beside drvhost (%s); build it first\n", mbsim.c_str());
        return 1;
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/drvhost-demo-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("drvhost: mkdtemp");
        return 1;
    }
    std::string tagFile = std::string(dir) + "/plant.tags";
    // The unnamed stream closes at the end of this statement, so the file is complete before
    // RunPoll reads it. The last column matches the --set options below: boiler_temp at 0 reads
    // 71.5, and setpoint_c at 21 reads 215, the second value of "hr:20=1520,215".
    std::ofstream(tagFile) << "# name,N1,N2,N3,N4[,count]\n"
                              "boiler_temp,1,16,0,0\n"
                              "return_temp,1,16,0,2\n"
                              "outdoor_temp,1,16,0,4\n"
                              "pump_hours,1,14,0,10\n"
                              "energy_kwh,1,14,0,12\n"
                              "pressure_mbar,1,11,0,20\n"
                              "setpoint_c,1,11,0,21\n"
                              "pump_running,1,1,0,0\n"
                              "burner_on,1,1,0,1\n"
                              "alarm,1,1,0,2\n";
    int out[2];
    if (pipe(out) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        close(out[1]);
        execl(mbsim.c_str(), mbsim.c_str(), "--tcp", "127.0.0.1:0", "--ids", "1", "--max-seconds", "60", "--set",
              "hr:f32:0=71.5", "--set", "hr:f32:2=48.25", "--set", "hr:f32:4=-3.5", "--set", "hr:u32:10=12345", "--set",
              "hr:u32:12=987654", "--set", "hr:20=1520,215", "--set", "coil:0=1,0,1", (char *)nullptr);
        // Reached only when execl fails. _exit skips the exit handlers and the stdio buffers
        // copied from the parent, which would otherwise be flushed twice.
        _exit(127);
    }
    // The parent has to drop its copy of the write end: while it stays open, the read loop would
    // never see end of file if the child died without printing a line.
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    size_t colon = line.rfind(':');
    if (line.rfind("mbsim: listening on ", 0) != 0 || colon == std::string::npos) {
        std::fprintf(stderr, "drvhost: mbsim did not start (%s)\n", line.c_str());
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return 1;
    }
    std::string port = line.substr(colon + 1);
    std::printf("demo: %s; polling it over Modbus TCP\n", line.c_str());
    std::fflush(stdout);

    // The link keys are changed in a config built from the current settings, written back to the
    // same handle and only then passed to the driver, all before RunPoll starts.
    CConfigData cfg(ctx.settings);
    cfg.PutStr(u"IO.Type", u"Ethernet");
    cfg.PutStr(u"IO.Ethernet.MainIP", u"127.0.0.1");
    cfg.PutUInt(u"IO.Ethernet.MainPort", static_cast<uint32_t>(std::strtoul(port.c_str(), nullptr, 10)));
    cfg.PutInt(u"VarnelModbus.ModbusMode", 2);
    cfg.PutInt(u"VarnelModbus.Olderaddr", 0);
    cfg.CopyToHVALUE(ctx.settings);
    ctx.plugin.SetSettingsHandle(ctx.settings);

    PollOptions o;
    o.cycles = 3;
    o.periodMs = 500;
    int rc = RunPoll(ctx, tagFile, o);

    kill(pid, SIGTERM);
    // Waits for the child to end, so that no zombie process is left behind.
    waitpid(pid, nullptr, 0);
    // The file goes first because rmdir removes only an empty directory.
    unlink(tagFile.c_str());
    rmdir(dir);
    std::printf("demo: mbsim stopped\n");
    return rc;
}
