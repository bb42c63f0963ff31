/*
 * Checks how a physical layer is created from the type named in the settings, and how the scripted
 * link used in tests behaves. The factory gets a host and returns a link; during Transfer the link
 * calls the host's IOReceiveBuffer, which reads the answer through GetBytes of the same link. A
 * ScriptedPlant keeps its type registered while it lives and counts its links, so scopes and
 * Release calls are part of what is tested.
 */
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "ScriptedLink.h"
#include "StubHost.h"
#include "tessel.h"

namespace {

// Reads a fixed-size answer through the link, as a protocol layer does.
class ReadingHost : public StubHost {
public:
    HRESULT32 IOReceiveBuffer(CBuffer *receive, CBuffer *) override
    {
        uint8_t *p = nullptr;
        // The buffer grows before the bytes arrive, so a failed read leaves it longer by want.
        // Tests that look at the content clear it first.
        if (Failed(receive->GrowAlloc(want, &p))) return E_OUTOFMEMORY;
        return link->GetBytes(p, want);
    }
    HRESULT32 ReportEvent(int32_t, int32_t, int32_t, const char16_t *, ...) override { return S_OK; }

    // The link can only be made once the host exists, so a test sets this afterwards, before the
    // first Transfer that reads an answer.
    IIOInterface *link = nullptr;
    // The scripted answers are built around this size: three bytes leave one over, one byte is too
    // short.
    uint32_t want = 2;
};

TEST(CreateInterface, RoutesByType)
{
    struct Case {
        const char16_t *type; // null: no "IO.Type" at all
        HRESULT32 status;
        const char *logged;
    };
    // NONE in either case, an empty text and a missing key all mean that no layer is wanted, which
    // is not worth a log line. Known types refused here and unknown types get different statuses,
    // and their messages show the type as it was spelled.
    const Case cases[] = {
        {u"NONE", IO_E_NOINTERFACE, nullptr},
        {u"none", IO_E_NOINTERFACE, nullptr},
        {u"", IO_E_NOINTERFACE, nullptr},
        {nullptr, IO_E_NOINTERFACE, nullptr},
        {u"TAPI", E_NOTIMPL,
         "IOCreateIOInterface2 ERROR: physical layer type 'TAPI' is not supported on this platform"},
        {u"ras", E_NOTIMPL, "IOCreateIOInterface2 ERROR: physical layer type 'ras' is not supported on this platform"},
        {u"Bogus", E_INVALIDARG, "IOCreateIOInterface2 ERROR: unknown physical layer type 'Bogus'"},
    };
    ReadingHost host;
    for (const auto &c : cases) {
        LogCapture log;
        CConfigData config;
        if (c.type) config.PutStr(u"IO.Type", c.type);
        // Starts as something other than null to show that the factory clears it on failure. It is
        // compared but not called through.
        IIOInterface *link = reinterpret_cast<IIOInterface *>(&host);
        EXPECT_EQ(IOCreateIOInterface2(config, &host, &link), c.status) << IOToUtf8(c.type ? c.type : u"(absent)");
        EXPECT_EQ(link, nullptr);
        if (c.logged)
            EXPECT_EQ(log.Lines(), std::vector<std::string>{c.logged});
        else
            EXPECT_TRUE(log.Lines().empty());
    }
    CConfigData config;
    IIOInterface *link = nullptr;
    EXPECT_EQ(IOCreateIOInterface2(config, nullptr, &link), E_POINTER);
    EXPECT_EQ(IOCreateIOInterface2(config, &host, nullptr), E_POINTER);
}

TEST(CreateInterface, RegisteredTypesComeFirstAndGoAway)
{
    ReadingHost host;
    CConfigData config;
    IIOInterface *link = nullptr;
    {
        ScriptedPlant plant(u"TAPI"); // shadows the built-in refusal
        // Registered types are found without regard to case as well.
        config.PutStr(u"IO.Type", u"tapi");
        ASSERT_EQ(IOCreateIOInterface2(config, &host, &link), S_OK);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(plant.liveLinks, 1);
        EXPECT_EQ(plant.lastHost, &host);
        // A new link carries one reference. The extra pair of calls goes to two and back to one,
        // so the link lives on until the next Release.
        link->AddRef();
        link->Release();
        EXPECT_EQ(plant.liveLinks, 1);
        link->Release();
        EXPECT_EQ(plant.liveLinks, 0);

        plant.createStatus = E_OUTOFMEMORY;
        // The plant's status is passed on as it is, and link, which still holds the released
        // pointer, comes back null.
        EXPECT_EQ(IOCreateIOInterface2(config, &host, &link), E_OUTOFMEMORY);
        EXPECT_EQ(link, nullptr);
        EXPECT_EQ(plant.liveLinks, 0);
    }
    // With just a plant of another name alive, TAPI has to reach the built-in refusal again.
    ScriptedPlant other(u"Scripted");
    EXPECT_EQ(IOCreateIOInterface2(config, &host, &link), E_NOTIMPL); // the plant unregistered itself
    EXPECT_EQ(link, nullptr);
}

TEST(ScriptedLinkTest, ExchangesFollowTheScript)
{
    ScriptedPlant plant;
    ReadingHost host;
    CConfigData config;
    config.PutStr(u"IO.Type", u"Scripted");
    IIOInterface *link = nullptr;
    ASSERT_EQ(IOCreateIOInterface2(config, &host, &link), S_OK);
    host.link = link;

    CBuffer send, receive;
    send.Append(FromHex("01 03 00 64").data(), 4);
    // Queued steps are used up one per exchange in this order; the responder answers once the
    // queue is empty.
    plant.QueueTransferFailure(E_FAIL);
    plant.QueueAnswer(FromHex("AA BB CC"));
    plant.QueueAnswer(FromHex("11"));
    plant.QueueSilence();
    plant.responder = [](const Bytes &request) { return Bytes{request[0], 0x99}; };

    // The failure comes before anything is recorded.
    EXPECT_EQ(link->Transfer(&send, &receive, nullptr), E_FAIL);
    EXPECT_TRUE(plant.sent.empty());

    CStats stats;
    EXPECT_EQ(link->Transfer(&send, &receive, &stats), S_OK);
    EXPECT_EQ(HexOf(Bytes(receive.Data(), receive.Data() + receive.GetSize())), "AA BB");
    EXPECT_EQ(stats.framesSent, 1u);

    // "CC" is stale at the next exchange; a one-byte answer times out for two.
    receive.Clear();
    EXPECT_EQ(link->Transfer(&send, &receive, nullptr), E_FAIL);
    uint8_t b;
    EXPECT_EQ(link->GetBytes(&b, 1), E_FAIL);                    // the short answer was consumed
    EXPECT_EQ(link->Transfer(&send, &receive, nullptr), E_FAIL); // silence
    receive.Clear();
    EXPECT_EQ(link->Transfer(&send, &receive, nullptr), S_OK); // responder
    EXPECT_EQ(receive[0], 0x01);
    EXPECT_EQ(receive[1], 0x99);
    EXPECT_EQ(link->Transfer(&send, nullptr, nullptr), S_OK); // broadcast: nothing read
    // Six transfers were asked for and the queued failure is not counted. Timeouts and the
    // broadcast are, because their request did go out.
    EXPECT_EQ(plant.sent.size(), 5u);
    EXPECT_EQ(plant.transfers, 5);
    EXPECT_EQ(HexOf(plant.sent[0]), "01 03 00 64");

    // Two polls answer that the link is still connecting, and the third finds it connected.
    plant.connectingPolls = 2;
    uint32_t state = 0;
    EXPECT_EQ(link->GetLinkState(&state), IO_S_CONNECTING);
    EXPECT_EQ(link->GetLinkState(&state), IO_S_CONNECTING);
    EXPECT_EQ(link->GetLinkState(&state), S_OK);
    EXPECT_EQ(state, IO_LINK_CONNECTED);

    plant.tagStatus = E_NOTIMPL;
    HVALUE v = hvCreate();
    EXPECT_EQ(link->ReadTag(0, 2, nullptr, v), E_NOTIMPL);
    int32_t n = -1;
    // A refused read must still leave v convertible to a number. Starting n at -1 shows that the 0
    // was really written.
    EXPECT_TRUE(hvGetI32(v, &n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(link->WriteTag(4, 1, nullptr, v), E_NOTIMPL);
    // Refused tag calls are recorded too, with their first two arguments.
    EXPECT_EQ(plant.tagCalls, (std::vector<std::pair<int, int>>{{0, 2}, {4, 1}}));
    hvRelease(v);

    // Closing does not give up the reference; the link goes away with the Release that follows.
    link->Close();
    EXPECT_EQ(plant.closes, 1);
    link->Release();
    EXPECT_EQ(plant.liveLinks, 0);
    // Blanks and colons are skipped, and digit pairs may also stand together.
    EXPECT_EQ(FromHex("0103 00:FF"), (Bytes{1, 3, 0, 0xFF}));
    EXPECT_EQ(FromText(":01"), (Bytes{':', '0', '1'}));
}

} // namespace
