// Reads one station connection's frames as its bytes arrive: the 8-byte
// header, then the body it announces. Partial reads are kept until the rest
// comes, so one slow connection never holds up the others; each short read
// is logged. A length of 0 to 3 (no room for a message id) or above 1024
// ends the connection.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#include "telephony/phone/WispProtocol.h"

class WispFrameAssembler {
public:
    enum class Status {
        NeedMore,   // nothing more to read now
        Frame,      // a whole frame is in Body()
        Closed,     // the peer closed the connection
        Error,      // the receive failed
        Oversize,   // announced body above kWispMaxBody
        BadLength,  // announced body below kWispMinBody
    };
    // Like recv: bytes read, 0 when the peer closed, -1 with errno (EAGAIN
    // or EWOULDBLOCK: nothing to read yet).
    using Receive = std::function<ssize_t(uint8_t* buffer, size_t size)>;

    // Reads until a frame is whole, the stream has nothing more, or the
    // connection ends. index names the connection in the log lines.
    Status Read(const Receive& receive, int index);
    void Reset();

    // Valid after Frame, until the next Read.
    const uint8_t* Body() const { return m_body; }
    uint32_t BodyLength() const { return m_length; }
    uint32_t MessageId() const;
    // The header's second (reserved) word, as the oversize log line shows it.
    uint32_t HeaderWord2() const;

private:
    uint8_t m_header[kWispLengthSize] = {};
    uint8_t m_body[kWispMaxBody] = {};
    size_t m_have = 0;
    uint32_t m_length = 0;
    bool m_inBody = false;
};
