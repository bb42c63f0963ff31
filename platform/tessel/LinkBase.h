// What the serial and Ethernet links share: the receive buffer, the exchange,
// frame logging, events, and the background thread that makes, re-makes and
// idles connections.
#pragma once

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "RefCounted.h"
#include "tessel.h"

// Link states as GetLinkState and "IO.PhysicalLayerStatus" report them.
enum LinkState : uint32_t {
    kLinkDisconnected = 0,
    kLinkConnecting = 1,
    kLinkConnected = IO_LINK_CONNECTED,
    kLinkGivenUp = 3,
    kLinkListening = 4,
};

// Event types, sources and the meaning of the error number: docs/physical-layers.md.
enum LinkEventType : int32_t {
    kEventConnected = 1,
    kEventLost = 2,
    kEventConnectFailed = 3,
    kEventGaveUp = 4,
    kEventSwitched = 5,
    kEventIdleClosed = 6,
};

enum LinkEventSource : int32_t {
    kSourceSerial = 1,
    kSourceEthernet = 2,
};

// 0x80070000 | errno, the failure status of a system call.
inline HRESULT32 StatusFromErrno(int err)
{
    return static_cast<HRESULT32>(0x80070000u | (static_cast<uint32_t>(err) & 0xFFFFu));
}

class CLinkBase : public IIOInterface,
                  public IIOTimedRead,
                  public IIOPipelined,
                  public IIOStaleInput,
                  public IIOExchange,
                  private IIOAnswerReader,
                  public RefCounted<CLinkBase> {
public:
    CLinkBase(CConfigData &config, IIOHost *host, LinkEventSource source);
    virtual ~CLinkBase();

    HRESULT32 QueryInterface(const IOGUID &iid, void **out) override;
    uint32_t AddRef() override { return AddReference(); }
    uint32_t Release() override { return ReleaseReference(); }
    void BeforeLastDelete();
    HRESULT32 Close() override;
    HRESULT32 Transfer(CBuffer *send, CBuffer *receive, CStats *stats) override;
    HRESULT32 ReadByte(uint8_t *out) override;
    HRESULT32 GetBytes(uint8_t *destination, uint32_t count) override;
    HRESULT32 ReadTag(int16_t n3, uint16_t n4, IOTagRequest *request, HVALUE value) override;
    HRESULT32 WriteTag(int16_t n3, uint16_t n4, IOTagRequest *request, HVALUE value) override;
    HRESULT32 GetLinkState(uint32_t *state) override;
    HRESULT32 GetBytesWithin(uint8_t *destination, uint32_t count, uint32_t timeoutMs) override;
    HRESULT32 SendWhole(const uint8_t *data, uint32_t size, CStats *stats) override;
    HRESULT32 ReceiveFollowing(uint8_t *destination, uint32_t count, uint32_t firstByteMs) override;
    HRESULT32 DropConnection() override;
    HRESULT32 DiscardReceived(uint32_t *count) override;
    HRESULT32 Exchange(CBuffer *send, CBuffer *receive, CStats *stats, IIOAnswerHandler *handler,
                       int64_t *atNs) override;

protected:
    // One connection attempt, bounded in time and cut short by Close; on
    // success *fd is the new descriptor. Logs and reports its own failure.
    virtual HRESULT32 OpenLink(int *fd) = 0;
    // Writes the whole frame, with whatever line timing the link needs.
    virtual HRESULT32 SendFrame(const uint8_t *data, size_t size) = 0;
    // One write of what the descriptor takes now; answers what write/send answer.
    virtual ssize_t WriteSome(const uint8_t *data, size_t size) { return write(m_fd, data, size); }
    // One read of whatever has arrived; answers what read/recv answer.
    virtual ssize_t ReadSome(uint8_t *buffer, size_t size) = 0;
    // One read that waits up to timeoutMs for data, for links that can wait
    // in the read itself (one system call instead of a poll and a read);
    // -1 with errno ENOTSUP for those that cannot, EAGAIN when nothing came.
    virtual ssize_t ReadWaiting(uint8_t *buffer, size_t size, uint32_t timeoutMs);
    // Drops input the kernel holds for us, without waiting; answers how
    // many bytes it dropped, where the link can tell.
    virtual size_t DropPendingInput() = 0;
    // True when ReadSome may have bytes without the descriptor polling
    // readable (TLS records read ahead; the last may still be incomplete).
    virtual bool InputBuffered() const { return false; }
    // How long to let the line bring more after a read that left `missing`
    // bytes of a GetBytes to come, so that the rest arrives in one read
    // instead of one read per byte; 0 reads again when the next byte is there.
    virtual int64_t PieceWaitNs(uint32_t /*missing*/) const { return 0; }
    // Ends a connection descriptor and whatever the link keeps for it.
    virtual void CloseConnection(int fd) { close(fd); }
    // True for errors of ReadSome that leave the connection usable (UDP's
    // refused datagrams); false ends the connection.
    virtual bool IsTransientError(int err) const { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }
    // An empty read ends a stream, not a datagram link.
    virtual bool EmptyReadEndsLink() const { return true; }
    // Special tags of a derived link (N3 other than 0).
    virtual HRESULT32 ReadOwnTag(int16_t n3, uint16_t n4, HVALUE value);
    virtual HRESULT32 WriteOwnTag(int16_t n3, uint16_t n4, HVALUE value);
    // Called by the background thread when the extra descriptor polls readable.
    virtual void OnExtraReadable(int /*fd*/) {}
    // Called (holding the I/O lock) when the connection ended; true asks for
    // an attempt at once instead of after the recover period.
    virtual bool OnLinkLost() { return false; }
    virtual const char *PeerName() const = 0;

    // Starts the background thread; connectNow asks it for a first attempt.
    // The link owns extraFd from here on.
    HRESULT32 StartWorker(bool connectNow, int extraFd = -1);
    // Writes all of data with WriteSome, waiting up to "IO.TimeoutMs" while
    // the descriptor takes nothing; an error that IsTransientError does not
    // excuse ends the connection.
    HRESULT32 WriteAll(const uint8_t *data, size_t size);
    // Hands a connected descriptor over to the exchange path.
    void InstallConnection(int fd, bool announce);
    // Closes the current connection (holding the I/O lock) and asks the
    // background thread for an attempt now.
    void ReconnectNow();
    // Formats once; the text goes to the driver log and to the event queue.
    void Notify(LinkEventType type, int32_t errorNumber, const char16_t *fmt, ...);
    // Sleeps until the steady time atNs; false when Close cut it short. A
    // thread wakes late from a timer (its 50 us of slack, and more on a busy
    // machine): the last spinNs are waited for by reading the clock.
    bool SleepUntil(int64_t atNs, int64_t spinNs);
    // Waits for fd to become ready or for Close; false on time-out or stop.
    bool WaitReady(int fd, short events, int timeoutMs, int *err);
    // Ends the current connection (holding the I/O lock): event, recovery.
    void LinkLost(int err);
    // Ends the current connection (holding the I/O lock) as a failed connect
    // attempt, counted for give-up: the slave ended it before its first
    // answer in a way that says it refused us. The caller logs the reason.
    void ConnectionRefused();
    int64_t LastUseNs() const { return m_lastUse.load(std::memory_order_relaxed); }
    static int64_t Now();
    bool Stopping() const { return m_stop.load(std::memory_order_relaxed); }
    void SetState(LinkState s) { m_state.store(s, std::memory_order_release); }

    IIOHost *m_host;
    uint32_t m_timeoutMs;
    bool m_suppressEcho = false;
    bool m_idleCloses = false;   // inactivity handling applies to this link
    bool m_recoverOnLoss = true; // a lost link is re-made (not for accepted ones)
    bool m_alwaysDrain = false;  // drop kernel input before every exchange, not only after a bad one
    // A second clock reading when the answer is in: the last use counts from
    // it, not from the start of the exchange, and the answer's values take its
    // time (a serial line: the quiet time follows the answer's last byte).
    bool m_endReading = false;
    LinkEventSource m_source;
    // The system call WriteAll's failure line names.
    const char *m_writeCall = "write";
    // Whether the frame SendFrame is sending gets an answer (not a broadcast); under m_io.
    bool m_answerDue = true;

    // Guards the descriptor and the receive buffer; held for a whole exchange.
    std::recursive_mutex m_io;
    int m_fd = -1;
    // Counts the connections (under m_io), so that a reader waiting outside
    // the lock sees that its descriptor ended meanwhile.
    uint64_t m_connection = 0;

private:
    // Transfer and Exchange: *atNs is the exchange's clock reading when it succeeded.
    HRESULT32 Run(CBuffer *send, CBuffer *receive, CStats *stats, IIOAnswerHandler *handler, int64_t *atNs);
    // Without a deadline of the caller's, the exchange's or "IO.TimeoutMs".
    HRESULT32 Take(uint8_t *destination, uint32_t count, int64_t deadlineNs = 0)
    {
        // Most reads of an answer find their bytes here already.
        if (m_rxTail - m_rxHead < count) return TakeWaiting(destination, count, deadlineNs);
        if (destination) {
            if (count == 1) {
                *destination = m_rx[m_rxHead];
            } else {
                std::memcpy(destination, m_rx + m_rxHead, count);
            }
        }
        m_rxHead += count;
        return S_OK;
    }
    HRESULT32 TakeWaiting(uint8_t *destination, uint32_t count, int64_t deadlineNs);
    // Take, for the host while Transfer calls its IOReceiveBuffer.
    HRESULT32 ReadAnswer(uint8_t *destination, uint32_t count) override { return Take(destination, count); }
    int64_t SentAtNs() override { return m_sentNs; }
    int64_t AnswerDeadlineNs() override { return m_deadlineNs; }
    HRESULT32 ReadAnswerUpTo(uint8_t *destination, uint32_t need, uint32_t most, uint32_t *got) override
    {
        // All of most at hand, or need only: a read that waits asks for what it would have alone.
        const uint32_t held = m_rxTail - m_rxHead;
        const uint32_t take = most > need && held >= most ? most : need;
        *got = take;
        return Take(destination, take);
    }
    HRESULT32 Fill(int64_t deadlineNs, uint32_t missing);
    HRESULT32 FillOnce(int64_t deadlineNs);
    bool Received(ssize_t r, const pollfd &p, HRESULT32 &hr);
    void ScheduleAttempt(bool failed, bool atOnce);
    void Worker();
    void RunAttempt();
    void CloseIdle();
    void LogFrame(const char16_t *direction, const uint8_t *data, size_t size);
    HRESULT32 ReopenIdle();
    // Under m_io, whenever m_fd changes.
    void ConnectionChanged();

    std::atomic<uint32_t> m_state{kLinkDisconnected};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_idle{false};
    std::atomic<int64_t> m_lastUse{0};

    // Scheduling of connection attempts, shared with the background thread.
    std::mutex m_schedule;
    bool m_wantAttempt = false;
    int64_t m_nextAttemptNs = 0;
    uint32_t m_failedTries = 0;
    uint32_t m_triesBeforeConnection = 0; // the failed tries the current connection ended
    bool m_hadConnection = false;

    bool m_recoverEnable;
    uint32_t m_recoverPeriodMs;
    bool m_giveUpEnable;
    uint32_t m_giveUpTries;
    uint32_t m_inactivityMs;

    int m_stopFd = -1;     // readable once Close began
    int m_endedFd = -1;    // wakes a reader waiting outside the lock when the connection ends
    int m_wakeFd = -1;     // wakes the background thread
    int m_extraFd = -1;    // a listening socket the background thread serves
    int m_clockSetFd = -1; // readable when the wall clock was set
    std::thread m_worker;

    // Exchange state, under m_io.
    bool m_inTransfer = false;
    std::atomic<std::thread::id> m_exchangeThread{}; // the thread inside Transfer, holding m_io
    bool m_timeoutLogged = false;
    bool m_dirty = false; // the kernel may hold bytes of an earlier exchange
    int64_t m_deadlineNs = 0;
    int64_t m_sentNs = 0;         // the exchange's reading when its frame had gone out
    bool m_freshDeadline = false; // no wait of this exchange has begun yet

    static constexpr size_t kRxSize = 4096;
    uint32_t m_rxHead = 0, m_rxTail = 0;
    uint8_t m_rx[kRxSize];
};

// Makes a link of the given kind and starts it; a link that cannot start is
// released and its status answered.
template <typename Link> HRESULT32 CreateLink(CConfigData &config, IIOHost *host, IIOInterface **out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    try {
        auto *link = new Link(config, host);
        HRESULT32 hr = link->Start();
        if (Failed(hr)) {
            link->Release();
            return hr;
        }
        *out = link;
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}
