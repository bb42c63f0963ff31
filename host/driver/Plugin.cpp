#include "Plugin.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "DriverInstance.h"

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
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        error = "cannot load driver '" + path + "': " + (why ? why : "unknown error");
        return false;
    }
    bool ok =
        Bind(handle, "drvGetDriverName", m_getDriverName, error) && Bind(handle, "drvGetCaps", m_getCaps, error) &&
        Bind(handle, "drvGetDriverObject", m_getDriverObject, error) &&
        Bind(handle, "drvSetSettingsHandle", m_setSettingsHandle, error) &&
        Bind(handle, "drvDriverDialog", m_driverDialog, error) && Bind(handle, "drvStartComm", m_startComm, error) &&
        Bind(handle, "drvStopComm", m_stopComm, error) && Bind(handle, "drvIO", m_io, error) &&
        Bind(handle, "drvGetStatus", m_getStatus, error) && Bind(handle, "drvSetStatus", m_setStatus, error) &&
        Bind(handle, "TesselLibGetVersion", m_getVersion, error);
    if (!ok) Unload();
    return ok;
}

void Plugin::Unload()
{
    if (handle) dlclose(handle);
    handle = nullptr;
    m_instance = nullptr;
}

// A plug-in that is not loaded answers as one without a driver-class object.
const char *Plugin::GetDriverName()
{
    if (m_instance) return m_instance->GetDriverName();
    return m_getDriverName ? m_getDriverName() : "Unknown driver name";
}

uint32_t Plugin::GetCaps()
{
    if (m_instance) return m_instance->GetCaps();
    return m_getCaps ? m_getCaps() : 0;
}

int32_t Plugin::GetDriverObject(IIODriverClass **out)
{
    if (m_instance) return m_instance->GetDriverObject(out);
    if (!m_getDriverObject) {
        if (out) *out = nullptr;
        return -1;
    }
    return m_getDriverObject(out);
}

int32_t Plugin::SetSettingsHandle(HVALUE settings)
{
    if (m_instance) return m_instance->SetSettingsHandle(settings);
    return m_setSettingsHandle ? m_setSettingsHandle(settings) : 0;
}

int16_t Plugin::DriverDialog(void *parentWindow)
{
    if (m_instance) return m_instance->DriverDialog(parentWindow);
    return m_driverDialog ? m_driverDialog(parentWindow) : -1;
}

int32_t Plugin::StartComm(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d)
{
    if (m_instance) return m_instance->StartComm(a, b, c, d);
    return m_startComm ? m_startComm(a, b, c, d) : -1;
}

int32_t Plugin::StopComm(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d)
{
    if (m_instance) return m_instance->StopComm(a, b, c, d);
    return m_stopComm ? m_stopComm(a, b, c, d) : 1;
}

int32_t Plugin::IO(IOTagRequest *request, HVALUE value)
{
    if (m_instance) return m_instance->IO(request, value);
    return m_io ? m_io(request, value) : -1;
}

int32_t Plugin::GetStatus(const char *name, HVALUE value)
{
    if (m_instance) return m_instance->GetStatus(name, value);
    return m_getStatus ? m_getStatus(name, value) : -1;
}

int32_t Plugin::SetStatus(const char *name, HVALUE value)
{
    if (m_instance) return m_instance->SetStatus(name, value);
    return m_setStatus ? m_setStatus(name, value) : -1;
}

uint32_t Plugin::GetVersion()
{
    if (m_instance) return m_instance->KitVersion();
    return m_getVersion ? m_getVersion() : 0;
}

std::string ProgramDirectory()
{
    char buf[PATH_MAX];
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
    if ((static_cast<uint32_t>(status) & 0xFFFF0000u) == 0x80070000u) {
        return std::string("system error: ") + strerror(static_cast<int>(status & 0xFFFF));
    }
    return "unknown status";
}
