// The scan subscriptions of one driver-class object, by the host's callback number.
#pragma once

#include <cstdint>
#include <map>

#include "driverapi.h"
#include "sync.h"

class CallbackRegistry {
public:
    CallbackRegistry() = default;
    CallbackRegistry(const CallbackRegistry &) = delete;
    CallbackRegistry &operator=(const CallbackRegistry &) = delete;
    ~CallbackRegistry()
    {
        for (auto &entry : m_subscriptions) entry.second.sink->Release();
    }
    bool Add(uint32_t callback, IIOCallbackSink *sink, uint32_t period)
    {
        CSingleLock lock(m_lock);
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
    struct Subscription {
        IIOCallbackSink *sink;
        uint32_t period;
    };
    CCriticalSection m_lock;
    std::map<uint32_t, Subscription> m_subscriptions;
};
