// The log record that brackets one drvIO call: opening text and start time,
// then one closing line with the outcome.
#pragma once

#include <cstdint>

#include "TextBuilder.h"
#include "tessel.h"

class TraceCall {
public:
    // Builds no text unless the texts of successful calls are wanted; a
    // failure sink learns only the status of a failed call.
    TraceCall(const IOTagRequest *request, HVALUE value, const HRESULT32 *status);
    // Writes the closing line if the log is on now, also when it was off at
    // the opening (a write that turned it on).
    void Close();
    bool Enabled() const { return m_enabled; }
    const char16_t *OpeningText() const { return m_text; }

private:
    void BuildOpeningText();

    const IOTagRequest *m_request;
    HVALUE m_value;
    const HRESULT32 *m_status;
    int64_t m_start = 0;
    bool m_enabled;
    bool m_closed = false;
    char16_t m_text[1024];
};

// The driver found why the current drvIO call of this thread fails; the
// first cause noted is the one the call's failure reports.
void NoteCallFailure(CallFailureInfo failure);

// Milliseconds since a PerfCounter() reading.
double ElapsedMs(int64_t start);
