// The broker connection on libmosquitto, driven by a thread of its own rather
// than by the library's: the library's thread gives up for good on a TLS
// failure and never starts when the first connection attempt fails inside the
// call. Here every failure, whatever its kind, is followed by another attempt
// after 1, 2, 4 ... 30 s, and logged once for as long as it stays the same.
// The connection speaks MQTT 5, so the broker tells its maximum packet size.
//
// The thread drives the library's socket itself (read, write, misc) rather
// than through the library's loop, which also waits on a pipe that every
// publish writes to: a publish only queues its message here, and the thread
// sends what queued in one go, corked so that the batch leaves as few
// segments; after a batch of more than one it pauses for kBatch, so that the
// next batch and the acknowledgements gather meanwhile. An idle connection
// sleeps until the socket, a publish or the keep-alive wakes it.
#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "MqttClient.h"

namespace {

// libmosquitto's process-wide set-up, once.
void MqttLibraryInit()
{
    static bool done = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)done;
}

using Clock = std::chrono::steady_clock;

constexpr int kMaxBackoffSec = 30;
constexpr int kConnackLimitSec = 10; // at most; less with a shorter keep-alive
constexpr size_t kMaxIncoming = 1000;
constexpr auto kCloseLimit = std::chrono::seconds(2);
// The shortest time between two rounds of the connection's thread after one
// that sent more than one message: what is published meanwhile, and the
// acknowledgements, wait for the next round. A message alone goes at once.
constexpr auto kBatch = std::chrono::milliseconds(10);
// How long the first message after a quiet time waits for those published
// with it, when the last batch had more than one (devices that poll at the
// same time publish within a few ms).
constexpr auto kLinger = std::chrono::milliseconds(2);
// Messages in flight (QoS 1 and 2) that the client allows itself; a broker
// that takes fewer says so when it accepts the connection.
constexpr int kSendMaximum = 1000;

// Bytes of MQTT's variable-length integer for n.
size_t VarintBytes(size_t n)
{
    size_t bytes = 1;
    while (n >= 128) {
        n /= 128;
        ++bytes;
    }
    return bytes;
}

// The whole PUBLISH packet of MQTT 5 with no properties.
size_t PublishPacketBytes(const std::string &topic, size_t payload, int qos)
{
    size_t rest = 2 + topic.size() + (qos > 0 ? 2 : 0) + 1 + payload;
    return 1 + VarintBytes(rest) + rest;
}

class MosquittoClient : public MqttClient {
public:
    MosquittoClient(const PlantMqtt &config, const MqttClientOptions &options)
        : m_config(config), m_options(options),
          m_broker(config.host.find(':') != std::string::npos ? "[" + config.host + "]:" + std::to_string(config.port)
                                                              : config.host + ":" + std::to_string(config.port)),
          m_wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
    }
    ~MosquittoClient() override
    {
        Stop();
        if (m_mosq) mosquitto_destroy(m_mosq);
        if (m_wakeFd >= 0) close(m_wakeFd);
    }

    bool Start(std::string &error) override;
    bool Publish(const std::string &topic, const std::string &payload, bool retain) override;
    bool Connected() const override { return m_connected.load(); }
    bool TakeConnected() override { return m_fresh.exchange(false); }
    std::vector<MqttMessage> TakeIncoming() override
    {
        std::lock_guard<std::mutex> lock(m_lock);
        std::vector<MqttMessage> out;
        out.swap(m_incoming);
        return out;
    }
    void Close(const std::vector<MqttMessage> &final) override;
    void Reconnect() override
    {
        m_reconnect = true;
        WakeThread();
    }
    uint64_t Connections() const override { return m_connections.load(); }
    uint64_t Published() const override { return m_published.load(); }

private:
    void Run();
    // One connection attempt and, when it is made, its life; the reason it
    // ended, empty when the client was closed.
    std::string Session();
    void Log(const std::string &text)
    {
        std::fprintf(stderr, "drvhost: gateway: broker %s: %s\n", m_broker.c_str(), text.c_str());
    }
    void Stop();
    void Wake()
    {
        if (onIncoming) onIncoming();
    }
    // Wakes the connection's thread from its wait.
    void WakeThread()
    {
        uint64_t one = 1;
        ssize_t ignored = write(m_wakeFd, &one, sizeof one);
        (void)ignored;
    }
    // On the connection's thread: the queued messages go out, corked; false
    // when the library refused one because the connection is gone. *sent:
    // how many were queued.
    bool SendQueued(size_t *sent = nullptr);

    static void OnConnect(mosquitto *, void *self, int rc, int flags, const mosquitto_property *props);
    static void OnDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *props);
    static void OnSubscribe(mosquitto *, void *self, int mid, int count, const int *granted,
                            const mosquitto_property *props);
    static void OnPublish(mosquitto *, void *self, int mid, int rc, const mosquitto_property *props);
    static void OnMessage(mosquitto *, void *self, const mosquitto_message *message, const mosquitto_property *props);
    static void OnLog(mosquitto *, void *self, int level, const char *text);

    const PlantMqtt m_config;
    const MqttClientOptions m_options;
    const std::string m_broker; // HOST:PORT, as the log lines name it
    const int m_wakeFd;         // an eventfd: a message queued, a stop or a reconnection asked for
    mosquitto *m_mosq = nullptr;
    std::thread m_thread;
    std::atomic<bool> m_stopping{false}, m_connected{false}, m_fresh{false}, m_closing{false};
    std::atomic<bool> m_reconnect{false}; // a new connection asked for
    std::atomic<uint64_t> m_connections{0}, m_published{0};
    std::atomic<size_t> m_maxPacket{0}; // 0: the broker named no limit
    std::atomic<int> m_qos{0};          // the plant's, or less when the broker takes less

    // Of the connection's thread only (the callbacks run on it).
    bool m_connack = false;
    std::string m_refused, m_tlsError;
    std::map<int, std::string> m_pendingSubscriptions; // mid: topic
    std::set<std::string> m_loggedSubscriptions;
    int m_delaySec = 1;
    bool m_againAtOnce = false; // the connection is tried again with a lower QoS
    bool m_ready = false;       // connected and subscribed: the rounds may pause from here on
    int m_lostRc = 0;           // why the library ended the connection (its disconnect callback)

    std::mutex m_lock; // guards what follows, shared with the owner's thread
    std::condition_variable m_changed;
    // Published, not yet handed to the library; track: a last word of Close,
    // whose message id is kept in m_closeMids.
    struct Queued {
        MqttMessage message;
        bool track = false;
    };
    std::vector<Queued> m_queue;
    std::vector<int> m_closeMids;
    size_t m_closeLeft = 0; // last words not yet handed to the library
    std::vector<MqttMessage> m_incoming;
    std::set<std::string> m_oversizeTopics;
    std::set<int> m_gone; // the messages gone since Close began
};

bool MosquittoClient::Start(std::string &error)
{
    MqttLibraryInit();
    if (m_mosq) {
        error = "the MQTT client is started already";
        return false;
    }
    m_mosq = mosquitto_new(m_options.clientId.c_str(), true, this);
    if (!m_mosq) {
        error = std::string("cannot create an MQTT client: ") + std::strerror(errno);
        return false;
    }
    m_qos = m_config.qos;
    if (m_wakeFd < 0) {
        error = std::string("cannot create an MQTT client: eventfd: ") + std::strerror(errno);
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
        return false;
    }
    mosquitto_connect_v5_callback_set(m_mosq, OnConnect);
    mosquitto_disconnect_v5_callback_set(m_mosq, OnDisconnect);
    mosquitto_subscribe_v5_callback_set(m_mosq, OnSubscribe);
    mosquitto_publish_v5_callback_set(m_mosq, OnPublish);
    mosquitto_message_v5_callback_set(m_mosq, OnMessage);
    mosquitto_log_callback_set(m_mosq, OnLog);
    int rc = mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_int_option(m_mosq, MOSQ_OPT_SEND_MAXIMUM, kSendMaximum);
    if (rc == MOSQ_ERR_SUCCESS && !m_options.will.topic.empty())
        rc =
            mosquitto_will_set_v5(m_mosq, m_options.will.topic.c_str(), static_cast<int>(m_options.will.payload.size()),
                                  m_options.will.payload.data(), m_config.qos, m_options.will.retain, nullptr);
    if (rc == MOSQ_ERR_SUCCESS && (!m_config.username.empty() || !m_config.password.empty()))
        rc = mosquitto_username_pw_set(m_mosq, m_config.username.c_str(),
                                       m_config.password.empty() ? nullptr : m_config.password.c_str());
    if (rc == MOSQ_ERR_SUCCESS && m_config.tls)
        rc = mosquitto_tls_set(m_mosq, m_config.caFile.c_str(), nullptr,
                               m_config.certFile.empty() ? nullptr : m_config.certFile.c_str(),
                               m_config.keyFile.empty() ? nullptr : m_config.keyFile.c_str(), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) {
        error = std::string("MQTT client set-up failed: ") + mosquitto_strerror(rc);
        mosquitto_destroy(m_mosq);
        m_mosq = nullptr;
        return false;
    }
    m_thread = std::thread([this] { Run(); });
    return true;
}

void MosquittoClient::Run()
{
    std::string lastFailure;
    while (!m_stopping.load()) {
        uint64_t before = m_connections.load();
        std::string why = Session();
        bool wasConnected = m_connections.load() != before;
        if (m_stopping.load()) break;
        if (m_againAtOnce) {
            m_againAtOnce = false;
            continue;
        }
        if (wasConnected) {
            m_delaySec = 1;
            lastFailure.clear();
            why = "connection lost (" + why + ")";
        }
        if (why != lastFailure) Log(why + "; trying again in " + std::to_string(m_delaySec) + " s");
        lastFailure = why;
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, std::chrono::seconds(m_delaySec), [this] { return m_stopping.load(); });
        m_delaySec = std::min(m_delaySec * 2, kMaxBackoffSec);
    }
}

std::string MosquittoClient::Session()
{
    m_connack = false;
    m_ready = false;
    m_reconnect = false;
    m_refused.clear();
    if (nextWill) {
        const MqttWill will = nextWill();
        mosquitto_will_set_v5(m_mosq, will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(),
                              m_qos.load(), will.retain, nullptr);
    }
    m_tlsError.clear();
    m_pendingSubscriptions.clear();
    Clock::time_point started = Clock::now();
    errno = 0;
    int rc = mosquitto_connect_async(m_mosq, m_config.host.c_str(), m_config.port, m_config.keepaliveSec);
    if (rc != MOSQ_ERR_SUCCESS) {
        if (!m_tlsError.empty()) return "TLS failed: " + m_tlsError;
        if (rc == MOSQ_ERR_ERRNO) return std::string("cannot connect: ") + std::strerror(errno);
        return std::string("cannot connect: ") + mosquitto_strerror(rc);
    }
    const auto connackLimit = std::chrono::seconds(std::min(kConnackLimitSec, m_config.keepaliveSec));
    std::string why;
    Clock::time_point stopAsked{};
    bool disconnectSent = false;
    m_lostRc = MOSQ_ERR_SUCCESS;
    bool paused = false;  // the last round ended with a pause: a batch has gathered meanwhile
    size_t lastBatch = 0; // messages in the last round that sent any
    while (true) {
        errno = 0;
        rc = MOSQ_ERR_SUCCESS;
        const int sock = mosquitto_socket(m_mosq);
        size_t sent = 0;
        if (sock < 0) {
            rc = m_lostRc != MOSQ_ERR_SUCCESS ? m_lostRc : MOSQ_ERR_NO_CONN;
        } else {
            bool queued;
            {
                std::lock_guard<std::mutex> lock(m_lock);
                queued = !m_queue.empty();
            }
            // Connecting or ending, the limits are looked at often; connected,
            // the keep-alive is the only time to wake for.
            const int timeout = queued ? 0 : (!m_connack || disconnectSent || m_reconnect.load()) ? 100 : 1000;
            pollfd fds[2] = {{sock, static_cast<short>(POLLIN | (mosquitto_want_write(m_mosq) ? POLLOUT : 0)), 0},
                             {m_wakeFd, POLLIN, 0}};
            const int n = poll(fds, 2, timeout);
            if (n < 0 && errno != EINTR) {
                rc = MOSQ_ERR_ERRNO;
            } else if (n > 0) {
                if (fds[1].revents & POLLIN) {
                    uint64_t count;
                    ssize_t ignored = read(m_wakeFd, &count, sizeof count);
                    (void)ignored;
                    if (!paused && lastBatch > 1 && m_ready && !m_stopping.load()) std::this_thread::sleep_for(kLinger);
                }
                if (fds[0].revents & (POLLIN | POLLERR | POLLHUP)) rc = mosquitto_loop_read(m_mosq, 1);
            }
            if (rc == MOSQ_ERR_SUCCESS && m_connected.load() && !disconnectSent && !SendQueued(&sent))
                rc = m_lostRc != MOSQ_ERR_SUCCESS ? m_lostRc : MOSQ_ERR_CONN_LOST;
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m_mosq) >= 0 && mosquitto_want_write(m_mosq))
                rc = mosquitto_loop_write(m_mosq, 1);
            if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_loop_misc(m_mosq);
            if (rc == MOSQ_ERR_SUCCESS && mosquitto_socket(m_mosq) < 0)
                rc = m_lostRc != MOSQ_ERR_SUCCESS ? m_lostRc : MOSQ_ERR_CONN_LOST;
        }
        if (!m_refused.empty()) {
            why = m_refused;
            break;
        }
        if (rc != MOSQ_ERR_SUCCESS) {
            if (disconnectSent) break;
            if (!m_tlsError.empty())
                why = "TLS failed: " + m_tlsError;
            else if (rc == MOSQ_ERR_ERRNO && errno != 0)
                why = std::strerror(errno);
            else if (rc == MOSQ_ERR_KEEPALIVE)
                why = "no answer to the keep-alive";
            else if (rc == MOSQ_ERR_CONN_LOST)
                why = "the broker closed it";
            else
                why = mosquitto_strerror(rc);
            if (!m_connack && rc == MOSQ_ERR_KEEPALIVE)
                why = "no CONNACK within " + std::to_string(connackLimit.count()) + " s";
            else if (!m_connack && m_tlsError.empty()) // a TLS failure reads the same whenever it comes
                why = "cannot connect: " + why;
            break;
        }
        if (m_reconnect.load() && !disconnectSent) {
            // Asked for a new connection: a clean end, and the next one at once.
            disconnectSent = true;
            m_againAtOnce = true;
            stopAsked = Clock::now();
            if (mosquitto_disconnect(m_mosq) != MOSQ_ERR_SUCCESS) break;
            continue;
        }
        if (m_stopping.load() || disconnectSent) {
            if (!disconnectSent) {
                // What queued before the stop goes first.
                SendQueued();
                disconnectSent = true;
                stopAsked = Clock::now();
                if (mosquitto_disconnect(m_mosq) != MOSQ_ERR_SUCCESS) break;
            } else if (Clock::now() - stopAsked > std::chrono::seconds(1)) {
                break;
            }
            continue;
        }
        if (!m_connack && Clock::now() - started > connackLimit) {
            why = "no CONNACK within " + std::to_string(connackLimit.count()) + " s";
            break;
        }
        // A round that had work is followed by a pause, in which publishes
        // and acknowledgements gather for the next one.
        // Until the subscriptions are answered, none: the owner learns of a
        // ready connection at once.
        if (sent > 0) lastBatch = sent;
        paused = sent > 1 && m_ready;
        if (paused) std::this_thread::sleep_for(kBatch);
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_connected = false;
        // What did not go out is lost with the connection; the owner
        // publishes its state anew on the next one.
        for (const Queued &q : m_queue) m_closeLeft -= q.track ? 1 : 0;
        m_queue.clear();
    }
    m_changed.notify_all();
    // The socket goes now; the next attempt starts afresh.
    if (!disconnectSent) mosquitto_disconnect(m_mosq);
    mosquitto_loop(m_mosq, 0, 1);
    return m_stopping.load() ? std::string() : why;
}

bool MosquittoClient::SendQueued(size_t *sent)
{
    std::vector<Queued> batch;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        batch.swap(m_queue);
    }
    if (sent) *sent = batch.size();
    if (batch.empty()) return true;
    const int fd = mosquitto_socket(m_mosq);
    int cork = 1;
    const bool corked = batch.size() > 1 && fd >= 0 && setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork) == 0;
    const int qos = m_qos.load();
    bool alive = true;
    std::vector<int> mids;
    size_t tracked = 0;
    for (const Queued &q : batch) {
        const MqttMessage &m = q.message;
        int mid = 0;
        int rc = alive ? mosquitto_publish_v5(m_mosq, &mid, m.topic.c_str(), static_cast<int>(m.payload.size()),
                                              m.payload.data(), qos, m.retained, nullptr)
                       : MOSQ_ERR_NO_CONN;
        if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) alive = false;
        if (!q.track) continue;
        ++tracked;
        if (rc == MOSQ_ERR_SUCCESS) mids.push_back(mid);
    }
    cork = 0;
    if (corked) setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    if (tracked) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_closeMids.insert(m_closeMids.end(), mids.begin(), mids.end());
            m_closeLeft -= tracked;
        }
        m_changed.notify_all();
    }
    return alive;
}

bool MosquittoClient::Publish(const std::string &topic, const std::string &payload, bool retain)
{
    if (!m_mosq || !m_connected.load()) return false;
    int qos = m_qos.load();
    size_t limit = m_maxPacket.load();
    size_t bytes = PublishPacketBytes(topic, payload.size(), qos);
    if (limit > 0 && bytes > limit) {
        bool first;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            first = m_oversizeTopics.insert(topic).second;
        }
        if (first)
            Log("a message on '" + topic + "' is " + std::to_string(bytes) + " bytes, more than the broker takes (" +
                std::to_string(limit) + "); not published");
        return false;
    }
    bool wake;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        wake = m_queue.empty();
        m_queue.push_back({{topic, payload, retain}, false});
    }
    ++m_published;
    // The thread is woken by the first message of a batch only.
    if (wake) WakeThread();
    return true;
}

void MosquittoClient::Close(const std::vector<MqttMessage> &final)
{
    if (!m_mosq || !m_thread.joinable()) return;
    if (m_connected.load()) {
        int qos = m_qos.load();
        size_t limit = m_maxPacket.load();
        m_closing = true;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            for (const MqttMessage &m : final) {
                if (limit > 0 && PublishPacketBytes(m.topic, m.payload.size(), qos) > limit) continue;
                m_queue.push_back({m, true});
                ++m_closeLeft;
                ++m_published;
            }
        }
        WakeThread();
        std::unique_lock<std::mutex> lock(m_lock);
        m_changed.wait_for(lock, kCloseLimit, [&] {
            if (!m_connected.load()) return true;
            if (m_closeLeft > 0) return false;
            for (int mid : m_closeMids)
                if (!m_gone.count(mid)) return false;
            return true;
        });
    }
    Stop();
}

void MosquittoClient::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    if (m_wakeFd >= 0) WakeThread();
    if (m_thread.joinable()) m_thread.join();
}

void MosquittoClient::OnConnect(mosquitto *mosq, void *self, int rc, int, const mosquitto_property *props)
{
    auto *c = static_cast<MosquittoClient *>(self);
    uint8_t maxQos = 2;
    if (!mosquitto_property_read_byte(props, MQTT_PROP_MAXIMUM_QOS, &maxQos, false))
        maxQos = rc == MQTT_RC_QOS_NOT_SUPPORTED ? static_cast<uint8_t>(std::max(c->m_qos.load() - 1, 0)) : 2;
    if (maxQos < c->m_qos.load()) {
        // The will's QoS too: a broker refuses a connection whose will it cannot keep.
        c->m_qos = maxQos;
        c->Log("takes QoS " + std::to_string(maxQos) + " at most; publishing with it");
        if (!c->m_options.will.topic.empty())
            mosquitto_will_set_v5(mosq, c->m_options.will.topic.c_str(),
                                  static_cast<int>(c->m_options.will.payload.size()), c->m_options.will.payload.data(),
                                  maxQos, c->m_options.will.retain, nullptr);
        if (rc == MQTT_RC_QOS_NOT_SUPPORTED) c->m_againAtOnce = true;
    }
    if (rc != 0) {
        c->m_refused = std::string("refused the connection: ") + mosquitto_reason_string(rc);
        return;
    }
    c->m_connack = true;
    uint32_t maxPacket = 0;
    c->m_maxPacket =
        mosquitto_property_read_int32(props, MQTT_PROP_MAXIMUM_PACKET_SIZE, &maxPacket, false) ? maxPacket : 0;
    if (c->m_connections.load() > 0) c->Log("connection back");
    ++c->m_connections;
    for (const std::string &topic : c->m_options.subscriptions) {
        int mid = 0;
        int src = mosquitto_subscribe_v5(mosq, &mid, topic.c_str(), c->m_qos.load(), 0, nullptr);
        std::string why = "cannot subscribe to '" + topic + "': " + mosquitto_strerror(src);
        if (src == MOSQ_ERR_SUCCESS)
            c->m_pendingSubscriptions[mid] = topic;
        else if (c->m_loggedSubscriptions.insert(why).second)
            c->Log(why);
    }
    c->m_connected = true;
    if (c->m_pendingSubscriptions.empty()) {
        c->m_ready = true;
        c->m_fresh = true;
        c->Wake();
    }
}

void MosquittoClient::OnSubscribe(mosquitto *, void *self, int mid, int count, const int *granted,
                                  const mosquitto_property *)
{
    auto *c = static_cast<MosquittoClient *>(self);
    auto it = c->m_pendingSubscriptions.find(mid);
    if (it == c->m_pendingSubscriptions.end()) return;
    const std::string topic = it->second;
    c->m_pendingSubscriptions.erase(it);
    // One topic a request, so one answer.
    if (count >= 1) {
        int code = granted[0];
        std::string why;
        if (code >= 0x80)
            why = "subscription to '" + topic + "' refused: " + mosquitto_reason_string(code);
        else if (code < c->m_qos.load())
            why = "subscription to '" + topic + "' granted with QoS " + std::to_string(code) + " only";
        if (!why.empty() && c->m_loggedSubscriptions.insert(why).second) c->Log(why);
    }
    if (c->m_pendingSubscriptions.empty()) {
        c->m_ready = true;
        c->m_fresh = true;
        c->Wake();
    }
}

void MosquittoClient::OnDisconnect(mosquitto *, void *self, int rc, const mosquitto_property *)
{
    auto *c = static_cast<MosquittoClient *>(self);
    c->m_lostRc = rc;
    {
        std::lock_guard<std::mutex> lock(c->m_lock);
        c->m_connected = false;
    }
    c->m_changed.notify_all();
}

void MosquittoClient::OnPublish(mosquitto *, void *self, int mid, int, const mosquitto_property *)
{
    auto *c = static_cast<MosquittoClient *>(self);
    if (!c->m_closing.load()) return;
    {
        std::lock_guard<std::mutex> lock(c->m_lock);
        c->m_gone.insert(mid);
    }
    c->m_changed.notify_all();
}

void MosquittoClient::OnMessage(mosquitto *, void *self, const mosquitto_message *message, const mosquitto_property *)
{
    auto *c = static_cast<MosquittoClient *>(self);
    {
        std::lock_guard<std::mutex> lock(c->m_lock);
        if (c->m_incoming.size() < kMaxIncoming)
            c->m_incoming.push_back(
                {message->topic,
                 std::string(static_cast<const char *>(message->payload), static_cast<size_t>(message->payloadlen)),
                 message->retain});
    }
    c->Wake();
}

// The library's own account of a TLS failure, which its return codes lack.
void MosquittoClient::OnLog(mosquitto *, void *self, int level, const char *text)
{
    if (level != MOSQ_LOG_ERR || !text) return;
    auto *c = static_cast<MosquittoClient *>(self);
    std::string line = text;
    const std::string tag = "OpenSSL Error";
    if (line.rfind(tag, 0) != 0) return;
    // "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed": the last part says it.
    size_t colon = line.rfind(':');
    if (c->m_tlsError.empty() && colon + 1 < line.size())
        c->m_tlsError = line.substr(line[colon + 1] == ' ' ? colon + 2 : colon + 1);
}

} // namespace

std::unique_ptr<MqttClient> MakeMosquittoClient(const PlantMqtt &config, const MqttClientOptions &options)
{
    return std::make_unique<MosquittoClient>(config, options);
}

std::string GatewayClientId(const PlantMqtt &config, const std::string &plantPath)
{
    if (!config.clientId.empty()) return config.clientId;
    std::error_code ec;
    std::filesystem::path path = std::filesystem::weakly_canonical(std::filesystem::absolute(plantPath, ec), ec);
    if (ec) path = plantPath;
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
    // FNV-1a, 64 bits, over the three with a zero byte between them.
    uint64_t hash = 1469598103934665603ull;
    auto add = [&hash](const std::string &text) {
        for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ull;
        hash = (hash ^ 0) * 1099511628211ull;
    };
    add(config.prefix);
    add(host);
    add(path.string());
    char id[32];
    std::snprintf(id, sizeof id, "drvhost-gw-%012llx", static_cast<unsigned long long>(hash >> 16));
    return id;
}
