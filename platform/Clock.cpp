#include "platform/Clock.h"

#include <time.h>

#include <thread>

namespace {

class RealClock : public Clock {
public:
    uint32_t TickCount() override {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t ms = uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u;
        return static_cast<uint32_t>(ms);
    }
    uint64_t FileTimeNow() override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return FileTimeFromUnix(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
    }
};

RealClock g_realClock;
std::atomic<Clock*> g_override{nullptr};
// Calls inside an installed clock: replacing it waits for them, so the
// replaced clock may be destroyed as soon as the replacement returns.
std::atomic<int> g_overrideCalls{0};

// Runs read on the installed clock, or on the real one.
template <class Read>
auto ReadClock(Read read) {
    if (g_override.load(std::memory_order_acquire) == nullptr) return read(g_realClock);
    g_overrideCalls.fetch_add(1);  // seq_cst: ordered against the replacement's store
    Clock* c = g_override.load();
    auto value = read(c != nullptr ? *c : static_cast<Clock&>(g_realClock));
    g_overrideCalls.fetch_sub(1, std::memory_order_release);
    return value;
}

}  // namespace

Clock& SystemClock() {
    return g_realClock;
}

void SetClockOverride(Clock* clock) {
    g_override.store(clock);
    while (g_overrideCalls.load() != 0) std::this_thread::yield();
}

Clock& CurrentClock() {
    Clock* c = g_override.load(std::memory_order_acquire);
    return c ? *c : g_realClock;
}

uint32_t GetTickCount() {
    return ReadClock([](Clock& c) { return c.TickCount(); });
}

uint64_t GetSystemTimeAsFileTime() {
    return ReadClock([](Clock& c) { return c.FileTimeNow(); });
}

uint64_t FileTimeFromUnix(int64_t seconds, uint32_t nanoseconds) {
    int64_t units = seconds * int64_t(kFileTimeUnitsPerSecond) + nanoseconds / 100;
    return static_cast<uint64_t>(int64_t(kFileTimeUnixEpoch) + units);
}

int64_t UnixSecondsFromFileTime(uint64_t fileTime) {
    // Floor division so times before 1970 still round toward the past.
    int64_t units = static_cast<int64_t>(fileTime - kFileTimeUnixEpoch);
    int64_t s = units / int64_t(kFileTimeUnitsPerSecond);
    if (units % int64_t(kFileTimeUnitsPerSecond) < 0) --s;
    return s;
}

ScopedClockOverride::ScopedClockOverride(Clock& clock)
    : m_previous(g_override.exchange(&clock, std::memory_order_acq_rel)) {}

ScopedClockOverride::~ScopedClockOverride() {
    g_override.store(m_previous, std::memory_order_release);
}
