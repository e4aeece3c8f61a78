/*
 * Checks the calendar, parsing, clock and sleep functions against tables of fixed values and
 * against the system's own clocks. Timestamps are signed 64-bit nanoseconds from 2000-01-01 00:00
 * UTC, so Unix seconds appear below with 946684800 subtracted. Where an exact reading cannot be
 * known beforehand, a clock test brackets it between two others. Long sleeps go to a callback that
 * records the requested times and returns at once.
 */
#include "System/Time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

using namespace Vantrell;

namespace {

constexpr int64_t kSecond = 1000000000;

std::string Show(const Time::Calendar& c)
{
    char text[80];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%09d wday %d yday %d", c.year, c.month, c.day,
                  c.hour, c.minute, c.second, c.nanosecond, c.dayOfWeek, c.dayOfYear);
    return text;
}

} // namespace

TEST(TimeCalendar, ToCalendarUTC)
{
    // Weekdays count from Sunday as 0 and days of the year from 0, but months and days of the
    // month from 1. In the third row, 59 days step over January's 31 and 28 of February, and the
    // remaining 3723 s are 01:02:03.
    struct Case {
        Time::Timestamp timestamp;
        const char* expected;
    } cases[] = {
        {0, "2000-01-01 00:00:00.000000000 wday 6 yday 0"},
        {-1, "1999-12-31 23:59:59.999999999 wday 5 yday 364"},
        {(24 * 3600 * 59 + 3723) * kSecond + 7, "2000-02-29 01:02:03.000000007 wday 2 yday 59"},
        // Before 1970 a fraction belongs to the second before.
        {-946684800 * kSecond - 500000000, "1969-12-31 23:59:59.500000000 wday 3 yday 364"},
        // No clamp at the 32-bit second limit: log times and file ages go on after 2038.
        {1200798846 * kSecond + 999999999, "2038-01-19 03:14:06.999999999 wday 2 yday 18"},
        {1200798848 * kSecond, "2038-01-19 03:14:08.000000000 wday 2 yday 18"},
        {(4102444800 - 946684800) * kSecond + 123, "2100-01-01 00:00:00.000000123 wday 5 yday 0"},
        {INT64_MAX, "2292-04-10 23:47:16.854775807 wday 0 yday 100"},
        {-3094168448 * kSecond, "1901-12-13 20:45:52.000000000 wday 5 yday 346"},
        {-3094168449 * kSecond - 1, "1901-12-13 20:45:50.999999999 wday 5 yday 346"},
    };
    for (const Case& c : cases) {
        Time::Calendar calendar;
        Time::ToCalendarUTC(c.timestamp, &calendar);
        EXPECT_EQ(c.expected, Show(calendar)) << c.timestamp;
    }
}

TEST(TimeCalendar, FromCalendarUTC)
{
    // The last two fields, weekday and day of the year, stay 0 even where that is not the date's
    // real weekday: the result does not depend on them.
    struct Case {
        Time::Calendar calendar;
        Time::Timestamp expected;
    } cases[] = {
        {{2000, 1, 1, 0, 0, 0, 5, 0, 0}, 5},
        {{1994, 11, 6, 8, 49, 37, 0, 0, 0}, (784111777 - 946684800) * kSecond},
        {{1970, 1, 1, 0, 0, 0, 0, 0, 0}, -946684800 * kSecond},
        {{2100, 1, 1, 0, 0, 0, 0, 0, 0}, (4102444800 - 946684800) * kSecond}, // no clamp on the way in
        {{2000, 1, 1, 25, 0, 0, 0, 0, 0}, 25 * 3600 * kSecond},                // fields normalise
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Time::FromCalendarUTC(c.calendar)) << Show(c.calendar);

    Time::Calendar leap{2024, 2, 29, 23, 59, 58, 123456789, 0, 0};
    Time::Calendar back;
    Time::ToCalendarUTC(Time::FromCalendarUTC(leap), &back);
    EXPECT_EQ("2024-02-29 23:59:58.123456789 wday 4 yday 59", Show(back));
}

TEST(TimeCalendar, ParseHttpDate)
{
    const Time::Timestamp nov6 = (784111777 - 946684800) * kSecond;
    // Two-digit years split between 68 and 69, read as 2068 and 1969. The weekday name is not
    // matched against the date: Thursday is accepted for 6 November 2068, which is a Tuesday.
    Time::Calendar y2068{2068, 11, 6, 8, 49, 37, 0, 0, 0};
    Time::Calendar y1969{1969, 11, 6, 8, 49, 37, 0, 0, 0};
    struct Case {
        const char* text;
        Time::Timestamp expected;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
        {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
        {"Sun Nov  6 08:49:37 1994", nov6},
        {"sun, 06 NOV 1994 08:49:37 GMT", nov6},
        {"Thursday, 06-Nov-68 08:49:37 GMT", Time::FromCalendarUTC(y2068)},
        {"Thursday, 06-Nov-69 08:49:37 GMT", Time::FromCalendarUTC(y1969)},
        {"Sunday, 06-Nov-94 08:49:37 GMT+", 0}, // comma not followed by exactly 23 characters
        {"garbage", 0},
        {"", 0},
        {"ab", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Time::ParseHttpDate(c.text)) << (c.text ? c.text : "(null)");

    // Truncated texts and unknown months are no date.
    for (const char* text : {"Sun,", "Sun, 06 Nov", "Sun Nov", "Sun, 06 Nov 1994 08:4", "Sun Nov  6 08:49:37 19",
                             "Sun, 06 Xyz 1994 08:49:37 GMT"})
        EXPECT_EQ(0, Time::ParseHttpDate(text)) << text;
}

TEST(TimeOfDay, ParseTimeOfDay)
{
    // Results are nanoseconds since midnight: 7:30 is 7 * 3600 + 30 * 60 = 27000 s. Minutes may be
    // left out. Unreadable or null text gives 0, the same value as midnight.
    struct Case {
        const char* text;
        Time::Timestamp expected;
    } cases[] = {
        {"7:30", 27000000000000},
        {"0:00", 0},
        {"23:59", (23 * 3600 + 59 * 60) * kSecond},
        {"7", 7 * 3600 * kSecond},
        {"noon", 0},
        {nullptr, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Time::ParseTimeOfDay(c.text)) << (c.text ? c.text : "(null)");
}

TEST(TimeOfDay, GetTimeOfDayIsTheCurrentUtcHourAndMinute)
{
    // The minute may turn over during the test, so the result may match the timestamp taken before
    // it or the one after.
    const Time::Timestamp before = Time::GetTimestamp();
    const Time::Timestamp timeOfDay = Time::GetTimeOfDay();
    const Time::Timestamp after = Time::GetTimestamp();
    EXPECT_EQ(0, timeOfDay % (60 * kSecond));
    EXPECT_GE(timeOfDay, 0);
    EXPECT_LT(timeOfDay, 24 * 3600 * kSecond);
    const int64_t day = 24 * 3600 * kSecond;
    const auto minuteOf = [&](Time::Timestamp t) { return (t % day) / (60 * kSecond) * 60 * kSecond; };
    EXPECT_TRUE(timeOfDay == minuteOf(before) || timeOfDay == minuteOf(after));
}

TEST(TimeTicks, TickDelta)
{
    // Deltas are taken modulo 2^32: from 4294967280 there are 16 ticks to the wrap and 16 after
    // it, 32 in all. From 0 to 4294967295 is the full forward distance, not one step back.
    struct Case {
        uint32_t first, second, expected;
    } cases[] = {
        {10, 20, 10},
        {5, 5, 0},
        {4294967280u, 16, 32}, // across the wrap
        {4294967295u, 0, 1},
        {0, 4294967295u, 4294967295u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Time::TickDelta(c.first, c.second)) << c.first << " " << c.second;
}

TEST(TimeTicks, AllTickClocksReadTheMonotonicClock)
{
    EXPECT_EQ(1000000000u, Time::GetTicksPerSecond());
    EXPECT_EQ(12345u, Time::TicksToNanoseconds(12345));

    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t before = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + ts.tv_nsec;
    const uint32_t ms = Time::GetTickCount();
    const uint32_t s = Time::GetTickSeconds();
    const uint64_t us = Time::GetTickMicroseconds();
    const uint64_t ns = Time::GetTickNanoseconds();
    const uint64_t ticks = Time::GetTicks();
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const uint64_t after = static_cast<uint64_t>(ts.tv_sec) * 1000000000u + ts.tv_nsec;

    // The millisecond counter has 32 bits and wraps about every 49.7 days, so the 64-bit reference
    // is cut to the same width before comparing.
    EXPECT_LE(static_cast<uint32_t>(before / 1000000), ms);
    EXPECT_GE(static_cast<uint32_t>(after / 1000000), ms);
    EXPECT_LE(before / 1000000000, s);
    EXPECT_GE(after / 1000000000, s);
    EXPECT_LE(before / 1000, us);
    EXPECT_GE(after / 1000, us);
    EXPECT_LE(before, ns);
    EXPECT_LE(ns, ticks);
    EXPECT_GE(after, ticks);
}

TEST(TimeWallClock, AdvancesWithTheTickCounter)
{
    // GetTimestamp() - GetTicks() is the fixed base difference: every bracketing reading
    // must leave one common value possible.
    int64_t lowest = INT64_MIN, highest = INT64_MAX;
    // The stamp is taken between t0 and t1, so the base lies from stamp - t1 to stamp - t0: with
    // t0 = 100, stamp = 1000 and t1 = 110, from 890 to 900. Each round can only narrow the common
    // range, and a clock that jumped between rounds would push lowest above highest.
    for (int i = 0; i < 5; ++i) {
        const uint64_t t0 = Time::GetTicks();
        const Time::Timestamp stamp = Time::GetTimestamp();
        const uint64_t t1 = Time::GetTicks();
        lowest = std::max(lowest, stamp - static_cast<int64_t>(t1));
        highest = std::min(highest, stamp - static_cast<int64_t>(t0));
        Thread::Sleep(5);
    }
    EXPECT_LE(lowest, highest);

    // And it started from the system's calendar time.
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t real = (ts.tv_sec - Time::kPosixEpochOffsetSeconds) * kSecond + ts.tv_nsec;
    EXPECT_LT(std::llabs(real - Time::GetTimestamp()), 5 * kSecond);
}

TEST(TimeWallClock, UtcOffsetFollowsTheTimeZone)
{
    const char* saved = std::getenv("TZ");
    // Copied because setenv may invalidate what getenv returned. The pointer itself later serves
    // only to tell an unset variable from an empty one.
    const std::string savedValue = saved ? saved : "";
    // POSIX zone strings state what to add to local time to reach UTC, so the sign is reversed:
    // XYZ-3 is three hours ahead and yields +10800 s.
    struct Case {
        const char* zone;
        int64_t offsetSeconds;
    } cases[] = {{"UTC0", 0}, {"XYZ-3", 3 * 3600}, {"XYZ+5", -5 * 3600}, {"XYZ-5:30", 5 * 3600 + 1800}};
    for (const Case& c : cases) {
        setenv("TZ", c.zone, 1);
        tzset();
        EXPECT_EQ(c.offsetSeconds * kSecond, Time::GetUTCOffset()) << c.zone;
        EXPECT_EQ(1000 + c.offsetSeconds * kSecond, Time::ToLocal(1000)) << c.zone;
    }
    // TZ belongs to the whole process, so later tests need it back as it was, set or unset.
    if (saved)
        setenv("TZ", savedValue.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

namespace {
void RecordSleep(uint64_t microseconds, void* context)
{
    static_cast<std::vector<uint64_t>*>(context)->push_back(microseconds);
}
} // namespace

TEST(TimeSleep, LongSleepsAreSplitIntoCallsOf4000Seconds)
{
    // One call covers at most 4000 s, or 4000000000 microseconds. The remainder gets its own call
    // even when it is 0, so 8000000 ms makes three calls: two full ones and a 0.
    struct Case {
        uint32_t milliseconds;
        std::vector<uint64_t> calls;
    } cases[] = {
        {0, {0}},
        {1, {1000}},
        {3999999, {3999999000}},
        {4000000, {4000000000, 0}},
        {4000001, {4000000000, 1000}},
        {8000000, {4000000000, 4000000000, 0}},
    };
    for (const Case& c : cases) {
        std::vector<uint64_t> calls;
        EXPECT_TRUE(Thread::SleepUsing(c.milliseconds, RecordSleep, &calls));
        EXPECT_EQ(c.calls, calls) << c.milliseconds;
    }

    // The largest argument: 1073 full calls cover 4292000000 ms, and the 2967295 ms left make call
    // 1074.
    std::vector<uint64_t> longest;
    Thread::SleepUsing(4294967295u, RecordSleep, &longest);
    ASSERT_EQ(1074u, longest.size());
    EXPECT_EQ(std::vector<uint64_t>(1073, 4000000000), std::vector<uint64_t>(longest.begin(), longest.end() - 1));
    EXPECT_EQ(2967295000u, longest.back());
}

TEST(TimeSleep, SleepsAtLeastTheTimeGiven)
{
    EXPECT_TRUE(Thread::Sleep(0));
    // Only a lower bound is checked, since the scheduler may wake the thread later than asked.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Thread::Sleep(20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}
