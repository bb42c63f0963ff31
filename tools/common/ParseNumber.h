// The number parser of the command-line programs: decimal, 0x hexadecimal or
// 0 octal, the whole text and nothing else.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>

inline bool ParseInteger(const std::string &text, long long &out)
{
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtoll(text.c_str(), &end, 0);
    return errno == 0 && end && *end == '\0';
}

// A number from 0 to max; a minus sign is refused rather than wrapped.
inline bool ParseUnsigned(const std::string &text, unsigned long long max, unsigned long long &out)
{
    if (text.empty() || text[0] == '-') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno || *end || v > max) return false;
    out = v;
    return true;
}

// A finite number in the C library's reading of the text, the whole text.
inline bool ParseReal(const std::string &s, double &out)
{
    if (s.empty()) return false;
    char *end = nullptr;
    errno = 0;
    out = std::strtod(s.c_str(), &end);
    return !errno && *end == '\0' && std::isfinite(out);
}
