/*
 * Keeps a shared map from callback number to sink and period, and lets the driver class start,
 * stop and rescan subscriptions through it. A started sink carries one added reference until the
 * stop with the same number gives it back. Map access is under the registry's lock, and a refused
 * operation is reported as E_FAIL.
 */
#include <map>

#include "DriverClass.h"
#include "sync.h"
#include "tessel.h"

namespace {

struct Subscription {
    IIOCallbackSink *sink;
    uint32_t period;
};

// Lives from load to unload; the host's callback number is the key.
class CallbackRegistry {
public:
    bool Add(uint32_t callback, IIOCallbackSink *sink, uint32_t period)
    {
        CSingleLock lock(m_lock);
        // A number already in use is refused before AddRef, so the running subscription and both
        // sinks' reference counts stay as they were.
        if (m_subscriptions.count(callback)) return false;
        sink->AddRef();
        m_subscriptions[callback] = Subscription{sink, period};
        return true;
    }
    bool Remove(uint32_t callback)
    {
        IIOCallbackSink *sink;
        {
            CSingleLock lock(m_lock);
            auto it = m_subscriptions.find(callback);
            if (it == m_subscriptions.end()) return false;
            sink = it->second.sink;
            m_subscriptions.erase(it);
        }
        // Released after the lock is gone: a last release can run the sink's own code, which must
        // not run while the registry is locked.
        sink->Release();
        return true;
    }
    bool SetPeriod(uint32_t callback, uint32_t period)
    {
        CSingleLock lock(m_lock);
        auto it = m_subscriptions.find(callback);
        if (it == m_subscriptions.end()) return false;
        it->second.period = period;
        return true;
    }

private:
    CCriticalSection m_lock;
    std::map<uint32_t, Subscription> m_subscriptions;
};

CallbackRegistry g_callbacks;

} // namespace

HRESULT32 DriverClass::Start(IOTagRequest *request, IIOCallbackSink *sink, uint32_t callback)
{
    if (!sink) return E_POINTER;
    if (!SupportsCallback(request)) return E_FAIL;
    return g_callbacks.Add(callback, sink, request ? request->scanPeriod : 0) ? S_OK : E_FAIL;
}

HRESULT32 DriverClass::Stop(uint32_t callback)
{
    if (g_callbacks.Remove(callback)) return S_OK;
    Log(logDriver, u"Callback[%u].Stop = ERROR (%08X)", callback, E_FAIL);
    return E_FAIL;
}

HRESULT32 DriverClass::SetScan(uint32_t callback, uint32_t period)
{
    if (g_callbacks.SetPeriod(callback, period)) return S_OK;
    Log(logDriver, u"Callback[%u].SetScan %ums = ERROR (%08X)", callback, period, E_FAIL);
    return E_FAIL;
}
