#include "Encoder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "InputFile.h"
#include "SetPayload.h"
#include "ValueFormat.h"

namespace {

class JsonEncoder : public GatewayEncoder {
public:
    explicit JsonEncoder(const std::string &prefix) : m_prefix(prefix) {}

    std::string Describe() const override { return "prefix '" + m_prefix + "'"; }
    MqttWill Will() const override { return {m_prefix + "/$status", "offline", true}; }
    std::vector<std::string> Subscriptions() const override { return {m_prefix + "/+/+/set"}; }
    bool Retained() const override { return true; }

    Encoded GatewayStatus(bool online) override
    {
        return {{m_prefix + "/$status", online ? "online" : "offline", true}, {}};
    }
    Encoded DeviceStatus(const DeviceView &d, bool online) override
    {
        return {{m_prefix + "/" + d.config.name + "/$status", online ? "online" : "offline", true}, {}};
    }
    std::vector<Encoded> TagValues(const DeviceView &d, const std::vector<size_t> &tags) override
    {
        std::vector<Encoded> out;
        for (size_t i : tags) {
            const TagReading &r = *d.reading(i);
            // {"value": ..., "quality": ..., "time": ...[, "error": ...]}, the value's text as it was made.
            std::string payload = "{\"value\":";
            payload += r.ok ? ReadingText(r) : std::string("null");
            payload += ",\"quality\":" + std::to_string(r.ok ? r.quality : 0);
            payload += ",\"time\":" + JsonText(IsoTime(r.time));
            if (!r.ok) payload += ",\"error\":" + JsonText(r.error);
            payload += '}';
            out.push_back(
                {{m_prefix + "/" + d.config.name + "/" + d.config.tags[i].name, std::move(payload), true}, {i}});
        }
        return out;
    }
    std::string ChangeKey(const TagReading &r) const override
    {
        return r.ok ? ReadingText(r) + "|" + std::to_string(r.quality) : "null|0";
    }
    Incoming Read(const MqttMessage &m) override
    {
        Incoming in;
        const std::string head = m_prefix + "/", tail = "/set";
        const std::string &t = m.topic;
        if (t.size() <= head.size() + tail.size() || t.compare(0, head.size(), head) != 0 ||
            t.compare(t.size() - tail.size(), tail.size(), tail) != 0)
            return in;
        std::string middle = t.substr(head.size(), t.size() - head.size() - tail.size());
        size_t slash = middle.find('/');
        if (slash == std::string::npos || slash == 0 || slash + 1 >= middle.size() ||
            middle.find('/', slash + 1) != std::string::npos)
            return in;
        // A command kept by the broker is not repeated at every start.
        if (m.retained) return in;
        in.kind = Incoming::Kind::Write;
        in.device = middle.substr(0, slash);
        TagWrite w;
        w.tag = middle.substr(slash + 1);
        w.payload = m.payload;
        in.writes.push_back(std::move(w));
        return in;
    }
    bool WriteTexts(const TagWrite &w, uint32_t extent, const TagReading *, std::vector<std::string> &texts,
                    std::string &why) const override
    {
        return SetPayloadTexts(w.payload, extent, texts, why);
    }
    Encoded WriteResult(const MqttMessage &write, const DeviceView *, size_t, bool ok,
                        const std::string &error) override
    {
        Json result{{"ok", ok}};
        if (!ok) result["error"] = error;
        return {{write.topic + "/result", JsonText(result), false}, {}};
    }

private:
    std::string m_prefix;
};

} // namespace

std::unique_ptr<GatewayEncoder> MakeJsonEncoder(const std::string &prefix)
{
    return std::make_unique<JsonEncoder>(prefix);
}

uint64_t NextBdSeq(const std::string &path)
{
    uint64_t next = 0;
    std::string text, reason;
    if (ReadInputFile(path, text, reason, 64)) {
        char *end = nullptr;
        unsigned long last = std::strtoul(text.c_str(), &end, 10);
        if (end != text.c_str() && last < 256) next = (last + 1) % 256;
    }
    KeepBdSeq(path, next);
    return next;
}

void KeepBdSeq(const std::string &path, uint64_t next)
{
    if (path.empty()) return;
    std::string temporary = path + ".new";
    FILE *f = std::fopen(temporary.c_str(), "w");
    bool kept = f && std::fprintf(f, "%llu\n", static_cast<unsigned long long>(next)) > 0;
    if (f) kept = std::fclose(f) == 0 && kept;
    if (kept) kept = std::rename(temporary.c_str(), path.c_str()) == 0;
    if (!kept)
        std::fprintf(stderr, "drvhost: gateway: cannot keep bdSeq in '%s': %s; the next start counts from 0 again\n",
                     path.c_str(), std::strerror(errno));
}
