// ovlmon: follows the event stream of a running process and prints every
// record as a text line, as ovlread prints log files.
//
//   ovlmon [-l] [-n] [-c COUNT] REGISTRY_BASE PROCESS
//   ovlmon [-l] [-n] [-c COUNT] -p PIPE
//     -l        times in local time
//     -n        do not announce this monitor to the process
//     -c COUNT  stop after COUNT records
//     -p PIPE   the pipe name itself (default: the one of REGISTRY_BASE and
//               PROCESS, "<base after its first '\'>\<process>OVLPipe")
//
// The monitor leaves when the process asks it to (a heavy load, or another
// monitor taking its place) and says so on stderr. Exit status: 0 after
// COUNT records or a request to leave, 1 when the pipe cannot be reached or
// the stream ends, 2 for a usage error.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hux/NamedPipeClient.h"
#include "hux/OVLServer.h"
#include "logging/OVL.h"
#include "platform/LastError.h"
#include "tools/OVLRecordText.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: ovlmon [-l] [-n] [-c COUNT] REGISTRY_BASE PROCESS\n"
                 "       ovlmon [-l] [-n] [-c COUNT] -p PIPE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    bool localTime = false, announce = true;
    long count = -1;
    std::string pipe;
    std::vector<std::string> names;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "-l") {
            localTime = true;
        } else if (a == "-n") {
            announce = false;
        } else if (a == "-c" && i + 1 < argc) {
            char* end = nullptr;
            count = std::strtol(argv[++i], &end, 10);
            if (!end || *end || count < 0) return Usage();
        } else if (a == "-p" && i + 1 < argc) {
            pipe = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return Usage();
        } else {
            names.push_back(a);
        }
    }
    if (pipe.empty()) {
        if (names.size() != 2) return Usage();
        pipe = OVLServerPipeName(names[0], names[1]);
    } else if (!names.empty()) {
        return Usage();
    }
    // The library's own notes must not mix into the output.
    OVLSetDisplayOverride(0);

    NamedPipeClient client(pipe.c_str(), ".", PIPE_OPEN_MODE_DUPLEX, 0);
    if (!client.Connect(true)) {
        std::fprintf(stderr, "ovlmon: cannot reach pipe %s (error %u)\n", pipe.c_str(),
                     PlatformGetLastError());
        return 1;
    }
    if (announce) {
        char host[256] = {};
        ::gethostname(host, sizeof host - 1);
        std::vector<uint8_t> m = OVLMonAnnouncement(static_cast<uint32_t>(::getpid()), host);
        if (!client.Write(m.data(), static_cast<uint32_t>(m.size()))) {
            std::fprintf(stderr, "ovlmon: pipe %s closed (error %u)\n", pipe.c_str(),
                         PlatformGetLastError());
            return 1;
        }
    }
    std::vector<uint8_t> record(4096);
    for (long seen = 0; count < 0 || seen < count;) {
        uint32_t got = 0;
        if (!client.Read(record.data(), static_cast<uint32_t>(record.size()), &got)) {
            if (PlatformGetLastError() == PIPE_ERROR_MORE_DATA) {
                std::fprintf(stderr, "ovlmon: oversize message of the stream skipped\n");
                continue;
            }
            std::fprintf(stderr, "ovlmon: the event stream of %s ended\n", pipe.c_str());
            return 1;
        }
        if (OVLIsDisconnectMarker(record.data(), got)) {
            std::fprintf(stderr, "ovlmon: the process asked this monitor to disconnect\n");
            return 0;
        }
        std::string why;
        if (!OVLCheckRecord(record.data(), got, &why)) {
            std::fprintf(stderr, "ovlmon: damaged record skipped: %s\n", why.c_str());
            continue;
        }
        OVLPrintRecordLine(stdout, record.data(), localTime);
        std::fflush(stdout);
        ++seen;
    }
    return 0;
}
