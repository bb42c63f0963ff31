/*
 * Reads the system clock and converts between HTIME, seconds and milliseconds since 1970, and
 * HTIMEX, separate calendar fields in local time. The conversions check their input first and
 * answer 1, or 0 with the output left untouched.
 */
#include "morrow.h"

#include <ctime>

namespace {

bool IsLeap(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(unsigned year, unsigned month)
{
    static const unsigned char days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The index needs a month of 1 to 12; hvXToTime tests that range earlier in the same
    // condition.
    return month == 2 && IsLeap(year) ? 29 : days[month - 1];
}

} // namespace

extern "C" {

double etGetTimeDouble(void)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int etGetTime(HTIME *t)
{
    timespec ts{};
    if (!t || clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0 || ts.tv_sec > 0xFFFFFFFFLL) return 0;
    t->seconds = static_cast<uint32_t>(ts.tv_sec);
    // Dropping the remainder keeps this within 0 to 999, the range hvTimeToX accepts: 999999999 ns
    // gives 999.
    t->milliseconds = static_cast<uint32_t>(ts.tv_nsec / 1000000);
    return 1;
}

int hvTimeToX(const HTIME *t, HTIMEX *x)
{
    if (!t || !x || t->milliseconds > 999) return 0;
    time_t seconds = static_cast<time_t>(t->seconds);
    tm local{};
    if (!localtime_r(&seconds, &local)) return 0;
    x->year = static_cast<uint16_t>(local.tm_year + 1900);
    x->month = static_cast<uint8_t>(local.tm_mon + 1);
    x->day = static_cast<uint8_t>(local.tm_mday);
    x->hour = static_cast<uint8_t>(local.tm_hour);
    x->minute = static_cast<uint8_t>(local.tm_min);
    x->second = static_cast<uint8_t>(local.tm_sec);
    x->milliseconds = static_cast<uint16_t>(t->milliseconds);
    // tm_yday counts from 0, so 1 January gives 0, while month and day start at 1.
    x->dayOfYear = static_cast<uint16_t>(local.tm_yday);
    return 1;
}

int hvXToTime(const HTIMEX *x, HTIME *t)
{
    if (!x || !t || x->year < 1970 || x->month < 1 || x->month > 12 || x->day < 1 ||
        x->day > DaysInMonth(x->year, x->month) || x->hour > 23 || x->minute > 59 || x->second > 60 ||
        x->milliseconds > 999)
        return 0;
    tm local{};
    local.tm_year = x->year - 1900;
    local.tm_mon = x->month - 1;
    local.tm_mday = x->day;
    local.tm_hour = x->hour;
    local.tm_min = x->minute;
    local.tm_sec = x->second;
    // A negative value lets mktime work out whether daylight saving applies on that date.
    local.tm_isdst = -1;
    time_t seconds = mktime(&local);
    // A negative result covers mktime's -1 for failure; the upper bound keeps the cast to 32 bits
    // lossless.
    if (seconds < 0 || static_cast<long long>(seconds) > 0xFFFFFFFFLL) return 0;
    t->seconds = static_cast<uint32_t>(seconds);
    t->milliseconds = x->milliseconds;
    return 1;
}

} // extern "C"
