// The store of a dialer instance of a test's own (dialer-store.reg under
// another name): an instance number whose campaign-manager ports are free,
// a media-routing listener on a free port and no packet capture, so tests
// run side by side, and beside the demo, without meeting each other.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/peers/CampaignManagerSim.h"

namespace dialertest {

// A TCP port no listener holds now, from the system's own choice.
inline int FreeTcpPort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    int port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0) close(fd);
    return port;
}

struct DialerTestStore {
    std::string instance;
    int32_t instanceNumber = CMSimFreeInstanceNumber();
    int mrPort = FreeTcpPort();

    explicit DialerTestStore(std::string name) : instance(std::move(name)) {}

    // The seed text for reg::RegImportText.
    std::string Text() const {
        std::ifstream in(std::string(PYX_SOURCE_DIR) + "/dialer/tests/data/dialer-store.reg");
        std::stringstream text;
        text << in.rdbuf();
        std::string seed = text.str();
        for (size_t at; (at = seed.find("\\inst1\\")) != std::string::npos;)
            seed.replace(at, 7, "\\" + instance + "\\");
        char number[16];
        std::snprintf(number, sizeof number, "%08x", instanceNumber);
        seed.replace(seed.find("\"InstanceNumber\"=dword:00000001"), 31,
                     std::string("\"InstanceNumber\"=dword:") + number);
        std::snprintf(number, sizeof number, "%08x", mrPort);
        seed.replace(seed.find("\"MRPort\"=dword:00009c40"), 23,
                     std::string("\"MRPort\"=dword:") + number);
        // No packet capture: a dialer that a test ends hard would leave it running.
        seed += "[Software\\Quorvex Systems, Inc.\\PYX\\" + instance +
                "\\Dialer]\n\"CaptureEnabled\"=dword:00000000\n";
        return seed;
    }
};

}  // namespace dialertest
