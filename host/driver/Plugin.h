// Loading a driver plug-in and calling it as a host does.
#pragma once

#include <string>
#include <vector>

#include "driverapi.h"

class DriverInstance;

// The driver drvhost calls: a plug-in loaded from its file, or a driver made
// in this process (the gateway's devices), behind the same twelve calls.
class Plugin {
public:
    void *handle = nullptr;

    bool Load(const std::string &path, std::string &error);
    // Calls go to instance (not owned) instead of a loaded plug-in.
    void Use(DriverInstance *instance) { m_instance = instance; }
    void Unload();

    const char *GetDriverName();
    uint32_t GetCaps();
    int32_t GetDriverObject(IIODriverClass **out);
    int32_t SetSettingsHandle(HVALUE settings);
    int16_t DriverDialog(void *parentWindow);
    int32_t StartComm(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
    int32_t StopComm(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
    int32_t IO(IOTagRequest *request, HVALUE value);
    int32_t GetStatus(const char *name, HVALUE value);
    int32_t SetStatus(const char *name, HVALUE value);
    uint32_t GetVersion();

private:
    DriverInstance *m_instance = nullptr;
    PFN_drvGetDriverName m_getDriverName = nullptr;
    PFN_drvGetCaps m_getCaps = nullptr;
    PFN_drvGetDriverObject m_getDriverObject = nullptr;
    PFN_drvSetSettingsHandle m_setSettingsHandle = nullptr;
    PFN_drvDriverDialog m_driverDialog = nullptr;
    PFN_drvStartComm m_startComm = nullptr;
    PFN_drvStopComm m_stopComm = nullptr;
    PFN_drvIO m_io = nullptr;
    PFN_drvGetStatus m_getStatus = nullptr;
    PFN_drvSetStatus m_setStatus = nullptr;
    PFN_TesselLibGetVersion m_getVersion = nullptr;
};

// The plug-in installed beside this program (build tree or install prefix).
std::string DefaultPluginPath();
std::string ProgramDirectory();

// Meaning of a status code, e.g. "E_INVALIDARG: invalid argument".
std::string StatusMeaning(int32_t status);
