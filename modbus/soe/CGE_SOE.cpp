/*
 * Downloads event stacks over Modbus on background threads and hands the events to tag reads. A
 * read that finds a non-zero count starts one thread for that stack. The thread reads the base
 * time and the events, keeps them pending, writes 0 to the count and then publishes them to a
 * per-stack and a per-point queue, which the list reads drain. The manager's maps and its list of
 * finished threads are shared under m_lock. A download that fails or is stopped drops its pending
 * events. Threads call back into the manager, so its destructor stops and joins them first.
 */
#include "CGE_SOE.h"

#include <cerrno>
#include <cmath>
#include <new>
#include <system_error>

#include "CGE_SOE_Thread.h"
#include "ModbusDataTypes.h"
#include "ModbusFunctions.h"
#include "ValueHandle.h"

namespace {

constexpr uint32_t kRegisterBytes = 2;
// Two event pairs long, so the events that follow the base time still start on a pair boundary.
constexpr uint32_t kBaseTimeRegisters = 4;
// Attempts in all, the first included; they follow each other without a pause.
constexpr int kReadAttempts = 3;
// How often an unanswered clear looks for the link, and retries its read of the count.
constexpr uint32_t kLinkPollMs = 100;
constexpr uint32_t kRecheckMs = 1000;
// Length of one wait before it is logged, not a limit: StopThread goes on waiting.
constexpr uint32_t kStopWaitMs = 10000;

// Slave in bits 0 to 7, base address in bits 16 to 31. Bits 8 to 15 stay free for a point: slave 5
// at base 0x1234 gives 0x12340005, and its point 7 gives 0x12340705.
uint32_t StackKey(uint16_t slave, uint32_t base) { return (slave & 0xFFu) + ((base & 0xFFFFu) << 16); }

// Points are 8 bits; a larger number would alias a point of the next stack.
bool PointKey(uint32_t stackKey, uint16_t point, uint32_t &key)
{
    // key is written only on success, so a caller has to test the result before using it.
    if (point > 0xFF) return false;
    key = stackKey + point * 256u;
    return true;
}

uint32_t Digit(uint16_t reg, int shift) { return (reg >> shift) & 0xFu; }

} // namespace

// ---- CGE_SOE_Thread --------------------------------------------------------------

CGE_SOE_Thread::CGE_SOE_Thread(uint16_t slave, uint16_t base, uint16_t number, ISOEHost *ioDriver, CGE_SOE *manager)
    : m_slave(slave), m_base(base), m_number(number), m_ioDriver(ioDriver), m_manager(manager)
{
}

CGE_SOE_Thread::~CGE_SOE_Thread()
{
    // A thread that ended by itself has not been joined yet, and destroying a joinable std::thread
    // terminates the process. After a requested stop StopThread has joined already and this does
    // nothing.
    if (m_thread.joinable()) m_thread.join();
}

HRESULT32 CGE_SOE_Thread::StartThread()
{
    // The event has to exist before the thread starts, because ThreadRun and OnThreadEnd use it
    // without a null test.
    m_stopEvent.reset(new (std::nothrow) CEvent(false));
    if (!m_stopEvent) {
        Log(logDriver, u"CGE_SOE_Thread::StartThread ERROR: CreateEvent failed!");
        return static_cast<HRESULT32>(0x80070000u | ENOMEM);
    }
    // std::thread reports a failed start by throwing. m_thread then stays non-joinable, so a
    // StopThread that follows does not wait.
    try {
        m_thread = std::thread(&CGE_SOE_Thread::ThreadMain, this);
    } catch (const std::exception &) {
        Log(logDriver, u"CGE_SOE_Thread::StartThread ERROR: _beginthreadex FAILED (handle = %pu)",
            static_cast<void *>(nullptr));
        return E_POINTER;
    }
    return S_OK;
}

bool CGE_SOE_Thread::SignalStop() { return m_stopEvent && !m_stopEvent->TestAndSet(); }

void CGE_SOE_Thread::StopThread()
{
    SignalStop();
    // Set only by OnThreadEnd, so this branch runs on the download thread itself. It must neither
    // wait for m_ended nor join, as a thread cannot wait for its own end; the join is left to the
    // destructor.
    if (m_selfEnded.load()) {
        m_manager->EndDownload(m_slave, m_base);
    } else if (m_thread.joinable()) {
        // The thread uses this object and the IO driver until it returns, so
        // it is never freed early; its exchanges are bounded by the link's
        // time-outs, so the wait ends.
        while (!m_ended.Wait(kStopWaitMs)) {
            Log(logDriver,
                u"CGE_SOE_Thread::StopThread: thread still running after %u ms (slave %u, base address "
                u"%u), waiting on",
                kStopWaitMs, static_cast<unsigned>(m_slave), static_cast<unsigned>(m_base));
        }
        // m_ended is set just before the thread function returns, so the join covers only that
        // last stretch and the object can be deleted afterwards.
        m_thread.join();
    }
    m_stopEvent.reset();
}

void CGE_SOE_Thread::ThreadMain()
{
    // An exception leaving a thread function would terminate the process. Catching it here also
    // makes sure that OnThreadEnd runs; without it the stack would stay registered and StopThread
    // would wait forever.
    try {
        ThreadRun();
    } catch (const std::exception &) {
        // Out of memory in the event tables: the download is dropped below.
    }
    OnThreadEnd();
}

void CGE_SOE_Thread::OnThreadEnd()
{
    {
        // Held from the test of the stop event until the thread is on the finished list, so that
        // StopAllThreads finds it either still registered or already waiting to be joined, never
        // in between.
        CSingleLock lock(m_manager->m_lock);
        if (!m_stopEvent->TestAndSet()) {
            // Ended by itself: unregister and wait in the manager's list to be joined.
            m_selfEnded = 1;
            // With m_selfEnded set this only unregisters the stack, drops its pending events and
            // frees the stop event. EndDownload takes m_lock again while it is held here, so the
            // lock must be re-entrant for its owner.
            StopThread();
            m_nextFinished = m_manager->m_finished;
            m_manager->m_finished = this;
            return;
        }
    }
    // A stop was requested: the requester waits for this and frees the object.
    m_ended.Set();
}

HRESULT32 CGE_SOE_Thread::ThreadRun()
{
    uint8_t quality = HV_QUALITY_GOOD;
    double t0 = 0;

    // Registers per request, made even so that the two registers of an event never fall into
    // different requests: 125 becomes 124.
    int32_t chunk = GetMaxDataBytes(MB_READ_HOLDING_REGISTERS, m_ioDriver->PDULimit()) / 2;
    if (chunk % 2) --chunk;
    // Below one base time per request the chunks would never advance or split the base time.
    if (chunk < static_cast<int32_t>(kBaseTimeRegisters)) {
        Log(logDriver, u"ERROR: PDU limit %i too small to read GE SOE events! Download aborted!",
            static_cast<int>(m_ioDriver->PDULimit()));
        return E_FAIL;
    }
    // Two registers for each event plus the four of the base time, counted as two more pairs: 10
    // events give 2 * 12 = 24 registers.
    uint32_t remaining = 2u * ((m_number + 2u) & 0x7FFFu);
    // The count itself is at m_base, the base time starts one register later. The sum is kept in
    // 32 bits, so a base of 0xFFFF does not wrap to 0.
    uint32_t reg = m_base + 1u;
    bool first = true;

    const ValueHandle ref = ValueHandle::Create();
    HVALUE value = ref.Get();
    if (!value) return E_OUTOFMEMORY;
    m_registers.reserve(remaining < static_cast<uint32_t>(chunk) ? remaining : static_cast<uint32_t>(chunk));

    HRESULT32 s = S_OK;
    while (remaining > 0) {
        if (m_stopEvent->IsSet()) {
            Log(logDriver, u"SOE thread terminated while reading events (slave %u, base address %u)",
                static_cast<unsigned>(m_slave), static_cast<unsigned>(m_base));
            return 1;
        }
        uint16_t n = static_cast<uint16_t>(remaining < static_cast<uint32_t>(chunk) ? remaining : chunk);
        for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
            // A stop is not looked at between attempts, only before the next chunk.
            s = ReadModbusRegisters(reg, n, value);
            if (Succeeded(s)) break;
        }
        // The count on the card has not been cleared at this point, so the stack is still there
        // for a later download. The events read so far are dropped in EndDownload.
        if (Failed(s)) {
            Log(logDriver, u"ERROR reading GE SOE events after %i retries! Download aborted!", kReadAttempts);
            return s;
        }

        m_registers.clear();
        for (uint32_t i = 0; i < n; ++i) {
            uint16_t r = 0;
            // A value with fewer elements than asked for ends the chunk early; what was read up to
            // there is still used.
            if (!hvGetAtU16(value, i, &r)) break;
            m_registers.push_back(r);
        }

        size_t k = 0;
        // Only the first chunk carries the base time. The chunk limit tested above guarantees that
        // its four registers are not spread over two requests.
        if (first) {
            HTIME base{};
            if (m_registers.size() >= kBaseTimeRegisters && Succeeded(ProcessBaseTime(m_registers.data(), base))) {
                t0 = base.seconds + base.milliseconds / 1000.0;
            } else {
                // Events without a usable base time are kept, but marked with quality 0, and their
                // times count from zero.
                quality = 0;
                t0 = 0;
            }
            k = kBaseTimeRegisters;
            first = false;
        }
        // First register: milliseconds after the base time. Second: point in the low byte, state
        // in bit 8. The pair 1500, 0x0107 is point 7 going to state 1 at t0 + 1.5 s. A single
        // register left at the end is ignored.
        for (; k + 1 < m_registers.size(); k += 2) {
            SOEEvent event;
            event.time = t0 + m_registers[k] / 1000.0;
            event.state = static_cast<uint8_t>((m_registers[k + 1] >> 8) & 1u);
            event.point = static_cast<uint8_t>(m_registers[k + 1] & 0xFFu);
            event.quality = quality;
            m_manager->AddEvent(m_slave, m_base, event);
        }
        reg += n;
        remaining -= n;
    }

    CallFailure failure = CallFailure::None;
    // Cleared only after every chunk has been read, and published only once the clear is known to
    // have worked. Publishing earlier would deliver the same events twice if the card still held
    // them and they were downloaded again.
    s = WriteModbusRegister(m_base, 0, &failure);
    if (Succeeded(s)) m_manager->PublishEvents(m_slave, m_base);
    // An exception is the card's refusal and a write never sent changed
    // nothing: the events are downloaded again. Any other failure may have
    // cleared the stack, whose events would then be lost with them.
    if (Failed(s) && failure != CallFailure::None && failure != CallFailure::Exception) return SettleUnansweredClear();
    return s;
}

HRESULT32 CGE_SOE_Thread::SettleUnansweredClear()
{
    Log(logDriver,
        u"SOE clear of slave %u, base address %u not answered: the event count is read again once the link is back",
        static_cast<unsigned>(m_slave), static_cast<unsigned>(m_base));
    const ValueHandle ref = ValueHandle::Create();
    if (!ref.Get()) return E_OUTOFMEMORY;
    // There is no limit on the tries: the loop ends with a count that could be read or with a
    // stop. Until then the stack stays registered, so ReadEventList starts no second download of
    // it.
    for (;;) {
        if (m_stopEvent->IsSet()) {
            Log(logDriver, u"SOE thread terminated while reading events (slave %u, base address %u)",
                static_cast<unsigned>(m_slave), static_cast<unsigned>(m_base));
            return 1;
        }
        if (!m_ioDriver->LinkConnected()) {
            // Waiting on the stop event instead of sleeping lets a stop request cut the pause
            // short; the test at the top of the loop then sees it.
            m_stopEvent->Wait(kLinkPollMs);
            continue;
        }
        uint16_t count = 0;
        HRESULT32 s = ReadModbusRegisters(m_base, 1, ref.Get());
        // An answer that holds no number must not pass for the initial count of 0, which would
        // publish events the card may still have.
        if (Succeeded(s) && !hvGetAtU16(ref.Get(), 0, &count)) s = E_FAIL;
        if (Failed(s)) {
            m_stopEvent->Wait(kRecheckMs);
            continue;
        }
        if (count == 0) {
            Log(logDriver, u"SOE clear of slave %u, base address %u took effect: the events are published",
                static_cast<unsigned>(m_slave), static_cast<unsigned>(m_base));
            m_manager->PublishEvents(m_slave, m_base);
            return S_OK;
        }
        Log(logDriver,
            u"SOE clear of slave %u, base address %u did not take effect (count %u): the events are downloaded again",
            static_cast<unsigned>(m_slave), static_cast<unsigned>(m_base), static_cast<unsigned>(count));
        return E_FAIL;
    }
}

HRESULT32 CGE_SOE_Thread::ReadModbusRegisters(uint32_t first, uint16_t count, HVALUE value)
{
    if (!m_ioDriver) return E_UNEXPECTED;
    if (!m_ioDriver->LinkConnected()) {
        Log(logDriver, u"CGE_SOE_Thread::ReadModbusRegisters ERROR: physical layer not connected");
        return E_FAIL;
    }
    ModbusRequestInfo info;
    info.wElementCount = count;
    info.dwBaseAddress = first;
    info.wSlaveAddress = m_slave;
    info.byDataType = DT_UINT16;
    info.byDataTypeSize = kRegisterBytes;
    info.dwFunction = MB_READ_HOLDING_REGISTERS;
    // Only a request for several registers needs an array. The single count read by
    // SettleUnansweredClear goes into the value as it is and is fetched as element 0.
    if (count > 1 && !hvDim(value, HV_ARRAY | HV_HVAL, count)) {
        Log(logDriver, u"CGE_SOE_Thread::ReadModbusRegisters ERROR: hvDim failed!");
        return E_FAIL;
    }
    return m_ioDriver->ReadTransfer(info, value);
}

HRESULT32 CGE_SOE_Thread::WriteModbusRegister(uint32_t reg, uint16_t number, CallFailure *failure)
{
    // The early returns up to the transfer leave failure untouched. ThreadRun starts it at None
    // and so can tell a write that was never sent from one whose outcome is unknown.
    if (!m_ioDriver) return E_UNEXPECTED;
    if (!m_ioDriver->LinkConnected()) {
        // The same text as for reads: the card cannot tell them apart in the log.
        Log(logDriver, u"CGE_SOE_Thread::ReadModbusRegisters ERROR: physical layer not connected");
        return E_FAIL;
    }
    ModbusRequestInfo info;
    info.wElementCount = 1;
    info.dwBaseAddress = reg;
    info.wSlaveAddress = m_slave;
    info.byDataType = DT_UINT16;
    info.byDataTypeSize = kRegisterBytes;
    info.dwFunction = MB_WRITE_SINGLE_REGISTER;
    HVALUE value = hvCreate();
    if (!value) return E_OUTOFMEMORY;
    HRESULT32 s = hvSetU16(value, number) ? m_ioDriver->WriteTransfer(info, value, failure) : E_UNEXPECTED;
    hvRelease(value);
    return s;
}

bool CGE_SOE_Thread::CheckBaseTimeBCD(const uint16_t *registers)
{
    // Only the digits that ProcessBaseTime uses are tested: the lowest of the first register, all
    // of the next two and the upper three of the last. The other digits may hold anything.
    if (Digit(registers[0], 0) > 9) return false;
    for (int i = 1; i <= 2; ++i)
        for (int shift = 0; shift < 16; shift += 4)
            if (Digit(registers[i], shift) > 9) return false;
    for (int shift = 4; shift < 16; shift += 4)
        if (Digit(registers[3], shift) > 9) return false;
    return true;
}

HRESULT32 CGE_SOE_Thread::ProcessBaseTime(const uint16_t *registers, HTIME &time)
{
    if (!CheckBaseTimeBCD(registers)) {
        Log(logDriver, u"ProcessBaseTime ERROR: invalid base time - invalid BCD format found!");
        return E_INVALIDARG;
    }
    HTIMEX x{};
    // The day of the year has three digits over two registers: 0x0001 and 0x2314 give day 123 and
    // hour 14. A third register of 0x5907 is 59 min 7 s, and a fourth of 0x1230 is 123 ms.
    uint32_t day = Digit(registers[0], 0) * 100 + Digit(registers[1], 12) * 10 + Digit(registers[1], 8);
    // HTIMEX counts days from 0. Day 000 wraps to 65535 here and is refused by the month search in
    // DayOfYearToDayMonthYear.
    x.dayOfYear = static_cast<uint16_t>(day - 1);
    x.hour = static_cast<uint8_t>(Digit(registers[1], 4) * 10 + Digit(registers[1], 0));
    x.minute = static_cast<uint8_t>(Digit(registers[2], 12) * 10 + Digit(registers[2], 8));
    x.second = static_cast<uint8_t>(Digit(registers[2], 4) * 10 + Digit(registers[2], 0));
    x.milliseconds =
        static_cast<uint16_t>(Digit(registers[3], 12) * 100 + Digit(registers[3], 8) * 10 + Digit(registers[3], 4));

    // The registers carry no year, so the date has to be completed before hvXToTime can convert
    // it.
    HRESULT32 s = DayOfYearToDayMonthYear(x);
    if (Failed(s)) return s;
    if (!hvXToTime(&x, &time)) {
        Log(logDriver, u"CGE_SOE_Thread::ThreadRun ERROR: invalid base time!");
        Log(logDriver, u"-> Base time will be set to null");
        return E_FAIL;
    }
    return S_OK;
}

HRESULT32 CGE_SOE_Thread::DayOfYearToDayMonthYear(HTIMEX &time)
{
    // Half a millisecond is added so that cutting off the fraction rounds to the nearest
    // millisecond: 10.9996 becomes 11.0001, that is 11 s and 0 ms.
    double now = etGetTimeDouble() + 0.0005;
    HTIME t;
    t.seconds = static_cast<uint32_t>(now);
    t.milliseconds = static_cast<uint32_t>((now - std::floor(now)) * 1000) % 1000;
    HTIMEX today{};
    if (!hvTimeToX(&t, &today)) {
        Log(logDriver, u"UNEXPECTED ERROR in CGE_SOE_Thread::DayOfYearToDayMonthYear - hvTimeToX FAILED");
        return E_UNEXPECTED;
    }
    return DayOfYearToDayMonthYear(time, today.year, today.dayOfYear);
}

HRESULT32 CGE_SOE_Thread::DayOfYearToDayMonthYear(HTIMEX &time, uint16_t currentYear, uint16_t currentDayOfYear)
{
    // A stack read early in January may hold events of December.
    uint16_t year = time.dayOfYear > currentDayOfYear ? currentYear - 1 : currentYear;
    // Tested for the year chosen above, not the current one, since a December date may belong to
    // the year before.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    static const uint8_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

    // Takes whole months off a 1-based day. Day 60 leaves 29 after January, which is 29 February
    // in a leap year and 1 March otherwise. Day 366 of a common year still leaves 32 in December
    // and is refused.
    uint32_t d = time.dayOfYear + 1u;
    int month = 1;
    for (;;) {
        uint32_t length = kMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
        if (d <= length) break;
        if (month == 12) {
            Log(logDriver, u"CGE_SOE_Thread::DayOfYearToDayMonthYear ERROR: invalid day of year");
            return E_INVALIDARG;
        }
        d -= length;
        ++month;
    }
    // The date is written only after the search succeeded; on an error the caller's structure is
    // unchanged.
    time.year = year;
    time.month = static_cast<uint8_t>(month);
    time.day = static_cast<uint8_t>(d);
    return S_OK;
}

// ---- CGE_SOE ------------------------------------------------------------------------

CGE_SOE::CGE_SOE() = default;

CGE_SOE::~CGE_SOE()
{
    Log(logDriver, u"SOE destructor...");
    // Has to finish before the members go, because running threads use the lock and the maps until
    // they end.
    StopAllThreads();
}

// Events can only be read, and slave address 0 is the Modbus broadcast, which no slave answers.
bool CGE_SOE::CheckSOERequest(const ModbusRequestInfo &info, uint16_t service)
{
    if (service & IO_SVC_WRITE) {
        Log(logDriver, u"ERROR: write operation not allowed for this tag!");
        return false;
    }
    if (info.wSlaveAddress == 0) {
        Log(logDriver, u"ERROR: invalid slave address (broadcast not supported for read operations)!");
        return false;
    }
    return true;
}

// A failure may leave the value partly filled, so callers should discard it on an error.
HRESULT32 CGE_SOE::FillEventValue(const SOEEvent &event, HVALUE value, bool listForm)
{
    if (listForm) {
        if (!hvDim(value, HV_ARRAY | HV_U8, 2) || !hvSetAtU8(value, 0, event.point) ||
            !hvSetAtU8(value, 1, event.state))
            return E_UNEXPECTED;
    } else if (!hvSetAtU8(value, 0, event.state)) {
        return E_UNEXPECTED;
    }
    if (!hvSetTimeStampDouble(value, event.time)) return E_UNEXPECTED;
    hvSetQuality(value, event.quality);
    return S_OK;
}

namespace {

// Moves the queue's events into the list, oldest first; an event whose value
// cannot be made stays queued for the next read.
HRESULT32 DrainQueue(std::deque<SOEEvent> &queue, HVALUE list, bool listForm)
{
    while (!queue.empty()) {
        HVALUE item = hvCreate();
        if (!item) return E_OUTOFMEMORY;
        HRESULT32 s = CGE_SOE::FillEventValue(queue.front(), item, listForm);
        if (Succeeded(s) && !hvAddTail(list, item)) s = E_UNEXPECTED;
        hvRelease(item);
        if (Failed(s)) return s;
        // Removed only once the list has the item. After an error the events moved so far are in
        // the list and the rest wait in order.
        queue.pop_front();
    }
    return S_OK;
}

} // namespace

// A call that starts a download returns an empty list; the events come with a later call, after
// the thread has published them and unregistered.
HRESULT32 CGE_SOE::ReadEventList(ISOEHost *ioDriver, const ModbusRequestInfo &info, HVALUE value)
{
    if (!ioDriver) return E_POINTER;
    if (!hvDim(value, HV_LIST, 0)) return E_UNEXPECTED;

    uint32_t key = StackKey(info.wSlaveAddress, info.dwBaseAddress);
    bool downloading;
    {
        CSingleLock lock(m_lock);
        // While a thread is busy with the stack the count is not read, as it may be about to be
        // cleared.
        downloading = m_threads.count(key) != 0;
    }

    HRESULT32 s = S_OK;
    if (!downloading) {
        ModbusRequestInfo count = info;
        count.wElementCount = 1;
        count.wElementIndex = 0;
        count.byDataType = DT_UINT16;
        count.byDataTypeSize = kRegisterBytes;
        count.dwFunction = MB_READ_HOLDING_REGISTERS;
        HVALUE number = hvCreate();
        if (!number) return E_OUTOFMEMORY;
        // The transfer runs without the lock, so that download threads can store events meanwhile.
        // StartDownload therefore tests the registration once more.
        s = ioDriver->ReadTransfer(count, number);
        uint16_t events = 0;
        if (Succeeded(s) && !hvGetAtU16(number, 0, &events)) events = 0;
        hvRelease(number);
        if (Succeeded(s) && events != 0) {
            s = StartDownload(info.wSlaveAddress, static_cast<uint16_t>(info.dwBaseAddress), events, ioDriver);
            if (Failed(s))
                Log(logDriver, u"ERROR: failed to start thread (%u events to read in card stack)!",
                    static_cast<unsigned>(events));
        }
    }

    CSingleLock lock(m_lock);
    // Looked up again, since the thread may just have been started. Otherwise events published
    // earlier are delivered even if reading the count failed; s is returned only when none are
    // waiting.
    if (m_threads.count(key)) return s;
    auto ready = m_readyByStack.find(key);
    if (ready == m_readyByStack.end() || ready->second.empty()) return s;
    return DrainQueue(ready->second, value, true);
}

HRESULT32 CGE_SOE::ReadRealTimeEvent(const ModbusRequestInfo &info, uint16_t point, HVALUE value)
{
    SOEEvent event;
    bool found = false;
    uint32_t key;
    if (PointKey(StackKey(info.wSlaveAddress, info.dwBaseAddress), point, key)) {
        CSingleLock lock(m_lock);
        auto it = m_latestByPoint.find(key);
        if (it != m_latestByPoint.end()) {
            // Copied under the lock, since a download may replace the entry at any time; the value
            // is then filled without it.
            event = it->second;
            found = true;
        }
    }
    if (!found) {
        Log(logDriver, u"ERROR: no real-time event found!");
        return E_FAIL;
    }
    return FillEventValue(event, value, false);
}

// Starts no download itself; it drains what earlier downloads published for the point. This queue
// is separate from the one ReadEventList empties, so an event can be delivered once through each.
// A point above 255 gives an empty list, not an error.
HRESULT32 CGE_SOE::ReadPointEventList(const ModbusRequestInfo &info, uint16_t point, HVALUE value)
{
    if (!hvDim(value, HV_LIST, 0)) return E_UNEXPECTED;
    uint32_t key;
    if (!PointKey(StackKey(info.wSlaveAddress, info.dwBaseAddress), point, key)) return S_OK;
    CSingleLock lock(m_lock);
    auto ready = m_readyByPoint.find(key);
    if (ready == m_readyByPoint.end()) return S_OK;
    return DrainQueue(ready->second, value, false);
}

bool CGE_SOE::IsDownloading(uint16_t slave, uint16_t base)
{
    CSingleLock lock(m_lock);
    return m_threads.count(StackKey(slave, base)) != 0;
}

HRESULT32 CGE_SOE::StartDownload(uint16_t slave, uint16_t base, uint16_t number, ISOEHost *ioDriver)
{
    // Finished threads are freed only here and in StopAllThreads, so each start clears away those
    // of earlier downloads.
    ReapFinishedThreads();
    uint32_t key = StackKey(slave, base);
    // Kept until the start has succeeded or been undone. A thread that ends at once has to wait in
    // OnThreadEnd and cannot unregister or queue itself for deletion while its object is still
    // used here.
    CSingleLock lock(m_lock);
    if (m_threads.count(key)) return E_UNEXPECTED;

    CGE_SOE_Thread *thread = new (std::nothrow) CGE_SOE_Thread(slave, base, number, ioDriver, this);
    if (thread) {
        try {
            // Registered before it runs, so that running out of memory in the map cannot leave a
            // running thread that nobody knows of.
            m_threads[key] = thread;
        } catch (const std::exception &) {
            delete thread;
            thread = nullptr;
        }
    }
    if (!thread) {
        Log(logDriver, u"ERROR: GE SOE Thread creation failed");
        return E_OUTOFMEMORY;
    }
    HRESULT32 s = thread->StartThread();
    if (Failed(s)) {
        thread->StopThread();
        delete thread;
        m_threads.erase(key);
    }
    return s;
}

void CGE_SOE::AddEvent(uint16_t slave, uint16_t base, const SOEEvent &event)
{
    uint32_t stack = StackKey(slave, base);
    uint32_t point = stack + event.point * 256u;
    CSingleLock lock(m_lock);
    // Hidden from the list reads until PublishEvents, whereas the latest event of the point below
    // is visible at once and stays even if the download is dropped.
    m_pendingByStack[stack].push_back(event);
    auto latest = m_latestByPoint.find(point);
    if (latest == m_latestByPoint.end())
        m_latestByPoint.emplace(point, event);
    else if (event.time > latest->second.time)
        latest->second = event;
}

void CGE_SOE::PublishEvents(uint16_t slave, uint16_t base)
{
    uint32_t stack = StackKey(slave, base);
    CSingleLock lock(m_lock);
    auto pending = m_pendingByStack.find(stack);
    // A stack cleared without any event stored has no pending queue, and there is nothing to
    // publish.
    if (pending == m_pendingByStack.end()) return;
    std::deque<SOEEvent> &byStack = m_readyByStack[stack];
    while (!pending->second.empty()) {
        const SOEEvent &event = pending->second.front();
        byStack.push_back(event);
        m_readyByPoint[stack + event.point * 256u].push_back(event);
        // Last, because event refers to the front of this queue. New events go behind those of
        // earlier downloads that have not been read yet.
        pending->second.pop_front();
    }
}

// Dropping the pending events and the registration under one lock keeps a following download from
// inheriting leftovers. The thread object is not freed here.
void CGE_SOE::EndDownload(uint16_t slave, uint16_t base)
{
    uint32_t stack = StackKey(slave, base);
    CSingleLock lock(m_lock);
    m_pendingByStack.erase(stack);
    m_threads.erase(stack);
}

void CGE_SOE::StopAllThreads()
{
    {
        // Signalled under the lock: from here on no registered thread can end by itself.
        CSingleLock lock(m_lock);
        // All threads are signalled before the first wait, so they wind down side by side rather
        // than one after another.
        for (auto &entry : m_threads) entry.second->SignalStop();
    }
    unsigned count = 0;
    for (;;) {
        uint32_t key;
        CGE_SOE_Thread *thread;
        {
            CSingleLock lock(m_lock);
            if (m_threads.empty()) break;
            key = m_threads.begin()->first;
            thread = m_threads.begin()->second;
        }
        // Waiting happens outside the lock, which the thread needs to finish.
        // It stays registered meanwhile, so that no second download of the
        // stack starts before its pending events are dropped.
        thread->StopThread();
        {
            CSingleLock lock(m_lock);
            m_pendingByStack.erase(key);
            m_threads.erase(key);
        }
        delete thread;
        ++count;
    }
    if (count) Log(logDriver, u"CGE_SOE::StopAllThreads: %u thread(s) forcibly terminated", count);
    // Threads that ended by themselves before the signal are no longer in m_threads and are joined
    // here.
    ReapFinishedThreads();
}

void CGE_SOE::ReapFinishedThreads()
{
    CGE_SOE_Thread *finished;
    {
        CSingleLock lock(m_lock);
        // The whole list is taken over under the lock, so two callers cannot free the same thread.
        finished = m_finished;
        m_finished = nullptr;
    }
    while (finished) {
        // Read before the delete, as the link is stored in the object being freed.
        CGE_SOE_Thread *next = finished->m_nextFinished;
        delete finished; // joins: the thread has left the manager already
        finished = next;
    }
}
