// libFuzzer target of the message decoders, one class at a time: the first
// input byte picks the class of the catalogue, the second whether the frame's
// type word is forced to that class's type (so most inputs get past the
// header), the rest is the frame. A decoded message is validated, rendered,
// dumped as text, compared with a second decode and, when valid, encoded
// again and checked to decode to an equal message.
//
// Build and run (clang only): scripts/fuzz.sh 600 mediarouting_message_fuzz
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mediarouting/MRWire.h"
#include "mediarouting/MR_Messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 70000) return 0;
    const auto& catalogue = MRCatalogue();
    const MRClassDesc& d = *catalogue[data[0] % catalogue.size()];
    std::vector<uint8_t> frame(data + 2, data + size);
    if ((data[1] & 1) && frame.size() >= 8) mrwire::PutU32(frame.data() + 4, d.type);

    auto msg = MRCreateMessage(d.className);
    std::string errors, text;
    const bool ok = msg->Decode(frame.data(), static_cast<uint32_t>(frame.size()), errors);
    msg->Validate(errors);
    msg->ToString(text);
    msg->SetDumpLevel(1);
    msg->Dump(text, true);
    if (!ok) return 0;

    auto again = MRCreateMessage(d.className);
    again->Decode(frame.data(), static_cast<uint32_t>(frame.size()), errors);
    if (!(*msg == *again)) abort();
    std::vector<uint8_t> out(8 + msg->GetMessageLength());
    if (!msg->Encode(out.data(), static_cast<uint32_t>(out.size()), errors)) abort();
    // What decoded and validated encodes to a frame that decodes to the same
    // message (floating fields may come back in another order).
    auto back = MRCreateMessage(d.className);
    if (!back->Decode(out.data(), static_cast<uint32_t>(out.size()), errors) || !(*back == *msg)) abort();
    return 0;
}
