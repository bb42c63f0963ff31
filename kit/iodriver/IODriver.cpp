#include "IODriver.h"

#include <mutex>
#include <new>
#include <thread>

#include "DriverClass.h"

using LinkLock = std::unique_lock<CCriticalSection>;

constexpr size_t kMaxQueuedEvents = 100;
// The physical layers give up connecting within their own time-outs; this
// only keeps a layer that never finishes from hanging the first request.
constexpr int64_t kConnectWaitLimitNs = 60LL * 1000 * 1000 * 1000;

// The log opens before communication starts. Passing true skips the parameter list, and m_firstIO
// = 1 makes the first PrepareIO wait for the link.
IODriver::IODriver(HVALUE settings) : m_link(nullptr), m_firstIO(1), m_config(settings) { ApplyLogSettings(true); }

IODriver::~IODriver()
{
    LogClose();
    {
        CSingleLock lock(m_eventLock);
        for (HVALUE event : m_events) hvRelease(event);
        m_events.clear();
    }
    delete m_published.exchange(nullptr);
    if (m_link) {
        m_link->Release();
        m_link = nullptr;
    }
}

HRESULT32 IODriver::QueryInterface(const IOGUID &iid, void **out)
{
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!(iid == IID_IUnknown || iid == IID_IIOHost)) return E_NOINTERFACE;
    *out = static_cast<IIOHost *>(this);
    AddRef();
    return S_OK;
}

HRESULT32 IODriver::GetHostVersion(uint32_t *first, uint32_t *second)
{
    if (first) *first = 271;
    if (second) *second = 262;
    return S_OK;
}

// Queues an array of four elements: type, source, error number and the text in UTF-8. The queue
// owns the event's reference until the event is dropped or the driver is destroyed.
HRESULT32 IODriver::ReportEvent(int32_t type, int32_t source, int32_t errorNumber, const char16_t *fmt, ...)
{
    if (!fmt) return E_POINTER;
    va_list ap;
    va_start(ap, fmt);
    std::u16string description = IOFormatStringV(fmt, ap);
    va_end(ap);

    HVALUE event = hvCreate();
    if (!event) return E_OUTOFMEMORY;
    if (!hvDim(event, HV_ARRAY | HV_HVAL, 4)) {
        hvRelease(event);
        return E_OUTOFMEMORY;
    }
    hvSetAtI32(event, 0, type);
    hvSetAtI32(event, 1, source);
    hvSetAtI32(event, 2, errorNumber);
    hvSetAtSTR(event, 3, IOToUtf8(description).c_str());

    // Taken after the event is complete, so formatting does not hold up other threads.
    CSingleLock lock(m_eventLock);
    m_events.push_back(event);
    // The oldest go first: the 101st event pushes out the first.
    while (m_events.size() > kMaxQueuedEvents) {
        hvRelease(m_events.front());
        m_events.pop_front();
    }
    return S_OK;
}

size_t IODriver::QueuedEventCount()
{
    CSingleLock lock(m_eventLock);
    return m_events.size();
}

// Values, blocks and block elements all end in Read, Write or MaskWrite, so a driver overrides
// those and tells the kinds apart by the request.
HRESULT32 IODriver::ReadValue(IOTagRequest *request, HVALUE value) { return Read(request, value); }
HRESULT32 IODriver::WriteValue(IOTagRequest *request, HVALUE value) { return Write(request, value); }
HRESULT32 IODriver::ReadBlock(IOTagRequest *request, HVALUE value) { return Read(request, value); }
HRESULT32 IODriver::WriteBlock(IOTagRequest *request, HVALUE value) { return Write(request, value); }
HRESULT32 IODriver::ReadBlockElement(IOTagRequest *request, HVALUE value) { return Read(request, value); }
HRESULT32 IODriver::WriteBlockElement(IOTagRequest *request, HVALUE value) { return Write(request, value); }
HRESULT32 IODriver::MaskWriteValue(IOTagRequest *request, HVALUE value) { return MaskWrite(request, value); }
HRESULT32 IODriver::MaskWriteBlockElement(IOTagRequest *request, HVALUE value) { return MaskWrite(request, value); }
// Without an override a masked write becomes an ordinary one, with the value passed on unchanged.
HRESULT32 IODriver::MaskWrite(IOTagRequest *request, HVALUE value) { return Write(request, value); }
HRESULT32 IODriver::Read(IOTagRequest *, HVALUE) { return E_NOTIMPL; }
HRESULT32 IODriver::Write(IOTagRequest *, HVALUE) { return E_NOTIMPL; }
HRESULT32 IODriver::OnStartComm() { return S_OK; }
HRESULT32 IODriver::OnStartCommDone(HRESULT32) { return S_OK; }
HRESULT32 IODriver::OnStopCommDone() { return S_OK; }
HRESULT32 IODriver::OnStopComm() { return S_OK; }
HRESULT32 IODriver::IOOnParameterModified(const char16_t *) { return S_OK; }

HRESULT32 IODriver::StartComm(bool force)
{
    LinkLock lock(m_linkLock);
    if (m_link) return E_FAIL;
    if (!force && m_config.GetInt(u"IO.StartOffline", 0) != 0) {
        Log(logDriver, u"I/O Interface not activated, the driver is OFFLINE!!!");
        return S_OFFLINE;
    }
    lock.unlock();
    OnStartComm();

    lock.lock();
    HRESULT32 status = S_OK;
    if (!m_link) {
        // The link loads what needs a secret once; between starts the bag
        // shows secrets masked and the host's settings keep them.
        if (DriverClass *dc = m_owner ? m_owner : CurrentDriverClass()) m_config.RestoreSecrets(dc->SettingsHandle());
        status = IOCreateIOInterface2(m_config, this, &m_link);
        m_config.MaskSecrets();
        if (status == IO_E_NOINTERFACE) {
            Log(logDriver, u"I/O Interface was configured as 'NONE', the driver is OFFLINE!!!");
            status = S_OFFLINE;
        } else if (Failed(status)) {
            Log(logDriver, u"Failed do create I/O Interface (hr = %08X)", static_cast<uint32_t>(status));
        }
        if (m_link && Failed(PublishLink())) {
            m_link->Release();
            m_link = nullptr;
            status = E_OUTOFMEMORY;
        }
    }
    lock.unlock();
    OnStartCommDone(status);
    return status;
}

HRESULT32 IODriver::StopComm()
{
    LinkLock lock(m_linkLock);
    if (!m_link) {
        lock.unlock();
        OnStopCommDone();
        return S_OK;
    }
    lock.unlock();
    OnStopComm();

    lock.lock();
    if (IIOInterface *link = m_link) {
        // The field's reference becomes ours; Close runs outside the lock.
        m_link = nullptr;
        const PublishedLink *published = m_published.exchange(nullptr, std::memory_order_seq_cst);
        AwaitTakers();
        delete published;
        lock.unlock();
        link->Close();
        link->Release();
    }
    if (lock.owns_lock()) lock.unlock();
    OnStopCommDone();
    return S_OK;
}

// On success the caller must release the link. A null out merely asks whether there is one.
HRESULT32 IODriver::GetIOInterface(IIOInterface **out)
{
    if (out) *out = nullptr;
    CSingleLock lock(m_linkLock);
    if (!m_link) return E_FAIL;
    if (out) {
        *out = m_link;
        // Counted under the lock, otherwise StopComm could release the link between the test and
        // this call.
        m_link->AddRef();
    }
    return S_OK;
}

HRESULT32 IODriver::AcquireLink(LinkRef &out)
{
    Taking taking(*this);
    return AcquireLinkTaking(out);
}

HRESULT32 IODriver::AcquireLinkTaking(LinkRef &out)
{
    out = LinkRef();
    const PublishedLink *published = m_published.load(std::memory_order_seq_cst);
    if (!published) return E_FAIL;
    published->link->AddRef();
    out.m_link = published->link;
    out.m_exchange = published->exchange;
    return S_OK;
}

void IODriver::AwaitTakers() const
{
    while (m_taking.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

// Called holding m_linkLock, with the link just made.
HRESULT32 IODriver::PublishLink()
{
    // The exchange is the link's own object: the link's reference keeps it.
    void *exchange = nullptr;
    if (Failed(m_link->QueryInterface(IID_IIOExchange, &exchange))) exchange = nullptr;
    if (exchange) static_cast<IIOExchange *>(exchange)->Release();
    auto *published = new (std::nothrow) PublishedLink{m_link, static_cast<IIOExchange *>(exchange)};
    if (!published) {
        Log(logDriver, u"ERROR: out of memory publishing the I/O Interface!");
        return E_OUTOFMEMORY;
    }
    delete m_published.exchange(published, std::memory_order_seq_cst);
    return S_OK;
}

HRESULT32 IODriver::SendReceive(CBuffer &send, CBuffer &receive) { return SendReceive(send, receive, nullptr); }

HRESULT32 IODriver::SendReceive(CBuffer &send, CBuffer &receive, IIOAnswerHandler *handler, int64_t *atNs)
{
    if (atNs) *atNs = 0;
    receive.Clear();
    if (send.GetErrorFlag()) return E_OUTOFMEMORY;
    LinkRef link;
    HRESULT32 status = AcquireLink(link);
    if (Failed(status)) return status;
    return SendReceive(link, send, receive, handler, atNs);
}

HRESULT32 IODriver::SendReceive(const LinkRef &link, CBuffer &send, CBuffer &receive, IIOAnswerHandler *handler,
                                int64_t *atNs)
{
    if (atNs) *atNs = 0;
    receive.Clear();
    if (send.GetErrorFlag()) return E_OUTOFMEMORY;
    if (!link.Link()) return E_FAIL;
    HRESULT32 status;
    if (handler && link.Exchange()) {
        status = link.Exchange()->Exchange(&send, &receive, &m_stats, handler, atNs);
    } else {
        // A link without IIOExchange calls IOReceiveBuffer, which finds the
        // handler by the receive buffer of its exchange.
        Route route(*this, &receive, handler);
        status = link.Link()->Transfer(&send, &receive, &m_stats);
    }
    if (Succeeded(status) && receive.GetErrorFlag()) {
        receive.Clear();
        status = E_OUTOFMEMORY;
    }
    return status;
}

IODriver::Route::Route(IODriver &driver, const CBuffer *receive, IIOAnswerHandler *handler)
    : m_driver(handler ? &driver : nullptr), m_receive(receive)
{
    if (!m_driver) return;
    CSingleLock lock(driver.m_routeLock);
    driver.m_routes.push_back({receive, handler});
}

IODriver::Route::~Route()
{
    if (!m_driver) return;
    CSingleLock lock(m_driver->m_routeLock);
    auto &routes = m_driver->m_routes;
    for (auto i = routes.begin(); i != routes.end(); ++i)
        if (i->receive == m_receive) {
            routes.erase(i);
            break;
        }
}

IIOAnswerHandler *IODriver::HandlerOf(const CBuffer *receive)
{
    CSingleLock lock(m_routeLock);
    for (const RouteEntry &r : m_routes)
        if (r.receive == receive) return r.handler;
    return nullptr;
}

HRESULT32 IODriver::Send(CBuffer &send)
{
    if (send.GetErrorFlag()) return E_OUTOFMEMORY;
    IIOInterface *link = nullptr;
    HRESULT32 status = GetIOInterface(&link);
    if (Failed(status)) return status;
    status = link->Transfer(&send, nullptr, &m_stats);
    link->Release();
    return status;
}

namespace {

// The link's IIOPipelined with a reference of its own, or null.
IIOPipelined *PipelinedOf(IODriver &driver)
{
    IIOInterface *link = nullptr;
    if (Failed(driver.GetIOInterface(&link)) || !link) return nullptr;
    void *pipelined = nullptr;
    if (Failed(link->QueryInterface(IID_IIOPipelined, &pipelined))) pipelined = nullptr;
    // The interface just obtained has its own reference, so the link's can go.
    link->Release();
    return static_cast<IIOPipelined *>(pipelined);
}

} // namespace

bool IODriver::CanPipeline()
{
    IIOPipelined *p = PipelinedOf(*this);
    if (p) p->Release();
    return p != nullptr;
}

HRESULT32 IODriver::SendWhole(const CBuffer &send)
{
    if (send.GetErrorFlag()) return E_OUTOFMEMORY;
    IIOPipelined *p = PipelinedOf(*this);
    // PipelinedOf gives null for a missing link and for a layer without pipelining; IsOnline
    // separates the two.
    if (!p) return IsOnline() ? E_NOINTERFACE : E_FAIL;
    HRESULT32 status = p->SendWhole(send.Data(), static_cast<uint32_t>(send.GetSize()), &m_stats);
    p->Release();
    return status;
}

HRESULT32 IODriver::ReceiveFollowing(CBuffer &buffer, uint32_t count, uint32_t firstByteMs)
{
    if (count < 1) return E_INVALIDARG;
    IIOPipelined *p = PipelinedOf(*this);
    if (!p) return IsOnline() ? E_NOINTERFACE : E_FAIL;
    uint8_t *space = nullptr;
    HRESULT32 status = buffer.GrowAlloc(count, &space);
    if (Succeeded(status)) {
        status = p->ReceiveFollowing(space, count, firstByteMs);
        // Anything but S_OK, other success codes included, takes the added space back: 6 bytes
        // grown by 4 to 10 return to 6.
        if (status != S_OK) buffer.Truncate(buffer.GetSize() - count);
    }
    p->Release();
    return status;
}

HRESULT32 IODriver::DropConnection()
{
    IIOPipelined *p = PipelinedOf(*this);
    if (!p) return E_FAIL;
    HRESULT32 status = p->DropConnection();
    p->Release();
    return status;
}

HRESULT32 IODriver::DiscardReceived(uint32_t *count)
{
    // Set first, so the caller reads 0 on each early return.
    if (count) *count = 0;
    IIOInterface *link = nullptr;
    HRESULT32 status = GetIOInterface(&link);
    if (Failed(status)) return status;
    void *stale = nullptr;
    if (Failed(link->QueryInterface(IID_IIOStaleInput, &stale)) || !stale) {
        link->Release();
        return E_NOINTERFACE;
    }
    status = static_cast<IIOStaleInput *>(stale)->DiscardReceived(count);
    static_cast<IIOStaleInput *>(stale)->Release();
    link->Release();
    return status;
}

HRESULT32 IODriver::sgets(CBuffer &buffer, int32_t count) { return Receive(buffer, count, nullptr); }

HRESULT32 IODriver::sgetsWithin(CBuffer &buffer, int32_t count, uint32_t timeoutMs)
{
    return Receive(buffer, count, &timeoutMs);
}

namespace {

HRESULT32 GetBytesFrom(IIOInterface *link, uint8_t *space, uint32_t count, const uint32_t *timeoutMs)
{
    if (!timeoutMs) return link->GetBytes(space, count);
    // A physical layer without timed reads waits its own whole time-out.
    void *timed = nullptr;
    // Without IIOTimedRead the given limit has no effect.
    if (Failed(link->QueryInterface(IID_IIOTimedRead, &timed)) || !timed) return link->GetBytes(space, count);
    auto *reader = static_cast<IIOTimedRead *>(timed);
    HRESULT32 status = reader->GetBytesWithin(space, count, *timeoutMs);
    reader->Release();
    return status;
}

} // namespace

HRESULT32 IODriver::ReceiveOn(IIOInterface *link, CBuffer &buffer, int32_t count, const uint32_t *timeoutMs)
{
    if (!link) return Receive(buffer, count, timeoutMs);
    if (count < 1) return E_INVALIDARG;
    uint8_t *space = nullptr;
    HRESULT32 grown = buffer.GrowAlloc(static_cast<size_t>(count), &space);
    return Failed(grown) ? grown : GetBytesFrom(link, space, static_cast<uint32_t>(count), timeoutMs);
}

HRESULT32 IODriver::Receive(CBuffer &buffer, int32_t count, const uint32_t *timeoutMs)
{
    if (count < 1) return E_INVALIDARG;
    uint8_t *space = nullptr;
    IIOInterface *link = nullptr;
    HRESULT32 status = GetIOInterface(&link);
    if (Failed(status)) {
        Log(logDriver, u"sgets failed, I/O interface is not connected (hr=%08X)!", static_cast<uint32_t>(status));
        return status;
    }
    status = buffer.GrowAlloc(static_cast<size_t>(count), &space);
    if (Succeeded(status)) status = GetBytesFrom(link, space, static_cast<uint32_t>(count), timeoutMs);
    link->Release();
    return status;
}

HRESULT32 IODriver::PrepareIO(IOTagRequest *, HVALUE)
{
    // Once the first wait is over, each request costs just this load.
    if (m_firstIO.load(std::memory_order_acquire) == 0) return S_OK;
    // Host threads may arrive together: one waits for the link, the others
    // wait for it here, so none of them meets a link still being made.
    std::lock_guard<std::mutex> wait(m_firstIOWait);
    // The thread before may have finished the wait; the mutex gives the ordering, so relaxed is
    // enough.
    if (m_firstIO.load(std::memory_order_relaxed) == 0) return S_OK;
    IIOInterface *link = nullptr;
    if (Succeeded(GetIOInterface(&link))) {
        const int64_t start = PerfCounter();
        uint32_t state = 0;
        // Asks every 10 ms, so the 60 s limit allows roughly 6000 rounds.
        while (link->GetLinkState(&state) == IO_S_CONNECTING) {
            if (PerfCounter() - start >= kConnectWaitLimitNs) break;
            SleepMs(10);
        }
        link->Release();
    }
    // Set also when there was no link or the limit ran out, so later requests do not wait again.
    m_firstIO.store(0, std::memory_order_release);
    return S_OK;
}

// False without a link as well as for one in any other state.
bool IODriver::IsLinkConnected()
{
    IIOInterface *link = nullptr;
    if (Failed(GetIOInterface(&link))) return false;
    uint32_t state = 0;
    HRESULT32 status = link->GetLinkState(&state);
    link->Release();
    return Succeeded(status) && state == IO_LINK_CONNECTED;
}
