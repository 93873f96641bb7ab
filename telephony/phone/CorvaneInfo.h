// One call-control server as a station client knows it. The socket reader
// watches the record's socket and reports frames and closures under its
// port index and server key.
#pragma once

#include <cstdint>

struct CORVANE_INFO {
    int socket = 0;  // 0 when none, -1 after a failed connect
    int32_t portIndex = 0;
    int32_t serverKey = 0;
    uint8_t connectPending = 0;
    int32_t connectAttempts = 0;
    uint32_t address = 0;  // IPv4, network order
    uint16_t port = 0;
};
