/*
 * Turns one checked binary event record into one printed text line. OVLPrintRecordLine parses the
 * record after its leading length word and formats the message text by its id. When no text exists
 * for the id, it falls back to the id and the record's arguments. It then prints the time,
 * process@computer, severity and text, using the two helpers for the time and severity. A status
 * line follows when the record carries a status.
 */
#include "tools/OVLRecordText.h"

#include <cstdlib>
#include <ctime>
#include <string>

#include "logging/OVL.h"
#include "logging/OVLFormat.h"
#include "platform/Clock.h"

namespace {

// For UTC the library formatter is used; for local time the last field is (fileTime / 10000) %
// 1000, so 123456789 gives 345.
std::string TimeText(uint64_t fileTime, bool localTime) {
    if (!localTime) {
        char text[64];
        return OVLFormatFileTime(fileTime, text, sizeof text) > 0 ? text : "[Bad time value]";
    }
    time_t t = static_cast<time_t>(UnixSecondsFromFileTime(fileTime));
    tm parts{};
    // A zero time and a failed local conversion both print the bad-time marker.
    if (fileTime == 0 || !localtime_r(&t, &parts)) return "[Bad time value]";
    char text[64];
    std::snprintf(text, sizeof text, "%d-%d-%d %d:%d:%d:%d", parts.tm_mon + 1, parts.tm_mday,
                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>((fileTime / 10000) % 1000));
    return text;
}

std::string Severity(uint32_t id) {
    char* text = nullptr;
    // The formatter's buffer is freed whatever the outcome; no text gives "?".
    std::string s = OVLFormatSeverity(id, 0, &text) && text ? text : "?";
    std::free(text);
    return s;
}

}  // namespace

void OVLPrintRecordLine(FILE* out, const uint8_t* r, bool localTime) {
    OVLParsedRecord parsed;
    // The length word counts its own 4 bytes, so parsing starts past it with 4 fewer bytes.
    OVLParseRecord(r + 4, OVLGetU32(r) - 4, &parsed);
    const uint32_t id = OVLGetU32(r + ovlrec::kMessageId);
    const char* args[5] = {};
    // Only the first five arguments reach the formatter; the fallback below lists every parsed
    // argument.
    for (int i = 0; i < parsed.argCount && i < 5; ++i) args[i] = parsed.args[i];

    std::string text;
    char* formatted = nullptr;
    if (OVLFormatMessageText(id, 0, args, &formatted) && formatted) {
        text = formatted;
    } else {
        // An id this build has no text for still shows what it carried.
        char head[32];
        std::snprintf(head, sizeof head, "[id 0x%08X]", id);
        text = head;
        for (int i = 0; i < parsed.argCount; ++i)
            text += std::string(i ? " | " : " ") + parsed.args[i];
    }
    // The buffer is freed on both paths; trailing CR and LF are then cut so each record stays one
    // line.
    std::free(formatted);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::fprintf(out, "%s %s@%s %s: %s\n",
                 TimeText(OVLGetU64(r + ovlrec::kTime), localTime).c_str(), parsed.processName,
                 parsed.computerName, Severity(id).c_str(), text.c_str());
    // The status line is printed only when the record's status type is not OVL_STATUS_NONE.
    const uint8_t statusType = r[ovlrec::kStatusType];
    if (statusType != OVL_STATUS_NONE)
        OVLPrintStatusText(out, 0, statusType, OVLGetU32(r + ovlrec::kStatusCode));
}
