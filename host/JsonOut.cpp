/*
 * Turns JSON values into text, and doubles into numbers that print short: 0.1 + 0.2 gives 0.3, and
 * NaN gives null.
 */
#include "JsonOut.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

std::string JsonText(const Json &value, int indent)
{
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

Json JsonNumber(double value)
{
    if (!std::isfinite(value)) return nullptr;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.15g", value);
    double rounded = std::strtod(buf, nullptr);
    // The bound keeps the cast well inside int64_t.
    if (rounded == std::floor(rounded) && std::fabs(rounded) < 1e15) return static_cast<int64_t>(rounded);
    return rounded;
}
