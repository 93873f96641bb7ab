// What the dialer core uses of the CTI client: the call record handed to the
// dispatch thread and the call manager. The call manager is created when the
// campaign manager first configures the dialer; until then (and in a build
// without the client) the pointer stays null.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "dialer/common/CEventDistributor.h"

// The call record: the payload of every CTI event, copied whole onto the
// dispatch thread.
class CCall {
public:
    int32_t m_nEventType = 0;  // the CTI message number that caused the event
    int32_t m_nInvokeID = 0;
    int32_t m_nCallID = -1;  // -1 when none
    int32_t m_nPortNumber = -1;
    int32_t m_nEventCause = 0;
    char m_szStationDeviceID[20] = {};
    char m_szDevice[64] = {};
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
};
inline std::atomic<CCallManager*> g_pCallManager{nullptr};

// The CTI request builder on the call manager.
class CCTIAdapter {
public:
    virtual ~CCTIAdapter() = default;
    // Tells the CTI server whether the campaign manager is reachable (1) or not (0).
    virtual void ClientEventReportReq(int32_t campaignManagerUp) = 0;
    // Asks the CTI server to clear the call (CLEAR_CONNECTION_REQ); the
    // trace context is the port the request is logged for. False when the
    // request was not sent.
    virtual bool ClearConnection(int32_t traceContext, const CCall& call) {
        (void)traceContext, (void)call;
        return false;
    }
};
inline std::atomic<CCTIAdapter*> g_pCTIAdapter{nullptr};

// Set by the CTI client library; without them the dialer is configured
// without a call manager and request builder.
using CallManagerFactory = CCallManager* (*)(uint32_t peripheralId, const char* instanceName);
inline std::atomic<CallManagerFactory> g_pfnCreateCallManager{nullptr};
using CTIAdapterFactory = CCTIAdapter* (*)(CCallManager* callManager);
inline std::atomic<CTIAdapterFactory> g_pfnCreateCTIAdapter{nullptr};
