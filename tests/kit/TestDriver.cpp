/*
 * Lets tests script a driver and look at what reached it: preset statuses and a receive count
 * decide the answers, while calls and creation arguments are recorded. It also builds the settings
 * values and request records that tests pass in.
 */
#include "TestDriver.h"

static TestDriverClass g_testDriverClass;

TestDriverClass &TestDriverClass::Instance() { return g_testDriverClass; }

IODriver *TestDriverClass::CreateIODriver(HVALUE settings, uint16_t a, uint16_t b, uint16_t c, uint16_t d)
{
    // Recorded before the failure check, so a refused creation is counted too.
    ++creates;
    createArgs[0] = a;
    createArgs[1] = b;
    createArgs[2] = c;
    createArgs[3] = d;
    if (failCreate) return nullptr;
    return new TestIODriver(settings);
}

// The cast gives null when the current driver is of another type, not just when there is none.
TestIODriver *TestIODriver::Current() { return dynamic_cast<TestIODriver *>(CurrentIODriver()); }

HRESULT32 TestIODriver::Read(IOTagRequest *request, HVALUE value)
{
    // A null request is recorded as service 0.
    calls.push_back({false, request ? request->service : uint16_t(0), value});
    return readStatus;
}

HRESULT32 TestIODriver::Write(IOTagRequest *request, HVALUE value)
{
    calls.push_back({true, request ? request->service : uint16_t(0), value});
    return writeStatus;
}

HRESULT32 TestIODriver::IOReceiveBuffer(CBuffer *receive, CBuffer *)
{
    // Also overwrites the status left by an earlier receive.
    if (!receive || receiveCount <= 0) return lastReceiveStatus = S_OK;
    return lastReceiveStatus = sgets(*receive, receiveCount);
}

HVALUE MakeSettings(const std::vector<SettingItem> &items)
{
    CConfigData config;
    for (const SettingItem &item : items) {
        if (item.isText)
            config.PutStr(item.name, item.text.c_str());
        else
            config.PutInt(item.name, item.number);
    }
    HVALUE settings = hvCreate();
    hvDim(settings, HV_LIST, 0);
    config.CopyToHVALUE(settings);
    return settings;
}

IOTagRequest KitRequest(uint16_t service, uint16_t item, uint16_t elementCount, uint16_t blockSize, HVALUE value,
                        HVALUE status, const char16_t *param)
{
    IOTagRequest r;
    // Fields not set below, N3 among them, stay 0.
    std::memset(&r, 0, sizeof(r));
    r.version = 6;
    r.service = service;
    r.elementCount = elementCount;
    r.blockSize = blockSize;
    r.n1 = IO_SPECIAL_N1;
    r.n4 = item;
    r.value = value;
    r.status = status;
    r.param = param;
    return r;
}
