#include "SettingsFile.h"

#include <cstdio>

#include "JsonOut.h"
#include "tessel.h"

namespace {

std::string Position(const std::string &text, size_t offset)
{
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The parser reports the byte after the one that ended the bad token (often
// the blank or line end behind it); the position shown is that token's last
// character.
size_t BadTokenOffset(const std::string &text, size_t byte)
{
    size_t at = byte ? byte - 1 : 0;
    if (at >= text.size()) return text.size();
    while (at > 0 && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) --at;
    return at;
}

// The library's message without its "[json.exception...] ... column N: " head.
std::string Reason(const std::string &what)
{
    size_t column = what.find("column ");
    size_t colon = what.find(": ", column == std::string::npos ? 0 : column);
    if (colon != std::string::npos) return what.substr(colon + 2);
    size_t close = what.find("] ");
    return close == std::string::npos ? what : what.substr(close + 2);
}

} // namespace

bool ParseSettingsText(const std::string &text, std::vector<SettingEntry> &out, std::string &error)
{
    out.clear();
    Json doc;
    // The library reports malformed text by exception; it stays inside this function.
    try {
        doc = Json::parse(text);
    } catch (const Json::parse_error &e) {
        error = " is not valid JSON: " + Position(text, BadTokenOffset(text, e.byte)) + ": " + Reason(e.what());
        return false;
    } catch (const Json::exception &e) {
        // A number too large for a double: the message quotes it.
        std::string what = e.what();
        size_t open = what.find('\''), close = what.rfind('\'');
        size_t at = open != std::string::npos && close > open ? text.find(what.substr(open + 1, close - open - 1)) : 0;
        error = " is not valid JSON: " + Position(text, at == std::string::npos ? 0 : at) + ": " + Reason(what);
        return false;
    }
    if (!doc.is_object()) {
        error = " must hold one JSON object";
        return false;
    }
    for (auto &[key, v] : doc.items()) {
        SettingEntry e{key, {}, false};
        if (v.is_string()) {
            e.text = v.get<std::string>();
            e.quoted = true;
        } else if (v.is_boolean()) {
            e.text = v.get<bool>() ? "1" : "0";
        } else if (v.is_number_unsigned()) {
            e.text = std::to_string(v.get<uint64_t>());
        } else if (v.is_number_integer()) {
            e.text = std::to_string(v.get<int64_t>());
        } else if (v.is_number_float()) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.17g", v.get<double>());
            e.text = buf;
        } else {
            error = ": the value of '" + key + "' must be a number or a string";
            return false;
        }
        out.push_back(std::move(e));
    }
    // The parsed text may hold the key password.
    for (auto &[key, v] : doc.items())
        if (v.is_string()) IOWipe(v.get_ref<std::string &>());
    return true;
}

std::string SettingsText(const std::vector<std::pair<std::string, HVALUE>> &values)
{
    Json doc = Json::object();
    for (const auto &[name, v] : values) {
        uint8_t t = hvGetType(v);
        if (t >= HV_I8 && t <= HV_R64) {
            double d = 0;
            hvGetR64(v, &d);
            doc[name] = JsonNumber(d);
        } else {
            std::string s(4096, '\0');
            uint32_t n = hvGetSTR(v, s.data(), static_cast<uint32_t>(s.size()));
            if (n > s.size()) {
                s.assign(n, '\0');
                n = hvGetSTR(v, s.data(), n);
            }
            s.resize(n ? n - 1 : 0);
            doc[name] = s;
            IOWipe(s);
        }
    }
    std::string text = JsonText(doc, 2) + "\n";
    for (auto &[key, v] : doc.items())
        if (v.is_string()) IOWipe(v.get_ref<std::string &>());
    return text;
}
