// A byte stream from the call-control server through the frame parser and
// the message decoder, frame after frame, as the socket reader drives them.
#include <cstddef>
#include <cstdint>

#include "telephony/phone/WispProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        WispFrame frame;
        size_t used = 0;
        if (ParseWispFrame(data + at, size - at, frame, used) != WispFrameStatus::Ok) break;
        WispMessage msg;
        if (DecodeWispMessage(frame, msg) == WispDecodeStatus::Ok) {
            WispToneName(msg.tone);
            WispCallStateName(msg.callState);
        }
        at += used;
    }
    return 0;
}
