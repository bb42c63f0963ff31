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
    if (m_failure == ModbusFailure::None) m_failure = kind;
    return status;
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

HRESULT32 CModbusLayer::AppendAddress(uint16_t address, CBuffer &frame) const
{
    HRESULT32 s = S_OK;
    if (address >= 255 && m_current->cmsAddressing) {
        s = frame.Append(0xFF);
        if (Succeeded(s)) s = frame.Append(uint8_t(address >> 8));
    }
    return Succeeded(s) ? frame.Append(uint8_t(address & 0xFF)) : s;
}

HRESULT32 CModbusLayer::PutSlaveAddress(uint16_t address, CBuffer &frame)
{
    byCpu = address;
    return AppendAddress(address, frame);
}

// The slave address and the PDU as plain bytes, the PDU kept as sent, then
// the framing's encoding of both. A read has no data.
HRESULT32 CModbusLayer::BuildFrame(const ModbusRequest &request, const CBuffer *data, CBuffer &frame)
{
    m_frameOrder = data ? 0 : int32_t(request.dwFrameOrder);
    CBuffer body;
    HRESULT32 s = PutSlaveAddress(request.wSlaveAddress, body);
    if (Failed(s)) return s;
    CModbusFunction *function = FindFunction(request.dwFunction);
    if (!function) return E_UNEXPECTED;
    const size_t start = body.GetSize();
    s = function->PutRequest(request, body);
    if (Succeeded(s) && data && HasDataField(request.dwFunction)) s = body.Append(data->Data(), data->GetSize());
    if (Failed(s)) return s;
    m_sentPdu.Clear();
    s = m_sentPdu.Append(body.Data() + start, body.GetSize() - start);
    return Failed(s) ? s : EncodeFrame(body, frame);
}

HRESULT32 CModbusLayer::BuildReadFrame(const ModbusRequest &request, CBuffer &frame)
{
    return BuildFrame(request, nullptr, frame);
}

HRESULT32 CModbusLayer::BuildWriteFrame(const ModbusRequest &request, const CBuffer &data, CBuffer &frame)
{
    return BuildFrame(request, &data, frame);
}

void CModbusLayer::DiscardStale()
{
    if (!m_current->discardStale) return;
    uint32_t dropped = 0;
    if (Succeeded(m_ioDriver->DiscardReceived(&dropped)) && dropped)
        Log(logDriver, u"discarded %u stale bytes before the request", unsigned(dropped));
}

// Sends the frame, receives the answer through the framing and checks it.
HRESULT32 CModbusLayer::Exchange(CBuffer &frame, CBuffer &receive)
{
    DiscardStale();
    HRESULT32 s;
    {
        ExchangingScope exchanging(this);
        s = m_ioDriver->SendReceive(frame, receive);
    }
    if (Failed(s)) return Fail(ModbusFailure::Connection, s);
    s = ValidateResponse(receive);
    if (Failed(s) && m_current->waitSilence) WaitSilence(*m_current);
    return s;
}

HRESULT32 CModbusLayer::SendOnly(CBuffer &frame)
{
    DiscardStale();
    return m_ioDriver->Send(frame);
}

// Hands why the transaction failed to the caller and to the drvIO call it serves.
HRESULT32 CModbusLayer::Finish(HRESULT32 status, ModbusFailure *failure)
{
    if (Failed(status) && m_failure != ModbusFailure::None)
        NoteCallFailure({m_failure, m_failure == ModbusFailure::Exception ? m_exceptionCode : uint8_t(0)});
    if (failure) *failure = m_failure;
    return status;
}

HRESULT32 CModbusLayer::ReadTransaction(const ModbusRequest &request, CBuffer &receive, ModbusFailure *failure)
{
    if (!m_ioDriver) return E_UNEXPECTED;
    CSingleLock lock(m_lock);
    CurrentScope current(*this);
    m_failure = ModbusFailure::None;
    CBuffer frame;
    ModbusRequest copy = request;
    if (m_current->olderAddressing) copy.dwStartAddress -= 1;
    HRESULT32 s = BuildReadFrame(copy, frame);
    if (Succeeded(s)) s = Exchange(frame, receive);
    return Finish(s, failure);
}

HRESULT32 CModbusLayer::WriteTransaction(const ModbusRequest &request, const CBuffer &data, ModbusFailure *failure)
{
    if (!m_ioDriver) return E_UNEXPECTED;
    CSingleLock lock(m_lock);
    CurrentScope current(*this);
    m_failure = ModbusFailure::None;
    CBuffer frame;
    ModbusRequest copy = request;
    if (m_current->olderAddressing) copy.dwStartAddress -= 1;
    HRESULT32 s = BuildWriteFrame(copy, data, frame);
    if (Succeeded(s) && copy.wSlaveAddress == 0) {
        if (copy.dwFunction == MB_WRITE_FILE_RECORD) {
            Log(logDriver, u"Error: broadcast is not supported to write function %u!", unsigned(MB_WRITE_FILE_RECORD));
            return E_FAIL;
        }
        s = SendOnly(frame);
        if (Failed(s)) Fail(ModbusFailure::Connection, s);
    } else if (Succeeded(s)) {
        CBuffer receive;
        s = Exchange(frame, receive);
    }
    return Finish(s, failure);
}

// The slave address, hunting for the one of the request if asked; three bytes with CMS addressing.
HRESULT32 CModbusLayer::ReceiveAddress(CBuffer &frame, bool hunting)
{
    uint16_t address = 0;
    for (int tries = 0;;) {
        uint8_t a;
        HRESULT32 s = GetByte(&a);
        if (Failed(s)) return s;
        address = a;
        if (a == 0xFF && m_current->cmsAddressing) {
            uint8_t high, low;
            s = GetByte(&high);
            if (Failed(s)) return s;
            s = GetByte(&low);
            if (Failed(s)) return s;
            address = uint16_t(high * 256 + low);
        }
        m_receivedSlave = address;
        if (!hunting || address == byCpu) break;
        if (++tries >= kAddressTries) {
            Log(logDriver, u"ERROR: slave address not received after %u retries - possibly receiving noise!",
                unsigned(kAddressTries - 1));
            return Fail(ModbusFailure::WrongSlave);
        }
    }
    return AppendAddress(address, frame);
}

// The function code (65/n read as 60 + n) and, for an exception, its code.
HRESULT32 CModbusLayer::ReceiveFunction(CBuffer &frame, uint8_t *function)
{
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
    m_receivedFunction = f & 0x7F;
    if (f & 0x80) {
        m_exception = 1;
        s = GetByte(&m_exceptionCode);
        if (Failed(s)) return s;
        if (Failed(a = frame.Append(m_exceptionCode))) return a;
    }
    return s;
}

HRESULT32 CModbusLayer::ReceivePDU(CBuffer &receive, CBuffer &frame, bool hunting)
{
    m_exception = 0;
    HRESULT32 s = ReceiveAddress(frame, hunting);
    if (Failed(s)) return s;
    uint8_t f;
    s = ReceiveFunction(frame, &f);
    if (Failed(s) || m_exception) return s;
    CModbusFunction *function = FindFunction(f);
    if (!function) {
        Log(logDriver, u"IOReceiveBuffer ERROR: function not supported (func = %02Xh)", unsigned(m_receivedFunction));
        return Fail(ModbusFailure::WrongFunction);
    }
    s = function->GetPDUDataField(receive, frame);
    if (Succeeded(s)) ApplyFrameOrder(receive);
    return s;
}

void CModbusLayer::ApplyFrameOrder(CBuffer &receive)
{
    size_t n = receive.GetSize();
    if (!m_frameOrder || n == 0) return;
    uint8_t *p = receive.Data();
    for (size_t i = 0, j = n - 1; i < j; i++, j--) {
        uint8_t t = p[i];
        p[i] = p[j];
        p[j] = t;
    }
}

HRESULT32 CModbusLayer::ValidateResponse(CBuffer &receive)
{
    HRESULT32 r = S_OK;
    if (m_receivedSlave != byCpu) {
        Log(logDriver, u"IOReceiveBuffer error: packet received from wrong byCpu (expected=%02Xh, received=%02X)!",
            unsigned(byCpu), unsigned(m_receivedSlave));
        r = Fail(ModbusFailure::WrongSlave);
    }
    uint32_t expected = ByteAt(m_sentPdu, 0) & 0x7Fu;
    if (expected == MB_FUNC65 && !m_exception) expected = ByteAt(m_sentPdu, 1) + 60u;
    if (m_receivedFunction != (expected & 0xFF)) {
        Log(logDriver, u"ERROR: expected function %u, received function %u!", expected, unsigned(m_receivedFunction));
        r = Fail(ModbusFailure::WrongFunction);
    }
    if (m_exception) {
        if (m_statusReceiver) m_statusReceiver->OnException(m_receivedSlave, expected, m_exceptionCode, 1);
        return Fail(ModbusFailure::Exception);
    }
    if (m_statusReceiver) m_statusReceiver->OnResponse(m_receivedSlave);
    CModbusFunction *function = FindFunction(m_receivedFunction);
    if (!function) {
        Log(logDriver, u"ValidateResponse ERROR: function not supported (func = %02Xh)", unsigned(m_receivedFunction));
        return Fail(ModbusFailure::WrongFunction, E_UNEXPECTED);
    }
    HRESULT32 c = function->CheckResponse(receive, m_sentPdu);
    return Failed(c) ? c : r;
}

HRESULT32 CModbusLayer::WaitSilence() { return WaitSilence(*Options()); }

HRESULT32 CModbusLayer::WaitSilence(const LayerOptions &options)
{
    if (!m_ioDriver) return E_UNEXPECTED;
    CBuffer scratch;
    uint32_t period = options.silencePeriodMs;
    // After a time-out the exchange's deadline has passed and its reads end at
    // once; on a network link, where a late answer would then meet the next
    // request, each read waits a whole time-out of its own.
    if (!period && options.discardStale && m_failure == ModbusFailure::TimeOut) period = options.timeoutMs;
    for (int i = 0; i < kSilenceLimit; i++) {
        scratch.Clear();
        HRESULT32 s = period ? m_ioDriver->sgetsWithin(scratch, 1, period) : m_ioDriver->sgets(scratch, 1);
        if (Failed(s)) return s;
    }
    Log(logDriver, u"WaitSilence: limit of %i bytes reached without finding silence!", kSilenceLimit);
    return S_OK;
}
