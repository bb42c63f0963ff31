// Bounded text building and the text forms of values, times, requests and
// tag addresses, shared by every log line that shows a value or a tag.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "driverapi.h"

enum TextMode : uint32_t {
    TEXT_NO_PREFIX = 1,       // leave out the quality and time prefix of values
    TEXT_NO_ARRAY_HEADER = 2, // leave out "array(n;T) " of arrays
};

// Writes into the caller's buffer of cap wide characters (terminator
// included). A text that does not fit is cut, and Finish() marks the cut
// with "...".
class TextBuilder {
public:
    TextBuilder(char16_t *buffer, size_t cap, uint32_t mode = 0);
    bool Append(const char16_t *text);
    bool Append(const char16_t *text, size_t length);
    bool AppendF(const char16_t *fmt, ...);
    bool AppendV(const char16_t *fmt, va_list ap);
    const char16_t *Finish(); // terminates, marks a cut, answers the buffer
    bool Full() const { return m_full; }
    uint32_t Mode() const { return m_mode; }
    void SetMode(uint32_t mode) { m_mode = mode; }
    const char16_t *Text() const { return m_buffer; }
    size_t Length() const { return m_pos; }
    // Today's date, taken when the builder is set up.
    uint16_t todayYear, todayMonth, todayDay;

private:
    char16_t *m_buffer;
    size_t m_pos = 0;
    size_t m_free;
    size_t m_cap;
    uint32_t m_mode;
    bool m_full = false;
};

void ValueText(HVALUE value, TextBuilder &tb);
void TimeText(uint32_t seconds, uint32_t milliseconds, TextBuilder &tb);
void RequestText(const IOTagRequest &request, TextBuilder &tb);
// name and param may be null; Unnormalize passes neither.
void AddressText(const char16_t *name, const char16_t *param, const IOTagAddress &address, TextBuilder &tb);
// Operation name of a service code ("ReadValue", ...) or null.
const char16_t *ServiceName(uint16_t service);
