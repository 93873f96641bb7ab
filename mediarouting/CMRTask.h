// One media-routing dialogue with the VQR: the reservation of an agent for a
// dialer port, or the request of a transfer target for a customer call. The
// manager creates it, keys it by its dialogue ID, hands it every message of
// its dialogue and deletes it; the task sends its dialogue's messages through
// the manager and reports results to the listener. Used only on the manager
// thread once created.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "mediarouting/MRListener.h"
#include "mediarouting/MR_Messages.h"

class CMRManager;

enum MRTaskType : int32_t { MRTASK_TYPE_RESERVATION = 0, MRTASK_TYPE_TARGET = 1 };

enum MRTaskState : int32_t {
    MRTASK_NEW = 0,
    MRTASK_RESERVING = 1,  // NEW_TASK of a reservation sent
    MRTASK_RESERVED = 2,   // agent named
    MRTASK_ACQUIRING = 3,  // NEW_TASK of a target request sent
    MRTASK_ACQUIRED = 4,   // target named
    MRTASK_QUEUED = 5,     // held by the manager while routing is off or the link is down
};

class CMRTask {
public:
    CMRTask(CMRManager* manager, MRListener* listener, uint8_t timeout);
    ~CMRTask() = default;
    CMRTask(const CMRTask&) = delete;
    CMRTask& operator=(const CMRTask&) = delete;

    // Copies the caller's call variables; only once per task.
    void SetECCList(const Element_ECCValue* list);

    // Builds and sends the dialogue's NEW_TASK. False when the state does not
    // allow it or when the send failed (the state then stays).
    bool GenerateNewTaskReq(uint32_t peripheralID, int32_t mrDomainID, const char* scriptSelector,
                            const char* phoneNumber, int force, int32_t port, int32_t& dialogueID,
                            int32_t preferredAgent, int callOriginated);
    // False: the manager removes and deletes the task.
    bool ProcessDoThisWithTask(const Msg_DoThisWithTask& msg);
    void ProcessNewTaskFailureEvent(const Msg_NewTaskFailureEvent& msg);
    void ProcessCancel(const Msg_Cancel& msg);
    void ProcessRunApplicationScriptReq(const Msg_RunApplicationScriptReq& msg);
    void ProcessTerminateDialogueResp(const Msg_TerminateDialogueResp& msg);
    bool SendTerminateDialoqueRequest(int32_t invokeID, int32_t sendSeqNo, int32_t reason);
    // True: the manager removes and deletes the task.
    bool CheckTimeout();
    // The task is being dropped without an answer of the VQR: tells the
    // dialer core the port's request failed, with the reason.
    void ReportDropped(int32_t reason);

    // Dialogue and invoke IDs: never 0, and after 2147483647 comes 1, so a
    // value never turns negative.
    static int32_t NextInvokeID();
    // The SendSeqNo after the given one, wrapping to 1 the same way.
    static int32_t NextSeqNo(int32_t after);
    static int32_t GetSendSeqNo() { return s_SendSeqNo.load(); }
    static void SetSendSeqNo(int32_t value) { s_SendSeqNo.store(value); }
    static bool IsRoutingEnabled() { return (s_Routing.load() & 1) != 0; }
    // Keeps the current link session.
    static void SetRoutingEnabled(bool enabled);
    // The manager thread starts each link session with routing off; the
    // session's number (never negative).
    static int32_t BeginRoutingSession();
    static int32_t GetRoutingSession() { return static_cast<int32_t>(s_Routing.load() >> 1); }
    // The dialer core's clear when a link session ends. It handles the end
    // later than the manager thread, which may have begun a newer session and
    // had routing enabled on it meanwhile: the clear is dropped unless the
    // session that ended is still the current one (-1: whichever is). True
    // when it was.
    static bool EndRoutingSession(int32_t session);
    static void ProcessRoutingEnabledEvent();
    static void ProcessRoutingDisabledEvent(const Msg_RoutingDisabledEvent& msg);
    // Back to the start values (tests and benchmarks).
    static void ResetSharedValues(int32_t invokeID = 0);

    int32_t GetDialogueID() const { return m_DialogueID; }
    int32_t GetPort() const { return m_Port; }
    void SetPort(int32_t port) { m_Port = port; }
    int32_t GetType() const { return m_Type; }
    void SetType(int32_t type) { m_Type = type; }
    int32_t GetState() const { return m_State; }
    void SetState(int32_t state) { m_State = state; }
    int32_t GetAgentID() const { return m_AgentID; }
    const std::string& GetLabel() const { return m_Label; }
    uint8_t GetTickCount() const { return m_TickCount; }
    void GetPyxTaskID(int32_t& high, int32_t& low, int32_t& sequence) const {
        high = m_PyxTaskHigh;
        low = m_PyxTaskLow;
        sequence = m_PyxTaskSeq;
    }

private:
    void Report(const MREventRecord& record);
    bool Send(const MR_Message& msg);

    int32_t m_PyxTaskHigh = -1, m_PyxTaskLow = -1, m_PyxTaskSeq = -1;
    int32_t m_AgentID = -1;
    int32_t m_MRDomainID = -1;
    int32_t m_Port = -1;
    int32_t m_ServiceID = -1;
    int32_t m_SkillGroupID = -1;
    std::string m_Label;
    int32_t m_DialogueID = -1;
    int32_t m_PeripheralID = -1;
    int32_t m_RunScriptInvokeID = -1;
    CMRManager* m_pMRManager;
    MRListener* m_pMRListener;
    uint8_t m_Timeout;
    uint8_t m_TickCount = 0;
    MR_ECCList m_ECCValue;
    int32_t m_Type = MRTASK_TYPE_RESERVATION;
    int32_t m_State = MRTASK_NEW;

    static std::atomic<int32_t> s_InvokeID;
    static std::atomic<int32_t> s_SendSeqNo;
    // The routing switch (bit 0) and the link session it belongs to (the
    // rest), in one word so that a session's end is checked and applied at once.
    static std::atomic<uint64_t> s_Routing;
};

// "Invalid NEW_TASK message" ... for NEW_TASK failure reasons 201-209,
// "Unknown" otherwise.
const char* MRNewTaskFailureText(int32_t reason);
