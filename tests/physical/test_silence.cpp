// The wait for silence after a broken answer, over a real Ethernet link: TCP
// framing ends it after a short quiet time, RTU framing keeps the whole
// time-out, because without a transaction identifier a late answer could
// pass for the next request's.
#include <poll.h>

#include <functional>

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
        layer->m_silencePeriodMs = 50;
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
    ::testing::Values(BrokenAnswer{Mode::TCP, "BadTransaction",
                                   [](uint16_t t) { return Mbap(t + 1, "01 03 02 00 2A"); }, false},
                      BrokenAnswer{Mode::TCP, "Exception", [](uint16_t t) { return Mbap(t, "01 83 02"); }, false},
                      BrokenAnswer{Mode::RTU, "BadCRC", [](uint16_t) { return FromHex("01 03 02 00 2A 00 00"); }, true},
                      BrokenAnswer{Mode::RTU, "Exception", [](uint16_t) { return WithCRC("01 83 02"); }, true}),
    NameOf);

} // namespace
