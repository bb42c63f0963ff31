/*
 * Plays the physical layer from a script held in memory. A plant registers a factory under its
 * type name, and each link made by it works on that plant's script, counters and mutex. An
 * exchange records the request, takes its answer from the script or, when the script is empty,
 * from the responder, and keeps the bytes in the link. It then calls the host, which pulls those
 * bytes out again. The plant's mutex also guards the link's unread bytes, so it must be free
 * whenever the host or the responder is called.
 */
#include "ScriptedLink.h"

#include <gtest/gtest.h>

#include "RefCounted.h"

namespace {

// One link made by the plant's factory. The plant must outlive its links.
class ScriptedLink final : public IIOInterface, public RefCounted<ScriptedLink> {
public:
    ScriptedLink(ScriptedPlant &plant, IIOHost *host) : m_plant(plant), m_host(host)
    {
        std::lock_guard<std::mutex> lock(m_plant.mutex);
        ++m_plant.liveLinks;
        m_plant.lastHost = host;
    }
    ~ScriptedLink()
    {
        std::lock_guard<std::mutex> lock(m_plant.mutex);
        --m_plant.liveLinks;
    }

    HRESULT32 QueryInterface(const IOGUID &iid, void **out) override
    {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!(iid == IID_IUnknown)) return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IIOInterface *>(this);
        return S_OK;
    }
    uint32_t AddRef() override { return AddReference(); }
    uint32_t Release() override { return ReleaseReference(); }

    HRESULT32 Close() override
    {
        std::lock_guard<std::mutex> lock(m_plant.mutex);
        ++m_plant.closes;
        return S_OK;
    }

    HRESULT32 Transfer(CBuffer *send, CBuffer *receive, CStats *stats) override
    {
        std::unique_lock<std::mutex> lock(m_plant.mutex);
        // A queued failure is consumed before anything is counted or recorded, so `transfers` and
        // `sent` stay as they were and only the failure statistic rises.
        if (!m_plant.script.empty() && m_plant.script.front().kind == ScriptedPlant::Pending::Failure) {
            HRESULT32 status = m_plant.script.front().status;
            m_plant.script.pop_front();
            if (stats) ++stats->failures;
            return status;
        }
        ++m_plant.transfers;
        Bytes request;
        if (send) {
            request.assign(send->Data(), send->Data() + send->GetSize());
            m_plant.sent.push_back(request);
            if (stats) {
                ++stats->framesSent;
                stats->bytesSent += request.size();
            }
        }
        // A send-only exchange stops here and leaves the front script entry for the next exchange
        // that receives.
        if (!receive) return S_OK;
        // Bytes left over from the previous exchange are stale.
        m_pending.clear();
        m_position = 0;
        if (!m_plant.script.empty()) {
            ScriptedPlant::Pending next = std::move(m_plant.script.front());
            m_plant.script.pop_front();
            // Silence leaves the pending bytes empty, so the first read of one or more bytes
            // fails.
            if (next.kind == ScriptedPlant::Pending::Answer) m_pending = std::move(next.bytes);
        } else if (m_plant.responder) {
            // The responder is test code; it runs without the plant's lock.
            std::function<Bytes(const Bytes &)> responder = m_plant.responder;
            // The mutex is not recursive: a responder that queues an answer would deadlock if the
            // lock were still held.
            lock.unlock();
            Bytes answer = responder(request);
            lock.lock();
            m_pending = std::move(answer);
        }
        if (stats) {
            ++stats->framesReceived;
            stats->bytesReceived += m_pending.size();
        }
        // The host reads the answer back through GetBytes, which takes the lock.
        lock.unlock();
        return m_host ? m_host->IOReceiveBuffer(receive, send) : E_POINTER;
    }

    HRESULT32 ReadByte(uint8_t *out) override { return GetBytes(out, 1); }

    HRESULT32 GetBytes(uint8_t *destination, uint32_t count) override
    {
        if (count == 0) return S_OK;
        if (!destination) return E_POINTER;
        std::lock_guard<std::mutex> lock(m_plant.mutex);
        // The position never passes the end of the pending bytes, so this subtraction cannot wrap.
        size_t available = m_pending.size() - m_position;
        if (available < count) {
            // A short read uses up what is left. With 5 bytes pending and 3 read, asking for 4
            // finds 2, copies none and moves to 5, so a later one-byte read fails too.
            m_position = m_pending.size();
            return E_FAIL;
        }
        std::memcpy(destination, m_pending.data() + m_position, count);
        m_position += count;
        return S_OK;
    }

    HRESULT32 ReadTag(int16_t n3, uint16_t n4, IOTagRequest *, HVALUE value) override
    {
        std::lock_guard<std::mutex> lock(m_plant.mutex);
        m_plant.tagCalls.emplace_back(n3, n4);
        // The value is set to 0 whatever status the test has chosen.
        if (value) hvSetI32(value, 0);
        return m_plant.tagStatus;
    }

    HRESULT32 WriteTag(int16_t n3, uint16_t n4, IOTagRequest *, HVALUE) override
    {
        std::lock_guard<std::mutex> lock(m_plant.mutex);
        m_plant.tagCalls.emplace_back(n3, n4);
        return m_plant.tagStatus;
    }

    HRESULT32 GetLinkState(uint32_t *state) override
    {
        std::lock_guard<std::mutex> lock(m_plant.mutex);
        ++m_plant.linkStatePolls;
        // The counter was raised just above, so with `connectingPolls` at 2, polls 1 and 2 report
        // connecting and poll 3 gives the set state.
        if (m_plant.linkStatePolls <= m_plant.connectingPolls) {
            if (state) *state = 0;
            return IO_S_CONNECTING;
        }
        if (state) *state = m_plant.linkState;
        return S_OK;
    }

private:
    ScriptedPlant &m_plant;
    IIOHost *m_host;
    Bytes m_pending;
    size_t m_position = 0;
};

HRESULT32 CreateScriptedLink(void *context, CConfigData &, IIOHost *host, IIOInterface **out)
{
    auto *plant = static_cast<ScriptedPlant *>(context);
    if (out) *out = nullptr;
    if (!out) return E_POINTER;
    HRESULT32 status;
    {
        // The lock ends with this block because the link's constructor takes the same mutex.
        std::lock_guard<std::mutex> lock(plant->mutex);
        status = plant->createStatus;
    }
    if (Failed(status)) return status;
    *out = new ScriptedLink(*plant, host);
    return status;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

ScriptedPlant::ScriptedPlant(const char16_t *type) : m_type(type ? type : u"Scripted")
{
    // The plant itself is the factory's context, so it must stay at this address while registered.
    // The name is kept for the destructor, which unregisters under it.
    IORegisterInterfaceFactory(m_type.c_str(), &CreateScriptedLink, this);
}

ScriptedPlant::~ScriptedPlant() { IORegisterInterfaceFactory(m_type.c_str(), nullptr, nullptr); }

// An empty answer acts like silence.
void ScriptedPlant::QueueAnswer(const Bytes &bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    script.push_back({Pending::Answer, bytes, S_OK});
}

void ScriptedPlant::QueueSilence()
{
    std::lock_guard<std::mutex> lock(mutex);
    script.push_back({Pending::Silence, {}, S_OK});
}

void ScriptedPlant::QueueTransferFailure(HRESULT32 status)
{
    std::lock_guard<std::mutex> lock(mutex);
    script.push_back({Pending::Failure, {}, status});
}

std::string HexOf(const Bytes &b)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(b.size() * 3);
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) out.push_back(' ');
        out.push_back(digits[b[i] >> 4]);
        out.push_back(digits[b[i] & 15]);
    }
    return out;
}

Bytes FromHex(const std::string &hex)
{
    Bytes out;
    // Holds the first digit of a pair, or -1 when none waits, since 0 is a valid digit. Separators
    // do not reset it, so "1:F" gives 0x1F.
    int high = -1;
    for (char c : hex) {
        if (c == ' ' || c == '\t' || c == '\n' || c == ':') continue;
        int d = HexDigit(c);
        if (d < 0) {
            ADD_FAILURE() << "FromHex: '" << c << "' is no hex digit in \"" << hex << "\"";
            // The test is marked failed but goes on with the bytes decoded so far.
            return out;
        }
        if (high < 0) {
            high = d;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | d));
            high = -1;
        }
    }
    // An unpaired last digit is reported and adds no byte.
    if (high >= 0) ADD_FAILURE() << "FromHex: odd number of digits in \"" << hex << "\"";
    return out;
}

Bytes FromText(const std::string &text) { return Bytes(text.begin(), text.end()); }
