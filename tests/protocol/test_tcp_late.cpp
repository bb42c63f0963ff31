// Late answers in TCP framing: answers to earlier requests that timed out,
// arriving before the answer of the request now waiting (after a partition
// heals, or one answer that came too late).
#include "LayerHarness.h"

namespace {

const ModbusRequest kOneRegister = Request(1, 3, 0, 1);

Bytes AnswerOf(uint16_t tid, uint16_t value, uint16_t protocol = 0, uint16_t length = 5)
{
    return {uint8_t(tid >> 8),
            uint8_t(tid),
            uint8_t(protocol >> 8),
            uint8_t(protocol),
            uint8_t(length >> 8),
            uint8_t(length),
            1,
            3,
            2,
            uint8_t(value >> 8),
            uint8_t(value)};
}

Bytes Joined(const std::vector<Bytes> &parts)
{
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

int Count(LayerHarness &h, const std::string &prefix)
{
    int n = 0;
    for (const std::string &line : h.log.Lines()) n += line.rfind(prefix, 0) == 0;
    return n;
}

TEST(TcpLateAnswers, BurstAfterAPartitionIsDroppedAndTheOwnAnswerTaken)
{
    LayerHarness h(Mode::TCP);
    for (int i = 0; i < 5; ++i) {
        h.plant.QueueSilence();
        h.received.Clear();
        EXPECT_LT(h.layer->ReadTransaction(kOneRegister, h.received), 0);
    }
    h.log.Clear();
    // The queued answers of requests 0 to 4 come in one burst with that of request 5.
    EXPECT_EQ(h.Read(kOneRegister, Joined({AnswerOf(0, 10), AnswerOf(1, 11), AnswerOf(2, 12), AnswerOf(3, 13),
                                           AnswerOf(4, 14), AnswerOf(5, 42)})),
              S_OK);
    EXPECT_EQ(h.Received(), "00 2A");
    EXPECT_EQ(Count(h, "IOReceiveBuffer: late answer of transaction "), 5);
    EXPECT_TRUE(
        h.log.HasLine("IOReceiveBuffer: late answer of transaction 0000h dropped (5 bytes), waiting for 0005h"));
    EXPECT_TRUE(
        h.log.HasLine("IOReceiveBuffer: late answer of transaction 0004h dropped (5 bytes), waiting for 0005h"));
    EXPECT_EQ(Count(h, "IOReceiveBuffer error"), 0);

    // An answer already taken, come again (a duplicating gateway), is dropped the same way.
    EXPECT_EQ(h.Read(kOneRegister, Joined({AnswerOf(5, 42), AnswerOf(6, 43)})), S_OK);
    EXPECT_EQ(h.Received(), "00 2B");
    EXPECT_TRUE(
        h.log.HasLine("IOReceiveBuffer: late answer of transaction 0005h dropped (5 bytes), waiting for 0006h"));
    EXPECT_EQ(h.Read(kOneRegister, AnswerOf(7, 44)), S_OK);
    EXPECT_EQ(h.Received(), "00 2C");
    EXPECT_EQ(Count(h, "IOReceiveBuffer error"), 0);
}

// An answer whose transaction was never sent is no answer of this request
// either: dropped, and the own answer after it taken; alone, it leaves the
// request to time out within its deadline.
TEST(TcpLateAnswers, AnswerOfATransactionNeverSentIsDropped)
{
    LayerHarness h(Mode::TCP);
    EXPECT_EQ(h.Read(kOneRegister, Joined({AnswerOf(0x4000, 9), AnswerOf(0, 42)})), S_OK);
    EXPECT_EQ(h.Received(), "00 2A");
    EXPECT_TRUE(
        h.log.HasLine("IOReceiveBuffer: unknown answer of transaction 4000h dropped (5 bytes), waiting for 0000h"));
    h.log.Clear();
    EXPECT_EQ(h.Read(kOneRegister, AnswerOf(2, 43)), E_FAIL);
    EXPECT_TRUE(
        h.log.HasLine("IOReceiveBuffer: unknown answer of transaction 0002h dropped (5 bytes), waiting for 0001h"));
    EXPECT_EQ(Count(h, "IOReceiveBuffer error"), 0);
}

struct WrongHeader {
    const char *name;
    Bytes answer; // to request 1, after request 0 got no answer
};

class TcpWrongHeaders : public ::testing::TestWithParam<WrongHeader> {};

TEST_P(TcpWrongHeaders, FailAsBefore)
{
    LayerHarness h(Mode::TCP);
    h.plant.QueueSilence();
    EXPECT_LT(h.layer->ReadTransaction(kOneRegister, h.received), 0);
    h.log.Clear();
    EXPECT_EQ(h.Read(kOneRegister, GetParam().answer), E_FAIL);
    EXPECT_TRUE(h.log.HasLine("IOReceiveBuffer error: inconsistent Header or wrong transaction!"));
    EXPECT_EQ(Count(h, "IOReceiveBuffer: late answer"), 0);
}

INSTANTIATE_TEST_SUITE_P(Headers, TcpWrongHeaders,
                         ::testing::Values(WrongHeader{"OtherProtocol", AnswerOf(0, 42, 1)},
                                           WrongHeader{"EmptyLength", AnswerOf(0, 42, 0, 0)},
                                           WrongHeader{"LengthBeyondAnyAnswer", AnswerOf(0, 42, 0, 257)}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(TcpLateAnswers, LateAnswerCutShortFailsTheExchange)
{
    LayerHarness h(Mode::TCP);
    h.plant.QueueSilence();
    EXPECT_LT(h.layer->ReadTransaction(kOneRegister, h.received), 0);
    Bytes cut = AnswerOf(0, 10);
    cut.resize(8);
    EXPECT_EQ(h.Read(kOneRegister, cut), E_FAIL);
    EXPECT_EQ(Count(h, "IOReceiveBuffer: late answer of transaction 0000h"), 1);
}

} // namespace
