// Trace meters: counts of events by source location and key text, in fixed
// calendar slots of 5 minutes, 30 minutes and one day counted from the start
// of the day the meters were started, with running and grand totals. An
// element can also act as a rate guard that lets an event through at most
// once per interval. Meters are created on first use and never removed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// The five counters and times every header and element keeps.
struct TraceMeterCounts {
    int32_t window[3] = {0, 0, 0};  // 5 minutes, 30 minutes, today
    int32_t total = 0;
    int32_t grandTotal = 0;
    int64_t lastUpdate = 0;  // seconds since 1970, 0 = never
    int64_t lastReset = 0;
    int32_t resetCount = 0;
};

class TraceMeterElement;

class TraceMeterHeader {
public:
    std::vector<TraceMeterElement*> m_elements;  // creation order
    int32_t m_lineNumber = 0;
    std::string m_description;
    std::string m_sourcePath;
    std::string m_fileName;
    TraceMeterCounts m_counts;
};

class TraceMeterElement {
public:
    TraceMeterHeader* m_header = nullptr;
    std::string m_key;
    TraceMeterCounts m_counts;
    int64_t m_checkInterval = 3600;  // seconds
    int64_t m_lastMark = 0;
};

// What list_trace_meters asks for.
struct TraceMeterListOptions {
    bool trace = false;
    bool lastReset = false;  // show reset times instead of update times
    std::string descFilter;
    bool keyGiven = false;
    std::string keyFilter;
    bool reset = false;
    bool nozero = false;
    bool path = false;
    bool file = false;
    bool stats = false;
};

// Glob match, case-sensitive: '*', '?', [set] with ranges and a leading '^',
// '\' quotes the next character; an empty filter or "*" matches everything.
bool TraceMeterFilterMatches(const std::string& filter, const std::string& text);

class TraceMeterSet {
public:
    // Calendar seconds since 1970; the wall clock when empty.
    using Clock = std::function<int64_t()>;

    explicit TraceMeterSet(bool enabled, Clock clock = {});
    TraceMeterSet(const TraceMeterSet&) = delete;
    TraceMeterSet& operator=(const TraceMeterSet&) = delete;

    void SetEnabled(bool on);
    bool Enabled() const;
    int64_t StartOfDay() const { return m_startOfDay; }

    void Record(const char* description, const char* key, const char* sourcePath, int32_t line,
                bool lineInKey);
    bool CheckInterval(const char* description, const char* key, bool count, const char* sourcePath,
                       int32_t line);
    void Mark(const char* description, const char* key, const char* sourcePath, int32_t line);
    void ClearMark(const char* description, const char* key, const char* sourcePath, int32_t line);
    void SetInterval(const char* description, const char* key, const char* sourcePath, int32_t line,
                     int64_t seconds);

    int32_t GetWindow(int index) const;
    void SetWindow(int index, int32_t minutes);

    // An element's counts after rolling its windows; false when it does not exist.
    bool ElementCounts(const char* description, const char* key, int32_t line, bool lineInKey,
                       TraceMeterCounts* out);
    // A header's counts after rolling its windows.
    bool HeaderCounts(const char* description, int32_t line, TraceMeterCounts* out);

    // The listing, one text per message.
    std::vector<std::string> List(const TraceMeterListOptions& options);
    // How long the listing may hold the lock before it pauses.
    void SetListPauseMs(int32_t ms) { m_listPauseMs = ms; }

private:
    int64_t Now() const;
    TraceMeterElement* FindOrCreate(const char* description, const char* key,
                                    const char* sourcePath, int32_t line, bool lineInKey);
    void Roll(TraceMeterCounts& c, int64_t now);
    void Hit(TraceMeterCounts& c, int64_t now);
    void Reset(TraceMeterCounts& c, int64_t now);

    Clock m_clock;
    mutable std::recursive_mutex m_lock;
    bool m_enabled;
    int64_t m_startOfDay = 0;
    int32_t m_windowMinutes[3] = {5, 30, 1440};
    int32_t m_listPauseMs = 100;
    std::unordered_map<std::string, std::unique_ptr<TraceMeterHeader>> m_headers;
    std::unordered_map<std::string, std::unique_ptr<TraceMeterElement>> m_elements;
};

// ---- The process's meters ---------------------------------------------------
// Until InitTraceMeters runs nothing is recorded and checks let events through.

void InitTraceMeters(bool enabled);
void EnableTraceMeters();
void DisableTraceMeters();
bool TraceMetersEnabled();
TraceMeterSet* GetTraceMeters();

void RecordTraceMeter(const char* description, const char* key, const char* sourcePath,
                      int32_t line, bool lineInKey);
void RecordTraceMeterF(const char* description, const char* sourcePath, int32_t line,
                       bool lineInKey, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void RecordTraceMeterNumber(const char* description, int32_t number, const char* sourcePath,
                            int32_t line, bool lineInKey);

bool CheckTraceMeterInterval(const char* description, const char* key, bool count,
                             const char* sourcePath, int32_t line);
bool CheckTraceMeterIntervalF(const char* description, bool count, const char* sourcePath,
                              int32_t line, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
// Lets the event through, counting and creating nothing, while recording is off.
bool CheckTraceMeterIntervalNumber(const char* description, int32_t number, bool count,
                                   const char* sourcePath, int32_t line);

void MarkTraceMeter(const char* description, const char* key, const char* sourcePath, int32_t line);
void MarkTraceMeterF(const char* description, const char* sourcePath, int32_t line,
                     const char* format, ...) __attribute__((format(printf, 4, 5)));
void MarkTraceMeterNumber(const char* description, int32_t number, const char* sourcePath,
                          int32_t line);
void ClearTraceMeterMark(const char* description, const char* key, const char* sourcePath,
                         int32_t line);
void ClearTraceMeterMarkF(const char* description, const char* sourcePath, int32_t line,
                          const char* format, ...) __attribute__((format(printf, 4, 5)));
void ClearTraceMeterMarkNumber(const char* description, int32_t number, const char* sourcePath,
                               int32_t line);
void SetTraceMeterInterval(const char* description, const char* key, const char* sourcePath,
                           int32_t line, int64_t seconds);
void SetTraceMeterIntervalF(const char* description, const char* sourcePath, int32_t line,
                            int64_t seconds, const char* format, ...)
    __attribute__((format(printf, 5, 6)));
void SetTraceMeterIntervalNumber(const char* description, int32_t number, const char* sourcePath,
                                 int32_t line, int64_t seconds);

// Minutes of window index 0-2; -1 for a larger index.
int32_t GetTraceMeterWindow(int index);
void SetTraceMeterWindow(int index, int32_t minutes);

// The listing as list_trace_meters sends it.
std::vector<std::string> ListTraceMeterLines(const TraceMeterListOptions& options);
