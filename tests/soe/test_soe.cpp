/*
 * Tests how CGE_SOE and CGE_SOE_Thread fetch time-stamped events from a card stack. The base-time
 * decoding and the event tables are tested directly, the downloads through a CModbusHost whose
 * line is answered by CardStack. ReadEventList reads the event count; if there are events, a
 * thread reads base time and events in chunks, writes 0 to the count and publishes them for a
 * later read. The test and the download thread share the card, guarded by its mutex. In the
 * fixture, Download comes before Collect, and TearDown checks that no HVALUE is left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CGE_SOE.h"
#include "CGE_SOE_Thread.h"
#include "CModbusHost.h"
#include "Crc16.h"
#include "LogCapture.h"
#include "ModbusFunctions.h"
#include "ModbusSettings.h"
#include "ScriptedLink.h"

namespace {

constexpr uint16_t kSlave = 1;
// Register map of the stack: the event count at kBase, the base time in the next four registers,
// then two registers per event from kBase + 5.
constexpr uint16_t kBase = 1000;

Bytes WithCrc(Bytes frame)
{
    AppendCrc16(frame);
    return frame;
}

struct Exchange {
    uint8_t function;
    uint16_t start;
    // Bytes 4 and 5 of the request: the number of registers for function 3, the value to write for
    // function 6.
    uint16_t quantityOrValue;
};

// A card stack behind an RTU line: holding registers answered with
// functions 3 and 6, every request recorded.
class CardStack {
public:
    std::map<uint16_t, uint16_t> regs;
    // Requests are recorded before they wait or fail, so unanswered ones count too. During a
    // download, read it through Log() or Requests(), which take the mutex.
    std::vector<Exchange> log;
    // Writes are answered with exception 4 and change no register.
    bool failWrites = false;
    // Chunk reads get no answer, while the count at kBase can still be read.
    bool failReads = false;
    // Writes whose answer is lost, applied by the card or not.
    bool loseWriteAnswers = false;
    // Has an effect only together with loseWriteAnswers.
    bool applyLostWrites = false;
    // Delays the answers to reads; writes are answered at once.
    int delayMs = 0;
    // While closed, chunk reads (not the count read) wait.
    bool gateOpen = true;

    // Takes no lock itself, so that a caller may hold the mutex around it; std::mutex cannot be
    // locked twice by one thread. Without the mutex, call it when no download is running.
    // Registers beyond the new events keep their old values.
    void Fill(uint16_t count, const uint16_t baseTime[4], const std::vector<uint16_t> &events)
    {
        regs[kBase] = count;
        for (int i = 0; i < 4; ++i) regs[kBase + 1 + i] = baseTime[i];
        for (size_t i = 0; i < events.size(); ++i) regs[static_cast<uint16_t>(kBase + 5 + i)] = events[i];
    }
    // Wakes a download waiting in Answer. StopHost calls it as well, so that a closed gate cannot
    // hold up the shutdown.
    void OpenGate()
    {
        std::lock_guard<std::mutex> lock(mutex);
        gateOpen = true;
        cond.notify_all();
    }
    // Returns a copy, which the test can walk through while the download thread goes on adding
    // requests.
    std::vector<Exchange> Log()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return log;
    }
    size_t Requests()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return log.size();
    }

    // Plays the card for one request frame. It checks and records the request, then waits at the
    // gate if told to, and answers from the registers. An empty result means no answer at all,
    // which the host sees as a timeout; an exception frame is a refusal.
    Bytes Answer(const Bytes &request)
    {
        // Functions 3 and 6 share one layout of 8 bytes: address, function, two 16-bit words with
        // the high byte first, and the CRC with its low byte first.
        if (request.size() != 8 || Crc16(request.data(), 6) != (request[6] | request[7] << 8)) return {};
        uint16_t start = static_cast<uint16_t>(request[2] << 8 | request[3]);
        uint16_t word = static_cast<uint16_t>(request[4] << 8 | request[5]);
        // A unique_lock, because the wait must release the mutex and the delay below must run
        // without it.
        std::unique_lock<std::mutex> lock(mutex);
        log.push_back({request[1], start, word});
        // The wait releases the mutex, so the test can still call Requests() and OpenGate(). The
        // count read passes, since a download starts from it.
        if (request[1] == 3 && start != kBase) cond.wait(lock, [this] { return gateOpen; });
        // The settings are copied under the lock and after the gate, so changes made while the
        // request waited still apply.
        int delay = delayMs;
        bool failR = failReads, failW = failWrites;
        // Comes before the failWrites check: with both set, the answer is lost and no exception is
        // sent.
        if (request[1] == 6 && loseWriteAnswers) {
            if (applyLostWrites) regs[start] = word;
            return {};
        }
        Bytes answer{request[0], request[1]};
        if (request[1] == 3) {
            if (failR && start != kBase) return {};
            answer.push_back(static_cast<uint8_t>(word * 2));
            for (uint16_t i = 0; i < word; ++i) {
                // operator[] gives 0 for a register that was never filled, so reads beyond the
                // events still get a full answer.
                uint16_t v = regs[static_cast<uint16_t>(start + i)];
                answer.push_back(static_cast<uint8_t>(v >> 8));
                answer.push_back(static_cast<uint8_t>(v & 0xFF));
            }
        } else if (request[1] == 6) {
            // 86h is function 6 with the exception bit set.
            if (failW) return WithCrc({request[0], 0x86, 0x04});
            regs[start] = word;
            // A write of a single register is answered with its own first six bytes.
            answer.assign(request.begin(), request.begin() + 6);
            return WithCrc(answer);
        } else {
            return {};
        }
        // Sleeping with the mutex held would block Requests() in the test for the whole delay.
        lock.unlock();
        if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        return WithCrc(answer);
    }

    std::mutex mutex;
    std::condition_variable cond;
};

// A CModbusHost in RTU mode over the scripted plant, answered by a card stack.
class SOEFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Taken before the host exists, so that TearDown also notices values the host failed to
        // release.
        m_liveBefore = hvLiveCount();
        StartHost();
    }

    // Builds and starts a host on the scripted line. more can add or replace settings before the
    // host is created from them. A test that needs other settings calls StopHost first, then this
    // again.
    void StartHost(const std::function<void(CConfigData &)> &more = {})
    {
        CConfigData config;
        config.PutStr(u"IO.Type", u"Scripted");
        config.PutInt(u"VarnelModbus.ModbusMode", 0);
        config.PutInt(u"VarnelModbus.WaitSilenceOnError", 0);
        if (more) more(config);
        HVALUE settings = hvCreate();
        config.CopyToHVALUE(settings);
        host = new CModbusHost(settings);
        // The test gives up its own reference here; keeping it would upset the count in TearDown.
        hvRelease(settings);
        ASSERT_EQ(host->CreateModbusLayer(), S_OK);
        // Set before StartComm, so that the line has a card behind it from the first request on.
        // Requests of the download thread arrive here too, hence the lock in Answer.
        plant.responder = [this](const Bytes &request) { return card.Answer(request); };
        ASSERT_EQ(host->StartComm(true), S_OK);
        soe = host->GetSOE();
        ASSERT_NE(soe, nullptr);
        info.wSlaveAddress = kSlave;
        info.dwBaseAddress = kBase;
        info.wElementCount = 1;
        info.dwFunction = MB_GE_SOE;
    }
    // Opens the gate first: a download thread still waiting in Answer could not end otherwise.
    void StopHost()
    {
        card.OpenGate();
        host->OnStopComm();
        host->StopComm();
        delete host;
        host = nullptr;
    }

    void TearDown() override
    {
        StopHost();
        // Compared after the host is gone, since it may hold values until its destruction.
        EXPECT_EQ(hvLiveCount(), m_liveBefore);
    }

    // The list of a ReadEventList, as (point, state, time, quality).
    struct Item {
        uint8_t point, state, quality;
        double time;
    };
    // Makes one ReadEventList call and replaces items with its result. The call may also start a
    // download, so an empty list with S_OK does not mean that the card has no events. Point and
    // state are the two bytes of the array; time and quality belong to the value itself.
    HRESULT32 ReadList(std::vector<Item> &items)
    {
        HVALUE list = hvCreate();
        HRESULT32 s = soe->ReadEventList(host, info, list);
        items.clear();
        HVPOS pos = 0;
        for (HVALUE item = hvGetHead(list, &pos); item; item = hvGetNext(list, &pos)) {
            Item it{};
            EXPECT_EQ(hvGetType(item), HV_ARRAY | HV_U8);
            hvGetAtU8(item, 0, &it.point);
            hvGetAtU8(item, 1, &it.state);
            it.quality = hvGetQuality(item);
            it.time = hvGetTimeStampDouble(item);
            items.push_back(it);
        }
        EXPECT_EQ(hvGetType(list), HV_LIST);
        hvRelease(list);
        return s;
    }
    // Polls for at least 4 seconds (2000 waits of 2 ms) and returns false if the download is still
    // running then.
    bool WaitDownloadEnd()
    {
        for (int i = 0; i < 2000; ++i) {
            if (!soe->IsDownloading(kSlave, kBase)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Starts a download and waits until it has ended. A download that ends
    // before the starting read looks at the ready queue is delivered by that
    // read already; Collect hands those events back first.
    void Download()
    {
        std::vector<Item> items;
        ASSERT_EQ(ReadList(items), S_OK);
        m_early.insert(m_early.end(), items.begin(), items.end());
        ASSERT_TRUE(WaitDownloadEnd());
    }
    HRESULT32 Collect(std::vector<Item> &items)
    {
        HRESULT32 s = ReadList(items);
        // Early events go in front, which keeps the order in which they were delivered.
        items.insert(items.begin(), m_early.begin(), m_early.end());
        m_early.clear();
        return s;
    }

    ScriptedPlant plant;
    CardStack card;
    CModbusHost *host = nullptr;
    CGE_SOE *soe = nullptr;
    ModbusRequestInfo info;
    LogCapture log;
    uint32_t m_liveBefore = 0;
    std::vector<Item> m_early;
};

// Packed BCD digits: day 3|65, hour 14, minute 30, second 59, milliseconds 123; the last digit is
// unused. Day 365 counted from 1 is index 364 in the decoding.
const uint16_t kBaseTime[4] = {0x0003, 0x6514, 0x3059, 0x1230};

// Uses the decoder itself, because the year depends on today's date. The download tests therefore
// check offsets from the base time, and the SOEBaseTime tests check the decoding.
double ExpectedBaseTime()
{
    HTIME t{};
    EXPECT_EQ(CGE_SOE_Thread::ProcessBaseTime(kBaseTime, t), S_OK);
    return t.seconds + t.milliseconds / 1000.0;
}

} // namespace

// ---- base time -----------------------------------------------------------------------

TEST(SOEBaseTime, BCDCheckLooksOnlyAtTheDigitsThatCarrySomething)
{
    // The invalid rows each have one digit above 9 in a used position, so every row shows that
    // this position is checked.
    struct Case {
        uint16_t regs[4];
        bool valid;
    } cases[] = {
        {{0x0003, 0x6514, 0x3059, 0x1230}, true},
        {{0x0F03, 0x6514, 0x3059, 0x1230}, true},  // bits 15-4 of B + 1 unused
        {{0x0003, 0x6514, 0x3059, 0x123F}, true},  // bits 3-0 of B + 4 unused
        {{0x000A, 0x6514, 0x3059, 0x1230}, false}, // hundreds of the day
        {{0x0003, 0x6A14, 0x3059, 0x1230}, false},
        {{0x0003, 0x651F, 0x3059, 0x1230}, false},
        {{0x0003, 0x6514, 0xB059, 0x1230}, false},
        {{0x0003, 0x6514, 0x3059, 0xA230}, false},
        {{0x0003, 0x6514, 0x3059, 0x12C0}, false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(CGE_SOE_Thread::CheckBaseTimeBCD(c.regs), c.valid)
            << std::hex << c.regs[0] << " " << c.regs[1] << " " << c.regs[2] << " " << c.regs[3];
}

TEST(SOEBaseTime, DayOfYearPicksTheYearAndHandlesLeapYears)
{
    // dayOfYear and today count from 0: index 59 is 29 February in a leap year and 1 March
    // otherwise. A day later than today belongs to the previous year, so 364 seen on day 5 of 2025
    // is 30 December 2024. An index the chosen year does not have is refused.
    struct Case {
        uint16_t dayOfYear, currentYear, today;
        HRESULT32 status;
        uint16_t year;
        uint8_t month, day;
    } cases[] = {
        {0, 2023, 100, S_OK, 2023, 1, 1},        {58, 2024, 100, S_OK, 2024, 2, 28},
        {59, 2024, 100, S_OK, 2024, 2, 29},      {59, 2023, 100, S_OK, 2023, 3, 1},
        {364, 2024, 364, S_OK, 2024, 12, 30},    {364, 2023, 364, S_OK, 2023, 12, 31},
        {364, 2025, 5, S_OK, 2024, 12, 30}, // early in January: last year's December
        {365, 2024, 365, S_OK, 2024, 12, 31},    {59, 2000, 100, S_OK, 2000, 2, 29}, // divisible by 400
        {59, 2100, 100, S_OK, 2100, 3, 1},                                           // divisible by 100 only
        {365, 2023, 365, E_INVALIDARG, 0, 0, 0}, {998, 2023, 100, E_INVALIDARG, 0, 0, 0},
    };
    LogCapture log;
    for (const Case &c : cases) {
        HTIMEX x{};
        x.dayOfYear = c.dayOfYear;
        EXPECT_EQ(CGE_SOE_Thread::DayOfYearToDayMonthYear(x, c.currentYear, c.today), c.status) << c.dayOfYear;
        // The date fields are not checked after a failure.
        if (c.status != S_OK) continue;
        EXPECT_EQ(x.year, c.year) << c.dayOfYear;
        EXPECT_EQ(x.month, c.month) << c.dayOfYear;
        EXPECT_EQ(x.day, c.day) << c.dayOfYear;
    }
    // One line for each of the two refused rows, and none for the others.
    EXPECT_EQ(log.CountLines("CGE_SOE_Thread::DayOfYearToDayMonthYear ERROR: invalid day of year"), 2);
}

TEST(SOEBaseTime, ExampleDecodesToTheLastDaysOfTheYear)
{
    HTIME t{};
    ASSERT_EQ(CGE_SOE_Thread::ProcessBaseTime(kBaseTime, t), S_OK);
    EXPECT_EQ(t.milliseconds, 123u);
    HTIMEX x{};
    ASSERT_TRUE(hvTimeToX(&t, &x));
    EXPECT_EQ(x.hour, 14);
    EXPECT_EQ(x.minute, 30);
    EXPECT_EQ(x.second, 59);
    EXPECT_EQ(x.month, 12);
    bool leap = (x.year % 4 == 0 && x.year % 100 != 0) || x.year % 400 == 0;
    // Index 364 is the last day of a normal year but the last but one of a leap year.
    EXPECT_EQ(x.day, leap ? 30 : 31);

    HTIME now{};
    etGetTime(&now);
    HTIMEX today{};
    hvTimeToX(&now, &today);
    // Until today reaches index 364 that day is still to come this year, so the decoder must take
    // last year.
    EXPECT_EQ(x.year, 364 > today.dayOfYear ? today.year - 1 : today.year);

    LogCapture log;
    const uint16_t bad[4] = {0x000A, 0x6514, 0x3059, 0x1230};
    EXPECT_EQ(CGE_SOE_Thread::ProcessBaseTime(bad, t), E_INVALIDARG);
    EXPECT_TRUE(log.HasLine("ProcessBaseTime ERROR: invalid base time - invalid BCD format found!"));
}

// ---- tables without a line -----------------------------------------------------------

TEST(SOETables, RequestCheckRefusesWritesAndBroadcast)
{
    LogCapture log;
    ModbusRequestInfo info;
    info.wSlaveAddress = 1;
    EXPECT_TRUE(CGE_SOE::CheckSOERequest(info, ReadValue));
    EXPECT_FALSE(CGE_SOE::CheckSOERequest(info, WriteValue));
    EXPECT_TRUE(log.HasLine("ERROR: write operation not allowed for this tag!"));
    info.wSlaveAddress = 0;
    EXPECT_FALSE(CGE_SOE::CheckSOERequest(info, ReadValue));
    EXPECT_TRUE(log.HasLine("ERROR: invalid slave address (broadcast not supported for read operations)!"));
}

TEST(SOETables, LatestEventPerPointAndPointListsAreKeptPerStack)
{
    LogCapture log;
    // The inner block ends the manager's life before the count is compared, so values it still
    // held would show.
    uint32_t live = hvLiveCount();
    {
        CGE_SOE soe;
        ModbusRequestInfo info;
        info.wSlaveAddress = kSlave;
        info.dwBaseAddress = kBase;

        HVALUE v = hvCreate();
        EXPECT_EQ(soe.ReadRealTimeEvent(info, 7, v), E_FAIL);
        EXPECT_TRUE(log.HasLine("ERROR: no real-time event found!"));

        soe.AddEvent(kSlave, kBase, SOEEvent{10.0, 1, 7, HV_QUALITY_GOOD});
        // Older than the event before it. The latest event goes by time and not by arrival, so
        // 10.0 must stay.
        soe.AddEvent(kSlave, kBase, SOEEvent{9.0, 0, 7, HV_QUALITY_GOOD});
        soe.AddEvent(kSlave, kBase + 1, SOEEvent{20.0, 1, 0, HV_QUALITY_GOOD}); // key of "point 256" of kBase

        // The latest event is known during the download, before publishing.
        for (int read = 0; read < 2; ++read) {
            ASSERT_EQ(soe.ReadRealTimeEvent(info, 7, v), S_OK);
            uint8_t state = 0;
            EXPECT_TRUE(hvGetAtU8(v, 0, &state));
            EXPECT_EQ(state, 1);
            EXPECT_DOUBLE_EQ(hvGetTimeStampDouble(v), 10.0);
        }

        // The point list, unlike the latest event, stays empty until PublishEvents.
        ASSERT_EQ(soe.ReadPointEventList(info, 7, v), S_OK);
        EXPECT_EQ(hvGetListCount(v), 0u);
        soe.PublishEvents(kSlave, kBase);
        soe.PublishEvents(kSlave, kBase + 1);

        ASSERT_EQ(soe.ReadPointEventList(info, 7, v), S_OK);
        ASSERT_EQ(hvGetListCount(v), 2u);
        HVPOS pos = 0;
        double times[2];
        int i = 0;
        for (HVALUE item = hvGetHead(v, &pos); item; item = hvGetNext(v, &pos)) times[i++] = hvGetTimeStampDouble(item);
        // The list keeps the order of arrival and is not sorted by time.
        EXPECT_DOUBLE_EQ(times[0], 10.0);
        EXPECT_DOUBLE_EQ(times[1], 9.0);
        // Reading a point list empties it.
        ASSERT_EQ(soe.ReadPointEventList(info, 7, v), S_OK);
        EXPECT_EQ(hvGetListCount(v), 0u);

        // Point numbers are 8 bits: 256 must not reach into the next stack.
        ASSERT_EQ(soe.ReadPointEventList(info, 256, v), S_OK);
        EXPECT_EQ(hvGetListCount(v), 0u);
        // The event of the neighbouring stack is still there after the reads for kBase.
        info.dwBaseAddress = kBase + 1;
        ASSERT_EQ(soe.ReadPointEventList(info, 0, v), S_OK);
        EXPECT_EQ(hvGetListCount(v), 1u);
        hvRelease(v);
    }
    EXPECT_TRUE(log.HasLine("SOE destructor..."));
    EXPECT_EQ(hvLiveCount(), live);
}

// ---- downloads over the line ----------------------------------------------------------

using SOEThreads = SOEFixture;

TEST_F(SOEThreads, ThreeEventsComeInOneChunkAndTheCountIsCleared)
{
    // Two registers per event: milliseconds after the base time, then the state in the high byte
    // and the point in the low byte. 0x01F4, 0x0107 is point 7 going to 1 after 500 ms.
    card.Fill(3, kBaseTime, {0x01F4, 0x0107, 0x0000, 0x0007, 0x03E8, 0x0105});
    Download();

    std::vector<Exchange> x = card.Log();
    ASSERT_EQ(x.size(), 3u);
    EXPECT_EQ(x[0].function, 3);
    EXPECT_EQ(x[0].start, kBase);
    EXPECT_EQ(x[0].quantityOrValue, 1);
    EXPECT_EQ(x[1].function, 3);
    EXPECT_EQ(x[1].start, kBase + 1);
    // 4 registers of base time plus 3 events of 2 registers.
    EXPECT_EQ(x[1].quantityOrValue, 10);
    // The count is cleared last, after the events have been read, so a failed read leaves them on
    // the card.
    EXPECT_EQ(x[2].function, 6);
    EXPECT_EQ(x[2].start, kBase);
    EXPECT_EQ(x[2].quantityOrValue, 0);

    std::vector<Item> items;
    ASSERT_EQ(Collect(items), S_OK); // count now 0: no new download
    ASSERT_EQ(items.size(), 3u);
    double t0 = ExpectedBaseTime();
    EXPECT_EQ(items[0].point, 7);
    EXPECT_EQ(items[0].state, 1);
    EXPECT_NEAR(items[0].time, t0 + 0.5, 1e-6);
    EXPECT_EQ(items[1].point, 7);
    EXPECT_EQ(items[1].state, 0);
    EXPECT_NEAR(items[1].time, t0, 1e-6);
    EXPECT_EQ(items[2].point, 5);
    EXPECT_NEAR(items[2].time, t0 + 1.0, 1e-6);
    for (const Item &it : items) EXPECT_EQ(it.quality, HV_QUALITY_GOOD);
    // Three requests of the download plus the count read made by Collect.
    EXPECT_EQ(card.Requests(), 4u);

    // Delivered once through the stack list; the point list holds them independently.
    ASSERT_EQ(ReadList(items), S_OK);
    EXPECT_TRUE(items.empty());
    HVALUE v = hvCreate();
    ASSERT_EQ(soe->ReadPointEventList(info, 7, v), S_OK);
    EXPECT_EQ(hvGetListCount(v), 2u);
    ASSERT_EQ(soe->ReadRealTimeEvent(info, 7, v), S_OK);
    // The event at t0 was read later, but the one at t0 + 0.5 is the latest by time.
    EXPECT_NEAR(hvGetTimeStampDouble(v), t0 + 0.5, 1e-6);
    hvRelease(v);
}

// 100 events need 4 + 200 = 204 registers, read as 124 and 80. The first chunk holds the base time
// and 60 events, the second the other 40, starting at kBase + 1 + 124.
TEST_F(SOEThreads, HundredEventsComeInChunksOf124And80Registers)
{
    std::vector<uint16_t> events;
    for (uint16_t j = 0; j < 100; ++j) {
        events.push_back(j);
        events.push_back(static_cast<uint16_t>(j % 2 << 8 | j));
    }
    card.Fill(100, kBaseTime, events);
    Download();

    std::vector<Exchange> x = card.Log();
    ASSERT_EQ(x.size(), 4u);
    EXPECT_EQ(x[1].start, kBase + 1);
    EXPECT_EQ(x[1].quantityOrValue, 124);
    EXPECT_EQ(x[2].start, kBase + 125);
    EXPECT_EQ(x[2].quantityOrValue, 80);
    EXPECT_EQ(x[3].function, 6);

    std::vector<Item> items;
    ASSERT_EQ(Collect(items), S_OK);
    ASSERT_EQ(items.size(), 100u);
    double t0 = ExpectedBaseTime();
    for (uint16_t j = 0; j < 100; ++j) {
        // Order and content must hold across the chunk border, between events 59 and 60.
        EXPECT_EQ(items[j].point, j);
        EXPECT_EQ(items[j].state, j % 2);
        EXPECT_NEAR(items[j].time, t0 + j / 1000.0, 1e-6);
    }
}

TEST_F(SOEThreads, InvalidBaseTimeGivesQualityZeroAndTimesFromZero)
{
    // A bad base time does not lose the events: they arrive with quality 0 and times counted from
    // 0, here 0.5 s. The second row has extra bits in an unused part and must count as valid.
    struct Case {
        uint16_t firstRegister;
        uint8_t quality;
    } cases[] = {{0x000A, 0}, {0x0F03, HV_QUALITY_GOOD}};
    for (const Case &c : cases) {
        uint16_t baseTime[4] = {c.firstRegister, 0x6514, 0x3059, 0x1230};
        card.Fill(1, baseTime, {0x01F4, 0x0107});
        Download();
        std::vector<Item> items;
        ASSERT_EQ(Collect(items), S_OK);
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].quality, c.quality);
        double t0 = c.quality == 0 ? 0.0 : ExpectedBaseTime();
        EXPECT_NEAR(items[0].time, t0 + 0.5, 1e-6);
    }
    EXPECT_EQ(log.CountLines("ProcessBaseTime ERROR: invalid base time - invalid BCD format found!"), 1);
}

TEST_F(SOEThreads, ReadDuringADownloadReturnsAnEmptyListWithoutReadingTheCount)
{
    card.Fill(3, kBaseTime, {0x01F4, 0x0107, 0x0000, 0x0007, 0x03E8, 0x0105});
    // Closed before the read, so the download stops at its first chunk, after the count has been
    // read.
    card.gateOpen = false;
    std::vector<Item> items;
    ASSERT_EQ(ReadList(items), S_OK);
    while (card.Requests() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(soe->IsDownloading(kSlave, kBase));

    ASSERT_EQ(ReadList(items), S_OK);
    EXPECT_TRUE(items.empty());
    // Still the count read and the waiting chunk: the second read did not use the line.
    EXPECT_EQ(card.Requests(), 2u);

    card.OpenGate();
    ASSERT_TRUE(WaitDownloadEnd());
    // Collect is not needed, because the closed gate kept the first read from delivering anything
    // early.
    ASSERT_EQ(ReadList(items), S_OK);
    EXPECT_EQ(items.size(), 3u);
}

TEST_F(SOEThreads, FailedFinalWritePublishesNothingAndTheNextReadDownloadsAgain)
{
    card.Fill(3, kBaseTime, {0x01F4, 0x0107, 0x0000, 0x0007, 0x03E8, 0x0105});
    card.failWrites = true;
    // The events are read, but the count cannot be cleared. Publishing them now would deliver them
    // twice, since the card still offers them.
    Download();
    std::vector<Item> items;
    HVALUE v = hvCreate();
    ASSERT_EQ(soe->ReadPointEventList(info, 7, v), S_OK);
    EXPECT_EQ(hvGetListCount(v), 0u);

    {
        // The card's settings are guarded by the same mutex that Answer holds when it reads them.
        std::lock_guard<std::mutex> lock(card.mutex);
        card.failWrites = false;
    }
    Download(); // reads the count (still 3) and downloads again
    ASSERT_EQ(Collect(items), S_OK);
    EXPECT_EQ(items.size(), 3u); // once, not twice
    ASSERT_EQ(soe->ReadPointEventList(info, 7, v), S_OK);
    EXPECT_EQ(hvGetListCount(v), 2u);
    hvRelease(v);

    int countReads = 0;
    for (const Exchange &e : card.Log()) countReads += e.function == 3 && e.start == kBase;
    // One count read for each of the two Download calls and one for Collect.
    EXPECT_EQ(countReads, 3);
}

// The answer to the clear of the count is lost: the card's count, read
// again, tells whether the stack was cleared; either way every event is
// delivered once.
TEST_F(SOEThreads, ClearWithItsAnswerLostIsSettledByTheCardsCount)
{
    struct Case {
        bool applied;
        const char *line;
        int countReads; // the download's own, the settling read, and a new download's
    } cases[] = {
        {true, "SOE clear of slave 1, base address 1000 took effect: the events are published", 2},
        {false,
         "SOE clear of slave 1, base address 1000 did not take effect (count 3): the events are downloaded again", 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        {
            std::lock_guard<std::mutex> lock(card.mutex);
            // Starts each row with an empty log, so that the count reads below belong to that row
            // alone.
            card.log.clear();
            card.Fill(3, kBaseTime, {0x01F4, 0x0107, 0x0000, 0x0007, 0x03E8, 0x0105});
            card.loseWriteAnswers = true;
            card.applyLostWrites = c.applied;
        }
        log.Clear();
        Download();
        EXPECT_TRUE(log.HasLine("SOE clear of slave 1, base address 1000 not answered: the event count is read again "
                                "once the link is back"));
        // Expected as soon as Download returns, so the download has to count as running until the
        // card's count has settled the matter.
        EXPECT_TRUE(log.HasLine(c.line));
        {
            std::lock_guard<std::mutex> lock(card.mutex);
            // Without this, the clear of the second download would lose its answer as well.
            card.loseWriteAnswers = false;
        }
        std::vector<Item> items;
        // If the clear took effect, the events are already published and the count is 0. If not,
        // the count is still 3 and a new download is needed.
        if (!c.applied) Download();
        ASSERT_EQ(Collect(items), S_OK);
        EXPECT_EQ(items.size(), 3u); // once, not twice, not lost
        int countReads = 0;
        for (const Exchange &e : card.Log()) countReads += e.function == 3 && e.start == kBase;
        EXPECT_EQ(countReads, c.countReads + 1); // and the read of Collect
        EXPECT_EQ(card.regs[kBase], 0);
    }
}

TEST_F(SOEThreads, ChunkThatFailsThreeTimesAbortsAndKeepsTheCount)
{
    card.Fill(3, kBaseTime, {0x01F4, 0x0107, 0x0000, 0x0007, 0x03E8, 0x0105});
    card.failReads = true;
    Download();
    EXPECT_TRUE(log.HasLine("ERROR reading GE SOE events after 3 retries! Download aborted!"));
    std::vector<Exchange> x = card.Log();
    // The count read and three tries of the same chunk. No write follows, so the card keeps its
    // events for a later download.
    ASSERT_EQ(x.size(), 4u);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(x[i].start, kBase + 1);
    EXPECT_EQ(card.regs[kBase], 3);
}

TEST_F(SOEThreads, CountAbove32765StaysBoundedByTheRegisterFormula)
{
    // The register total, 4 + 2 * count, is kept to 16 bits. 65535 gives 131074, which wraps to 2
    // registers and one read; 32766 gives 65536, which wraps to 0 and needs no read.
    struct Case {
        uint16_t count;
        size_t chunkReads;
    } cases[] = {{65535, 1}, {32766, 0}};
    for (const Case &c : cases) {
        card.Fill(c.count, kBaseTime, {});
        size_t before = card.Requests();
        Download();
        std::vector<Exchange> x = card.Log();
        // The 2 stands for the count read and the clearing write, which happen in both rows.
        ASSERT_EQ(x.size() - before, 2 + c.chunkReads) << c.count;
        if (c.chunkReads) {
            EXPECT_EQ(x[before + 1].quantityOrValue, 2);
        }
        EXPECT_EQ(x.back().function, 6);
        std::vector<Item> items;
        ASSERT_EQ(Collect(items), S_OK);
        // Two registers do not even cover the base time, so no event comes out.
        EXPECT_TRUE(items.empty());
    }
}

TEST_F(SOEThreads, PDULimitTooSmallForABaseTimeAbortsTheDownload)
{
    // The download thread reads the limit of its own IO driver.
    StopHost();
    StartHost([](CConfigData &c) {
        c.PutInt(u"VarnelModbus.EnCustomizeMaxPDUSize", 1);
        // Of 8 bytes, function code and byte count leave 6, or 3 registers, while the base time
        // needs 4.
        c.PutInt(u"VarnelModbus.MaxPDUSize", 8);
    });
    // Sets the inherited limit to the maximum, so that the 8 in the log line must come from the
    // host's settings.
    SetInheritedPDULimit(ModbusSettings::kMaxPDULimit);
    card.Fill(3, kBaseTime, {0x01F4, 0x0107, 0x0000, 0x0007, 0x03E8, 0x0105});
    Download();
    EXPECT_TRUE(log.HasLine("ERROR: PDU limit 8 too small to read GE SOE events! Download aborted!"));
    // Just the count read: the limit is checked before a chunk is requested.
    EXPECT_EQ(card.Requests(), 1u);
    EXPECT_EQ(card.regs[kBase], 3);
}

TEST_F(SOEThreads, StopWhileDownloadingDropsTheEventsWithoutLeaks)
{
    // 1000 events of point 1, 2004 registers with the base time. In chunks of 124 that makes 17
    // reads, each delayed by 5 ms, so the stop after 3 requests falls in the middle of the
    // download.
    std::vector<uint16_t> events(2 * 1000, 0x0001);
    card.Fill(1000, kBaseTime, events);
    card.delayMs = 5;
    std::vector<Item> items;
    ASSERT_EQ(ReadList(items), S_OK);
    while (card.Requests() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    soe->StopAllThreads();
    EXPECT_FALSE(soe->IsDownloading(kSlave, kBase));
    EXPECT_TRUE(log.HasLine("CGE_SOE::StopAllThreads: 1 thread(s) forcibly terminated"));
    EXPECT_TRUE(log.HasLine("SOE thread terminated while reading events (slave 1, base address 1000)"));
    // The count was not cleared, so the card still has the events that were dropped here.
    EXPECT_EQ(card.regs[kBase], 1000);

    // Nothing of the dropped download is published with the next one.
    card.delayMs = 0;
    // A single event for point 2, so that leftovers of the stopped download, all of point 1, would
    // stand out.
    card.Fill(1, kBaseTime, {0x01F4, 0x0102});
    Download();
    ASSERT_EQ(Collect(items), S_OK);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].point, 2);
    HVALUE v = hvCreate();
    // The list of point 1 would hold the dropped events if the new download had published them.
    ASSERT_EQ(soe->ReadPointEventList(info, 1, v), S_OK);
    EXPECT_EQ(hvGetListCount(v), 0u);
    hvRelease(v);
}

TEST_F(SOEThreads, DestroyingTheHostDuringADownloadStopsIt)
{
    std::vector<uint16_t> events(2 * 1000, 0x0001);
    card.Fill(1000, kBaseTime, events);
    card.delayMs = 5;
    std::vector<Item> items;
    ASSERT_EQ(ReadList(items), S_OK);
    while (card.Requests() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Deleted without OnStopComm or StopComm, so stopping the thread is left to the destructors.
    delete host; // the manager's destructor stops the thread
    host = nullptr;
    EXPECT_TRUE(log.HasLine("SOE destructor..."));
    EXPECT_TRUE(log.HasLine("CGE_SOE::StopAllThreads: 1 thread(s) forcibly terminated"));
    // Recreate so that TearDown has a host to close.
    CConfigData config;
    // A minimal host that is never started; StopHost needs an object to call and delete.
    config.PutStr(u"IO.Type", u"Scripted");
    HVALUE settings = hvCreate();
    config.CopyToHVALUE(settings);
    host = new CModbusHost(settings);
    hvRelease(settings);
}
