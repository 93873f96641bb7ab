// What the softphone dispatch thread receives besides its tick and timer
// expiries: internal messages for one channel's station client (from the
// adapter, the channels, the call-rate manager and the socket reader) and
// station frames as the socket reader read them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "telephony/phone/WispProtocol.h"

// Message ids of the softphone dispatch thread.
enum SoftphoneDispatchMsg : int32_t {
    SPDISP_MSG_INTERNAL = 170,
    SPDISP_MSG_FRAME = 190,
};

// Types of an internal message.
enum SoftphoneInternalType : int32_t {
    SP_INTERNAL_REGISTER = 1,    // register with the primary call-control server
    SP_INTERNAL_DIAL = 2,        // phone and trace port
    SP_INTERNAL_HANGUP = 3,      // the dialer core's hang-up
    SP_INTERNAL_TRANSFER = 4,    // phone
    SP_INTERNAL_DROP = 5,        // the back-end's own hang-up
    SP_INTERNAL_DUMP_STATE = 6,  // every channel logs its state
    SP_INTERNAL_CLOSED = 7,      // a station connection closed; server key
    SP_INTERNAL_RESET = 8,       // reset the channel
};

// The station client sees at most this many characters of a phone number.
inline constexpr size_t kSoftphoneInternalPhoneMax = 23;
inline constexpr size_t kSoftphoneInternalSize = 1512;

// Message 170. Only the first fields carry anything; the message keeps its
// full size for whoever counts on it.
struct SoftphoneInternalMsg {
    int32_t portIndex = 0;
    int32_t serverKey = 0;  // type 7
    int32_t type = 0;
    char phone[kSoftphoneInternalPhoneMax + 1] = {};  // types 2 and 4
    int32_t tracePort = 0;                            // type 2
    uint8_t unused[kSoftphoneInternalSize - 40] = {};
};
static_assert(sizeof(SoftphoneInternalMsg) == kSoftphoneInternalSize);

// Message 190: one whole frame body, message id first. bodyLength is what
// was received, so the client's decoder never reads the zero fill as data.
struct SoftphoneFrameMsg {
    int32_t portIndex = 0;
    int32_t serverKey = 0;
    uint32_t messageId = 0;
    uint32_t bodyLength = 0;
    uint8_t body[kWispMaxBody] = {};
};
static_assert(sizeof(SoftphoneFrameMsg) == 16 + kWispMaxBody);

// The frame inside a message 190, ready for DecodeWispMessage.
inline WispFrame FrameOf(const SoftphoneFrameMsg& m) {
    WispFrame f;
    f.messageId = m.messageId;
    f.body = m.body;
    f.bodyLength = m.bodyLength <= kWispMaxBody ? m.bodyLength : kWispMaxBody;
    return f;
}

// Where the back-end's threads post to the softphone dispatch thread.
class ISoftphonePoster {
public:
    virtual ~ISoftphonePoster() = default;
    // False when there is no thread to post to (the message is dropped).
    virtual bool Post(int32_t id, const void* data, int32_t length) = 0;
};
