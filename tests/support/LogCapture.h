// Collects the driver log's lines while it lives, each without its line end;
// the log may write from any thread.
#pragma once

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
    // Lines equal to line.
    int CountLines(const std::string &line)
    {
        int n = 0;
        for (const std::string &l : Lines()) n += l == line;
        return n;
    }
    bool HasLine(const std::string &line) { return Find(line) >= 0; }
    // Position of the first line equal to line at or after from, or -1.
    int Find(const std::string &line, int from = 0)
    {
        std::vector<std::string> lines = Lines();
        for (size_t i = from < 0 ? 0 : size_t(from); i < lines.size(); ++i)
            if (lines[i] == line) return int(i);
        return -1;
    }
    // Lines that contain text.
    int CountContaining(const std::string &text)
    {
        int n = 0;
        for (const std::string &l : Lines()) n += l.find(text) != std::string::npos;
        return n;
    }
    bool Contains(const std::string &text) { return CountContaining(text) > 0; }
    // Every line, each ended by a newline: for a failure message.
    std::string All()
    {
        std::string all;
        for (const std::string &l : Lines()) all += l + "\n";
        return all;
    }

private:
    static void Sink(void *context, const char *line)
    {
        auto *self = static_cast<LogCapture *>(context);
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.push_back(std::move(text));
    }
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};
