// The topics and payloads of the gateway: what its own and a device's status,
// a device's readings and a write's answer look like on the broker, and what
// the messages that come in ask for. Two encodings: JSON topics, and Sparkplug
// B, whose births, deaths and sequence numbers are state kept here; the
// gateway's logic (when a device is online, which readings are due, the
// write rules) is the same under both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "JsonOut.h"
#include "MqttClient.h"
#include "PlantFile.h"

// A tag's outcome of one cycle.
struct TagReading {
    bool ok = false;
    Json value;      // null when the read failed
    int quality = 0; // the value's quality (192 good)
    double time = 0; // of the exchange that read it, seconds since 1970 (UTC)
    std::string error;
    std::string text; // the value as JSON text, made once with the reading (empty: not made)
};

// The reading's value as JSON text: the one made with it, else made now.
inline std::string ReadingText(const TagReading &r) { return !r.text.empty() ? r.text : JsonText(r.value); }

// A device as the gateway shows it to an encoder: its plant entry and its
// tags' latest readings (nullptr for a tag not read yet).
struct DeviceView {
    const PlantDevice &config;
    std::function<const TagReading *(size_t)> reading;
};

// A message to publish and the tags whose readings it carries (they count
// as published once it is sent). An empty topic: nothing to send.
struct Encoded {
    MqttMessage message;
    std::vector<size_t> tags;
};

// One write that a message asks for.
struct TagWrite {
    std::string tag;
    std::string payload;            // JSON: the /set payload, read once the tag is known
    std::vector<std::string> texts; // Sparkplug: the values decoded, one per element up to the last given
    std::vector<bool> given;        // ... and which of them the command set (the others keep their value)
    std::string refusal;            // a value the command holds that no write takes
};

// What a message from the broker asks of the gateway.
struct Incoming {
    enum class Kind { None, Write, Rebirth, Reconnect };
    Kind kind = Kind::None;
    std::string device;
    std::vector<TagWrite> writes;
    std::string error; // a command not understood: logged, nothing done
};

class GatewayEncoder {
public:
    virtual ~GatewayEncoder() = default;
    // "prefix 'plant'": for the gateway's first line.
    virtual std::string Describe() const = 0;
    // What the broker publishes when the gateway's connection dies.
    virtual MqttWill Will() const = 0;
    // The will of the next connection (asked for before each attempt).
    virtual MqttWill NextWill() { return Will(); }
    virtual std::vector<std::string> Subscriptions() const = 0;
    // A device of the plant, before the run, with the operations table's
    // data type of each of its tags (-1: unknown).
    virtual void AddDevice(const PlantDevice &, const std::vector<int> & /*types*/) {}
    // True when the broker retains the values: a new connection sends every
    // one again. Else the device's status (its birth) carries them.
    virtual bool Retained() const = 0;

    // Everything below is called under the gateway's publishing lock, in the
    // order the results are published.
    //
    // A new connection to the broker.
    virtual void NewConnection() {}
    // The gateway's own availability: online after a new connection and at a
    // rebirth, offline at its stop.
    virtual Encoded GatewayStatus(bool online) = 0;
    virtual Encoded DeviceStatus(const DeviceView &d, bool online) = 0;
    // Readings due (changed, or not sent for publish_every_s).
    virtual std::vector<Encoded> TagValues(const DeviceView &d, const std::vector<size_t> &tags) = 0;
    // What tells a reading from the last one published: a new value or quality.
    virtual std::string ChangeKey(const TagReading &r) const = 0;
    virtual Incoming Read(const MqttMessage &m) = 0;
    // The values of a write to a tag of extent elements whose latest reading
    // is current (nullptr: none); false with the reason when there are none.
    virtual bool WriteTexts(const TagWrite &w, uint32_t extent, const TagReading *current,
                            std::vector<std::string> &texts, std::string &why) const = 0;
    // The answer to a write (d nullptr: no such device; tag npos: no such tag).
    virtual Encoded WriteResult(const MqttMessage &write, const DeviceView *d, size_t tag, bool ok,
                                const std::string &error) = 0;
    // The payload as it leaves (numbered, where the encoding numbers its
    // messages), and that it left.
    virtual std::string Seal(const MqttMessage &m) { return m.payload; }
    virtual void Sent(const MqttMessage &) {}
};

// PREFIX/$status, PREFIX/DEVICE/$status, PREFIX/DEVICE/TAG with
// {"value": ..., "quality": ..., "time": ...}, writes on PREFIX/DEVICE/TAG/set
// answered on .../set/result.
std::unique_ptr<GatewayEncoder> MakeJsonEncoder(const std::string &prefix);

// Sparkplug B as edge node config.edgeNodeId of config.groupId: NBIRTH with
// bdSeq, DBIRTH after a device's first cycle, DDATA, DDEATH, seq 0-255 over
// every message after NBIRTH, NCMD rebirth, DCMD writes, the primary host's
// STATE.
std::unique_ptr<GatewayEncoder> MakeSparkplugEncoder(const PlantSparkplug &config, uint64_t bdSeq);

// The bdSeq of this start: one more (modulo 256) than the last kept in
// path, 0 without one; kept in path for the next start. A file that cannot
// be written costs one line on standard error, not the run.
uint64_t NextBdSeq(const std::string &path);
// Keeps bdSeq in path (a new connection's).
void KeepBdSeq(const std::string &path, uint64_t bdSeq);
