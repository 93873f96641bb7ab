// What the four customer dialers share: placing the customer call over SIP
// with the skill group's call-progress settings, following it through the
// CTI events of its port, the telephony outcome, the answering-machine
// treatment, and sending a live customer to a routing target named by media
// routing. The subclasses decide what transferring the customer means and
// how the call ends. Dispatch thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "dialer/dialing/CDialClassBase.h"

class CCallManager;
class CCTIAdapter;
class CDialerDistributorBase;
class CPortManager;
class CStatisticFeed;
class CThread;
class CThreadTimer;
class Element_ECCValue;
class ISipDispatch;
class ISipUATelephonyServer;

// Media routing as the customer dialers ask it for a target.
class ITargetService {
public:
    virtual ~ITargetService() = default;
    virtual bool IsConnected() const = 0;
    // 1 when the request went out.
    virtual int32_t RequestTargetFromService(const char* service, const char* phone, int32_t port,
                                             int32_t parameter,
                                             const Element_ECCValue* variables) = 0;
    virtual void ReleaseTask(int32_t port) = 0;
    virtual void CancelReservation(int32_t port) = 0;
};

class CMRManager;

// The process's media-routing manager as the target service.
class CMRTargetService : public ITargetService {
public:
    explicit CMRTargetService(CMRManager* manager) : m_pManager(manager) {}
    bool IsConnected() const override;
    int32_t RequestTargetFromService(const char* service, const char* phone, int32_t port,
                                     int32_t parameter, const Element_ECCValue* variables) override;
    void ReleaseTask(int32_t port) override;
    void CancelReservation(int32_t port) override;

private:
    CMRManager* m_pManager;
};

// The desktop monitor's hand-over of a customer call delivered at an agent.
class ICallHandOver {
public:
    virtual ~ICallHandOver() = default;
    // The monitor takes the instance on success.
    virtual bool AddCallInstance(CCallInstance* instance, const char* calledDevice) = 0;
};

// The collaborators of a customer dialer; every one is required.
struct CustomerDialerLinks {
    CThreadTimer* timer = nullptr;
    CThread* timerOwner = nullptr;  // the dispatch thread: gets the expiries
    CPortManager* portManager = nullptr;
    CStatisticFeed* feed = nullptr;
    ICallHandOver* desktopMonitor = nullptr;
    CCallManager* callManager = nullptr;
    CCTIAdapter* ctiAdapter = nullptr;
    CDialerDistributorBase* parent = nullptr;
    ISipUATelephonyServer* telephonyServer = nullptr;
    ISipDispatch* sipDispatch = nullptr;
    ITargetService* targets = nullptr;
    // "EnableLowEnergyCallReporting"; off when empty.
    std::function<int32_t()> lowEnergyCallReporting;
};

// Port states a customer port passes through besides the shared ones.
namespace CustomerState {
inline constexpr int32_t ANSWER_TRANSFER = 130;
inline constexpr int32_t ABANDON_TRANSFER = 270;
inline constexpr int32_t GET_TARGET = 280;
}  // namespace CustomerState

class CCustomerDialerBase : public CCustomerDialerClass {
public:
    explicit CCustomerDialerBase(const CustomerDialerLinks& links);

    void OnCTIEvent(CCall* call, CPort* port) override;
    void OnTelephonyEvent(CPort* port, int32_t connectionState) override;
    void ClearPort(CPort* port) override;
    void Dial(CPort* port) override { DialCustomer(port); }
    // The bounded waits of an answered customer (TRANSFER, ABANDON_TRANSFER,
    // GET_TARGET); subclasses handle their own states first and pass the
    // rest on.
    void OnTimer(CPort* port) override;
    void HandleTargetAcquired(const MREventRecord& event, CPort* port) override;
    void HandleTargetAcquisitionFailed(const MREventRecord& event, CPort* port) override;

    void DialCustomer(CPort* port);
    virtual void OnBeginCallEvent(CCall* call, CPort* port);
    virtual bool OnCallDeliveredEvent(CCall* call, CPort* port);
    virtual void OnControlFailure(CCall* call, CPort* port);
    virtual void OnCallFailedEvent(CCall* call, CPort* port);
    virtual void ResetRecord(CPort* /*port*/) {}
    virtual bool TransferCustomer(CPort* port) = 0;
    virtual void ReleaseAgentPort(CPort* port) = 0;
    virtual bool RequestTarget(const char* target, CPort* port, const Element_ECCValue* variables,
                               int32_t parameter);
    virtual void OnCallDataUpdateEvent(CCall* call, CPort* port);

    // Decides between the transfer and the answering-machine treatment.
    void HandleAnsweringMachine(CPort* port);
    // The CTI call ids the dialers give calls not yet known to the CTI
    // server: negative, below any id the server hands out, never -1.
    int32_t NextProvisionalCallID();
    static bool IsProvisionalCallID(int32_t id) { return id <= kFirstProvisionalCallID; }

protected:
    static constexpr int32_t kFirstProvisionalCallID = -2;

    // Files the call at the agent's device that the agent leg's CTI events
    // are matched against (by the target device), under a provisional id;
    // the port takes the id when it has none. Done before the transfer
    // leaves: the gateway and the CTI server may report the agent's leg
    // before the dispatch thread goes on. Returns the id.
    int32_t FileTransferCall(CPort* port, const std::string& target, const std::string& phone);
    // The transfer never left: takes the filed call out again.
    void UnfileTransferCall(CPort* port, int32_t id);

    // A one-shot timer for the port on the dispatch thread; its id goes
    // into m_TimerID.
    void StartPortTimer(CPort* port, uint32_t seconds);
    void KillPortTimer(CPort* port);
    // The bounded wait of an answered customer left in TRANSFER,
    // ABANDON_TRANSFER or GET_TARGET with no request out; OnTimer ends it.
    void ArmAnsweredWait(CPort* port);
    void SendToIVRRoutePoint(CPort* port);
    // The seven campaign call variables from the port's call record; the
    // caller frees the chain with FreeCallVariables.
    Element_ECCValue* BuildCallVariables(CCall* call);
    static void FreeCallVariables(Element_ECCValue* head);
    static void CountAttempt(CSkillGroup* group);
    static void CountAbandon(CSkillGroup* group);
    void SetResult(CPort* port, int32_t result);
    // The port's customer record, or null.
    static CCustomer* RecordOf(const CPort* port);
    // Dispositions of the call results sent to the CTI server.
    static constexpr uint16_t kDispAbandoned = 2;
    static constexpr uint16_t kDispNetworkMachine = 14;
    static constexpr uint16_t kDispNoDialTone = 22;
    static constexpr uint16_t kDispCancelled = 26;
    static constexpr uint16_t kDispTransferFailed = 33;
    // Timer expiries, what every dialer's OnTimer shares. A customer call
    // whose begin-call never came: a live customer was abandoned, any other
    // had no dial tone; the result goes to the CTI server.
    void BeginCallNeverCame(CPort* port);
    // The log line of a state with nothing of its own to do on expiry.
    void TraceTimerBeforeTransfer(CPort* port, const char* prefix = "");
    // The port times out and its call ends; prefix and end shape the line.
    void EndByTimer(CPort* port, const char* prefix = "", const char* end = ".");

    CDialerDistributorBase* m_pParent;
    ICallHandOver* m_pDesktopMonitor;
    CCallManager* m_pCallManager;
    CCTIAdapter* m_pCTIAdapter;
    CPortManager* m_pPortManager;
    CThreadTimer* m_pTimer;
    CThread* m_pTimerOwner;
    CStatisticFeed* m_pRTFeed;
    ISipUATelephonyServer* m_pTelephonyServer;
    ISipDispatch* m_pSipDispatch;
    ITargetService* m_pTargets;
    std::function<int32_t()> m_lowEnergyCallReporting;
    char m_szClassTag[10] = "(CDB)";
    uint16_t m_traceClass = 0x4C;

private:
    int32_t m_nNextProvisionalCallID = kFirstProvisionalCallID;
};
