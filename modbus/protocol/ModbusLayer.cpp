#include "ModbusLayer.h"

#include "ModbusFunctionObjects.h"
#include "TraceCall.h"

namespace {

constexpr int kAddressTries = 500;
constexpr int kSilenceLimit = 502;

thread_local CModbusLayer *t_exchanging = nullptr;

class ExchangingScope {
public:
    explicit ExchangingScope(CModbusLayer *layer) : m_outer(t_exchanging) { t_exchanging = layer; }
    ~ExchangingScope() { t_exchanging = m_outer; }
    ExchangingScope(const ExchangingScope &) = delete;
    ExchangingScope &operator=(const ExchangingScope &) = delete;

private:
    CModbusLayer *m_outer;
};

} // namespace

CModbusLayer *CModbusLayer::ExchangingOnThisThread() { return t_exchanging; }

CModbusLayer::CModbusLayer(IODriver *ioDriver, int32_t olderAddressing) : m_ioDriver(ioDriver)
{
    LayerOptions options;
    options.olderAddressing = olderAddressing;
    m_options = std::make_shared<const LayerOptions>(options);
    for (const FunctionRow *row = FunctionRowsBegin(); row != FunctionRowsEnd(); ++row) {
        std::unique_ptr<CModbusFunction> function = MakeFunction(*row, this);
        if (!function) continue;
        m_functions[row->code] = function.get();
        m_functionObjects.push_back(std::move(function));
    }
}

CModbusLayer::~CModbusLayer()
{
    for (CModbusFunction *&function : m_functions) function = nullptr;
}

std::shared_ptr<const LayerOptions> CModbusLayer::Options() const
{
    std::lock_guard<std::mutex> lock(m_optionsMutex);
    return m_options;
}

void CModbusLayer::SetOptions(const LayerOptions &options)
{
    auto replacement = std::make_shared<const LayerOptions>(options);
    std::lock_guard<std::mutex> lock(m_optionsMutex);
    m_options.swap(replacement);
}

HRESULT32 CModbusLayer::Fail(ModbusFailure kind, HRESULT32 status)
{
    return m_transaction ? m_transaction->Fail(kind, status) : status;
}

HRESULT32 CModbusLayer::GetByte(uint8_t *out)
{
    if (m_source) {
        if (m_sourceAt >= m_source->GetSize()) {
            Log(logDriver, u"IOReceiveBuffer error: answer ends after %u bytes!", unsigned(m_source->GetSize()));
            return Fail(ModbusFailure::Framing);
        }
        *out = (*m_source)[m_sourceAt++];
        return S_OK;
    }
    if (m_reader) {
        HRESULT32 s = m_reader->ReadAnswer(out, 1);
        return Failed(s) ? Fail(ModbusFailure::TimeOut, s) : s;
    }
    if (!m_ioDriver) return E_UNEXPECTED;
    CBuffer one;
    HRESULT32 s = m_ioDriver->sgets(one, 1);
    if (Failed(s)) return Fail(ModbusFailure::TimeOut, s);
    *out = one[0];
    return s;
}

// As sgets, through the link's reader of the answer while there is one.
HRESULT32 CModbusLayer::ReadLink(CBuffer &data, uint32_t count)
{
    if (!m_reader || !count) return m_ioDriver->sgets(data, int32_t(count));
    uint8_t *space = nullptr;
    HRESULT32 s = data.GrowAlloc(count, &space);
    return Failed(s) ? s : m_reader->ReadAnswer(space, count);
}

HRESULT32 CModbusLayer::GetBytes(CBuffer &data, uint32_t count)
{
    if (m_source) {
        if (m_source->GetSize() - m_sourceAt < count) {
            Log(logDriver, u"IOReceiveBuffer error: answer ends after %u bytes!", unsigned(m_source->GetSize()));
            m_sourceAt = m_source->GetSize();
            return Fail(ModbusFailure::Framing);
        }
        HRESULT32 s = data.Append(m_source->Data() + m_sourceAt, count);
        m_sourceAt += count;
        return s;
    }
    if (!m_ioDriver) return E_UNEXPECTED;
    HRESULT32 s = count ? ReadLink(data, count) : S_OK;
    return Failed(s) ? Fail(ModbusFailure::TimeOut, s) : s;
}

CModbusFunction *CModbusLayer::FindFunction(uint32_t code)
{
    return code < kFunctionSlots ? m_functions[code] : nullptr;
}

HRESULT32 CModbusLayer::AppendAddress(uint16_t address, const LayerOptions &options, CBuffer &frame)
{
    HRESULT32 s = S_OK;
    if (address >= 255 && options.cmsAddressing) {
        s = frame.Append(0xFF);
        if (Succeeded(s)) s = frame.Append(uint8_t(address >> 8));
    }
    return Succeeded(s) ? frame.Append(uint8_t(address & 0xFF)) : s;
}

// The slave address and the PDU as plain bytes, the PDU kept as sent, then
// the framing's encoding of both. A read has no data.
HRESULT32 CModbusLayer::BuildFrame(ModbusTransaction &t, const CBuffer *data, CBuffer &frame)
{
    const ModbusRequest &request = t.request;
    t.frameOrder = data ? 0 : int32_t(request.dwFrameOrder);
    t.byCpu = request.wSlaveAddress;
    CBuffer body;
    HRESULT32 s = AppendAddress(request.wSlaveAddress, *t.options, body);
    if (Failed(s)) return s;
    CModbusFunction *function = FindFunction(request.dwFunction);
    if (!function) return E_UNEXPECTED;
    const size_t start = body.GetSize();
    s = function->PutRequest(request, body);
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
    if (!options.discardStale) return;
    uint32_t dropped = 0;
    if (Succeeded(m_ioDriver->DiscardReceived(&dropped)) && dropped)
        Log(logDriver, u"discarded %u stale bytes before the request", unsigned(dropped));
}

// Sends the frame, receives the answer through the framing and checks it.
HRESULT32 CModbusLayer::Exchange(ModbusTransaction &t, CBuffer &frame, CBuffer &receive)
{
    DiscardStale(*t.options);
    HRESULT32 s;
    {
        ExchangingScope exchanging(this);
        s = m_ioDriver->SendReceive(frame, receive);
    }
    if (Failed(s)) return t.Fail(ModbusFailure::Connection, s);
    s = ValidateResponse(t, receive);
    if (Failed(s) && t.options->waitSilence) WaitSilence(*t.options, t.failure);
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
    if (Failed(status) && t.failure != ModbusFailure::None)
        NoteCallFailure({t.failure, t.failure == ModbusFailure::Exception ? t.exceptionCode : uint8_t(0)});
}

// The record of a transaction that takes the layer lock: the options in
// force then, read once, and the request as it goes on the wire.
class CModbusLayer::TransactionScope {
public:
    TransactionScope(CModbusLayer &layer, ModbusTransaction &t, const ModbusRequest &request) : m_layer(layer)
    {
        t.options = layer.Options();
        t.request = request;
        if (t.options->olderAddressing) t.request.dwStartAddress -= 1;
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
    if (Succeeded(s) && t.request.wSlaveAddress == 0) {
        if (t.request.dwFunction == MB_WRITE_FILE_RECORD) {
            Log(logDriver, u"Error: broadcast is not supported to write function %u!", unsigned(MB_WRITE_FILE_RECORD));
            t.status = E_FAIL;
            return t;
        }
        s = SendOnly(t, frame);
        if (Failed(s)) t.Fail(ModbusFailure::Connection, s);
    } else if (Succeeded(s)) {
        CBuffer receive;
        s = Exchange(t, frame, receive);
    }
    Finish(t, s);
    return t;
}

HRESULT32 CModbusLayer::ReadTransaction(const ModbusRequest &request, CBuffer &receive, ModbusFailure *failure)
{
    ModbusTransaction t = Read(request, receive);
    if (failure) *failure = t.failure;
    return t.status;
}

HRESULT32 CModbusLayer::WriteTransaction(const ModbusRequest &request, const CBuffer &data, ModbusFailure *failure)
{
    ModbusTransaction t = Write(request, data);
    if (failure) *failure = t.failure;
    return t.status;
}

// The slave address, hunting for the one of the request if asked; three bytes with CMS addressing.
HRESULT32 CModbusLayer::ReceiveAddress(CBuffer &frame, bool hunting)
{
    ModbusTransaction &t = *m_transaction;
    uint16_t address = 0;
    for (int tries = 0;;) {
        uint8_t a;
        HRESULT32 s = GetByte(&a);
        if (Failed(s)) return s;
        address = a;
        if (a == 0xFF && t.options->cmsAddressing) {
            uint8_t high, low;
            s = GetByte(&high);
            if (Failed(s)) return s;
            s = GetByte(&low);
            if (Failed(s)) return s;
            address = uint16_t(high * 256 + low);
        }
        t.receivedSlave = address;
        if (!hunting || address == t.byCpu) break;
        if (++tries >= kAddressTries) {
            Log(logDriver, u"ERROR: slave address not received after %u retries - possibly receiving noise!",
                unsigned(kAddressTries - 1));
            return Fail(ModbusFailure::WrongSlave);
        }
    }
    return AppendAddress(address, *t.options, frame);
}

// The function code (65/n read as 60 + n) and, for an exception, its code.
HRESULT32 CModbusLayer::ReceiveFunction(CBuffer &frame, uint8_t *function)
{
    ModbusTransaction &t = *m_transaction;
    uint8_t &f = *function;
    HRESULT32 s = GetByte(&f);
    if (Failed(s)) return s;
    HRESULT32 a = frame.Append(f);
    if (Failed(a)) return a;
    if (f == MB_FUNC65) {
        uint8_t sub;
        s = GetByte(&sub);
        if (Failed(s)) return s;
        if (Failed(a = frame.Append(sub))) return a;
        f = uint8_t(sub + 60);
    }
    t.receivedFunction = f & 0x7F;
    if (f & 0x80) {
        t.exception = true;
        s = GetByte(&t.exceptionCode);
        if (Failed(s)) return s;
        if (Failed(a = frame.Append(t.exceptionCode))) return a;
    }
    return s;
}

HRESULT32 CModbusLayer::ReceivePDU(CBuffer &receive, CBuffer &frame, bool hunting)
{
    ModbusTransaction &t = *m_transaction;
    t.exception = false;
    HRESULT32 s = ReceiveAddress(frame, hunting);
    if (Failed(s)) return s;
    uint8_t f;
    s = ReceiveFunction(frame, &f);
    if (Failed(s) || t.exception) return s;
    CModbusFunction *function = FindFunction(f);
    if (!function) {
        Log(logDriver, u"IOReceiveBuffer ERROR: function not supported (func = %02Xh)", unsigned(t.receivedFunction));
        return t.Fail(ModbusFailure::WrongFunction);
    }
    s = function->GetPDUDataField(receive, frame);
    if (Succeeded(s)) ApplyFrameOrder(t, receive);
    return s;
}

void CModbusLayer::ApplyFrameOrder(const ModbusTransaction &t, CBuffer &receive)
{
    size_t n = receive.GetSize();
    if (!t.frameOrder || n == 0) return;
    uint8_t *p = receive.Data();
    for (size_t i = 0, j = n - 1; i < j; i++, j--) {
        uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

HRESULT32 CModbusLayer::ValidateResponse(ModbusTransaction &t, CBuffer &receive)
{
    HRESULT32 r = S_OK;
    if (t.receivedSlave != t.byCpu) {
        Log(logDriver, u"IOReceiveBuffer error: packet received from wrong byCpu (expected=%02Xh, received=%02X)!",
            unsigned(t.byCpu), unsigned(t.receivedSlave));
        r = t.Fail(ModbusFailure::WrongSlave);
    }
    uint32_t expected = ByteAt(t.sentPdu, 0) & 0x7Fu;
    if (expected == MB_FUNC65 && !t.exception) expected = ByteAt(t.sentPdu, 1) + 60u;
    if (t.receivedFunction != (expected & 0xFF)) {
        Log(logDriver, u"ERROR: expected function %u, received function %u!", expected, unsigned(t.receivedFunction));
        r = t.Fail(ModbusFailure::WrongFunction);
    }
    // The exchange's own clock reading: no second one per request.
    t.answerTime = IOExchangeTime();
    if (t.exception) {
        if (m_statusReceiver)
            m_statusReceiver->OnException(t.receivedSlave, expected, t.exceptionCode, 1, t.answerTime);
        return t.Fail(ModbusFailure::Exception);
    }
    if (m_statusReceiver) m_statusReceiver->OnResponse(t.receivedSlave, t.answerTime);
    CModbusFunction *function = FindFunction(t.receivedFunction);
    if (!function) {
        Log(logDriver, u"ValidateResponse ERROR: function not supported (func = %02Xh)", unsigned(t.receivedFunction));
        return t.Fail(ModbusFailure::WrongFunction, E_UNEXPECTED);
    }
    HRESULT32 c = function->CheckResponse(receive, t.sentPdu);
    return Failed(c) ? c : r;
}

HRESULT32 CModbusLayer::WaitSilence() { return WaitSilence(*Options(), ModbusFailure::None); }

HRESULT32 CModbusLayer::WaitSilence(const LayerOptions &options, ModbusFailure failure)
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
        HRESULT32 s = period ? m_ioDriver->sgetsWithin(scratch, 1, period) : m_ioDriver->sgets(scratch, 1);
        if (Failed(s)) return s;
    }
    Log(logDriver, u"WaitSilence: limit of %i bytes reached without finding silence!", kSilenceLimit);
    return S_OK;
}
