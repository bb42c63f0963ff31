// The gateway as a Sparkplug B edge node: spBv1.0/GROUP/TYPE/NODE[/DEVICE].
// The node's births and deaths, its devices' and their metrics, the seq that
// numbers every message after NBIRTH, and the commands from hosts.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <set>

#include "Encoder.h"
#include "SparkplugPayload.h"

namespace {

const std::string kNamespace = "spBv1.0";
const std::string kRebirth = "Node Control/Rebirth";

uint64_t NowMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}

// The Sparkplug type of each data type of the operations table, by its number.
const SpbType kOperationTypes[] = {
    SpbType::Boolean, // bit
    SpbType::Int8,    // int8
    SpbType::UInt8,   // uint8
    SpbType::Int8,    // int8
    SpbType::Int16,   // int16
    SpbType::Int32,   // int32
    SpbType::UInt16,  // uint16
    SpbType::UInt32,  // uint32
    SpbType::Float,   // float
    SpbType::Float,   // expmant32
    SpbType::Double,  // double
    SpbType::String,  // text
    SpbType::UInt32,  // bcd
    SpbType::Unknown, // (none)
    SpbType::UInt16,  // bits15
};

SpbType TypeOfOperation(int type)
{
    return type >= 0 && type < static_cast<int>(std::size(kOperationTypes)) ? kOperationTypes[type] : SpbType::Unknown;
}

// A type from a value read, for an operation the table does not type.
SpbType TypeOfValue(const Json &v)
{
    if (v.is_boolean()) return SpbType::Boolean;
    if (v.is_number_unsigned()) return v.get<uint64_t>() <= UINT32_MAX ? SpbType::UInt32 : SpbType::UInt64;
    if (v.is_number_integer()) {
        int64_t i = v.get<int64_t>();
        return i >= INT32_MIN && i <= INT32_MAX ? SpbType::Int32 : SpbType::Int64;
    }
    if (v.is_number()) return SpbType::Double;
    if (v.is_string()) return SpbType::String;
    return SpbType::Unknown;
}

bool IsSigned(SpbType t)
{
    return t == SpbType::Int8 || t == SpbType::Int16 || t == SpbType::Int32 || t == SpbType::Int64;
}

// v as metric m of type t; null when v does not fit it.
void SetValue(SpbMetric &m, SpbType t, const Json &v)
{
    m.datatype = static_cast<uint32_t>(t);
    m.hasDatatype = true;
    const bool number = v.is_number() || v.is_boolean();
    auto integer = [&]() -> int64_t {
        if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
        if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
        if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
        return v.get<int64_t>();
    };
    switch (t) {
    case SpbType::Boolean:
        if (!number) break;
        m.kind = SpbMetric::Value::Boolean;
        m.boolean = v.is_boolean() ? v.get<bool>() : v.get<double>() != 0;
        return;
    case SpbType::Int8:
    case SpbType::Int16:
    case SpbType::Int32:
    case SpbType::UInt8:
    case SpbType::UInt16:
    case SpbType::UInt32:
        if (!number) break;
        m.kind = SpbMetric::Value::Int;
        m.integer = static_cast<uint32_t>(integer());
        return;
    case SpbType::Int64:
    case SpbType::UInt64:
        if (!number) break;
        m.kind = SpbMetric::Value::Long;
        m.integer = static_cast<uint64_t>(integer());
        return;
    case SpbType::Float:
    case SpbType::Double:
        if (!number) break;
        m.kind = t == SpbType::Float ? SpbMetric::Value::Float : SpbMetric::Value::Double;
        m.real = v.is_boolean() ? (v.get<bool>() ? 1 : 0) : v.get<double>();
        return;
    case SpbType::String:
        m.kind = SpbMetric::Value::String;
        m.text = v.is_string() ? v.get<std::string>() : JsonText(v);
        return;
    default: break;
    }
    m.isNull = true;
}

// A device's metrics: one per tag, or one per element of a block (TAG[k]);
// aliases unique over the node.
struct DeviceMetrics {
    std::vector<std::string> names;   // the tags'
    std::vector<SpbType> types;       // per tag, Unknown: from the value read
    std::vector<uint64_t> firstAlias; // per tag
    std::vector<uint32_t> elements;   // per tag: 0 for a plain tag
    std::map<uint64_t, std::pair<size_t, uint32_t>> byAlias;
};

struct Target {
    size_t tag;
    uint32_t element;
};

class SparkplugEncoder : public GatewayEncoder {
public:
    SparkplugEncoder(const PlantSparkplug &config, uint64_t bdSeq) : m_config(config), m_bdSeq(bdSeq) {}

    std::string Describe() const override
    {
        std::string text = "Sparkplug B group '" + m_config.groupId + "', edge node '" + m_config.edgeNodeId +
                           "', bdSeq " + std::to_string(m_bdSeq);
        if (!m_config.primaryHostId.empty()) text += ", primary host '" + m_config.primaryHostId + "'";
        return text;
    }
    MqttWill Will() const override { return {NodeTopic("NDEATH"), Death(), false}; }
    // Every connection after the first has a bdSeq of its own, kept for the next start.
    MqttWill NextWill() override
    {
        if (m_connectionAsked) {
            m_bdSeq = (m_bdSeq + 1) % 256;
            KeepBdSeq(m_config.stateFile, m_bdSeq);
        }
        m_connectionAsked = true;
        return Will();
    }
    std::vector<std::string> Subscriptions() const override
    {
        std::vector<std::string> topics{NodeTopic("NCMD"), NodeTopic("DCMD") + "/+"};
        if (!m_config.primaryHostId.empty()) topics.push_back(StateTopic());
        return topics;
    }
    void AddDevice(const PlantDevice &d, const std::vector<int> &types) override
    {
        DeviceMetrics &dm = m_devices[d.name];
        for (size_t i = 0; i < d.tags.size(); ++i) {
            dm.names.push_back(d.tags[i].name);
            dm.types.push_back(TypeOfOperation(i < types.size() ? types[i] : -1));
            const uint32_t elements = d.tags[i].block ? d.tags[i].count : 0;
            dm.firstAlias.push_back(m_nextAlias);
            dm.elements.push_back(elements);
            for (uint32_t k = 0; k < std::max<uint32_t>(elements, 1); ++k) dm.byAlias[m_nextAlias++] = {i, k};
        }
    }
    bool Retained() const override { return false; }

    void NewConnection() override
    {
        m_nodeBorn = false;
        // A host's STATE is awaited again on every connection.
        if (!m_config.primaryHostId.empty()) m_hostOnline = false;
    }
    Encoded GatewayStatus(bool online) override
    {
        if (!online) return {{NodeTopic("NDEATH"), Death(), false}, {}};
        if (!m_config.primaryHostId.empty() && !m_hostOnline) return {};
        SpbPayload p;
        p.timestamp = NowMs();
        SpbMetric bd;
        bd.name = "bdSeq";
        bd.hasName = true;
        bd.timestamp = p.timestamp;
        SetValue(bd, SpbType::UInt64, m_bdSeq);
        SpbMetric rebirth;
        rebirth.name = kRebirth;
        rebirth.hasName = true;
        rebirth.timestamp = p.timestamp;
        SetValue(rebirth, SpbType::Boolean, false);
        p.metrics = {bd, rebirth};
        return {{NodeTopic("NBIRTH"), Bytes(p), false}, {}};
    }
    Encoded DeviceStatus(const DeviceView &d, bool online) override
    {
        if (!m_nodeBorn) return {};
        const std::string &name = d.config.name;
        if (!online) {
            if (!m_born.count(name)) return {};
            SpbPayload p;
            p.timestamp = NowMs();
            return {{DeviceTopic("DDEATH", name), Bytes(p), false}, {}};
        }
        std::vector<size_t> all;
        for (size_t i = 0; i < d.config.tags.size(); ++i) all.push_back(i);
        Encoded e = Values(d, all, true);
        e.message.topic = DeviceTopic("DBIRTH", name);
        return e;
    }
    std::vector<Encoded> TagValues(const DeviceView &d, const std::vector<size_t> &tags) override
    {
        if (!m_nodeBorn || !m_born.count(d.config.name)) return {};
        Encoded e = Values(d, tags, false);
        e.message.topic = DeviceTopic("DDATA", d.config.name);
        return {e};
    }
    std::string ChangeKey(const TagReading &r) const override
    {
        return r.ok ? ReadingText(r) + "|" + std::to_string(r.quality) : "null|0";
    }
    Incoming Read(const MqttMessage &m) override
    {
        Incoming in;
        if (!m_config.primaryHostId.empty() && m.topic == StateTopic()) {
            const HostChange change = HostState(m.payload);
            if (change == HostChange::Online) in.kind = Incoming::Kind::Rebirth;
            if (change == HostChange::Offline) in.kind = Incoming::Kind::Reconnect;
            return in;
        }
        const bool node = m.topic == NodeTopic("NCMD");
        const std::string head = NodeTopic("DCMD") + "/";
        const bool device = m.topic.size() > head.size() && m.topic.compare(0, head.size(), head) == 0;
        // A command kept by the broker is not repeated at every start.
        if ((!node && !device) || m.retained) return in;
        SpbPayload p;
        std::string why;
        if (!DecodeSparkplug(m.payload, p, why)) {
            in.error = "command on " + m.topic + " ignored: " + why;
            return in;
        }
        if (node) {
            for (const SpbMetric &metric : p.metrics)
                if (metric.hasName && metric.name == kRebirth && metric.kind == SpbMetric::Value::Boolean &&
                    metric.boolean)
                    in.kind = Incoming::Kind::Rebirth;
            return in;
        }
        in.kind = Incoming::Kind::Write;
        in.device = m.topic.substr(head.size());
        ReadWrites(in, p);
        return in;
    }
    bool WriteTexts(const TagWrite &w, uint32_t extent, const TagReading *current, std::vector<std::string> &texts,
                    std::string &why) const override
    {
        if (!w.refusal.empty()) {
            why = w.refusal;
            return false;
        }
        if (w.texts.size() > extent) {
            why = "tag '" + w.tag + "' has no element " + std::to_string(w.texts.size() - 1);
            return false;
        }
        texts = w.texts;
        // The elements the command leaves out keep the values last read.
        for (size_t k = 0; k < texts.size(); ++k) {
            if (w.given[k]) continue;
            const Json *v = current && current->ok && current->value.is_array() && k < current->value.size()
                                ? &current->value[k]
                                : nullptr;
            if (!v) {
                why = "element " + std::to_string(k) + " of tag '" + w.tag + "' has no value read to keep";
                return false;
            }
            texts[k] = v->is_string() ? v->get<std::string>() : JsonText(*v);
        }
        return true;
    }
    Encoded WriteResult(const MqttMessage &, const DeviceView *d, size_t tag, bool ok, const std::string &) override
    {
        // A refused write: the tag's value as it is, so that the host shows no value it did not get.
        if (ok || !d || tag >= d->config.tags.size() || !d->reading(tag)) return {};
        std::vector<Encoded> e = TagValues(*d, {tag});
        return e.empty() ? Encoded{} : e[0];
    }
    std::string Seal(const MqttMessage &m) override
    {
        std::string device;
        const std::string kind = KindOf(m.topic, device);
        if (kind == "NDEATH") return m.payload;
        return WithSeq(m.payload, kind == "NBIRTH" ? 0 : m_seq);
    }
    void Sent(const MqttMessage &m) override
    {
        std::string device;
        const std::string kind = KindOf(m.topic, device);
        if (kind == "NDEATH") {
            m_nodeBorn = false;
            return;
        }
        if (kind == "NBIRTH") {
            m_nodeBorn = true;
            m_born.clear();
            m_seq = 1;
            return;
        }
        if (kind == "DBIRTH") m_born.insert(device);
        if (kind == "DDEATH") m_born.erase(device);
        m_seq = (m_seq + 1) % 256;
    }

private:
    std::string NodeTopic(const std::string &type) const
    {
        return kNamespace + "/" + m_config.groupId + "/" + type + "/" + m_config.edgeNodeId;
    }
    std::string DeviceTopic(const std::string &type, const std::string &device) const
    {
        return NodeTopic(type) + "/" + device;
    }
    std::string StateTopic() const { return kNamespace + "/STATE/" + m_config.primaryHostId; }
    // NBIRTH, DDATA ...: the type level of one of our topics, and the device level.
    std::string KindOf(const std::string &topic, std::string &device) const
    {
        const std::string head = kNamespace + "/" + m_config.groupId + "/";
        if (topic.compare(0, head.size(), head) != 0) return {};
        size_t slash = topic.find('/', head.size());
        if (slash == std::string::npos) return {};
        size_t deviceAt = topic.find('/', slash + 1);
        device = deviceAt == std::string::npos ? std::string() : topic.substr(deviceAt + 1);
        return topic.substr(head.size(), slash - head.size());
    }
    static std::string Bytes(const SpbPayload &p)
    {
        std::string out;
        EncodeSparkplug(p, out);
        return out;
    }
    std::string Death() const
    {
        SpbPayload p;
        p.timestamp = NowMs();
        SpbMetric bd;
        bd.name = "bdSeq";
        bd.hasName = true;
        SetValue(bd, SpbType::UInt64, m_bdSeq);
        p.metrics = {bd};
        return Bytes(p);
    }
    // The metrics of tags: with names, in a birth; by alias alone after it.
    Encoded Values(const DeviceView &d, const std::vector<size_t> &tags, bool birth)
    {
        Encoded e;
        SpbPayload p;
        p.timestamp = NowMs();
        const DeviceMetrics &dm = m_devices[d.config.name];
        for (size_t i : tags) {
            if (i >= dm.types.size()) continue;
            const TagReading *r = d.reading(i);
            if (r) e.tags.push_back(i);
            for (uint32_t k = 0; k < std::max<uint32_t>(dm.elements[i], 1); ++k) {
                SpbMetric m;
                if (birth) {
                    m.name = d.config.tags[i].name + (dm.elements[i] ? "[" + std::to_string(k) + "]" : "");
                    m.hasName = true;
                }
                m.alias = dm.firstAlias[i] + k;
                m.hasAlias = true;
                const Json *v = nullptr;
                if (r && r->ok)
                    v = dm.elements[i] ? (r->value.is_array() && k < r->value.size() ? &r->value[k] : nullptr)
                                       : &r->value;
                SpbType t = dm.types[i];
                if (t == SpbType::Unknown && v) t = TypeOfValue(*v);
                if (t == SpbType::Unknown) t = SpbType::Double;
                m.timestamp = r ? static_cast<uint64_t>(r->time * 1000 + 0.5) : p.timestamp;
                if (v) {
                    SetValue(m, t, *v);
                } else {
                    m.datatype = static_cast<uint32_t>(t);
                    m.hasDatatype = true;
                    m.isNull = true;
                }
                p.metrics.push_back(std::move(m));
            }
        }
        e.message = {"", Bytes(p), false};
        return e;
    }
    // A primary host's STATE: whether it has just come online or gone offline.
    enum class HostChange { None, Online, Offline };
    HostChange HostState(const std::string &payload)
    {
        bool online = false;
        uint64_t time = 0;
        if (payload == "ONLINE" || payload == "OFFLINE") {
            online = payload == "ONLINE";
        } else {
            Json j = Json::parse(payload, nullptr, false);
            if (!j.is_object() || !j.contains("online") || !j["online"].is_boolean()) {
                std::fprintf(stderr, "drvhost: gateway: STATE of host '%s' ignored: not {\"online\": ...}\n",
                             m_config.primaryHostId.c_str());
                return HostChange::None;
            }
            online = j["online"].get<bool>();
            if (j.contains("timestamp") && j["timestamp"].is_number_unsigned()) time = j["timestamp"].get<uint64_t>();
            // An older state than one seen is stale.
            if (time && time < m_hostTime) return HostChange::None;
            if (time) m_hostTime = time;
        }
        const bool was = m_hostOnline;
        m_hostOnline = online;
        if (!online && was) {
            // Sparkplug 3.0: the node's death, then a new session that waits for the host.
            std::fprintf(stderr, "drvhost: gateway: host '%s' offline; connecting again, no births until it is back\n",
                         m_config.primaryHostId.c_str());
            m_nodeBorn = false;
            return HostChange::Offline;
        }
        return online && !was ? HostChange::Online : HostChange::None;
    }
    // The writes of a DCMD, by metric name or alias; the elements of a block
    // in one write.
    void ReadWrites(Incoming &in, const SpbPayload &p)
    {
        auto found = m_devices.find(in.device);
        std::map<std::string, size_t> byTag;
        for (const SpbMetric &metric : p.metrics) {
            std::string tag;
            uint32_t element = 0;
            SpbType type = SpbType::Unknown;
            bool known = false;
            if (found != m_devices.end() && metric.hasAlias && !metric.hasName) {
                auto a = found->second.byAlias.find(metric.alias);
                if (a != found->second.byAlias.end()) {
                    known = true;
                    element = a->second.second;
                    type = found->second.types[a->second.first];
                    tag = found->second.names[a->second.first];
                } else {
                    tag = "alias " + std::to_string(metric.alias);
                }
            } else {
                tag = metric.name;
                const size_t open = tag.rfind('[');
                if (found != m_devices.end()) {
                    const auto &names = found->second.names;
                    for (size_t i = 0; i < names.size(); ++i) {
                        const uint32_t elements = found->second.elements[i];
                        if (!elements && names[i] == tag) {
                            known = true;
                        } else if (elements && open != std::string::npos && tag.back() == ']' &&
                                   tag.compare(0, open, names[i]) == 0 && open == names[i].size()) {
                            const std::string digits = tag.substr(open + 1, tag.size() - open - 2);
                            char *end = nullptr;
                            unsigned long k = std::strtoul(digits.c_str(), &end, 10);
                            if (digits.empty() || *end || k >= 65536) continue;
                            known = true;
                            element = static_cast<uint32_t>(k);
                        }
                        if (known) {
                            tag = names[i];
                            type = found->second.types[i];
                            break;
                        }
                    }
                }
            }
            auto at = byTag.find(tag);
            if (at == byTag.end()) {
                at = byTag.emplace(tag, in.writes.size()).first;
                in.writes.push_back(TagWrite{tag, "", {}, {}, ""});
            }
            TagWrite &w = in.writes[at->second];
            if (w.texts.size() <= element) {
                w.texts.resize(element + 1);
                w.given.resize(element + 1, false);
            }
            std::string text, why;
            if (!MetricText(metric, type, text, why)) w.refusal = why;
            w.texts[element] = text;
            w.given[element] = true;
        }
    }
    static bool MetricText(const SpbMetric &m, SpbType tagType, std::string &text, std::string &why)
    {
        const SpbType t = m.hasDatatype ? static_cast<SpbType>(m.datatype) : tagType;
        char buf[40];
        switch (m.kind) {
        case SpbMetric::Value::Int:
            text = IsSigned(t) ? std::to_string(static_cast<int32_t>(static_cast<uint32_t>(m.integer)))
                               : std::to_string(static_cast<uint32_t>(m.integer));
            return true;
        case SpbMetric::Value::Long:
            text = IsSigned(t) ? std::to_string(static_cast<int64_t>(m.integer)) : std::to_string(m.integer);
            return true;
        case SpbMetric::Value::Float:
            std::snprintf(buf, sizeof buf, "%.9g", m.real);
            text = buf;
            return true;
        case SpbMetric::Value::Double:
            std::snprintf(buf, sizeof buf, "%.17g", m.real);
            text = buf;
            return true;
        case SpbMetric::Value::Boolean: text = m.boolean ? "true" : "false"; return true;
        case SpbMetric::Value::String: text = m.text; return true;
        case SpbMetric::Value::None: break;
        }
        why = "metric '" + (m.hasName ? m.name : "alias " + std::to_string(m.alias)) + "' carries no value";
        return false;
    }

private:
    PlantSparkplug m_config;
    uint64_t m_bdSeq;
    bool m_connectionAsked = false;
    std::map<std::string, DeviceMetrics> m_devices;
    uint64_t m_nextAlias = 1;
    bool m_nodeBorn = false, m_hostOnline = false;
    uint64_t m_hostTime = 0;
    std::set<std::string> m_born;
    uint64_t m_seq = 0;
};

} // namespace

std::unique_ptr<GatewayEncoder> MakeSparkplugEncoder(const PlantSparkplug &config, uint64_t bdSeq)
{
    return std::make_unique<SparkplugEncoder>(config, bdSeq);
}
