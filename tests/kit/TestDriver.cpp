#include "TestDriver.h"

static TestDriverClass g_testDriverClass;

TestDriverClass &TestDriverClass::Instance() { return g_testDriverClass; }

IODriver *TestDriverClass::CreateIODriver(HVALUE settings, uint16_t a, uint16_t b, uint16_t c, uint16_t d)
{
    ++creates;
    createArgs[0] = a;
    createArgs[1] = b;
    createArgs[2] = c;
    createArgs[3] = d;
    if (failCreate) return nullptr;
    return new TestIODriver(settings);
}

TestIODriver *TestIODriver::Current() { return dynamic_cast<TestIODriver *>(CurrentIODriver()); }

HRESULT32 TestIODriver::Read(IOTagRequest *request, HVALUE value)
{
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
    if (!receive || receiveCount <= 0) return lastReceiveStatus = S_OK;
    return lastReceiveStatus = sgets(*receive, receiveCount);
}
