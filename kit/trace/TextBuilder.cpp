#include "TextBuilder.h"

TextBuilder::TextBuilder(char16_t *buffer, size_t cap, uint32_t mode)
    : todayYear(0), todayMonth(0), todayDay(0), m_buffer(buffer), m_free(cap ? cap - 1 : 0), m_cap(cap), m_mode(mode)
{
    if (m_buffer && m_cap) m_buffer[0] = 0;
}
bool TextBuilder::Append(const char16_t *) { return false; }
bool TextBuilder::Append(const char16_t *, size_t) { return false; }
bool TextBuilder::AppendF(const char16_t *, ...) { return false; }
bool TextBuilder::AppendV(const char16_t *, va_list) { return false; }
const char16_t *TextBuilder::Finish() { return m_buffer; }

void ValueText(HVALUE, TextBuilder &) {}
void TimeText(uint32_t, uint32_t, TextBuilder &) {}
void RequestText(const IOTagRequest &, TextBuilder &) {}
void AddressText(const char16_t *, const char16_t *, const IOTagAddress &, TextBuilder &) {}
const char16_t *ServiceName(uint16_t) { return nullptr; }
