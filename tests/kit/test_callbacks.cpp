/*
 * Checks that the driver class turns down tag subscriptions: starting, stopping and changing the
 * scan time all fail, no reference to the sink is kept, and just the last two leave a log line.
 */
#include <gtest/gtest.h>

#include "TestDriver.h"
#include "test_trace_capture.h"

namespace {

struct CountingSink : IIOCallbackSink {
    // Starts at the test's own reference, so a sink still held by the driver would show 2.
    int refs = 1;
    HRESULT32 QueryInterface(const IOGUID &, void **) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    HRESULT32 OnValue(uint32_t, HVALUE) override { return S_OK; }
};

} // namespace

TEST(CallbacksTest, EverySubscriptionIsRefused)
{
    DriverClass &driver = TestDriverClass::Instance();
    IIOTagCallbacks &callbacks = driver;
    LogCapture log;
    CountingSink sink;
    IOTagRequest request{};
    request.version = 6;
    request.service = ReadValue;
    request.n1 = 1;
    request.scanPeriod = 500;

    EXPECT_EQ(callbacks.Start(&request, nullptr, 7), E_POINTER);
    EXPECT_EQ(callbacks.Start(&request, &sink, 7), E_FAIL);
    EXPECT_EQ(sink.refs, 1);
    EXPECT_TRUE(log.Lines().empty());

    // No subscription 7 exists, since both Start calls failed.
    EXPECT_EQ(callbacks.Stop(7), E_FAIL);
    EXPECT_EQ(callbacks.SetScan(7, 500), E_FAIL);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"Callback[7].Stop = ERROR (80004005)",
                                                     "Callback[7].SetScan 500ms = ERROR (80004005)"}));
}
