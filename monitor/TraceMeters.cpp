/*
 * Counts events per description and key in an in-process set of meters and renders them as a text
 * listing. Each recorded event finds or creates an element keyed by line, description and key
 * text, and a header keyed by line and description. Hit then bumps both, after Roll has zeroed any
 * window whose calendar slot has passed. A recursive mutex guards recording, lookup and listing,
 * and List lets go of it briefly while walking long listings. The free functions go through one
 * process-wide set made by InitTraceMeters; before it exists they record nothing and interval
 * checks answer true.
 */
#include "monitor/TraceMeters.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "logging/OVL.h"

namespace {

// Bucket count given to both maps at construction, so that at the default load factor up to that
// many entries go in without a rehash.
constexpr size_t kBuckets = 601;
// Size of the stack buffer for map keys; snprintf cuts longer keys to fit.
constexpr size_t kKeyBuffer = 1024;
// Longest key text built from a format; KeyText cuts longer output to this many characters.
constexpr size_t kMaxKeyText = 127;

// Formats a key from a caller's va_list into a fixed buffer; the caller owns va_start and va_end,
// and the result never exceeds kMaxKeyText characters.
__attribute__((format(printf, 1, 0))) std::string KeyText(const char* format, va_list args) {
    char text[kMaxKeyText + 1];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

std::string NumberText(int32_t number) {
    return std::to_string(number);
}

// Maps a null C string to an empty one, so the snprintf keys and the stored names never see null.
const char* Safe(const char* s) {
    return s ? s : "";
}

// Keeps the text after the last slash or backslash, e.g. "src/a\\b.cpp" gives "b.cpp"; a path with
// neither comes back whole.
std::string FileNameOf(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Division rounding toward minus infinity, so times before the start of day fall into negative
// slots instead of sharing slot 0: for -7/2, q is -3, the remainder is nonzero and the signs
// differ, so the result is -4.
int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Renders a calendar time in local time without ctime's trailing newline; both 0, the
// never-updated mark, and a failed conversion give NEVER.
std::string TimeText(int64_t t) {
    if (t == 0) return "NEVER";
    time_t tt = static_cast<time_t>(t);
    char buf[64] = {};
    if (ctime_r(&tt, buf) == nullptr) return "NEVER";
    std::string s = buf;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 1024-byte buffer; longer output is cut.
std::string Printf(const char* format, ...) {
    char buf[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// Glob matcher over [p, pe) and [t, te).
bool Glob(const char* p, const char* pe, const char* t, const char* te) {
    // Consumes the pattern one element at a time; each branch either fails or moves t past the
    // text it matched.
    while (p < pe) {
        char c = *p++;
        switch (c) {
            // A run of stars acts as one. A trailing star matches any rest; otherwise each suffix
            // of the text, including the empty one at te, is tried recursively.
            case '*':
                while (p < pe && *p == '*') ++p;
                if (p == pe) return true;
                for (const char* s = t; s <= te; ++s)
                    if (Glob(p, pe, s, te)) return true;
                return false;
            case '?':
                // '?' needs exactly one character of text.
                if (t == te) return false;
                ++t;
                break;
            case '[': {
                if (t == te) return false;
                // A '^' right after '[' negates the set.
                bool negate = p < pe && *p == '^';
                if (negate) ++p;
                bool matched = false;
                // first lets a ']' at the very start of the set be a member instead of closing it.
                bool first = true;
                while (p < pe && (first || *p != ']')) {
                    first = false;
                    char lo = *p++;
                    // A backslash makes the next character a literal bound.
                    if (lo == '\\' && p < pe) lo = *p++;
                    char hi = lo;
                    // A '-' followed by anything but ']' forms a range, so "a-z" spans letters
                    // while a '-' just before ']' is taken as a literal member on the next pass.
                    if (p + 1 < pe && *p == '-' && p[1] != ']') {
                        hi = p[1];
                        p += 2;
                        if (hi == '\\' && p < pe) hi = *p++;
                    }
                    // Every member is tested against the same text character; t only advances once
                    // the set has closed.
                    if (*t >= lo && *t <= hi) matched = true;
                }
                if (p == pe) return false;  // unclosed set matches nothing
                ++p;                        // the ']'
                // Fails when a plain set missed or a negated set hit.
                if (matched == negate) return false;
                ++t;
                break;
            }
            // A backslash makes the next pattern character literal; a backslash at the very end
            // matches a backslash.
            case '\\':
                if (p < pe) c = *p++;
                [[fallthrough]];
            default:
                if (t == te || *t != c) return false;
                ++t;
        }
    }
    // The pattern is spent, so this is a match only if the text is spent too.
    return t == te;
}

}  // namespace

bool TraceMeterFilterMatches(const std::string& filter, const std::string& text) {
    if (filter.empty() || filter == "*") return true;
    return Glob(filter.data(), filter.data() + filter.size(), text.data(),
                text.data() + text.size());
}

// ---- TraceMeterSet ------------------------------------------------------------------

TraceMeterSet::TraceMeterSet(bool enabled, Clock clock)
    : m_clock(std::move(clock)), m_enabled(enabled) {
    // The start of day is taken once, in local time: now minus the seconds since local midnight.
    // All window slots are counted from it for as long as the set lives.
    int64_t now = Now();
    time_t tt = static_cast<time_t>(now);
    std::tm local{};
    if (localtime_r(&tt, &local) == nullptr)
        OVLFailMessage("InitTraceMeters - error getting localtime.");
    // At 14:30:15 local this subtracts 52215 seconds.
    m_startOfDay = now - (local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec);
    m_headers.rehash(kBuckets);
    m_elements.rehash(kBuckets);
}

int64_t TraceMeterSet::Now() const {
    // An injected clock wins; otherwise whole seconds of the wall clock are used.
    return m_clock ? m_clock() : static_cast<int64_t>(std::time(nullptr));
}

void TraceMeterSet::SetEnabled(bool on) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    m_enabled = on;
}

bool TraceMeterSet::Enabled() const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    return m_enabled;
}

int32_t TraceMeterSet::GetWindow(int index) const {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // An index outside 0-2 gives -1 instead of reading past the three slots.
    return index >= 0 && index < 3 ? m_windowMinutes[index] : -1;
}

void TraceMeterSet::SetWindow(int index, int32_t minutes) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // A slot of no minutes would divide by zero on the next roll.
    if (index >= 0 && index < 3 && minutes > 0) m_windowMinutes[index] = minutes;
}

// Zeroes each window whose slot index, counted from the start of day, differs between the last
// update and now. With the 5-minute slot (300 s), an update at offset 36299 is in slot 120 and a
// call at 36300 is in slot 121, so window 0 is cleared although only a second passed. Counts never
// updated (lastUpdate 0) are left alone.
void TraceMeterSet::Roll(TraceMeterCounts& c, int64_t now) {
    if (c.lastUpdate == 0) return;
    for (int i = 0; i < 3; ++i) {
        // Widened before multiplying so large minute values cannot overflow 32 bits.
        int64_t slot = int64_t{m_windowMinutes[i]} * 60;
        if (FloorDiv(c.lastUpdate - m_startOfDay, slot) != FloorDiv(now - m_startOfDay, slot))
            c.window[i] = 0;
    }
}

// Rolls first, so a hit in a new slot starts that window at 1; total and grandTotal are never
// windowed.
void TraceMeterSet::Hit(TraceMeterCounts& c, int64_t now) {
    Roll(c, now);
    for (int32_t& w : c.window) ++w;
    ++c.total;
    ++c.grandTotal;
    c.lastUpdate = now;
}

// Clears the windows and total but keeps grandTotal. With lastUpdate back at 0, the next Hit skips
// the roll and the listing shows NEVER as the update time.
void TraceMeterSet::Reset(TraceMeterCounts& c, int64_t now) {
    c.lastUpdate = 0;
    c.window[0] = c.window[1] = c.window[2] = 0;
    c.total = 0;
    ++c.resetCount;
    c.lastReset = now;
}

// Looks up the element by line (0 when lineInKey is false), description and key. With lineInKey
// false, calls from different lines with the same description and key share one element, hung
// under the header of whichever line created it. Headers always use the real line, so one header
// gathers every element created from its line and description. Its callers hold the lock.
TraceMeterElement* TraceMeterSet::FindOrCreate(const char* description, const char* key,
                                               const char* sourcePath, int32_t line,
                                               bool lineInKey) {
    char buf[kKeyBuffer];
    std::snprintf(buf, sizeof buf, "%d__%s__%s", lineInKey ? line : 0, Safe(description),
                  Safe(key));
    auto it = m_elements.find(buf);
    if (it != m_elements.end()) return it->second.get();
    // Saved before buf is reused for the header key.
    std::string elementKey = buf;

    std::snprintf(buf, sizeof buf, "%d__%s", line, Safe(description));
    // operator[] inserts an empty pointer on first use; it is filled just below.
    auto& header = m_headers[buf];
    if (!header) {
        header = std::make_unique<TraceMeterHeader>();
        header->m_lineNumber = line;
        header->m_description = Safe(description);
        header->m_sourcePath = Safe(sourcePath);
        header->m_fileName = FileNameOf(header->m_sourcePath);
    }
    auto element = std::make_unique<TraceMeterElement>();
    element->m_header = header.get();
    element->m_key = Safe(key);
    TraceMeterElement* e = element.get();
    // The raw pointer stays valid because m_elements owns the element and nothing erases entries.
    header->m_elements.push_back(e);
    m_elements.emplace(std::move(elementKey), std::move(element));
    return e;
}

void TraceMeterSet::Record(const char* description, const char* key, const char* sourcePath,
                           int32_t line, bool lineInKey) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    // A disabled set neither counts nor creates entries.
    if (!m_enabled) return;
    TraceMeterElement* e = FindOrCreate(description, key, sourcePath, line, lineInKey);
    int64_t now = Now();
    Hit(e->m_counts, now);
    // Each hit counts twice: once on the element and once on its header.
    Hit(e->m_header->m_counts, now);
}

// Answers true when more than the element's interval has passed since its last mark, and then
// moves the mark to now. The default interval is 3600 s and the first mark is 0, so the first call
// passes. With a mark at 1000, a call at 4600 is refused (difference 3600, not more) and one at
// 4601 passes. Counting is optional and does not affect the answer.
bool TraceMeterSet::CheckInterval(const char* description, const char* key, bool count,
                                  const char* sourcePath, int32_t line) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    TraceMeterElement* e = FindOrCreate(description, key, sourcePath, line, false);
    int64_t now = Now();
    if (count) {
        Hit(e->m_counts, now);
        Hit(e->m_header->m_counts, now);
    }
    if (now - e->m_lastMark > e->m_checkInterval) {
        e->m_lastMark = now;
        return true;
    }
    return false;
}

// Moves the mark to now, so CheckInterval refuses until the interval has passed again.
void TraceMeterSet::Mark(const char* description, const char* key, const char* sourcePath,
                         int32_t line) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    FindOrCreate(description, key, sourcePath, line, false)->m_lastMark = Now();
}

// A zero mark makes the next CheckInterval pass, because now minus 0 is larger than any ordinary
// interval.
void TraceMeterSet::ClearMark(const char* description, const char* key, const char* sourcePath,
                              int32_t line) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    FindOrCreate(description, key, sourcePath, line, false)->m_lastMark = 0;
}

void TraceMeterSet::SetInterval(const char* description, const char* key, const char* sourcePath,
                                int32_t line, int64_t seconds) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    FindOrCreate(description, key, sourcePath, line, false)->m_checkInterval = seconds;
}

// Only looks up and never creates. The stored counts are rolled before copying, so a window whose
// slot has passed reads 0 and stays cleared.
bool TraceMeterSet::ElementCounts(const char* description, const char* key, int32_t line,
                                  bool lineInKey, TraceMeterCounts* out) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    char buf[kKeyBuffer];
    std::snprintf(buf, sizeof buf, "%d__%s__%s", lineInKey ? line : 0, Safe(description),
                  Safe(key));
    auto it = m_elements.find(buf);
    if (it == m_elements.end()) return false;
    Roll(it->second->m_counts, Now());
    *out = it->second->m_counts;
    return true;
}

bool TraceMeterSet::HeaderCounts(const char* description, int32_t line, TraceMeterCounts* out) {
    std::lock_guard<std::recursive_mutex> g(m_lock);
    char buf[kKeyBuffer];
    std::snprintf(buf, sizeof buf, "%d__%s", line, Safe(description));
    auto it = m_headers.find(buf);
    if (it == m_headers.end()) return false;
    Roll(it->second->m_counts, Now());
    *out = it->second->m_counts;
    return true;
}

// Builds the listing under the lock, releasing it for a millisecond whenever it has been held
// longer than m_listPauseMs. Header mode prints one row per matching header, with its path or file
// name on request, and optionally resets it and its elements. Key mode (keyGiven) prints one row
// per matching element instead. Column sums close the listing, followed by the held time when
// asked for or over a second.
std::vector<std::string> TraceMeterSet::List(const TraceMeterListOptions& o) {
    std::vector<std::string> lines;
    // Checked before the lock is taken; a disabled set returns only the error line.
    if (!Enabled()) {
        lines.push_back("Error: Not a valid cmd for this process\n");
        return lines;
    }
    lines.push_back(std::string("\nLine# Description                                   Key      "
                                "         5 Min.  30 Min.   Today    Total   GTotal Last") +
                    (o.lastReset ? "Reset" : "Update"));
    lines.push_back("\n----- ----------------------------                  ----------  \n");

    // 64-bit sums, so many rows cannot overflow before being narrowed for printing.
    int64_t sums[5] = {0, 0, 0, 0, 0};
    using SteadyClock = std::chrono::steady_clock;
    // Counts only time spent holding the lock; the sleeps are left out.
    SteadyClock::duration processing{};
    const auto pauseAfter = std::chrono::milliseconds(m_listPauseMs);

    std::unique_lock<std::recursive_mutex> g(m_lock);
    auto held = SteadyClock::now();
    // Recording goes on during the pauses and may grow (and rehash) the
    // maps; the walk therefore runs over a copy of the header list, and
    // headers and elements are never freed while the meters live.
    std::vector<TraceMeterHeader*> headers;
    headers.reserve(m_headers.size());
    for (auto& [key, h] : m_headers) headers.push_back(h.get());

    // Adds the held time so far, sleeps one millisecond without the lock, then restarts the held
    // clock.
    auto maybePause = [&] {
        auto now = SteadyClock::now();
        if (now - held <= pauseAfter) return;
        processing += now - held;
        g.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g.lock();
        held = SteadyClock::now();
    };
    auto row = [&](TraceMeterCounts& c, const std::string& prefix) {
        const int64_t now = Now();
        // Rolled before printing, so windows whose slot has passed show 0.
        Roll(c, now);
        lines.push_back(prefix +
                        Printf(" %8d %8d %8d %8d %8d %s\n", c.window[0], c.window[1], c.window[2],
                               c.total, c.grandTotal,
                               TimeText(o.lastReset ? c.lastReset : c.lastUpdate).c_str()));
        sums[0] += c.window[0];
        sums[1] += c.window[1];
        sums[2] += c.window[2];
        sums[3] += c.total;
        sums[4] += c.grandTotal;
    };

    for (TraceMeterHeader* h : headers) {
        if (!TraceMeterFilterMatches(o.descFilter, h->m_description)) continue;
        if (o.keyGiven) {
            // Elements are appended during pauses; walk by index.
            for (size_t i = 0; i < h->m_elements.size(); ++i) {
                TraceMeterElement* e = h->m_elements[i];
                if (!TraceMeterFilterMatches(o.keyFilter, e->m_key)) continue;
                // nozero goes by grandTotal, so entries that were reset but once counted are still
                // listed.
                if (o.nozero && e->m_counts.grandTotal == 0) continue;
                row(e->m_counts, Printf("%-5d %-46s%-15s", h->m_lineNumber,
                                        h->m_description.c_str(), e->m_key.c_str()));
                // Resets are refused in key mode: a note follows each element row and nothing is
                // cleared.
                if (o.reset) lines.push_back("\n/reset not allowed when 'key' specified.");
                maybePause();
            }
            continue;
        }
        if (o.nozero && h->m_counts.grandTotal == 0) continue;
        row(h->m_counts, Printf("%-5d %-61s", h->m_lineNumber, h->m_description.c_str()));
        if (o.path)
            lines.push_back("    PATH=" + h->m_sourcePath + "\n");
        else if (o.file)
            lines.push_back("    FILE=" + h->m_fileName + "\n");
        if (o.reset) {
            const int64_t now = Now();
            // The reset follows the row, so the printed numbers are those from before it.
            Reset(h->m_counts, now);
            // No pause happens inside this loop, so the element vector cannot grow while it is
            // walked.
            for (TraceMeterElement* e : h->m_elements) Reset(e->m_counts, now);
        }
        maybePause();
    }
    // Closes the last held stretch before the lock is released.
    processing += SteadyClock::now() - held;
    g.unlock();

    lines.push_back(std::string(112, '-') + "\n");
    // The 68-character pad lines the sums up under the count columns of a row.
    lines.push_back(Printf("%68s%8d %8d %8d %8d %8d\n", "", static_cast<int>(sums[0]),
                           static_cast<int>(sums[1]), static_cast<int>(sums[2]),
                           static_cast<int>(sums[3]), static_cast<int>(sums[4])));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(processing).count();
    // Held time is shown on request, or whenever it exceeds one second.
    if (o.stats || ms > 1000)
        lines.push_back(Printf("Milliseconds to Process Request: %d\n", static_cast<int>(ms)));
    return lines;
}

// ---- The process's meters -----------------------------------------------------------

namespace {

// g_initLock serialises creation; g_meters is read without a lock by every recording function, so
// it is atomic.
std::mutex g_initLock;
std::atomic<TraceMeterSet*> g_meters{nullptr};

}  // namespace

void InitTraceMeters(bool enabled) {
    std::lock_guard<std::mutex> g(g_initLock);
    // A later call keeps the existing set and only applies the enabled flag.
    if (TraceMeterSet* m = g_meters.load()) {
        m->SetEnabled(enabled);
        return;
    }
    // Lives until the process ends: recording threads may still hold it.
    g_meters.store(new TraceMeterSet(enabled));
}

TraceMeterSet* GetTraceMeters() {
    return g_meters.load();
}

void EnableTraceMeters() {
    if (TraceMeterSet* m = g_meters.load()) m->SetEnabled(true);
    // The message is logged even when no set exists yet.
    OVLTraceMessage("Recording of trace meters has been enabled.");
}

void DisableTraceMeters() {
    if (TraceMeterSet* m = g_meters.load()) m->SetEnabled(false);
    OVLTraceMessage("Recording of trace meters has been disabled.");
}

bool TraceMetersEnabled() {
    TraceMeterSet* m = g_meters.load();
    return m != nullptr && m->Enabled();
}

void RecordTraceMeter(const char* description, const char* key, const char* sourcePath,
                      int32_t line, bool lineInKey) {
    if (TraceMeterSet* m = g_meters.load())
        m->Record(description, key, sourcePath, line, lineInKey);
}

void RecordTraceMeterF(const char* description, const char* sourcePath, int32_t line,
                       bool lineInKey, const char* format, ...) {
    TraceMeterSet* m = g_meters.load();
    // Checked before formatting so that disabled meters skip vsnprintf; Record checks again under
    // the lock.
    if (m == nullptr || !m->Enabled()) return;
    va_list args;
    va_start(args, format);
    std::string key = KeyText(format, args);
    va_end(args);
    m->Record(description, key.c_str(), sourcePath, line, lineInKey);
}

void RecordTraceMeterNumber(const char* description, int32_t number, const char* sourcePath,
                            int32_t line, bool lineInKey) {
    RecordTraceMeter(description, NumberText(number).c_str(), sourcePath, line, lineInKey);
}

bool CheckTraceMeterInterval(const char* description, const char* key, bool count,
                             const char* sourcePath, int32_t line) {
    TraceMeterSet* m = g_meters.load();
    // Without a set every check passes.
    return m == nullptr || m->CheckInterval(description, key, count, sourcePath, line);
}

bool CheckTraceMeterIntervalF(const char* description, bool count, const char* sourcePath,
                              int32_t line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string key = KeyText(format, args);
    va_end(args);
    return CheckTraceMeterInterval(description, key.c_str(), count, sourcePath, line);
}

bool CheckTraceMeterIntervalNumber(const char* description, int32_t number, bool count,
                                   const char* sourcePath, int32_t line) {
    if (!TraceMetersEnabled()) return true;
    return CheckTraceMeterInterval(description, NumberText(number).c_str(), count, sourcePath,
                                   line);
}

// Generates three entry points per set method: by key text, by printf-style key and by number. The
// last two build the key and call the first, which does nothing before InitTraceMeters.
#define PYX_TRACE_METER_VARIANTS(Name, Method)                                                  \
    void Name(const char* description, const char* key, const char* sourcePath, int32_t line) { \
        if (TraceMeterSet* m = g_meters.load()) m->Method(description, key, sourcePath, line);  \
    }                                                                                           \
    void Name##F(const char* description, const char* sourcePath, int32_t line,                 \
                 const char* format, ...) {                                                     \
        va_list args;                                                                           \
        va_start(args, format);                                                                 \
        std::string key = KeyText(format, args);                                                \
        va_end(args);                                                                           \
        Name(description, key.c_str(), sourcePath, line);                                       \
    }                                                                                           \
    void Name##Number(const char* description, int32_t number, const char* sourcePath,          \
                      int32_t line) {                                                           \
        Name(description, NumberText(number).c_str(), sourcePath, line);                        \
    }
PYX_TRACE_METER_VARIANTS(MarkTraceMeter, Mark)
PYX_TRACE_METER_VARIANTS(ClearTraceMeterMark, ClearMark)
#undef PYX_TRACE_METER_VARIANTS

void SetTraceMeterInterval(const char* description, const char* key, const char* sourcePath,
                           int32_t line, int64_t seconds) {
    if (TraceMeterSet* m = g_meters.load())
        m->SetInterval(description, key, sourcePath, line, seconds);
}

void SetTraceMeterIntervalF(const char* description, const char* sourcePath, int32_t line,
                            int64_t seconds, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string key = KeyText(format, args);
    va_end(args);
    SetTraceMeterInterval(description, key.c_str(), sourcePath, line, seconds);
}

void SetTraceMeterIntervalNumber(const char* description, int32_t number, const char* sourcePath,
                                 int32_t line, int64_t seconds) {
    SetTraceMeterInterval(description, NumberText(number).c_str(), sourcePath, line, seconds);
}

int32_t GetTraceMeterWindow(int index) {
    // An index outside 0-2 gives -1 without loading the set.
    if (index < 0 || index >= 3) return -1;
    TraceMeterSet* m = g_meters.load();
    return m ? m->GetWindow(index) : -1;
}

void SetTraceMeterWindow(int index, int32_t minutes) {
    if (TraceMeterSet* m = g_meters.load()) m->SetWindow(index, minutes);
}

std::vector<std::string> ListTraceMeterLines(const TraceMeterListOptions& options) {
    TraceMeterSet* m = g_meters.load();
    // Same error text that a disabled set gives.
    if (m == nullptr) return {"Error: Not a valid cmd for this process\n"};
    return m->List(options);
}
