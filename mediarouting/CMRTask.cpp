/*
 * Holds the per-dialogue task logic and the counters that all tasks share: invoke IDs, the send
 * sequence number, and the routing flag with its session number. GenerateNewTaskReq sends NEW_TASK
 * from state NEW or QUEUED and moves the task to RESERVING or ACQUIRING. ProcessDoThisWithTask
 * then moves it to RESERVED or ACQUIRED, and CheckTimeout counts ticks in those states and in
 * QUEUED. Every outcome reaches the dialer core as an MREventRecord through the listener, and
 * every frame leaves through the manager's SendMsg.
 */
#include "mediarouting/CMRTask.h"

#include <climits>

#include "mediarouting/CMRManager.h"
#include "mediarouting/MRTrace.h"

// These are static, so one invoke sequence, one send sequence number and one routing state serve
// every task; ResetSharedValues sets all three at once.
std::atomic<int32_t> CMRTask::s_InvokeID{0};
std::atomic<int32_t> CMRTask::s_SendSeqNo{-1};
// Bit 0 is the routing-enabled flag and the bits above it hold the routing session number.
std::atomic<uint64_t> CMRTask::s_Routing{0};

namespace {

// The longest label a target acquisition accepts is one less than MREventRecord::kTargetLabelSize.
constexpr size_t kMaxTargetLabel = MREventRecord::kTargetLabelSize - 1;

}  // namespace

// Gives the trace text for a NEW_TASK failure reason; any code outside 201 to 209 reads as
// "Unknown".
const char* MRNewTaskFailureText(int32_t reason) {
    switch (reason) {
        case 201:
            return "Invalid NEW_TASK message";
        case 202:
            return "PYX media routing has been disabled";
        case 203:
            return "No script to run";
        case 204:
            return "Invalid MRD ID";
        case 205:
            return "PYX timeout before finding an agent";
        case 206:
            return "Invalid dialed number or script selector";
        case 207:
            return "No target chosen from the router";
        case 208:
            return "Router released the call/task";
        case 209:
            return "Unknown routing problem";
        default:
            return "Unknown";
    }
}

CMRTask::CMRTask(CMRManager* manager, MRListener* listener, uint8_t timeout)
    : m_pMRManager(manager), m_pMRListener(listener), m_Timeout(timeout) {
    // Both pointers are checked here because every Report and Send goes through them.
    if (!m_pMRManager)
        MRFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "m_pMRManager != NULL",
                      __FILE__, __LINE__);
    if (!m_pMRListener)
        MRFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "m_pMRListener != NULL",
                      __FILE__, __LINE__);
}

void CMRTask::SetECCList(const Element_ECCValue* list) {
    // The task may take an ECC list only once. Each element is copied, so the task's list does not
    // depend on the caller's.
    if (!m_ECCValue.Empty())
        MRFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", "m_ECCValue == NULL", __FILE__,
                      __LINE__);
    for (const Element_ECCValue* e = list; e; e = e->Next())
        m_ECCValue.Append(new Element_ECCValue(*e));
}

int32_t CMRTask::NextInvokeID() {
    int32_t current = s_InvokeID.load();
    int32_t next;
    // The compare-exchange retries until no other caller moved the counter in between, so callers
    // running at the same time each get a different number.
    do {
        next = NextSeqNo(current);
    } while (!s_InvokeID.compare_exchange_weak(current, next));
    return next;
}

int32_t CMRTask::NextSeqNo(int32_t after) {
    // Peers echo these numbers back; keeping them positive keeps every
    // reply encodable.
    if (after <= 0 || after == INT_MAX) return 1;
    return after + 1;
}

void CMRTask::SetRoutingEnabled(bool enabled) {
    if (enabled)
        s_Routing.fetch_or(1);
    else
        s_Routing.fetch_and(~uint64_t{1});
}

int32_t CMRTask::BeginRoutingSession() {
    const int32_t session = NextSeqNo(GetRoutingSession());
    // This clears the enabled bit: if the current session is 4, session 5 is stored as 10 with
    // routing off.
    s_Routing.store(static_cast<uint64_t>(session) << 1);
    return session;
}

bool CMRTask::EndRoutingSession(int32_t session) {
    uint64_t current = s_Routing.load();
    for (;;) {
        // A negative session ends whichever session is current. When the compare fails, current is
        // reloaded and the session is checked again. For example, with 11 stored (session 5,
        // enabled), ending 5 stores 10 and returns true, while ending 4 returns false.
        if (session >= 0 && (current >> 1) != static_cast<uint32_t>(session)) return false;
        if (s_Routing.compare_exchange_weak(current, current & ~uint64_t{1})) return true;
    }
}

void CMRTask::ProcessRoutingEnabledEvent() {
    SetRoutingEnabled(true);
}

void CMRTask::ProcessRoutingDisabledEvent(const Msg_RoutingDisabledEvent& msg) {
    MRTraceMessage("(MRTask)\tProcessRoutingDisabledEvent(): Reason: %s.",
                   msg.GetReason() == 301 ? "Communication failure between the Router and the PG."
                                          : "Unknown");
    SetRoutingEnabled(false);
}

void CMRTask::ResetSharedValues(int32_t invokeID) {
    s_InvokeID.store(invokeID);
    s_SendSeqNo.store(-1);
    s_Routing.store(0);
}

void CMRTask::Report(const MREventRecord& record) {
    m_pMRListener->OnMediaRoutingEvent(record);
}

bool CMRTask::Send(const MR_Message& msg) {
    return m_pMRManager->SendMsg(msg);
}

bool CMRTask::GenerateNewTaskReq(uint32_t peripheralID, int32_t mrDomainID,
                                 const char* scriptSelector, const char* phoneNumber, int force,
                                 int32_t port, int32_t& dialogueID, int32_t preferredAgent,
                                 int callOriginated) {
    // Any other state returns false without building or sending anything.
    if (m_State != MRTASK_NEW && m_State != MRTASK_QUEUED) return false;
    Msg_NewTask msg;
    if (callOriginated == 1) msg.SetCallOriginated("D");
    // Dialogue IDs come from the same shared sequence as invoke IDs, so they never collide with
    // one another.
    dialogueID = NextInvokeID();
    m_DialogueID = dialogueID;
    // A negative domain still goes into the message, but it leaves the task's own m_MRDomainID
    // unchanged.
    if (mrDomainID >= 0) m_MRDomainID = mrDomainID;
    m_Port = port;
    m_PeripheralID = static_cast<int32_t>(peripheralID);

    msg.SetDialogueID(dialogueID);
    msg.SetSendSeqNo(1);
    msg.SetMRDomainID(mrDomainID);
    msg.SetPreviousTask(-1, -1, -1);
    msg.SetPreferredAgent(preferredAgent);
    msg.SetService(-1);
    msg.SetQuorvexReserved(0);
    msg.SetScriptSelector(scriptSelector ? scriptSelector : "");
    if (phoneNumber) msg.SetApplicationString1(phoneNumber);
    if (!m_ECCValue.Empty()) msg.SetECCValues(m_ECCValue.Head());
    s_SendSeqNo.store(1);

    // With routing disabled and no force, the message is not sent and the state stays NEW or
    // QUEUED, yet true is returned; force 1 sends anyway.
    if (!IsRoutingEnabled() && force != 1) {
        MRTraceMessage(
            "(MRTask)\tGenerateNewTaskReq(): NewTaskReq message not sent - routing disabled.");
        return true;
    }
    if (!Send(msg)) return false;  // the caller reports the failure for the port
    // The state changes only after a successful send; a failed send leaves it where it was.
    if (m_Type == MRTASK_TYPE_RESERVATION)
        m_State = MRTASK_RESERVING;
    else if (m_Type == MRTASK_TYPE_TARGET)
        m_State = MRTASK_ACQUIRING;
    else
        MRTraceMessage(
            "(MRTask)\tGenerateNewTaskReq(): NewTaskReq message - unknown MR task type.");
    return true;
}

bool CMRTask::ProcessDoThisWithTask(const Msg_DoThisWithTask& msg) {
    int32_t high, low, seq;
    msg.GetPyxTaskID(high, low, seq);
    const std::string label = msg.GetLabel();
    if (m_Type == MRTASK_TYPE_TARGET) {
        m_PyxTaskHigh = high;
        m_PyxTaskLow = low;
        m_PyxTaskSeq = seq;
        m_SkillGroupID = msg.GetSkillGroup();
        m_ServiceID = msg.GetService();
        m_Label = label;
        // This is checked after the IDs and the label are stored, so a rejected task still carries
        // them, but its state never becomes ACQUIRED.
        if (label.size() > kMaxTargetLabel) {
            // A shortened label would transfer the customer to another target.
            MRTraceMessage(
                "(MRTask)\tProcessDoThisWithTask(): Label of %zu characters is longer than %zu; "
                "target acquisition failed for DialogueID: [%d].",
                label.size(), kMaxTargetLabel, m_DialogueID);
            Report(
                MREventRecord::PortReason(MR_TARGET_ACQUISITION_FAIL, m_Port, MR_REASON_NO_TARGET));
            return false;
        }
        Report(MREventRecord::TargetAcquired(m_Port, high, low, label));
        m_State = MRTASK_ACQUIRED;
        return true;
    }
    // Only -1 fails the reservation. Another negative agent, such as -2, is still reported as
    // reserved, while m_AgentID keeps its previous value.
    if (msg.GetAgent() == -1) {
        MRTraceMessage(
            "(MRTask)\tProcessDoThisWithTask(): Non-NULL label or no agent ID has been provided.");
        const std::string info = msg.GetAgentInfo();
        MRTraceMessage(
            "(MRTask)\tProcessDoThisWithTask(): Terminating task: DialogueID: [%d], SendSeqNo: "
            "[%d], "
            "PYXTaskID: (Hi: [%d] Lo: [%d] Seq#: [%d]), ServiceID: [%d], SkillGroupID: [%d], "
            "AgentID: [%d], "
            "AgentInfo: [%s], Label: [%s].",
            msg.GetDialogueID(), msg.GetSendSeqNo(), high, low, seq, msg.GetService(),
            msg.GetSkillGroup(), msg.GetAgent(), info.c_str(), label.c_str());
        // The port waits for an answer: tell it the reservation failed.
        Report(MREventRecord::PortReason(MR_RESERVATION_FAIL, m_Port, MR_REASON_NO_TARGET));
        return false;
    }
    m_PyxTaskHigh = high;
    m_PyxTaskLow = low;
    m_PyxTaskSeq = seq;
    m_SkillGroupID = msg.GetSkillGroup();
    m_ServiceID = msg.GetService();
    if (msg.GetAgent() >= 0) m_AgentID = msg.GetAgent();
    m_Label = label;
    Report(MREventRecord::AgentReserved(m_Port, msg.GetAgent(), msg.GetSkillGroup(), label));
    m_State = MRTASK_RESERVED;
    return true;
}

void CMRTask::ProcessNewTaskFailureEvent(const Msg_NewTaskFailureEvent& msg) {
    const int32_t reason = msg.GetReasonCode();
    MRTraceMessage(
        "(MRTask)\tProcessNewTaskFailureEvent(): Received NACK for NEW_TASK: DialogueID: [%d], "
        "SendSeqNo: [%d], "
        "Reason: [%s].",
        msg.GetDialogueID(), msg.GetSendSeqNo(), MRNewTaskFailureText(reason));
    // The dialer core gets the peer's raw reason code; the event kind depends on whether the task
    // is a target or a reservation.
    Report(MREventRecord::PortReason(
        m_Type == MRTASK_TYPE_TARGET ? MR_TARGET_ACQUISITION_FAIL : MR_RESERVATION_FAIL, m_Port,
        reason));
}

void CMRTask::ProcessCancel(const Msg_Cancel& msg) {
    MRTraceMessage(
        "(MRTask)\tProcessCancel(): DialogueID: [%d], SendSeqNo: [%d], InvokeID: [%d], "
        "RequestInvokeID: [%d].",
        msg.GetDialogueID(), msg.GetSendSeqNo(), msg.GetInvokeID(), msg.GetRequestInvokeID());
    Msg_Response reply;
    reply.SetDialogueID(msg.GetDialogueID());
    // The reply carries the sequence number after the cancel's and echoes its invoke ID; the
    // result of the send is not checked.
    reply.SetSendSeqNo(NextSeqNo(msg.GetSendSeqNo()));
    reply.SetInvokeID(msg.GetInvokeID());
    reply.SetStatus(13);
    Send(reply);
}

void CMRTask::ProcessRunApplicationScriptReq(const Msg_RunApplicationScriptReq& msg) {
    m_RunScriptInvokeID = msg.GetInvokeID();
    // The peer's send sequence number is adopted into the value shared by all tasks. The reply
    // uses the next one: 4 becomes 5.
    s_SendSeqNo.store(msg.GetSendSeqNo());
    const std::string id = msg.GetScriptID();
    const std::string config = msg.GetScriptConfiguration();
    MRTraceMessage(
        "(MRTask)\tProcessRunApplicationScriptReq(): DialogueID: [%d], SendSeqNo: [%d], InvokeID: "
        "[%d], "
        "ScriptID: [%s], ScriptConfiguration: [%s].",
        msg.GetDialogueID(), msg.GetSendSeqNo(), msg.GetInvokeID(), id.c_str(), config.c_str());
    Msg_RunApplicationScriptResult reply;
    reply.SetDialogueID(msg.GetDialogueID());
    reply.SetSendSeqNo(NextSeqNo(msg.GetSendSeqNo()));
    reply.SetInvokeID(msg.GetInvokeID());
    reply.SetScriptResult(0);
    Send(reply);
}

void CMRTask::ProcessTerminateDialogueResp(const Msg_TerminateDialogueResp& msg) {
    if (msg.GetStatus() == 0)
        MRTraceMessage(
            "(MRTask)\tProcessTerminateDialogueResp(): Dialogue ID: [%d] terminated successfully.",
            m_DialogueID);
    else
        MRTraceMessage(
            "(MRTask)\tProcessTerminateDialogueResp(): Failed terminating Dialogue ID: [%d].",
            m_DialogueID);
}

bool CMRTask::SendTerminateDialoqueRequest(int32_t invokeID, int32_t sendSeqNo, int32_t reason) {
    // Only a task still waiting in RESERVING can be terminated. True means the state allowed the
    // request, whatever the send returned.
    if (m_State != MRTASK_RESERVING) return false;
    Msg_TerminateDialogueReq msg;
    msg.SetDialogueID(m_DialogueID);
    msg.SetSendSeqNo(sendSeqNo);
    msg.SetInvokeID(invokeID);
    msg.SetReason(reason);
    Send(msg);
    return true;
}

bool CMRTask::CheckTimeout() {
    switch (m_State) {
        case MRTASK_RESERVED:
        case MRTASK_ACQUIRED:
        case MRTASK_QUEUED:
            break;
        default:
            return false;
    }
    ++m_TickCount;
    // With m_Timeout 5, counted ticks 1 to 4 return false and the fifth returns true; with 0, the
    // first counted tick does. A timed-out QUEUED task is only traced, and nothing is reported for
    // its port.
    if (m_TickCount < m_Timeout) return false;
    if (m_State == MRTASK_RESERVED)
        Report(MREventRecord::PortOnly(MR_RESERVATION_TIMEOUT, m_Port));
    else if (m_State == MRTASK_ACQUIRED)
        Report(MREventRecord::PortOnly(MR_TARGET_ACQUISITION_TIMEOUT, m_Port));
    else
        MRTraceMessage("(CMRTask)\t Removing Queued Task on timeout ");
    return true;
}

void CMRTask::ReportDropped(int32_t reason) {
    // The event kind follows the task type, as for a NEW_TASK failure.
    Report(MREventRecord::PortReason(
        m_Type == MRTASK_TYPE_TARGET ? MR_TARGET_ACQUISITION_FAIL : MR_RESERVATION_FAIL, m_Port,
        reason));
}
