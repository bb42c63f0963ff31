// Test doubles for the physical layers: a host that reads answers through
// GetBytes, loopback peers on threads, a socat pty pair, and a log capture.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "../../platform/tessel/PhysicalLayers.h"
#include "LogCapture.h"
#include "StubHost.h"

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

inline int64_t MsSince(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Reads the answer as a protocol layer does, one GetBytes per byte: a fixed
// count, or the Modbus/TCP length from the header when answerBytes is 0.
class TestHost : public StubHost {
public:
    struct Event {
        int32_t type, source, error;
        std::string text;
    };

    IIOInterface *link = nullptr;
    uint32_t answerBytes = 0;
    // Reads through the link's reader of the answer instead of GetBytes.
    bool throughReader = false;
    // Whether the reader was there for this host, and not for another one.
    const IIOHost *otherHost = nullptr;
    bool sawReader = false, sawReaderOfOther = false;

    HRESULT32 IOReceiveBuffer(CBuffer *receive, CBuffer *) override
    {
        IIOAnswerReader *reader = IOAnswerReaderFor(this);
        sawReader = reader != nullptr;
        sawReaderOfOther = otherHost && IOAnswerReaderFor(otherHost) != nullptr;
        uint32_t want = answerBytes ? answerBytes : 6;
        for (uint32_t i = 0; i < want; ++i) {
            uint8_t *p;
            if (Failed(receive->GrowAlloc(1, &p))) return E_OUTOFMEMORY;
            HRESULT32 hr = throughReader && reader ? reader->ReadAnswer(p, 1) : link->GetBytes(p, 1);
            if (Failed(hr)) return hr;
            if (!answerBytes && i == 5) want += uint32_t((*receive)[4]) << 8 | (*receive)[5];
        }
        return S_OK;
    }

    HRESULT32 ReportEvent(int32_t type, int32_t source, int32_t error, const char16_t *fmt, ...) override
    {
        va_list ap;
        va_start(ap, fmt);
        std::string text = IOToUtf8(IOFormatStringV(fmt, ap));
        va_end(ap);
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back({type, source, error, text});
        return S_OK;
    }

    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    bool HasEvent(int32_t type)
    {
        for (const auto &e : Events())
            if (e.type == type) return true;
        return false;
    }

private:
    std::mutex mutex;
    std::vector<Event> events;
};

// Sets the log's mode while it lives, then mode 1 again.
class LogModeScope {
public:
    explicit LogModeScope(int mode) { LogMode(mode); }
    ~LogModeScope() { LogMode(1); }
};

// Captures the driver log, written in the given mode, while it lives.
class ModeLogCapture : private LogModeScope, public LogCapture {
public:
    explicit ModeLogCapture(int mode = 1) : LogModeScope(mode) {}
};

// Polls until pred holds or the time is up.
inline bool WaitFor(const std::function<bool()> &pred, int ms = 3000)
{
    auto start = Clock::now();
    while (MsSince(start) < ms) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

inline uint32_t StateOf(IIOInterface *link)
{
    uint32_t s = 99;
    link->GetLinkState(&s);
    return s;
}

int CountOpenFds();
// Reads exactly n bytes within ms; false on time-out, close or stop.
bool ReadExact(int fd, uint8_t *dst, size_t n, int ms);
bool WriteAll(int fd, const Bytes &bytes);

// A Modbus/TCP read of one holding register and its answer.
Bytes TcpRequest(uint16_t tid);
Bytes TcpAnswer(uint16_t tid, uint16_t value);
// Reads one Modbus/TCP request from a peer socket; its transaction id or -1.
int ReadTcpRequest(int fd, int ms);

// A loopback TCP or UDP peer on a thread. For TCP, handler runs once per
// accepted connection (the server's thread, one at a time) and the socket is
// closed when it returns; for UDP, handler gets the socket itself.
class LoopbackPeer {
public:
    using Handler = std::function<void(int fd, LoopbackPeer &peer)>;
    LoopbackPeer(Handler handler, int type = SOCK_STREAM, uint16_t port = 0);
    ~LoopbackPeer() { Stop(); }
    void Stop();
    uint16_t Port() const { return m_port; }
    bool Stopping() const { return m_stop.load(); }
    int Connections() const { return m_connections.load(); }

private:
    void Run();
    Handler m_handler;
    int m_type;
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::thread m_thread;
};

// Answers every Modbus/TCP request with its transaction id as the value.
void AnswerTcpRequests(int fd, LoopbackPeer &peer);

// Two linked ptys made by socat; skipped when socat is missing.
class PtyPair {
public:
    PtyPair();
    ~PtyPair();
    bool Ok() const { return m_pid > 0; }
    std::string a, b; // the two link paths
private:
    int m_pid = -1;
    // socat ends when the last opener of either side closes it.
    int m_holdA = -1, m_holdB = -1;
};

// Counts calls from threads that opted in (not the peers' threads); clock
// counts the readings of any clock (clock_gettime, gettimeofday, time).
struct SyscallCounts {
    int send = 0, recv = 0, poll = 0, read = 0, write = 0, clock = 0;
};
void CountSyscallsOnThisThread(bool on);
SyscallCounts &ThreadSyscalls();

CConfigData EthernetConfig(uint16_t port, uint32_t timeoutMs = 500);
