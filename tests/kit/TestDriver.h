// A minimal driver for the kit's tests. The static TestDriverClass instance
// (TestDriverClass::Instance()) is the current driver-class object of the
// test_kit program; its CreateIODriver makes a TestIODriver, which is then
// reachable through TestIODriver::Current() while it is the current IO driver.
#pragma once

#include <atomic>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "DriverClass.h"
#include "IODriver.h"
#include "LogCapture.h"

class TestIODriver : public IODriver {
public:
    explicit TestIODriver(HVALUE settings) : IODriver(settings) {}

    // Read and Write answer these and record each call (request service, value).
    HRESULT32 readStatus = S_OK;
    HRESULT32 writeStatus = S_OK;
    struct Call {
        bool write;
        uint16_t service;
        HVALUE value;
    };
    std::vector<Call> calls;
    // IOReceiveBuffer reads this many bytes with sgets (0: none).
    int32_t receiveCount = 0;
    HRESULT32 lastReceiveStatus = S_OK;

    HRESULT32 Read(IOTagRequest *request, HVALUE value) override;
    HRESULT32 Write(IOTagRequest *request, HVALUE value) override;
    HRESULT32 IOReceiveBuffer(CBuffer *receive, CBuffer *sent) override;

    // The current IO driver as a TestIODriver, or null.
    static TestIODriver *Current();

    // Gives the protected link members to the tests.
    IIOInterface *Link() { return m_link; }
    uint32_t FirstIO() const { return m_firstIO; }
};

class TestDriverClass : public DriverClass {
public:
    IIODriverClass *CreateDriverObject() override { return new TestDriverClass; }
    const char *GetDriverName() override { return "Test Driver"; }
    uint32_t GetCaps() override { return 0; }
    IODriver *CreateIODriver(HVALUE settings, uint16_t a, uint16_t b, uint16_t c, uint16_t d) override;

    // When set, CreateIODriver answers null (the creation failure case).
    bool failCreate = false;
    // Arguments of the last CreateIODriver call.
    uint16_t createArgs[4] = {0, 0, 0, 0};
    int creates = 0;

    static TestDriverClass &Instance();
};

// A settings value (list of name/value pairs) holding the given texts and
// numbers; the caller releases it.
struct SettingItem {
    const char16_t *name;
    std::u16string text; // used when isText
    int32_t number = 0;
    bool isText = true;
    SettingItem(const char16_t *n, const char16_t *t) : name(n), text(t) {}
    SettingItem(const char16_t *n, int32_t v) : name(n), number(v), isText(false) {}
};
HVALUE MakeSettings(const std::vector<SettingItem> &items);

// A request record of version 6 for a special tag of the kit (N1 65535, N3 0).
IOTagRequest KitRequest(uint16_t service, uint16_t item, uint16_t elementCount = 1, uint16_t blockSize = 1,
                        HVALUE value = 0, HVALUE status = 0, const char16_t *param = nullptr);
