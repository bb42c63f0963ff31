// The connection's life on a link: the background thread that makes,
// re-makes and idles connections, the hand-over of a new one, its end and
// the scheduling of attempts, give-up included; the link state, its special
// tags and the events.
#include "LinkBase.h"

#include "Clock.h"
#include "LinkTime.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// How often the background thread retries closing an idle link that was busy.
constexpr int64_t kIdleRetryNs = 100 * kNsPerMs;

} // namespace

// Stores extraFd before anything can fail, so Close finds it and closes it whatever this call
// returns. A first connection can be made by the caller and installed, or left to the new thread
// with connectNow.
HRESULT32 CLinkBase::StartWorker(bool connectNow, int extraFd)
{
    m_extraFd = extraFd;
    if (m_stopFd < 0 || m_wakeFd < 0) {
        int err = errno;
        Log(logDriver, u"Physical layer: no event descriptor (%hs)", strerror(err));
        return StatusFromErrno(err);
    }
    // The attempt is queued before the thread exists. A due time of 0 lies behind any Now(), so
    // the first pass of Worker runs it without a wake-up.
    if (connectNow) {
        SetState(kLinkConnecting);
        std::lock_guard<std::mutex> lock(m_schedule);
        m_wantAttempt = true;
        m_nextAttemptNs = 0;
    }
    try {
        m_worker = std::thread([this] { Worker(); });
    } catch (...) {
        Log(logDriver, u"Physical layer: cannot start the connection thread");
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT32 CLinkBase::Close()
{
    // The exchange lets one caller do the teardown; a repeated call returns S_OK and touches
    // nothing.
    if (m_stop.exchange(true)) return S_OK;
    Wake(m_stopFd);
    // The join comes before m_io is taken, because the worker may be waiting for that lock in
    // InstallConnection and would never end. It also comes before the descriptors are closed,
    // since Worker polls them. A thread cannot join itself, hence the id check.
    if (m_worker.joinable() && m_worker.get_id() != std::this_thread::get_id()) m_worker.join();
    std::lock_guard<std::recursive_mutex> lock(m_io);
    if (m_fd >= 0) CloseConnection(m_fd);
    m_fd = -1;
    ConnectionChanged();
    for (int *fd : {&m_extraFd, &m_stopFd, &m_wakeFd, &m_endedFd, &m_clockSetFd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    m_rxHead = m_rxTail = 0;
    SetState(kLinkDisconnected);
    return S_OK;
}

// Follows each change of m_fd, so that the number tells one connection from the next and m_endedFd
// turns readable for whoever waits on it.
void CLinkBase::ConnectionChanged()
{
    ++m_connection;
    Wake(m_endedFd);
}

// A second report of the same loss finds m_fd at -1 and does nothing. The loss itself is not
// counted as a failed attempt; OnLinkLost decides whether the next one starts at once or after the
// recovery period.
void CLinkBase::LinkLost(int err)
{
    if (m_fd < 0) return;
    CloseConnection(m_fd);
    m_fd = -1;
    ConnectionChanged();
    // Equal head and tail empty the receive buffer; bytes left from the old connection would
    // otherwise be taken for data of the next one.
    m_rxHead = m_rxTail = 0;
    Notify(kEventLost, err, u"%hs: connection lost (%hs)", PeerName(), err ? strerror(err) : "closed by the peer");
    if (!m_recoverOnLoss) {
        SetState(kLinkListening);
        return;
    }
    bool atOnce = OnLinkLost();
    ScheduleAttempt(false, atOnce);
}

// Treats a connection that was installed and then turned down as a failed attempt.
// InstallConnection has zeroed the count, so the saved one is put back first: after 2 failures the
// count returns to 2, ScheduleAttempt makes it 3, and a limit of 3 is reached. Without this the
// count would restart with each such connection.
void CLinkBase::ConnectionRefused()
{
    if (m_fd < 0) return;
    CloseConnection(m_fd);
    m_fd = -1;
    ConnectionChanged();
    m_rxHead = m_rxTail = 0;
    {
        std::lock_guard<std::mutex> lock(m_schedule);
        m_failedTries = m_triesBeforeConnection;
    }
    if (!m_recoverOnLoss) {
        SetState(kLinkListening);
        return;
    }
    bool atOnce = OnLinkLost();
    ScheduleAttempt(true, atOnce);
}

// Giving up is tested first and wins over atOnce. A limit of 0 acts as 1, so the first failure
// then ends the attempts.
void CLinkBase::ScheduleAttempt(bool failed, bool atOnce)
{
    uint32_t tries = 0;
    {
        std::lock_guard<std::mutex> lock(m_schedule);
        if (failed) tries = ++m_failedTries;
        if (failed && m_giveUpEnable && tries >= (m_giveUpTries ? m_giveUpTries : 1)) {
            m_wantAttempt = false;
            SetState(kLinkGivenUp);
        } else if (atOnce || m_recoverEnable) {
            m_wantAttempt = true;
            // With a recovery period of 5000 ms the attempt is due 5,000,000,000 ns from now.
            m_nextAttemptNs = atOnce ? 0 : Now() + int64_t(m_recoverPeriodMs) * kNsPerMs;
            SetState(kLinkDisconnected);
            tries = 0;
        } else {
            m_wantAttempt = false;
            SetState(kLinkDisconnected);
            tries = 0;
        }
    }
    // Only the give-up branch leaves tries above 0. The event goes out after m_schedule is
    // released, so the host is not called with that lock held.
    if (tries) Notify(kEventGaveUp, 0, u"%hs: giving up after %u failed attempts", PeerName(), tries);
    // The worker may be asleep in poll with an older deadline, or with none.
    Wake(m_wakeFd);
}

// Takes m_io and m_schedule one after the other. Where both are held, as in ReconnectNow, m_io
// comes first; the reverse order could deadlock.
void CLinkBase::InstallConnection(int fd, bool announce)
{
    {
        std::lock_guard<std::recursive_mutex> lock(m_io);
        if (m_fd >= 0) CloseConnection(m_fd);
        m_fd = fd;
        ConnectionChanged();
        m_rxHead = m_rxTail = 0;
        // A new connection holds nothing of an earlier exchange.
        m_dirty = false;
        m_idle = false;
        m_lastUse.store(Now(), std::memory_order_relaxed);
    }
    bool restored;
    {
        std::lock_guard<std::mutex> lock(m_schedule);
        // False only for a first connection made without an earlier failure, so an ordinary start
        // reports no event.
        restored = m_hadConnection || m_failedTries > 0;
        m_hadConnection = true;
        m_triesBeforeConnection = m_failedTries;
        m_failedTries = 0;
    }
    SetState(kLinkConnected);
    if (announce && restored) Notify(kEventConnected, 0, u"%hs: connected", PeerName());
}

// Starts afresh by request: the failure count is cleared, so this also revives a link that had
// given up. The worker makes the connection, not the caller.
void CLinkBase::ReconnectNow()
{
    std::lock_guard<std::recursive_mutex> lock(m_io);
    if (m_fd >= 0) CloseConnection(m_fd);
    m_fd = -1;
    ConnectionChanged();
    m_rxHead = m_rxTail = 0;
    m_idle = false;
    {
        std::lock_guard<std::mutex> slock(m_schedule);
        m_failedTries = 0;
        m_wantAttempt = true;
        m_nextAttemptNs = 0;
    }
    SetState(kLinkConnecting);
    Wake(m_wakeFd);
}

// Opens the link on the calling thread and reports no event, because CloseIdle left the state as
// it was. On failure the worker takes over through ScheduleAttempt.
HRESULT32 CLinkBase::ReopenIdle()
{
    int fd = -1;
    m_idle = false;
    HRESULT32 hr = OpenLink(&fd);
    if (Succeeded(hr) && fd >= 0) {
        m_fd = fd;
        ConnectionChanged();
        m_dirty = false;
        std::lock_guard<std::mutex> lock(m_schedule);
        m_triesBeforeConnection = m_failedTries;
        return S_OK;
    }
    ScheduleAttempt(true, false);
    return Failed(hr) ? hr : E_FAIL;
}

void CLinkBase::Worker()
{
    while (!Stopping()) {
        int64_t now = Now();
        int64_t wakeAt = kNever;
        bool attempt = false;
        {
            std::lock_guard<std::mutex> lock(m_schedule);
            if (m_wantAttempt) {
                if (now >= m_nextAttemptNs) {
                    attempt = true;
                    // Cleared before the attempt runs, so a request that arrives meanwhile sets it
                    // again and is not lost.
                    m_wantAttempt = false;
                } else {
                    wakeAt = m_nextAttemptNs;
                }
            }
        }
        if (attempt) {
            RunAttempt();
            continue;
        }
        if (m_inactivityMs && m_idleCloses && !m_idle.load() && m_state.load() == kLinkConnected) {
            int64_t due = LastUseNs() + int64_t(m_inactivityMs) * kNsPerMs;
            if (now >= due) {
                CloseIdle();
                // CloseIdle leaves m_idle false when the link was busy. Without this deadline
                // wakeAt could stay kNever and the poll would sleep on.
                if (!m_idle.load()) wakeAt = std::min(wakeAt, now + kIdleRetryNs);
            } else {
                wakeAt = std::min(wakeAt, due);
            }
        }
        pollfd fds[4] = {
            {m_stopFd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}, {m_clockSetFd, POLLIN, 0}, {m_extraFd, POLLIN, 0}};
        int n = poll(fds, m_extraFd >= 0 ? 4 : 3, MsUntil(wakeAt, Now()));
        // A time-out or an interrupted poll leaves nothing to read; the next pass works out the
        // deadlines again.
        if (n <= 0) continue;
        // Reading resets the eventfd; otherwise each later poll would return at once. m_stopFd is
        // left unread, so it stays readable.
        if (fds[1].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(m_wakeFd, &v, sizeof v);
            (void)r;
        }
        if (fds[2].revents & POLLIN) ClockSetWatchReadable(m_clockSetFd);
        if (m_extraFd >= 0 && (fds[3].revents & POLLIN) && !Stopping()) OnExtraReadable(m_extraFd);
    }
}

void CLinkBase::RunAttempt()
{
    SetState(kLinkConnecting);
    int fd = -1;
    HRESULT32 hr = OpenLink(&fd);
    // The stop may come while OpenLink waits. The new descriptor is not yet in m_fd, where Close
    // would find it, so it is closed here.
    if (Stopping()) {
        if (fd >= 0) CloseConnection(fd);
        return;
    }
    if (Succeeded(hr) && fd >= 0) {
        InstallConnection(fd, true);
        return;
    }
    ScheduleAttempt(true, false);
}

void CLinkBase::CloseIdle()
{
    // Only tries the lock: whoever holds it is using the link, and the worker must not wait behind
    // an exchange.
    std::unique_lock<std::recursive_mutex> lock(m_io, std::try_to_lock);
    if (!lock.owns_lock() || m_fd < 0) return;
    CloseConnection(m_fd);
    m_fd = -1;
    ConnectionChanged();
    m_rxHead = m_rxTail = 0;
    m_idle = true;
    Notify(kEventIdleClosed, 0, u"%hs: idle connection closed after %u s", PeerName(), m_inactivityMs / 1000);
}

HRESULT32 CLinkBase::GetLinkState(uint32_t *state)
{
    if (!state) return E_POINTER;
    uint32_t s = m_state.load(std::memory_order_acquire);
    *state = s;
    return s == kLinkConnecting ? IO_S_CONNECTING : S_OK;
}

// Tags with n3 equal to 0 are answered here, and of these only n4 equal to 2, the link state;
// others go to ReadOwnTag. An explicit value takes precedence over the one in the request.
HRESULT32 CLinkBase::ReadTag(int16_t n3, uint16_t n4, IOTagRequest *request, HVALUE value)
{
    HVALUE target = value ? value : (request ? request->value : 0);
    if (n3 == 0 && n4 == 2) {
        if (!target) return E_POINTER;
        uint32_t s = kLinkDisconnected;
        GetLinkState(&s);
        return hvSetI32(target, static_cast<int32_t>(s)) ? S_OK : E_FAIL;
    }
    if (n3 == 0) return E_NOTIMPL;
    return ReadOwnTag(n3, n4, target);
}

HRESULT32 CLinkBase::WriteTag(int16_t n3, uint16_t n4, IOTagRequest *request, HVALUE value)
{
    HVALUE source = value ? value : (request ? request->value : 0);
    if (n3 == 0) return E_NOTIMPL;
    return WriteOwnTag(n3, n4, source);
}

HRESULT32 CLinkBase::ReadOwnTag(int16_t, uint16_t, HVALUE) { return E_NOTIMPL; }
HRESULT32 CLinkBase::WriteOwnTag(int16_t, uint16_t, HVALUE) { return E_NOTIMPL; }

void CLinkBase::Notify(LinkEventType type, int32_t errorNumber, const char16_t *fmt, ...)
{
    try {
        va_list ap;
        va_start(ap, fmt);
        std::u16string text = IOFormatStringV(fmt, ap);
        va_end(ap);
        Log(logDriver, u"%s", text.c_str());
        // The finished text is passed as an argument, so a percent sign in it is not read as a
        // format.
        if (m_host) m_host->ReportEvent(type, m_source, errorNumber, u"%s", text.c_str());
    } catch (...) {
        // Out of memory: the event is lost, the link goes on.
    }
}
