#include "Clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

constexpr int64_t kNsPerSecond = 1000000000;
// The offset between the wall clock and the steady clock changes only when
// the wall clock is set; this resample bounds the error where that goes
// unnoticed.
constexpr int64_t kResampleNs = kNsPerSecond;

std::atomic<IOClockSource *> g_source{nullptr};

int64_t Read(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

int64_t WallNs()
{
    if (IOClockSource *s = g_source.load(std::memory_order_acquire)) return s->WallNs();
    return Read(CLOCK_REALTIME);
}

// A double holds seconds since the epoch to a quarter of a microsecond.
double Seconds(int64_t wallNs) { return static_cast<double>(wallNs) * 1e-9; }

// Wall minus steady, shared by every thread. A sample belongs to the count of
// clock settings it was taken under; one taken while the clock was being set
// is stale at once. Two threads sampling together store offsets a few
// nanoseconds apart: either pair is good.
struct Offset {
    std::atomic<int64_t> wallMinusSteady{0};
    std::atomic<int64_t> sampledAt{0};
    std::atomic<uint32_t> sampledUnder{0};
    std::atomic<uint32_t> settings{1}; // the first use samples
};
Offset g_offset;

int64_t SampledOffset(int64_t steadyNs)
{
    const uint32_t settings = g_offset.settings.load(std::memory_order_acquire);
    if (g_offset.sampledUnder.load(std::memory_order_acquire) == settings &&
        steadyNs - g_offset.sampledAt.load(std::memory_order_relaxed) < kResampleNs)
        return g_offset.wallMinusSteady.load(std::memory_order_relaxed);
    const int64_t steady = IOSteadyNs();
    const int64_t offset = WallNs() - steady;
    g_offset.wallMinusSteady.store(offset, std::memory_order_relaxed);
    g_offset.sampledAt.store(steady, std::memory_order_relaxed);
    g_offset.sampledUnder.store(settings, std::memory_order_release);
    return offset;
}

// The steady reading of the calling thread's latest exchange, until taken.
struct ThreadExchange {
    int64_t ns = 0;
    bool noted = false;
};
thread_local ThreadExchange t_exchange;

} // namespace

int64_t IOSteadyNs()
{
    if (IOClockSource *s = g_source.load(std::memory_order_acquire)) return s->SteadyNs();
    return Read(CLOCK_MONOTONIC);
}

double IOWallTimeAt(int64_t steadyNs) { return Seconds(steadyNs + SampledOffset(steadyNs)); }

double IOExchangeTime()
{
    ThreadExchange &e = t_exchange;
    if (!e.noted) return Seconds(WallNs());
    e.noted = false;
    return IOWallTimeAt(e.ns);
}

void IOClockWasSet() { g_offset.settings.fetch_add(1, std::memory_order_acq_rel); }

void IOSetClockSourceForTests(IOClockSource *source)
{
    g_source.store(source, std::memory_order_release);
    IOClockWasSet();
}

void NoteExchangeTime(int64_t steadyNs)
{
    ThreadExchange &e = t_exchange;
    e.ns = steadyNs;
    e.noted = true;
}

void ForgetExchangeTime() { t_exchange.noted = false; }

namespace {

// Far enough never to expire in practice, near enough for a 32-bit time_t.
constexpr time_t kWatchSpan = 365 * 24 * 3600;

bool ArmClockSetWatch(int fd)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    itimerspec at{};
    at.it_value.tv_sec = now.tv_sec + kWatchSpan;
    return timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &at, nullptr) == 0;
}

} // namespace

int OpenClockSetWatch()
{
    int fd = timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd >= 0 && !ArmClockSetWatch(fd)) {
        close(fd);
        fd = -1;
    }
    return fd;
}

void ClockSetWatchReadable(int fd)
{
    uint64_t expirations;
    // ECANCELED: the clock was set. An expiry (a year on) is harmless.
    if (read(fd, &expirations, sizeof expirations) < 0 && errno != ECANCELED) return;
    IOClockWasSet();
    ArmClockSetWatch(fd);
}
