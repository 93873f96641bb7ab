// A station connection's bytes through the socket reader's framing, handed
// over in pieces of the sizes the input's first bytes choose, and every
// whole frame through the message decoder, as the dispatch thread gets it.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "telephony/phone/SoftphoneMessages.h"
#include "telephony/phone/WispFrameAssembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const uint8_t* pieces = data;  // four piece sizes, used in turn
    data += 4;
    size -= 4;
    size_t at = 0;
    int turn = 0;
    bool pause = false;
    auto receive = [&](uint8_t* p, size_t n) -> ssize_t {
        if (pause) {
            pause = false;
            errno = EAGAIN;
            return -1;
        }
        if (at >= size) return 0;
        size_t k = pieces[turn++ % 4] + 1;
        if (k > n) k = n;
        if (k > size - at) k = size - at;
        std::memcpy(p, data + at, k);
        at += k;
        pause = (turn % 3) == 0;
        return static_cast<ssize_t>(k);
    };
    WispFrameAssembler reader;
    for (int rounds = 0; rounds < 100000; ++rounds) {
        const WispFrameAssembler::Status s = reader.Read(receive, 0);
        if (s == WispFrameAssembler::Status::NeedMore) continue;
        if (s != WispFrameAssembler::Status::Frame) break;
        SoftphoneFrameMsg msg;
        msg.messageId = reader.MessageId();
        msg.bodyLength = reader.BodyLength();
        std::memcpy(msg.body, reader.Body(), msg.bodyLength);
        WispMessage m;
        if (DecodeWispMessage(FrameOf(msg), m) == WispDecodeStatus::Ok) {
            WispToneName(m.tone);
            WispCallStateName(m.callState);
        }
    }
    return 0;
}
