// ovlread: prints the records of binary log files as text lines, one line
// per record (time in UTC, process, computer, severity, text) and a status
// line when the record carries a status.
//
//   ovlread [-l] FILE...
//     -l  times in local time
//
// A torn last record (the writer died mid-write) ends that file quietly
// with a note on stderr. Exit status: 0, 1 for a file that cannot be read or
// holds a damaged record, 2 for a usage error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "logging/OVL.h"
#include "logging/OVLFormat.h"
#include "platform/Clock.h"

namespace {

bool g_localTime = false;

std::string TimeText(uint64_t fileTime) {
    if (!g_localTime) {
        char text[64];
        return OVLFormatFileTime(fileTime, text, sizeof text) > 0 ? text : "[Bad time value]";
    }
    time_t t = static_cast<time_t>(UnixSecondsFromFileTime(fileTime));
    tm parts{};
    if (fileTime == 0 || !localtime_r(&t, &parts)) return "[Bad time value]";
    char text[64];
    std::snprintf(text, sizeof text, "%d-%d-%d %d:%d:%d:%d", parts.tm_mon + 1, parts.tm_mday,
                  parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>((fileTime / 10000) % 1000));
    return text;
}

std::string Severity(uint32_t id) {
    char* text = nullptr;
    std::string s = OVLFormatSeverity(id, 0, &text) && text ? text : "?";
    std::free(text);
    return s;
}

void PrintRecord(const uint8_t* r) {
    OVLParsedRecord parsed;
    OVLParseRecord(r + 4, OVLGetU32(r) - 4, &parsed);
    const uint32_t id = OVLGetU32(r + ovlrec::kMessageId);
    const char* args[5] = {};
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
    std::free(formatted);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::printf("%s %s@%s %s: %s\n", TimeText(OVLGetU64(r + ovlrec::kTime)).c_str(),
                parsed.processName, parsed.computerName, Severity(id).c_str(), text.c_str());
    const uint8_t statusType = r[ovlrec::kStatusType];
    if (statusType != OVL_STATUS_NONE)
        OVLPrintStatusText(stdout, 0, statusType, OVLGetU32(r + ovlrec::kStatusCode));
}

// 0 when the file was read to its end (or to a torn last record), else 1.
int ReadFile(const char* path) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "ovlread: %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::vector<uint8_t> record(kOVLMaxRecord);
    uint64_t offset = 0;
    int result = 0;
    for (;;) {
        size_t got = std::fread(record.data(), 1, 4, f);
        if (got == 0) break;
        uint32_t length = got == 4 ? OVLGetU32(record.data()) : 0;
        if (got == 4 && length >= kOVLMinRecord && length <= kOVLMaxRecord)
            got += std::fread(record.data() + 4, 1, length - 4, f);
        if (got < 4 || got < length) {
            if (std::ferror(f)) {
                std::fprintf(stderr, "ovlread: %s: read error at offset %llu\n", path,
                             static_cast<unsigned long long>(offset));
                result = 1;
            } else {
                std::fprintf(stderr,
                             "ovlread: %s: torn last record at offset %llu (%zu bytes), stopped\n",
                             path, static_cast<unsigned long long>(offset), got);
            }
            break;
        }
        std::string why;
        if (!OVLCheckRecord(record.data(), got, &why) || !OVLValidateRecord(record.data())) {
            std::fprintf(stderr, "ovlread: %s: damaged record at offset %llu: %s\n", path,
                         static_cast<unsigned long long>(offset), why.c_str());
            result = 1;
            break;
        }
        PrintRecord(record.data());
        offset += length;
    }
    std::fclose(f);
    return result;
}

int Usage() {
    std::fprintf(stderr, "usage: ovlread [-l] FILE...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-l") == 0)
            g_localTime = true;
        else if (argv[i][0] == '-' && argv[i][1] != 0)
            return Usage();
        else
            files.push_back(argv[i]);
    }
    if (files.empty()) return Usage();
    // The library's own notes about bad records must not mix into the output.
    OVLSetDisplayOverride(0);
    int result = 0;
    for (const char* file : files) result |= ReadFile(file);
    std::fflush(stdout);
    return result;
}
