/*
 * Keeps one process-wide table of named time zones read from a TimeZoneSource, and evaluates a
 * zone's yearly daylight-saving rules to convert between UTC and its local time. Loading runs
 * under g_loadMutex and reads each key's display name, TZI and the two names. Entries whose key,
 * display name or TZI fail are skipped, and the rest are sorted by bias and then by display name.
 * Lookups load the table when it is empty, or on request, before reading it. The conversions work
 * on file-time counts: InDaylight places the year's two transitions in UTC and compares against
 * them.
 */
#include "runtime/TimeZoneTable.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "logging/OVL.h"

namespace {

std::mutex g_loadMutex;  // serialises loading; readers take entries as they are
// Entry pointers from FindTimeZone and GetTimeZoneByIndex point into this vector, and stay valid
// only until the next load or SetTimeZoneSource.
std::vector<TimeZoneEntry> g_table;
// Null until Source() first builds the ICU source; SetTimeZoneSource replaces it.
std::unique_ptr<TimeZoneSource> g_source;

// Turns bias minutes into file-time offsets.
constexpr int64_t kMinute = static_cast<int64_t>(kFileTimeUnitsPerMinute);

// Gives 0 for Sunday through 6 for Saturday: day count 0 (a Monday) yields (0 + 1) % 7 = 1, so the
// same scale as wDayOfWeek.
int DayOfWeek(int year, int month, int day) {
    SYSTEMTIME st;
    st.wYear = static_cast<uint16_t>(year);
    st.wMonth = static_cast<uint16_t>(month);
    st.wDay = static_cast<uint16_t>(day);
    uint64_t ft = 0;
    SystemTimeToFileTime(st, ft);
    return static_cast<int>((ft / kFileTimeUnitsPerDay + 1) % 7);  // 1601-01-01: Monday
}

// The local wall-clock time of a transition in the given year.
bool TransitionLocal(const SYSTEMTIME& rule, int year, uint64_t& localFt) {
    // A month outside 1..12, including the 0 of a zone without daylight saving, has no transition.
    if (rule.wMonth < 1 || rule.wMonth > 12) return false;
    SYSTEMTIME st;
    st.wYear = static_cast<uint16_t>(year);
    st.wMonth = rule.wMonth;
    st.wHour = rule.wHour;
    st.wMinute = rule.wMinute;
    st.wSecond = rule.wSecond;
    st.wMilliseconds = rule.wMilliseconds;
    if (rule.wYear != 0) {
        // An absolute date holds for its own year only.
        if (rule.wYear != year) return false;
        st.wDay = rule.wDay;
    } else {
        // wDay counts weeks 1..5 and wDayOfWeek weekdays 0..6; anything else is rejected.
        if (rule.wDay < 1 || rule.wDay > 5 || rule.wDayOfWeek > 6) return false;
        const int first = DayOfWeek(year, rule.wMonth, 1);
        // Example: the second Sunday (wDayOfWeek 0, wDay 2) in a month starting on a Friday (5)
        // gives 1 + (0 - 5 + 7) % 7 + 7 = 10.
        int day = 1 + (rule.wDayOfWeek - first + 7) % 7 + (rule.wDay - 1) * 7;
        while (day > DaysInMonth(year, rule.wMonth)) day -= 7;  // week 5: the last one
        st.wDay = static_cast<uint16_t>(day);
    }
    return SystemTimeToFileTime(st, localFt);
}

// The year comes from local standard time (UTC minus Bias), without the daylight bias; a failed
// conversion yields 0.
int LocalYear(const TIME_ZONE_INFORMATION& zone, int64_t utcFt) {
    SYSTEMTIME st;
    if (!FileTimeToSystemTime(static_cast<uint64_t>(utcFt - zone.Bias * kMinute), st)) return 0;
    return st.wYear;
}

// Daylight covers the half-open UTC range [start, end) of the local year. Example with Bias 300,
// StandardBias 0, DaylightBias -60 and both rules at 02:00: start is 07:00 UTC and end is 06:00
// UTC.
bool InDaylight(const TIME_ZONE_INFORMATION& zone, int64_t utcFt) {
    if (!ZoneHasDaylightRules(zone)) return false;
    const int year = LocalYear(zone, utcFt);
    uint64_t startLocal, endLocal;
    if (!TransitionLocal(zone.DaylightDate, year, startLocal) ||
        !TransitionLocal(zone.StandardDate, year, endLocal)) {
        return false;
    }
    // The start is given in standard time, the end in daylight time.
    const int64_t start =
        static_cast<int64_t>(startLocal) + (zone.Bias + zone.StandardBias) * kMinute;
    const int64_t end = static_cast<int64_t>(endLocal) + (zone.Bias + zone.DaylightBias) * kMinute;
    if (start < end) return utcFt >= start && utcFt < end;
    // When start equals end, the range [end, start) is empty, so the whole year reads as daylight.
    return !(utcFt >= end && utcFt < start);  // southern hemisphere: across the new year
}

// Always leaves a zero-terminated name: at most 63 bytes are copied, and the rest is zero-filled,
// so an empty source gives an all-zero name.
void CopyName(char (&dest)[64], const std::string& src) {
    std::memset(dest, 0, sizeof dest);
    std::memcpy(dest, src.data(), std::min(src.size(), sizeof dest - 1));
}

// Only LoadLocked calls this, so g_loadMutex is held whenever g_source is built.
TimeZoneSource& Source() {
    if (!g_source) g_source = MakeIcuTimeZoneSource();
    return *g_source;
}

// The caller must hold g_loadMutex. A failed Open, a negative count or a zero count returns before
// the clear below, so the previous table stays as it was.
void LoadLocked() {
    OVLTraceMessage("(TimeZoneUtils)\tQueryTimeZones(): Started.");
    TimeZoneSource& src = Source();
    const char* path = "Time Zones";
    if (!src.Open()) {
        OVLTraceMessage("(TimeZoneUtils)\tQueryTimeZones(): Cannot open registry key: [%s].", path);
        return;
    }
    const int count = src.SubkeyCount();
    if (count < 0) {
        OVLTraceMessage("(TimeZoneUtils)\tQueryTimeZones(): Failed to query registry key: [%s].",
                        path);
        return;
    }
    // When the table is already empty and the source has no keys, every later lookup tries to load
    // again.
    if (count == 0) return;
    OVLTraceMessage(
        "(TimeZoneUtils)\tQueryTimeZones(): Number of subkeys for time zone information: [%d].",
        count);
    g_table.clear();
    for (int i = 0; i < count; ++i) {
        TimeZoneEntry entry;
        if (!src.KeyName(i, entry.keyName)) {
            OVLTraceMessage("(TimeZoneUtils)\tQueryTimeZones(): Failed to enumerate key: [%d]", i);
            continue;
        }
        const char* key = entry.keyName.c_str();
        // A display name of 100 characters or more counts as a failure, and the entry is skipped.
        if (!src.Display(entry.keyName, entry.displayName) || entry.displayName.size() >= 100) {
            OVLTraceMessage(
                "(TimeZoneUtils)\tQueryTimeZones(): Failed to query 'Display' value under key: "
                "[%s].",
                key);
            continue;
        }
        if (!src.Tzi(entry.keyName, entry.tzi)) {
            OVLTraceMessage(
                "(TimeZoneUtils)\tQueryTimeZones(): Failed to query 'TZI' value under key: [%s].",
                key);
            continue;
        }
        std::string name;
        if (!src.StdName(entry.keyName, name)) {
            OVLTraceMessage(
                "(TimeZoneUtils)\tQueryTimeZones(): Failed to query 'Std' value under key: [%s].",
                key);
            // A missing 'Std' name does not drop the entry; it is stored as an empty name.
            name.clear();
        }
        // The names from the source overwrite whatever names the TZI read above carried.
        CopyName(entry.tzi.StandardName, name);
        OVLTraceMessage("(TimeZoneUtils)\tQueryTimeZones(): StandardName: [%s], KeyName: [%s].",
                        entry.tzi.StandardName, key);
        // Cleared so that a failed 'Dlt' read cannot inherit the standard name.
        name.clear();
        if (!src.DltName(entry.keyName, name)) {
            OVLTraceMessage(
                "(TimeZoneUtils)\tQueryTimeZones(): Failed to query 'Dlt' value under key: [%s].",
                key);
            name.clear();
        }
        CopyName(entry.tzi.DaylightName, name);
        g_table.push_back(std::move(entry));
    }
    // Example: Bias 300 (UTC-5) sorts before Bias -60 (UTC+1). Equal biases order by byte-wise
    // display name, and stability keeps the source order for full ties.
    std::stable_sort(g_table.begin(), g_table.end(),
                     [](const TimeZoneEntry& a, const TimeZoneEntry& b) {
                         if (a.tzi.Bias != b.tzi.Bias) return a.tzi.Bias > b.tzi.Bias;
                         return a.displayName < b.displayName;
                     });
}

// Loads when asked to, or while the table is empty.
void EnsureLoaded(bool reload) {
    std::lock_guard<std::mutex> guard(g_loadMutex);
    if (reload || g_table.empty()) LoadLocked();
}

}  // namespace

// A null source is rebuilt as ICU by Source() at the next load, which the cleared table forces.
void SetTimeZoneSource(std::unique_ptr<TimeZoneSource> source) {
    std::lock_guard<std::mutex> guard(g_loadMutex);
    g_source = std::move(source);
    g_table.clear();
}

void QueryTimeZones() {
    EnsureLoaded(true);
}

// The lock is released before the caller reads the returned vector.
const std::vector<TimeZoneEntry>& GetTimeZones(bool reload) {
    EnsureLoaded(reload);
    return g_table;
}

// Exact, case-sensitive linear search; the first match wins. index is the position in the sorted
// table, usable with GetTimeZoneByIndex until the next load.
const TimeZoneEntry* FindTimeZone(const std::string& keyName, int& index) {
    EnsureLoaded(false);
    for (size_t i = 0; i < g_table.size(); ++i) {
        if (g_table[i].keyName == keyName) {
            index = static_cast<int>(i);
            return &g_table[i];
        }
    }
    index = -1;
    return nullptr;
}

// Neither loads nor locks: before the first load every index yields null.
const TimeZoneEntry* GetTimeZoneByIndex(int index) {
    if (index < 0 || static_cast<size_t>(index) >= g_table.size()) return nullptr;
    return &g_table[static_cast<size_t>(index)];
}

bool ZoneHasDaylightRules(const TIME_ZONE_INFORMATION& zone) {
    // Both dates are needed; a zone with only one of them has no daylight rules.
    return zone.DaylightDate.wMonth != 0 && zone.StandardDate.wMonth != 0;
}

// local = UTC - (Bias + DaylightBias or StandardBias). With Bias 300 and DaylightBias -60, a UTC
// time in daylight becomes UTC minus 4 hours.
bool SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION& zone, const SYSTEMTIME& utc,
                                     SYSTEMTIME& local) {
    uint64_t ft;
    if (!SystemTimeToFileTime(utc, ft)) return false;
    const int64_t u = static_cast<int64_t>(ft);
    const int32_t bias = zone.Bias + (InDaylight(zone, u) ? zone.DaylightBias : zone.StandardBias);
    const int64_t l = u - bias * kMinute;
    // A local time before the file-time epoch fails.
    return l >= 0 && FileTimeToSystemTime(static_cast<uint64_t>(l), local);
}

bool TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION& zone, const SYSTEMTIME& local,
                                     SYSTEMTIME& utc) {
    uint64_t ft;
    if (!SystemTimeToFileTime(local, ft)) return false;
    const int64_t l = static_cast<int64_t>(ft);
    const int64_t asStandard = l + (zone.Bias + zone.StandardBias) * kMinute;
    const int64_t asDaylight = l + (zone.Bias + zone.DaylightBias) * kMinute;
    int64_t u = asStandard;
    // A wall time in the skipped hour has neither reading; it is taken as standard.
    if (InDaylight(zone, asStandard) && InDaylight(zone, asDaylight)) u = asDaylight;
    return u >= 0 && FileTimeToSystemTime(static_cast<uint64_t>(u), utc);
}

// Infers the state from the offset the conversion applied. The local minute of day is compared
// with UTC minus Bias for 0, and with UTC minus (Bias + DaylightBias) for 1. Example at UTC 12:00
// with Bias 300 and DaylightBias -60: 07:00 gives 0, 08:00 gives 1, and any other offset gives -1.
int IsDaylightTime(const TIME_ZONE_INFORMATION& zone, const SYSTEMTIME& utc) {
    if (!ZoneHasDaylightRules(zone)) return 0;
    SYSTEMTIME local;
    if (!SystemTimeToTzSpecificLocalTime(zone, utc, local)) {
        OVLTraceMessage("Failed to translate to local time for %s\nLast API Error [%d]",
                        zone.StandardName, kTimeErrorInvalidParameter);
        return -1;
    }
    // Keeps minutes in 0..1439, so -60 becomes 1380.
    auto wrap = [](int minutes) { return ((minutes % 1440) + 1440) % 1440; };
    const int localMinutes = local.wHour * 60 + local.wMinute;
    const int utcMinutes = utc.wHour * 60 + utc.wMinute;
    if (localMinutes == wrap(utcMinutes - zone.Bias)) return 0;
    if (localMinutes == wrap(utcMinutes - zone.Bias - zone.DaylightBias)) return 1;
    return -1;
}

int64_t GetSystemTimeFromCustTime(int year, int month, int day, int hour, int minute,
                                  int32_t gmtField, const std::string& zoneKeyName) {
    TIME_ZONE_INFORMATION zone;
    if (!zoneKeyName.empty()) {
        int index;
        if (const TimeZoneEntry* entry = FindTimeZone(zoneKeyName, index)) zone = entry->tzi;
    }
    // The bias always comes from gmtField, while the daylight dates and biases come from the found
    // zone.
    zone.Bias = GmtFieldToBiasMinutes(gmtField, false);

    SYSTEMTIME local, utc;
    // Each field must fit the uint16_t it is cast into; finer checks are left to the conversion.
    const bool inRange = year >= 0 && year <= 0xFFFF && month >= 0 && month <= 0xFFFF && day >= 0 &&
                         day <= 0xFFFF && hour >= 0 && hour <= 0xFFFF && minute >= 0 &&
                         minute <= 0xFFFF;
    if (inRange) {
        local.wYear = static_cast<uint16_t>(year);
        local.wMonth = static_cast<uint16_t>(month);
        local.wDay = static_cast<uint16_t>(day);
        local.wHour = static_cast<uint16_t>(hour);
        local.wMinute = static_cast<uint16_t>(minute);
    }
    if (!inRange || !TzSpecificLocalTimeToSystemTime(zone, local, utc)) {
        OVLTraceMessage(
            "(TimeZoneUtils)\tGetSystemTimeFromCustTime(): Failed to convert customer time to UTC "
            "time: error: [%d].",
            kTimeErrorInvalidParameter);
        return 0;
    }
    uint64_t ft = 0;
    SystemTimeToFileTime(utc, ft);
    const int64_t t = TimeFromFileTime(ft);
    // The range of the time values the callers keep.
    if (t < 0 || utc.wYear > 3000) {
        OVLTraceMessage(
            "(TimeZoneUtils)\tGetSystemTimeFromCustTime(): Invalid Time(Y:%d, M:%d, D:%d, HH:%d, "
            "MM:%d)",
            year, month, day, hour, minute);
        return 0;
    }
    return t;
}

// Uses the standard Bias only, and ignores daylight saving and campaign, which only appears in the
// log. An unknown zone gives 0, indistinguishable from a UTC zone.
int GetCampaignTimeZoneHours(const std::string& zoneKeyName, int campaign) {
    int index;
    const TimeZoneEntry* entry = FindTimeZone(zoneKeyName, index);
    if (!entry) {
        OVLTraceMessage(
            "(TimeUtils)\tWarning: Could not determine default timezone information for "
            "campaign: [%d]. Using timezone of the logger.",
            campaign);
        return 0;
    }
    // The division truncates toward zero: Bias 300 gives -5, wrapped to 19, and Bias -330
    // (UTC+5:30) gives 5.
    return ((-entry->tzi.Bias / 60) % 24 + 24) % 24;
}
