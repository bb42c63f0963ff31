// Locks, events and the clock the driver runs on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Critical sections are re-entrant.
using CCriticalSection = std::recursive_mutex;
using CSingleLock = std::lock_guard<std::recursive_mutex>;

// Manual-reset event.
class CEvent {
public:
    explicit CEvent(bool signalled = false) : m_signalled(signalled) {}
    void Set()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = true;
        m_cond.notify_all();
    }
    void Reset()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = false;
    }
    bool IsSet()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_signalled;
    }
    // Sets the event and answers whether it was set already, in one step.
    bool TestAndSet()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool was = m_signalled;
        m_signalled = true;
        m_cond.notify_all();
        return was;
    }
    // True when signalled within the time.
    bool Wait(uint32_t ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_signalled; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_signalled;
};

inline void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// High-resolution counter in nanoseconds.
inline int64_t PerfCounter()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
inline int64_t PerfFrequency() { return 1000000000; }
