/*
 * Tests IODriver from start to stop: hooks, offline modes, the event queue, waiting for the link,
 * exchanges, and the default routing of tag operations. Most tests use a scripted link whose plant
 * object holds the prepared answers and counts what the driver did. HookDriver records each hook
 * together with the state of the link lock, and ProbeLink does the same from the link's side.
 * Between them they pin down the rule that neither hooks nor the link are called while m_linkLock
 * is held.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "ScriptedLink.h"
#include "TestDriver.h"

namespace {

// Records the hooks, and whether the link lock was free while each ran.
class HookDriver : public TestIODriver {
public:
    using TestIODriver::TestIODriver;
    // Hook names in call order; a hook run under the lock gets " LOCKED" appended and so fails the
    // comparison in the test.
    std::vector<std::string> hooks;

    HRESULT32 OnStartComm() override { return Note("OnStartComm"); }
    HRESULT32 OnStartCommDone(HRESULT32 status) override
    {
        return Note("OnStartCommDone(" + std::to_string(status) + ")");
    }
    HRESULT32 OnStopComm() override { return Note("OnStopComm"); }
    HRESULT32 OnStopCommDone() override { return Note("OnStopCommDone"); }

private:
    // Returns S_OK whatever was recorded, so watching the hooks does not change the outcome of a
    // start or stop.
    HRESULT32 Note(const std::string &hook)
    {
        hooks.push_back(LinkLockFree() ? hook : hook + " LOCKED");
        return S_OK;
    }

public:
    // Asked from another thread: the lock is re-entrant for this one.
    bool LinkLockFree()
    {
        // The thread is joined before this variable is read, so sharing it by reference is sound.
        // try_lock does not block, and a lock it gets is given back at once, leaving the driver
        // undisturbed.
        bool free = false;
        std::thread([&] {
            if (m_linkLock.try_lock()) {
                free = true;
                m_linkLock.unlock();
            }
        }).join();
        return free;
    }
};

// Holds one reference to the driver. A test that releases it early must set the pointer to null,
// or TearDown would release it a second time.
class IODriverTest : public ::testing::Test {
protected:
    void SetUp() override { Make({{u"IO.Type", u"Scripted"}}); }
    void TearDown() override
    {
        if (driver) driver->Release();
    }
    // The old driver goes before the new one is built. The settings handle is released straight
    // after construction, so the driver must not depend on the caller's reference.
    void Make(const std::vector<SettingItem> &items)
    {
        if (driver) driver->Release();
        HVALUE settings = MakeSettings(items);
        driver = new HookDriver(settings);
        hvRelease(settings);
    }

    ScriptedPlant plant;
    LogCapture log;
    HookDriver *driver = nullptr;
};

using Hooks = std::vector<std::string>;

TEST_F(IODriverTest, StartAndStopRunTheHooksWithoutTheLinkLock)
{
    // Stopping a driver that never started succeeds, but runs only the final hook; OnStopComm is
    // kept for a driver that is online.
    EXPECT_EQ(driver->StopComm(), S_OK);
    EXPECT_EQ(driver->hooks, Hooks({"OnStopCommDone"}));

    driver->hooks.clear();
    EXPECT_EQ(driver->StartComm(false), S_OK);
    EXPECT_EQ(driver->hooks, Hooks({"OnStartComm", "OnStartCommDone(0)"}));
    EXPECT_TRUE(driver->IsOnline());
    // The link is given the IIOHost part of the driver, whose address may differ from that of the
    // whole object, hence the cast.
    EXPECT_EQ(plant.lastHost, static_cast<IIOHost *>(driver));

    driver->hooks.clear();
    // A second start while online is refused before any hook runs, even when forced.
    EXPECT_EQ(driver->StartComm(true), E_FAIL);
    EXPECT_TRUE(driver->hooks.empty());

    EXPECT_EQ(driver->StopComm(), S_OK);
    EXPECT_EQ(driver->hooks, Hooks({"OnStopComm", "OnStopCommDone"}));
    EXPECT_EQ(plant.closes, 1);
    EXPECT_EQ(plant.liveLinks, 0);
    EXPECT_FALSE(driver->IsOnline());
}

TEST_F(IODriverTest, OfflineModes)
{
    // The two offline modes differ in how far a start gets. With IO.StartOffline an unforced start
    // returns before the hooks; with type NONE the hooks run and the last one receives S_OFFLINE,
    // shown as 1, even when forced.
    Make({{u"IO.Type", u"Scripted"}, {u"IO.StartOffline", 1}});
    EXPECT_EQ(driver->StartComm(false), S_OFFLINE);
    EXPECT_TRUE(driver->hooks.empty());
    EXPECT_GE(log.Find("I/O Interface not activated, the driver is OFFLINE!!!"), 0);
    EXPECT_EQ(driver->StartComm(true), S_OK); // forcing ignores the switch
    EXPECT_TRUE(driver->IsOnline());

    Make({{u"IO.Type", u"NONE"}});
    EXPECT_EQ(driver->StartComm(true), S_OFFLINE);
    EXPECT_EQ(driver->hooks, Hooks({"OnStartComm", "OnStartCommDone(1)"}));
    EXPECT_GE(log.Find("I/O Interface was configured as 'NONE', the driver is OFFLINE!!!"), 0);
    // An arbitrary non-null value that is never dereferenced; it shows that the failing call sets
    // the output to null.
    IIOInterface *link = reinterpret_cast<IIOInterface *>(1);
    EXPECT_EQ(driver->GetIOInterface(&link), E_FAIL);
    EXPECT_EQ(link, nullptr);
}

TEST_F(IODriverTest, FailedCreationKeepsItsStatus)
{
    plant.createStatus = E_OUTOFMEMORY;
    EXPECT_EQ(driver->StartComm(false), E_OUTOFMEMORY);
    // The factory's status reaches both the hook and the caller unchanged. The hook text has it as
    // a signed decimal, the log line as hex.
    EXPECT_EQ(driver->hooks, Hooks({"OnStartComm", "OnStartCommDone(" + std::to_string(E_OUTOFMEMORY) + ")"}));
    EXPECT_GE(log.Find("Failed do create I/O Interface (hr = 8007000E)"), 0);
    EXPECT_FALSE(driver->IsOnline());
}

TEST_F(IODriverTest, HostInterface)
{
    uint32_t first = 0, second = 0;
    EXPECT_EQ(driver->GetHostVersion(&first, &second), S_OK);
    EXPECT_EQ(first, 271u);
    EXPECT_EQ(second, 262u);
    for (const IOGUID &iid : {IID_IUnknown, IID_IIOHost}) {
        void *out = nullptr;
        EXPECT_EQ(driver->QueryInterface(iid, &out), S_OK);
        EXPECT_EQ(out, static_cast<IIOHost *>(driver));
        // Gives back the reference that QueryInterface took; the count of 1 is the fixture's own.
        EXPECT_EQ(driver->Release(), 1u);
    }
    void *out = driver;
    EXPECT_EQ(driver->QueryInterface(IID_IIODriverClass, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(driver->QueryInterface(IID_IIOHost, nullptr), E_POINTER);
}

TEST_F(IODriverTest, EventQueueKeepsTheNewestHundred)
{
    // Taken before any event is queued, so the comparison at the end covers the handles of the
    // events as well as the list.
    const uint32_t live = hvLiveCount();
    EXPECT_EQ(driver->ReportEvent(1, 2, 3, nullptr), E_POINTER);
    // With 101 events in a queue of 100, event 0 is pushed out and 1 to 100 remain. The format is
    // a 16-bit string, and %hs inserts a narrow one.
    for (int i = 0; i < 101; ++i) ASSERT_EQ(driver->ReportEvent(7, 8, i, u"event %d of %hs", i, "link"), S_OK);
    EXPECT_EQ(driver->QueuedEventCount(), 100u);

    HVALUE list = hvCreate();
    IOTagRequest r = KitRequest(ReadBlock, 1, 4, 4);
    ASSERT_EQ(driver->KitTagIO(1, &r, list), S_OK);
    ASSERT_EQ(hvGetListCount(list), 100u);
    HVPOS pos = 0;
    // Events are listed oldest first. The element is not released here: releasing the list
    // disposes of it, as the live count confirms.
    HVALUE oldest = hvGetHead(list, &pos);
    ASSERT_EQ(hvGetArraySize(oldest), 4u);
    int32_t type = 0, source = 0, error = 0;
    char text[64] = {};
    EXPECT_TRUE(hvGetAtI32(oldest, 0, &type));
    EXPECT_TRUE(hvGetAtI32(oldest, 1, &source));
    EXPECT_TRUE(hvGetAtI32(oldest, 2, &error));
    EXPECT_TRUE(hvGetAtSTR(oldest, 3, text, sizeof(text)));
    EXPECT_EQ(type, 7);
    EXPECT_EQ(source, 8);
    EXPECT_EQ(error, 1); // event 0 was dropped
    EXPECT_STREQ(text, "event 1 of link");
    // Reading the event tag moved the events out, so the queue is now empty.
    EXPECT_EQ(driver->QueuedEventCount(), 0u);
    hvRelease(list);
    EXPECT_EQ(hvLiveCount(), live);
}

// Three polls answer that the link is still connecting and the fourth ends the wait. The lower
// bound shows that the driver pauses between polls, and the upper one is wide enough for a slow
// machine. FirstIO is 0 afterwards, so the second request does not poll at all.
TEST_F(IODriverTest, FirstRequestWaitsForTheLinkOnce)
{
    plant.connectingPolls = 3;
    ASSERT_EQ(driver->StartComm(false), S_OK);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(driver->PrepareIO(nullptr, 0), S_OK);
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(25));
    EXPECT_LT(waited, std::chrono::seconds(2));
    EXPECT_EQ(plant.linkStatePolls, 4);
    EXPECT_EQ(driver->FirstIO(), 0u);
    EXPECT_EQ(driver->PrepareIO(nullptr, 0), S_OK);
    EXPECT_EQ(plant.linkStatePolls, 4);
}

// A request made offline uses up the first-request wait, so a later start does not bring it back.
TEST_F(IODriverTest, FirstRequestWhileOfflineDoesNotWait)
{
    EXPECT_EQ(driver->PrepareIO(nullptr, 0), S_OK);
    EXPECT_EQ(driver->FirstIO(), 0u);
    ASSERT_EQ(driver->StartComm(false), S_OK);
    EXPECT_EQ(driver->PrepareIO(nullptr, 0), S_OK);
    EXPECT_EQ(plant.linkStatePolls, 0); // the first request is gone for good
}

// The state is asked for again on each call, so a change in the link shows at once without a
// restart.
TEST_F(IODriverTest, LinkConnectedFollowsTheLinkState)
{
    EXPECT_FALSE(driver->IsLinkConnected());
    ASSERT_EQ(driver->StartComm(false), S_OK);
    EXPECT_TRUE(driver->IsLinkConnected());
    plant.linkState = 1;
    EXPECT_FALSE(driver->IsLinkConnected());
}

TEST_F(IODriverTest, ExchangeThroughTheLink)
{
    ASSERT_EQ(driver->StartComm(false), S_OK);
    driver->receiveCount = 3;
    plant.QueueAnswer({0x11, 0x22, 0x33});
    CBuffer send, receive;
    send.Append(0x01);
    send.Append(0x03);
    // A stale byte: the size of 3 below shows that the receive buffer is emptied before the answer
    // goes in.
    receive.Append(0xEE);
    ASSERT_EQ(driver->SendReceive(send, receive), S_OK);
    ASSERT_EQ(receive.GetSize(), 3u);
    EXPECT_EQ(receive[0], 0x11);
    EXPECT_EQ(receive[2], 0x33);
    ASSERT_EQ(plant.sent.size(), 1u);
    EXPECT_EQ(plant.sent[0], Bytes({0x01, 0x03}));

    // Too few bytes: the receiver fails, and so does the exchange.
    plant.QueueAnswer({0x11});
    EXPECT_LT(driver->SendReceive(send, receive), 0);

    EXPECT_EQ(driver->Send(send), S_OK);
    // The exchange with the short answer had already sent its bytes, so the three entries are two
    // exchanges and one plain send.
    EXPECT_EQ(plant.sent.size(), 3u);
}

TEST_F(IODriverTest, MarkedBuffersNeverReachTheLink)
{
    ASSERT_EQ(driver->StartComm(false), S_OK);
    CBuffer send, receive;
    send.Append(0x01);
    // A marked buffer stands for a failed allocation, which is why both calls report
    // E_OUTOFMEMORY. The check comes before the transfer, yet the receive buffer is still emptied.
    send.SetErrorFlag();
    receive.Append(0xEE);
    EXPECT_EQ(driver->SendReceive(send, receive), E_OUTOFMEMORY);
    EXPECT_EQ(receive.GetSize(), 0u);
    EXPECT_EQ(driver->Send(send), E_OUTOFMEMORY);
    EXPECT_EQ(plant.transfers, 0);
}

TEST_F(IODriverTest, ExchangesWhileOffline)
{
    CBuffer send, receive;
    send.Append(0x01);
    EXPECT_EQ(driver->SendReceive(send, receive), E_FAIL);
    EXPECT_EQ(driver->Send(send), E_FAIL);
    EXPECT_EQ(driver->sgets(receive, 1), E_FAIL);
    EXPECT_GE(log.Find("sgets failed, I/O interface is not connected (hr=80004005)!"), 0);
    // The single line is the one from sgets; the failed SendReceive and Send add none.
    EXPECT_EQ(log.Lines().size(), 1u); // transfers log nothing of their own
}

TEST_F(IODriverTest, SgetsAppendsExactlyCount)
{
    CBuffer buffer;
    buffer.Append(0xAA);
    // The driver is offline here, so E_INVALIDARG instead of E_FAIL shows that the count is
    // checked before the link. The buffer keeps its one byte and nothing is logged.
    EXPECT_EQ(driver->sgets(buffer, 0), E_INVALIDARG);
    EXPECT_EQ(driver->sgets(buffer, -1), E_INVALIDARG);
    EXPECT_EQ(buffer.GetSize(), 1u);
    EXPECT_TRUE(log.Lines().empty());

    // Received through IOReceiveBuffer during a transfer, after what is there.
    ASSERT_EQ(driver->StartComm(false), S_OK);
    plant.QueueAnswer({1, 2, 3, 4});
    driver->receiveCount = 4;
    CBuffer send;
    send.Append(9);
    ASSERT_EQ(driver->SendReceive(send, buffer), S_OK);
    // Four and not five: SendReceive dropped the 0xAA before the receiver appended its bytes.
    EXPECT_EQ(buffer.GetSize(), 4u);
    EXPECT_EQ(buffer[3], 4);
}

// Destroying the driver gives up its link reference but does not call Close, which is left to
// StopComm.
TEST_F(IODriverTest, DestroyingAnOnlineDriverReleasesWithoutClose)
{
    ASSERT_EQ(driver->StartComm(false), S_OK);
    EXPECT_EQ(plant.liveLinks, 1);
    EXPECT_EQ(driver->Release(), 0u);
    // Keeps TearDown from releasing the driver again.
    driver = nullptr;
    EXPECT_EQ(plant.liveLinks, 0);
    EXPECT_EQ(plant.closes, 0);
}

TEST_F(IODriverTest, KitDefaultsRouteToReadAndWrite)
{
    IOTagRequest r = KitRequest(ReadValue, 0);
    HVALUE v = hvCreate();
    using Op = HRESULT32 (*)(IODriver &, IOTagRequest *, HVALUE);
    // Lambdas without captures convert to plain function pointers, so one table can hold nine
    // different methods. Masked writes count as writes.
    const struct {
        Op op;
        bool write;
    } table[] = {
        {[](IODriver &d, IOTagRequest *q, HVALUE x) { return d.ReadValue(q, x); }, false},
        {[](IODriver &d, IOTagRequest *q, HVALUE x) { return d.WriteValue(q, x); }, true},
        {[](IODriver &d, IOTagRequest *q, HVALUE x) { return d.ReadBlock(q, x); }, false},
        {[](IODriver &d, IOTagRequest *q, HVALUE x) { return d.WriteBlock(q, x); }, true},
        {[](IODriver &d, IOTagRequest *q, HVALUE x) { return d.ReadBlockElement(q, x); }, false},
        {[](IODriver &d, IOTagRequest *q, HVALUE x) { return d.WriteBlockElement(q, x); }, true},
        {[](IODriver &d, IOTagRequest *q, HVALUE x) { return d.MaskWriteValue(q, x); }, true},
        {[](IODriver &d, IOTagRequest *q, HVALUE x) { return d.MaskWriteBlockElement(q, x); }, true},
        {[](IODriver &d, IOTagRequest *q, HVALUE x) { return d.MaskWrite(q, x); }, true},
    };
    // Two distinct statuses, so the value returned tells which of Read and Write was reached.
    driver->readStatus = 11;
    driver->writeStatus = 22;
    for (size_t i = 0; i < std::size(table); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(table[i].op(*driver, &r, v), table[i].write ? 22 : 11);
        // Each operation must lead to exactly one call, so the total grows by one per row.
        ASSERT_EQ(driver->calls.size(), i + 1);
        EXPECT_EQ(driver->calls.back().write, table[i].write);
    }
    hvRelease(v);
}

// A link that notes every call it gets while the driver holds its link lock.
class ProbeLink : public IIOInterface {
public:
    explicit ProbeLink(HookDriver *host) : m_host(host) {}
    std::vector<std::string> lockedCalls;
    // Starts at 1 for the reference the factory hands to the driver. Release only counts down and
    // does not delete, so the test can still inspect the object after the driver has let go.
    int refs = 1;

    HRESULT32 QueryInterface(const IOGUID &, void **) override { return E_NOINTERFACE; }
    uint32_t AddRef() override { return ++refs; }
    uint32_t Release() override { return --refs; }
    HRESULT32 Close() override { return Check("Close"); }
    HRESULT32 Transfer(CBuffer *, CBuffer *receive, CStats *) override
    {
        Check("Transfer");
        // Calls back into the driver from inside the transfer, and the driver then fetches bytes
        // through GetBytes. This nested path is where a lock still held around Transfer would
        // show.
        return receive ? m_host->IOReceiveBuffer(receive, nullptr) : S_OK;
    }
    HRESULT32 ReadByte(uint8_t *) override { return E_NOTIMPL; }
    HRESULT32 GetBytes(uint8_t *destination, uint32_t count) override
    {
        // Fills the whole request, so the receiver gets as many bytes as it asked for.
        std::memset(destination, 0x5A, count);
        return Check("GetBytes");
    }
    HRESULT32 ReadTag(int16_t, uint16_t, IOTagRequest *, HVALUE) override { return Check("ReadTag"); }
    HRESULT32 WriteTag(int16_t, uint16_t, IOTagRequest *, HVALUE) override { return Check("WriteTag"); }
    HRESULT32 GetLinkState(uint32_t *state) override
    {
        *state = IO_LINK_CONNECTED;
        return Check("GetLinkState");
    }

private:
    HRESULT32 Check(const char *call)
    {
        // Names the call only if the lock was taken; an empty list therefore means that no checked
        // call broke the rule.
        if (!m_host->LinkLockFree()) lockedCalls.push_back(call);
        return S_OK;
    }
    HookDriver *m_host;
};

TEST_F(IODriverTest, LinkIsNeverCalledUnderTheLinkLock)
{
    // Static so that the factory lambda can reach it without a capture.
    static ProbeLink *probe;
    // Registered before StartComm, which looks the type up and creates the link.
    IORegisterInterfaceFactory(
        u"Probe",
        [](void *, CConfigData &, IIOHost *host, IIOInterface **out) -> HRESULT32 {
            probe = new ProbeLink(static_cast<HookDriver *>(host));
            *out = probe;
            return S_OK;
        },
        nullptr);
    Make({{u"IO.Type", u"Probe"}});
    ASSERT_EQ(driver->StartComm(false), S_OK);
    // Takes ownership on behalf of the test, since the probe's own Release never frees it.
    std::unique_ptr<ProbeLink> owned(probe);

    CBuffer send, receive;
    send.Append(1);
    driver->receiveCount = 2;
    EXPECT_EQ(driver->SendReceive(send, receive), S_OK);
    EXPECT_EQ(driver->Send(send), S_OK);
    EXPECT_TRUE(driver->IsLinkConnected());
    EXPECT_EQ(driver->PrepareIO(nullptr, 0), S_OK);
    // Item 2 makes the driver call ReadTag on the link, which brings that path under the lock
    // check too.
    IOTagRequest status = KitRequest(ReadValue, 2, 1, 1, hvCreate());
    EXPECT_EQ(driver->KitTagIO(2, &status, 0), S_OK);
    hvRelease(status.value);
    EXPECT_EQ(driver->StopComm(), S_OK);
    // The registration does not belong to the driver, so releasing the driver would not undo it;
    // the test clears it itself.
    IORegisterInterfaceFactory(u"Probe", nullptr, nullptr);

    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(owned->lockedCalls.empty()) << owned->lockedCalls.front();
    EXPECT_EQ(owned->refs, 0); // every reference taken was given back
    EXPECT_EQ(receive.GetSize(), 2u);
    EXPECT_EQ(driver->hooks, Hooks({"OnStartComm", "OnStartCommDone(0)", "OnStopComm", "OnStopCommDone"}));
}

} // namespace
