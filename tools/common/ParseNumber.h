// The number parser of the command-line programs: decimal, or hexadecimal
// after 0x, the whole text and nothing else. A leading zero is a decimal
// digit like any other: 0100 is one hundred, never octal.
#pragma once

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

// The digits from p to end, after an optional 0x; false for anything else,
// a sign or a space included, and for a magnitude past 64 bits.
inline bool ParseMagnitude(const char *p, const char *end, unsigned long long &out)
{
    int base = 10;
    if (end - p > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (p == end) return false;
    auto [stop, ec] = std::from_chars(p, end, out, base);
    return ec == std::errc() && stop == end;
}

inline bool ParseInteger(const std::string &text, long long &out)
{
    const char *p = text.data(), *end = p + text.size();
    const bool negative = p != end && *p == '-';
    if (p != end && (*p == '+' || *p == '-')) ++p;
    unsigned long long m;
    if (!ParseMagnitude(p, end, m)) return false;
    if (negative ? m > 0ull - static_cast<unsigned long long>(LLONG_MIN)
                 : m > static_cast<unsigned long long>(LLONG_MAX))
        return false;
    out = negative ? static_cast<long long>(0ull - m) : static_cast<long long>(m);
    return true;
}

// A number from 0 to max; a minus sign is refused rather than wrapped.
inline bool ParseUnsigned(const std::string &text, unsigned long long max, unsigned long long &out)
{
    const char *p = text.data(), *end = p + text.size();
    if (p != end && *p == '+') ++p;
    unsigned long long v;
    if (!ParseMagnitude(p, end, v) || v > max) return false;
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
