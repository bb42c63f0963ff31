/*
 * Checks the conversions between HTIME, which holds seconds and milliseconds, and the local
 * calendar fields of HTIMEX, then the two forms of the current time. The LocalTime tests depend on
 * the process-wide TZ setting, which the fixture replaces before each test and puts back
 * afterwards. Known dates, a sampled year and broken fields cover both directions; the Clock test
 * needs no zone.
 */
#include "morrow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <string>
#include <tuple>

namespace {

// Central European rules with summer time, spelled out so no zone files are needed.
class LocalTime : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = std::getenv("TZ");
        // Copied into a string because the setenv below may invalidate the pointer from getenv.
        saved_ = tz ? tz : "";
        hadTz_ = tz != nullptr;
        // In this notation CET-1 means one hour ahead of UTC. Summer time runs from the last
        // Sunday in March to the last Sunday in October, ending at 3:00 local time.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        tzset();
    }
    void TearDown() override
    {
        if (hadTz_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        // Without this call the C library could go on using the test's zone after the variable has
        // changed.
        tzset();
    }

    std::string saved_;
    // Tells an unset TZ from an empty one, since saved_ is "" in both cases.
    bool hadTz_ = false;
};

TEST_F(LocalTime, KnownDatesBothWays)
{
    // dayOfYear counts from 0, so March 1st of a leap year is 31 + 29 = 60. Second 0 reads 01:00
    // because winter time is an hour ahead of UTC.
    const struct {
        uint32_t seconds;
        HTIMEX local;
    } known[] = {
        {1709247600u, {2024, 3, 1, 0, 0, 0, 0, 60}},     // leap year, winter time
        {1719828000u, {2024, 7, 1, 12, 0, 0, 999, 182}}, // summer time
        {1704063599u, {2023, 12, 31, 23, 59, 59, 5, 364}}, {0u, {1970, 1, 1, 1, 0, 0, 0, 0}},
        {2224749600u, {2040, 7, 1, 12, 0, 0, 0, 182}}, // past the signed 32-bit seconds
        {4294967295u, {2106, 2, 7, 7, 28, 15, 0, 37}}, // the last second a TIME holds
    };
    for (const auto &k : known) {
        SCOPED_TRACE(k.seconds);
        HTIME t{k.seconds, k.local.milliseconds};
        HTIMEX x{};
        ASSERT_TRUE(hvTimeToX(&t, &x));
        EXPECT_EQ(x.year, k.local.year);
        EXPECT_EQ(x.month, k.local.month);
        EXPECT_EQ(x.day, k.local.day);
        EXPECT_EQ(x.hour, k.local.hour);
        EXPECT_EQ(x.minute, k.local.minute);
        EXPECT_EQ(x.second, k.local.second);
        EXPECT_EQ(x.milliseconds, k.local.milliseconds);
        EXPECT_EQ(x.dayOfYear, k.local.dayOfYear);

        HTIME back{};
        ASSERT_TRUE(hvXToTime(&k.local, &back));
        EXPECT_EQ(back.seconds, k.seconds);
        EXPECT_EQ(back.milliseconds, k.local.milliseconds);
    }
}

TEST_F(LocalTime, RoundTripOverAYear)
{
    // Covers the 366 days of 2024 in steps of 21607 seconds. The extra 7 seconds shift the time of
    // day at each step, so minutes and seconds vary as well.
    for (uint32_t s = 1704067200u; s < 1704067200u + 366u * 86400u; s += 86400u / 4 + 7) {
        HTIME t{s, s % 1000};
        HTIMEX x{};
        HTIMEX again{};
        HTIME back{};
        ASSERT_TRUE(hvTimeToX(&t, &x)) << s;
        ASSERT_TRUE(hvXToTime(&x, &back)) << s;
        // The repeated hour in autumn may come back as its other instant.
        ASSERT_TRUE(back.seconds == s || back.seconds + 3600 == s || back.seconds == s + 3600) << s;
        // Both instants of a repeated hour show the same local clock, so the fields must match
        // exactly even where the seconds differ by 3600.
        ASSERT_TRUE(hvTimeToX(&back, &again));
        ASSERT_EQ(std::tie(again.year, again.month, again.day, again.hour, again.minute, again.second,
                           again.milliseconds, again.dayOfYear),
                  std::tie(x.year, x.month, x.day, x.hour, x.minute, x.second, x.milliseconds, x.dayOfYear))
            << s;
    }
}

TEST_F(LocalTime, FieldsOutOfRangeFail)
{
    // dayOfYear is 0 although February 29th would be 59, and the conversion must still succeed: a
    // wrong dayOfYear is no reason to fail.
    const HTIMEX good{2024, 2, 29, 23, 59, 59, 999, 0};
    HTIME t{};
    ASSERT_TRUE(hvXToTime(&good, &t));
    // Applies a change to a fresh copy of the good date, so one case can't affect the next.
    auto with = [&](auto change) {
        HTIMEX x = good;
        change(x);
        return hvXToTime(&x, &t);
    };
    EXPECT_FALSE(with([](HTIMEX &x) { x.month = 0; }));
    EXPECT_FALSE(with([](HTIMEX &x) { x.month = 13; }));
    EXPECT_FALSE(with([](HTIMEX &x) { x.day = 0; }));
    EXPECT_FALSE(with([](HTIMEX &x) { x.year = 2023; })) << "no February 29th";
    EXPECT_FALSE(with([](HTIMEX &x) {
        x.month = 4;
        x.day = 31;
    }));
    EXPECT_FALSE(with([](HTIMEX &x) { x.hour = 24; }));
    EXPECT_FALSE(with([](HTIMEX &x) { x.minute = 60; }));
    EXPECT_FALSE(with([](HTIMEX &x) { x.second = 61; }));
    EXPECT_FALSE(with([](HTIMEX &x) { x.milliseconds = 1000; }));
    EXPECT_FALSE(with([](HTIMEX &x) { x.year = 1969; }));
    EXPECT_FALSE(with([](HTIMEX &x) { x.year = 3000; })) << "beyond 32-bit seconds";
    EXPECT_FALSE(hvXToTime(nullptr, &t));
    // 1000 is the first value out of range; 999 passes in the good date above.
    HTIME badMs{0, 1000};
    HTIMEX x{};
    EXPECT_FALSE(hvTimeToX(&badMs, &x));
    EXPECT_FALSE(hvTimeToX(nullptr, &x));
}

TEST(Clock, CurrentTimeAgreesInBothForms)
{
    HTIME t{};
    double before = etGetTimeDouble();
    ASSERT_TRUE(etGetTime(&t));
    double after = etGetTimeDouble();
    double now = t.seconds + t.milliseconds / 1000.0;
    EXPECT_GT(before, 1.6e9);
    EXPECT_LT(t.milliseconds, 1000u);
    // HTIME holds whole milliseconds, so before is cut to the same step: a start at .1239 may
    // rightly be reported as .123.
    EXPECT_GE(now, std::floor(before * 1000) / 1000);
    EXPECT_LE(now, after);
    EXPECT_FALSE(etGetTime(nullptr));
}

} // namespace
