#include "JsonOut.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// The shortest digits that read back as x, laid out as printf's %g lays
// them out: fixed while the decimal exponent is from -4 to below fixedBelow,
// else d.ddde+XX.
template <class T> std::string Shortest(T x, int fixedBelow)
{
    char sci[64];
    auto [end, ec] = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    if (ec != std::errc()) return "?";
    std::string s(sci, end), out;
    if (s[0] == '-') {
        out = "-";
        s.erase(0, 1);
    }
    const size_t e = s.find('e');
    std::string digits = s.substr(0, e);
    if (digits.size() > 1) digits.erase(1, 1); // the point after the first digit
    const int exponent = std::atoi(s.c_str() + e + 1);
    const int count = static_cast<int>(digits.size());
    if (exponent >= -4 && exponent < fixedBelow) {
        if (exponent < 0)
            out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
        else if (count <= exponent + 1)
            out += digits + std::string(static_cast<size_t>(exponent + 1 - count), '0');
        else
            out += digits.substr(0, static_cast<size_t>(exponent + 1)) + "." +
                   digits.substr(static_cast<size_t>(exponent + 1));
        return out;
    }
    out += digits.substr(0, 1);
    if (count > 1) out += "." + digits.substr(1);
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + tail;
}

// An integral value below 1e15 as an integer, as drvhost has always shown it.
Json Number(double value)
{
    if (value == std::floor(value) && std::fabs(value) < 1e15) return static_cast<int64_t>(value);
    return value;
}

} // namespace

std::string JsonText(const Json &value, int indent)
{
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

std::string RealText(double value)
{
    char buf[32];
    if (!std::isfinite(value)) {
        std::snprintf(buf, sizeof buf, "%.15lg", value);
        return buf;
    }
    return Shortest(value, 15);
}

std::string RealText(float value)
{
    char buf[32];
    if (!std::isfinite(value)) {
        std::snprintf(buf, sizeof buf, "%.7g", static_cast<double>(value));
        return buf;
    }
    return Shortest(value, 7);
}

// JSON prints a double in its shortest form itself.
Json JsonNumber(double value)
{
    if (!std::isfinite(value)) return nullptr;
    return Number(value);
}

// The double nearest to the float's shortest text: JSON prints that text,
// which reads back as the same float.
Json JsonNumber(float value)
{
    if (!std::isfinite(value)) return nullptr;
    return Number(std::strtod(Shortest(value, 7).c_str(), nullptr));
}
