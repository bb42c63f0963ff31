// One driver: a driver-class object and the IO driver it runs, apart from
// every other driver in the process. The plug-in's twelve exports are one of
// them; a program that links the driver makes one per link it drives, each
// with its own settings, link, protocol layer and operations table, and calls
// it from threads of its own.
#pragma once

#include <atomic>
#include <mutex>

#include "driverapi.h"
#include "tessel.h"

class DriverClass;
class IODriver;

class DriverInstance {
public:
    // Takes over one reference to driverClass (none when it is the static
    // object of the plug-in, which is never released).
    DriverInstance(DriverClass *driverClass, bool owned);
    // Stops communication and lets go of the IO driver and the class.
    ~DriverInstance();
    DriverInstance(const DriverInstance &) = delete;
    DriverInstance &operator=(const DriverInstance &) = delete;

    // The exports' operations, with their results.
    const char *GetDriverName();
    uint32_t GetCaps();
    int32_t GetDriverObject(IIODriverClass **out);
    int32_t SetSettingsHandle(HVALUE settings);
    int16_t DriverDialog(void *parentWindow);
    int32_t StartComm(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
    int32_t StopComm(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);
    // A call in flight holds its IO driver: StopComm from another thread lets
    // go of it only when the call has ended.
    int32_t IO(IOTagRequest *request, HVALUE value);
    int32_t GetStatus(const char *name, HVALUE value);
    int32_t SetStatus(const char *name, HVALUE value);
    uint32_t KitVersion() const;

    DriverClass *Class() const { return m_class; }
    // The IO driver from StartComm to StopComm, without a reference.
    IODriver *CurrentIODriver() const;

private:
    // The IO driver with one added reference, or null.
    IODriver *TakeIODriver() const;
    int32_t StopCommLocked(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d);

    DriverClass *const m_class;
    const bool m_owned;
    // StartComm and StopComm one at a time.
    std::mutex m_startStop;
    // The IO driver, taken by calls without a lock: a call counts itself in
    // m_taking while it takes its reference, and StopComm lets go of the IO
    // driver it took away only when no call is still taking one.
    std::atomic<IODriver *> m_io{nullptr};
    mutable std::atomic<uint32_t> m_taking{0};
};

// The plug-in's own driver, over its static driver-class object; null while
// there is none. It lives as long as the process.
DriverInstance *PluginInstance();

// drvIO's dispatch on one driver: the request checked, validated when it is
// not yet, and handed to the IO driver. 1 or -1.
int32_t DispatchTagIO(DriverClass &driverClass, IODriver &driver, IOTagRequest *request, HVALUE value);
