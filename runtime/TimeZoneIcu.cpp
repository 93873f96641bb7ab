// The time-zone table's source on Linux: the Windows zone ids and their
// tzdata zones come from ICU's windowsZones mapping, the yearly rules from
// ICU's reading of tzdata.
#include <unicode/basictz.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/tzrule.h>
#include <unicode/ures.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/TimeZoneTable.h"

namespace {

// Milliseconds since 1970 in whole seconds, because TimeFromFileTime floors.
double NowUDate() {
    return static_cast<double>(TimeFromFileTime(CurrentUtcFileTime())) * 1000.0;
}

// Shifts the UTC instant by offsetMs so the SYSTEMTIME fields read as that zone's wall clock.
void FillFromUtcMs(double utcMs, int32_t offsetMs, SYSTEMTIME& st) {
    const int64_t localMs = static_cast<int64_t>(utcMs) + offsetMs;
    const uint64_t ft =
        static_cast<uint64_t>(localMs * 10'000 + static_cast<int64_t>(kFileTimeUnixEpoch));
    FileTimeToSystemTime(ft, st);
}

// A yearly rule in the table's week-of-month form: the transition of the
// reference year gives month, weekday and time of day (wall clock before the
// switch); end-of-month rules become week 5.
bool RuleToSystemTime(const icu::AnnualTimeZoneRule& rule, int32_t rawMs, int32_t savingsBefore,
                      int32_t year, SYSTEMTIME& out) {
    // Rules taken near the end of a year may begin only next year.
    if (year < rule.getStartYear()) year = rule.getStartYear();
    UDate start;
    // Fails when the rule has no transition in that year.
    if (!rule.getStartInYear(year, rawMs, savingsBefore, start)) return false;
    SYSTEMTIME wall;
    FillFromUtcMs(start, rawMs + savingsBefore, wall);
    const icu::DateTimeRule* dr = rule.getRule();
    out = SYSTEMTIME{};
    out.wMonth = wall.wMonth;
    out.wDayOfWeek = wall.wDayOfWeek;
    // Turns the day of the month into a week number. Example: days 1-7 give 1 and day 29 gives 5.
    out.wDay = static_cast<uint16_t>((wall.wDay - 1) / 7 + 1);
    const bool endAnchored =
        (dr->getDateRuleType() == icu::DateTimeRule::DOW && dr->getRuleWeekInMonth() < 0) ||
        (dr->getDateRuleType() == icu::DateTimeRule::DOW_LEQ_DOM && dr->getRuleDayOfMonth() >= 28);
    // Example: a last Sunday falling on 25 March gives week 4, but 25 + 7 exceeds 31, so it is
    // stored as 5.
    if (endAnchored && wall.wDay + 7 > DaysInMonth(wall.wYear, wall.wMonth)) out.wDay = 5;
    out.wHour = wall.wHour;
    out.wMinute = wall.wMinute;
    out.wSecond = wall.wSecond;
    out.wMilliseconds = wall.wMilliseconds;
    return true;
}

class IcuTimeZoneSource : public TimeZoneSource {
public:
    // Gathers the keys under mapTimezones of the windowsZones bundle as the table's zone keys. It
    // stops at the first error and returns false, keeping the keys read so far.
    bool Open() override {
        m_keys.clear();
        UErrorCode status = U_ZERO_ERROR;
        UResourceBundle* top = ures_openDirect(nullptr, "windowsZones", &status);
        UResourceBundle* map = ures_getByKey(top, "mapTimezones", nullptr, &status);
        bool ok = U_SUCCESS(status);
        while (ok && ures_hasNext(map)) {
            UResourceBundle* zone = ures_getNextResource(map, nullptr, &status);
            if (U_SUCCESS(status) && ures_getKey(zone)) m_keys.emplace_back(ures_getKey(zone));
            ures_close(zone);
            ok = U_SUCCESS(status);
        }
        ures_close(map);
        ures_close(top);
        return ok;
    }
    int SubkeyCount() override { return static_cast<int>(m_keys.size()); }
    bool KeyName(int index, std::string& name) override {
        if (index < 0 || static_cast<size_t>(index) >= m_keys.size()) return false;
        name = m_keys[static_cast<size_t>(index)];
        return true;
    }
    bool Display(const std::string& key, std::string& display) override {
        TIME_ZONE_INFORMATION tzi;
        if (!Tzi(key, tzi)) return false;
        // The standard bias only. Example: Bias -330 displays as "(UTC+05:30) " followed by the
        // key.
        const int east = -tzi.Bias;
        char prefix[32];
        std::snprintf(prefix, sizeof prefix, "(UTC%c%02d:%02d) ", east < 0 ? '-' : '+',
                      std::abs(east) / 60, std::abs(east) % 60);
        display = prefix + key;
        return true;
    }
    // Fills a TIME_ZONE_INFORMATION from the rules in effect around now. A zone with both yearly
    // rules gets its bias, daylight bias and two transition dates. If either date cannot be
    // derived, the zone is left without daylight saving. Otherwise the fixed offset, including any
    // constant savings, becomes the bias.
    bool Tzi(const std::string& key, TIME_ZONE_INFORMATION& tzi) override {
        const icu::BasicTimeZone* zone = Zone(key);
        if (!zone) return false;
        icu::InitialTimeZoneRule* initial = nullptr;
        icu::AnnualTimeZoneRule* stdRule = nullptr;
        icu::AnnualTimeZoneRule* dstRule = nullptr;
        UErrorCode status = U_ZERO_ERROR;
        const double now = NowUDate();
        zone->getSimpleRulesNear(now, initial, stdRule, dstRule, status);
        // Takes ownership of the rules before any early return, so they are released on every
        // path.
        std::unique_ptr<icu::InitialTimeZoneRule> ownInitial(initial);
        std::unique_ptr<icu::AnnualTimeZoneRule> ownStd(stdRule), ownDst(dstRule);
        if (U_FAILURE(status) || !initial) return false;
        tzi = TIME_ZONE_INFORMATION{};
        if (stdRule && dstRule) {
            const int32_t raw = stdRule->getRawOffset();
            const int32_t savings = dstRule->getDSTSavings();
            SYSTEMTIME nowSt;
            FillFromUtcMs(now, raw, nowSt);
            tzi.Bias = -raw / 60'000;
            tzi.DaylightBias = -savings / 60'000;
            // The daylight start is read in standard wall time (savings 0) and the standard start
            // in daylight wall time (with savings), both for the current year.
            if (!RuleToSystemTime(*dstRule, raw, 0, nowSt.wYear, tzi.DaylightDate) ||
                !RuleToSystemTime(*stdRule, raw, savings, nowSt.wYear, tzi.StandardDate)) {
                tzi.DaylightDate = SYSTEMTIME{};
                tzi.StandardDate = SYSTEMTIME{};
                tzi.DaylightBias = 0;
            }
        } else {
            tzi.Bias = -(initial->getRawOffset() + initial->getDSTSavings()) / 60'000;
        }
        return true;
    }
    bool StdName(const std::string& key, std::string& name) override {
        return NameOf(key, false, name);
    }
    bool DltName(const std::string& key, std::string& name) override {
        return NameOf(key, true, name);
    }

private:
    // Caches one zone for the last key. m_zoneKey is set before the lookup, so a failing key
    // leaves m_zone null and is looked up again next time.
    const icu::BasicTimeZone* Zone(const std::string& key) {
        if (key == m_zoneKey && m_zone) return m_zone.get();
        m_zone.reset();
        m_zoneKey = key;
        UErrorCode status = U_ZERO_ERROR;
        icu::UnicodeString id;
        icu::TimeZone::getIDForWindowsID(icu::UnicodeString::fromUTF8(key), nullptr, id, status);
        if (U_FAILURE(status) || id.isEmpty()) return nullptr;
        std::unique_ptr<icu::TimeZone> tz(icu::TimeZone::createTimeZone(id));
        icu::UnicodeString resolved;
        // ICU yields Etc/Unknown for ids it cannot resolve, so that case counts as not found.
        if (!tz || tz->getID(resolved) == icu::UnicodeString("Etc/Unknown")) return nullptr;
        // Only a BasicTimeZone offers getSimpleRulesNear. Ownership moves into m_zone only after
        // the cast succeeds.
        auto* basic = dynamic_cast<icu::BasicTimeZone*>(tz.get());
        if (!basic) return nullptr;
        tz.release();
        m_zone.reset(basic);
        return basic;
    }
    // Long US English names. An empty name counts as failure.
    bool NameOf(const std::string& key, bool daylight, std::string& name) {
        const icu::BasicTimeZone* zone = Zone(key);
        if (!zone) return false;
        icu::UnicodeString text;
        zone->getDisplayName(daylight, icu::TimeZone::LONG, icu::Locale::getUS(), text);
        name.clear();
        text.toUTF8String(name);
        return !name.empty();
    }

    std::vector<std::string> m_keys;
    std::string m_zoneKey;
    std::unique_ptr<icu::BasicTimeZone> m_zone;
};

}  // namespace

// Returns an unopened source; it lists no keys until Open succeeds.
std::unique_ptr<TimeZoneSource> MakeIcuTimeZoneSource() {
    return std::make_unique<IcuTimeZoneSource>();
}
