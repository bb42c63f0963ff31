#include "DriverClass.h"

#include "IODriver.h"


HRESULT32 DriverClass::QueryInterface(const IOGUID &, void **out)
{
    if (out) *out = nullptr;
    return E_NOINTERFACE;
}
uint32_t DriverClass::AddRef() { return ++m_refCount; }
uint32_t DriverClass::Release() { return --m_refCount; }
int32_t DriverClass::SetSettingsHandle(HVALUE) { return 0; }
HRESULT32 DriverClass::DriverDialog(void *) { return E_NOTIMPL; }
const char *DriverClass::GetSettingsTitle() { return ""; }
void DriverClass::LoadDefaultSettings(CConfigData &) {}
IOConfigPage *DriverClass::GetSettingsPage(CConfigData &, int) { return nullptr; }
HRESULT32 DriverClass::ValidateTagByName(const char16_t *, const char16_t *, IOTagAddress *) { return E_NOTIMPL; }
HRESULT32 DriverClass::ValidateTag(IOTagAddress *) { return E_NOTIMPL; }
HRESULT32 DriverClass::BrowseDriverTags(IIOBrowseFolder *) { return S_OK; }
HRESULT32 DriverClass::NormalizeTag(IOTagRequest *, IIOSpaceRegistry *, IOLinearAddress *) { return E_NOTIMPL; }
HRESULT32 DriverClass::UnnormalizeTag(uint32_t, uint32_t, const uint8_t *, IOTagAddress *) { return E_NOTIMPL; }
HRESULT32 DriverClass::CastTagAfterRead(HVALUE, uint32_t, uint32_t, uint32_t, HVALUE) { return E_NOTIMPL; }
HRESULT32 DriverClass::CastTagBeforeWrite(HVALUE, uint32_t, uint32_t, uint32_t, HVALUE) { return E_NOTIMPL; }
int32_t DriverClass::SupportsCallback(IOTagRequest *) { return 0; }
HRESULT32 DriverClass::BrowseTags(IIOBrowseFolder *) { return E_NOTIMPL; }

static DriverClass *g_driverClass;
static IODriver *g_ioDriver;

DriverClass::DriverClass() : m_refCount(1), m_settings(0) { g_driverClass = this; }
DriverClass::~DriverClass()
{
    if (g_driverClass == this) g_driverClass = nullptr;
}
DriverClass *CurrentDriverClass() { return g_driverClass; }
IODriver *CurrentIODriver() { return g_ioDriver; }

extern "C" {
DRV_EXPORT const char *drvGetDriverName() { return ""; }
DRV_EXPORT uint32_t drvGetCaps() { return 0; }
DRV_EXPORT int32_t drvGetDriverObject(IIODriverClass **out)
{
    if (out) *out = nullptr;
    return -1;
}
DRV_EXPORT int32_t drvSetSettingsHandle(HVALUE) { return -1; }
DRV_EXPORT int16_t drvDriverDialog(void *) { return -1; }
DRV_EXPORT int32_t drvStartComm(uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return -1; }
DRV_EXPORT int32_t drvStopComm(uintptr_t, uintptr_t, uintptr_t, uintptr_t) { return -1; }
DRV_EXPORT int32_t drvGetStatus(const char *, HVALUE) { return -1; }
DRV_EXPORT int32_t drvSetStatus(const char *, HVALUE) { return -1; }
DRV_EXPORT uint32_t TesselLibGetVersion() { return KIT_VERSION; }
DRV_EXPORT uint32_t TesselLib_v1_15() { return KIT_VERSION; }
}
