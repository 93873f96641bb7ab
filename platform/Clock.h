// Time sources: the 32-bit millisecond tick count and the wall clock as a
// FILETIME (100 ns units since 1601-01-01 UTC). Both go through one
// replaceable clock so tests can drive time, including the 49-day tick wrap.
#pragma once

#include <atomic>
#include <cstdint>

// FILETIME of 1970-01-01 00:00:00 UTC.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
inline constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ULL;

class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds of a monotonic clock, wrapping at 2^32.
    virtual uint32_t TickCount() = 0;
    // Current UTC time as a FILETIME.
    virtual uint64_t FileTimeNow() = 0;
};

// The real clock: CLOCK_MONOTONIC and CLOCK_REALTIME.
Clock& SystemClock();

// Replaces the process-wide clock; null restores the real one. The caller
// keeps the object alive while it is installed. Safe to call from any thread.
void SetClockOverride(Clock* clock);
Clock& CurrentClock();

uint32_t GetTickCount();
uint64_t GetSystemTimeAsFileTime();

// FILETIME <-> Unix time helpers.
uint64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds = 0);
int64_t UnixSecondsFromFileTime(uint64_t fileTime);

// A clock that only moves when told to; for tests.
class ManualClock : public Clock {
public:
    explicit ManualClock(uint32_t tick = 0, uint64_t fileTime = kFileTimeUnixEpoch)
        : m_tick(tick), m_fileTime(fileTime) {}
    uint32_t TickCount() override { return m_tick.load(); }
    uint64_t FileTimeNow() override { return m_fileTime.load(); }
    void SetTick(uint32_t tick) { m_tick.store(tick); }
    // Moves both clocks forward; the tick wraps like the real one.
    void AdvanceMs(uint32_t ms) {
        m_tick.fetch_add(ms);
        m_fileTime.fetch_add(uint64_t{ms} * 10000u);
    }
    void SetFileTime(uint64_t fileTime) { m_fileTime.store(fileTime); }

private:
    std::atomic<uint32_t> m_tick;
    std::atomic<uint64_t> m_fileTime;
};

// Installs a clock for the life of the scope and restores the previous one.
class ScopedClockOverride {
public:
    explicit ScopedClockOverride(Clock& clock);
    ~ScopedClockOverride();
    ScopedClockOverride(const ScopedClockOverride&) = delete;
    ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

private:
    Clock* m_previous;
};
