/*
 * Runs one libmosquitto client per link and carries data between the owner's thread and the
 * library's network thread. Start sets the will, login and TLS, then connects and starts that
 * thread; from then on the callbacks run there, set the atomic flags and fill m_incoming under
 * m_lock, while the owner calls TakeConnected, Publish and TakeIncoming. onIncoming is read from
 * the network thread without a lock, so it must be set before Start. Close ends the connection
 * with a last status.
 */
#include "MqttLink.h"

#include <mosquitto.h>

#include <cstdio>

// The initialisation of a function's static runs once even when several threads arrive together,
// so each Start can call this.
void MqttLibraryInit()
{
    static bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)done;
}

// m_config is kept as a reference: the PlantMqtt must outlive the link.
MqttLink::MqttLink(const PlantMqtt &config, const std::string &name, const std::string &statusTopic,
                   const std::string &subscription)
    : m_config(config), m_name(name), m_statusTopic(statusTopic), m_subscription(subscription)
{
}

// The callbacks hold a pointer to this object, so a running thread is stopped before the client is
// destroyed. After Close m_started is false and only the destroy remains.
MqttLink::~MqttLink()
{
    if (!m_mosq) return;
    if (m_started) {
        mosquitto_disconnect(m_mosq);
        mosquitto_loop_stop(m_mosq, true);
    }
    mosquitto_destroy(m_mosq);
}

bool MqttLink::Start(const std::string &clientId, std::string &error)
{
    MqttLibraryInit();
    // With a clean session (true) the broker forgets the subscription at each disconnection, which
    // is why OnConnect subscribes every time. `this` comes back to the callbacks as self.
    m_mosq = mosquitto_new(clientId.c_str(), true, this);
    if (!m_mosq) {
        error = "cannot create an MQTT client";
        return false;
    }
    mosquitto_connect_callback_set(m_mosq, OnConnect);
    mosquitto_disconnect_callback_set(m_mosq, OnDisconnect);
    mosquitto_message_callback_set(m_mosq, OnMessage);
    // A broker back after a loss is tried at 1, 2, 4 ... up to 30 s.
    mosquitto_reconnect_delay_set(m_mosq, 1, 30, true);
    // The will travels in the connect packet, so it has to be set before connecting. 7 is the
    // length of "offline"; retained, it also reaches those who subscribe later.
    int rc = mosquitto_will_set(m_mosq, m_statusTopic.c_str(), 7, "offline", m_config.qos, true);
    // Each further step runs only while rc is still success, so the check below reports the first
    // failure.
    if (rc == MOSQ_ERR_SUCCESS && (!m_config.username.empty() || !m_config.password.empty()))
        rc = mosquitto_username_pw_set(m_mosq, m_config.username.c_str(),
                                       m_config.password.empty() ? nullptr : m_config.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && m_config.tls)
        rc = mosquitto_tls_set(m_mosq, m_config.caFile.c_str(), nullptr,
                               m_config.certFile.empty() ? nullptr : m_config.certFile.c_str(),
                               m_config.keyFile.empty() ? nullptr : m_config.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("MQTT client set-up failed: ") + mosquitto_strerror(rc);
        return false;
    }
    // A broker not there yet is no failure: the loop keeps trying.
    rc = mosquitto_connect_async(m_mosq, m_config.host.c_str(), m_config.port, m_config.keepaliveSec);
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_ERRNO) {
        error = std::string("cannot connect to the broker: ") + mosquitto_strerror(rc);
        return false;
    }
    rc = mosquitto_loop_start(m_mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("cannot start the MQTT thread: ") + mosquitto_strerror(rc);
        return false;
    }
    m_started = true;
    return true;
}

bool MqttLink::Publish(const std::string &topic, const std::string &payload, bool retain)
{
    // libmosquitto itself would keep messages of QoS 1 and 2 for later; refusing here stops old
    // values from piling up during an outage.
    if (!m_mosq || !m_connected.load()) return false;
    int rc = mosquitto_publish(m_mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                               m_config.qos, retain);
    if (rc != MOSQ_ERR_SUCCESS) return false;
    ++m_published;
    return true;
}

std::vector<MqttLink::Incoming> MqttLink::TakeIncoming()
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<Incoming> out;
    // The swap leaves m_incoming empty and holds the lock only briefly, so the network thread
    // hardly waits.
    out.swap(m_incoming);
    return out;
}

// The order matters: the status is queued first, the disconnection then makes the broker drop the
// will, and the stop without force waits for the thread to end, which it does because of the
// disconnection. A second call does nothing.
void MqttLink::Close(const std::string &finalStatus)
{
    if (!m_mosq || !m_started) return;
    if (m_connected.load() &&
        mosquitto_publish(m_mosq, nullptr, m_statusTopic.c_str(), static_cast<int>(finalStatus.size()),
                          finalStatus.data(), m_config.qos, true) == MOSQ_ERR_SUCCESS)
        ++m_published;
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    m_started = false;
}

void MqttLink::OnConnect(mosquitto *mosq, void *self, int rc)
{
    auto *link = static_cast<MqttLink *>(self);
    if (rc != 0) {
        std::fprintf(stderr, "drvhost: gateway: %s: broker refused the connection: %s\n", link->m_name.c_str(),
                     mosquitto_connack_string(rc));
        return;
    }
    mosquitto_subscribe(mosq, nullptr, link->m_subscription.c_str(), link->m_config.qos);
    // Tested before the count goes up, so the first connection is not logged as a return.
    if (link->m_connections.load() > 0)
        std::fprintf(stderr, "drvhost: gateway: %s: broker connection back\n", link->m_name.c_str());
    ++link->m_connections;
    link->m_connected = true;
    // Set after m_connected: an owner that takes this flag first would otherwise find Publish
    // still refusing and lose its one signal to publish anew.
    link->m_freshConnection = true;
    // No message has come, but the owner is woken to see the fresh connection.
    if (link->onIncoming) link->onIncoming();
}

void MqttLink::OnDisconnect(mosquitto *, void *self, int rc)
{
    // A loss is logged only if the connection stood, so failed attempts to reconnect do not repeat
    // the line.
    auto *link = static_cast<MqttLink *>(self);
    // rc 0: the gateway's own disconnection.
    if (rc != 0 && link->m_connected.load())
        std::fprintf(stderr, "drvhost: gateway: %s: broker connection lost (%s); trying again\n", link->m_name.c_str(),
                     mosquitto_strerror(rc));
    link->m_connected = false;
}

void MqttLink::OnMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *link = static_cast<MqttLink *>(self);
    if (message->retain) return; // a stale command kept by the broker is no request
    {
        std::lock_guard<std::mutex> lock(link->m_lock);
        // Bounds the memory if the owner does not collect: with 1000 waiting, newer messages are
        // dropped.
        if (link->m_incoming.size() < 1000)
            link->m_incoming.push_back({message->topic, std::string(static_cast<const char *>(message->payload),
                                                                    static_cast<size_t>(message->payloadlen))});
    }
    // Called after the lock is released, so the callback may itself call TakeIncoming without a
    // deadlock.
    if (link->onIncoming) link->onIncoming();
}
