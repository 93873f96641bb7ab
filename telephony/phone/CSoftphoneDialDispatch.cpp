#include "telephony/phone/CSoftphoneDialDispatch.h"

#include "telephony/phone/CSoftphoneAdapter.h"
#include "telephony/phone/CSoftphoneServer.h"

void CSoftphoneDialDispatch::Hangup(int32_t tracePort, int32_t port) {
    if (CSoftphoneAdapter* adapter = CSoftphoneAdapter::Instance())
        adapter->Hangup(tracePort, port);
}

bool CSoftphoneDialDispatch::CancelChannel(int32_t tracePort, int32_t port, const char* text) {
    CSoftphoneAdapter* adapter = CSoftphoneAdapter::Instance();
    return adapter != nullptr && adapter->CancelDial(tracePort, port, text) != 0;
}

bool CSoftphoneDialDispatch::DialChannel(int32_t tracePort, int32_t port,
                                         const char* /*callingNumber*/, const char* phone,
                                         int32_t ringTimeoutSec, bool /*termToneDetect*/) {
    CSoftphoneAdapter* adapter = CSoftphoneAdapter::Instance();
    if (adapter == nullptr || phone == nullptr) return false;
    // The ring limit is the station's no-answer time-out; without one the
    // server's own stays.
    const uint32_t timeout = ringTimeoutSec > 0
                                 ? static_cast<uint32_t>(ringTimeoutSec)
                                 : static_cast<uint32_t>(m_pServer->GetLong(SPL_NO_ANSWER));
    // The dialing logic knows the call by the answer of its dial request
    // (1), as with SIP: the station's events for it carry that, from the
    // first one, which may come before the dial returns.
    adapter->StampRequestsWith(kDialedCallSequence);
    return adapter->Dial(tracePort, port, phone, timeout) != 0;
}

bool CSoftphoneDialDispatch::Transfer(int32_t tracePort, int32_t port, const char* target) {
    CSoftphoneAdapter* adapter = CSoftphoneAdapter::Instance();
    return adapter != nullptr && adapter->Transfer(tracePort, port, target);
}
