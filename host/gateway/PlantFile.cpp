#include "PlantFile.h"

#define TOML_HEADER_ONLY 1
#define TOML_MAX_NESTED_VALUES 64 // kPlantNestingLimit: arrays and inline tables
#include <toml++/impl/preprocessor.h>
// The library's own assertions are left out of every build: a Debug build
// would abort in them on faulty files (such as "[}]") that the parser
// reports as faults anyway, and an optimised clang build would take them as
// facts to build on.
#undef TOML_ASSERT
#define TOML_ASSERT(expr) static_assert(true)
#undef TOML_ASSERT_ASSUME
#define TOML_ASSERT_ASSUME(expr) static_assert(true)
#include <toml++/toml.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <sstream>

#include "InputFile.h"
#include "TargetUrl.h"

namespace {

std::string Where(const std::string &path, const toml::source_region &at)
{
    return path + ":" + std::to_string(at.begin.line) + ":" + std::to_string(at.begin.column);
}

// Fails a check of the plant with the place of the node that is wrong.
struct PlantError {
    std::string text;
};

[[noreturn]] void Fail(const std::string &path, const toml::source_region &at, const std::string &why)
{
    throw PlantError{Where(path, at) + ": " + why};
}

[[noreturn]] void Fail(const std::string &path, const toml::node &at, const std::string &why)
{
    Fail(path, at.source(), why);
}

// A name becomes a topic level: no separator or wildcard of MQTT in it.
bool TopicSafe(const std::string &name)
{
    return !name.empty() && name.find_first_of("/+#") == std::string::npos && name[0] != '$';
}

// The code points of UTF-8 text; false at the first byte that is not
// well-formed UTF-8 (overlong forms and surrogates included).
bool DecodeUtf8(const std::string &text, std::vector<uint32_t> *points)
{
    for (size_t i = 0; i < text.size();) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        int more = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
        if (more < 0 || text.size() - i <= static_cast<size_t>(more)) return false;
        uint32_t cp = more == 0 ? b : b & (0x3F >> more);
        for (int k = 1; k <= more; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
            if ((c & 0xC0) != 0x80) return false;
            cp = cp << 6 | (c & 0x3F);
        }
        static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
        if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (points) points->push_back(cp);
        i += static_cast<size_t>(more) + 1;
    }
    return true;
}

bool IsControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Empty when text may be part of a topic, else what keeps it out: MQTT takes
// well-formed UTF-8 only, and a NUL would end the topic where the broker
// library reads it.
std::string TextFault(const std::string &text)
{
    std::vector<uint32_t> points;
    if (!DecodeUtf8(text, &points)) return "is not valid UTF-8";
    for (uint32_t cp : points)
        if (IsControl(cp)) return "holds a control character";
    return {};
}

// A name as a message shows it: control characters and the bytes of text
// that is not UTF-8 as \xNN, and no more than its first 64 bytes.
std::string Shown(const std::string &text)
{
    bool utf8 = DecodeUtf8(text, nullptr);
    std::string out;
    for (size_t i = 0; i < text.size() && i < 64; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool c1 = utf8 && c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (c < 0x20 || c == 0x7F || (!utf8 && c >= 0x80) || c1) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
            if (c1) {
                std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(text[++i]));
                out += buf;
            }
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > 64) out += "...";
    return out;
}

// Empty when a device or tag name can be a topic level, else why not.
std::string NameFault(const std::string &kind, const std::string &name)
{
    std::string shown = kind + " name '" + Shown(name) + "'";
    if (name.size() > kPlantNameLimit)
        return shown + " is longer than " + std::to_string(kPlantNameLimit) + " bytes (" + std::to_string(name.size()) +
               ")";
    std::string fault = TextFault(name);
    if (!fault.empty()) return shown + " " + fault;
    if (!TopicSafe(name)) return shown + " must be a topic level (no '/', '+', '#', '$')";
    return {};
}

// The nesting a TOML text asks of the parser, measured before it parses it:
// brackets of tables, arrays and inline tables, and the dots of dotted keys
// (each a table inside the one before, and around the value they are given).
// Strings and comments do not count.
// False with the line and column where the text goes deeper than limit.
bool NestingFits(const std::string &text, int limit, int &line, int &column)
{
    std::vector<int> outer; // the level around each open bracket
    int base = 0, level = 0;
    line = 1;
    column = 0;
    enum { Plain, Comment, Basic, Literal, BasicLong, LiteralLong } state = Plain;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        ++column;
        if (c == '\n') {
            ++line;
            column = 0;
        }
        auto quotes = [&](char q) {
            size_t n = 0;
            while (i + n < text.size() && text[i + n] == q) ++n;
            return n;
        };
        switch (state) {
        case Comment:
            if (c == '\n') state = Plain;
            break;
        case Basic:
        case BasicLong:
            if (c == '\\' && i + 1 < text.size()) {
                if (text[++i] == '\n') {
                    ++line;
                    column = 0;
                } else {
                    ++column;
                }
            } else if (c == '\n' && state == Basic) {
                state = Plain; // the parser refuses it; the rest is read as it would
            } else if (c == '"') {
                size_t n = state == Basic ? 1 : quotes('"');
                if (state == Basic || n >= 3) {
                    i += n - 1; // up to two quotes before the last three are the string's
                    column += static_cast<int>(n - 1);
                    state = Plain;
                }
            }
            break;
        case Literal:
        case LiteralLong:
            if (c == '\n' && state == Literal) {
                state = Plain;
            } else if (c == '\'') {
                size_t n = state == Literal ? 1 : quotes('\'');
                if (state == Literal || n >= 3) {
                    i += n - 1;
                    column += static_cast<int>(n - 1);
                    state = Plain;
                }
            }
            break;
        case Plain:
            if (c == '#') {
                state = Comment;
            } else if (c == '"' || c == '\'') {
                bool isLong = quotes(c) >= 3;
                if (isLong) {
                    i += 2;
                    column += 2;
                }
                state = c == '"' ? (isLong ? BasicLong : Basic) : (isLong ? LiteralLong : Literal);
            } else if (c == '[' || c == '{') {
                outer.push_back(base);
                base = level = level + 1;
            } else if (c == ']' || c == '}') {
                if (!outer.empty()) {
                    base = outer.back();
                    outer.pop_back();
                }
                level = base;
            } else if (c == '.') {
                ++level;
            } else if (c == ',' || c == '\n') {
                level = base;
            }
            if (level > limit) return false;
            break;
        }
    }
    return true;
}

std::string GetString(const std::string &path, const toml::table &t, const char *key, const std::string &fallback,
                      bool required = false)
{
    const toml::node *n = t.get(key);
    if (!n) {
        if (required) Fail(path, t, std::string("missing key '") + key + "'");
        return fallback;
    }
    if (!n->is_string()) Fail(path, *n, std::string("'") + key + "' must be a string");
    return n->as_string()->get();
}

int64_t GetInteger(const std::string &path, const toml::table &t, const char *key, int64_t fallback, int64_t low,
                   int64_t high)
{
    const toml::node *n = t.get(key);
    if (!n) return fallback;
    if (!n->is_integer()) Fail(path, *n, std::string("'") + key + "' must be an integer");
    int64_t v = n->as_integer()->get();
    if (v < low || v > high)
        Fail(path, *n,
             std::string("'") + key + "' must be from " + std::to_string(low) + " to " + std::to_string(high));
    return v;
}

void CheckKeys(const std::string &path, const toml::table &t, std::initializer_list<const char *> known)
{
    for (auto &&[k, v] : t) {
        bool ok = false;
        for (const char *name : known) ok = ok || k.str() == name;
        if (!ok) Fail(path, k.source(), "unknown key '" + std::string(k.str()) + "'");
    }
}

// HOST:PORT, or mqtt://HOST[:PORT], mqtts://HOST[:PORT].
bool SplitHostPort(const std::string &text, std::string &host, int &port)
{
    size_t colon = text.rfind(':');
    size_t close = text.rfind(']');
    if (colon == std::string::npos || (close != std::string::npos && colon < close)) {
        host = text;
        return true;
    }
    host = text.substr(0, colon);
    std::string p = text.substr(colon + 1);
    char *end = nullptr;
    long v = std::strtol(p.c_str(), &end, 10);
    if (p.empty() || *end || v < 1 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

std::string SettingText(const toml::node &v)
{
    if (auto s = v.as_string()) return s->get();
    if (auto i = v.as_integer()) return std::to_string(i->get());
    if (auto b = v.as_boolean()) return b->get() ? "1" : "0";
    if (auto f = v.as_floating_point()) {
        char buf[40];
        std::snprintf(buf, sizeof buf, "%.17g", f->get());
        return buf;
    }
    return {};
}

void LoadMqtt(const std::string &path, const toml::table &t, PlantMqtt &m)
{
    CheckKeys(path, t,
              {"broker", "prefix", "qos", "ca_file", "cert_file", "key_file", "username", "password", "publish_every_s",
               "keepalive_s", "client_id"});
    std::string broker = GetString(path, t, "broker", "mqtt://127.0.0.1:1883");
    std::string rest;
    if (broker.rfind("mqtt://", 0) == 0) {
        rest = broker.substr(7);
    } else if (broker.rfind("mqtts://", 0) == 0) {
        rest = broker.substr(8);
        m.tls = true;
        m.port = 8883;
    } else {
        Fail(path, *t.get("broker"), "broker '" + broker + "' must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (!SplitHostPort(rest, m.host, m.port) || m.host.empty())
        Fail(path, *t.get("broker"), "broker '" + broker + "' has no valid HOST[:PORT]");
    if (m.host.size() > 2 && m.host.front() == '[' && m.host.back() == ']')
        m.host = m.host.substr(1, m.host.size() - 2);
    m.prefix = GetString(path, t, "prefix", m.prefix);
    std::string fault = TextFault(m.prefix);
    if (!fault.empty()) Fail(path, *t.get("prefix"), "prefix '" + Shown(m.prefix) + "' " + fault);
    if (m.prefix.empty() || m.prefix.find_first_of("+#") != std::string::npos || m.prefix.back() == '/')
        Fail(path, *t.get("prefix"),
             "prefix '" + Shown(m.prefix) + "' must be a topic without wildcards or a final '/'");
    if (m.prefix[0] == '$')
        Fail(path, *t.get("prefix"),
             "prefix '" + Shown(m.prefix) + "' must not start with '$' (the broker's own topics)");
    m.qos = static_cast<int>(GetInteger(path, t, "qos", m.qos, 0, 2));
    m.caFile = GetString(path, t, "ca_file", "");
    m.certFile = GetString(path, t, "cert_file", "");
    m.keyFile = GetString(path, t, "key_file", "");
    if (m.certFile.empty() != m.keyFile.empty()) Fail(path, t, "cert_file and key_file go together");
    if (m.tls && m.caFile.empty()) Fail(path, *t.get("broker"), "mqtts:// needs ca_file");
    m.username = GetString(path, t, "username", "");
    m.password = GetString(path, t, "password", "");
    m.publishEverySec = static_cast<uint32_t>(GetInteger(path, t, "publish_every_s", 60, 1, 86400));
    m.keepaliveSec = static_cast<int>(GetInteger(path, t, "keepalive_s", 30, 5, 3600));
    m.clientId = GetString(path, t, "client_id", "");
    if (t.get("client_id") &&
        (m.clientId.empty() || m.clientId.size() > 23 ||
         m.clientId.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-") !=
             std::string::npos))
        Fail(path, *t.get("client_id"), "client_id '" + m.clientId + "' must be 1 to 23 of 0-9, A-Z, a-z, '_' and '-'");
}

// Keys written bare (IO.TimeoutMs = 500) are nested tables in TOML; they
// are the same dotted keys as quoted ones.
void AddSettings(const std::string &path, const toml::table &t, const std::string &prefix,
                 std::vector<PlantSetting> &out)
{
    for (auto &&[k, v] : t) {
        std::string key = prefix + std::string(k.str());
        if (const toml::table *inner = v.as_table()) {
            AddSettings(path, *inner, key + ".", out);
            continue;
        }
        if (!(v.is_string() || v.is_integer() || v.is_boolean() || v.is_floating_point()))
            Fail(path, v, "setting '" + key + "' must be a string, number or boolean");
        out.push_back({key, SettingText(v), Where(path, v.source())});
    }
}

void LoadDevice(const std::string &path, const toml::table &t, PlantDevice &d)
{
    CheckKeys(path, t, {"name", "target", "period_ms", "settings", "tags", "tag_file", "writable"});
    d.where = Where(path, t.source());
    d.name = GetString(path, t, "name", "", true);
    std::string fault = NameFault("device", d.name);
    if (!fault.empty()) Fail(path, *t.get("name"), fault);
    d.target = GetString(path, t, "target", "");
    if (!d.target.empty()) {
        TargetUrl url;
        std::string why;
        if (!ParseTargetUrl(d.target, url, why)) Fail(path, *t.get("target"), "target '" + d.target + "': " + why);
    }
    d.periodMs = static_cast<uint32_t>(GetInteger(path, t, "period_ms", 1000, 10, 86400000));
    if (const toml::node *s = t.get("settings")) {
        if (!s->is_table()) Fail(path, *s, "'settings' must be a table of keys and values");
        AddSettings(path, *s->as_table(), "", d.settings);
    }
    const toml::node *tags = t.get("tags");
    const toml::node *file = t.get("tag_file");
    if ((tags != nullptr) == (file != nullptr)) Fail(path, t, "a device needs either 'tags' or 'tag_file'");
    const toml::node *at = tags ? tags : file;
    int lineBase = 0;
    if (tags) {
        if (!tags->is_array()) Fail(path, *tags, "'tags' must be an array of tag-file lines");
        for (const toml::node &line : *tags->as_array()) {
            if (!line.is_string()) Fail(path, line, "a tag must be a tag-file line (a string)");
            d.tagText += line.as_string()->get() + "\n";
        }
    } else {
        if (!file->is_string()) Fail(path, *file, "'tag_file' must be a string");
        std::string name = file->as_string()->get();
        // A relative tag file lives beside the plant file.
        size_t slash = path.rfind('/');
        if (!name.empty() && name[0] != '/' && slash != std::string::npos) name = path.substr(0, slash + 1) + name;
        std::string reason;
        if (!ReadInputFile(name, d.tagText, reason, kTagFileLimit))
            Fail(path, *file, "cannot read tag file '" + name + "': " + reason);
        lineBase = -1;
    }
    std::string why;
    int line = 0;
    if (!ParsePlantTags(d.tagText, d.tags, why, line)) {
        if (lineBase < 0) Fail(path, *at, "tag file line " + std::to_string(line) + ": " + why);
        const toml::node *item = tags->as_array()->get(static_cast<size_t>(line - 1));
        Fail(path, item ? *item : *at, why);
    }
    if (d.tags.empty()) Fail(path, *at, "device '" + d.name + "' has no tags");
    std::set<std::string> seen;
    for (const PlantTag &tag : d.tags) {
        fault = NameFault("tag", tag.name);
        if (!fault.empty()) Fail(path, *at, fault);
        if (!seen.insert(tag.name).second) Fail(path, *at, "tag '" + tag.name + "' appears twice");
    }
    if (const toml::node *w = t.get("writable")) {
        if (const toml::value<bool> *all = w->as_boolean()) {
            d.allWritable = all->get();
        } else if (const toml::array *names = w->as_array()) {
            for (const toml::node &n : *names) {
                if (!n.is_string()) Fail(path, n, "'writable' names tags: strings");
                const std::string &name = n.as_string()->get();
                if (!seen.count(name))
                    Fail(path, n, "writable: device '" + d.name + "' has no tag '" + Shown(name) + "'");
                d.writable.insert(name);
            }
        } else {
            Fail(path, *w, "'writable' must be true, false or an array of tag names");
        }
    }
}

// The longest topic a run makes, PREFIX/DEVICE/TAG/set/result, within MQTT's bound.
void CheckTopicLength(const std::string &path, const toml::table &root, const Plant &plant)
{
    const size_t suffix = std::strlen("/set/result");
    for (const PlantDevice &d : plant.devices)
        for (const PlantTag &tag : d.tags) {
            size_t length = plant.mqtt.prefix.size() + 1 + d.name.size() + 1 + tag.name.size() + suffix;
            if (length <= kTopicLimit) continue;
            const toml::node *prefix = root.at_path("mqtt.prefix").node();
            std::string why = "the topic PREFIX/DEVICE/TAG/set/result of tag '" + tag.name + "' of device '" + d.name +
                              "' is " + std::to_string(length) + " bytes long; MQTT takes at most " +
                              std::to_string(kTopicLimit);
            if (prefix) Fail(path, *prefix, why);
            Fail(path, root, why);
        }
}

} // namespace

std::string NotWritableText(const PlantDevice &device, const std::string &tag)
{
    return "tag '" + tag + "' of device '" + device.name + "' is not writable";
}

bool ParsePlantTags(const std::string &text, std::vector<PlantTag> &tags, std::string &error, int &errorLine)
{
    std::istringstream in(text);
    std::string line;
    for (errorLine = 1; std::getline(in, line); ++errorLine) {
        PlantTag t;
        switch (ReadTagLine(line, t, error)) {
        case TagLineRead::Skip: continue;
        case TagLineRead::Shape:
            if (!line.empty() && line.back() == '\r') line.pop_back();
            error += ", got '" + line + "'";
            return false;
        case TagLineRead::Number: return false;
        case TagLineRead::Tag: tags.push_back(t); break;
        }
    }
    return true;
}

bool LoadPlantFile(const std::string &path, Plant &plant, std::string &error)
{
    std::string text, reason;
    if (!ReadInputFile(path, text, reason, kPlantFileLimit)) {
        error = "cannot read plant file '" + path + "': " + reason;
        return false;
    }
    return ReadPlantText(text, path, plant, error);
}

bool ReadPlantText(const std::string &text, const std::string &path, Plant &plant, std::string &error)
{
    int line = 0, column = 0;
    if (!NestingFits(text, kPlantNestingLimit, line, column)) {
        error = path + ":" + std::to_string(line) + ":" + std::to_string(column) + ": nested deeper than " +
                std::to_string(kPlantNestingLimit) + " levels";
        return false;
    }
    try {
        toml::table root = toml::parse(text, path);
        CheckKeys(path, root, {"mqtt", "metrics", "device"});
        if (const toml::node *m = root.get("mqtt")) {
            if (!m->is_table()) Fail(path, *m, "[mqtt] must be a table");
            LoadMqtt(path, *m->as_table(), plant.mqtt);
        }
        if (const toml::node *m = root.get("metrics")) {
            if (!m->is_table()) Fail(path, *m, "[metrics] must be a table");
            CheckKeys(path, *m->as_table(), {"listen"});
            std::string listen = GetString(path, *m->as_table(), "listen", "", true);
            plant.metricsPort = 0;
            if (!SplitHostPort(listen, plant.metricsHost, plant.metricsPort) || plant.metricsHost.empty() ||
                plant.metricsPort == 0)
                Fail(path, *m->as_table()->get("listen"), "listen '" + listen + "' must be HOST:PORT");
        }
        const toml::node *devices = root.get("device");
        if (!devices || !devices->is_array_of_tables())
            Fail(path, devices ? *devices : static_cast<const toml::node &>(root), "the plant needs [[device]] tables");
        std::set<std::string> names;
        for (const toml::node &d : *devices->as_array()) {
            PlantDevice device;
            LoadDevice(path, *d.as_table(), device);
            if (!names.insert(device.name).second) Fail(path, d, "device '" + device.name + "' appears twice");
            plant.devices.push_back(std::move(device));
        }
        CheckTopicLength(path, root, plant);
    } catch (const toml::parse_error &e) {
        error = Where(path, e.source()) + ": " + std::string(e.description());
        return false;
    } catch (const PlantError &e) {
        error = e.text;
        return false;
    } catch (const std::bad_alloc &) {
        error = path + ": out of memory";
        return false;
    }
    return true;
}
