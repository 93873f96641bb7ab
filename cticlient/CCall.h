// The call record of the CTI client: one per call or pending request that the
// call manager follows, and the payload of every event it hands on. Plain
// data with fixed-size texts, so a byte copy is a complete copy (the dispatch
// thread is given such copies). Header-only: the dialer core builds and
// resets records of its own without linking the CTI client.
#pragma once

#include <cstdint>
#include <cstring>
#include <ctime>

// What a record reports: the type number of the CTI message behind it.
namespace CallEvent {
inline constexpr int32_t kFailure = 1;
inline constexpr int32_t kHeartbeat = 6;
inline constexpr int32_t kDelivered = 9;
inline constexpr int32_t kEstablished = 10;
inline constexpr int32_t kHeld = 11;
inline constexpr int32_t kCleared = 13;
inline constexpr int32_t kFailed = 16;
inline constexpr int32_t kTransferred = 18;
inline constexpr int32_t kBeginCall = 23;
inline constexpr int32_t kEndCall = 24;
inline constexpr int32_t kCallData = 25;
inline constexpr int32_t kAgentState = 30;
inline constexpr int32_t kPeripheralOffline = 31;
inline constexpr int32_t kControlFailure = 35;
inline constexpr int32_t kAgentStateAnswer = 37;
inline constexpr int32_t kDeviceQuery = 78;
inline constexpr int32_t kDeviceQueryAnswer = 79;
inline constexpr int32_t kSnapshotCall = 83;
inline constexpr int32_t kSnapshotDevice = 85;
inline constexpr int32_t kSessionOpened = 99;
inline constexpr int32_t kSessionClosed = 100;
inline constexpr int32_t kSkillGroupStatistics = 115;
inline constexpr int32_t kDeskSettings = 132;
inline constexpr int32_t kDeviceAttributes = 142;
}  // namespace CallEvent

class CCall {
public:
    CCall() {
        m_szFailureCause[0] = '\0';
        Reset();
    }
    explicit CCall(const char* device) : CCall() { Copy(m_szDevice, device); }

    // Every field to its initial value but the failure cause text.
    void Reset() {
        m_bMakeCall = false;
        m_WatchedEvents[0] = {CallEvent::kBeginCall, false};
        m_nPeripheralID = -1;
        m_nCallID = -1;
        m_nSecondaryCallID = -1;
        m_nMovedToCallID = -1;
        m_nInvokeID = -1;
        m_nDeviceIDType = 0xFFFF;
        m_nCallType = 0xFFFF;
        m_szDevice[0] = m_szAlertingDeviceID[0] = '\0';
        m_szTransferDialedNumber[0] = m_szTransferTargetDevice[0] = '\0';
        m_nEventType = 0;
        m_szExtension[0] = '\0';
        m_tCreationTime = m_tEventTime = static_cast<int64_t>(std::time(nullptr));
        m_nPortNumber = -1;
        m_bAgentLeg = false;
        m_bDialerMade = false;
        m_szAgentID[0] = '\0';
        m_nAgentSkillTargetID = -1;
        m_szStationDeviceID[0] = '\0';
        m_bTransferred = false;
        m_nCampaignID = 0;
        m_nQueryRuleID = 0;
        m_szCustomerAccountNumber[0] = m_szCustomerLastName[0] = '\0';
        m_szCustomerFirstName[0] = m_szCustomerPhoneNumber[0] = '\0';
        m_nLocalConnectionState = 0xFFFF;
        m_nEventCause = 0xFFFF;
        m_nAgentState = 9;
        m_szAgentInstrument[0] = '\0';
        m_bAgentAutoAnswer = true;
        m_nCalledPartyDisposition = 0;
        m_szCallWrapupData[0] = '\0';
        m_nRouterCallKeyDay = -1;
        m_nRouterCallKey = -1;
        m_nCallOriginated = 0;
        m_nNumCampaignVariables = 7;
        m_szQMCampaign[0] = m_szQMAccountNumber[0] = m_szQMResponse[0] = '\0';
        m_szQMStatus[0] = m_szQMDialedListID[0] = m_szQMTimeZone[0] = '\0';
        m_szCustomerCallID[0] = m_szSkillTargetID[0] = '\0';
        m_nSkillGroupID = -1;
        m_nAvailTime = -1;
        m_nAgentsLoggedOn = -1;
        m_nAgentsAvailable = -1;
        m_nHandledCallsTalkTime = -1;
        m_nHandledCalls = -1;
        m_nAgentsWorkNotReady = -1;
        m_nAgentsWorkReady = -1;
        m_nCallsInQueue = 0;
        m_nAgentsBusy = -1;
        m_bCustomerCall = false;
        m_nCTISession = 0;
    }

    void SetEvent(int32_t kind) {
        m_nEventType = kind;
        m_tEventTime = static_cast<int64_t>(std::time(nullptr));
        for (WatchedEvent& w : m_WatchedEvents)
            if (w.kind == kind) w.seen = true;
    }
    // True when the kind is watched and was already seen; marks it seen.
    bool CheckAndMarkEvent(int32_t kind) {
        for (WatchedEvent& w : m_WatchedEvents) {
            if (w.kind != kind) continue;
            if (w.seen) return true;
            w.seen = true;
            return false;
        }
        return false;
    }

    void SetAgentID(const char* s) { Copy(m_szAgentID, s); }
    void SetAgentInstrument(const char* s) { Copy(m_szAgentInstrument, s); }
    void SetStationDeviceID(const char* s) { Copy(m_szStationDeviceID, s); }
    void SetAgentExtension(const char* s) { Copy(m_szExtension, s); }
    void SetAlertingDeviceID(const char* s) { Copy(m_szAlertingDeviceID, s); }
    void SetDevice(const char* s) { Copy(m_szDevice, s); }
    void SetTransferDialedNumber(const char* s) { Copy(m_szTransferDialedNumber, s); }
    void SetTransferTargetDevice(const char* s) { Copy(m_szTransferTargetDevice, s); }
    void SetCustomerPhoneNumber(const char* s) { Copy(m_szCustomerPhoneNumber, s); }
    void SetCustomerFirstName(const char* s) { Copy(m_szCustomerFirstName, s); }
    void SetCustomerLastName(const char* s) { Copy(m_szCustomerLastName, s); }
    void SetCallWrapupData(const char* s) { Copy(m_szCallWrapupData, s); }
    void SetResponse(const char* s) { Copy(m_szQMResponse, s); }
    void SetCampaign(const char* s) { Copy(m_szQMCampaign, s); }
    void SetCustomerAccountNumber(const char* s) {
        Copy(m_szCustomerAccountNumber, s);
        Copy(m_szQMAccountNumber, s);
    }
    // None leaves the text as it is.
    void SetFailureCauseText(const char* s) {
        if (s != nullptr) Copy(m_szFailureCause, s);
    }

    // Cuts to the buffer; a null text stores an empty one.
    template <size_t N>
    static void Copy(char (&to)[N], const char* from) {
        if (from == nullptr) {
            to[0] = '\0';
            return;
        }
        size_t n = strnlen(from, N - 1);
        std::memmove(to, from, n);
        to[n] = '\0';
    }

    struct WatchedEvent {
        int32_t kind;
        bool seen;
    };

    bool m_bMakeCall;
    WatchedEvent m_WatchedEvents[1];
    int32_t m_nPeripheralID;
    int32_t m_nCallID;  // the CTI call id, or the key of a pending request
    int32_t m_nSecondaryCallID;
    int32_t m_nMovedToCallID;
    int32_t m_nInvokeID;
    uint16_t m_nDeviceIDType;
    uint16_t m_nCallType;  // the agent state in agent-state events
    char m_szDevice[64];   // the connection device
    char m_szAlertingDeviceID[64];
    char m_szTransferDialedNumber[20];
    char m_szTransferTargetDevice[20];
    int32_t m_nEventType;  // the CTI message number that caused the event
    char m_szExtension[65];
    int64_t m_tCreationTime;
    int64_t m_tEventTime;
    int32_t m_nPortNumber;
    bool m_bAgentLeg;
    bool m_bDialerMade;
    char m_szAgentID[20];
    int32_t m_nAgentSkillTargetID;
    char m_szStationDeviceID[20];
    bool m_bTransferred;
    uint32_t m_nCampaignID;
    uint32_t m_nQueryRuleID;
    char m_szCustomerAccountNumber[31];
    char m_szCustomerLastName[51];
    char m_szCustomerFirstName[51];
    char m_szCustomerPhoneNumber[21];
    uint16_t m_nLocalConnectionState;
    uint16_t m_nEventCause;
    uint16_t m_nAgentState;
    char m_szAgentInstrument[32];
    bool m_bAgentAutoAnswer;
    uint16_t m_nCalledPartyDisposition;
    char m_szFailureCause[32];
    char m_szCallWrapupData[41];
    int32_t m_nRouterCallKeyDay;
    int32_t m_nRouterCallKey;
    int32_t m_nCallOriginated;  // 1: send the originated-from mark with the next call data
    uint16_t m_nNumCampaignVariables;
    char m_szQMCampaign[33];
    char m_szQMAccountNumber[31];
    char m_szQMResponse[25];
    char m_szQMStatus[3];
    char m_szQMDialedListID[33];
    char m_szQMTimeZone[7];
    char m_szCustomerCallID[13];
    char m_szSkillTargetID[13];
    int32_t m_nSkillGroupID;
    int32_t m_nAvailTime;
    int32_t m_nAgentsLoggedOn;
    int32_t m_nAgentsAvailable;
    int32_t m_nHandledCallsTalkTime;
    int32_t m_nHandledCalls;
    int32_t m_nAgentsWorkNotReady;
    int32_t m_nAgentsWorkReady;
    uint32_t m_nCallsInQueue;
    int32_t m_nAgentsBusy;
    bool m_bCustomerCall;
    // The CTI client's count of opened sessions when the event was raised: an
    // event raised before a later session opened speaks of the earlier ones.
    uint32_t m_nCTISession;
};
