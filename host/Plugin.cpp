/*
 * Loads a driver shared library at run time and resolves its exports by name into typed function
 * pointers, which the host then calls directly. Load comes first, and Unload ends the use of those
 * pointers. The remaining functions find the library relative to the running executable and turn
 * 32-bit status codes into text.
 */
#include "Plugin.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// F is deduced from the member passed as out, so the cast takes that member's type; dlsym itself
// checks no signature.
template <typename F> static bool Bind(void *handle, const char *name, F &out, std::string &error)
{
    out = reinterpret_cast<F>(dlsym(handle, name));
    if (!out) {
        error = std::string("the plug-in does not export ") + name;
        return false;
    }
    return true;
}

bool Plugin::Load(const std::string &path, std::string &error)
{
    // RTLD_NOW makes unresolved symbols fail here instead of at a later call; RTLD_LOCAL keeps the
    // plug-in's symbols from resolving references in libraries loaded afterwards.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        error = "cannot load driver '" + path + "': " + (why ? why : "unknown error");
        return false;
    }
    // The chain stops at the first missing export, so error names that one.
    bool ok = Bind(handle, "drvGetDriverName", GetDriverName, error) && Bind(handle, "drvGetCaps", GetCaps, error) &&
              Bind(handle, "drvGetDriverObject", GetDriverObject, error) &&
              Bind(handle, "drvSetSettingsHandle", SetSettingsHandle, error) &&
              Bind(handle, "drvDriverDialog", DriverDialog, error) && Bind(handle, "drvStartComm", StartComm, error) &&
              Bind(handle, "drvStopComm", StopComm, error) && Bind(handle, "drvIO", IO, error) &&
              Bind(handle, "drvGetStatus", GetStatus, error) && Bind(handle, "drvSetStatus", SetStatus, error) &&
              Bind(handle, "TesselLibGetVersion", GetVersion, error);
    if (!ok) Unload();
    return ok;
}

// Resets only the handle, so a second call does nothing; the bound pointers keep their values and
// must not be called afterwards.
void Plugin::Unload()
{
    if (handle) dlclose(handle);
    handle = nullptr;
}

std::string ProgramDirectory()
{
    char buf[PATH_MAX];
    // readlink writes no terminator, so one byte is held back for it.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string p(buf);
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string DefaultPluginPath()
{
    std::string dir = ProgramDirectory();
    std::string beside = dir + "/libvarnelmodbus.so";
    if (access(beside.c_str(), R_OK) == 0) return beside;
    // Installed: the library folder of the same prefix.
    for (const char *lib : {VARNEL_BIN_TO_LIB, "../lib"}) {
        std::string installed = dir + "/" + lib + "/libvarnelmodbus.so";
        if (access(installed.c_str(), R_OK) == 0) return installed;
    }
    // Neither place has a readable file: the path beside the program is still returned, so a
    // failed Load has a path to name.
    return beside;
}

std::string StatusMeaning(int32_t status)
{
    struct Row {
        uint32_t code;
        const char *text;
    };
    static const Row rows[] = {
        {0x80004001u, "E_NOTIMPL: operation not served"},
        {0x80004002u, "E_NOINTERFACE: interface not supported"},
        {0x80004003u, "E_POINTER: missing pointer"},
        {0x80004005u, "E_FAIL: exchange, check, parse or connection failure"},
        {0x8000FFFFu, "E_UNEXPECTED: no protocol layer, or the value cannot be shaped"},
        {0x8007000Eu, "E_OUTOFMEMORY: out of memory"},
        {0x80070057u, "E_INVALIDARG: invalid tag address, operation not configured or request not allowed"},
        {0x8004E001u, "no physical layer selected"},
        {0x8004E002u, "IO_E_NOTHANDLED: not handled"},
        {0x8004E003u, "IO_E_CANNOTCAST: cannot cast"},
        {0x8004E004u, "IO_E_NOTVALIDATED: tag not validated"},
        {0x8004E008u, "invalid N1"},
        {0x8004E009u, "invalid N2"},
    };
    for (const Row &r : rows)
        if (r.code == static_cast<uint32_t>(status)) return r.text;
    // The table goes first, so 0x80070057 keeps its own text; 0x80070005 gets here and yields
    // strerror(5).
    if ((static_cast<uint32_t>(status) & 0xFFFF0000u) == 0x80070000u) {
        return std::string("system error: ") + strerror(static_cast<int>(status & 0xFFFF));
    }
    return "unknown status";
}
