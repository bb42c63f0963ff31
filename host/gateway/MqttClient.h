// The gateway's one connection to the broker, as the gateway sees it: publish,
// take what came on the subscriptions, learn of (re)connections. The
// connection runs on a thread of its own and comes back by itself, so that a
// lost broker never holds up the polls. MakeMosquittoClient gives the real
// one; the tests have a fake beside them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PlantFile.h"

struct MqttMessage {
    std::string topic, payload;
    bool retained = false;
};

// What the broker publishes for the gateway when its connection dies.
struct MqttWill {
    std::string topic, payload;
    bool retain = true;
};

class MqttClient {
public:
    virtual ~MqttClient() = default;
    // Starts connecting in the background; false with the reason only when it
    // cannot even start (bad set-up). A broker that is down is no failure: it
    // is tried from the start and after every failure (TLS included), with
    // back-off 1, 2, 4 ... 30 s, and one log line per kind of failure on
    // standard error, not one per retry.
    virtual bool Start(std::string &error) = 0;
    // Queues a message; false when the connection is down or the broker can't
    // take it (larger than its maximum packet size: logged once per topic,
    // skipped, the connection stays).
    virtual bool Publish(const std::string &topic, const std::string &payload, bool retain) = 0;
    virtual bool Connected() const = 0;
    // True once after each (re)connection and subscription: the owner
    // publishes its state anew.
    virtual bool TakeConnected() = 0;
    // The messages received since the last call.
    virtual std::vector<MqttMessage> TakeIncoming() = 0;
    // Publishes these messages (waits for them to leave, about 2 s at most),
    // then disconnects cleanly so that the will is not sent.
    virtual void Close(const std::vector<MqttMessage> &final) = 0;
    // Connections made (first and again) and messages handed to the broker.
    virtual uint64_t Connections() const = 0;
    virtual uint64_t Published() const = 0;
    // Ends the connection cleanly (no will) and makes a new one at once.
    virtual void Reconnect() = 0;
    // Called from the client's thread, no lock held, when a message came or
    // a connection is ready: the owner can wake up.
    std::function<void()> onIncoming;
    // When set (before Start), the will of each connection, asked for on the
    // client's thread before each attempt; else the options' will.
    std::function<MqttWill()> nextWill;
};

struct MqttClientOptions {
    std::string clientId;
    MqttWill will;
    std::vector<std::string> subscriptions;
};

std::unique_ptr<MqttClient> MakeMosquittoClient(const PlantMqtt &config, const MqttClientOptions &options);

// The plant file's [mqtt] client_id if given; else "drvhost-gw-" and 12 hex
// digits of a hash of the prefix, the host name and the plant file's absolute
// path: stable across restarts, different for two gateways, 23 bytes, which
// every broker takes.
std::string GatewayClientId(const PlantMqtt &config, const std::string &plantPath);
