// The IO driver: one period of communication, the physical layer's host.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "driverapi.h"
#include "sync.h"
#include "RefCounted.h"
#include "tessel.h"

class DriverClass;

class IODriver : public IIOHost, public RefCounted<IODriver> {
public:
    explicit IODriver(HVALUE settings);

    // IIOHost, in table order.
    HRESULT32 QueryInterface(const IOGUID &iid, void **out) override;
    uint32_t AddRef() override { return AddReference(); }
    uint32_t Release() override { return ReleaseReference(); }
    HRESULT32 GetHostVersion(uint32_t *first, uint32_t *second) override;
    HRESULT32 HostReserved5() override { return S_OK; }
    HRESULT32 HostReserved6() override { return S_OK; }
    HRESULT32 HostReserved7() override { return E_FAIL; }
    HRESULT32 HostReserved8() override { return S_OK; }
    HRESULT32 HostReserved9() override { return S_OK; }
    HRESULT32 HostReserved10() override { return E_FAIL; }
    HRESULT32 IOReceiveBuffer(CBuffer *receive, CBuffer *sent) override = 0;
    HRESULT32 ReportEvent(int32_t type, int32_t source, int32_t errorNumber, const char16_t *fmt, ...) override;
    HRESULT32 HostReserved13() override { return S_OK; }

    // The IO driver's own operations, in table order.
    virtual ~IODriver();
    virtual HRESULT32 ReadValue(IOTagRequest *request, HVALUE value);
    virtual HRESULT32 WriteValue(IOTagRequest *request, HVALUE value);
    virtual HRESULT32 ReadBlock(IOTagRequest *request, HVALUE value);
    virtual HRESULT32 WriteBlock(IOTagRequest *request, HVALUE value);
    virtual HRESULT32 ReadBlockElement(IOTagRequest *request, HVALUE value);
    virtual HRESULT32 WriteBlockElement(IOTagRequest *request, HVALUE value);
    virtual HRESULT32 MaskWriteValue(IOTagRequest *request, HVALUE value);
    virtual HRESULT32 MaskWriteBlockElement(IOTagRequest *request, HVALUE value);
    virtual HRESULT32 MaskWrite(IOTagRequest *request, HVALUE value);
    virtual HRESULT32 Read(IOTagRequest *request, HVALUE value);
    virtual HRESULT32 Write(IOTagRequest *request, HVALUE value);
    virtual HRESULT32 OnStartComm();
    virtual HRESULT32 OnStartCommDone(HRESULT32 status);
    virtual HRESULT32 OnStopCommDone();
    virtual HRESULT32 OnStopComm();
    virtual HRESULT32 IOOnParameterModified(const char16_t *name);
    virtual HRESULT32 PrepareIO(IOTagRequest *request, HVALUE value);

    // Services.
    HRESULT32 StartComm(bool force);
    HRESULT32 StopComm();
    // S_OK and, when out is given, the link with one added reference; E_FAIL
    // (and null) while offline.
    HRESULT32 GetIOInterface(IIOInterface **out);
    // The link with a reference of its own, and the same object's
    // IIOExchange when it offers one; empty while offline.
    class LinkRef {
    public:
        LinkRef() = default;
        ~LinkRef()
        {
            if (m_link) m_link->Release();
        }
        LinkRef(const LinkRef &) = delete;
        LinkRef &operator=(const LinkRef &) = delete;
        LinkRef &operator=(LinkRef &&other) noexcept
        {
            std::swap(m_link, other.m_link);
            std::swap(m_exchange, other.m_exchange);
            return *this;
        }
        IIOInterface *Link() const { return m_link; }
        IIOExchange *Exchange() const { return m_exchange; }

    private:
        friend class IODriver;
        IIOInterface *m_link = nullptr;
        IIOExchange *m_exchange = nullptr;
    };
    // S_OK and the link in out; E_FAIL (and out empty) while offline.
    HRESULT32 AcquireLink(LinkRef &out);
    HRESULT32 SendReceive(CBuffer &send, CBuffer &receive);
    // One exchange whose answer handler reads (called by the link, or from
    // IOReceiveBuffer through HandlerOf on a link without IIOExchange);
    // *atNs as IIOExchange gives it, 0 from a link without one.
    HRESULT32 SendReceive(CBuffer &send, CBuffer &receive, IIOAnswerHandler *handler, int64_t *atNs = nullptr);
    HRESULT32 SendReceive(const LinkRef &link, CBuffer &send, CBuffer &receive, IIOAnswerHandler *handler,
                          int64_t *atNs = nullptr);
    // The handler of the exchange in progress whose receive buffer this is;
    // null for an exchange without one.
    IIOAnswerHandler *HandlerOf(const CBuffer *receive);
    HRESULT32 Send(CBuffer &send);
    HRESULT32 sgets(CBuffer &buffer, int32_t count);
    // As sgets, but the read ends after timeoutMs (after the physical layer's
    // own time-out if it offers no shorter one).
    HRESULT32 sgetsWithin(CBuffer &buffer, int32_t count, uint32_t timeoutMs);
    // As sgets (timeoutMs null) or sgetsWithin, from the link of an exchange
    // in progress; through the IO driver's link when null.
    HRESULT32 ReceiveOn(IIOInterface *link, CBuffer &buffer, int32_t count, const uint32_t *timeoutMs);
    // Several exchanges in flight on one stream link, for the links that
    // offer IIOPipelined (E_NOINTERFACE from the others): a whole frame out,
    // count bytes appended to buffer (IO_S_NOTHING when none came within
    // firstByteMs), and the end of a connection whose stream is lost.
    bool CanPipeline();
    HRESULT32 SendWhole(const CBuffer &send);
    HRESULT32 ReceiveFollowing(CBuffer &buffer, uint32_t count, uint32_t firstByteMs);
    HRESULT32 DropConnection();
    // The link's IIOStaleInput: bytes received and not read dropped, their
    // count in *count; E_NOINTERFACE from links without it.
    HRESULT32 DiscardReceived(uint32_t *count);
    bool IsLinkConnected();
    bool IsOnline() { return GetIOInterface(nullptr) == S_OK; }

    HRESULT32 TagIO(IOTagRequest *request, HVALUE value);
    HRESULT32 GetStatus(const char *name, HVALUE value);
    HRESULT32 SetStatus(const char *name, HVALUE value);
    HRESULT32 KitTagIO(uint16_t item, IOTagRequest *request, HVALUE value);
    void ApplyLogSettings(bool skipDump);

    CConfigData &Config() { return m_config; }
    size_t QueuedEventCount();
    // The driver-class object that made this IO driver: its settings keep the
    // secrets the link loads. Without one, the plug-in's.
    void SetOwner(DriverClass *owner) { m_owner = owner; }

protected:
    HRESULT32 Receive(CBuffer &buffer, int32_t count, const uint32_t *timeoutMs);
    // What readers take without m_linkLock: StartComm publishes the link
    // with its IIOExchange, StopComm takes them away, and a derived IO
    // driver may publish state of its own the same way. A reader counts
    // itself in a Taking while it takes its references; a change that
    // replaced what it published lets go of the old only after AwaitTakers.
    class Taking {
    public:
        explicit Taking(const IODriver &driver) : m_count(driver.m_taking)
        {
            m_count.fetch_add(1, std::memory_order_seq_cst);
        }
        ~Taking() { m_count.fetch_sub(1, std::memory_order_release); }
        Taking(const Taking &) = delete;
        Taking &operator=(const Taking &) = delete;

    private:
        std::atomic<uint32_t> &m_count;
    };
    // Returns once no reader that may have loaded a replaced value is still taking it.
    void AwaitTakers() const;
    // AcquireLink within a Taking of the caller's.
    HRESULT32 AcquireLinkTaking(LinkRef &out);

    DriverClass *m_owner = nullptr;
    IIOInterface *m_link;
    mutable CCriticalSection m_linkLock;
    std::atomic<uint32_t> m_firstIO;
    std::mutex m_firstIOWait; // held by the first request while it waits for the link
    CConfigData m_config;
    CStats m_stats;
    CCriticalSection m_eventLock;
    std::deque<HVALUE> m_events;

private:
    // The link and its IIOExchange (null when it offers none) as readers
    // take them: set by StartComm, null while offline.
    struct PublishedLink {
        IIOInterface *link;
        IIOExchange *exchange;
    };
    HRESULT32 PublishLink();
    std::atomic<const PublishedLink *> m_published{nullptr};
    mutable std::atomic<uint32_t> m_taking{0};
    // Exchanges in progress on links without IIOExchange, by receive buffer.
    struct RouteEntry {
        const CBuffer *receive;
        IIOAnswerHandler *handler;
    };
    class Route {
    public:
        Route(IODriver &driver, const CBuffer *receive, IIOAnswerHandler *handler);
        ~Route();
        Route(const Route &) = delete;
        Route &operator=(const Route &) = delete;

    private:
        IODriver *m_driver;
        const CBuffer *m_receive;
    };
    CCriticalSection m_routeLock;
    std::vector<RouteEntry> m_routes;
};
