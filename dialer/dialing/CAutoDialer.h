// What the two dialers that take ports on their own (predictive and IVR)
// share on top of the customer-dialer base: asking the customer manager for
// a record for a new port, handing records back, and the route-point target
// request of an answered customer. Dispatch thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "dialer/dialing/CCustomerDialerBase.h"

// What the predictive and IVR dialers need besides the base's links.
struct AutoDialerHooks {
    // An object's address to the dispatch thread: a port (2000) or a call
    // instance (2010, 2040).
    std::function<void(int32_t id, void* object)> post;
    // "CancelDialingCalls"; 1 when empty.
    std::function<int32_t()> cancelDialingCalls;
    // The calls handed to agents, looked up by CTI call id; may be null.
    IDesktopMonitor* monitor = nullptr;
    // Helpers the links point to, kept alive as long as the dialer.
    std::vector<std::shared_ptr<void>> owned;
};

class CAutoDialer : public CCustomerDialerBase {
public:
    CAutoDialer(const CustomerDialerLinks& links, AutoDialerHooks hooks);

    // The record goes back to the customer manager for dialing (2040).
    void ResetRecord(CPort* port) override;
    // "CancelDialingCalls" as it is now; 1 without the hook.
    int32_t CancelDialingCalls() const;

protected:
    // Takes up to count ports of the owner for the group and asks a record
    // for each; the number that could not be taken.
    int32_t TakePorts(const DialRequest& request, int32_t owner);
    // Checks of a record that arrived for a port of ours; true when the
    // port goes on to dial (RECORD_CANCEL and missing records handled).
    bool AcceptRecord(CPort* port, int32_t owner);
    // The record is done (2010): the call instance leaves the port.
    void CloseRecord(CPort* port);
    // The target request for a route point with the campaign's call
    // variables; with no extension or no call record the customer waits out
    // the answered-customer bound instead of staying put for ever.
    // ivrTexts: the IVR dialer's wording of the log lines; setStatus: the
    // call's status becomes the mode letter and "I".
    void RequestRoutePoint(CPort* port, const char* extension, bool ivrTexts, bool setStatus);
    static void CountCancel(CSkillGroup* group);
    static bool IsMachine(int32_t result);
    static int32_t ResultOf(const CPort* port);
    // Timer expiries both dialers share: the begin-call that never came (its
    // log line), and the route point's target that never came (the request
    // is cancelled; a live customer was abandoned).
    void TraceBeginCallNeverCame(CPort* port);
    void TargetNeverCame(CPort* port);

    AutoDialerHooks m_hooks;
};
