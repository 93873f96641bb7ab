/*
 * Implements the incremental reader declared in the header. Read alternates between filling the
 * 8-byte header and filling the body that header announces, and it keeps m_have across calls so a
 * read that stops on EAGAIN resumes where it left off. The header is checked with CheckWispHeader
 * before any body byte is read. A refused length resets the state and returns its own status so
 * the caller can drop the connection. Body and BodyLength stay valid after Frame until the next
 * Read.
 */
#include "telephony/phone/WispFrameAssembler.h"

#include <cerrno>

#include "logging/OVL.h"

namespace {

// Little-endian decode of four bytes that does not depend on host byte order.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// Returns to waiting for a fresh header. Read calls it after a refused length so no partial header
// or body survives into later reads.
void WispFrameAssembler::Reset() {
    m_have = 0;
    m_length = 0;
    m_inBody = false;
}

uint32_t WispFrameAssembler::MessageId() const {
    // The id is the body's first word. With m_length below kWispMinBody, as before any frame, 0 is
    // returned rather than reading bytes that were never received.
    return m_length >= kWispMinBody ? Le32(m_body) : 0;
}

uint32_t WispFrameAssembler::HeaderWord2() const {
    // Bytes 4-7 of the last header read. Read logs it before Reset, and Reset leaves m_header
    // untouched anyway.
    return Le32(m_header + 4);
}

WispFrameAssembler::Status WispFrameAssembler::Read(const Receive& receive, int index) {
    for (;;) {
        uint8_t* into = m_inBody ? m_body + m_have : m_header + m_have;
        // Both the destination and the remaining count depend on the phase. For example, with 3
        // header bytes already held, want is 8 - 3 = 5; in the body phase with 10 of 40 held, want
        // is 30.
        const size_t want = (m_inBody ? m_length : kWispLengthSize) - m_have;
        const ssize_t n = receive(into, want);
        if (n < 0) {
            // A signal interrupted the receive, so it is retried without losing any state.
            if (errno == EINTR) continue;
            // Nothing more is available now. The partial bytes stay in m_header or m_body, and the
            // next Read continues from m_have.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::NeedMore;
            return Status::Error;
        }
        if (n == 0) return Status::Closed;
        m_have += static_cast<size_t>(n);
        if (static_cast<size_t>(n) < want)
            OVLTraceMessage(m_inBody ? "(SockReader)\tReading Body for index: [%d], BytesToRead: "
                                       "[%d], BytesRead: [%d]."
                                     : "(SockReader)\tReading Header for index: [%d], "
                                       "BytesToRead: [%d], BytesRead: [%d].",
                            index, static_cast<int>(want), static_cast<int>(n));
        if (m_inBody) {
            if (m_have < m_length) continue;
            // Clearing m_have and m_inBody readies the next header, while m_length keeps this
            // body's length for BodyLength and MessageId.
            m_have = 0;
            m_inBody = false;
            return Status::Frame;
        }
        if (m_have < kWispLengthSize) continue;
        uint32_t length = 0;
        const WispFrameStatus s = CheckWispHeader(m_header, length);
        if (s == WispFrameStatus::Oversize) {
            OVLTraceMessage(
                "(SockReader)\tInsufficient buffer space for reading message type: %d, "
                "Length: %d",
                static_cast<int>(HeaderWord2()), static_cast<int>(length));
            // Resetting before returning means a Read after a refused length starts again at a
            // header instead of inside a stale body.
            Reset();
            return Status::Oversize;
        }
        if (s != WispFrameStatus::Ok) {
            // Such a body cannot even hold its message id.
            OVLTraceMessage(
                "(SockReader)\tFrame length too short for a message id for index: "
                "[%d], Length: [%u]; closing the connection.",
                index, static_cast<unsigned>(length));
            Reset();
            return Status::BadLength;
        }
        // Switches to the body phase. For example, a header announcing 12 makes the following
        // receives ask for up to 12 bytes into m_body.
        m_length = length;
        m_have = 0;
        m_inBody = true;
    }
}
