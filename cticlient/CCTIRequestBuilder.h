// The request builder: every CTI request the dialer core sends. Each request
// takes the next invoke id (1 to 500000, then 1 again), registers with the
// call manager what its answer has to find, and goes to the active side
// (heartbeats to the side named). Requests are serialised by the builder's
// lock, which is always taken before the call manager's.
#pragma once

#include <cstdint>
#include <mutex>

#include "cticlient/CTIClientServices.h"
#include "cticlient/CTIConnection.h"

class BaseMSG;

class CCTIRequestBuilder final : public CCTIAdapter {
public:
    static constexpr uint32_t kMaxInvokeID = 500000;
    // Keys of pending requests: invoke id plus one of these.
    static constexpr uint32_t kKeyAgent = 2000000;
    static constexpr uint32_t kKeyDevice = 1000000000;

    // Neither is owned; both outlive the builder.
    CCTIRequestBuilder(CCallManager* callManager, ICTIConnection* connection);

    void ClientEventReportReq(int32_t count) override;
    bool AgentDeskSettingsRequest(const char* agentId, int32_t port, const char* station,
                                  uint32_t& invokeId) override;
    bool AnswerCall(const CCall& call, const char* instrument, bool byCallId) override;
    bool ClearConnection(const CCall& call) override;
    bool ClearConnection(int32_t port, uint16_t deviceIdType, uint32_t callId,
                         const char* instrument) override;
    bool SendHeartbeat(uint32_t& invokeId, int side) override;
    bool MakeCall(int32_t port, const char* instrument, const char* phoneNumber, const char* skill,
                  bool reservationCall) override;
    bool QueryAgentState(const char* agentId, int32_t port, const char* station,
                         uint32_t& invokeId) override;
    bool QueryAgentState(int32_t agentNumber, int32_t port, const char* station,
                         uint32_t& invokeId) override;
    uint32_t QueryDeviceInfoReq(const char* instrument, int32_t port) override;
    bool QuerySkillGroupStatistics(uint32_t peripheralId, uint32_t skillGroupId) override;
    bool SetBuddyCallIDDataReq(const CCall& call, uint32_t buddyCallId,
                               uint32_t skillTargetId) override;
    bool SetCallDataReq(CCall& call, uint16_t callType, uint16_t disposition, const char* ani,
                        const char* digits) override;
    bool SetCallDataReq(const CCall& call, const char* digits) override;
    bool SetDeviceAttributes(const char* station, int32_t port, uint32_t skillGroupId,
                             uint16_t callType, uint32_t& invokeId) override;

    // Tests start the counter elsewhere to reach the wrap.
    void SetInvokeCounter(uint32_t value) { m_invoke = value; }

private:
    uint32_t NextInvokeID() {
        m_invoke = (m_invoke % kMaxInvokeID) + 1;
        return m_invoke;
    }
    bool Send(BaseMSG& message, int side = -1);
    // NumNamedVariables and NumNamedArrays as the call context was filled:
    // a variable that did not fit is left out, and a count that disagrees
    // would have the request refused.
    static void SetContextCounts(BaseMSG& message);
    void SetCallFields(BaseMSG& message, const CCall& call, uint32_t invokeId);

    std::mutex m_cs;
    uint32_t m_invoke = 0;
    CCallManager* m_calls;
    ICTIConnection* m_connection;
};
