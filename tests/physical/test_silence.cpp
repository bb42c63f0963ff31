// The protocol layer over a real Ethernet link. The wait for silence after a
// broken answer: TCP framing ends it after a short quiet time, RTU framing
// keeps the whole time-out, because without a transaction identifier a late
// answer could pass for the next request's. And answers that come in pieces:
// whatever part the link holds when a read begins, the answer parses as a
// whole one does, and one cut short names the read that timed out.
#include <poll.h>

#include <functional>
#include <thread>

#include "../protocol/LayerHarness.h"
#include "PhysicalFixture.h"

namespace {

struct BrokenAnswer {
    Mode mode;
    const char *fault;
    // The answer to the first request, made from its transaction identifier
    // (TCP); later requests get good answers.
    std::function<Bytes(uint16_t)> first;
    bool fullWait;
};

Bytes Mbap(uint16_t tid, const std::string &adu)
{
    Bytes body = FromHex(adu);
    // Reserved up front: GCC 12 misreads insert() into a six-byte list as an overflow (-Warray-bounds).
    Bytes out;
    out.reserve(6 + body.size());
    for (uint8_t b : {uint8_t(tid >> 8), uint8_t(tid), uint8_t(0), uint8_t(0), uint8_t(0), uint8_t(body.size())})
        out.push_back(b);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::string NameOf(const ::testing::TestParamInfo<BrokenAnswer> &info)
{
    return std::string(info.param.mode == Mode::TCP ? "TCP" : "RTU") + info.param.fault;
}

class SilenceAfterBrokenAnswer : public ::testing::TestWithParam<BrokenAnswer> {};

TEST_P(SilenceAfterBrokenAnswer, NextRequestGoesOutAfterQuietPeriodOrTimeOut)
{
    const BrokenAnswer &c = GetParam();
    const size_t requestSize = c.mode == Mode::TCP ? 12 : 8;
    LoopbackPeer peer([&](int fd, LoopbackPeer &p) {
        uint8_t request[12];
        for (int n = 0; !p.Stopping();) {
            if (!ReadExact(fd, request, requestSize, 200)) {
                pollfd q{fd, POLLIN, 0};
                if (poll(&q, 1, 0) > 0 && recv(fd, request, 1, MSG_PEEK) <= 0) return;
                continue;
            }
            uint16_t tid = uint16_t(request[0] << 8 | request[1]);
            Bytes good = c.mode == Mode::TCP ? Mbap(tid, "01 03 02 00 2A") : WithCRC("01 03 02 00 2A");
            WriteAll(fd, n++ == 0 ? c.first(tid) : good);
        }
    });
    LayerHost host;
    std::unique_ptr<CModbusLayer> layer;
    if (c.mode == Mode::TCP) {
        layer = std::make_unique<CModbusTCPLayer>(&host, 0);
        ChangeOptions(*layer, [](LayerOptions &o) { o.silencePeriodMs = 50; });
    } else {
        layer = std::make_unique<CModbusRTULayer>(&host, 0);
    }
    host.layer = layer.get();
    host.Config() = EthernetConfig(peer.Port(), 1000);
    ASSERT_EQ(host.StartComm(true), S_OK);
    ASSERT_TRUE(WaitFor([&] { return host.IsLinkConnected(); }));

    CBuffer received;
    auto start = Clock::now();
    EXPECT_LT(layer->ReadTransaction(Request(1, 3, 0, 1), received), 0);
    EXPECT_EQ(layer->ReadTransaction(Request(1, 3, 0, 1), received), S_OK);
    int64_t ms = MsSince(start);
    EXPECT_EQ(HexOf(Bytes(received.Data(), received.Data() + received.GetSize())), "00 2A");
    if (c.fullWait)
        EXPECT_GE(ms, 900) << "RTU waits the whole time-out of 1000 ms";
    else
        EXPECT_LT(ms, 250) << "TCP waits 50 ms of quiet, not the time-out of 1000 ms";
    host.StopComm();
    host.layer = nullptr;
}

INSTANTIATE_TEST_SUITE_P(
    Framings, SilenceAfterBrokenAnswer,
    ::testing::Values(BrokenAnswer{Mode::TCP, "WrongUnit", [](uint16_t t) { return Mbap(t, "02 03 02 00 2A"); }, false},
                      BrokenAnswer{Mode::TCP, "Exception", [](uint16_t t) { return Mbap(t, "01 83 02"); }, false},
                      BrokenAnswer{Mode::RTU, "BadCRC", [](uint16_t) { return FromHex("01 03 02 00 2A 00 00"); }, true},
                      BrokenAnswer{Mode::RTU, "Exception", [](uint16_t) { return WithCRC("01 83 02"); }, true}),
    NameOf);

// 125 registers of value 0x0100 + i from slave 1, cut into pieces at the
// given offsets of the whole frame; the peer pauses between pieces, so that
// each comes in a receive of its own. A cut past the end sends less.
struct AnswerInPieces {
    const char *name;
    std::vector<size_t> cuts;
    size_t sent;             // bytes of the answer that go out at all
    bool lateFirst;          // a late answer of the previous transaction comes first, in pieces too
    const char *timeOutLine; // the link's line when the answer stays short, or ""
};

class AnswerPieces : public ::testing::TestWithParam<AnswerInPieces> {};

Bytes Registers125(uint16_t tid)
{
    std::string adu = "01 03 FA";
    char word[8];
    for (int i = 0; i < 125; ++i) {
        snprintf(word, sizeof word, " %02X %02X", 1, i);
        adu += word;
    }
    return Mbap(tid, adu);
}

TEST_P(AnswerPieces, ParseAsAWholeAnswerOrNameTheReadThatTimedOut)
{
    const AnswerInPieces &c = GetParam();
    LoopbackPeer peer([&](int fd, LoopbackPeer &p) {
        uint8_t request[12];
        for (int n = 0; !p.Stopping();) {
            if (!ReadExact(fd, request, sizeof request, 200)) {
                pollfd q{fd, POLLIN, 0};
                if (poll(&q, 1, 0) > 0 && recv(fd, request, 1, MSG_PEEK) <= 0) return;
                continue;
            }
            const uint16_t tid = uint16_t(request[0] << 8 | request[1]);
            // With a late answer, the first request gets its answer only before the second's.
            if (c.lateFirst && n++ == 0) continue;
            Bytes whole;
            if (c.lateFirst) whole = Mbap(uint16_t(tid - 1), "01 03 02 00 2A");
            const size_t own = whole.size();
            Bytes answer = Registers125(tid);
            whole.insert(whole.end(), answer.begin(), answer.end());
            whole.resize(own + std::min(c.sent, answer.size()));
            size_t at = 0;
            for (size_t cut : c.cuts) {
                cut = std::min(cut + own, whole.size());
                if (cut <= at) continue;
                WriteAll(fd, Bytes(whole.begin() + long(at), whole.begin() + long(cut)));
                at = cut;
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            if (at < whole.size()) WriteAll(fd, Bytes(whole.begin() + long(at), whole.end()));
        }
    });
    LayerHost host;
    CModbusTCPLayer layer(&host, 0);
    ChangeOptions(layer, [](LayerOptions &o) { o.silencePeriodMs = 50; });
    host.layer = &layer;
    host.Config() = EthernetConfig(peer.Port(), 300);
    ASSERT_EQ(host.StartComm(true), S_OK);
    ASSERT_TRUE(WaitFor([&] { return host.IsLinkConnected(); }));
    CBuffer received;
    if (c.lateFirst) {
        EXPECT_LT(layer.ReadTransaction(Request(1, 3, 0, 125), received), 0);
    }

    ModeLogCapture log;
    ModbusFailure failure = ModbusFailure::None;
    HRESULT32 status = layer.ReadTransaction(Request(1, 3, 0, 125), received, &failure);
    const std::string peerName = "127.0.0.1:" + std::to_string(peer.Port());
    if (*c.timeOutLine) {
        EXPECT_LT(status, 0);
        EXPECT_EQ(failure, ModbusFailure::TimeOut);
        EXPECT_EQ(log.CountContaining(": time-out, "), 1);
        EXPECT_TRUE(log.HasLine(peerName + ": time-out, " + c.timeOutLine + " received within 300 ms"))
            << c.timeOutLine;
    } else {
        ASSERT_EQ(status, S_OK);
        ASSERT_EQ(received.GetSize(), 250u);
        for (size_t i = 0; i < 125; ++i) {
            ASSERT_EQ(received[2 * i], 1) << i;
            ASSERT_EQ(received[2 * i + 1], i) << i;
        }
        EXPECT_EQ(log.CountContaining(": time-out, "), 0);
    }
    EXPECT_EQ(log.CountContaining("late answer of transaction 0000h dropped (5 bytes), waiting for 0001h"),
              c.lateFirst ? 1 : 0);
    host.StopComm();
    host.layer = nullptr;
}

// Offsets count from the start of this request's own answer: header 0-5,
// unit 6, function 7, byte count 8, data 9-258.
INSTANTIATE_TEST_SUITE_P(Cuts, AnswerPieces,
                         ::testing::Values(AnswerInPieces{"Whole", {}, 259, false, ""},
                                           AnswerInPieces{"InTheHeader", {3}, 259, false, ""},
                                           AnswerInPieces{"AfterTheHeader", {6}, 259, false, ""},
                                           AnswerInPieces{"BeforeTheData", {7, 8, 9}, 259, false, ""},
                                           AnswerInPieces{"InTheData", {100, 200}, 259, false, ""},
                                           AnswerInPieces{"LateAnswerFirst", {3, 6}, 259, true, ""},
                                           AnswerInPieces{"ShortInTheHeader", {}, 3, false, "3 of 6 bytes"},
                                           AnswerInPieces{"ShortAfterTheHeader", {}, 6, false, "0 of 1 bytes"},
                                           AnswerInPieces{"ShortAfterTheByteCount", {}, 9, false, "0 of 250 bytes"},
                                           AnswerInPieces{"ShortInTheData", {20}, 150, false, "141 of 250 bytes"},
                                           AnswerInPieces{"ShortLateAnswerFirst", {}, 4, true, "4 of 6 bytes"}),
                         [](const ::testing::TestParamInfo<AnswerInPieces> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
