// SDP from the gateway (UPDATE offers) through the answer editor: the input
// is split at the first NUL into the peer's offer and our local SDP.
#include <cstddef>
#include <cstdint>
#include <string>

#include "telephony/sip/SdpEdit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t nul = in.find('\0');
    std::string offer = in.substr(0, nul);
    std::string local = nul == std::string::npos ? std::string("v=0\r\nm=audio 0 RTP/AVP 0\r\n") : in.substr(nul + 1);
    std::string answer = MakeEarlyUpdateAnswer(offer, local);
    SdpText t;
    if (t.Parse(answer)) {
        t.MediumPort(0);
        t.ToString();
    }
    return 0;
}
