// The topics and payloads of the gateway: what a device's status, a tag's
// reading and a write's result look like on the broker, and which incoming
// messages are writes. JSON topics here; another encoding replaces this one
// without touching the gateway's logic.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "JsonOut.h"
#include "MqttClient.h"

// A tag's outcome of one cycle.
struct TagReading {
    bool ok = false;
    Json value;      // null when the read failed
    int quality = 0; // the value's quality (192 good)
    double time = 0; // of the exchange that read it, seconds since 1970 (UTC)
    std::string error;
};

class GatewayEncoder {
public:
    virtual ~GatewayEncoder() = default;
    // The gateway's own availability, and its last will.
    virtual MqttMessage GatewayStatus(bool online) const = 0;
    virtual std::vector<std::string> Subscriptions() const = 0;
    virtual MqttMessage DeviceStatus(const std::string &device, bool online) const = 0;
    virtual MqttMessage TagValue(const std::string &device, const std::string &tag, const TagReading &r) const = 0;
    // What tells a reading from the last one published: a new value or quality.
    virtual std::string ChangeKey(const TagReading &r) const = 0;
    // A write to a tag: its device and tag; false for any other message.
    virtual bool IsWrite(const MqttMessage &m, std::string &device, std::string &tag) const = 0;
    virtual MqttMessage WriteResult(const MqttMessage &write, bool ok, const std::string &error) const = 0;
};

// PREFIX/$status, PREFIX/DEVICE/$status, PREFIX/DEVICE/TAG with
// {"value": ..., "quality": ..., "time": ...}, writes on PREFIX/DEVICE/TAG/set
// answered on .../set/result.
std::unique_ptr<GatewayEncoder> MakeJsonEncoder(const std::string &prefix);
