// Operator capture options through the allow-list: whatever is accepted, the
// tool gets only our output file and never an option outside the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "telephony/sip/CPacketCapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string options(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> argv;
    std::string error;
    if (!BuildCaptureArgv("/usr/bin/tcpdump", options, "udp port 5060", "/cap/DialerCapture", argv,
                          error))
        return 0;
    int outputs = 0;
    for (size_t i = 0; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (a == "-w") ++outputs;
        if (a == "-z" || a == "-r" || a == "-F" || a == "-G" || a == "-E") std::abort();
    }
    if (outputs != 1 || argv[argv.size() - 2] != "/cap/DialerCapture") std::abort();
    return 0;
}
