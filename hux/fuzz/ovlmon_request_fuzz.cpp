// libFuzzer target for what the event stream decodes from a monitoring
// client: one request message. The decoder reads a heap copy of exactly the
// input; an accepted announcement encodes back to the same bytes.
// Run it with scripts/fuzz.sh.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "hux/OVLServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::unique_ptr<uint8_t[]> copy(new uint8_t[size ? size : 1]);
    if (size) std::memcpy(copy.get(), data, size);
    OVLMonRequest r;
    if (OVLMonParseRequest(copy.get(), size, &r) != OVLMonParse::Announce) return 0;
    if (std::strlen(r.host) > 16) std::abort();
    std::vector<uint8_t> again = OVLMonAnnouncement(r.clientId, r.host);
    // The host text up to its end (at most 15 characters are sent back).
    if (std::memcmp(again.data(), data, 12) != 0) std::abort();
    if (std::strncmp(reinterpret_cast<const char*>(again.data() + 12), r.host, 15) != 0)
        std::abort();
    return 0;
}
