#include "ModbusLayer.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr size_t kHeaderSize = 6;
// Unit identifier (three bytes with CMS addressing) and the largest PDU.
constexpr unsigned kMaxAnswerLength = 3 + 253;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t MsLeft(int64_t deadlineNs)
{
    int64_t left = deadlineNs - NowNs();
    return left <= 0 ? 0 : uint32_t(std::min<int64_t>((left + 999999) / 1000000, UINT32_MAX));
}

HRESULT32 AppendFramed(uint16_t transactionId, const CBuffer &body, CBuffer &frame)
{
    const uint8_t header[kHeaderSize] = {uint8_t(transactionId >> 8),  uint8_t(transactionId), 0, 0,
                                         uint8_t(body.GetSize() >> 8), uint8_t(body.GetSize())};
    HRESULT32 s = frame.Append(header, kHeaderSize);
    return Failed(s) ? s : frame.Append(body.Data(), body.GetSize());
}

} // namespace

CModbusTCPLayer::CModbusTCPLayer(IODriver *ioDriver, int32_t olderAddressing) : CModbusLayer(ioDriver, olderAddressing)
{
    m_useChecksum = 0;
    TransactionId = 0;
}

HRESULT32 CModbusTCPLayer::EncodeFrame(ModbusTransaction &t, const CBuffer &addressAndPdu, CBuffer &frame)
{
    t.transactionId = TransactionId;
    if (m_open < 0xFFFF) ++m_open;
    if (m_built.load(std::memory_order_relaxed) < 0x10000u) m_built.fetch_add(1, std::memory_order_relaxed);
    m_lastBuilt.store(TransactionId, std::memory_order_relaxed);
    return AppendFramed(TransactionId++, addressAndPdu, frame);
}

// A header with the protocol identifier of the request, a length an answer
// can have and another transaction identifier: an answer of an earlier
// request (come late, or again), or of a transaction never sent.
CModbusTCPLayer::Stray CModbusTCPLayer::StrayAnswer(const CBuffer &header, const CBuffer &sent) const
{
    // This request's own answer, as a rule.
    if (header[0] == sent[0] && header[1] == sent[1]) return Stray::None;
    if (header[2] != sent[2] || header[3] != sent[3]) return Stray::None;
    unsigned length = header[4] * 256u + header[5];
    if (length < 2 || length > kMaxAnswerLength) return Stray::None;
    uint16_t id = uint16_t(header[0] * 256 + header[1]);
    return SentBefore(id, uint16_t(sent[0] * 256 + sent[1])) ? Stray::Late : Stray::Unknown;
}

// Whether id was given to a request sent before the one of current.
bool CModbusTCPLayer::SentBefore(uint16_t id, uint16_t current) const
{
    const uint16_t back = uint16_t(current - id);
    return back != 0 && back < std::min<uint32_t>(m_built.load(), 0x10000u);
}

void CModbusTCPLayer::LogStray(Stray kind, uint16_t id, unsigned length, uint16_t waitingFor)
{
    if (kind == Stray::Late)
        Log(logDriver, u"IOReceiveBuffer: late answer of transaction %04Xh dropped (%u bytes), waiting for %04Xh",
            unsigned(id), length, unsigned(waitingFor));
    else
        Log(logDriver, u"IOReceiveBuffer: unknown answer of transaction %04Xh dropped (%u bytes), waiting for %04Xh",
            unsigned(id), length, unsigned(waitingFor));
}

// Answers of other transactions are dropped whole and the wait for this one
// goes on, within the deadline of its exchange (the link's reads of an
// answer share it); header is then the next one read.
HRESULT32 CModbusTCPLayer::DropStrayAnswers(ModbusTransaction &t, CBuffer &header, const CBuffer &sent)
{
    HRESULT32 s = S_OK;
    const uint16_t current = uint16_t(sent[0] * 256 + sent[1]);
    for (Stray kind; (kind = StrayAnswer(header, sent)) != Stray::None;) {
        uint16_t stray = uint16_t(header[0] * 256 + header[1]);
        unsigned length = header[4] * 256u + header[5];
        // Answers come in order: the requests before a late one will get none.
        const uint16_t back = uint16_t(current - stray);
        if (kind == Stray::Late && back < m_open) m_open = back;
        LogStray(kind, stray, length, current);
        CBuffer dropped;
        s = ReadLink(dropped, length);
        if (Failed(s)) return t.Fail(ModbusFailure::TimeOut, s);
        header.Clear();
        s = ReadLink(header, kHeaderSize);
        if (Failed(s)) return t.Fail(ModbusFailure::TimeOut, s);
    }
    return s;
}

HRESULT32 CModbusTCPLayer::IOReceiveBuffer(CBuffer *receive, CBuffer *sent)
{
    if (!m_ioDriver) return E_UNEXPECTED;
    if (!receive) return E_POINTER;
    ReceivingScope receiving(*this);
    ReceptionScope reception(*this);
    ModbusTransaction &t = reception.Transaction();
    CBuffer header;
    HRESULT32 s = ReadLink(header, kHeaderSize);
    if (Failed(s)) return t.Fail(ModbusFailure::TimeOut, s);
    bool same = sent && sent->GetSize() >= 4;
    if (same) {
        s = DropStrayAnswers(t, header, *sent);
        if (Failed(s)) return s;
    }
    for (size_t i = 0; same && i < 4; i++) same = header[i] == (*sent)[i];
    if (!same) {
        Log(logDriver, u"IOReceiveBuffer error: inconsistent Header or wrong transaction!");
        s = t.Fail(ModbusFailure::Framing);
    } else {
        m_open = 0;
        unsigned length = header[4] * 256u + header[5];
        CBuffer frame;
        s = ReceivePDU(*receive, frame, false);
        if (Succeeded(s) && length != frame.GetSize()) {
            Log(logDriver, u"ERROR: invalid size on Modbus TCP header(size=%u/received=%u)!", length,
                unsigned(frame.GetSize()));
            s = t.Fail(ModbusFailure::Framing);
        }
    }
    if (Failed(s) && t.options->waitSilence) WaitSilence(*t.options, t.failure);
    return s;
}

// Several callers in flight: only on a link that can send without disturbing
// the answers on their way to the others.
bool CModbusTCPLayer::Pipelines(const LayerOptions &options)
{
    return options.maxOutstanding > 1 && m_ioDriver && m_ioDriver->CanPipeline();
}

HRESULT32 CModbusTCPLayer::SendOnly(ModbusTransaction &t, CBuffer &frame)
{
    return Pipelines(*t.options) ? m_ioDriver->SendWhole(frame) : CModbusLayer::SendOnly(t, frame);
}

// Called holding m_lock once, with the frame just built; the lock is let go
// while the answer is awaited, so that other callers build, send and parse
// theirs, and taken again for this one's parse; what the answer is checked
// against stays in t. No wait for silence follows a bad answer: it would
// read the answers of the others.
HRESULT32 CModbusTCPLayer::Exchange(ModbusTransaction &t, CBuffer &frame, CBuffer &receive)
{
    if (!Pipelines(*t.options)) return CModbusLayer::Exchange(t, frame, receive);
    const LayerOptions *options = t.options.get();
    receive.Clear();
    if (frame.GetErrorFlag() || frame.GetSize() < kHeaderSize) return E_OUTOFMEMORY;
    Waiter me;
    me.id = uint16_t(frame[0] * 256 + frame[1]);

    // Others' transactions take the lock meanwhile, each with its own record.
    m_transaction = nullptr;
    m_lock.unlock();
    HRESULT32 s = S_OK;
    ModbusFailure failure = ModbusFailure::None;
    bool others = false;
    uint64_t answered = 0;
    {
        std::unique_lock<std::mutex> lock(m_waitMutex);
        const uint32_t timeoutMs = options->timeoutMs;
        const uint32_t most = options->maxOutstanding;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        if (!m_waitCond.wait_until(lock, until, [this, most] { return m_inFlight < most; })) {
            Log(logDriver, u"IOReceiveBuffer: transaction %04Xh not sent, %u others still in flight after %u ms",
                unsigned(me.id), unsigned(m_inFlight), unsigned(timeoutMs));
            s = E_FAIL;
            failure = ModbusFailure::TimeOut;
        } else {
            ++m_inFlight;
            others = !m_waiters.empty();
            answered = m_answered;
            m_waiters.push_back(&me);
        }
    }
    if (Succeeded(s)) {
        s = m_ioDriver->SendWhole(frame);
        std::unique_lock<std::mutex> lock(m_waitMutex);
        if (Failed(s)) {
            m_waiters.erase(std::remove(m_waiters.begin(), m_waiters.end(), &me), m_waiters.end());
            failure = ModbusFailure::Connection;
        } else {
            lock.unlock();
            s = AwaitAnswer(me, others, answered, *options);
            lock.lock();
            // An answer that never came is a time-out; an ended connection fails its callers.
            if (Failed(s)) failure = me.done ? ModbusFailure::Connection : ModbusFailure::TimeOut;
        }
        --m_inFlight;
        m_waitCond.notify_all();
    }
    m_lock.lock();
    m_transaction = &t;
    if (Failed(s)) return t.Fail(failure, s);
    s = ParseAnswer(t, me.answer, receive);
    return Failed(s) ? s : ValidateResponse(t, receive);
}

// Waits for this caller's answer until its own deadline, reading answers for
// every caller while no other does. A time-out while other requests were in
// flight, or were answered meanwhile, hints at a slave that takes one at a time.
HRESULT32 CModbusTCPLayer::AwaitAnswer(Waiter &me, bool othersInFlight, uint64_t answeredBefore,
                                       const LayerOptions &options)
{
    const uint32_t timeoutMs = options.timeoutMs;
    const int64_t deadline = NowNs() + int64_t(timeoutMs) * 1000000;
    std::unique_lock<std::mutex> lock(m_waitMutex);
    while (!me.done) {
        if (NowNs() >= deadline) break;
        if (!m_reading) {
            ReadOneAnswer(me, deadline, timeoutMs, lock);
            continue;
        }
        m_waitCond.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline)));
    }
    if (me.done) return me.status;
    m_waiters.erase(std::remove(m_waiters.begin(), m_waiters.end(), &me), m_waiters.end());
    if (othersInFlight || m_answered != answeredBefore)
        Log(logDriver,
            u"IOReceiveBuffer: no answer to transaction %04Xh within %u ms; the slave may not accept several requests "
            u"at once (VarnelModbus.MaxOutstanding = %u)",
            unsigned(me.id), unsigned(timeoutMs), unsigned(options.maxOutstanding));
    else
        Log(logDriver, u"IOReceiveBuffer: no answer to transaction %04Xh within %u ms", unsigned(me.id),
            unsigned(timeoutMs));
    return E_FAIL;
}

void CModbusTCPLayer::ReadOneAnswer(Waiter &me, int64_t deadlineNs, uint32_t timeoutMs,
                                    std::unique_lock<std::mutex> &lock)
{
    m_reading = true;
    lock.unlock();
    CBuffer answer;
    HRESULT32 s = m_ioDriver->ReceiveFollowing(answer, kHeaderSize, MsLeft(deadlineNs));
    unsigned length = 0;
    if (s == S_OK) {
        length = answer[4] * 256u + answer[5];
        if (answer[2] || answer[3] || length < 2 || length > kMaxAnswerLength) {
            // The stream cannot be followed past a header that is none.
            Log(logDriver, u"IOReceiveBuffer error: inconsistent Header or wrong transaction!");
            m_ioDriver->DropConnection();
            s = E_FAIL;
        } else {
            s = m_ioDriver->ReceiveFollowing(answer, length, timeoutMs);
            if (s == IO_S_NOTHING) {
                Log(logDriver, u"IOReceiveBuffer error: the answer of transaction %04Xh stops after its header!",
                    unsigned(answer[0] * 256u + answer[1]));
                m_ioDriver->DropConnection();
                s = E_FAIL;
            }
        }
    }
    lock.lock();
    m_reading = false;
    if (Failed(s)) {
        // The connection ended: no answer in flight will come.
        for (Waiter *w : m_waiters) {
            w->status = s;
            w->done = true;
        }
        m_waiters.clear();
    } else if (s == S_OK) {
        uint16_t id = uint16_t(answer[0] * 256 + answer[1]);
        auto it = std::find_if(m_waiters.begin(), m_waiters.end(), [id](const Waiter *w) { return w->id == id; });
        if (it != m_waiters.end()) {
            (*it)->answer = answer;
            (*it)->done = true;
            m_waiters.erase(it);
            ++m_answered;
        } else {
            LogStray(SentBefore(id, m_lastBuilt.load()) || id == m_lastBuilt.load() ? Stray::Late : Stray::Unknown, id,
                     length, me.id);
        }
    }
    m_waitCond.notify_all();
}

// The answer's header was matched to its request already; the PDU is read
// from its bytes as it would be from the link.
HRESULT32 CModbusTCPLayer::ParseAnswer(ModbusTransaction &t, const CBuffer &answer, CBuffer &receive)
{
    m_source = &answer;
    m_sourceAt = kHeaderSize;
    CBuffer frame;
    HRESULT32 s = ReceivePDU(receive, frame, false);
    unsigned length = answer[4] * 256u + answer[5];
    if (Succeeded(s) && length != frame.GetSize()) {
        Log(logDriver, u"ERROR: invalid size on Modbus TCP header(size=%u/received=%u)!", length,
            unsigned(frame.GetSize()));
        s = t.Fail(ModbusFailure::Framing);
    }
    m_source = nullptr;
    return s;
}
