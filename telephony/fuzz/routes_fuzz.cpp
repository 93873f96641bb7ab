// Lines of the static route file through the line parser, and each parsed
// pattern matched against the address field as a dialled number.
#include <cstddef>
#include <cstdint>
#include <string>

#include "telephony/sip/CStaticRouteManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= in.size()) {
        size_t end = in.find('\n', start);
        if (end == std::string::npos) end = in.size();
        StaticRouteFields f;
        if (ParseStaticRouteLine(in.substr(start, end - start), f) == RouteLine::Ok) {
            MatchRoutePattern(f.pattern.c_str(), f.address.c_str());
            MatchRoutePattern(f.pattern.c_str(), f.description.c_str());
            IsDottedIPv4(f.address.c_str());
        }
        start = end + 1;
    }
    return 0;
}
