#include "ModbusLayer.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr size_t kHeaderSize = TcpCodec::kHeaderSize;
constexpr unsigned kMaxAnswerLength = TcpCodec::kMaxAnswerLength;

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
    return TcpCodec::Encode(TransactionId++, addressAndPdu, frame);
}

// Past the header of the request's own answer, the requests before it are answered.
Decoded CModbusTCPLayer::Decode(Bytes8 wire, const DecodeContext &context, CBuffer &)
{
    Decoded d = TcpCodec::Decode(wire, context);
    if (d.inFrame) m_open = 0;
    return d;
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
// answer share it).
HRESULT32 CModbusTCPLayer::DropStray(ModbusTransaction &t, const Decoded &stray, const CBuffer *sent)
{
    const uint16_t current = uint16_t((*sent)[0] * 256 + (*sent)[1]);
    const Stray kind = SentBefore(stray.strayId, current) ? Stray::Late : Stray::Unknown;
    // Answers come in order: the requests before a late one will get none,
    // and the own answer follows the late ones.
    const uint16_t back = uint16_t(current - stray.strayId);
    const bool unanswered = kind == Stray::Late && back < m_open;
    if (unanswered) m_open = back;
    LogStray(kind, stray.strayId, stray.strayLength, current);
    CBuffer dropped;
    HRESULT32 s = ReadAnswer(t, dropped, stray.strayLength);
    if (Failed(s)) return t.Fail(ModbusFailure::TimeOut, s);
    // An answer of no request, or of one answered already: a slave that got
    // the identifier wrong gives no other answer, and one that sent it besides
    // its own sends that one at once. The slave's answer time is this one's,
    // from the exchange's own reading; only such an answer reads the clock.
    if (!unanswered && t.reader && !t.readsEndNs) {
        const int64_t now = IOSteadyNs();
        const int64_t grace = std::max(kGraceMinNs, kGraceAnswerTimes * (now - t.reader->SentAtNs()));
        t.readsEndNs = std::min(now + grace, t.reader->AnswerDeadlineNs());
        t.graceMs = t.readsEndNs > now ? uint32_t((t.readsEndNs - now + 999999) / 1000000) : 0;
        if (!t.readsEndNs) t.readsEndNs = 1;
    }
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
    uint64_t answered = 0, headers = 0;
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
            headers = m_headers;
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
            // No header of any answer came while this one was awaited.
            t.silent = Failed(s) && !me.done && m_headers == headers;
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
            WriteLine({ProblemLine::InconsistentHeader, ModbusFailure::Framing});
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
    const bool bytesCame = s == S_OK || answer.GetSize() != 0;
    lock.lock();
    m_reading = false;
    if (bytesCame) ++m_headers;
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

// The answer's header was matched to its request already; its bytes are all there are.
HRESULT32 CModbusTCPLayer::ParseAnswer(ModbusTransaction &t, const CBuffer &answer, CBuffer &receive)
{
    const Decoded d = TcpCodec::DecodeMatched(Bytes8(answer.Data(), answer.GetSize()), ContextFor(t, nullptr));
    if (d.kind != Decoded::NeedMore) return Conclude(t, d, receive);
    const Problem ends{ProblemLine::AnswerEnds, ModbusFailure::Framing, unsigned(answer.GetSize())};
    WriteLine(ends);
    return t.Fail(ends.failure);
}
