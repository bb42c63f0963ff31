/*
 * Times one driver call and logs its outcome. The constructor takes the start time and, when the
 * trace log is on, renders the request into m_text; Close reads the final status, reports a
 * failure and writes the closing line or lines. The cause of a failure travels through a
 * per-thread record that NoteCallFailure fills between the two, so constructor, call and Close
 * must run on the same thread. The status, request and value are kept as given and must still be
 * valid at Close.
 */
#include "TraceCall.h"

#include "sync.h"
#include "tessel.h"

namespace {

constexpr double kSlowSpecialTagMs = 100.0;

thread_local CallFailureInfo t_failure;

// A 10 MHz counter gives 0.0001 ms per count. Without a usable frequency the factor is 0, and all
// durations read as 0 instead of dividing by zero.
double MsPerCount()
{
    // Read once; the first calls of two threads must not race on it.
    static const double msPerCount = [] {
        int64_t frequency = PerfFrequency();
        return frequency > 0 ? 1000.0 / static_cast<double>(frequency) : 0.0;
    }();
    return msPerCount;
}

} // namespace

void NoteCallFailure(CallFailureInfo failure)
{
    // The first cause stays, so outer layers may note their own failure without hiding it. This
    // relies on the record being cleared at the start and end of each call.
    if (t_failure.kind == CallFailure::None) t_failure = failure;
}

double ElapsedMs(int64_t start) { return static_cast<double>(PerfCounter() - start) * MsPerCount(); }

TraceCall::TraceCall(const IOTagRequest *request, HVALUE value, const HRESULT32 *status)
    : m_request(request), m_value(value), m_status(status), m_enabled(LogTraceEnabled(logDriver))
{
    // A write may turn the log on; its closing line then still needs the time.
    if (m_enabled || (request->service & IO_SVC_WRITE)) m_start = PerfCounter();
    // Drops a cause noted on this thread outside a traced call, which would otherwise block the
    // first one of this call.
    t_failure = {};
    if (m_enabled) BuildOpeningText();
}

// Runs from the constructor, or from Close when a write found the log off at first. Until then
// m_text holds nothing usable, so no closing line may be written without it.
void TraceCall::BuildOpeningText()
{
    const IOTagRequest *request = m_request;
    TextBuilder tb(m_text, sizeof(m_text) / sizeof(m_text[0]));
    tb.Append(u"Tag(");
    RequestText(*request, tb);
    tb.Append(u").");
    if (const char16_t *name = ServiceName(request->service))
        tb.Append(name);
    else
        tb.AppendF(u"<unknown driver service(%u,%04X)>", static_cast<unsigned>(request->service),
                   static_cast<unsigned>(request->service));
    // A written value is input and known now; that of a read is a result and appears in the
    // closing line.
    if (request->service & IO_SVC_WRITE) {
        tb.Append(u" ");
        ValueText(m_value, tb);
    }
    tb.Finish();
}

void TraceCall::Close()
{
    if (m_closed) return;
    m_closed = true;
    const HRESULT32 status = *m_status;
    // Comes before the log check, so a failure is reported even with the trace log off.
    if (Failed(status)) LogCallFailed(status, t_failure);
    t_failure = {};
    if (!LogTraceEnabled(logDriver)) return;
    if (!m_enabled) {
        // Only a write can turn the log on within its own call.
        if (!(m_request->service & IO_SVC_WRITE)) return;
        // The start time exists here, as the constructor takes it for each write. A read that
        // began with the log off has neither time nor text and was left above.
        BuildOpeningText();
    }
    m_enabled = false;
    const uint16_t service = m_request->service;
    const bool read = (service & IO_SVC_READ) != 0;

    char16_t statusText[2048];
    bool hasStatusText = false;
    // For a write the request may carry a status value of its own, shown beside the HRESULT
    // whether the write failed or not.
    if ((service & IO_SVC_WRITE) && m_request->status && hvGetType(m_request->status) != HV_NULL) {
        TextBuilder tb(statusText, sizeof(statusText) / sizeof(statusText[0]));
        ValueText(m_request->status, tb);
        tb.Finish();
        hasStatusText = true;
    }
    const double elapsedMs = ElapsedMs(m_start);
    const double seconds = elapsedMs * 0.001;

    if (Failed(status)) {
        if (read)
            Log(logDriver, u"<== (%.3lf) %s = ERROR (hr=%08X)", seconds, m_text, status);
        else if (hasStatusText)
            Log(logDriver, u"==> (%.3lf) %s = ERROR (hr=%08X) (status = %s)", seconds, m_text, status, statusText);
        else
            Log(logDriver, u"==> (%.3lf) %s = ERROR (hr=%08X)", seconds, m_text, status);
        return;
    }
    if (!read) {
        if (hasStatusText)
            Log(logDriver, u"==> (%.3lf) %s = SUCCESS (status = %s)", seconds, m_text, statusText);
        else
            Log(logDriver, u"==> (%.3lf) %s = SUCCESS", seconds, m_text);
        return;
    }

    char16_t valueText[2048];
    const size_t cap = sizeof(valueText) / sizeof(valueText[0]);
    // Failed reads were logged above, so the time limit for special tags drops only successful
    // ones, and lists are not subject to it.
    if (hvGetType(m_value) != HV_LIST) {
        // Special tags are polled often; only slow ones are worth a line.
        if (m_request->n1 == IO_SPECIAL_N1 && elapsedMs < kSlowSpecialTagMs) return;
        TextBuilder tb(valueText, cap);
        ValueText(m_value, tb);
        Log(logDriver, u"<== (%.3lf) %s = %s", seconds, m_text, tb.Finish());
        return;
    }
    uint32_t count = hvGetListCount(m_value);
    // An empty list leaves no closing line.
    if (count == 0) return;
    HVPOS pos = 0;
    HVALUE item = hvGetHead(m_value, &pos);
    if (count == 1) {
        TextBuilder tb(valueText, cap);
        ValueText(item, tb);
        Log(logDriver, u"<== (%.3lf) %s = list(1) %s", seconds, m_text, tb.Finish());
        return;
    }
    Log(logDriver, u"<== (%.3lf) %s = list(%u)", seconds, m_text, count);
    // Each item gets a fresh builder, so an overlong one is cut by itself and the next starts with
    // the full room.
    for (uint32_t i = 0; item; item = hvGetNext(m_value, &pos), i++) {
        TextBuilder tb(valueText, cap);
        ValueText(item, tb);
        Log(logDriver, u"    - list[%u] %s", i, tb.Finish());
    }
}
