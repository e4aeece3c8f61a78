#pragma once
// Clocks of the core library. Every clock derives from the monotonic tick counter, so
// intervals never jump when the system clock is changed. One tick is one nanosecond.
#include <cstdint>

namespace Vantrell::Time {

// Nanoseconds since 2000-01-01 00:00:00 UTC.
using Timestamp = int64_t;

constexpr int64_t kPosixEpochOffsetSeconds = 946684800;
constexpr int64_t kNanosecondsPerSecond = 1000000000;

// Calendar fields. Conversions into a timestamp read the first seven.
struct Calendar {
    int32_t year;       // full year, e.g. 2024
    int32_t month;      // 1-12
    int32_t day;        // 1-31
    int32_t hour;       // 0-23
    int32_t minute;
    int32_t second;
    int32_t nanosecond; // 0-999999999
    int32_t dayOfWeek;  // 0 = Sunday
    int32_t dayOfYear;  // 0-365
};

// Sets the clock base (tick counter and wall clock at this moment) once; every clock
// function calls it, so calling it explicitly only fixes the moment.
void Initialize();

// Monotonic clocks: the raw tick count converted, fractions truncated.
uint32_t GetTickCount(); // milliseconds since system start; wraps after 2^32 ms
uint32_t GetTickSeconds();
uint64_t GetTickMicroseconds();
uint64_t GetTickNanoseconds();
uint64_t GetTicks();
uint64_t TicksToNanoseconds(uint64_t ticks);
uint64_t GetTicksPerSecond();
// Elapsed milliseconds between two GetTickCount readings, also across the wrap.
uint32_t TickDelta(uint32_t first, uint32_t second);

// Wall clock: read from the system once, then advanced with the tick counter.
Timestamp GetTimestamp();
// Local time minus UTC at this moment, in nanoseconds.
int64_t GetUTCOffset();
Timestamp ToLocal(Timestamp timestamp);
// The current UTC hour and minute as a time on 2000-01-01.
Timestamp GetTimeOfDay();
// "%d:%d" (hours, minutes) as a time on 2000-01-01 UTC; missing numbers count as 0.
Timestamp ParseTimeOfDay(const char* text);

// The three HTTP/1.1 date forms (RFC 1123, RFC 850, asctime); 0 for any other text,
// including a truncated date or an unknown month name.
Timestamp ParseHttpDate(const char* text);
Timestamp FromCalendarUTC(const Calendar& calendar);
// Every timestamp converts (64-bit seconds: no clamp at 2038).
void ToCalendarUTC(Timestamp timestamp, Calendar* calendar);

} // namespace Vantrell::Time

namespace Vantrell::Thread {

// Sleeps the given milliseconds; always true. 0 still makes one system sleep call.
bool Sleep(uint32_t milliseconds);

// The sleep above with its system call replaced: long sleeps are split into calls of at
// most 4000000 ms, then one call for the rest (possibly 0).
using SleepPrimitive = void (*)(uint64_t microseconds, void* context);
bool SleepUsing(uint32_t milliseconds, SleepPrimitive sleep, void* context);

} // namespace Vantrell::Thread
