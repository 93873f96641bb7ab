// The dialer of IVR campaigns: dials as many customers as the pacing asks
// for and sends each answered one to the group's IVR route point through a
// media-routing target request, while the group's IVR ports last. Dispatch
// thread only.
#pragma once

#include "dialer/dialing/CAutoDialer.h"

class CIVRDialer : public CAutoDialer {
public:
    CIVRDialer(const CustomerDialerLinks& links, AutoDialerHooks hooks);

    void OnDialRequest(const DialRequest& request) override;
    void OnRecordAvailable(CPort* port) override;
    void OnTimer(CPort* port) override;
    void OnEndCallEvent(CCall* call, CPort* port) override;
    // Always false: the route point's answer carries the call on.
    bool TransferCustomer(CPort* port) override;
    void ReleaseAgentPort(CPort* /*port*/) override {}
    // Every call of the group; there is no limit or mode here.
    void CancelCalls(CSkillGroup* group);
    void CancelCalls(CSkillGroup* group, int32_t /*limit*/, int32_t /*mode*/) override {
        CancelCalls(group);
    }
};
