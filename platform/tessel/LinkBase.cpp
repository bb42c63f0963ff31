// The exchange on a link: the receive buffer and its fills, the send paths
// and frame logging.
#include "LinkBase.h"

#include "Clock.h"
#include "LinkTime.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace {

constexpr HRESULT32 kTimedOut = 1;
// A recover period of 0 retries at this pace instead of spinning.
constexpr uint32_t kMinRecoverMs = 100;

// The link whose Transfer calls its host's IOReceiveBuffer on this thread.
struct Receiving {
    const IIOHost *host;
    IIOAnswerReader *reader;
};
thread_local Receiving t_receiving{nullptr, nullptr};

} // namespace

CLinkBase::CLinkBase(CConfigData &config, IIOHost *host, LinkEventSource source) : m_host(host), m_source(source)
{
    m_timeoutMs = config.GetUInt(u"IO.TimeoutMs", 1000);
    m_recoverEnable = config.GetInt(u"IO.RecoverEnable", 1) != 0;
    uint32_t period = config.GetUInt(u"IO.RecoverPeriodSec", 5);
    m_recoverPeriodMs = period > UINT32_MAX / 1000 ? UINT32_MAX : period * 1000;
    if (m_recoverPeriodMs < kMinRecoverMs) m_recoverPeriodMs = kMinRecoverMs;
    m_giveUpEnable = config.GetInt(u"IO.GiveUpEnable", 0) != 0;
    m_giveUpTries = config.GetUInt(u"IO.GiveUpTries", 0);
    uint32_t idle = config.GetInt(u"IO.InactivityEnable", 0) ? config.GetUInt(u"IO.InactivityPeriodSec", 0) : 0;
    m_inactivityMs = idle > UINT32_MAX / 1000 ? UINT32_MAX : idle * 1000;
    m_stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_endedFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_clockSetFd = OpenClockSetWatch();
}

CLinkBase::~CLinkBase() { Close(); }

int64_t CLinkBase::Now() { return IOSteadyNs(); }

HRESULT32 CLinkBase::QueryInterface(const IOGUID &iid, void **out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IIOTimedRead) {
        AddRef();
        *out = static_cast<IIOTimedRead *>(this);
        return S_OK;
    }
    if (iid == IID_IIOPipelined) {
        AddRef();
        *out = static_cast<IIOPipelined *>(this);
        return S_OK;
    }
    if (iid == IID_IIOExchange) {
        AddRef();
        *out = static_cast<IIOExchange *>(this);
        return S_OK;
    }
    if (iid == IID_IIOStaleInput) {
        AddRef();
        *out = static_cast<IIOStaleInput *>(this);
        return S_OK;
    }
    if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *out = static_cast<IIOInterface *>(this);
    return S_OK;
}

// The thread must stop while the derived link still exists.
void CLinkBase::BeforeLastDelete() { Close(); }

HRESULT32 CLinkBase::Transfer(CBuffer *send, CBuffer *receive, CStats *stats)
{
    // An earlier exchange's time is never this one's, whatever becomes of it.
    ForgetExchangeTime();
    int64_t at = 0;
    const HRESULT32 hr = Run(send, receive, stats, nullptr, &at);
    if (at) NoteExchangeTime(at);
    return hr;
}

HRESULT32 CLinkBase::Exchange(CBuffer *send, CBuffer *receive, CStats *stats, IIOAnswerHandler *handler, int64_t *atNs)
{
    int64_t at = 0;
    const HRESULT32 hr = handler ? Run(send, receive, stats, handler, &at) : E_POINTER;
    if (atNs) *atNs = at;
    return hr;
}

// The exchange; its answer read by handler, or without one by the host's
// IOReceiveBuffer, which finds this link's reader through IOAnswerReaderFor.
HRESULT32 CLinkBase::Run(CBuffer *send, CBuffer *receive, CStats *stats, IIOAnswerHandler *handler, int64_t *atNs)
{
    std::lock_guard<std::recursive_mutex> lock(m_io);
    HRESULT32 hr = S_OK;
    if (m_fd < 0) {
        // Fail fast between recovery attempts; only an idled link re-opens here.
        hr = m_idle.load() && !Stopping() ? ReopenIdle() : E_FAIL;
        if (Failed(hr)) {
            if (stats) ++stats->failures;
            return hr;
        }
    }
    // Nothing of an earlier exchange may pass for this one's answer.
    m_rxHead = m_rxTail = 0;
    if (m_dirty || m_alwaysDrain) {
        DropPendingInput();
        m_dirty = false;
    }
    m_timeoutLogged = false;
    m_answerDue = receive != nullptr;
    if (send && send->GetSize()) {
        LogFrame(u"TX", send->Data(), send->GetSize());
        hr = SendFrame(send->Data(), send->GetSize());
        if (Failed(hr)) {
            m_dirty = true;
            if (stats) ++stats->failures;
            return hr;
        }
        if (stats) {
            ++stats->framesSent;
            stats->bytesSent += send->GetSize();
        }
    }
    // The one clock reading of the exchange: the answer's deadline, the last
    // use and the time its values are stamped with (IOExchangeTime).
    const int64_t start = Now();
    m_sentNs = start;
    m_deadlineNs = start + int64_t(m_timeoutMs) * kNsPerMs;
    m_freshDeadline = true;
    m_inTransfer = true;
    m_exchangeThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (send && send->GetSize() && m_suppressEcho) hr = Take(nullptr, static_cast<uint32_t>(send->GetSize()));
    if (Succeeded(hr) && receive) {
        if (handler) {
            hr = handler->OnAnswer(receive, send, static_cast<IIOAnswerReader *>(this));
        } else if (m_host) {
            Receiving &receiving = t_receiving;
            const Receiving outer = receiving;
            receiving = {m_host, static_cast<IIOAnswerReader *>(this)};
            hr = m_host->IOReceiveBuffer(receive, send);
            receiving = outer;
        } else {
            hr = E_POINTER;
        }
        if (Succeeded(hr) && stats) {
            ++stats->framesReceived;
            stats->bytesReceived += receive->GetSize();
        }
    }
    m_exchangeThread.store(std::thread::id(), std::memory_order_relaxed);
    m_inTransfer = false;
    if (Failed(hr)) {
        m_dirty = true;
        if (stats) ++stats->failures;
    }
    if (m_rxHead != m_rxTail) m_dirty = true;
    const int64_t at = m_endReading ? Now() : start;
    m_lastUse.store(at, std::memory_order_relaxed);
    if (Succeeded(hr)) *atNs = at;
    return hr;
}

HRESULT32 CLinkBase::SendWhole(const uint8_t *data, uint32_t size, CStats *stats)
{
    if (!data && size) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(m_io);
    HRESULT32 hr = S_OK;
    if (m_fd < 0) hr = m_idle.load() && !Stopping() ? ReopenIdle() : E_FAIL;
    if (Succeeded(hr) && size) {
        LogFrame(u"TX", data, size);
        m_answerDue = true;
        hr = SendFrame(data, size);
    }
    if (stats) {
        if (Failed(hr)) {
            ++stats->failures;
        } else {
            ++stats->framesSent;
            stats->bytesSent += size;
        }
    }
    // The caller's answer, read by whichever caller reads, takes the time its request went out.
    const int64_t now = Now();
    m_lastUse.store(now, std::memory_order_relaxed);
    if (Succeeded(hr))
        NoteExchangeTime(now);
    else
        ForgetExchangeTime();
    return hr;
}

HRESULT32 CLinkBase::ReceiveFollowing(uint8_t *destination, uint32_t count, uint32_t firstByteMs)
{
    if (!destination && count) return E_POINTER;
    const int64_t firstBy = Now() + int64_t(firstByteMs) * kNsPerMs;
    std::unique_lock<std::recursive_mutex> lock(m_io);
    while (m_rxHead == m_rxTail && !InputBuffered()) {
        if (m_fd < 0) return E_FAIL;
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_endedFd, POLLIN, 0}};
        const uint64_t connection = m_connection;
        lock.unlock();
        int n = poll(p, 2, MsUntil(firstBy, Now()));
        int err = errno;
        lock.lock();
        if (p[1].revents & POLLIN) {
            uint64_t v;
            ssize_t drained = read(m_endedFd, &v, sizeof v);
            (void)drained;
        }
        if (m_connection != connection || m_fd < 0) return E_FAIL; // ended and logged by whoever ended it
        if (n < 0 && err != EINTR) {
            LinkLost(err);
            return E_FAIL;
        }
        if (n == 0) return IO_S_NOTHING;
        if (!(p[0].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL))) continue;
        ssize_t r = ReadSome(m_rx, kRxSize);
        HRESULT32 hr;
        m_rxHead = m_rxTail = 0;
        if (Received(r, p[0], hr) && Failed(hr)) return hr;
    }
    m_lastUse.store(Now(), std::memory_order_relaxed);
    HRESULT32 hr = Take(destination, count, Now() + int64_t(m_timeoutMs) * kNsPerMs);
    if (Failed(hr) && m_fd >= 0) {
        // Bytes of this frame may still come and would pass for the next one's.
        Log(logDriver, u"%hs: time-out, the rest of %u bytes did not follow within %u ms", PeerName(), count,
            m_timeoutMs);
        LinkLost(ETIMEDOUT);
    }
    return hr;
}

HRESULT32 CLinkBase::DropConnection()
{
    std::lock_guard<std::recursive_mutex> lock(m_io);
    LinkLost(EPROTO);
    return S_OK;
}

HRESULT32 CLinkBase::DiscardReceived(uint32_t *count)
{
    std::lock_guard<std::recursive_mutex> lock(m_io);
    size_t dropped = m_rxTail - m_rxHead;
    m_rxHead = m_rxTail = 0;
    if (m_fd >= 0) dropped += DropPendingInput();
    m_dirty = false;
    if (count) *count = static_cast<uint32_t>(std::min<size_t>(dropped, UINT32_MAX));
    return S_OK;
}

HRESULT32 CLinkBase::ReadByte(uint8_t *out) { return GetBytes(out, 1); }

HRESULT32 CLinkBase::GetBytes(uint8_t *destination, uint32_t count)
{
    if (!destination && count) return E_POINTER;
    // The answer of an exchange is read by its own thread, which holds the lock already.
    if (m_exchangeThread.load(std::memory_order_relaxed) == std::this_thread::get_id()) return Take(destination, count);
    std::lock_guard<std::recursive_mutex> lock(m_io);
    return Take(destination, count);
}

HRESULT32 CLinkBase::GetBytesWithin(uint8_t *destination, uint32_t count, uint32_t timeoutMs)
{
    if (!destination && count) return E_POINTER;
    const int64_t deadline = Now() + int64_t(timeoutMs) * kNsPerMs;
    if (m_exchangeThread.load(std::memory_order_relaxed) == std::this_thread::get_id())
        return Take(destination, count, deadline);
    std::lock_guard<std::recursive_mutex> lock(m_io);
    return Take(destination, count, deadline);
}

// A null destination drops the bytes (the echo of a two-wire line).
HRESULT32 CLinkBase::TakeWaiting(uint8_t *destination, uint32_t count, int64_t deadlineNs)
{
    uint32_t done = 0;
    int64_t deadline = deadlineNs;
    for (;;) {
        uint32_t n = m_rxTail - m_rxHead;
        if (n > count - done) n = count - done;
        if (destination) std::memcpy(destination + done, m_rx + m_rxHead, n);
        m_rxHead += n;
        done += n;
        if (done == count) return S_OK;
        if (!deadline) deadline = m_inTransfer ? m_deadlineNs : Now() + int64_t(m_timeoutMs) * kNsPerMs;
        HRESULT32 hr = Fill(deadline, count - done);
        if (hr == kTimedOut) {
            m_dirty = true;
            // Outside an exchange a time-out is the silence the caller waits for.
            // So is the end of a read with the caller's own time-out.
            if (!deadlineNs && m_inTransfer && !m_timeoutLogged && LogEnabled(logDriver)) {
                m_timeoutLogged = true;
                Log(logDriver, u"%hs: time-out, %u of %u bytes received within %u ms", PeerName(), done, count,
                    m_timeoutMs);
            }
            return E_FAIL;
        }
        if (Failed(hr)) return hr;
    }
}

IIOAnswerReader *IOAnswerReaderFor(const IIOHost *host)
{
    const Receiving &receiving = t_receiving;
    return host && receiving.host == host ? receiving.reader : nullptr;
}

ssize_t CLinkBase::ReadWaiting(uint8_t *, size_t, uint32_t)
{
    errno = ENOTSUP;
    return -1;
}

// Refills the empty receive buffer with one read of whatever has arrived,
// and on a link that paces its bytes one more read for what the line brought
// meanwhile of the missing ones.
HRESULT32 CLinkBase::Fill(int64_t deadlineNs, uint32_t missing)
{
    HRESULT32 hr = FillOnce(deadlineNs);
    if (hr != S_OK || m_rxTail >= missing || m_fd < 0) return hr;
    const int64_t wait = PieceWaitNs(missing - m_rxTail);
    if (wait <= 0) return hr;
    int64_t until = Now() + wait;
    if (until > deadlineNs) until = deadlineNs;
    if (!SleepUntil(until, 0)) return hr;
    ssize_t r = ReadSome(m_rx + m_rxTail, kRxSize - m_rxTail);
    // Nothing, or a failure: the next wait sees it.
    if (r > 0) {
        LogFrame(u"RX", m_rx + m_rxTail, size_t(r));
        m_rxTail += static_cast<uint32_t>(r);
        if (m_rxTail == kRxSize) m_dirty = true;
    }
    return hr;
}

HRESULT32 CLinkBase::FillOnce(int64_t deadlineNs)
{
    m_rxHead = m_rxTail = 0;
    // The first wait of an exchange has its whole time-out left, so it needs
    // no clock reading and, where the link can, no poll either.
    bool fresh = m_inTransfer && m_freshDeadline && deadlineNs == m_deadlineNs;
    m_freshDeadline = false;
    // Bytes the link holds decoded or not yet decoded (a TLS record begun) are
    // read before any poll; once a read asked to wait, the wait is a poll.
    bool buffered = InputBuffered();
    for (;;) {
        if (m_fd < 0) return E_FAIL;
        pollfd p{m_fd, POLLIN, 0};
        int waitMs = -1;
        if (fresh) {
            fresh = false;
            waitMs = int(std::min<uint32_t>(m_timeoutMs, INT32_MAX));
            if (waitMs > 0) {
                ssize_t r = ReadWaiting(m_rx, kRxSize, m_timeoutMs);
                if (r >= 0 || errno != ENOTSUP) {
                    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                        buffered = false;
                        continue; // the rest of the time-out, if any, is waited for below
                    }
                    HRESULT32 hr;
                    if (Received(r, p, hr)) return hr;
                    continue;
                }
            }
        }
        int n = buffered ? 1 : poll(&p, 1, waitMs >= 0 ? waitMs : MsUntil(deadlineNs, Now()));
        buffered = false;
        if (n == 0) return kTimedOut;
        if (n < 0) {
            if (errno == EINTR) continue;
            LinkLost(errno);
            return E_FAIL;
        }
        ssize_t r = ReadSome(m_rx, kRxSize);
        HRESULT32 hr;
        if (Received(r, p, hr)) return hr;
    }
}

// What one read answered: true with the outcome in hr, false to wait again.
bool CLinkBase::Received(ssize_t r, const pollfd &p, HRESULT32 &hr)
{
    hr = E_FAIL;
    if (p.revents & POLLNVAL) {
        LinkLost(EBADF);
        return true;
    }
    if (r > 0) {
        m_rxTail = static_cast<uint32_t>(r);
        if (size_t(r) == kRxSize) m_dirty = true; // more may wait in the kernel
        LogFrame(u"RX", m_rx, size_t(r));
        hr = S_OK;
        return true;
    }
    if (r == 0) {
        if (!EmptyReadEndsLink()) return false;
        LinkLost(0);
        return true;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        if (!(p.revents & (POLLERR | POLLHUP))) return false;
        LinkLost(err);
        return true;
    }
    if (IsTransientError(err)) {
        Log(logDriver, u"%hs: receive failed (%hs)", PeerName(), strerror(err));
        return true;
    }
    LinkLost(err);
    return true;
}

bool CLinkBase::SleepUntil(int64_t atNs, int64_t spinNs)
{
    for (;;) {
        const int64_t now = Now();
        const int64_t left = atNs - now;
        if (left <= 0) return !Stopping();
        if (left <= spinNs) continue;
        const int64_t sleep = left - spinNs;
        timespec ts{static_cast<time_t>(sleep / 1000000000), static_cast<long>(sleep % 1000000000)};
        pollfd p{m_stopFd, POLLIN, 0};
        int n = ppoll(&p, m_stopFd >= 0 ? 1 : 0, &ts, nullptr);
        if (n > 0) return false;
    }
}

HRESULT32 CLinkBase::WriteAll(const uint8_t *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = WriteSome(data + done, size - done);
        if (n >= 0) {
            done += size_t(n);
            continue;
        }
        int err = errno;
        if (err == EINTR) continue;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (WaitReady(m_fd, POLLOUT, int(std::min<uint32_t>(m_timeoutMs, INT32_MAX)), &err)) continue;
        } else if (!IsTransientError(err)) {
            LinkLost(err);
            return E_FAIL;
        }
        Log(logDriver, u"%hs: %hs failed (%hs)", PeerName(), m_writeCall, strerror(err));
        return E_FAIL;
    }
    return S_OK;
}

bool CLinkBase::WaitReady(int fd, short events, int timeoutMs, int *err)
{
    int64_t deadline = Now() + int64_t(timeoutMs) * kNsPerMs;
    for (;;) {
        pollfd fds[2] = {{fd, events, 0}, {m_stopFd, POLLIN, 0}};
        int n = poll(fds, m_stopFd >= 0 ? 2 : 1, MsUntil(deadline, Now()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *err = errno;
            return false;
        }
        if (n == 0) {
            *err = ETIMEDOUT;
            return false;
        }
        if (m_stopFd >= 0 && (fds[1].revents & POLLIN)) {
            *err = ECANCELED;
            return false;
        }
        return true;
    }
}

void CLinkBase::LogFrame(const char16_t *direction, const uint8_t *data, size_t size)
{
    if (!LogTraceEnabled(logDriver)) return;
    static const char kHex[] = "0123456789ABCDEF";
    try {
        std::string text;
        if (LogGetMode() == 2) {
            text.reserve(size * 2);
            for (size_t i = 0; i < size; ++i) {
                uint8_t b = data[i];
                if (b >= 0x20 && b < 0x7F) {
                    text += char(b);
                } else {
                    text += '<';
                    text += kHex[b >> 4];
                    text += kHex[b & 15];
                    text += '>';
                }
            }
        } else {
            text.reserve(size * 3);
            for (size_t i = 0; i < size; ++i) {
                if (i) text += ' ';
                text += kHex[data[i] >> 4];
                text += kHex[data[i] & 15];
            }
        }
        Log(logDriver, u"%s: %hs", direction, text.c_str());
    } catch (...) {
    }
}
