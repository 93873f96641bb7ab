// Helpers shared by the time tests: a scoped TZ setting and SYSTEMTIME builders.
#pragma once

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "runtime/TimeUtil.h"

// Sets TZ for the scope and restores the previous value (or its absence).
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) {
        if (const char* old = getenv("TZ")) m_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTz() {
        if (m_old) {
            setenv("TZ", m_old->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTz(const ScopedTz&) = delete;
    ScopedTz& operator=(const ScopedTz&) = delete;

private:
    std::optional<std::string> m_old;
};

inline SYSTEMTIME MakeSt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    SYSTEMTIME st;
    st.wYear = static_cast<uint16_t>(y);
    st.wMonth = static_cast<uint16_t>(mo);
    st.wDay = static_cast<uint16_t>(d);
    st.wHour = static_cast<uint16_t>(h);
    st.wMinute = static_cast<uint16_t>(mi);
    st.wSecond = static_cast<uint16_t>(s);
    st.wMilliseconds = static_cast<uint16_t>(ms);
    return st;
}

inline uint64_t MakeFt(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    uint64_t ft = 0;
    SystemTimeToFileTime(MakeSt(y, mo, d, h, mi, s, ms), ft);
    return ft;
}

// Seconds since 1970 of a UTC calendar time.
inline int64_t UtcSeconds(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return TimeFromFileTime(MakeFt(y, mo, d, h, mi, s));
}
