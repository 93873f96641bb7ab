// What the dialer core uses of the CTI client: the call record handed to the
// dispatch thread and the call manager. The call manager is created when the
// campaign manager first configures the dialer; until then (and in a build
// without the client) the pointer stays null.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "cticlient/CCall.h"
#include "events/CEventDistributor.h"

// The dialer's ports as the call manager asks about them: whether a device
// is the station of a dialer port, which port, and whether that port is a
// reservation port. The dialer's port manager answers.
class CCallManagerOwner {
public:
    virtual ~CCallManagerOwner() = default;
    virtual bool FindStation(const char* station, int32_t& port, int32_t& context) = 0;
    virtual bool FindStation(const char* station, int32_t& port, int32_t& context,
                             bool& reservationPort) = 0;
};

// The dialer state the dispatcher keeps (4 and up: active).
class CDialerStateSource {
public:
    virtual ~CDialerStateSource() = default;
    virtual int32_t GetDialerState() = 0;
};

class CCallManager {
public:
    virtual ~CCallManager() = default;
    // Its listener list: the dispatch thread's call listener joins it.
    virtual CEventDistributor& Listeners() = 0;
    // Calls held; 0 means none are left.
    virtual int32_t GetCallCount() = 0;
    virtual void SetStuckCallTime(int32_t seconds) = 0;
    // Operator dumps.
    virtual void DumpCallsForDevice(const char* device, std::string& out) = 0;
    virtual void DumpCalls(std::vector<std::string>& lines, int32_t maxLines) = 0;

    // Table operations of the dialer core and the request builder. Records
    // handed out stay the manager's.
    virtual CCall* CreateCall(int32_t callId, const char* device, int32_t port) { return nullptr; }
    // The record of a customer call the dialer transfers to the device
    // `target`: filed with the customer's number and the target already in
    // it, so a receive thread matching the agent's leg never sees it half made.
    virtual CCall* CreateTransferCall(int32_t callId, const char* target, int32_t port,
                                      const char* customerPhone) {
        CCall* call = CreateCall(callId, target, port);
        if (call != nullptr) {
            call->SetCustomerPhoneNumber(customerPhone);
            call->SetTransferTargetDevice(target);
        }
        return call;
    }
    virtual void RemoveCall(int32_t callId) {}
    virtual CCall* FindCallByDevice(const char* device) { return nullptr; }
    // The handling of a lost session: every call ends.
    virtual void ForceSessionClosed() {}
    virtual CCall* AddPendingCall(int32_t invokeId, uint32_t key, const char* device,
                                  int32_t port) {
        return nullptr;
    }
    // Stores the invoke id in the filed record of that call (the record given
    // may be a copy).
    virtual void SetCallInvokeID(const CCall& call, int32_t invokeId) {}
    virtual void SetCallInvokeID(int32_t callId, int32_t invokeId) {}
    // Marks the filed record on that device as the origin of a direct-preview call.
    virtual bool SetMakeCallFlag(const char* device) { return false; }
    // Notes the agent at an extension, as the agent-state answer of a
    // reservation names them; the calls answered there carry the agent.
    virtual void RecordAgentExtension(const char* extension, const char* agent) {}
};
inline std::atomic<CCallManager*> g_pCallManager{nullptr};

// The CTI request builder on the call manager.
class CCTIAdapter {
public:
    virtual ~CCTIAdapter() = default;
    // Tells the CTI server whether the campaign manager is reachable (1) or not (0).
    virtual void ClientEventReportReq(int32_t campaignManagerUp) = 0;

    // The requests of the dialer core. Each returns whether the frame was
    // written; the out invoke ids are set even when it was not.
    virtual bool AgentDeskSettingsRequest(const char* agentId, int32_t port, const char* station,
                                          uint32_t& invokeId) {
        return false;
    }
    virtual bool AnswerCall(const CCall& call, const char* instrument, bool byCallId) {
        return false;
    }
    virtual bool ClearConnection(const CCall& call) { return false; }
    virtual bool ClearConnection(int32_t port, uint16_t deviceIdType, uint32_t callId,
                                 const char* instrument) {
        return false;
    }
    virtual bool SendHeartbeat(uint32_t& invokeId, int side) { return false; }
    virtual bool MakeCall(int32_t port, const char* instrument, const char* phoneNumber,
                          const char* skill, bool reservationCall) {
        return false;
    }
    virtual bool QueryAgentState(const char* agentId, int32_t port, const char* station,
                                 uint32_t& invokeId) {
        return false;
    }
    virtual bool QueryAgentState(int32_t agentNumber, int32_t port, const char* station,
                                 uint32_t& invokeId) {
        return false;
    }
    // The pending key when the frame was written, else 0.
    virtual uint32_t QueryDeviceInfoReq(const char* instrument, int32_t port) { return 0; }
    virtual bool QuerySkillGroupStatistics(uint32_t peripheralId, uint32_t skillGroupId) {
        return false;
    }
    virtual bool SetBuddyCallIDDataReq(const CCall& call, uint32_t buddyCallId,
                                       uint32_t skillTargetId) {
        return false;
    }
    // digits may be null. Clears the record's call-originated mark once sent.
    virtual bool SetCallDataReq(CCall& call, uint16_t callType, uint16_t disposition,
                                const char* ani, const char* digits) {
        return false;
    }
    virtual bool SetCallDataReq(const CCall& call, const char* digits) { return false; }
    virtual bool SetDeviceAttributes(const char* station, int32_t port, uint32_t skillGroupId,
                                     uint16_t callType, uint32_t& invokeId) {
        return false;
    }
};
inline std::atomic<CCTIAdapter*> g_pCTIAdapter{nullptr};

// The side operations of the connection to the CTI server's two sides
// (0 side A, 1 side B): what the dialer's failover monitor reads and forces.
class ICTISideControl {
public:
    virtual ~ICTISideControl() = default;
    // The active side, or -1 when it is not connected.
    virtual int GetActiveSide() = 0;
    virtual bool IsSideConnected(int side) = 0;
    // The connected side that is not active, or -1.
    virtual int GetOtherConnectedSide() = 0;
    // Stops the receive loops and closes both connections (waits up to 5 s).
    virtual void CloseCTIConnections() = 0;
    // Marks both sides down so that the reconnect thread connects again.
    virtual void ResetSides() = 0;
    // Sessions opened so far on either side, counted before the side is
    // marked connected; a call event carries the count of its raising
    // (CCall::m_nCTISession).
    virtual uint32_t SessionNumber() { return 0; }
};
// Set while the CTI client's connection exists.
inline std::atomic<ICTISideControl*> g_pCTISideControl{nullptr};

// Set by the CTI client library; without them the dialer is configured
// without a call manager and request builder.
using CallManagerFactory = CCallManager* (*)(uint32_t peripheralId, const char* instanceName);
inline std::atomic<CallManagerFactory> g_pfnCreateCallManager{nullptr};
using CTIAdapterFactory = CCTIAdapter* (*)(CCallManager* callManager);
inline std::atomic<CTIAdapterFactory> g_pfnCreateCTIAdapter{nullptr};

// What the call-manager factory reads besides its arguments: the dialer type
// (2 IP, 3 SIP), the port manager, and the dispatcher's dialer state. Set by
// the dialer core before it configures the CTI client.
inline std::atomic<int32_t> g_nCallManagerDialerType{3};
inline std::atomic<CCallManagerOwner*> g_pCallManagerOwner{nullptr};
inline std::atomic<CDialerStateSource*> g_pDialerStateSource{nullptr};
