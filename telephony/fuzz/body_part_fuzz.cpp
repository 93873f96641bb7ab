// A gateway response's multipart body through the first-part finder and, when
// that part is SDP, the answer editor: the input is split at the first NUL
// into the Content-Type value and the body.
#include <cstddef>
#include <cstdint>
#include <string>

#include "telephony/sip/CSipPort.h"
#include "telephony/sip/SdpEdit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t nul = in.find('\0');
    if (nul == std::string::npos) return 0;
    std::string type, content;
    if (!SipFirstBodyPart(in.substr(0, nul), in.substr(nul + 1), type, content)) return 0;
    if (type != "application/sdp") return 0;
    SdpText t;
    if (t.Parse(content)) t.FirstCodecName(0);
    MakeOfferAnswer(content, "10.0.0.1", 7000, true);
    MakeOfferAnswer(content, "10.0.0.1", 0, false);
    return 0;
}
