/*
 * Renders a value handle as one line of text or as JSON fields. ValueTextForm and ValueJsonFields
 * put quality and time around a body from BodyText, which takes lists and arrays apart and leaves
 * single elements to ElementText. The recursion has two ways back: a list item returns through the
 * two public forms and keeps its own quality and time, while a nested HVAL element returns to
 * BodyText and shows its body alone. Text uses local time and a mark such as ?I32ERR? for an
 * unreadable element; JSON uses UTC and null, so it stays parseable.
 */
#include "ValueFormat.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "Json.h"

namespace {

// Indexed by the type code itself, so the order must follow the HV_ codes up to HV_LIST.
const char *const kTypeNames[] = {"null", "I8", "U8", "I16", "U16", "I32", "U32", "R32", "R64",
                                  "STR", "HVAL", "TIME", "LIST"};

std::string StringAt(HVALUE v, uint32_t i)
{
    char small[256];
    // n counts the terminating zero. Up to 256 bytes the first call has already delivered the
    // whole string; a longer one is fetched again into a buffer of exactly n bytes, and the zero
    // is then cut off.
    uint32_t n = hvGetAtSTR(v, i, small, sizeof small);
    if (n == 0) return {};
    if (n <= sizeof small) return small;
    std::string big(n, '\0');
    hvGetAtSTR(v, i, big.data(), n);
    big.resize(n - 1);
    return big;
}

std::string Number(double d)
{
    // JSON has no form for infinity or NaN.
    if (!std::isfinite(d)) return "null";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", d);
    return buf;
}

// Element i as text (text form) or JSON.
std::string ElementText(HVALUE v, uint32_t i, uint8_t type, bool json);

std::string BodyText(HVALUE v, bool json, bool unwrapSingle)
{
    uint8_t type = hvGetType(v);
    // Lists are walked by position and must be handled before the array flag and the element
    // getters, which work by index.
    if (type == HV_LIST) {
        std::string s = json ? "[" : "list(" + std::to_string(hvGetListCount(v)) + ") {";
        HVPOS pos = 0;
        bool first = true;
        for (HVALUE item = hvGetHead(v, &pos); item; item = hvGetNext(v, &pos)) {
            if (json) {
                s += first ? "" : ",";
                s += "{" + ValueJsonFields(item, false) + "}";
            } else {
                s += first ? " " : ", ";
                s += ValueTextForm(item, false);
            }
            first = false;
        }
        return s + (json ? "]" : " }");
    }
    if (type & HV_ARRAY) {
        uint32_t n = hvGetArraySize(v);
        // The low seven bits are the element type without the array flag. Two I32 elements 5 and 7
        // give "array(2;I32) {5,7}" as text and "[5,7]" as JSON; one element 5 with unwrapSingle
        // gives just "5".
        uint8_t et = type & 0x7F;
        if (unwrapSingle && n == 1) return ElementText(v, 0, et, json);
        std::string s = json ? "[" : "array(" + std::to_string(n) + ";" + TypeName(et) + ") {";
        for (uint32_t i = 0; i < n; ++i) {
            if (i) s += ",";
            s += ElementText(v, i, et, json);
        }
        return s + (json ? "]" : "}");
    }
    return ElementText(v, 0, type, json);
}

std::string ElementText(HVALUE v, uint32_t i, uint8_t type, bool json)
{
    char buf[96];
    switch (type) {
    case HV_NULL: return "null";
    case HV_I8:
    case HV_I16:
    case HV_I32: {
        int32_t x;
        if (!hvGetAtI32(v, i, &x)) return json ? "null" : "?I32ERR?";
        return std::to_string(x);
    }
    case HV_U8:
    case HV_U16:
    case HV_U32: {
        uint32_t x;
        if (!hvGetAtU32(v, i, &x)) return json ? "null" : "?U32ERR?";
        return std::to_string(x);
    }
    case HV_R32: {
        float x;
        if (!hvGetAtR32(v, i, &x)) return json ? "null" : "?R32ERR?";
        // JSON shows the float widened to 15 digits, so 0.1 appears as 0.100000001490116; the text
        // form stops at 7 digits and shows 0.1.
        if (json) return Number(x);
        std::snprintf(buf, sizeof buf, "%.7g", static_cast<double>(x));
        return buf;
    }
    case HV_R64: {
        double x;
        if (!hvGetAtR64(v, i, &x)) return json ? "null" : "?R64ERR?";
        if (json) return Number(x);
        std::snprintf(buf, sizeof buf, "%.15lg", x);
        return buf;
    }
    case HV_STR: {
        std::string s = StringAt(v, i);
        return json ? JsonQuote(s) : "'" + s + "'";
    }
    case HV_HVAL: {
        HVALUE nested = 0;
        if (!hvGetAtHVALUE(v, i, &nested)) return json ? "null" : "?HVALERR?";
        std::string s = BodyText(nested, json, false);
        // The nested handle obtained above is ours to release, once its text has been built.
        hvRelease(nested);
        return s;
    }
    case HV_TIME: {
        HTIME t;
        if (!hvGetAtTIME(v, i, &t)) return json ? "null" : "?TIMEERR?";
        double ts = t.seconds + t.milliseconds / 1000.0;
        return json ? JsonQuote(IsoTime(ts)) : LocalTimeText(ts);
    }
    default: return json ? "null" : "?TYPE?";
    }
}

// Element type shown in JSON: that of the first element for HVAL arrays.
uint8_t ShownType(HVALUE v, bool unwrapSingle)
{
    uint8_t type = hvGetType(v);
    if (!(type & HV_ARRAY)) return type;
    uint8_t et = type & 0x7F;
    // An HVAL array says nothing about what it holds, so its first element speaks for all; an
    // empty one stays HVAL.
    if (et == HV_HVAL && hvGetArraySize(v) > 0) et = hvGetAtType(v, 0);
    (void)unwrapSingle;
    return et;
}

} // namespace

// The bound keeps the lookup inside the table; a code above HV_LIST gives "?TYPE?".
const char *TypeName(uint8_t type) { return type <= HV_LIST ? kTypeNames[type] : "?TYPE?"; }

std::string LocalTimeText(double timestamp)
{
    // Half a millisecond is added before cutting, so the time rounds to the nearest millisecond
    // and carries into the seconds: 12.9996 becomes 13.0001, which is second 13 and 0 ms.
    double rounded = timestamp + 0.0005;
    time_t secs = static_cast<time_t>(std::floor(rounded));
    unsigned ms = static_cast<unsigned>((rounded - std::floor(rounded)) * 1000);
    struct tm tm_{};
    localtime_r(&secs, &tm_);
    time_t now = time(nullptr);
    struct tm today{};
    localtime_r(&now, &today);
    char buf[64];
    // Today's times go without the date, and milliseconds are left out when they are zero.
    if (tm_.tm_year == today.tm_year && tm_.tm_yday == today.tm_yday) {
        if (ms) std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", tm_.tm_hour, tm_.tm_min, tm_.tm_sec, ms);
        else std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", tm_.tm_hour, tm_.tm_min, tm_.tm_sec);
    } else if (ms) {
        std::snprintf(buf, sizeof buf, "%u.%02u.%02u %02u:%02u:%02u.%03u", tm_.tm_year + 1900, tm_.tm_mon + 1,
                      tm_.tm_mday, tm_.tm_hour, tm_.tm_min, tm_.tm_sec, ms);
    } else {
        std::snprintf(buf, sizeof buf, "%u.%02u.%02u %02u:%02u:%02u", tm_.tm_year + 1900, tm_.tm_mon + 1,
                      tm_.tm_mday, tm_.tm_hour, tm_.tm_min, tm_.tm_sec);
    }
    return buf;
}

std::string IsoTime(double timestamp)
{
    // Rounds as LocalTimeText does, but the form is fixed: UTC with date and three millisecond
    // digits, so 0 gives 1970-01-01T00:00:00.000Z.
    double rounded = timestamp + 0.0005;
    time_t secs = static_cast<time_t>(std::floor(rounded));
    unsigned ms = static_cast<unsigned>((rounded - std::floor(rounded)) * 1000);
    struct tm tm_{};
    gmtime_r(&secs, &tm_);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm_.tm_year + 1900, tm_.tm_mon + 1,
                  tm_.tm_mday, tm_.tm_hour, tm_.tm_min, tm_.tm_sec, ms);
    return buf;
}

std::string ValueTextForm(HVALUE value, bool unwrapSingle)
{
    if (!value) return "<null>";
    std::string s = "(";
    unsigned q = hvGetQuality(value);
    // Quality is shown only when it is not good: a good 5 stamped today reads "(14:03:07) 5".
    if (q != HV_QUALITY_GOOD) s += std::to_string(q) + "; ";
    s += LocalTimeText(hvGetTimeStampDouble(value)) + ") ";
    return s + BodyText(value, false, unwrapSingle);
}

std::string ValueJsonFields(HVALUE value, bool unwrapSingle)
{
    // The braces are left to the caller, which can then add fields of its own; BodyText does so
    // for list items.
    return "\"value\":" + BodyText(value, true, unwrapSingle) + ",\"type\":\"" +
           TypeName(ShownType(value, unwrapSingle)) + "\",\"quality\":" + std::to_string(hvGetQuality(value)) +
           ",\"time\":\"" + IsoTime(hvGetTimeStampDouble(value)) + "\"";
}
