/*
 * Carries out Modbus transactions over an IO driver, one at a time under the layer lock. Read and
 * Write fill a ModbusTransaction that holds the options, the PDU sent and the failure, and pass it
 * through each step: BuildFrame, Exchange, and back from the link through AnswerHandler into
 * Receive. Receive alternates between decoding and reading until the answer is complete or bad,
 * Conclude copies the result out, and ValidateResponse then compares it with the request.
 * m_transaction points to the record meanwhile, so that IOReceiveBuffer finds it. After a failure
 * the line can be read until it is silent, to keep late bytes out of the next answer.
 */
#include "ModbusLayer.h"

#include <algorithm>

#include "ModbusFunctionObjects.h"
#include "TraceCall.h"

namespace {

// Bounds the bytes dropped in one wait, so that a line that never falls silent cannot hold the
// layer for ever.
constexpr int kSilenceLimit = 502;

// The drain of a late answer after a time-out on a serial line: the first
// byte is waited for a whole time-out, or this long for a slave after which
// nothing came kQuietTimeOuts time-outs in a row; once bytes come, the drain
// ends after kLateAnswerGapMs without one.
constexpr uint32_t kShortDrainMs = 20;
constexpr uint32_t kQuietTimeOuts = 2;
constexpr uint32_t kLateAnswerGapMs = 20;

} // namespace

CModbusLayer::CModbusLayer(IODriver *ioDriver, int32_t olderAddressing) : m_ioDriver(ioDriver)
{
    // Goes through SetOptions so that m_options points to a value from construction on; Options
    // and its callers do not test for null.
    LayerOptions options;
    options.olderAddressing = olderAddressing;
    SetOptions(options);
}

CModbusLayer::~CModbusLayer() = default;

// Each value stays until the layer goes: the pointer needs no reference of its own.
std::shared_ptr<const LayerOptions> CModbusLayer::Options() const
{
    // The aliasing constructor with an empty owner gives a pointer without a reference count. It
    // costs no counting, but it does not keep the value alive, so it must not be used after the
    // layer is destroyed.
    return std::shared_ptr<const LayerOptions>(std::shared_ptr<const void>(),
                                               m_options.load(std::memory_order_acquire));
}

void CModbusLayer::SetOptions(const LayerOptions &options)
{
    // Serialises the writers only; Options reads without the lock. The pointer changes here under
    // the mutex, so the relaxed load is enough.
    std::lock_guard<std::mutex> lock(m_optionsMutex);
    const LayerOptions *current = m_options.load(std::memory_order_relaxed);
    if (current && *current == options) return;
    // The same values set again (as every parameter change does for the options it leaves) keep the value in force.
    for (const auto &kept : m_kept)
        if (*kept == options) {
            m_options.store(kept.get(), std::memory_order_release);
            return;
        }
    // The value is complete before its pointer is released, so a concurrent Options sees all of
    // it. Older values stay in m_kept for transactions still using them, and the list grows only
    // by values it does not hold yet.
    auto value = std::make_unique<const LayerOptions>(options);
    m_options.store(value.get(), std::memory_order_release);
    m_kept.push_back(std::move(value));
}

// As sgets, through the link's reader of the answer while there is one.
HRESULT32 CModbusLayer::ReadLink(ModbusTransaction &t, CBuffer &data, uint32_t count, uint32_t most)
{
    // Without a reader, or with a count of 0, the driver does the read; it gets count alone, and
    // most is not used.
    if (!t.reader || !count) return m_ioDriver->ReceiveOn(t.link, data, int32_t(count), nullptr);
    uint8_t *space = nullptr;
    // A most of 0 also comes this way: exactly count bytes are read.
    if (most <= count) {
        HRESULT32 s = data.GrowAlloc(count, &space);
        return Failed(s) ? s : t.reader->ReadAnswer(space, count);
    }
    HRESULT32 s = data.GrowAlloc(most, &space);
    if (Failed(s)) return s;
    uint32_t got = 0;
    s = t.reader->ReadAnswerUpTo(space, count, most, &got);
    // The buffer was grown by most and is cut back by what did not come: with most 10 and got 7,
    // three bytes go. The min keeps the subtraction from wrapping, and the cut is made after a
    // failed read too.
    data.Truncate(data.GetSize() - (most - std::min(got, most)));
    return s;
}

// The reader of one transaction's answer, handed to the link with its exchange.
class CModbusLayer::AnswerHandler final : public IIOAnswerHandler {
public:
    AnswerHandler(CModbusLayer &layer, ModbusTransaction &t) : m_layer(layer), m_t(t) {}
    HRESULT32 OnAnswer(CBuffer *receive, CBuffer *sent, IIOAnswerReader *reader) override
    {
        if (!receive) return E_POINTER;
        // The reader is lent for this call only. Putting the former one back, not null, keeps an
        // enclosing call's reader usable.
        IIOAnswerReader *outer = m_t.reader;
        m_t.reader = reader;
        const HRESULT32 s = m_layer.Receive(m_t, *receive, sent);
        m_t.reader = outer;
        return s;
    }

private:
    CModbusLayer &m_layer;
    ModbusTransaction &m_t;
};

// The slave address and the PDU as plain bytes, the PDU kept as sent, then
// the framing's encoding of both. A read has no data.
HRESULT32 CModbusLayer::BuildFrame(ModbusTransaction &t, const CBuffer *data, CBuffer &frame)
{
    const ModbusRequest &request = t.request;
    // A write gets 0, so the echo in its answer is never reversed by ApplyFrameOrder.
    t.frameOrder = data ? 0 : int32_t(request.dwFrameOrder);
    t.byCpu = request.wSlaveAddress;
    CBuffer body;
    uint8_t address[3];
    // EncodeAddress returns how many of the three bytes it used, so body starts with an address of
    // varying length.
    HRESULT32 s = body.Append(address, EncodeAddress(request.wSlaveAddress, t.options->cmsAddressing, address));
    if (Failed(s)) return s;
    const CModbusFunction *function = FunctionFor(request.dwFunction);
    if (!function) return E_UNEXPECTED;
    // Marks where the PDU begins behind the address. sentPdu must start at the function code,
    // because ValidateResponse and each CheckResponse count their offsets from there.
    const size_t start = body.GetSize();
    s = function->PutRequest(request, body);
    // For 65/1 and 65/2, whose rows have no data field, the data handed in is left out of the
    // frame.
    if (Succeeded(s) && data && HasDataField(request.dwFunction)) s = body.Append(data->Data(), data->GetSize());
    if (Failed(s)) return s;
    t.sentPdu.Clear();
    s = t.sentPdu.Append(body.Data() + start, body.GetSize() - start);
    return Failed(s) ? s : EncodeFrame(t, body, frame);
}

HRESULT32 CModbusLayer::BuildReadFrame(ModbusTransaction &t, CBuffer &frame) { return BuildFrame(t, nullptr, frame); }

HRESULT32 CModbusLayer::BuildWriteFrame(ModbusTransaction &t, const CBuffer &data, CBuffer &frame)
{
    return BuildFrame(t, &data, frame);
}

void CModbusLayer::DiscardStale(const LayerOptions &options)
{
    // Has to run before the request is sent, or it could drop the answer itself. A discard that
    // fails does not stop the request.
    if (!options.discardStale) return;
    uint32_t dropped = 0;
    if (Succeeded(m_ioDriver->DiscardReceived(&dropped)) && dropped)
        Log(logDriver, u"discarded %u stale bytes before the request", unsigned(dropped));
}

// Sends the frame, receives the answer through the framing and checks it.
HRESULT32 CModbusLayer::Exchange(ModbusTransaction &t, CBuffer &frame, CBuffer &receive)
{
    DiscardStale(*t.options);
    // The link goes with the exchange: its reads of the answer need no other trip to the IO driver.
    const RequestContext *c = t.request.context;
    // Declared outside the condition because link may refer to it until the exchange is over. It
    // stays unused when the request's context brings a link.
    IODriver::LinkRef own;
    if (!c || !c->link.Link()) m_ioDriver->AcquireLink(own);
    const IODriver::LinkRef &link = c && c->link.Link() ? c->link : own;
    AnswerHandler handler(*this, t);
    // Valid for the length of the exchange only; the reads made from Receive use it.
    t.link = link.Link();
    HRESULT32 s = m_ioDriver->SendReceive(link, frame, receive, &handler, &t.exchangeNs);
    t.link = nullptr;
    // The driver's status is passed on as it is, beside the kind of failure.
    if (Failed(s)) return t.Fail(ModbusFailure::Connection, s);
    s = ValidateResponse(t, receive);
    // An answer that decoded well did not go through AfterFailure, so a mismatch found only now
    // waits for silence here. t.link is cleared by then, hence the null link.
    if (Failed(s) && t.options->waitSilence) WaitSilence(*t.options, t.failure, nullptr);
    return s;
}

HRESULT32 CModbusLayer::SendOnly(ModbusTransaction &t, CBuffer &frame)
{
    DiscardStale(*t.options);
    return m_ioDriver->Send(frame);
}

// Hands why the transaction failed to the drvIO call it serves.
void CModbusLayer::Finish(ModbusTransaction &t, HRESULT32 status)
{
    t.status = status;
    // A failure without a kind, such as an unknown function in BuildFrame, is kept in the status
    // and not reported further.
    if (!Failed(status) || t.failure == ModbusFailure::None) return;
    CallFailureInfo info{t.failure, t.failure == ModbusFailure::Exception ? t.exceptionCode : uint8_t(0)};
    // A slave whose answer was skipped while waiting takes precedence; 0 there means none was, and
    // then the address in the answer itself is reported.
    if (t.failure == ModbusFailure::WrongSlave) info.slave = t.ignoredSlave ? t.ignoredSlave : t.receivedSlave;
    info.silent = t.failure == ModbusFailure::TimeOut && t.silent;
    NoteCallFailure(info);
}

// The record of a transaction that takes the layer lock: the options in
// force then, read once, and the request as it goes on the wire.
class CModbusLayer::TransactionScope {
public:
    TransactionScope(CModbusLayer &layer, ModbusTransaction &t, const ModbusRequest &request) : m_layer(layer)
    {
        const RequestContext *c = request.context;
        // Options brought by the request's context win over the layer's. They are held in the
        // record, so a SetOptions during the transaction does not change its rules halfway.
        t.options = c && c->options ? c->options : layer.Options();
        t.request = request;
        // Works on the copy, so the caller's request keeps its address: 40 goes on the wire as 39.
        if (t.options->olderAddressing) t.request.startAddress -= 1;
        // The layer lock must be held, as there is one such pointer for the whole layer.
        layer.m_transaction = &t;
    }
    ~TransactionScope() { m_layer.m_transaction = nullptr; }
    TransactionScope(const TransactionScope &) = delete;
    TransactionScope &operator=(const TransactionScope &) = delete;

private:
    CModbusLayer &m_layer;
};

ModbusTransaction CModbusLayer::Read(const ModbusRequest &request, CBuffer &receive)
{
    ModbusTransaction t(nullptr);
    if (!m_ioDriver) {
        t.status = E_UNEXPECTED;
        return t;
    }
    CSingleLock lock(m_lock);
    // Declared after the lock and so destroyed before it: m_transaction is null again when the
    // next transaction gets in.
    TransactionScope scope(*this, t, request);
    CBuffer frame;
    HRESULT32 s = BuildReadFrame(t, frame);
    if (Succeeded(s)) s = Exchange(t, frame, receive);
    Finish(t, s);
    return t;
}

ModbusTransaction CModbusLayer::Write(const ModbusRequest &request, const CBuffer &data)
{
    ModbusTransaction t(nullptr);
    if (!m_ioDriver) {
        t.status = E_UNEXPECTED;
        return t;
    }
    CSingleLock lock(m_lock);
    TransactionScope scope(*this, t, request);
    CBuffer frame;
    HRESULT32 s = BuildWriteFrame(t, data, frame);
    // Address 0 is the broadcast, which no slave answers, so the write is done once the frame is
    // sent.
    if (Succeeded(s) && t.request.wSlaveAddress == 0) {
        if (t.request.dwFunction == MB_WRITE_FILE_RECORD) {
            Log(logDriver, u"Error: broadcast is not supported to write function %u!", unsigned(MB_WRITE_FILE_RECORD));
            t.status = E_FAIL;
            return t;
        }
        s = SendOnly(t, frame);
        if (Failed(s)) t.Fail(ModbusFailure::Connection, s);
    } else if (Succeeded(s)) {
        // The echo is needed for the check only and does not reach the caller.
        CBuffer receive;
        s = Exchange(t, frame, receive);
    }
    Finish(t, s);
    return t;
}

HRESULT32 CModbusLayer::ReadTransaction(const ModbusRequest &request, CBuffer &receive, ModbusFailure *failure)
{
    ModbusTransaction t = Read(request, receive);
    // The pointer may be null. Otherwise it is written on success too, so the caller need not
    // clear it first.
    if (failure) *failure = t.failure;
    return t.status;
}

HRESULT32 CModbusLayer::WriteTransaction(const ModbusRequest &request, const CBuffer &data, ModbusFailure *failure)
{
    ModbusTransaction t = Write(request, data);
    if (failure) *failure = t.failure;
    return t.status;
}

DecodeContext CModbusLayer::ContextFor(const ModbusTransaction &t, const CBuffer *sent) const
{
    DecodeContext context;
    context.slave = t.byCpu;
    context.cms = t.options->cmsAddressing != 0;
    context.checksum = m_useChecksum != 0;
    context.checkChecksum = m_checkChecksum != 0;
    // A view of the caller's buffer and not a copy: sent must outlive the context. It covers the
    // whole frame sent, and stays empty without one.
    if (sent) context.sentHeader = Bytes8(sent->Data(), sent->GetSize());
    return context;
}

HRESULT32 CModbusLayer::IOReceiveBuffer(CBuffer *receive, CBuffer *sent)
{
    if (!m_ioDriver) return E_UNEXPECTED;
    if (!receive) return E_POINTER;
    // A link of this library's that calls back its host: its reader on this thread.
    IIOAnswerReader *reader = IOAnswerReaderFor(m_ioDriver);
    // Joins the transaction under way, so that the address expected, the options and any failure
    // belong to the same record.
    if (ModbusTransaction *t = m_transaction) {
        IIOAnswerReader *outer = t->reader;
        t->reader = reader;
        const HRESULT32 s = Receive(*t, *receive, sent);
        t->reader = outer;
        return s;
    }
    // Called back outside a transaction of this layer: one of its own, with the options in force.
    ModbusTransaction own(Options());
    own.reader = reader;
    // A call back made while this Receive runs finds the same record and does not start another.
    m_transaction = &own;
    HRESULT32 s = Receive(own, *receive, sent);
    m_transaction = nullptr;
    return s;
}

HRESULT32 CModbusLayer::ReadAnswer(ModbusTransaction &t, CBuffer &data, uint32_t count, uint32_t most)
{
    // Without an end time the read takes the ordinary way. With one, the time left is worked out
    // afresh for each read, so several short reads cannot stretch the wait.
    if (!t.readsEndNs) return ReadLink(t, data, count, most);
    const int64_t left = t.readsEndNs - IOSteadyNs();
    if (left <= 0) return E_FAIL;
    // Rounded up so that a remainder does not become a wait of 0: 1 ns gives 1 ms, and 1500000 ns
    // give 2 ms.
    const uint32_t ms = uint32_t((left + 999999) / 1000000);
    return m_ioDriver->ReceiveOn(t.link, data, int32_t(count), &ms);
}

HRESULT32 CModbusLayer::Receive(ModbusTransaction &t, CBuffer &receive, const CBuffer *sent)
{
    const DecodeContext context = ContextFor(t, sent);
    // wire collects the answer over all reads and is decoded from its start each time. A decode's
    // data can point into either buffer, so both must live, unchanged, until Conclude has copied
    // it.
    CBuffer wire, binary;
    uint16_t foreignLogged = 0;
    bool bytesCame = false, timedOut = false;
    for (;;) {
        const Decoded d = Decode(Bytes8(wire.Data(), wire.GetSize()), context, binary);
        // Each decode counts the skipped answers anew from the start of wire; comparing with the
        // count logged so far keeps one answer from being logged at every pass.
        if (d.foreignAnswers > foreignLogged) {
            foreignLogged = d.foreignAnswers;
            t.ignoredSlave = d.foreignSlave;
            Log(logDriver, u"IOReceiveBuffer: answer of slave %u ignored (%u bytes), waiting for slave %u",
                unsigned(d.foreignSlave), unsigned(d.foreignLength), unsigned(t.byCpu));
        }
        HRESULT32 s = S_OK;
        switch (d.kind) {
        case Decoded::NeedMore: {
            // Taken before the read: ReadLink enlarges the buffer before the bytes arrive, so the
            // size after a failure does not tell whether any came.
            const size_t had = wire.GetSize();
            // A need of 0 is read as 1, so each pass either adds a byte or fails; otherwise the
            // loop could spin on the same bytes.
            s = ReadAnswer(t, wire, d.need ? d.need : 1, d.most);
            if (Succeeded(s)) continue;
            if (t.readsEndNs)
                Log(logDriver,
                    u"IOReceiveBuffer: no answer to transaction %04Xh within %u ms of an answer of another "
                    u"transaction",
                    unsigned(t.transactionId), unsigned(t.graceMs));
            // Another slave's answer came instead of the own one.
            t.Fail(t.ignoredSlave ? ModbusFailure::WrongSlave : ModbusFailure::TimeOut, s);
            timedOut = true;
            bytesCame = bytesCame || had != 0;
            // The read that timed out was the answer's first.
            t.silent = !bytesCame;
            // Nothing of the frame itself has come. A serial line is still drained of a late
            // answer, while other links go to TimedOutBeforeFrame and do not wait for silence. A
            // time-out inside the frame goes on to AfterFailure below.
            if (!d.inFrame) {
                if (OnSerialLine(*t.options))
                    AfterFailure(t, true, bytesCame);
                else
                    TimedOutBeforeFrame(t);
                return s;
            }
            break;
        }
        case Decoded::Stray:
            // When the stray is dropped the loop goes on with an empty buffer, so the next decode
            // starts at a new header. Something did come, so a later time-out does not count as
            // silent.
            s = DropStray(t, d, sent);
            if (Failed(s)) return s;
            bytesCame = true;
            wire.Clear();
            continue;
        case Decoded::Complete:
        case Decoded::Bad:
            // Even a bad answer shows that the slave speaks, so its run of quiet time-outs ends.
            // The test for empty saves the look-up in the usual case.
            if (!m_quietTimeOuts.empty()) m_quietTimeOuts.erase(t.byCpu);
            s = Conclude(t, d, receive);
            bytesCame = true;
            break;
        }
        if (Failed(s)) AfterFailure(t, timedOut, bytesCame);
        return s;
    }
}

void CModbusLayer::AfterFailure(ModbusTransaction &t, bool timedOut, bool bytesCame)
{
    const LayerOptions &options = *t.options;
    if (!options.waitSilence) return;
    // Only a time-out on a serial line is drained with waits chosen per slave; other failures wait
    // for plain silence.
    if (!timedOut || !OnSerialLine(options)) {
        WaitSilence(options, t.failure, t.link);
        return;
    }
    const bool drained = DrainLateAnswer(t);
    // Bytes of the answer or of the drain both end the run of quiet time-outs. The size limit of
    // 65536 entries keeps the map from growing without bound, and a new entry starts at 0 before
    // it is counted up.
    if (bytesCame || drained)
        m_quietTimeOuts.erase(t.byCpu);
    else if (m_quietTimeOuts.size() < 0x10000)
        ++m_quietTimeOuts[t.byCpu];
}

// The exchange's deadline has passed: each read waits with a time-out of its own.
bool CModbusLayer::DrainLateAnswer(ModbusTransaction &t)
{
    const LayerOptions &options = *t.options;
    auto quiet = m_quietTimeOuts.find(t.byCpu);
    uint32_t wait = options.timeoutMs;
    // With a time-out of 1000 ms, a slave that stays silent costs a drain of 1000 ms after its
    // first and its second time-out, and 20 ms from the third on, until something comes from it.
    if (quiet != m_quietTimeOuts.end() && quiet->second >= kQuietTimeOuts) wait = std::min(wait, kShortDrainMs);
    CBuffer scratch;
    int bytes = 0;
    // One byte per read, so that each byte starts a new gap. A failed read means silence and ends
    // the loop early; the limit is reached only when no read failed.
    for (; bytes < kSilenceLimit; ++bytes) {
        scratch.Clear();
        if (Failed(m_ioDriver->ReceiveOn(t.link, scratch, 1, &wait))) break;
        wait = kLateAnswerGapMs;
    }
    if (bytes == kSilenceLimit)
        Log(logDriver, u"WaitSilence: limit of %i bytes reached without finding silence!", kSilenceLimit);
    else if (bytes)
        Log(logDriver, u"WaitSilence: %i bytes that came after the time-out dropped", bytes);
    return bytes != 0;
}

HRESULT32 CModbusLayer::Conclude(ModbusTransaction &t, const Decoded &d, CBuffer &receive)
{
    // Set for bad answers too, and before the append can fail; ValidateResponse and Finish read
    // these fields later.
    t.receivedSlave = d.slave;
    t.receivedFunction = d.function;
    t.exception = d.exception;
    t.exceptionCode = d.exceptionCode;
    // Data of a bad answer is copied as well, so the caller has what was received even when a
    // check after it failed.
    if (d.hasData && !d.data.empty()) {
        HRESULT32 a = receive.Append(d.data.data(), d.data.size());
        if (Failed(a)) return a;
        // The reversal covers the whole buffer, not just the bytes appended here, so receive has
        // to be empty when the transaction starts.
        if (d.pduRead) ApplyFrameOrder(t, receive);
    }
    // A warning is written for a complete answer too and does not change its success.
    WriteLine(d.warning);
    if (d.kind == Decoded::Complete) return S_OK;
    WriteLine(d.problem);
    return t.Fail(d.problem.failure);
}

void CModbusLayer::TimedOutBeforeFrame(ModbusTransaction &) {}

HRESULT32 CModbusLayer::DropStray(ModbusTransaction &t, const Decoded &, const CBuffer *)
{
    // A stray answer counts as a framing fault here, and Receive ends with it.
    return t.Fail(ModbusFailure::Framing);
}

void CModbusLayer::ApplyFrameOrder(const ModbusTransaction &t, CBuffer &receive)
{
    size_t n = receive.GetSize();
    // The test for 0 also protects n - 1 below from wrapping.
    if (!t.frameOrder || n == 0) return;
    uint8_t *p = receive.Data();
    // Reverses all bytes and not each register by itself: 01 02 03 04 becomes 04 03 02 01. The
    // middle byte of an odd length stays in place.
    for (size_t i = 0, j = n - 1; i < j; i++, j--) {
        uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

HRESULT32 CModbusLayer::ValidateResponse(ModbusTransaction &t, CBuffer &receive)
{
    // Collects a wrong slave or function without returning, so that the status receiver is still
    // told of the answer and the data is still checked.
    HRESULT32 r = S_OK;
    if (t.receivedSlave != t.byCpu) {
        Log(logDriver, u"IOReceiveBuffer error: packet received from wrong byCpu (expected=%02Xh, received=%02X)!",
            unsigned(t.byCpu), unsigned(t.receivedSlave));
        r = t.Fail(ModbusFailure::WrongSlave);
    }
    uint32_t expected = ByteAt(t.sentPdu, 0) & 0x7Fu;
    // A request 65/3 is answered under the internal code 63, which is 3 + 60. An exception answer
    // is compared with 65 itself.
    if (expected == MB_FUNC65 && !t.exception) expected = ByteAt(t.sentPdu, 1) + 60u;
    if (t.receivedFunction != (expected & 0xFF)) {
        Log(logDriver, u"ERROR: expected function %u, received function %u!", expected, unsigned(t.receivedFunction));
        r = t.Fail(ModbusFailure::WrongFunction);
    }
    // The exchange's own clock reading: no second one per request.
    t.answerTime = t.exchangeNs ? IOWallTimeAt(t.exchangeNs) : IOExchangeTime();
    const RequestContext *c = t.request.context;
    const bool noted = c && c->hasStatus;
    // Marked for exception answers as well as normal ones, whether or not a status receiver is
    // set.
    if (noted) c->statusNoted = true;
    // An exception returns before CheckResponse, as it has no data field to compare with the
    // request.
    if (t.exception) {
        if (m_statusReceiver && noted)
            m_statusReceiver->OnException(*c, t.receivedSlave, expected, t.exceptionCode, 1, t.answerTime);
        else if (m_statusReceiver)
            m_statusReceiver->OnException(t.receivedSlave, expected, t.exceptionCode, 1, t.answerTime);
        return t.Fail(ModbusFailure::Exception);
    }
    if (m_statusReceiver && noted)
        m_statusReceiver->OnResponse(*c, t.receivedSlave, t.answerTime);
    else if (m_statusReceiver)
        m_statusReceiver->OnResponse(t.receivedSlave, t.answerTime);
    const CModbusFunction *function = FunctionFor(t.receivedFunction);
    if (!function) {
        Log(logDriver, u"ValidateResponse ERROR: function not supported (func = %02Xh)", unsigned(t.receivedFunction));
        return t.Fail(ModbusFailure::WrongFunction, E_UNEXPECTED);
    }
    const Problem problem = function->CheckResponse(Bytes8(receive.Data(), receive.GetSize()), t.sentPdu);
    // With sound data the result is still r, which may hold a mismatch found above.
    if (!problem.Found()) return r;
    WriteLine(problem);
    return t.Fail(problem.failure);
}

// For use outside a transaction: the options in force now, no failure to allow for and no link of
// an exchange.
HRESULT32 CModbusLayer::WaitSilence() { return WaitSilence(*Options(), ModbusFailure::None, nullptr); }

HRESULT32 CModbusLayer::WaitSilence(const LayerOptions &options, ModbusFailure failure, IIOInterface *link)
{
    if (!m_ioDriver) return E_UNEXPECTED;
    CBuffer scratch;
    uint32_t period = options.silencePeriodMs;
    // After a time-out the exchange's deadline has passed and its reads end at
    // once; on a network link, where a late answer would then meet the next
    // request, each read waits a whole time-out of its own.
    if (!period && options.discardStale && failure == ModbusFailure::TimeOut) period = options.timeoutMs;
    for (int i = 0; i < kSilenceLimit; i++) {
        scratch.Clear();
        // A failed read is the silence waited for, and its status is returned; S_OK means the
        // limit was reached first. Exchange and AfterFailure do not use the result. With a period
        // of 0 no time-out is passed along.
        HRESULT32 s = m_ioDriver->ReceiveOn(link, scratch, 1, period ? &period : nullptr);
        if (Failed(s)) return s;
    }
    Log(logDriver, u"WaitSilence: limit of %i bytes reached without finding silence!", kSilenceLimit);
    return S_OK;
}
