// One device's connection to the broker, with the device's last will on its
// $status topic: the broker says "offline" for it when the gateway dies. The
// connection runs on libmosquitto's own thread, so that a lost broker never
// holds up the polls; it reconnects by itself with back-off.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "PlantFile.h"

struct mosquitto;
struct mosquitto_message;

class MqttLink {
public:
    // A message on one of the subscribed topics, handed over from the
    // connection's thread.
    struct Incoming {
        std::string topic, payload;
    };

    // name: how the log lines call the connection (the device's name).
    MqttLink(const PlantMqtt &config, const std::string &name, const std::string &statusTopic,
             const std::string &subscription);
    ~MqttLink();
    MqttLink(const MqttLink &) = delete;
    MqttLink &operator=(const MqttLink &) = delete;

    // Starts connecting; false with the reason when it cannot even start.
    bool Start(const std::string &clientId, std::string &error);
    // Queues a retained message; false when the connection is down (the
    // latest values go out again on reconnection).
    bool Publish(const std::string &topic, const std::string &payload, bool retain = true);
    // True once after each (re)connection: the owner publishes its state anew.
    bool TakeConnected() { return m_freshConnection.exchange(false); }
    bool Connected() const { return m_connected.load(); }
    // The messages received since the last call.
    std::vector<Incoming> TakeIncoming();
    // Publishes the status given and disconnects, so no last will follows.
    void Close(const std::string &finalStatus);
    // Counts of (re)connections made and of messages queued.
    uint64_t connections() const { return m_connections.load(); }
    uint64_t published() const { return m_published.load(); }

    // Called with no lock held from the connection's thread whenever a
    // message came, so the owner can wake up.
    std::function<void()> onIncoming;

private:
    static void OnConnect(mosquitto *, void *self, int rc);
    static void OnDisconnect(mosquitto *, void *self, int rc);
    static void OnMessage(mosquitto *, void *self, const mosquitto_message *message);

    const PlantMqtt &m_config;
    std::string m_name, m_statusTopic, m_subscription;
    mosquitto *m_mosq = nullptr;
    bool m_started = false;
    std::atomic<bool> m_connected{false}, m_freshConnection{false}; // set by the connection's thread
    std::atomic<uint64_t> m_connections{0}, m_published{0};
    std::mutex m_lock; // guards m_incoming, filled by the connection's thread
    std::vector<Incoming> m_incoming;
};

// libmosquitto's process-wide set-up, once.
void MqttLibraryInit();
