// What every agent reservation shares: the media-routing request for an
// agent, the agent's state and desk settings over CTI, the call to the
// agent's phone that holds the agent on the port, and the end of it all.
// Every way out goes through OnEndCallEvent, which frees the port and hands
// its record back exactly once. Dispatch thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "dialer/dialing/CDialClassBase.h"
#include "logging/OVLPlatformMessages.h"

class CCallManager;
class CCTIAdapter;
class CCustomer;
class CDialerDistributor;
class CMRManager;
class CPortManager;
class CStatisticFeed;
class ISipDispatch;

// Messages a reservation posts to the dispatch thread.
inline constexpr int32_t RESV_MSG_GET_RECORD = 2000;
inline constexpr int32_t RESV_MSG_RESET_RECORD = 2040;

// The collaborators of a reservation; the links and hooks a test replaces.
struct ReservationServices {
    CMRManager* mr = nullptr;
    CPortManager* ports = nullptr;
    CDialerDistributor* parent = nullptr;
    CCallManager* callManager = nullptr;
    CCTIAdapter* cti = nullptr;
    CStatisticFeed* feed = nullptr;
    ISipDispatch* sip = nullptr;
    // The port's one-shot timer: the id (0 when none was set), and its end.
    std::function<uint32_t(int32_t port, uint32_t ms)> setTimer;
    std::function<void(uint32_t timerId)> killTimer;
    // An object's address to the dispatch thread (2000, 2010, 2040).
    std::function<void(int32_t id, void* object)> post;
    // An event report to the campaign manager with up to three texts.
    std::function<void(uint32_t eventId, const char* a, const char* b, const char* c)> report;
    // The dispatch thread's dialer state (5 and up: stopping).
    std::function<int32_t()> dialerState;
};

class CReservationBase : public CReservationClass {
public:
    // A missing link is a fatal assertion, as for any dial class.
    CReservationBase(ReservationServices services, const char* tag);
    ~CReservationBase() override = default;

    // CReservationClass
    void OnTelephonyEvent(CPort* port, int32_t connectionState) override;
    void Dial(CPort* port) override;
    void OnTimer(CPort* port) override;
    void OnMREvent(const MREventRecord& event, CPort* port) override;
    void OnQueryAgentState(CCall* call, CPort* port) override;
    void OnAgentDeskSettings(CCall* call, CPort* port) override;
    void OnRecordAvailable(CPort* port) override;
    void ReleaseAgent(CPort* port, bool force) override;

    // The steps.
    using CReservationClass::ReserveAgent;  // the request form, beside the one-group step
    CPort* ReserveAgent(CSkillGroup* group);
    bool SendMRRequest(const char* selector, CPort* port, int32_t skillGroupId);
    void OnAgentNamed(const MREventRecord& event, CPort* port);
    virtual void HandleReservationFailed(const MREventRecord& event, CPort* port);
    void OnReservationTimedOut(const MREventRecord& event, CPort* port);
    bool MakeCall(CPort* port);
    virtual void OnBeginCall(CCall* call, CPort* port);
    virtual void OnCallDelivered(CCall* call, CPort* port);
    virtual void OnCallEstablished(CCall* call, CPort* port);
    virtual void OnCallHeld(CCall* call, CPort* port);
    virtual void OnCallFailed(CCall* call, CPort* port);
    void ReservePreviewPorts(const ReserveRequest& request);
    void RequestRecord(CPort* port);
    void ResetRecord(CCallInstance* instance);
    void ReleaseCallInstance(CPort* port);

    // Timer steps: each cancels the one before.
    void StartTimer(CPort* port, uint32_t seconds);
    void CancelTimer(CPort* port);

    const char* Tag() const { return m_Tag; }

protected:
    // The CTI events of the reservation call; 25 goes to OnDesktopAnswer.
    void DispatchCTIEvent(CCall* call, CPort* port);
    virtual void OnDesktopAnswer(CCall* /*call*/, CPort* /*port*/) {}
    // The end shared by the preview kinds. keepCall: the call record stays
    // with the call instance (handed to the desktop monitor).
    void EndPreviewPort(CPort* port, bool clearByPort, bool previewPairing);
    // The three answers that keep or free the agent, shared by both previews.
    void SkipRecord(CCall* call, CPort* port, int32_t result);
    void RejectRecord(CPort* port, int32_t result);
    // Stores the connection call id and the agent on the port's record.
    void StampRecord(CPort* port);
    // Asks the SIP side to hang the port up unless it is on hook.
    void HangupPort(CPort* port);
    // Distributor helpers.
    bool CheckState(CPort* port, int32_t expected);
    void UpdateCallData(CPort* port);
    // The owner of the port's work started in the preview modes.
    bool IsPreviewOwner(int32_t owner) const;
    void Report(uint32_t eventId, const char* a, const char* b = nullptr, const char* c = nullptr);
    // The preview dialer paired with this reservation (preview only).
    virtual CCustomerDialerClass* PreviewPartner() { return nullptr; }

    ReservationServices m_s;
    char m_Tag[10] = {};
};
