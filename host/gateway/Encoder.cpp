#include "Encoder.h"

#include "ValueFormat.h"

namespace {

class JsonEncoder : public GatewayEncoder {
public:
    explicit JsonEncoder(const std::string &prefix) : m_prefix(prefix) {}

    MqttMessage GatewayStatus(bool online) const override
    {
        return {m_prefix + "/$status", online ? "online" : "offline", true};
    }
    std::vector<std::string> Subscriptions() const override { return {m_prefix + "/+/+/set"}; }
    MqttMessage DeviceStatus(const std::string &device, bool online) const override
    {
        return {m_prefix + "/" + device + "/$status", online ? "online" : "offline", true};
    }
    MqttMessage TagValue(const std::string &device, const std::string &tag, const TagReading &r) const override
    {
        Json payload{{"value", r.ok ? r.value : Json()}, {"quality", r.ok ? r.quality : 0}, {"time", IsoTime(r.time)}};
        if (!r.ok) payload["error"] = r.error;
        return {m_prefix + "/" + device + "/" + tag, JsonText(payload), true};
    }
    std::string ChangeKey(const TagReading &r) const override
    {
        return r.ok ? JsonText(r.value) + "|" + std::to_string(r.quality) : "null|0";
    }
    bool IsWrite(const MqttMessage &m, std::string &device, std::string &tag) const override
    {
        const std::string head = m_prefix + "/", tail = "/set";
        const std::string &t = m.topic;
        if (t.size() <= head.size() + tail.size() || t.compare(0, head.size(), head) != 0 ||
            t.compare(t.size() - tail.size(), tail.size(), tail) != 0)
            return false;
        std::string middle = t.substr(head.size(), t.size() - head.size() - tail.size());
        size_t slash = middle.find('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 >= middle.size() ||
            middle.find('/', slash + 1) != std::string::npos)
            return false;
        device = middle.substr(0, slash);
        tag = middle.substr(slash + 1);
        return true;
    }
    MqttMessage WriteResult(const MqttMessage &write, bool ok, const std::string &error) const override
    {
        Json result{{"ok", ok}};
        if (!ok) result["error"] = error;
        return {write.topic + "/result", JsonText(result), false};
    }

private:
    std::string m_prefix;
};

} // namespace

std::unique_ptr<GatewayEncoder> MakeJsonEncoder(const std::string &prefix)
{
    return std::make_unique<JsonEncoder>(prefix);
}
