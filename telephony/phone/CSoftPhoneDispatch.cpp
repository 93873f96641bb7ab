/*
 * Runs the thread that every station client works on and sends each message it receives to the
 * channel map: internal messages and station frames by their data, the tick to every channel, and
 * timer expiries to one port.
 */
#include "telephony/phone/CSoftPhoneDispatch.h"

#include "logging/OVL.h"
#include "telephony/phone/CSoftphoneChannelMap.h"
#include "telephony/phone/SoftphoneMessages.h"

CSoftPhoneDispatch::CSoftPhoneDispatch(CSoftphoneChannelMap* channels)
    : CThread("CSoftPhoneDispatch", true), m_pChannels(channels) {}

CSoftPhoneDispatch::~CSoftPhoneDispatch() {
    // A running thread is stopped first, so it does not keep handling messages while this object
    // is destroyed.
    if (IsRunning()) Stop();
}

// Messages 170 and 190 are posted only by the back-end itself, at their full size.
void CSoftPhoneDispatch::OnMessage(int32_t id, void* data, int32_t /*param1*/, int32_t param2) {
    switch (id) {
        case SPDISP_MSG_INTERNAL:
            // Messages that carry no data are ignored.
            if (data != nullptr)
                m_pChannels->RouteInternal(*static_cast<const SoftphoneInternalMsg*>(data));
            break;
        case SPDISP_MSG_FRAME:
            if (data != nullptr)
                m_pChannels->RouteFrame(*static_cast<const SoftphoneFrameMsg*>(data));
            break;
        case kThreadMsgTick:
            m_pChannels->TickAll();
            break;
        case kThreadMsgTimer:
            // The timer's parameter is the port index.
            m_pChannels->TimerExpired(param2);
            break;
        default:
            OVLTraceMessage("(SoftPhD)\tUnknown message received: [%d], file: [%s].", id,
                            "softphonedispatch");
            break;
    }
}
