#include "DriverClass.h"

#include <thread>

#include "CallbackRegistry.h"
#include "DriverInstance.h"
#include "IODriver.h"
#include "Parameters.h"

static DriverClass *g_driverClass;

DriverClass *CurrentDriverClass() { return g_driverClass; }

DriverClass::DriverClass() : m_callbacks(std::make_unique<CallbackRegistry>())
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

DriverInstance::DriverInstance(DriverClass *driverClass, bool owned) : m_class(driverClass), m_owned(owned) {}

DriverInstance::~DriverInstance()
{
    StopComm(0, 0, 0, 0);
    if (m_owned && m_class) m_class->Release();
}

IODriver *DriverInstance::CurrentIODriver() const { return m_io.load(std::memory_order_acquire); }

IODriver *DriverInstance::TakeIODriver() const
{
    m_taking.fetch_add(1, std::memory_order_seq_cst);
    IODriver *io = m_io.load(std::memory_order_seq_cst);
    if (io) io->AddRef();
    m_taking.fetch_sub(1, std::memory_order_release);
    return io;
}

const char *DriverInstance::GetDriverName() { return m_class ? m_class->GetDriverName() : "Unknown driver name"; }

uint32_t DriverInstance::GetCaps() { return m_class ? (m_class->GetCaps() | KIT_CAPS) : KIT_CAPS; }

int32_t DriverInstance::GetDriverObject(IIODriverClass **out)
{
    if (!out) return -1;
    *out = nullptr;
    if (!m_class) return -1;
    IIODriverClass *created = m_class->CreateDriverObject();
    if (!created) return -1;
    created->SetSettingsHandle(m_class->SettingsHandle());
    *out = created;
    return 1;
}

int32_t DriverInstance::SetSettingsHandle(HVALUE settings)
{
    return m_class ? m_class->SetSettingsHandle(settings) : 0;
}

int16_t DriverInstance::DriverDialog(void *parentWindow)
{
    if (!m_class) return -1;
    return Failed(m_class->DriverDialog(parentWindow)) ? -1 : 1;
}

int32_t DriverInstance::StartComm(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d)
{
    std::lock_guard<std::mutex> serial(m_startStop);
    StopCommLocked(a, b, c, d);
    if (!m_class) return -1;
    const auto na = static_cast<uint16_t>(a), nb = static_cast<uint16_t>(b), nc = static_cast<uint16_t>(c),
               nd = static_cast<uint16_t>(d);
    IODriver *io = m_class->CreateIODriver(m_class->SettingsHandle(), na, nb, nc, nd);
    if (!io) return -1;
    io->SetOwner(m_class);
    {
        m_io.store(io, std::memory_order_seq_cst);
    }
    Log(logDriver, u"drvStartComm(%u,%u,%u,%u)", unsigned(na), unsigned(nb), unsigned(nc), unsigned(nd));
    HRESULT32 status = io->StartComm(false);
    if (Failed(status)) {
        StopCommLocked(a, b, c, d);
        return -1;
    }
    if (status == S_OFFLINE && io->Config().GetInt(u"IO.StartOffline", 0) != 0) DumpConfiguration(io->Config());
    return 1;
}

int32_t DriverInstance::StopComm(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d)
{
    std::lock_guard<std::mutex> serial(m_startStop);
    return StopCommLocked(a, b, c, d);
}

int32_t DriverInstance::StopCommLocked(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d)
{
    IODriver *io;
    {
        io = m_io.exchange(nullptr, std::memory_order_seq_cst);
        // A call that loaded it before may be taking its reference still.
        while (m_taking.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
    if (!io) return 1;
    Log(logDriver, u"drvStopComm(%u,%u,%u,%u)", unsigned(uint16_t(a)), unsigned(uint16_t(b)), unsigned(uint16_t(c)),
        unsigned(uint16_t(d)));
    io->StopComm();
    io->Release();
    return 1;
}

int32_t DriverInstance::IO(IOTagRequest *request, HVALUE value)
{
    if (!m_class || !request || !value) return -1;
    IODriver *io = TakeIODriver();
    if (!io) return -1;
    const int32_t result = DispatchTagIO(*m_class, *io, request, value);
    io->Release();
    return result;
}

int32_t DriverInstance::GetStatus(const char *name, HVALUE value)
{
    if (!name || !value) return -1;
    IODriver *io = TakeIODriver();
    if (!io) return -1;
    const int32_t result = Failed(io->GetStatus(name, value)) ? -1 : 1;
    io->Release();
    return result;
}

int32_t DriverInstance::SetStatus(const char *name, HVALUE value)
{
    if (!name || !value) return -1;
    IODriver *io = TakeIODriver();
    if (!io) return -1;
    const int32_t result = Failed(io->SetStatus(name, value)) ? -1 : 1;
    io->Release();
    return result;
}

uint32_t DriverInstance::KitVersion() const { return KIT_VERSION; }

DriverInstance *PluginInstance()
{
    // Made on the first call, after the static driver-class object; never
    // destroyed, so that no export meets it half gone at exit.
    static DriverInstance *const instance = g_driverClass ? new DriverInstance(g_driverClass, false) : nullptr;
    return instance;
}

IODriver *CurrentIODriver()
{
    DriverInstance *instance = PluginInstance();
    return instance ? instance->CurrentIODriver() : nullptr;
}

extern "C" {

DRV_EXPORT const char *drvGetDriverName()
{
    DriverInstance *instance = PluginInstance();
    return instance ? instance->GetDriverName() : "Unknown driver name";
}

DRV_EXPORT uint32_t drvGetCaps()
{
    DriverInstance *instance = PluginInstance();
    return instance ? instance->GetCaps() : KIT_CAPS;
}

DRV_EXPORT int32_t drvGetDriverObject(IIODriverClass **out)
{
    DriverInstance *instance = PluginInstance();
    if (!instance) {
        if (out) *out = nullptr;
        return -1;
    }
    return instance->GetDriverObject(out);
}

DRV_EXPORT int32_t drvSetSettingsHandle(HVALUE settings)
{
    DriverInstance *instance = PluginInstance();
    return instance ? instance->SetSettingsHandle(settings) : 0;
}

DRV_EXPORT int16_t drvDriverDialog(void *parentWindow)
{
    DriverInstance *instance = PluginInstance();
    return instance ? instance->DriverDialog(parentWindow) : -1;
}

DRV_EXPORT int32_t drvStartComm(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d)
{
    DriverInstance *instance = PluginInstance();
    return instance ? instance->StartComm(a, b, c, d) : -1;
}

DRV_EXPORT int32_t drvStopComm(uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d)
{
    DriverInstance *instance = PluginInstance();
    return instance ? instance->StopComm(a, b, c, d) : 1;
}

DRV_EXPORT int32_t drvGetStatus(const char *name, HVALUE value)
{
    DriverInstance *instance = PluginInstance();
    return instance ? instance->GetStatus(name, value) : -1;
}

DRV_EXPORT int32_t drvSetStatus(const char *name, HVALUE value)
{
    DriverInstance *instance = PluginInstance();
    return instance ? instance->SetStatus(name, value) : -1;
}

DRV_EXPORT uint32_t TesselLibGetVersion() { return KIT_VERSION; }
DRV_EXPORT uint32_t TesselLib_v1_15() { return KIT_VERSION; }
}
