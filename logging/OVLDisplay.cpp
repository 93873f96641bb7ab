// Console display of records: one line of text per record, and a status line
// when the record carries a status. Texts come from the product's message
// table; a record whose text cannot be made shows the failure instead.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "logging/OVL.h"
#include "logging/OVLFormat.h"
#include "logging/OVLLibrary.h"
#include "platform/Clock.h"

namespace {

std::string TimePrefix(uint64_t fileTime, bool localTime) {
    if (fileTime == 0) return "[Bad time value] ";
    time_t t = static_cast<time_t>(UnixSecondsFromFileTime(fileTime));
    tm parts{};
    if (!(localTime ? localtime_r(&t, &parts) : gmtime_r(&t, &parts))) return "[Bad time value] ";
    char text[16];
    std::snprintf(text, sizeof text, "%.2d:%.2d:%.2d ", parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

}  // namespace

void OVLDisplayEvent(const void* recordFromVersion, int showProcess, int localTime) {
    if (!recordFromVersion) return;
    // Records handed here are whole records of this process.
    constexpr size_t kAvailable = kOVLMaxRecord - 4;
    const uint8_t* base = static_cast<const uint8_t*>(recordFromVersion);
    OVLParsedRecord parsed;
    if (!OVLParseRecord(base, kAvailable, &parsed)) return;

    const uint32_t id = OVLGetU32(base + ovlrec::kMessageId - 4);
    const uint8_t statusType = base[ovlrec::kStatusType - 4];
    const uint32_t statusCode = OVLGetU32(base + ovlrec::kStatusCode - 4);

    // One record's lines stay together on the console.
    std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
    std::string text;
    if (!OVLDisplayMessageText(id, parsed.args, parsed.argCount, &text)) {
        std::fflush(stdout);
        return;  // the failure is printed (a missing table only once)
    }
    std::string line = TimePrefix(OVLGetU64(base + ovlrec::kTime - 4), localTime != 0);
    if (showProcess) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "%-*s Proc: %-6s", static_cast<int>(kOVLMaxNameChars),
                      parsed.computerName, parsed.processName);
        line += proc;
    }
    line += text;
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    if (statusType != OVL_STATUS_NONE) OVLPrintStatusText(nullptr, 0, statusType, statusCode);
    std::fflush(stdout);
}
