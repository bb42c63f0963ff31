// Collects the driver log's lines for the tag-service tests.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tessel.h"

class LogCapture {
public:
    LogCapture() { LogSetSink(&LogCapture::Sink, this); }
    ~LogCapture() { LogSetSink(nullptr, nullptr); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }
    bool Has(const std::string &line)
    {
        auto lines = Lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

private:
    static void Sink(void *context, const char *line)
    {
        auto *self = static_cast<LogCapture *>(context);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.emplace_back(line);
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

inline std::string Utf8(const char16_t *text) { return IOToUtf8(text ? text : u""); }
