// Loading a driver plug-in and calling it as a host does.
#pragma once

#include <string>
#include <vector>

#include "driverapi.h"

struct Plugin {
    void *handle = nullptr;
    PFN_drvGetDriverName GetDriverName = nullptr;
    PFN_drvGetCaps GetCaps = nullptr;
    PFN_drvGetDriverObject GetDriverObject = nullptr;
    PFN_drvSetSettingsHandle SetSettingsHandle = nullptr;
    PFN_drvDriverDialog DriverDialog = nullptr;
    PFN_drvStartComm StartComm = nullptr;
    PFN_drvStopComm StopComm = nullptr;
    PFN_drvIO IO = nullptr;
    PFN_drvGetStatus GetStatus = nullptr;
    PFN_drvSetStatus SetStatus = nullptr;
    PFN_TesselLibGetVersion GetVersion = nullptr;

    bool Load(const std::string &path, std::string &error);
    void Unload();
};

// The plug-in installed beside this program (build tree or install prefix).
std::string DefaultPluginPath();
std::string ProgramDirectory();

// Meaning of a status code, e.g. "E_INVALIDARG: invalid argument".
std::string StatusMeaning(int32_t status);
