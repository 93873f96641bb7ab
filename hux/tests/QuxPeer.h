// A second process for the same-machine link tests: this test program run
// again with PYX_HUX_PEER set, which plays one role and reports progress as
// single characters on its standard output.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

struct QuxPeer {
    pid_t pid = -1;
    int out = -1;  // read end of the peer's standard output

    // role words separated by spaces, e.g. "write 1234 5000 8 100".
    static std::unique_ptr<QuxPeer> Spawn(const std::string& role);
    // Next progress character, or 0 when none comes within timeoutMs.
    char Next(int timeoutMs = 5000);
    void Kill(int sig);
    // Exit status as waitpid gives it.
    int Wait();
    QuxPeer() = default;
    QuxPeer(const QuxPeer&) = delete;
    QuxPeer& operator=(const QuxPeer&) = delete;
    ~QuxPeer();
};

// A port for this test process, distinct from other test processes running
// at the same time.
unsigned short QuxTestPort(int index);
