// Console display of records: one line of text per record, and a status line
// when the record carries a status.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "logging/OVL.h"
#include "logging/OVLCatalog.h"
#include "logging/OVLLibrary.h"
#include "platform/Clock.h"

namespace {

std::string StatusLine(uint8_t type, uint32_t code) {
    if (type == OVL_STATUS_NONE) return {};
    int c = static_cast<int>(code);
    char line[512];
    switch (type) {
        case OVL_STATUS_API:
            std::snprintf(line, sizeof line, "  Last API Error [%d]: %s\n", c, std::strerror(c));
            break;
        case OVL_STATUS_ERRNO:
            std::snprintf(line, sizeof line, "  Last C Runtime Error [%d]: %s\n", c, std::strerror(c));
            break;
        case OVL_STATUS_HUX:
            std::snprintf(line, sizeof line, "  Last HUX Error [%d]: status code 0x%08X\n", c, code);
            break;
        case OVL_STATUS_QRT:
            std::snprintf(line, sizeof line, "  Last QRT Error [%d]: status code 0x%08X\n", c, code);
            break;
        case OVL_STATUS_YBN:
            std::snprintf(line, sizeof line, "  Last YBN Status [%d] SS7 status code = %d\n", c, c);
            break;
        default:
            std::snprintf(line, sizeof line, "  Last status code [%d]: %s\n", c, std::strerror(c));
            break;
    }
    return line;
}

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

    std::string line = TimePrefix(OVLGetU64(base + ovlrec::kTime - 4), localTime != 0);
    if (showProcess) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "%-*s Proc: %-6s", static_cast<int>(kOVLMaxNameChars),
                      parsed.computerName, parsed.processName);
        line += proc;
    }
    line += OVLRecordText(base, kAvailable);
    line += '\n';
    line += StatusLine(base[ovlrec::kStatusType - 4], OVLGetU32(base + ovlrec::kStatusCode - 4));

    std::lock_guard<std::recursive_mutex> lock(OVLLibrary::Instance().Lock());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}
