// Station configuration text through the server-list scanner, and the same
// bytes as a TFTP datagram through the packet decoder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "telephony/phone/CCfgReader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DecodeTftpPacket(data, size);
    // No DNS from a fuzz run: every host name fails to resolve.
    auto noDns = [](const char*, uint32_t&, uint32_t& error) {
        error = 11001;
        return false;
    };
    auto list =
        ParseCorvaneServers(std::string_view(reinterpret_cast<const char*>(data), size), noDns);
    if (list.size() > kMaxCorvaneServers) __builtin_trap();
    return 0;
}
