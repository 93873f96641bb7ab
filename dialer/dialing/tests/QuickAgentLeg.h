// The real SIP call manager on a fake connection, for transfers whose agent
// leg the CTI server reports at once: the test's SIP side feeds the agent's
// delivered and established events from inside its Transfer, before the
// dialing code goes on. What the manager fires is kept, as the dispatch
// thread's queue would keep it, and handed to the dialer afterwards.
#pragma once

#include <string>
#include <vector>

#include "cticlient/tests/CTIClientTestSupport.h"

namespace dialtest {

struct QuickAgentLeg {
    // The CTI server's view of the agent at `device` taking the customer
    // (from `phone`) on call `callId`: delivered, then established.
    void Answer(const char* device, const char* phone, uint32_t callId) {
        rig.Feed(ctitest::Event(CallDeliveredEventMSG::kType, callId, device)
                     .S16(CTIElem::LocalConnectionState, 2)
                     .Str(CTIElem::CallingDeviceID, phone)
                     .Str(CTIElem::AlertingDeviceID, device));
        rig.Feed(ctitest::Event(CallEstablishedEventMSG::kType, callId, device)
                     .S16(CTIElem::LocalConnectionState, 3)
                     .Str(CTIElem::CallingDeviceID, phone)
                     .Str(CTIElem::CalledDeviceID, device)
                     .Str(CTIElem::AnsweringDeviceID, device));
    }
    // The records fired so far, in order; later calls return only new ones.
    std::vector<CCall> Posted() {
        std::vector<CCall> out(rig.recorder.records.begin() + static_cast<long>(taken),
                               rig.recorder.records.end());
        taken = rig.recorder.records.size();
        return out;
    }
    CCallManager* Manager() { return rig.calls.get(); }

    ctitest::Rig<CCallMgrSIP> rig;
    size_t taken = 0;
};

}  // namespace dialtest
