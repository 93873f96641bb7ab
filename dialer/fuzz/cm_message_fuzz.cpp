// One campaign-manager payload as a peer may send it: the table check, then
// every decoder. A payload the check accepts must decode, and what we encode
// from the decoded message must decode to the same message.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dialer/cmlink/CMMessages.h"

namespace {

// Runs a round trip on a fixed-layout message. Input the decoder rejects is dropped; otherwise the
// message is re-encoded, that encoding must decode, and re-encoding the second decode must give
// identical bytes, or abort() reports the input.
template <class T>
void Fixed(const uint8_t* p, size_t n) {
    T m;
    if (CMDecodeMessage(p, n, &m) != CMStatus::Ok) return;
    auto bytes = CMEncodeMessage(m);
    T again;
    if (CMDecodeMessage(bytes.data(), bytes.size(), &again) != CMStatus::Ok) abort();
    // Doubles may be NaN, which never compares equal: compare the bytes.
    if (CMEncodeMessage(again) != bytes) abort();
}

// Runs the same round trip for list messages, whose decoder and encoder are passed in; the encoder
// reports its own status through its second argument.
template <class T, class Dec, class Enc>
void List(const uint8_t* p, size_t n, Dec decode, Enc encode) {
    T m;
    CMStatus s = decode(p, n, &m);
    // Aborts when the table check accepts the payload but the decoder returns any other status. A
    // rejection by the check may go with any decoder status.
    if (s != CMCheckMessage(p, n) && CMCheckMessage(p, n) == CMStatus::Ok) abort();
    if (s != CMStatus::Ok) return;
    CMStatus es = CMStatus::Ok;
    auto bytes = encode(m, &es);
    // Encoding a message that has just decoded must not fail.
    if (es != CMStatus::Ok) abort();
    T again;
    if (decode(bytes.data(), bytes.size(), &again) != CMStatus::Ok) abort();
    if (encode(again, &es) != bytes) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Oversized inputs are skipped, so only payloads a peer could send are tried.
    if (size > CM_MAX_PAYLOAD) return 0;
    // An exact-size copy, so a read past the payload is caught.
    std::unique_ptr<uint8_t[]> p(new uint8_t[size ? size : 1]);
    // An empty input still gets a one-byte buffer, but nothing is copied, so every call below sees
    // size 0.
    if (size) memcpy(p.get(), data, size);
    const uint8_t* b = p.get();

    // The check runs on every payload, including types that no case below decodes.
    CMCheckMessage(b, size);
    // Dispatches on the type the payload announces; several word-only types share one layout.
    switch (CMMessageTypeOf(b, size)) {
        case CM_MSG_DIALER_CONFIG:
            Fixed<CMDialerConfig>(b, size);
            break;
        case CM_MSG_CALLBACK_CONFIG:
            Fixed<CMPersonalCallbackConfig>(b, size);
            break;
        case CM_MSG_RECORDS_READY_ANSWER:
            Fixed<CMRecordsReadyAnswer>(b, size);
            break;
        case CM_MSG_RELEASE_SKILL_GROUP:
        case CM_MSG_ACTIVE_DIALERS:
        case CM_MSG_AGENTS_QUERY:
        case CM_MSG_DELETE_SKILL_GROUPS:
        case CM_MSG_ACTIVATION:
        case CM_MSG_CONGESTION:
        case CM_MSG_PORT_WATERMARK:
            Fixed<CMWordMessage>(b, size);
            break;
        case CM_MSG_REGISTRATION:
            Fixed<CMRegistration>(b, size);
            break;
        case CM_MSG_RECORD_REQUEST:
            Fixed<CMRecordRequest>(b, size);
            break;
        case CM_MSG_CUSTOMER_RESULT:
            Fixed<CMCustomerResult>(b, size);
            break;
        case CM_MSG_CALLBACK_RESULT:
            Fixed<CMCallbackResult>(b, size);
            break;
        case CM_MSG_DIALER_STATUS:
            Fixed<CMDialerStatus>(b, size);
            break;
        case CM_MSG_EVENT_REPORT:
            Fixed<CMEventReport>(b, size);
            break;
        case CM_MSG_PORT_MAP:
            List<CMPortMap>(b, size, CMDecodePortMap, CMEncodePortMap);
            break;
        case CM_MSG_CUSTOMER_RECORDS:
            List<CMCustomerRecords>(b, size, CMDecodeCustomerRecords, CMEncodeCustomerRecords);
            break;
        case CM_MSG_SKILL_GROUPS:
            List<CMSkillGroups>(b, size, CMDecodeSkillGroups, CMEncodeSkillGroups);
            break;
        case CM_MSG_CALLBACK_RECORDS:
            List<CMCallbackRecords>(b, size, CMDecodeCallbackRecords, CMEncodeCallbackRecords);
            break;
        // Unknown types get only the check above.
        default:
            break;
    }
    return 0;
}
