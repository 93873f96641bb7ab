// libFuzzer target of the link's receive path: the input is the byte stream
// of a VQR connection. Frames are cut from it as the link does, and each one
// is decoded by every message class of its type, then rendered and, when
// valid, encoded again.
//
// Build and run (clang only): scripts/fuzz.sh 600 mediarouting_frame_fuzz
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "mediarouting/MR_Messages.h"
#include "mediarouting/TransportProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t offset = 0;
    auto readExact = [&](uint8_t* p, uint32_t n) {
        if (size - offset < n) return false;
        if (n) std::memcpy(p, data + offset, n);
        offset += n;
        return true;
    };
    std::vector<uint8_t> buffer(1024);
    for (int frames = 0; frames < 64; ++frames) {
        uint32_t type = 0, length = 0;
        if (MRReadFrame(readExact, buffer, type, length) != MRFrameResult::kOk) break;
        // A copy of exactly the frame, so any read past it is caught.
        std::vector<uint8_t> frame(buffer.begin(), buffer.begin() + length);
        for (const MRClassDesc* d : MRCatalogue()) {
            if (d->type != type) continue;
            auto msg = MRCreateMessage(d->className);
            std::string errors, text;
            const bool ok = msg->Decode(frame.data(), static_cast<uint32_t>(frame.size()), errors);
            msg->ToString(text);
            if (ok) {
                std::vector<uint8_t> out(8 + msg->GetMessageLength());
                msg->Encode(out.data(), static_cast<uint32_t>(out.size()), errors);
            }
        }
    }
    return 0;
}
