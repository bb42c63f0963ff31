// A broker connection in memory, for the tests of what talks to one: it keeps
// what was published, lets a test hand in messages, drop the connection and
// bring it back, and refuse publishes (a topic or all of them).
#pragma once

#include <atomic>
#include <mutex>
#include <set>

#include "gateway/MqttClient.h"

class FakeMqttClient : public MqttClient {
public:
    struct Sent {
        std::string topic, payload;
        bool retain;
    };

    bool Start(std::string &error) override
    {
        if (!startError.empty()) {
            error = startError;
            return false;
        }
        started = true;
        Connect();
        return true;
    }
    bool Publish(const std::string &topic, const std::string &payload, bool retain) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_connected || m_refuseAll || m_refused.count(topic)) return false;
        m_sent.push_back({topic, payload, retain});
        return true;
    }
    bool Connected() const override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_connected;
    }
    bool TakeConnected() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        bool fresh = m_fresh;
        m_fresh = false;
        return fresh;
    }
    std::vector<MqttMessage> TakeIncoming() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<MqttMessage> out;
        out.swap(m_incoming);
        return out;
    }
    void Close(const std::vector<MqttMessage> &final) override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_connected)
            for (const MqttMessage &m : final) m_sent.push_back({m.topic, m.payload, m.retained});
        m_connected = false;
        closed = true;
    }
    uint64_t Connections() const override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_connections;
    }
    uint64_t Published() const override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_sent.size();
    }

    void Reconnect() override
    {
        ++reconnects;
        Lose();
        Connect();
    }

    // The test's side.
    void Connect()
    {
        if (nextWill) {
            MqttWill will = nextWill();
            std::lock_guard<std::mutex> lock(m_lock);
            wills.push_back(will);
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_connected = m_fresh = true;
            ++m_connections;
        }
        if (onIncoming) onIncoming();
    }
    void Lose()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_connected = false;
    }
    void Inject(const std::string &topic, const std::string &payload, bool retained = false)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_incoming.push_back({topic, payload, retained});
        }
        if (onIncoming) onIncoming();
    }
    std::vector<MqttWill> Wills() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return wills;
    }
    std::vector<Sent> SentMessages() const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_sent;
    }
    // The last payload published on topic, empty when none was.
    std::string Last(const std::string &topic) const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto it = m_sent.rbegin(); it != m_sent.rend(); ++it)
            if (it->topic == topic) return it->payload;
        return {};
    }

    // Publishes refused, the connection kept: all of them, or those on a
    // topic (as a broker's maximum packet size would).
    void RefuseAll(bool refuse)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_refuseAll = refuse;
    }
    void Refuse(const std::string &topic)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_refused.insert(topic);
    }

    std::string startError;         // Start fails with it when set (before Start)
    std::atomic<int> reconnects{0}; // Reconnect calls
    std::vector<MqttWill> wills;    // nextWill's answer at each connection, under the lock
    std::atomic<bool> started{false}, closed{false};

private:
    mutable std::mutex m_lock;
    bool m_connected = false, m_fresh = false, m_refuseAll = false;
    std::set<std::string> m_refused;
    uint64_t m_connections = 0;
    std::vector<Sent> m_sent;
    std::vector<MqttMessage> m_incoming;
};
