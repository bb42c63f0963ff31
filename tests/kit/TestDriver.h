// A minimal driver for the kit's tests. The static TestDriverClass instance
// (TestDriverClass::Instance()) is the current driver-class object of the
// test_kit program; its CreateIODriver makes a TestIODriver, which is then
// reachable through TestIODriver::Current() while it is the current IO driver.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "DriverClass.h"
#include "IODriver.h"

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
    IIODriverClass *CreateDriverObject() override { return this; }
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
