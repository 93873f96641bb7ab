// Points the store and the runtime directory at a fresh temporary directory,
// once per test process, before the transport's global state exists.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace hux::test {

inline const std::string& HuxTestDir() {
    static const std::string dir = [] {
        char tmpl[] = "/tmp/hux-test-XXXXXX";
        std::string d = mkdtemp(tmpl);
        setenv("PYX_RUNTIME_DIR", d.c_str(), 1);
        setenv("PYX_REGISTRY", (d + "/registry.db").c_str(), 1);
        return d;
    }();
    return dir;
}

// A connected loopback TCP pair; the caller owns both descriptors.
struct LoopbackPair {
    int client = -1;
    int server = -1;
};

inline LoopbackPair MakeLoopbackPair() {
    LoopbackPair p;
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(l, 1) == 0 &&
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        p.client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(p.client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            p.server = accept(l, nullptr, nullptr);
    }
    close(l);
    return p;
}

}  // namespace hux::test
