// The table of named time zones (Windows-style keys such as
// "Eastern Standard Time") with their yearly daylight-saving rules, and the
// conversions of a customer's local time in such a zone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/TimeUtil.h"

struct TIME_ZONE_INFORMATION {
    int32_t Bias = 0;  // UTC - local standard time, minutes
    char StandardName[64] = {};
    // Start of standard time, in local daylight time. With wYear 0: month
    // wMonth, week wDay (1..5, 5 = last) of weekday wDayOfWeek; wMonth 0
    // means the zone keeps no daylight saving.
    SYSTEMTIME StandardDate;
    int32_t StandardBias = 0;
    char DaylightName[64] = {};
    SYSTEMTIME DaylightDate;  // start of daylight time, in local standard time
    int32_t DaylightBias = 0;
};

struct TimeZoneEntry {
    TIME_ZONE_INFORMATION tzi;
    std::string displayName;
    std::string keyName;
};

// Where the table comes from. The default reads the Windows zone ids and
// their rules from ICU; tests install their own.
class TimeZoneSource {
public:
    virtual ~TimeZoneSource() = default;
    virtual bool Open() = 0;
    virtual int SubkeyCount() = 0;
    virtual bool KeyName(int index, std::string& name) = 0;
    virtual bool Display(const std::string& key, std::string& display) = 0;
    virtual bool Tzi(const std::string& key, TIME_ZONE_INFORMATION& tzi) = 0;
    virtual bool StdName(const std::string& key, std::string& name) = 0;
    virtual bool DltName(const std::string& key, std::string& name) = 0;
};

std::unique_ptr<TimeZoneSource> MakeIcuTimeZoneSource();
// Replaces the table's source (null restores ICU) and empties the table.
void SetTimeZoneSource(std::unique_ptr<TimeZoneSource> source);

// (Re)loads the table: sorted by bias descending (west to east), then by
// display name.
void QueryTimeZones();
const TimeZoneEntry* FindTimeZone(const std::string& keyName, int& index);
const std::vector<TimeZoneEntry>& GetTimeZones(bool reload);
const TimeZoneEntry* GetTimeZoneByIndex(int index);

// Rule evaluation on the table's structure; false for invalid input.
bool SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION& zone, const SYSTEMTIME& utc,
                                     SYSTEMTIME& local);
bool TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION& zone, const SYSTEMTIME& local,
                                     SYSTEMTIME& utc);
// Whether the zone has daylight-saving dates at all.
bool ZoneHasDaylightRules(const TIME_ZONE_INFORMATION& zone);

// 1 in daylight time, 0 in standard time or for a zone without daylight
// saving, -1 when the conversion fails.
int IsDaylightTime(const TIME_ZONE_INFORMATION& zone, const SYSTEMTIME& utc);

// The UTC time value of a customer's local time: the named zone's rules
// (none when the name is empty or unknown) with the GMT field's bias.
int64_t GetSystemTimeFromCustTime(int year, int month, int day, int hour, int minute,
                                  int32_t gmtField, const std::string& zoneKeyName);

// 0..23: the named zone's standard offset east of UTC, wrapped.
int GetCampaignTimeZoneHours(const std::string& zoneKeyName, int campaign);
