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
#include "tools/OVLRecordText.h"

namespace {

bool g_localTime = false;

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
        OVLPrintRecordLine(stdout, record.data(), g_localTime);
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
