// perfread: prints the live performance counters of a running instance.
//
//   perfread -l                 the instances that publish counters now
//   perfread INSTANCE [ID...]   "ID VALUE" per counter, in id order (only
//                               the ids given, when there are any)
//
// Exit status: 0 when every counter asked for was printed, 1 when the
// instance has no counters or a given id was never written, 2 for a usage
// error.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/PerfCounters.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: perfread -l\n"
                 "       perfread INSTANCE [ID...]\n");
    return 2;
}

bool ParseId(const char* text, int32_t* id) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > kPerfMaxCounterId) return false;
    *id = static_cast<int32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    if (std::strcmp(argv[1], "-l") == 0) {
        if (argc != 2) return Usage();
        for (const std::string& name : PerfCounterBlock::ListInstances())
            std::printf("%s\n", name.c_str());
        return 0;
    }
    std::vector<int32_t> ids;
    for (int i = 2; i < argc; ++i) {
        int32_t id = 0;
        if (!ParseId(argv[i], &id)) {
            std::fprintf(stderr, "perfread: invalid counter id: %s\n", argv[i]);
            return 2;
        }
        ids.push_back(id);
    }
    int err = 0;
    std::unique_ptr<PerfCounterBlock> block = PerfCounterBlock::Open(argv[1], &err);
    if (!block) {
        std::fprintf(stderr, "perfread: no counters for instance %s: %s\n", argv[1],
                     std::strerror(err));
        return 1;
    }
    int status = 0;
    if (ids.empty()) {
        for (int32_t id = 0; id <= kPerfMaxCounterId; ++id) {
            int32_t v = 0;
            if (block->Get(id, &v)) std::printf("%d %d\n", id, v);
        }
        return status;
    }
    for (int32_t id : ids) {
        int32_t v = 0;
        if (block->Get(id, &v)) {
            std::printf("%d %d\n", id, v);
        } else {
            std::fprintf(stderr, "perfread: counter %d not set\n", id);
            status = 1;
        }
    }
    return status;
}
