/*
 * Renders driver values as text for people and logs, and as JSON. ValueTextForm and ValueJson add
 * quality and time around a body; BodyText and BodyJson choose between list, array and scalar;
 * ElementText and ElementJson render one element. The body and element functions call each other
 * for nested values, and list items go back through the outer functions, so each item carries its
 * own quality and time. The Element functions at the end serve callers that walk a value one
 * element at a time.
 */
#include "ValueFormat.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include "JsonOut.h"

namespace {

// Indexed by type number in TypeName, so the order must follow the HV_ constants and the last name
// must be that of HV_LIST.
const char *const kTypeNames[] = {"null", "I8",  "U8",  "I16",  "U16",  "I32", "U32",
                                  "R32",  "R64", "STR", "HVAL", "TIME", "LIST"};

std::string StringAt(HVALUE v, uint32_t i)
{
    char small[256];
    // The count returned includes the closing zero. A text of 255 characters gives 256 and still
    // fits; a longer one is fetched again into a buffer of exactly that size, and the zero is cut
    // off afterwards.
    uint32_t n = hvGetAtSTR(v, i, small, sizeof small);
    if (n == 0) return {};
    if (n <= sizeof small) return small;
    std::string big(n, '\0');
    hvGetAtSTR(v, i, big.data(), n);
    big.resize(n - 1);
    return big;
}

// Element i in the text form.
std::string ElementText(HVALUE v, uint32_t i, uint8_t type, bool logForm);

std::string BodyText(HVALUE v, bool unwrapSingle, bool logForm)
{
    uint8_t type = hvGetType(v);
    if (type == HV_LIST) {
        std::string s = "list(" + std::to_string(hvGetListCount(v)) + ") {";
        HVPOS pos = 0;
        bool first = true;
        for (HVALUE item = hvGetHead(v, &pos); item; item = hvGetNext(v, &pos)) {
            // The item is rendered with its own quality and time, unlike an array element, which
            // has only its value.
            s += first ? " " : ", ";
            s += ValueTextForm(item, false, logForm);
            first = false;
        }
        return s + " }";
    }
    if (type & HV_ARRAY) {
        uint32_t n = hvGetArraySize(v);
        // The low seven bits are the element type, left when the array flag is taken off.
        uint8_t et = type & 0x7F;
        // Only an outermost array of one element can lose its braces; nested values are rendered
        // with unwrapping off.
        if (unwrapSingle && n == 1) return ElementText(v, 0, et, logForm);
        // Three I16 elements give {1,2,3}, or array(3;I16) {1,2,3} in the log form.
        std::string s = logForm ? "array(" + std::to_string(n) + ";" + TypeName(et) + ") {" : "{";
        for (uint32_t i = 0; i < n; ++i) {
            if (i) s += ",";
            s += ElementText(v, i, et, logForm);
        }
        return s + "}";
    }
    return ElementText(v, 0, type, logForm);
}

std::string ElementText(HVALUE v, uint32_t i, uint8_t type, bool logForm)
{
    switch (type) {
    case HV_NULL: return "null";
    case HV_I8:
    case HV_I16:
    case HV_I32: {
        int32_t x;
        // A failed read leaves a mark in the text instead of ending it, so the other elements of
        // an array still show.
        if (!hvGetAtI32(v, i, &x)) return "?I32ERR?";
        return std::to_string(x);
    }
    case HV_U8:
    case HV_U16:
    case HV_U32: {
        uint32_t x;
        if (!hvGetAtU32(v, i, &x)) return "?U32ERR?";
        return std::to_string(x);
    }
    case HV_R32: {
        float x;
        if (!hvGetAtR32(v, i, &x)) return "?R32ERR?";
        return RealText(x);
    }
    case HV_R64: {
        double x;
        if (!hvGetAtR64(v, i, &x)) return "?R64ERR?";
        return RealText(x);
    }
    case HV_STR: return "'" + StringAt(v, i) + "'";
    case HV_HVAL: {
        // The nested handle belongs to this function once it is fetched, and is released after its
        // text is built. Only its body is shown, without its quality and time.
        HVALUE nested = 0;
        if (!hvGetAtHVALUE(v, i, &nested)) return "?HVALERR?";
        std::string s = BodyText(nested, false, logForm);
        hvRelease(nested);
        return s;
    }
    case HV_TIME: {
        HTIME t;
        if (!hvGetAtTIME(v, i, &t)) return "?TIMEERR?";
        // The divisor has to be 1000.0, since whole-number division would lose the milliseconds.
        return LocalTimeText(t.seconds + t.milliseconds / 1000.0);
    }
    default: return "?TYPE?";
    }
}

// Element i as JSON; null where it cannot be read.
Json ElementJson(HVALUE v, uint32_t i, uint8_t type);

Json BodyJson(HVALUE v, bool unwrapSingle)
{
    uint8_t type = hvGetType(v);
    if (type == HV_LIST) {
        Json list = Json::array();
        HVPOS pos = 0;
        // Items become full objects with value, type, quality and time, whereas array elements
        // below become bare values.
        for (HVALUE item = hvGetHead(v, &pos); item; item = hvGetNext(v, &pos)) list.push_back(ValueJson(item, false));
        return list;
    }
    if (type & HV_ARRAY) {
        uint32_t n = hvGetArraySize(v);
        uint8_t et = type & 0x7F;
        if (unwrapSingle && n == 1) return ElementJson(v, 0, et);
        Json array = Json::array();
        for (uint32_t i = 0; i < n; ++i) array.push_back(ElementJson(v, i, et));
        return array;
    }
    return ElementJson(v, 0, type);
}

Json ElementJson(HVALUE v, uint32_t i, uint8_t type)
{
    switch (type) {
    case HV_I8:
    case HV_I16:
    case HV_I32: {
        int32_t x;
        if (!hvGetAtI32(v, i, &x)) return nullptr;
        return x;
    }
    case HV_U8:
    case HV_U16:
    case HV_U32: {
        uint32_t x;
        if (!hvGetAtU32(v, i, &x)) return nullptr;
        return x;
    }
    case HV_R32: {
        float x;
        if (!hvGetAtR32(v, i, &x)) return nullptr;
        return JsonNumber(x);
    }
    case HV_R64: {
        double x;
        if (!hvGetAtR64(v, i, &x)) return nullptr;
        return JsonNumber(x);
    }
    case HV_STR: return StringAt(v, i);
    case HV_HVAL: {
        HVALUE nested = 0;
        if (!hvGetAtHVALUE(v, i, &nested)) return nullptr;
        // Built before the release, because it reads from the nested handle.
        Json j = BodyJson(nested, false);
        hvRelease(nested);
        return j;
    }
    case HV_TIME: {
        HTIME t;
        if (!hvGetAtTIME(v, i, &t)) return nullptr;
        return IsoTime(t.seconds + t.milliseconds / 1000.0);
    }
    // HV_NULL ends here as well, so an empty value and an unknown type both become JSON null.
    default: return nullptr;
    }
}

// Element type shown in JSON: that of the first element for HVAL arrays.
uint8_t ShownType(HVALUE v, bool unwrapSingle)
{
    uint8_t type = hvGetType(v);
    if (!(type & HV_ARRAY)) return type;
    uint8_t et = type & 0x7F;
    // The size is tested first because an empty array has no first element to ask; it is shown as
    // HVAL.
    if (et == HV_HVAL && hvGetArraySize(v) > 0) et = hvGetAtType(v, 0);
    (void)unwrapSingle;
    return et;
}

} // namespace

// A scalar or a list counts as one element, and a null handle as none. ElementValueText and
// ElementValueJson agree with this: they ignore i for a value that is not an array and render it
// whole.
uint32_t ElementCount(HVALUE value)
{
    if (!value) return 0;
    return (hvGetType(value) & HV_ARRAY) ? hvGetArraySize(value) : 1;
}

std::string ElementValueText(HVALUE value, uint32_t i)
{
    if (!value) return "<null>";
    uint8_t type = hvGetType(value);
    if (type & HV_ARRAY) return ElementText(value, i, type & 0x7F, false);
    return BodyText(value, true, false);
}

Json ElementValueJson(HVALUE value, uint32_t i)
{
    if (!value) return nullptr;
    uint8_t type = hvGetType(value);
    if (type & HV_ARRAY) return ElementJson(value, i, type & 0x7F);
    return BodyJson(value, true);
}

const char *ElementTypeName(HVALUE value, uint32_t i)
{
    uint8_t type = value ? hvGetType(value) : static_cast<uint8_t>(HV_NULL);
    if (!(type & HV_ARRAY)) return TypeName(type);
    uint8_t et = type & 0x7F;
    // Each HVAL element may hold another type, so the element itself is asked; an index past the
    // end keeps HVAL.
    if (et == HV_HVAL && i < hvGetArraySize(value)) et = hvGetAtType(value, i);
    return TypeName(et);
}

const char *TypeName(uint8_t type) { return type <= HV_LIST ? kTypeNames[type] : "?TYPE?"; }

// Shows the time alone for a moment of today and the date as well for another day, so the same
// timestamp reads differently tomorrow. Milliseconds are left out when they are zero.
std::string LocalTimeText(double timestamp)
{
    // Half a millisecond is added so that the cut below rounds to the nearest one. 1.9996 becomes
    // 2.0001, which gives second 2 and 0 ms, with the carry already in the seconds.
    double rounded = timestamp + 0.0005;
    // Floor, not a plain cast, keeps times before 1970 right: -0.25 gives second -1 and 750 ms.
    time_t secs = static_cast<time_t>(std::floor(rounded));
    unsigned ms = static_cast<unsigned>((rounded - std::floor(rounded)) * 1000);
    struct tm tm_ {};
    localtime_r(&secs, &tm_);
    time_t now = time(nullptr);
    struct tm today {};
    localtime_r(&now, &today);
    char buf[64];
    if (tm_.tm_year == today.tm_year && tm_.tm_yday == today.tm_yday) {
        if (ms)
            std::snprintf(buf, sizeof buf, "%02u:%02u:%02u.%03u", tm_.tm_hour, tm_.tm_min, tm_.tm_sec, ms);
        else
            std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", tm_.tm_hour, tm_.tm_min, tm_.tm_sec);
    } else if (ms) {
        std::snprintf(buf, sizeof buf, "%u.%02u.%02u %02u:%02u:%02u.%03u", tm_.tm_year + 1900, tm_.tm_mon + 1,
                      tm_.tm_mday, tm_.tm_hour, tm_.tm_min, tm_.tm_sec, ms);
    } else {
        std::snprintf(buf, sizeof buf, "%u.%02u.%02u %02u:%02u:%02u", tm_.tm_year + 1900, tm_.tm_mon + 1, tm_.tm_mday,
                      tm_.tm_hour, tm_.tm_min, tm_.tm_sec);
    }
    return buf;
}

// Rounds as LocalTimeText does, but in UTC and with date and milliseconds in full, so the result
// depends on neither the day nor the time zone of the host.
std::string IsoTime(double timestamp)
{
    double rounded = timestamp + 0.0005;
    time_t secs = static_cast<time_t>(std::floor(rounded));
    unsigned ms = static_cast<unsigned>((rounded - std::floor(rounded)) * 1000);
    struct tm tm_ {};
    gmtime_r(&secs, &tm_);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", tm_.tm_year + 1900, tm_.tm_mon + 1,
                  tm_.tm_mday, tm_.tm_hour, tm_.tm_min, tm_.tm_sec, ms);
    return buf;
}

std::string ValueTextForm(HVALUE value, bool unwrapSingle, bool driverLogForm)
{
    if (!value) return "<null>";
    std::string s = "(";
    unsigned q = hvGetQuality(value);
    // The quality is named only when it is not good, so a text that opens with the time alone
    // means good quality.
    if (q != HV_QUALITY_GOOD) s += std::to_string(q) + "; ";
    s += LocalTimeText(hvGetTimeStampDouble(value)) + ") ";
    return s + BodyText(value, unwrapSingle, driverLogForm);
}

Json ValueBodyJson(HVALUE value, bool unwrapSingle) { return BodyJson(value, unwrapSingle); }

Json ValueJson(HVALUE value, bool unwrapSingle)
{
    // The type stands beside the value because JSON numbers do not tell an I16 from a U32.
    return Json{{"value", BodyJson(value, unwrapSingle)},
                {"type", TypeName(ShownType(value, unwrapSingle))},
                {"quality", hvGetQuality(value)},
                {"time", IsoTime(hvGetTimeStampDouble(value))}};
}
