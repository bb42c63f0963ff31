// The driver-class object behind the exports: one object, five interfaces.
#pragma once

#include <memory>

#include "driverapi.h"
#include "RefCounted.h"
#include "tessel.h"
#include "ValueHandle.h"

class CallbackRegistry;

// The major number is in the high byte and the minor in the low one: 1 * 256 + 15 = 271.
constexpr uint32_t KIT_VERSION = 271; // 1.15
// Bits 0, 1, 2 and 5. drvGetCaps adds them to the driver's own, so a driver cannot switch them
// off.
constexpr uint32_t KIT_CAPS = 39;

class DriverClass : public RefCounted<DriverClass>,
                    public IIODriverClass,
                    public IIOTagValidator,
                    public IIOTagBrowser,
                    public IIOTagConverter,
                    public IIOTagCallbacks {
public:
    DriverClass();
    ~DriverClass() override;

    // IUnknown, shared by all five interfaces.
    HRESULT32 QueryInterface(const IOGUID &iid, void **out) override;
    uint32_t AddRef() override { return AddReference(); }
    uint32_t Release() override { return ReleaseReference(); }

    // IIODriverClass, in table order.
    int32_t SetSettingsHandle(HVALUE settings) override;
    HRESULT32 DriverDialog(void *parentWindow) override;
    // drvGetDriverObject treats null as failure and otherwise passes the settings on to the
    // result.
    IIODriverClass *CreateDriverObject() override = 0;
    const char *GetDriverName() override = 0;
    uint32_t GetCaps() override = 0;
    // The caller takes over one reference, which drvStopComm releases. Null makes drvStartComm
    // fail.
    IODriver *CreateIODriver(HVALUE settings, uint16_t a, uint16_t b, uint16_t c, uint16_t d) override = 0;
    const char *GetSettingsTitle() override;
    // SetSettingsHandle calls this for empty settings, with the standard values already in config.
    void LoadDefaultSettings(CConfigData &config) override;
    IOConfigPage *GetSettingsPage(CConfigData &config, int index) override;
    HRESULT32 ValidateTagByName(const char16_t *name, const char16_t *param, IOTagAddress *address) override;
    HRESULT32 ValidateTag(IOTagAddress *address) override;
    HRESULT32 BrowseDriverTags(IIOBrowseFolder *browser) override;
    HRESULT32 NormalizeTag(IOTagRequest *request, IIOSpaceRegistry *registry, IOLinearAddress *linear) override;
    HRESULT32 UnnormalizeTag(uint32_t address, uint32_t space, const uint8_t *key, IOTagAddress *tag) override;
    HRESULT32 CastTagAfterRead(HVALUE source, uint32_t count, uint32_t factor, uint32_t code,
                               HVALUE destination) override;
    HRESULT32 CastTagBeforeWrite(HVALUE source, uint32_t count, uint32_t factor, uint32_t code,
                                 HVALUE destination) override;
    int32_t SupportsCallback(IOTagRequest *request) override;

    // IIOTagValidator
    HRESULT32 Validate(const char16_t *name, const char16_t *param, IOTagAddress *address) override;
    // IIOTagBrowser
    HRESULT32 BrowseTags(IIOBrowseFolder *browser) override;
    // IIOTagConverter
    HRESULT32 Normalize(IOTagRequest *request, IIOSpaceRegistry *registry, IOLinearAddress *linear) override;
    HRESULT32 Unnormalize(uint32_t address, uint32_t space, const uint8_t *key, IOTagAddress *tag) override;
    // The kit has no cast after read of its own; drivers replace it.
    HRESULT32 CastAfterRead(HVALUE source, uint32_t count, uint32_t factor, uint32_t code, HVALUE destination) override;
    HRESULT32 CastBeforeWrite(HVALUE source, uint32_t count, uint32_t factor, uint32_t code,
                              HVALUE destination) override;
    // IIOTagCallbacks
    HRESULT32 Start(IOTagRequest *request, IIOCallbackSink *sink, uint32_t callback) override;
    HRESULT32 Stop(uint32_t callback) override;
    HRESULT32 SetScan(uint32_t callback, uint32_t period) override;

    // Leads to the host's settings with the real secrets, from which IODriver::StartComm restores
    // its own copy.
    HVALUE SettingsHandle() const { return m_settings.Get(); }
    // Secrets in this copy are masked once SetSettingsHandle has returned.
    CConfigData &Config() { return m_config; }

protected:
    ValueHandle m_settings;
    CConfigData m_config;
    std::unique_ptr<CallbackRegistry> m_callbacks;
};

// The plug-in's static driver-class object, and the IO driver its exports run
// (without a reference).
DriverClass *CurrentDriverClass();
// Null before a start and after a stop, so callers have to test it.
IODriver *CurrentIODriver();

// The kit's three identity lines, written whenever logging is switched on.
void LogKitIdentity();
