/*
 * Builds log lines as UTF-8 and passes each to an optional file and up to two sinks. LogV and T
 * leave 24 bytes free at the start of a line, and WriteLine puts the time there, so the text is
 * never moved. One mutex guards the shared state, while two atomic flags, recomputed by each
 * setter, let a disabled log return without locking. Sinks are called with the mutex held, so a
 * sink must not log or change the log's setup, or it would deadlock.
 */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "tessel.h"

namespace {

struct LogState {
    std::mutex mutex;
    int fd = -1;
    LogSink sink = nullptr;
    void *sinkContext = nullptr;
    LogSink failureSink = nullptr;
    LogFailedSink failed = nullptr;
    void *failureContext = nullptr;
    // Second for which prefix was built; -1 means none yet, so the first line builds it.
    time_t prefixSecond = -1;
    char prefix[64] = {}; // "YYYY-MM-DD HH:MM:SS." of prefixSecond
};

// A local static is built on first use, so logging also works from initialisers that run before
// this file's globals.
LogState &State()
{
    static LogState state;
    return state;
}

std::atomic<bool> g_enabled{false}; // a line goes somewhere
std::atomic<bool> g_trace{false};   // and the texts of successful calls are wanted
std::atomic<int> g_mode{0};

// The caller holds s.mutex. A failure sink alone turns lines on but not tracing, so successful
// calls need not be put into text for it.
void UpdateEnabled(LogState &s)
{
    const bool trace = s.fd >= 0 || s.sink != nullptr;
    g_trace.store(trace, std::memory_order_release);
    g_enabled.store(trace || s.failureSink != nullptr, std::memory_order_release);
}

// Appends the UTF-8 form of text to dst, growing it only past its inline room.
void AppendUtf8(std::string &dst, const char16_t *text, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        char32_t cp = text[i];
        if (cp < 0x80) {
            dst.push_back(static_cast<char>(cp));
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < length && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // The second unit is then skipped.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Half a pair has no valid UTF-8 form; U+FFFD takes its place, so the output stays
            // well formed.
            cp = 0xFFFD;
        }
        if (cp < 0x800) {
            dst.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        } else if (cp < 0x10000) {
            dst.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            dst.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        } else {
            dst.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            dst.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            dst.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        }
        // The last byte is common to all the longer forms: U+00E9 becomes C3 from the branch above
        // and A9 here.
        dst.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Writes "time text\n" with one write and hands text to the sink. The line
// buffer holds the prefix room (24 bytes) before the text.
void WriteLine(std::string &line)
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    LogState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The sinks get the text without the time. They run before the newline is appended, so they
    // see none.
    if (s.sink) s.sink(s.sinkContext, line.c_str() + 24);
    if (s.failureSink) s.failureSink(s.failureContext, line.c_str() + 24);
    if (s.fd < 0) return;
    // The local time is worked out once a second; lines within the same second reuse the cached
    // text.
    if (now.tv_sec != s.prefixSecond) {
        tm local;
        localtime_r(&now.tv_sec, &local);
        std::snprintf(s.prefix, sizeof s.prefix, "%04d-%02d-%02d %02d:%02d:%02d.", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        s.prefixSecond = now.tv_sec;
    }
    // "YYYY-MM-DD HH:MM:SS.mmm " is 24 bytes: 20 of the cached prefix, 3 digits, a blank.
    std::memcpy(&line[0], s.prefix, 20);
    unsigned ms = static_cast<unsigned>(now.tv_nsec / 1000000);
    // Leading zeros are kept: 45,600,000 ns is 45 ms and gives 045.
    line[20] = static_cast<char>('0' + ms / 100);
    line[21] = static_cast<char>('0' + ms / 10 % 10);
    line[22] = static_cast<char>('0' + ms % 10);
    line[23] = ' ';
    line.push_back('\n');
    const char *p = line.data();
    size_t left = line.size();
    // A write may take only part of the line or be interrupted by a signal, so the rest is sent
    // again. Any other failure drops the remainder instead of blocking the caller.
    while (left > 0) {
        ssize_t n = ::write(s.fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string LocalPath(const char16_t *path)
{
    std::string p = IOToUtf8(path ? path : u"");
    if (!p.empty() && p[0] == '\\') p.erase(0, 1);
    for (char &c : p)
        if (c == '\\') c = '/';
    return p;
}

} // namespace

bool LogEnabled(int) { return g_enabled.load(std::memory_order_acquire); }

bool LogTraceEnabled(int) { return g_trace.load(std::memory_order_acquire); }

void LogV(int channel, const char16_t *fmt, va_list ap)
{
    if (!LogEnabled(channel) || !fmt) return;
    char16_t local[1024];
    va_list again;
    // The first formatting uses up ap; a text too long for the local buffer needs the arguments a
    // second time.
    va_copy(again, ap);
    int n = IOFormatV(local, sizeof local / sizeof local[0], fmt, ap);
    std::string line;
    line.reserve(24 + 2 * static_cast<size_t>(n) + 2);
    line.assign(24, ' ');
    // A text of exactly 1024 units does not fit, because the terminator needs one of them.
    if (n < static_cast<int>(sizeof local / sizeof local[0])) {
        AppendUtf8(line, local, static_cast<size_t>(n));
    } else {
        std::u16string big(static_cast<size_t>(n) + 1, u'\0');
        IOFormatV(big.data(), big.size(), fmt, again);
        AppendUtf8(line, big.data(), static_cast<size_t>(n));
    }
    va_end(again);
    WriteLine(line);
}

void Log(int channel, const char16_t *fmt, ...)
{
    if (!LogEnabled(channel)) return;
    va_list ap;
    va_start(ap, fmt);
    LogV(channel, fmt, ap);
    va_end(ap);
}

void T(const char *fmt, ...)
{
    if (!LogEnabled(logDriver) || !fmt) return;
    char local[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(local, sizeof local, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    std::string line;
    line.reserve(24 + static_cast<size_t>(n) + 2);
    line.assign(24, ' ');
    if (n < static_cast<int>(sizeof local)) {
        line.append(local, static_cast<size_t>(n));
    } else {
        // One extra byte takes the terminator that vsnprintf writes; the second resize cuts it off
        // again.
        line.resize(24 + static_cast<size_t>(n) + 1);
        va_start(ap, fmt);
        std::vsnprintf(&line[24], static_cast<size_t>(n) + 1, fmt, ap);
        va_end(ap);
        line.resize(24 + static_cast<size_t>(n));
    }
    // WriteLine adds its own newline, so one from the caller would leave a blank line. The size
    // test keeps the 24 reserved bytes intact.
    if (line.size() > 24 && line.back() == '\n') line.pop_back();
    WriteLine(line);
}

void LogToFile(const char16_t *path)
{
    std::string local = LocalPath(path);
    LogState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The old file is closed first, so a failed open leaves no log file at all, and UpdateEnabled
    // then takes this into account.
    if (s.fd >= 0) ::close(s.fd);
    s.fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (s.fd < 0) std::fprintf(stderr, "tessel: cannot open log file '%s': %s\n", local.c_str(), std::strerror(errno));
    UpdateEnabled(s);
}

void LogClose()
{
    LogState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    UpdateEnabled(s);
}

void LogMode(int mode) { g_mode.store(mode, std::memory_order_relaxed); }

int LogGetMode() { return g_mode.load(std::memory_order_relaxed); }

void LogSetSink(LogSink sink, void *context)
{
    LogState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink = sink;
    s.sinkContext = context;
    UpdateEnabled(s);
}

void LogSetFailureSink(LogSink sink, LogFailedSink failed, void *context)
{
    LogState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failureSink = sink;
    // Without a sink the callback is dropped too, so LogCallFailed has nothing to call once
    // failure reporting is switched off.
    s.failed = sink ? failed : nullptr;
    s.failureContext = context;
    UpdateEnabled(s);
}

void LogCallFailed(HRESULT32 status, CallFailureInfo failure)
{
    if (!LogEnabled(logDriver)) return;
    LogState &s = State();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.failed) s.failed(s.failureContext, status, failure);
}
