// One dialer line: one station of the port map. Who owns it, what it is
// doing, the call it carries, the agent or customer it is paired with, and
// the timing that feeds the half-hour port statistics. Dispatch thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "cticlient/CTIClientServices.h"

class CCustomer;
class CSkillGroup;
class CThreadTimer;
class CPort;
class CPortGroupStats;

// Owner codes and task states (PortTables.def).
namespace PortOwner {
inline constexpr int32_t NONE = 1000;
inline constexpr int32_t RESERVE_PREDICTIVE = 1010;
inline constexpr int32_t RESERVE_PREVIEW = 1020;
inline constexpr int32_t RESERVE_CALLBACK = 1025;
inline constexpr int32_t DIALER_PREDICTIVE = 1030;
inline constexpr int32_t DIALER_PREVIEW = 1040;
inline constexpr int32_t DIALER_CALLBACK = 1045;
inline constexpr int32_t DIALER_IVR = 1050;
inline constexpr int32_t RESERVE_PREVIEW_D = 1060;
inline constexpr int32_t DIALER_PREVIEW_DIRECT = 1070;
}  // namespace PortOwner

namespace PortState {
inline constexpr int32_t IDLE = 10;
inline constexpr int32_t TIMEOUT = 15;
inline constexpr int32_t PORT_DEVICE_ATTRIB = 20;
inline constexpr int32_t RECORD_CANCEL = 50;
inline constexpr int32_t GET_RECORD = 60;
inline constexpr int32_t DIAL_CUSTOMER = 70;
inline constexpr int32_t DIAL_SKILL_GROUP = 80;
inline constexpr int32_t GET_AGENT = 100;
inline constexpr int32_t TRANSFER = 110;
inline constexpr int32_t ANSWER_TRANSFER = 130;
inline constexpr int32_t ANSWER_CALL = 140;
inline constexpr int32_t WAIT_FOR_BEGIN = 150;
inline constexpr int32_t AGENT_AVAILABLE = 160;
inline constexpr int32_t AGENT_RESERVE = 170;
inline constexpr int32_t HELD_CALL = 180;
inline constexpr int32_t FIND_AGENT = 190;
inline constexpr int32_t QUERY_AGENT_STATE = 200;
inline constexpr int32_t QUERY_CALLBACK_AGENT_STATE = 210;
inline constexpr int32_t PORT_SEND_QUERY_DEVICE_REQ = 240;
inline constexpr int32_t PORT_WAIT_FOR_QUERY_DEVICE = 250;
inline constexpr int32_t PORT_WAIT_FOR_AGENT_DESKSETTING = 260;
}  // namespace PortState

// Usage marks of the statistics.
inline constexpr uint32_t kUsageInitial = 240;
inline constexpr uint32_t kUsageReserved = 100;
inline constexpr uint32_t kUsageCustomer = 70;
inline constexpr uint32_t kUsageIdle = 10;

const char* PortOwnerName(int32_t owner);  // "UNKNOWN" for other codes
const char* PortStateName(int32_t state);  // "State not found" for other codes
bool IsAgentPortOwner(int32_t owner);

// Links a port's work to its customer record.
struct CCallInstance {
    CCall* m_pCall = nullptr;
    CSkillGroup* m_pSkillGroup = nullptr;
    CCustomer* m_pCustomer = nullptr;
    CPort* m_pPort = nullptr;
    // Desktop-monitor and dialing-mode bookkeeping.
    int64_t m_HandOverTime = 0;
    int64_t m_TalkStartTime = 0;
    int64_t m_TransferTime = 0;
    int64_t m_ClearedTime = 0;
    // Written by the SIP side when its INVITE leaves.
    std::atomic<uint32_t> m_DialStartTick{0};
    uint8_t m_bConnected = 0;
    uint8_t m_bTransferred = 0;
    uint8_t m_bCleared = 0;
    uint8_t m_bCounted = 0;
    uint8_t m_bDirectPreview = 0;

    CCallInstance() = default;
    // Under the customer lifetime lock: a SIP thread may be reading it.
    ~CCallInstance();
    CCallInstance(const CCallInstance&) = delete;
    CCallInstance& operator=(const CCallInstance&) = delete;
    void ReleaseCall() {
        delete m_pCall;
        m_pCall = nullptr;
    }
};

// A port's call instance. The dispatch thread sets and clears it while the
// SIP threads reach the call's record through it, holding the customer
// lifetime lock shared (CCustomer.h): an atomic that reads like the plain
// pointer, and lets go of an instance only with that lock held exclusively,
// so no SIP thread still writes into the record once the port has let go.
class CCallInstanceRef {
public:
    CCallInstanceRef() = default;
    CCallInstanceRef(const CCallInstanceRef& other) : m_p(other.get()) {}
    CCallInstanceRef& operator=(const CCallInstanceRef& other) { return *this = other.get(); }
    // Dispatch thread only. Never with the customer lifetime lock held.
    CCallInstanceRef& operator=(CCallInstance* instance);
    CCallInstance* get() const { return m_p.load(std::memory_order_acquire); }
    operator CCallInstance*() const { return get(); }
    CCallInstance* operator->() const { return get(); }

private:
    std::atomic<CCallInstance*> m_p{nullptr};
};

// What a port needs of its surroundings: the free-port count decides when
// all ports are busy. The port tells its pool when it turns free (owner NONE
// and IDLE) or busy, and when it is blocked, so the pool keeps both without
// walking every port.
class IFreePortCounter {
public:
    virtual ~IFreePortCounter() = default;
    virtual int32_t CountFreePorts() = 0;
    virtual bool AnyPortFree() { return CountFreePorts() > 0; }
    virtual void OnPortFreeChanged(bool /*free*/) {}
    virtual void OnPortBlocked(CPort& /*port*/) {}
};

class CPort {
public:
    // A null timer service is fatal. stats and freePorts may be null (no
    // accounting of the all-busy time then).
    CPort(CThreadTimer* timer, CPortGroupStats* stats, IFreePortCounter* freePorts);
    ~CPort();
    CPort(const CPort&) = delete;
    CPort& operator=(const CPort&) = delete;

    CCall* AsCall() { return &m_Call; }

    void SetState(int32_t state);
    int32_t GetState() const { return m_State; }
    void Reset();
    // True at once when no call is up; otherwise the adapter's answer.
    bool Hangup();
    int32_t GetHangupAge() const;
    void SetHungUp(bool flag);
    void SetCTIEnd(bool flag) { m_bCTIEnd = flag ? 1 : 0; }
    void SetOwner(int32_t owner);
    // The telephony side reported the port blocked.
    void Block();
    void SetPairedPort(CPort* port) { m_pPairedPort = port; }
    void SetPhone(std::string_view text);
    void SetAgentLabel(std::string_view text);
    void SetStationName(std::string_view text);
    // Counts station-name changes in the process: lookups by station keep an
    // index and rebuild it when this moves.
    static uint32_t StationChanges();
    void SetTransferTarget(std::string_view text);
    void SetScriptSelector(std::string_view text);
    void SetModeLetter(const char* text);
    void SetTypeLetter(const char* text);

    CCall* GetCall() const;
    CCustomer* GetCustomerRecord() const { return m_pCallInstance->m_pCustomer; }
    void SetCall(CCall* call);
    void SetCallID(int32_t id);
    void SetCustomerRecord(CCustomer* record);
    void CopyCall(const CCall& call) { m_Call = call; }

    uint32_t GetCustomerCallTime();
    uint32_t GetReservationCallTime();
    void RaiseAlarm();
    void UnblockPort();
    int32_t GetWaitAge() const { return 0; }

    const char* GetOwnerName() const { return PortOwnerName(m_Owner); }
    const char* GetStateName() const { return PortStateName(m_State); }
    bool IsAgentPort() const { return IsAgentPortOwner(m_Owner); }

    CCall m_Call;
    int32_t m_PortID = 0;
    char m_Station[20] = {};
    char m_TransferTarget[20] = {};
    int32_t m_Owner = PortOwner::NONE;
    CCallInstanceRef m_pCallInstance;
    CPort* m_pPairedPort = nullptr;
    uint8_t m_bHungUp = 1;
    uint8_t m_bCTIEnd = 1;
    int32_t m_State = 0;
    uint32_t m_AllocationSeq = 0xFFFFFFFFu;
    int32_t m_RequestID = -1;
    int32_t m_TelephonyConnection = 0;
    CSkillGroup* m_pSkillGroup = nullptr;
    int64_t m_AllocationTime = 0;
    int32_t m_TimerID = -1;
    CThreadTimer* m_pTimer = nullptr;
    char m_Phone[24] = {};
    char m_AgentLabel[24] = {};
    char m_ModeLetter[2] = {'N', 0};
    char m_TypeLetter[2] = {'N', 0};
    uint8_t m_bBlocked = 0;  // set through Block(), so the pool sees it
    uint8_t m_bAlarmRaised = 0;
    uint8_t m_bRecheckPending = 0;
    int64_t m_StateTime = 0;
    int32_t m_CallID = -1;
    int32_t m_AgentID = 0;
    char m_ScriptSelector[260] = {};
    int64_t m_HangupRequestTime = 0;
    uint8_t m_bDisabled = 0;
    uint8_t m_bCallActive = 0;
    uint8_t m_bRequestPending = 0;
    uint8_t m_bAutoAnswer = 0;
    uint8_t m_bCallbackRelease = 0;
    int32_t m_LastResult = 10;
    uint32_t m_UsageStart = 0;
    uint32_t m_IdleTime = 0;
    uint32_t m_ReservationCallTime = 0;
    uint32_t m_CustomerCallTime = 0;
    uint32_t m_AllPortsBusyTime = 0;
    uint32_t m_UsageMark = kUsageInitial;
    uint32_t m_MakeCallTick = 0;
    uint32_t m_AnswerTick = 0;
    int32_t m_bRecordReservationTime = 0;
    int32_t m_bDelayedDelivery = 0;
    // Set by the SIP side on the gateway's machine verdict.
    std::atomic<int32_t> m_bAnsweringMachine{0};

private:
    uint32_t ElapsedSinceUsageStart(const char* what, uint32_t& store);
    bool FreeInPool() const { return m_Owner == PortOwner::NONE && m_State == PortState::IDLE; }
    void NoteFreeChange(bool wasFree);

    CPortGroupStats* m_pStats;
    IFreePortCounter* m_pFreePorts;
};

// Seconds since 1970 from the process clock.
int64_t PortNow();
