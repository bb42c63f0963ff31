#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "CGE_SOE.h"
#include "CModbusHost.h"
#include "CModbusLinearTag.h"
#include "ModbusConvert.h"
#include "ModbusDataTypes.h"
#include "ModbusFunctions.h"
#include "ModbusSettings.h"
#include "TagAddress.h"
#include "TraceCall.h"
#include "ValueHandle.h"
#include "Vocabulary.h"

namespace {

// Bytes per register-sized unit of a transfer; 0 for bits and where the
// function moves no registers.
uint32_t WordUnitBytes(uint32_t kind) { return GetUnitBits(kind) / 8; }
constexpr uint8_t kArrayOfValues = HV_ARRAY | HV_HVAL;
// Elements of a linear read taken in one piece (2000 coils, the most one request answers).
constexpr uint32_t kWholeAnswer = 2000;

CModbusLinearTag *LinearObject(const IOTagRequest &request)
{
    return request.version >= 5 ? CModbusLinearTag::FromBlob(request.blob) : nullptr;
}

uint16_t BlockSize(const IOTagRequest &request) { return (request.service & IO_SVC_BLOCK) ? request.blockSize : 0; }

uint32_t TransferBytes(const ModbusRequestInfo &info)
{
    if (!HasDataField(info.dwFunction)) return GetTransferSize(info);
    return std::max(GetTransferSize(info), ConversionBytes(info));
}

// Function 5 carries one coil in two bytes, whatever the element count.
bool IsSingleCoilWrite(const ModbusRequestInfo &info) { return GetDataKind(info.dwFunction) == DK_COIL; }

// The data of a write; for function 5 that of every element, which SetData
// gives one at a time (it encodes a single coil from the first element).
HRESULT32 WriteData(const ModbusRequestInfo &info, HVALUE value, CBuffer &data)
{
    if (!IsSingleCoilWrite(info)) return SetData(info, value, data, 0);
    ModbusRequestInfo one = info;
    one.wElementCount = 1;
    for (uint16_t e = 0; e < info.wElementCount; ++e) {
        HRESULT32 status = SetData(one, value, data, e);
        if (Failed(status)) return status;
    }
    return S_OK;
}

bool HasEnoughData(const ModbusRequestInfo &info, const CBuffer &data)
{
    return EnoughBytes(data.GetSize(), ConversionBytes(info));
}

// A chunk must carry at least one unit, or a split transfer would never end.
bool ChunkFits(uint32_t function, int32_t maxBytes, int32_t pduLimit)
{
    if (maxBytes >= (IsBitFunction(function) ? 1 : 2)) return true;
    Log(logDriver, u"ERROR: function %u cannot transfer data with a PDU limit of %d bytes!",
        static_cast<unsigned>(function), static_cast<int>(pduLimit));
    return false;
}

// Bytes one element takes in the data of a register transfer; 0 where
// elements are bits, which no cut between requests tears.
uint32_t ElementStride(const ModbusRequestInfo &info)
{
    if (IsBitFunction(info.dwFunction) || IsBitType(info.byDataType) || info.wElementCount == 0) return 0;
    return ConversionBytes(info) / info.wElementCount;
}

// The bytes of a split transfer's next request: as many as one request
// holds, cut where an element ends, so that no value is read or written
// half by one request and half by the next (a changing value would come out
// torn). done: the transfer's bytes already moved; first: where its first
// element starts; unit: the bytes of one register. An element larger than
// one request is cut where the request ends.
uint32_t ChunkBytes(uint32_t left, uint32_t most, uint32_t done, uint32_t first, uint32_t stride, uint32_t unit)
{
    const uint32_t chunk = std::min(left, most);
    if (chunk == left || stride <= unit || unit == 0) return chunk;
    const int64_t end = int64_t(done) + chunk;
    int64_t cut = end < int64_t(first) ? int64_t(first) : first + (end - first) / stride * stride;
    while (cut > int64_t(done) && cut % unit) cut -= stride;
    return cut > int64_t(done) ? static_cast<uint32_t>(cut - done) : chunk;
}

// Stores placeholders stamped `time` into the empty elements first to
// first + count - 1, so that the conversion that follows keeps that stamp
// for them: each element of a split read takes the time of its own answer.
void StampElements(HVALUE value, uint32_t first, uint32_t count, double time)
{
    static const uint16_t zeros[256] = {};
    while (count > 0) {
        const uint32_t n = std::min<uint32_t>(count, 256);
        if (hvSetAtRangeAt(value, first, n, HV_U16, zeros, time) != n) return;
        first += n;
        count -= n;
    }
}

// What a split write left behind: the units (registers or coils) from
// `start` on that it wrote, those of the request that failed and those it
// never sent. refused: the slave answered the failed request with an
// exception, so it wrote none of it.
std::string SplitWriteOutcome(bool bits, uint32_t start, uint32_t total, uint32_t written, uint32_t failed,
                              bool refused)
{
    const std::string what = bits ? " coils" : " registers";
    const auto range = [](uint32_t from, uint32_t count) {
        const std::string first = std::to_string(from & 0xFFFF);
        if (count == 1) return " (address " + first + ")";
        return " (addresses " + first + " to " + std::to_string((from + count - 1) & 0xFFFF) + ")";
    };
    std::string text =
        written ? std::to_string(written) + " of " + std::to_string(total) + what + " written" + range(start, written)
                : "none of " + std::to_string(total) + what + " written";
    if (refused)
        return text + ", " + std::to_string(total - written) + " not written" + range(start + written, total - written);
    text +=
        ", " + std::to_string(failed) + " in doubt, the request got no valid answer" + range(start + written, failed);
    const uint32_t after = total - written - failed;
    if (after) text += ", " + std::to_string(after) + " not written" + range(start + written + failed, after);
    return text;
}

} // namespace

// ---- slave status record ------------------------------------------------------

double CModbusSlaveStatus::AnswerTime(const ModbusTransaction &t)
{
    return t.answerTime > 0.0 ? t.answerTime : etGetTimeDouble();
}

void CModbusSlaveStatus::SetStatus(Slave &slave, uint8_t code, double time)
{
    slave.status.code = code;
    std::copy(slave.context, slave.context + 4, slave.status.context);
    slave.status.time = time;
    slave.recoveryPending = false;
}

void CModbusSlaveStatus::OnException(uint16_t slave, uint32_t, uint8_t code, int log, double time)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SetStatus(m_slaves[slave], code, time);
    }
    if (log) LogException(code);
}

void CModbusSlaveStatus::OnResponse(uint16_t slave, double now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Respond(slave, now);
}

void CModbusSlaveStatus::OnException(const RequestContext &context, uint16_t slave, uint32_t, uint8_t code, int log,
                                     double time)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        NoteContext(context);
        SetStatus(m_slaves[slave], code, time);
    }
    if (log) LogException(code);
}

void CModbusSlaveStatus::OnResponse(const RequestContext &context, uint16_t slave, double now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The slave that answers is mostly the one the request noted: one look-up for both.
    Slave &noted = m_slaves[context.statusSlave];
    std::copy(context.status, context.status + 4, noted.context);
    Respond(slave == context.statusSlave ? noted : m_slaves[slave], now);
}

// Called holding m_mutex.
void CModbusSlaveStatus::NoteContext(const RequestContext &context)
{
    Slave &s = m_slaves[context.statusSlave];
    std::copy(context.status, context.status + 4, s.context);
}

// Called holding m_mutex.
void CModbusSlaveStatus::Respond(uint16_t slave, double now) { Respond(m_slaves[slave], now); }

// Called holding m_mutex.
void CModbusSlaveStatus::Respond(Slave &s, double now)
{
    if (s.status.code == 0) {
        SetStatus(s, 0, now);
        return;
    }
    s.recovery.code = 0;
    std::copy(s.context, s.context + 4, s.recovery.context);
    s.recovery.time = now;
    s.recoveryPending = true;
}

void CModbusSlaveStatus::SetRequestContext(uint16_t slave, uint16_t n2, uint16_t n3, uint16_t n4, uint16_t block)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Slave &s = m_slaves[slave];
    s.context[0] = n2;
    s.context[1] = n3;
    s.context[2] = n4;
    s.context[3] = block;
}

HRESULT32 CModbusSlaveStatus::ReadSlaveStatus(uint16_t slave, HVALUE value, uint16_t count)
{
    if (!hvDim(value, kArrayOfValues, count)) return E_UNEXPECTED;
    std::lock_guard<std::mutex> lock(m_mutex);
    Slave &s = m_slaves[slave];
    if (count > 0) hvSetAtU8(value, 0, s.status.code);
    for (uint32_t i = 1; i < 5 && i < count; ++i) hvSetAtU16(value, i, s.status.context[i - 1]);
    hvSetTimeStampDouble(value, s.status.time);
    // An exception is reported at least once, even if the slave answered since.
    if (s.recoveryPending) {
        s.status = s.recovery;
        s.recoveryPending = false;
    }
    return S_OK;
}

HRESULT32 CModbusSlaveStatus::WriteSlaveStatus(uint16_t slave, HVALUE value)
{
    SlaveStatusEntry entry;
    if (!hvGetAtU8(value, 0, &entry.code)) entry.code = 0;
    if (hvIsArray(value) && hvGetArraySize(value) >= 5)
        for (uint32_t i = 1; i < 5; ++i)
            if (!hvGetAtU16(value, i, &entry.context[i - 1])) entry.context[i - 1] = 0;
    entry.time = etGetTimeDouble();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_slaves[slave].status = entry;
    return S_OK;
}

void CModbusSlaveStatus::LogException(uint8_t code)
{
    Log(logDriver, u"MODBUS exception response - type %u(%hs)!", static_cast<unsigned>(code), ExceptionText(code));
}

namespace {

// The request's options, read once, or the layer's in force.
int32_t OlderAddressing(const CModbusLayer &layer, const ModbusRequestInfo &info)
{
    if (info.context && info.context->options) return info.context->options->olderAddressing;
    return layer.Options()->olderAddressing;
}

// Checked already by the request's CheckRequest, with the same options.
bool RangeChecked(const ModbusRequestInfo &info) { return info.context && info.context->rangeChecked; }

// The data bytes of a linear read's answer.
uint32_t LinearBytes(const ModbusRequestInfo &info)
{
    return IsBitFunction(info.dwFunction) ? (info.wElementCount + 7u) / 8u : 2u * info.wElementCount;
}

// Whether a linear read fits into one request.
bool LinearFits(const ModbusRequestInfo &info, int32_t pduLimit)
{
    return !HasDataField(info.dwFunction) ||
           uint32_t(std::max(GetMaxDataBytes(info.dwFunction, pduLimit), 0)) >= LinearBytes(info);
}

LinearReadKey LinearKeyOf(const IOTagRequest &request, const ModbusSettings &settings, int32_t olderAddressing,
                          int32_t pduLimit)
{
    LinearReadKey key;
    key.elementCount = request.elementCount;
    key.firstElement = request.firstElement;
    key.service = request.service;
    key.tagCMSAddressing = settings.tagCMSAddressing;
    key.useDefaultSlaveAddress = settings.useDefaultSlaveAddress;
    key.defaultSlaveAddress = settings.defaultSlaveAddress;
    key.olderAddressing = olderAddressing;
    key.pduLimit = pduLimit;
    return key;
}

} // namespace

// ---- read and write flow --------------------------------------------------------

bool CModbusHost::LinkConnectedOrLog(const IODriver::LinkRef &link)
{
    uint32_t state = 0;
    if (link.Link() && Succeeded(link.Link()->GetLinkState(&state)) && state == IO_LINK_CONNECTED) return true;
    Log(logDriver, u"-> Failed, physical layer not connected!");
    NoteCallFailure({CallFailure::Connection});
    return false;
}

bool CModbusHost::LinkConnectedOrLog()
{
    if (IsLinkConnected()) return true;
    Log(logDriver, u"-> Failed, physical layer not connected!");
    NoteCallFailure({CallFailure::Connection});
    return false;
}

void CModbusHost::SwapDelay()
{
    const int32_t setting = Settings().swapAddressDelay;
    const uint32_t ms = setting > 0 ? static_cast<uint32_t>(setting) : 0;
    Log(logDriver, u"Swap Delay %ims...", static_cast<int>(ms));
    SleepMs(ms);
}

HRESULT32 CModbusHost::ReadGESOE(const IOTagRequest &request, const ModbusRequestInfo &info, HVALUE value)
{
    CGE_SOE *soe = GetSOE();
    if (!soe) return E_OUTOFMEMORY;
    if (!CGE_SOE::CheckSOERequest(info, request.service)) return E_INVALIDARG;
    if (request.n3 < 100) return soe->ReadEventList(this, info, value);
    if (request.n3 < 200) return soe->ReadRealTimeEvent(info, static_cast<uint16_t>(request.n3 - 100), value);
    return soe->ReadPointEventList(info, static_cast<uint16_t>(request.n3 - 200), value);
}

// Keyed by the slave the request goes to, so that the status tag of that
// slave shows the request that received its exception. Its answer notes it;
// a request that got none notes it at its end.
void CModbusHost::SetStatusContext(const IOTagRequest &request, const CModbusLinearTag *linear,
                                   const ModbusRequestInfo &info, RequestContext &context)
{
    context.hasStatus = true;
    context.statusSlave = info.wSlaveAddress;
    const uint16_t block = BlockSize(request);
    if (linear) {
        const uint16_t values[4] = {0, static_cast<uint16_t>(linear->m_function),
                                    static_cast<uint16_t>(linear->m_startAddress), block};
        std::copy(values, values + 4, context.status);
    } else {
        const uint16_t values[4] = {request.n2, request.n3, request.n4, block};
        std::copy(values, values + 4, context.status);
    }
}

namespace {

void NoteUnanswered(CModbusSlaveStatus &status, const RequestContext &c)
{
    if (c.hasStatus && !c.statusNoted)
        status.SetRequestContext(c.statusSlave, c.status[0], c.status[1], c.status[2], c.status[3]);
}

} // namespace

HRESULT32 CModbusHost::Read(IOTagRequest *request, HVALUE value)
{
    RequestContext context;
    std::shared_ptr<CModbusLayer> layer;
    std::shared_ptr<const ModbusSettings> current;
    TakeRequestState(layer, current, context);
    if (!layer || !current) return E_UNEXPECTED;
    if (!request) return E_POINTER;
    CModbusLinearTag *linear = LinearObject(*request);
    const ModbusSettings &settings = *current;
    if (!linear && !CheckTagAddress(*request, settings)) return E_INVALIDARG;
    if (request->n2 == kSlaveStatusTag && !linear)
        return m_slaveStatus.ReadSlaveStatus(request->n1, value, request->elementCount);
    if (!LinkConnectedOrLog(context.link)) return E_FAIL;

    ModbusRequestInfo info;
    const int32_t pduLimit = PDULimit();
    // A linear tag keeps what its checks found for what they depend on.
    LinearReadKey key;
    const LinearReadPlan *plan = nullptr;
    if (linear) {
        context.options = layer->Options();
        key = LinearKeyOf(*request, settings, context.options->olderAddressing, pduLimit);
        plan = linear->PlanFor(key);
    }
    HRESULT32 status = S_OK;
    if (plan) {
        info = plan->info;
    } else {
        status = GetRequestInfo(*request, linear, settings, *m_state, info);
        if (Failed(status)) return status;
        if (info.dwFunction == MB_GE_SOE) return ReadGESOE(*request, info, value);
        if (!linear) context.options = layer->Options();
        if (!CheckRequest(info, request->service, context.options->olderAddressing, pduLimit)) return E_INVALIDARG;
        if (linear && LinearFits(info, pduLimit) && GetElementBytes(info) != 0) {
            LinearReadPlan made{key, info, {}};
            MakeRequest(info, made.request);
            linear->KeepPlan(made);
            plan = linear->PlanFor(key);
        }
    }
    context.rangeChecked = true;

    if (settings.useSwapAddressDelay) {
        const uint16_t last = m_lastSlaveAddress.exchange(info.wSlaveAddress);
        if (last != 0xFFFF && last != info.wSlaveAddress) SwapDelay();
    }
    SetStatusContext(*request, linear, info, context);
    info.context = &context;
    status =
        linear ? ReadLinear(*layer, info, value, plan ? &plan->request : nullptr) : ReadTransfer(*layer, info, value);
    NoteUnanswered(m_slaveStatus, context);
    return status;
}

HRESULT32 CModbusHost::Write(IOTagRequest *request, HVALUE value)
{
    RequestContext context;
    std::shared_ptr<CModbusLayer> layer;
    std::shared_ptr<const ModbusSettings> current;
    TakeRequestState(layer, current, context);
    if (!layer || !current) return E_UNEXPECTED;
    if (!request) return E_POINTER;
    CModbusLinearTag *linear = LinearObject(*request);
    const ModbusSettings &settings = *current;
    if (!linear && !CheckTagAddress(*request, settings)) return E_INVALIDARG;
    if (!linear && request->n2 == kSlaveStatusTag) {
        m_slaveStatus.WriteSlaveStatus(request->n1, value);
        return S_OK;
    }
    if (!linear && request->n2 == kWaitSilenceTag) {
        if (!LinkConnectedOrLog(context.link)) return E_FAIL;
        layer->WaitSilence();
        return S_OK;
    }
    if (!LinkConnectedOrLog(context.link)) return E_FAIL;

    ModbusRequestInfo info;
    HRESULT32 status = GetRequestInfo(*request, linear, settings, *m_state, info);
    if (Failed(status)) return status;
    context.options = layer->Options();
    if (!CheckRequest(info, request->service, context.options->olderAddressing, PDULimit())) return E_INVALIDARG;
    context.rangeChecked = true;

    const uint16_t last = m_lastSlaveAddress.load();
    if (settings.useSwapAddressDelay && last != 0 && last != info.wSlaveAddress) {
        SwapDelay();
        m_lastSlaveAddress.store(info.wSlaveAddress);
    }
    SetStatusContext(*request, linear, info, context);
    info.context = &context;
    // A write split over several requests is not done at once: the status
    // text tells, and after a failure what was written and what was not.
    std::string outcome;
    status = WriteTransfer(*layer, info, value, nullptr, &outcome);
    NoteUnanswered(m_slaveStatus, context);
    if (!outcome.empty() && request->version >= 2 && request->status) hvSetSTR(request->status, outcome.c_str());
    return Failed(status) ? status : S_OK;
}

HRESULT32 CModbusHost::ReadTransfer(ModbusRequestInfo &info, HVALUE value)
{
    const std::shared_ptr<CModbusLayer> layer = Layer();
    return layer ? ReadTransfer(*layer, info, value) : E_UNEXPECTED;
}

HRESULT32 CModbusHost::ReadTransfer(CModbusLayer &layer, ModbusRequestInfo &info, HVALUE value)
{
    if (!RangeChecked(info) && !CheckTransferRange(info, OlderAddressing(layer, info))) return E_INVALIDARG;
    uint32_t bytes = TransferBytes(info);
    bool dataField = HasDataField(info.dwFunction);
    if (dataField && uint32_t(std::max(GetMaxDataBytes(info.dwFunction, PDULimit()), 0)) < bytes)
        return ReadSplit(layer, info, value);

    ModbusRequest request;
    MakeRequest(info, request);
    CBuffer data;
    const ModbusTransaction t = layer.Read(request, data);
    HRESULT32 status = t.status;
    if (Failed(status)) return status;
    if (!dataField) return status;
    if (HasEnoughData(info, data)) {
        // The values take their answer's time, and so does the value itself.
        const double time = CModbusSlaveStatus::AnswerTime(t);
        status = GetNewValue(info, data, value, info.wBitSelector, time);
        if (Succeeded(status)) hvSetTimeStampDouble(value, time);
        return status;
    }
    return hvDim(value, kArrayOfValues, info.wElementCount) ? E_FAIL : E_UNEXPECTED;
}

HRESULT32 CModbusHost::ReadSplit(CModbusLayer &layer, ModbusRequestInfo &info, HVALUE value)
{
    uint32_t bytes = TransferBytes(info);
    if (info.dwFunction == MB_READ_EXCEPTION_STATUS) {
        Log(logDriver, u"ERROR trying to read %u bytes: modbus function 07 can only read one status byte!",
            static_cast<unsigned>(bytes));
        return E_FAIL;
    }
    int32_t maxBytes = GetMaxDataBytes(info.dwFunction, PDULimit());
    if (!ChunkFits(info.dwFunction, maxBytes, PDULimit())) return E_FAIL;
    ValueHandle keep = ValueHandle::Use(value);
    if (!hvDim(value, kArrayOfValues, info.wElementCount)) return E_UNEXPECTED;
    ModbusRequest request;
    MakeRequest(info, request);
    const uint32_t unit = WordUnitBytes(request.dwDataKind);
    uint32_t skip = 0;
    if (!IsBitFunction(info.dwFunction)) {
        // The byte at which the first element starts inside the first register;
        // the element index does not move the start address of an 8-bit type.
        const int64_t offsetBytes = int64_t(info.wElementIndex) * GetElementBytes(info) +
                                    2 * (int64_t(info.dwBaseAddress) - int64_t(request.startAddress));
        skip =
            IsEightBitType(info.byDataType) ? (info.wElementIndex & 1u) : static_cast<uint32_t>(offsetBytes * unit / 2);
        bytes += skip;
        // Whole registers, so that no chunk asks for 0 of them.
        if (unit == 2 && (bytes & 1u) && bytes < 0xFFFFFFFFu) ++bytes;
    }
    const bool bits = IsBitFunction(info.dwFunction);
    const uint32_t stride = ElementStride(info);
    const bool bitElements = bits || IsBitType(info.byDataType);
    // Whole registers per request, each ending where an element ends.
    const uint32_t most = !bits && unit ? uint32_t(maxBytes) / unit * unit : uint32_t(maxBytes);
    const uint32_t first = skip;
    // Each element takes the time of the answer that completed it, the
    // value itself that of the first, its oldest part.
    uint32_t stamped = 0;
    double firstTime = 0.0, lastTime = 0.0;
    CBuffer collected;
    HRESULT32 status = S_OK;
    uint32_t coilsLeft = info.wElementCount;
    uint32_t done = 0;
    while (bytes > 0) {
        uint32_t chunk = bits ? std::min(bytes, most) : ChunkBytes(bytes, most, done, first, stride, unit);
        if (bits) {
            // Only the coils asked for: the slave's table may end right after them.
            uint32_t coils = std::min(coilsLeft, chunk * 8);
            request.wQuantity = static_cast<uint16_t>(coils);
            coilsLeft -= coils;
        } else {
            request.wQuantity = static_cast<uint16_t>(unit ? chunk / unit : 0);
        }
        CBuffer data;
        const ModbusTransaction t = layer.Read(request, data);
        status = t.status;
        if (Failed(status)) break;
        if (data.GetSize() > skip) collected.Append(data.Data() + skip, data.GetSize() - skip);
        const uint64_t complete = bitElements ? uint64_t(collected.GetSize()) * 8
                                  : stride    ? collected.GetSize() / stride
                                              : info.wElementCount;
        lastTime = CModbusSlaveStatus::AnswerTime(t);
        if (done == 0) firstTime = lastTime;
        const uint32_t end = static_cast<uint32_t>(std::min<uint64_t>(complete, info.wElementCount));
        if (end > stamped) StampElements(value, stamped, end - stamped, lastTime);
        stamped = std::max(stamped, end);
        request.startAddress = (request.startAddress + request.wQuantity) & 0xFFFF;
        skip = 0;
        bytes -= chunk;
        done += chunk;
    }
    if (Succeeded(status) && collected.GetErrorFlag()) status = E_OUTOFMEMORY;
    if (Succeeded(status) && !HasEnoughData(info, collected)) status = E_FAIL;
    if (Succeeded(status)) {
        status = GetValue(info, collected, value, info.wBitSelector, done ? lastTime : etGetTimeDouble());
        if (Succeeded(status) && done) hvSetTimeStampDouble(value, firstTime);
    }
    // A read that failed part-way leaves no value behind.
    if (Failed(status)) hvSetToNull(value);
    return status;
}

HRESULT32 CModbusHost::WriteTransfer(ModbusRequestInfo &info, HVALUE value, ModbusFailure *failure)
{
    const std::shared_ptr<CModbusLayer> layer = Layer();
    return layer ? WriteTransfer(*layer, info, value, failure, nullptr) : E_UNEXPECTED;
}

HRESULT32 CModbusHost::WriteTransfer(CModbusLayer &layer, ModbusRequestInfo &info, HVALUE value, ModbusFailure *failure,
                                     std::string *outcome)
{
    if (!RangeChecked(info) && !CheckTransferRange(info, OlderAddressing(layer, info))) return E_INVALIDARG;
    // A block through function 5 goes out as one request per coil, as
    // function 6 writes one register per request.
    uint32_t bytes = IsSingleCoilWrite(info) ? 2u * info.wElementCount : TransferBytes(info);
    bool dataField = HasDataField(info.dwFunction);
    int32_t maxBytes = GetMaxDataBytes(info.dwFunction, PDULimit());
    if (dataField && uint32_t(std::max(maxBytes, 0)) < bytes)
        return WriteSplit(layer, info, value, bytes, failure, outcome);

    CBuffer data;
    if (dataField) {
        HRESULT32 status = SetData(info, value, data, 0);
        if (Failed(status)) return status;
        if (data.GetSize() > uint32_t(std::max(maxBytes, 0))) {
            Log(logDriver, u"ERROR: %u data bytes do not fit into one request of %d bytes!",
                static_cast<unsigned>(data.GetSize()), static_cast<int>(maxBytes));
            return E_FAIL;
        }
    }
    ModbusRequest request;
    MakeRequest(info, request);
    return layer.WriteTransaction(request, data, failure);
}

HRESULT32 CModbusHost::WriteSplit(CModbusLayer &layer, ModbusRequestInfo &info, HVALUE value, uint32_t bytes,
                                  ModbusFailure *failure, std::string *outcome)
{
    int32_t maxBytes = GetMaxDataBytes(info.dwFunction, PDULimit());
    if (!ChunkFits(info.dwFunction, maxBytes, PDULimit())) return E_FAIL;
    ModbusRequest request;
    MakeRequest(info, request);
    CBuffer data;
    HRESULT32 status = WriteData(info, value, data);
    if (Failed(status)) return status;
    if (data.GetSize() < bytes) {
        Log(logDriver, u"ERROR: the value gives %u data bytes, the transfer needs %u!",
            static_cast<unsigned>(data.GetSize()), static_cast<unsigned>(bytes));
        return E_FAIL;
    }
    // Packed coils count by the bit; a single coil is a unit of two bytes.
    const bool bits = request.dwDataKind == DK_BITS;
    const bool coils = bits || request.dwDataKind == DK_COIL;
    const uint32_t unit = WordUnitBytes(request.dwDataKind);
    const uint32_t stride = request.dwDataKind == DK_REGISTERS ? ElementStride(info) : 0;
    const uint32_t most = !bits && unit ? uint32_t(maxBytes) / unit * unit : uint32_t(maxBytes);
    // The addresses on the wire, as the user's plain addresses count them.
    const uint32_t start = (request.startAddress - (OlderAddressing(layer, info) ? 1u : 0u)) & 0xFFFF;
    const uint32_t total = coils ? info.wElementCount : (unit ? bytes / unit : 0);
    uint32_t written = 0, requests = 0;
    uint32_t coilsLeft = info.wElementCount;
    size_t position = 0;
    while (bytes > 0) {
        uint32_t chunk = bits ? std::min(bytes, most) : ChunkBytes(bytes, most, uint32_t(position), 0, stride, unit);
        if (bits) {
            uint32_t coils = std::min(coilsLeft, chunk * 8);
            request.wQuantity = static_cast<uint16_t>(coils);
            coilsLeft -= coils;
        } else {
            request.wQuantity = static_cast<uint16_t>(unit ? chunk / unit : 0);
        }
        CBuffer part;
        part.Append(data.Data() + position, chunk);
        // Chunks already written stay written: the caller learns which.
        ModbusFailure why = ModbusFailure::None;
        status = layer.WriteTransaction(request, part, &why);
        if (failure) *failure = why;
        if (Failed(status)) {
            const std::string text =
                SplitWriteOutcome(coils, start, total, written, request.wQuantity, why == ModbusFailure::Exception);
            Log(logDriver, u"ERROR: split write failed at its request %u: %hs!", static_cast<unsigned>(requests + 1),
                text.c_str());
            if (outcome) *outcome = text;
            return status;
        }
        ++requests;
        written += request.wQuantity;
        request.startAddress = (request.startAddress + request.wQuantity) & 0xFFFF;
        position += chunk;
        bytes -= chunk;
    }
    if (outcome && requests > 1) {
        char text[160];
        std::snprintf(text, sizeof text, "%u %s written in %u requests, not at once (addresses %u to %u)", total,
                      coils ? "coils" : "registers", requests, start, (start + total - 1) & 0xFFFF);
        *outcome = text;
    }
    return status;
}

HRESULT32 CModbusHost::ReadLinear(CModbusLayer &layer, ModbusRequestInfo &info, HVALUE value,
                                  const ModbusRequest *planned)
{
    const bool bits = IsBitFunction(info.dwFunction);
    const uint32_t needed = LinearBytes(info);
    ModbusRequest request;
    if (planned) {
        // Checked and made when the plan was.
        request = *planned;
        request.context = info.context;
    } else {
        if (!RangeChecked(info) && !CheckTransferRange(info, OlderAddressing(layer, info))) return E_INVALIDARG;
        if (!LinearFits(info, PDULimit())) {
            Log(logDriver, u"ERROR: a linear read of %u bytes exceeds the %d bytes of one request!",
                static_cast<unsigned>(needed), static_cast<int>(GetMaxDataBytes(info.dwFunction, PDULimit())));
            return E_INVALIDARG;
        }
        MakeRequest(info, request);
    }
    CBuffer data;
    const ModbusTransaction t = layer.Read(request, data);
    HRESULT32 status = t.status;
    if (Failed(status)) return status;
    if (!EnoughBytes(data.GetSize(), needed)) {
        if (!hvDim(value, kArrayOfValues, info.wElementCount)) return E_UNEXPECTED;
        hvSetToNull(value);
        return E_FAIL;
    }
    // The usual answer is shaped and stored in one pass, stamped with its exchange's time.
    const double time = CModbusSlaveStatus::AnswerTime(t);
    // Registers go from the answer's bytes straight into the elements, the value stamped with them.
    if (!bits) return hvDimFromRegisters(value, info.wElementCount, HV_U16, data.Data(), time) ? S_OK : E_UNEXPECTED;
    uint16_t words[kWholeAnswer];
    if (info.wElementCount <= kWholeAnswer) {
        const uint8_t *p = data.Data();
        for (uint32_t e = 0; e < info.wElementCount; ++e) words[e] = static_cast<uint16_t>((p[e / 8] >> (e % 8)) & 1);
        if (!hvDimFrom(value, info.wElementCount, HV_U16, words, time)) return E_UNEXPECTED;
        hvSetTimeStampDouble(value, time);
        return S_OK;
    }
    if (!hvDim(value, kArrayOfValues, info.wElementCount)) return E_UNEXPECTED;
    uint16_t *run = words;
    for (uint32_t i = 0; i < info.wElementCount;) {
        const uint32_t n = std::min<uint32_t>(info.wElementCount - i, 128);
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t e = i + k;
            run[k] = static_cast<uint16_t>((data[e / 8] >> (e % 8)) & 1);
        }
        hvSetAtRangeAt(value, i, n, HV_U16, run, time);
        i += n;
    }
    hvSetTimeStampDouble(value, time);
    return S_OK;
}
