/*
 * Connects the exported C functions to one driver-class object and to the I/O driver it creates.
 * The first DriverClass built registers itself in a static pointer, and the exports forward to it.
 * Settings have to arrive through drvSetSettingsHandle before drvStartComm, which hands them to a
 * new IODriver and starts it; drvStopComm closes and releases that driver. Most exports turn
 * results into 1 for success and -1 for failure.
 */
#include "DriverClass.h"

#include "IODriver.h"
#include "Parameters.h"

// Holds no reference; the destructor clears it when the registered object goes.
static DriverClass *g_driverClass;
// Owns one reference from drvStartComm until drvStopComm gives it up.
static IODriver *g_ioDriver;

DriverClass *CurrentDriverClass() { return g_driverClass; }
IODriver *CurrentIODriver() { return g_ioDriver; }

DriverClass::DriverClass()
{
    // The static instance is built first, so it stays the current one.
    if (!g_driverClass) g_driverClass = this;
}

DriverClass::~DriverClass()
{
    // Objects made later by CreateDriverObject were never registered, so their end must leave the
    // pointer alone.
    if (g_driverClass == this) g_driverClass = nullptr;
}

HRESULT32 DriverClass::QueryInterface(const IOGUID &iid, void **out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    // Each interface is a separate base with its own address, hence the casts. IUnknown has to
    // give the same pointer every time, as COM identity demands.
    if (iid == IID_IUnknown || iid == IID_IIODriverClass || iid == IID_IIODriverClass2)
        *out = static_cast<IIODriverClass *>(this);
    else if (iid == IID_IIOTagValidator)
        *out = static_cast<IIOTagValidator *>(this);
    else if (iid == IID_IIOTagBrowser)
        *out = static_cast<IIOTagBrowser *>(this);
    else if (iid == IID_IIOTagConverter)
        *out = static_cast<IIOTagConverter *>(this);
    else if (iid == IID_IIOTagCallbacks)
        *out = static_cast<IIOTagCallbacks *>(this);
    else
        return E_NOINTERFACE;
    AddRef();
    return S_OK;
}

// From here on come the answers of a driver that overrides nothing: no pages, no own tags, no
// casts and no callbacks.
const char *DriverClass::GetSettingsTitle() { return GetDriverName(); }
void DriverClass::LoadDefaultSettings(CConfigData &) {}
IOConfigPage *DriverClass::GetSettingsPage(CConfigData &, int) { return nullptr; }
HRESULT32 DriverClass::ValidateTagByName(const char16_t *, const char16_t *, IOTagAddress *) { return E_NOTIMPL; }
HRESULT32 DriverClass::ValidateTag(IOTagAddress *) { return S_OK; }
HRESULT32 DriverClass::BrowseDriverTags(IIOBrowseFolder *) { return S_OK; }
HRESULT32 DriverClass::NormalizeTag(IOTagRequest *, IIOSpaceRegistry *, IOLinearAddress *) { return IO_E_NOTHANDLED; }
HRESULT32 DriverClass::UnnormalizeTag(uint32_t, uint32_t, const uint8_t *, IOTagAddress *) { return IO_E_NOTHANDLED; }
HRESULT32 DriverClass::CastTagAfterRead(HVALUE, uint32_t, uint32_t, uint32_t, HVALUE) { return IO_E_CANNOTCAST; }
HRESULT32 DriverClass::CastTagBeforeWrite(HVALUE, uint32_t, uint32_t, uint32_t, HVALUE) { return IO_E_CANNOTCAST; }
int32_t DriverClass::SupportsCallback(IOTagRequest *) { return 0; }

void LogKitIdentity()
{
    Log(logDriver, u"Driver name:  %hs", drvGetDriverName());
    Log(logDriver, u"%s", IOGetKitVersionString());
    Log(logDriver, u"TesselLib version 1.15 of Aug 24 2009 17:06:35 (WinCE)");
}

extern "C" {

DRV_EXPORT const char *drvGetDriverName()
{
    DriverClass *dc = g_driverClass;
    return dc ? dc->GetDriverName() : "Unknown driver name";
}

DRV_EXPORT uint32_t drvGetCaps()
{
    DriverClass *dc = g_driverClass;
    // The kit's bits are added to the driver's: a driver returning 8 yields 8 | 39 = 47.
    return dc ? (dc->GetCaps() | KIT_CAPS) : KIT_CAPS;
}

DRV_EXPORT int32_t drvGetDriverObject(IIODriverClass **out)
{
    if (!out) return -1;
    *out = nullptr;
    DriverClass *dc = g_driverClass;
    if (!dc) return -1;
    IIODriverClass *created = dc->CreateDriverObject();
    if (!created) return -1;
    // The new object receives the registered object's settings before the caller can use it.
    created->SetSettingsHandle(dc->SettingsHandle());
    *out = created;
    return 1;
}

DRV_EXPORT int32_t drvSetSettingsHandle(HVALUE settings)
{
    DriverClass *dc = g_driverClass;
    return dc ? dc->SetSettingsHandle(settings) : 0;
}

DRV_EXPORT int16_t drvDriverDialog(void *parentWindow)
{
    DriverClass *dc = g_driverClass;
    if (!dc) return -1;
    return Failed(dc->DriverDialog(parentWindow)) ? -1 : 1;
}

DRV_EXPORT int32_t drvStartComm(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d)
{
    // Ends an earlier session first, so its driver is not lost when the pointer is overwritten.
    drvStopComm(a, b, c, d);
    DriverClass *dc = g_driverClass;
    if (!dc) return -1;
    // Just the low 16 bits count: 65537 arrives as 1.
    const auto na = static_cast<uint16_t>(a), nb = static_cast<uint16_t>(b), nc = static_cast<uint16_t>(c),
               nd = static_cast<uint16_t>(d);
    g_ioDriver = dc->CreateIODriver(dc->SettingsHandle(), na, nb, nc, nd);
    if (!g_ioDriver) return -1;
    Log(logDriver, u"drvStartComm(%u,%u,%u,%u)", unsigned(na), unsigned(nb), unsigned(nc), unsigned(nd));
    HRESULT32 status = g_ioDriver->StartComm(false);
    if (Failed(status)) {
        // Also releases the new driver and clears the pointer, so a failed start leaves nothing
        // behind.
        drvStopComm(a, b, c, d);
        return -1;
    }
    // An interface set to 'NONE' is offline too, so the parameter tells whether offline was
    // requested. The driver's constructor skipped this list.
    if (status == S_OFFLINE && g_ioDriver->Config().GetInt(u"IO.StartOffline", 0) != 0)
        DumpConfiguration(g_ioDriver->Config());
    return 1;
}

DRV_EXPORT int32_t drvStopComm(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d)
{
    IODriver *io = g_ioDriver;
    // With nothing running this is a success, which lets drvStartComm call it unconditionally.
    if (!io) return 1;
    Log(logDriver, u"drvStopComm(%u,%u,%u,%u)", unsigned(uint16_t(a)), unsigned(uint16_t(b)), unsigned(uint16_t(c)),
        unsigned(uint16_t(d)));
    // The pointer is cleared last, so CurrentIODriver still finds the driver while it is closing.
    io->StopComm();
    io->Release();
    g_ioDriver = nullptr;
    return 1;
}

DRV_EXPORT int32_t drvGetStatus(const char *name, HVALUE value)
{
    IODriver *io = g_ioDriver;
    if (!name || !value || !io) return -1;
    return Failed(io->GetStatus(name, value)) ? -1 : 1;
}

DRV_EXPORT int32_t drvSetStatus(const char *name, HVALUE value)
{
    IODriver *io = g_ioDriver;
    if (!name || !value || !io) return -1;
    return Failed(io->SetStatus(name, value)) ? -1 : 1;
}

DRV_EXPORT uint32_t TesselLibGetVersion() { return KIT_VERSION; }
DRV_EXPORT uint32_t TesselLib_v1_15() { return KIT_VERSION; }
}
