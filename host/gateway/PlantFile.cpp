/*
 * Turns a plant's TOML text into a checked Plant, or into one error line that names the place at
 * fault. LoadPlantFile parses the text, then passes the mqtt table to LoadMqtt and each device
 * table to LoadDevice; both read keys through helpers that check type and range. A failed check
 * throws PlantError from any depth, and LoadPlantFile catches it together with TOML syntax errors,
 * so its callers see only false and a text. The plant is filled as the reading goes, so after a
 * failure it may hold part of the file. Tag lines go through ParsePlantTags, which reports by
 * return value and line number instead of throwing.
 */
#include "PlantFile.h"

// Must come before the include: the library reads it there to decide that its implementation is
// compiled in with this file.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "InputFile.h"
#include "TargetUrl.h"

namespace {

std::string Where(const std::string &path, const toml::source_region &at)
{
    // Gives path:line:column, for example plant.toml:12:3, both counted from 1.
    return path + ":" + std::to_string(at.begin.line) + ":" + std::to_string(at.begin.column);
}

// Fails a check of the plant with the place of the node that is wrong.
struct PlantError {
    // The whole message with its place in front, so that the catch can hand it out unchanged.
    std::string text;
};

// Never returns, so callers go on after a failed check as if the value were good, without an else
// branch.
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
    // Only a leading '$' is refused: "$status" fails, "a$b" passes.
    return !name.empty() && name.find_first_of("/+#") == std::string::npos && name[0] != '$';
}

// An absent key gives the fallback, or an error at the table's place if required. A key that is
// present with another type is an error even when it is optional, and an empty string that was
// given is returned as it is.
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

// Both bounds are allowed values. The fallback is not checked against them. Callers narrow the
// result, so the bounds they pass must fit the smaller type: 86400000 ms fits in uint32_t.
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

// Refuses a misspelt key, which would otherwise go unnoticed while its default took effect. A new
// key must therefore be added to the caller's list as well as read.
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
    // The last colon separates the port unless it lies inside brackets. "[::1]:1883" splits into
    // "[::1]" and 1883; "[::1]" is all host, and port keeps the value the caller put there.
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
    // *end is not zero when something follows the digits, so "1883x" fails, as do an empty port
    // and 0.
    if (p.empty() || *end || v < 1 || v > 65535) return false;
    port = static_cast<int>(v);
    return true;
}

// Settings are kept as text whatever their TOML type: true becomes "1", and 2.0 becomes "2".
std::string SettingText(const toml::node &v)
{
    if (auto s = v.as_string()) return s->get();
    if (auto i = v.as_integer()) return std::to_string(i->get());
    if (auto b = v.as_boolean()) return b->get() ? "1" : "0";
    if (auto f = v.as_floating_point()) {
        char buf[40];
        // 17 significant digits are enough to get the same double back when the text is read
        // again.
        std::snprintf(buf, sizeof buf, "%.17g", f->get());
        return buf;
    }
    // Reached only for kinds that AddSettings has refused before calling.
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
        // Set before the split below, so that a port in the URL replaces it and a URL without one
        // keeps 8883.
        m.port = 8883;
    } else {
        // The node exists here, since the default broker passes this check and the host check;
        // only a broker written in the file can fail.
        Fail(path, *t.get("broker"), "broker '" + broker + "' must be mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (!SplitHostPort(rest, m.host, m.port) || m.host.empty())
        Fail(path, *t.get("broker"), "broker '" + broker + "' has no valid HOST[:PORT]");
    // The brackets only set an IPv6 address apart from its port; the host is stored without them,
    // "[::1]" as "::1".
    if (m.host.size() > 2 && m.host.front() == '[' && m.host.back() == ']')
        m.host = m.host.substr(1, m.host.size() - 2);
    m.prefix = GetString(path, t, "prefix", m.prefix);
    // Unlike a device name, the prefix may contain '/' and so span several topic levels.
    if (m.prefix.empty() || m.prefix.find_first_of("+#") != std::string::npos || m.prefix.back() == '/')
        Fail(path, *t.get("prefix"), "prefix '" + m.prefix + "' must be a topic without wildcards or a final '/'");
    m.qos = static_cast<int>(GetInteger(path, t, "qos", m.qos, 0, 2));
    m.caFile = GetString(path, t, "ca_file", "");
    m.certFile = GetString(path, t, "cert_file", "");
    m.keyFile = GetString(path, t, "key_file", "");
    // True when exactly one of the two is given.
    if (m.certFile.empty() != m.keyFile.empty()) Fail(path, t, "cert_file and key_file go together");
    if (m.tls && m.caFile.empty()) Fail(path, *t.get("broker"), "mqtts:// needs ca_file");
    m.username = GetString(path, t, "username", "");
    m.password = GetString(path, t, "password", "");
    m.publishEverySec = static_cast<uint32_t>(GetInteger(path, t, "publish_every_s", 60, 1, 86400));
    m.keepaliveSec = static_cast<int>(GetInteger(path, t, "keepalive_s", 30, 5, 3600));
    m.clientId = GetString(path, t, "client_id", "");
    // Asks for the key first, because an absent client_id also reads as empty and is allowed.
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
        // IO.TimeoutMs = 500 arrives as table IO holding TimeoutMs. The call for IO passes the
        // prefix "IO.", which gives the key "IO.TimeoutMs" with the text "500".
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
    CheckKeys(path, t, {"name", "target", "period_ms", "settings", "tags", "tag_file"});
    d.where = Where(path, t.source());
    d.name = GetString(path, t, "name", "", true);
    if (!TopicSafe(d.name))
        Fail(path, *t.get("name"), "device name '" + d.name + "' must be a topic level (no '/', '+', '#', '$')");
    d.target = GetString(path, t, "target", "");
    // The target is parsed only to report a bad one with its place in the file; the device keeps
    // the text, and the parsed url is dropped.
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
    // Refuses both together as well as neither.
    if ((tags != nullptr) == (file != nullptr)) Fail(path, t, "a device needs either 'tags' or 'tag_file'");
    const toml::node *at = tags ? tags : file;
    int lineBase = 0;
    if (tags) {
        if (!tags->is_array()) Fail(path, *tags, "'tags' must be an array of tag-file lines");
        for (const toml::node &line : *tags->as_array()) {
            if (!line.is_string()) Fail(path, line, "a tag must be a tag-file line (a string)");
            // One line per array item, so that a line number from ParsePlantTags leads back to its
            // item.
            d.tagText += line.as_string()->get() + "\n";
        }
    } else {
        if (!file->is_string()) Fail(path, *file, "'tag_file' must be a string");
        std::string name = file->as_string()->get();
        // A relative tag file lives beside the plant file.
        size_t slash = path.rfind('/');
        // With plants/a.toml, "pump.tags" becomes "plants/pump.tags". A plant path without a slash
        // leaves the name as it is, relative to the working directory.
        if (!name.empty() && name[0] != '/' && slash != std::string::npos) name = path.substr(0, slash + 1) + name;
        std::string reason;
        if (!ReadInputFile(name, d.tagText, reason))
            Fail(path, *file, "cannot read tag file '" + name + "': " + reason);
        // Marks that the text came from a tag file, so an error below names the file's own line
        // rather than an array item.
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
    // Made anew for each device, so two devices may use the same tag name.
    std::set<std::string> seen;
    for (const PlantTag &tag : d.tags) {
        if (!TopicSafe(tag.name))
            Fail(path, *at, "tag name '" + tag.name + "' must be a topic level (no '/', '+', '#', '$')");
        if (!seen.insert(tag.name).second) Fail(path, *at, "tag '" + tag.name + "' appears twice");
    }
}

} // namespace

// Appends to tags and stops at the first bad line, leaving the tags read before it in place.
// errorLine counts from 1, skipped lines included, and has a meaning only when the result is
// false.
bool ParsePlantTags(const std::string &text, std::vector<PlantTag> &tags, std::string &error, int &errorLine)
{
    std::istringstream in(text);
    std::string line;
    for (errorLine = 1; std::getline(in, line); ++errorLine) {
        PlantTag t;
        switch (ReadTagLine(line, t, error)) {
        case TagLineRead::Skip: continue;
        case TagLineRead::Shape:
            // Lines from a file with CRLF ends keep their '\r'; it is dropped so that it does not
            // end up inside the quoted message.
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
    if (!ReadInputFile(path, text, reason)) {
        error = "cannot read plant file '" + path + "': " + reason;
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
            // SplitHostPort leaves the port alone when the text has none, so a 0 that is still
            // there shows that "localhost" came without a port.
            plant.metricsPort = 0;
            if (!SplitHostPort(listen, plant.metricsHost, plant.metricsPort) || plant.metricsHost.empty() ||
                plant.metricsPort == 0)
                Fail(path, *m->as_table()->get("listen"), "listen '" + listen + "' must be HOST:PORT");
        }
        const toml::node *devices = root.get("device");
        // Checked for tables only, so as_table in the loop below is never null.
        if (!devices || !devices->is_array_of_tables())
            Fail(path, devices ? *devices : static_cast<const toml::node &>(root), "the plant needs [[device]] tables");
        std::set<std::string> names;
        for (const toml::node &d : *devices->as_array()) {
            PlantDevice device;
            LoadDevice(path, *d.as_table(), device);
            if (!names.insert(device.name).second) Fail(path, d, "device '" + device.name + "' appears twice");
            plant.devices.push_back(std::move(device));
        }
    } catch (const toml::parse_error &e) {
        error = Where(path, e.source()) + ": " + std::string(e.description());
        return false;
    } catch (const PlantError &e) {
        error = e.text;
        return false;
    }
    return true;
}
