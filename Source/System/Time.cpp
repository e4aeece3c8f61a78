/*
 * Reads the platform's monotonic counter and wall clock, and converts between timestamps, calendar
 * fields and date text. The first tick reading fixes a base pair of counter and wall time, and
 * later timestamps add the ticks elapsed since then to that wall time. The UTC offset instead
 * reads the wall clock afresh on each call. Both text parsers fill calendar fields and leave the
 * arithmetic to FromCalendarUTC. Sleeping is separate and uses none of this state.
 */
#include "System/Time.h"

#include "System/Platform/MonotonicClock.h"
#include "System/Platform/Sleep.h"
#include "System/Platform/WallClock.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace Vantrell::Time {

namespace {

// One moment on both clocks: the counter value and the wall time that belongs to it, already
// counted from 2000.
struct ClockBase {
    uint64_t baseTick = 0;
    Timestamp baseWall = 0;
};

ClockBase gBase;
std::once_flag gBaseOnce;
std::atomic<bool> gBaseReady{false};

// Runs only under gBaseOnce. The two clocks are read back to back so that they describe the same
// moment. The release store comes last, so a thread that sees the flag set also sees both plain
// fields filled.
void SetBase()
{
    gBase.baseTick = Platform::MonotonicNanoseconds();
    gBase.baseWall = Platform::WallClockNanoseconds() - kPosixEpochOffsetSeconds * kNanosecondsPerSecond;
    gBaseReady.store(true, std::memory_order_release);
}

inline uint64_t ReadTicks()
{
    // The flag spares later readings the call_once. The base is set before the counter is read
    // here, so the setting thread never gets a tick older than baseTick.
    if (!gBaseReady.load(std::memory_order_acquire))
        Initialize();
    return Platform::MonotonicNanoseconds();
}

// Decimal integer at text[offset] as atoi reads it; 0 when the text is shorter than that.
int32_t NumberAt(const char* text, size_t length, size_t offset)
{
    if (offset >= length)
        return 0;
    // strtol skips leading blanks and stops at the first character that is no digit, so " 6 08:49"
    // gives 6 and "06-Nov-94" gives 6.
    long value = std::strtol(text + offset, nullptr, 10);
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

// Month 1-12 from the three letters at text[offset], -1 when none matches.
int32_t MonthAt(const char* text, size_t length, size_t offset)
{
    static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (offset + 3 > length)
        return -1;
    for (int i = 0; i < 12; ++i) {
        bool same = true;
        for (int k = 0; k < 3 && same; ++k)
            same = std::tolower(static_cast<unsigned char>(text[offset + k])) ==
                   std::tolower(static_cast<unsigned char>(kMonths[i][k]));
        if (same)
            return i + 1;
    }
    return -1;
}

// A digit in third place marks a four-digit year, which is kept. Otherwise two digits pivot at 69:
// "94" becomes 1994, "68" becomes 2068 and "69" becomes 1969.
int32_t YearAt(const char* text, size_t length, size_t offset)
{
    int32_t year = NumberAt(text, length, offset);
    const bool fourDigits = offset + 2 < length && std::isdigit(static_cast<unsigned char>(text[offset + 2]));
    if (!fourDigits)
        year += year < 69 ? 2000 : 1900;
    return year;
}

} // namespace

void Initialize()
{
    std::call_once(gBaseOnce, SetBase);
}

// The division is done in 64 bits and the cast then drops the high bits, which produces the wrap
// after about 49.7 days.
uint32_t GetTickCount() { return static_cast<uint32_t>(ReadTicks() / 1000000u); }
uint32_t GetTickSeconds() { return static_cast<uint32_t>(ReadTicks() / 1000000000u); }
uint64_t GetTickMicroseconds() { return ReadTicks() / 1000u; }
uint64_t GetTickNanoseconds() { return ReadTicks(); }
uint64_t GetTicks() { return ReadTicks(); }
uint64_t TicksToNanoseconds(uint64_t ticks) { return ticks; }
uint64_t GetTicksPerSecond() { return 1000000000u; }

uint32_t TickDelta(uint32_t first, uint32_t second)
{
    // From 0xFFFFFFF0 to 0x00000010 gives 0x20, that is 32 ms. Intervals of 2^32 ms or more lose
    // their whole multiples of that span.
    return second - first; // modular: right across the wrap as well
}

Timestamp GetTimestamp()
{
    // Must come before gBase is read, since ReadTicks sets the base when needed and its acquire
    // load makes the fields visible.
    const uint64_t now = ReadTicks();
    return gBase.baseWall + static_cast<int64_t>(now - gBase.baseTick);
}

// With local time two hours ahead, the local fields convert to 7200 seconds more than now, giving
// 7200 * 10^9 ns.
int64_t GetUTCOffset()
{
    const time_t now = static_cast<time_t>(Platform::WallClockNanoseconds() / kNanosecondsPerSecond);
    tm local;
    localtime_r(&now, &local);
    // The local fields read as if they were UTC, minus the real UTC seconds.
    return static_cast<int64_t>(timegm(&local) - now) * kNanosecondsPerSecond;
}

// Adds the offset in force at the call, whatever date the timestamp itself holds.
Timestamp ToLocal(Timestamp timestamp) { return timestamp + GetUTCOffset(); }

Timestamp GetTimeOfDay()
{
    Calendar now;
    ToCalendarUTC(GetTimestamp(), &now);
    // Midnight on 2000-01-01 is timestamp 0, so the time of day alone is the result: 13:45:30
    // gives 49500 seconds, with the 30 dropped.
    return (static_cast<int64_t>(now.hour) * 3600 + now.minute * 60) * kNanosecondsPerSecond;
}

Timestamp ParseTimeOfDay(const char* text)
{
    int hours = 0;
    int minutes = 0;
    if (text)
        std::sscanf(text, "%d:%d", &hours, &minutes);
    // Hours and minutes are not range checked: "25:00" is carried by timegm into 01:00 on
    // 2000-01-02. A null text leaves both at 0, which gives timestamp 0.
    Calendar calendar{2000, 1, 1, hours, minutes, 0, 0, 0, 0};
    return FromCalendarUTC(calendar);
}

Timestamp ParseHttpDate(const char* text)
{
    if (!text)
        return 0;
    const size_t length = std::strlen(text);
    size_t day, month, year, clock;
    // Each form has a fixed length; a shorter text is no date (its fields would read as 0).
    if (length > 3 && text[3] == ',') { // Sun, 06 Nov 1994 08:49:37 GMT
        if (length < 29)
            return 0;
        day = 5, month = 8, year = 12, clock = 17;
    } else if (length > 3 && text[3] == ' ') { // Sun Nov  6 08:49:37 1994
        if (length < 24)
            return 0;
        month = 4, day = 8, clock = 11, year = 20;
    } else { // Sunday, 06-Nov-94 08:49:37 GMT
        // The weekday name varies in length, so the fields are located from the end. The length
        // test comes first because length - 24 would wrap below zero. For the 30-character example
        // the comma is at 6, the day at 8, the month at 11, the year at 15 and the clock at 18.
        if (length < 24 || text[length - 24] != ',')
            return 0;
        const size_t comma = length - 24;
        day = comma + 2, month = comma + 5, year = comma + 9, clock = comma + 12;
    }
    Calendar calendar{};
    calendar.year = YearAt(text, length, year);
    calendar.month = MonthAt(text, length, month);
    if (calendar.month < 1)
        return 0;
    calendar.day = NumberAt(text, length, day);
    calendar.hour = NumberAt(text, length, clock);
    calendar.minute = NumberAt(text, length, clock + 3);
    calendar.second = NumberAt(text, length, clock + 6);
    return FromCalendarUTC(calendar);
}

Timestamp FromCalendarUTC(const Calendar& calendar)
{
    tm fields{};
    // tm counts years from 1900 and months from 0. Subtracting in 64 bits avoids signed overflow
    // for years near INT32_MIN.
    fields.tm_year = static_cast<int>(static_cast<int64_t>(calendar.year) - 1900);
    fields.tm_mon = static_cast<int>(static_cast<int64_t>(calendar.month) - 1);
    fields.tm_mday = calendar.day;
    fields.tm_hour = calendar.hour;
    fields.tm_min = calendar.minute;
    fields.tm_sec = calendar.second;
    const time_t seconds = timegm(&fields);
    // Wrapping arithmetic: absurd calendar values give an absurd timestamp, never undefined behaviour.
    const uint64_t ns = static_cast<uint64_t>(seconds) * static_cast<uint64_t>(kNanosecondsPerSecond) -
                        static_cast<uint64_t>(kPosixEpochOffsetSeconds * kNanosecondsPerSecond) +
                        static_cast<uint64_t>(static_cast<int64_t>(calendar.nanosecond));
    return static_cast<Timestamp>(ns);
}

void ToCalendarUTC(Timestamp timestamp, Calendar* calendar)
{
    // Floor division, so that a negative fraction belongs to the second before; 64-bit
    // seconds throughout, so times after 2038 are kept.
    int64_t seconds = timestamp / kNanosecondsPerSecond;
    int64_t nanosecond = timestamp % kNanosecondsPerSecond;
    // Division truncates toward zero, so timestamp -1 first gives second 0 and nanosecond -1. The
    // correction makes that second -1 and nanosecond 999999999, which is 1999-12-31 23:59:59.
    if (nanosecond < 0) {
        nanosecond += kNanosecondsPerSecond;
        --seconds;
    }
    seconds += kPosixEpochOffsetSeconds;

    const time_t posix = static_cast<time_t>(seconds);
    tm fields{};
    gmtime_r(&posix, &fields);
    calendar->year = fields.tm_year + 1900;
    calendar->month = fields.tm_mon + 1;
    calendar->day = fields.tm_mday;
    calendar->hour = fields.tm_hour;
    calendar->minute = fields.tm_min;
    calendar->second = fields.tm_sec;
    calendar->nanosecond = static_cast<int32_t>(nanosecond);
    calendar->dayOfWeek = fields.tm_wday;
    calendar->dayOfYear = fields.tm_yday;
}

} // namespace Vantrell::Time

namespace Vantrell::Thread {

namespace {
void SystemSleep(uint64_t microseconds, void*) { Platform::SleepMicroseconds(microseconds); }
} // namespace

bool SleepUsing(uint32_t milliseconds, SleepPrimitive sleep, void* context)
{
    // A sleep of 9000000 ms makes two calls of 4000000 ms and a last one of 1000000 ms. Each piece
    // is at most 4 * 10^9 microseconds, which still fits in 32 bits.
    while (milliseconds > 3999999) {
        sleep(4000000ull * 1000, context);
        milliseconds -= 4000000;
    }
    sleep(static_cast<uint64_t>(milliseconds) * 1000, context);
    return true;
}

bool Sleep(uint32_t milliseconds) { return SleepUsing(milliseconds, SystemSleep, nullptr); }

} // namespace Vantrell::Thread
