/*
 * Turns command-line text into typed argument values, declares a command's parameters and
 * switches, prints its usage, and keeps a process-wide registry of command descriptors. Each Arg
 * subclass parses its own text in SetValue, reporting failures through the Reader when one is
 * given. Array arguments note, for each value they take, where every linked sibling argument of
 * the same Command stood at that moment. Descriptors register during static initialisation; a name
 * prefix can hide a command or bind it to a service, and LookupCommand filters by name and
 * service. A process-wide flag records whether a command has run, which decides whether PrintUsage
 * prints the version.
 */
#include "runtime/Command.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "runtime/BuildVersion.h"
#include "runtime/Reader.h"

namespace {

// Constant-initialised, so registrations from any translation unit's static
// initialisation find it ready.
CommandDescriptorLink* g_registryHead = nullptr;
std::atomic<bool> g_commandExecuted{false};

// Usage lines wrap before going past this many characters, unless a line holds only one item.
constexpr size_t kUsageWidth = 78;

bool IsBlankChar(char c) {
    // An underscore counts as a blank, so "1_/_2_/_2020" parses like "1 / 2 / 2020".
    return c == ' ' || c == '\t' || c == '_';
}

}  // namespace

// ---- Arg --------------------------------------------------------------------

int Arg::Link() {
    // Once linked, this argument's position is recorded by its siblings each time they take an
    // array value.
    m_bLinked = true;
    return GetType();
}

int Arg::LinkedPosition(int valueIndex, const Arg* linked) const {
    // -2 when the other argument is missing or not linked; -1 when value valueIndex has no record
    // for it.
    if (linked == nullptr || !linked->IsLinked()) return -2;
    for (const LinkedValue& v : m_linkedValues)
        if (v.valueIndex == valueIndex && v.linked == linked) return v.position;
    return -1;
}

// Called after value k is stored: for each linked parameter and switch of the same owner, keeps
// that argument's LastValueIndex at this moment, for LinkedPosition to return later.
void Arg::RecordLinkedValues(int k) {
    // An argument never added through AddSwitch or AddParameter has no siblings to record.
    if (m_pOwner == nullptr) return;
    auto record = [&](const std::vector<Command::ArgNode>& nodes) {
        for (const Command::ArgNode& n : nodes) {
            if (n.arg == nullptr || !n.arg->IsLinked()) continue;
            m_linkedValues.push_back({k, n.arg, n.arg->LastValueIndex()});
        }
    };
    record(m_pOwner->Parameters());
    record(m_pOwner->Switches());
}

void Arg::Report(Reader* reader, const char* format, ...) {
    if (reader == nullptr) return;
    va_list args;
    va_start(args, format);
    reader->ReportErrorV(format, args);
    va_end(args);
}

bool ArgString::SetValue(const char* text, Reader* reader) {
    // Null text stores an empty string; a later value replaces an earlier one.
    m_value = text ? text : "";
    m_bSet = true;
    return true;
}

bool ArgStringArray::SetValue(const char* text, Reader* reader) {
    m_values.emplace_back(text ? text : "");
    m_bSet = true;
    // Recorded after the append, so the index is that of the value just added.
    RecordLinkedValues(LastValueIndex());
    return true;
}

bool ParseCommandNumber(const char* text, int32_t* value) {
    if (text == nullptr || *text == '\0') return false;
    // Decimal: signed, or an unsigned 32-bit value given whole (masks).
    errno = 0;
    char* end = nullptr;
    long long d = std::strtoll(text, &end, 10);
    // Decimal covers INT32_MIN to UINT32_MAX; values above INT32_MAX wrap through uint32_t, so
    // "4294967295" gives -1 and "3000000000" gives -1294967296.
    if (end != text && *end == '\0' && errno == 0 && d >= INT32_MIN && d <= UINT32_MAX) {
        *value = static_cast<int32_t>(static_cast<uint32_t>(d));
        return true;
    }
    // Hexadecimal, unsigned, optional 0x.
    const char* p = text;
    // strtoull would accept leading blanks and a sign, so they are refused here. Text that is
    // valid decimal never reaches this path: "10" is 10, while "1a" gives 26 and "0x10" gives 16.
    if (*p == '-' || *p == '+' || *p == ' ' || *p == '\t') return false;
    errno = 0;
    unsigned long long h = std::strtoull(p, &end, 16);
    if (end == p || *end != '\0' || errno != 0 || h > UINT32_MAX) return false;
    *value = static_cast<int32_t>(static_cast<uint32_t>(h));
    return true;
}

namespace {

bool CheckNumber(const char* text, Reader* reader, bool rangeCheck, int32_t minimum,
                 int32_t maximum, int32_t* value) {
    int32_t v = 0;
    if (!ParseCommandNumber(text, &v)) {
        if (reader) reader->ReportError("Invalid number: %s", text ? text : "");
        return false;
    }
    // The range applies to the signed result, so "0xFFFFFFFF" is checked as -1.
    if (rangeCheck && v < minimum) {
        if (reader) reader->ReportError("Value of %d too small. Minimum is %d.", v, minimum);
        return false;
    }
    if (rangeCheck && v > maximum) {
        if (reader) reader->ReportError("Value of %d too large. Maximum is %d.", v, maximum);
        return false;
    }
    *value = v;
    return true;
}

}  // namespace

bool ArgNumber::SetValue(const char* text, Reader* reader) {
    int32_t v = 0;
    // On failure the previous value and the set flag stay as they were.
    if (!CheckNumber(text, reader, m_bRangeCheck, m_lMinimum, m_lMaximum, &v)) return false;
    m_lValue = v;
    m_bSet = true;
    return true;
}

bool ArgNumberArray::SetValue(const char* text, Reader* reader) {
    int32_t v = 0;
    if (!CheckNumber(text, reader, m_bRangeCheck, m_lMinimum, m_lMaximum, &v)) return false;
    m_values.push_back(v);
    m_bSet = true;
    RecordLinkedValues(LastValueIndex());
    return true;
}

bool ArgBOOL::SetValue(const char* text, Reader* reader) {
    // A boolean takes no value text: any text is reported and refused.
    Report(reader, "Illegal to set a boolean argument. %s", text ? text : "");
    return false;
}

namespace {

// Reads decimal digits; false when there are none.
bool ReadNumber(const char*& p, int* out) {
    if (*p < '0' || *p > '9') return false;
    long v = 0;
    while (*p >= '0' && *p <= '9') {
        v = v * 10 + (*p - '0');
        // The 100000 limit stops the sum before it can overflow; a longer number fails.
        if (v > 100000) return false;
        ++p;
    }
    *out = static_cast<int>(v);
    return true;
}

void SkipBlanks(const char*& p) {
    while (IsBlankChar(*p)) ++p;
}

bool IsLeapYear(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int DaysInMonth(int y, int m) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Callers check m is 1 to 12 first; the table is indexed by m - 1.
    return m == 2 && IsLeapYear(y) ? 29 : days[m - 1];
}

}  // namespace

// Reads "month/day/year", then an optional "hour[:minute[:second]]" and an optional AM or PM, with
// blanks allowed between parts. The result is local time converted to seconds since 1970.
bool ParseCommandDateTime(const char* text, int64_t* secondsSince1970) {
    if (text == nullptr) return false;
    const char* p = text;
    int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
    SkipBlanks(p);
    if (!ReadNumber(p, &month)) return false;
    SkipBlanks(p);
    if (*p++ != '/') return false;
    SkipBlanks(p);
    if (!ReadNumber(p, &day)) return false;
    SkipBlanks(p);
    if (*p++ != '/') return false;
    SkipBlanks(p);
    if (!ReadNumber(p, &year)) return false;
    // Two-digit years: 0 to 39 mean 2000 to 2039, and 40 to 99 mean 1940 to 1999.
    if (year < 40)
        year += 2000;
    else if (year < 100)
        year += 1900;
    SkipBlanks(p);
    if (*p != '\0') {
        if (!ReadNumber(p, &hour)) return false;
        SkipBlanks(p);
        if (*p == ':') {
            ++p;
            SkipBlanks(p);
            if (!ReadNumber(p, &minute)) return false;
            SkipBlanks(p);
            if (*p == ':') {
                ++p;
                SkipBlanks(p);
                if (!ReadNumber(p, &second)) return false;
                SkipBlanks(p);
            }
        }
        if (*p == 'A' || *p == 'a' || *p == 'P' || *p == 'p') {
            bool pm = (*p == 'P' || *p == 'p');
            ++p;
            if (*p == 'm' || *p == 'M') ++p;
            // "12 AM" becomes hour 0 and "1 PM" becomes 13; "13 PM" stays 13 and passes the hour
            // check below.
            if (pm && hour < 12) hour += 12;
            if (!pm && hour == 12) hour = 0;
            SkipBlanks(p);
        }
        if (*p != '\0') return false;
    }
    // The calendar refuses what does not exist (February 29 of 2021).
    if (month < 1 || month > 12 || year < 1601 || year > 30827) return false;
    if (day < 1 || day > DaysInMonth(year, month)) return false;
    if (hour > 23 || minute > 59 || second > 59) return false;

    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // -1 leaves it to mktime to decide whether daylight saving applies to that local time.
    tm.tm_isdst = -1;
    errno = 0;
    time_t t = std::mktime(&tm);
    // -1 is also a real time, one second before 1970, so errno decides whether mktime failed.
    if (t == static_cast<time_t>(-1) && errno != 0) return false;
    constexpr int64_t kLast = 32535215999;  // 3000-12-31 23:59:59 UTC
    // Times before 1970 are refused here, so a date such as 1/1/50 parses but fails.
    if (static_cast<int64_t>(t) < 0 || static_cast<int64_t>(t) > kLast) return false;
    *secondsSince1970 = static_cast<int64_t>(t);
    return true;
}

bool ArgDateTime::SetValue(const char* text, Reader* reader) {
    int64_t v = 0;
    if (!ParseCommandDateTime(text, &v)) {
        Report(reader, "Invalid date/time: %s", text ? text : "");
        return false;
    }
    // On failure the old value stays and the set flag is untouched.
    m_value = v;
    m_bSet = true;
    return true;
}

// ---- Command ----------------------------------------------------------------

void Command::DeclareArguments() {
    // Both switches set the same m_help argument.
    AddSwitch(nullptr, "help", m_help);
    AddSwitch(nullptr, "?", m_help);
}

void Command::AddSwitch(const char* valueName, const char* switchText, Arg& arg) {
    std::string text = switchText ? switchText : "";
    // "help" becomes "/help", "-x" becomes "/x", "/y" stays "/y", and null or empty text becomes
    // "/".
    if (text.empty() || text[0] != '/') {
        if (!text.empty() && text[0] == '-') text.erase(0, 1);
        text.insert(text.begin(), '/');
    }
    m_switches.push_back({std::move(text), valueName ? valueName : "", &arg});
    // The owner link lets RecordLinkedValues find this argument's siblings.
    arg.SetOwner(this);
}

void Command::AddParameter(const char* name, Arg& arg) {
    m_parameters.push_back({"", name ? name : "", &arg});
    arg.SetOwner(this);
}

MonitorSession* Command::GetSession() const {
    return m_pReader ? m_pReader->Session() : nullptr;
}

void Command::ApplyErrorStop() {
    if (m_pReader) m_pReader->ApplyErrorStop();
}

void Command::FlushUsageLine(std::string* output) {
    if (output) {
        *output += m_usageLine;
        *output += "\n";
    } else {
        std::printf("%s\n", m_usageLine.c_str());
    }
}

void Command::AppendUsageItem(const std::string& item, std::string* output) {
    // A line wraps only once it holds an item, so an overlong single item
    // stays on the first line.
    if (m_usageLine.size() > m_usageIndent && m_usageLine.size() + 1 + item.size() > kUsageWidth) {
        FlushUsageLine(output);
        m_usageLine.assign(m_usageIndent, ' ');
    }
    m_usageLine += ' ';
    m_usageLine += item;
}

void Command::PrintUsage(std::string* output) {
    // The version goes to stdout even when output is a string, and only before any command has
    // run.
    if (!CommandWasExecuted()) std::printf("Version: %s\n", PyxBuildVersion());
    m_usageLine = "Usage: ";
    m_usageLine += GetName();
    m_usageIndent = m_usageLine.size();
    for (const ArgNode& n : m_parameters) {
        // Order: parameters, then required switches, then optional ones; anything not required is
        // bracketed.
        AppendUsageItem(n.arg->IsRequired() ? n.valueName : "[" + n.valueName + "]", output);
    }
    auto switchItem = [](const ArgNode& n) {
        std::string item = n.switchText;
        // Boolean switches take no value, so they show no value name.
        if (n.arg->GetType() != ARG_BOOL && !n.valueName.empty()) item += " " + n.valueName;
        return item;
    };
    for (const ArgNode& n : m_switches)
        if (n.arg->IsRequired()) AppendUsageItem(switchItem(n), output);
    for (const ArgNode& n : m_switches)
        if (!n.arg->IsRequired()) AppendUsageItem('[' + switchItem(n) + ']', output);
    FlushUsageLine(output);
    std::fflush(stdout);
    m_usageLine.clear();
}

// ---- Descriptors and the registry --------------------------------------------

CommandDescriptor::~CommandDescriptor() {
    // longName is freed only when registration replaced it with a copy; serviceName is only ever
    // set to a copy.
    if (ownsNames) delete[] longName;
    delete[] serviceName;
}

Command* CommandDescriptor::NewCommand() const {
    // Raw storage of objectSize bytes, which create constructs the command into; null when
    // allocation fails.
    void* memory = ::operator new(objectSize, std::nothrow);
    if (memory == nullptr) return nullptr;
    return create(memory);
}

void CommandDescriptor::DeleteCommand(Command* command) const {
    if (command) release(command);
}

char* NewStringCopy(const char* text) {
    // Null is copied as an empty string.
    if (text == nullptr) text = "";
    size_t n = std::strlen(text);
    char* copy = new char[n + 1];
    std::memcpy(copy, text, n + 1);
    return copy;
}

CommandDescriptorLink* CommandRegistryHead() {
    return g_registryHead;
}

void RegisterCommandDescriptor(CommandDescriptor* d) {
    // "-name" hides the command, "[*]name" admits any service, and "[svc]name" binds it to svc. A
    // "[" with no "]" keeps the whole text as the name.
    if (d == nullptr || d->longName == nullptr) return;
    const char* name = d->longName;
    if (name[0] == '-') {
        d->longName = NewStringCopy(name + 1);
        d->ownsNames = true;
        return;  // hidden: never linked
    }
    if (std::strncmp(name, "[*]", 3) == 0) {
        d->anyService = true;
        d->longName = NewStringCopy(name + 3);
        d->ownsNames = true;
    } else if (name[0] == '[') {
        const char* close = std::strchr(name, ']');
        if (close != nullptr) {
            std::string service(name + 1, close);
            d->serviceName = NewStringCopy(service.c_str());
            d->longName = NewStringCopy(close + 1);
            d->ownsNames = true;
        }
    }
    // Lives as long as the process; the registry is never changed afterwards.
    static_assert(std::is_trivially_destructible_v<CommandDescriptorLink>);
    // New links go at the head, so a later registration with the same name is found first.
    auto* link = new CommandDescriptorLink{d, g_registryHead};
    g_registryHead = link;
}

bool ServiceAdmits(const CommandDescriptor& d, const char* service) {
    // A named service is admitted by any-service descriptors or by an exact service match; with no
    // service, only unbound or any-service descriptors qualify.
    if (service != nullptr && *service != '\0')
        return d.anyService ||
               (d.serviceName != nullptr && std::strcmp(d.serviceName, service) == 0);
    return d.serviceName == nullptr || d.anyService;
}

const CommandDescriptor* LookupCommand(const char* name, const char* service) {
    if (name == nullptr) return nullptr;
    for (CommandDescriptorLink* l = g_registryHead; l != nullptr; l = l->next) {
        const CommandDescriptor& d = *l->descriptor;
        bool named = (d.longName && std::strcmp(d.longName, name) == 0) ||
                     (d.shortName && std::strcmp(d.shortName, name) == 0);
        if (named && ServiceAdmits(d, service)) return &d;
    }
    return nullptr;
}

bool IsKnownCommand(const char* name) {
    if (LookupCommand(name, nullptr) != nullptr) return true;
    // Commands outside the registry are then looked up through the Reader.
    return Reader::SafeValidExternalCommand(name, nullptr);
}

void EnableServiceEverywhere(const char* service) {
    if (service == nullptr) return;
    // Every descriptor bound to this service becomes any-service, so lookups with no service or
    // another service find it too.
    for (CommandDescriptorLink* l = g_registryHead; l != nullptr; l = l->next)
        if (l->descriptor->serviceName && std::strcmp(l->descriptor->serviceName, service) == 0)
            l->descriptor->anyService = true;
}

void SetCommandExecuted() {
    // Relaxed ordering: the flag publishes no other data.
    g_commandExecuted.store(true, std::memory_order_relaxed);
}
bool CommandWasExecuted() {
    return g_commandExecuted.load(std::memory_order_relaxed);
}
void ResetCommandExecutedForTest() {
    g_commandExecuted.store(false);
}
