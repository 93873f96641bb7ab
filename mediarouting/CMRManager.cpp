/*
 * Runs a media-routing manager on its own thread, between the dialer core and a VQR peer reached
 * over the SCI link. Dialer threads and the SCI thread only post records to the thread's queue,
 * and OnMessage handles each one under m_Lock. Tasks are kept by dialogue ID, with a port index
 * beside them. Target requests that arrive while the link is down or routing is disabled wait in
 * m_QueuedRequests until a routing-enabled event replays them. During a reservation burst,
 * outgoing frames can be held in m_Outgoing and sent together in one call. Configure must succeed
 * before Activate, and Deactivate clears that state again.
 */
#include "mediarouting/CMRManager.h"

#include <algorithm>
#include <cstring>

#include "logging/OVL.h"
#include "mediarouting/MRTrace.h"
#include "mediarouting/MRValueTexts.h"
#include "mediarouting/MRWire.h"
#include "runtime/SpinWait.h"

std::atomic<CMRManager*> g_pMRManager{nullptr};

namespace {

// Trace bit under which lines may carry customer data (phone numbers).
constexpr uint32_t kCustomerDataTraceBit = 0x2;

// Returns the phone number only when trace bit 0x2 is set in the trace mask, and the literal
// "(hidden)" otherwise, so traces show numbers only when customer-data tracing is on.
const char* Shown(const char* phone) {
    return (OVLGetTraceMask() & kCustomerDataTraceBit) ? phone : "(hidden)";
}

// Copies at most size-1 characters and zero-fills the rest, so out is always terminated; a null
// text yields all zeros. For example, with size 32 and a 40-character text, 31 bytes are copied
// and byte 31 is 0. size must be at least 1.
void CopyText(char* out, size_t size, const char* text) {
    const size_t n = text ? strnlen(text, size - 1) : 0;
    if (n) std::memcpy(out, text, n);
    std::memset(out + n, 0, size - n);
}

// Reads and writes four bytes in host byte order through memcpy, so p needs no alignment;
// HandleRequest relies on the same layout that the request methods write.
int32_t ReadInt(const uint8_t* p) {
    int32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

void WriteInt(uint8_t* p, int32_t v) {
    std::memcpy(p, &v, 4);
}

}  // namespace

// Delegates to the StartLater constructor, then starts the thread at once.
CMRManager::CMRManager(MRListener* listener, int32_t tickMs)
    : CMRManager(listener, tickMs, StartLater{}) {
    StartThread();
}

// Builds the manager without starting its thread; a caller of this form must call StartThread
// itself.
CMRManager::CMRManager(MRListener* listener, int32_t tickMs, StartLater)
    : CThread("CMRManager", true),
      m_tickMs(tickMs),
      m_pListener(listener),
      m_SendBuffer(kInitialBufferSize) {}

void CMRManager::StartThread() {
    // The dispatch thread asks for agents in bursts: it should seldom pay
    // for waking this thread.
    SetWatchBeforeSleep(kBurstWatch);
    // The hook sends the frames held back in m_Outgoing, so a burst that ends without another send
    // still leaves.
    SetDrainedHook([this] { FlushHeldFrames(); });
    // A positive tickMs gives tick mode with that period, which drives OnTick; zero or a negative
    // value gives wait mode with no period.
    if (m_tickMs > 0)
        Start(kThreadModeTick, m_tickMs);
    else
        Start(kThreadModeWait, 0);
}

// The queued requests hold their tasks as raw pointers released from unique_ptr, so each one is
// deleted here by hand. m_Tasks owns its tasks and frees them when it is cleared.
CMRManager::~CMRManager() {
    if (!m_Stopped) Shutdown();
    CCritSecLock g(m_Lock);
    for (auto& [key, request] : m_QueuedRequests) delete request.task;
    m_QueuedRequests.clear();
    m_Tasks.clear();
    m_TasksByPort.clear();
}

// Takes effect only at the next Configure, which reads m_LinkSettings.
void CMRManager::SetLinkSettings(const MRLinkSettings& settings) {
    CCritSecLock g(m_Lock);
    m_LinkSettings = settings;
}

bool CMRManager::Configure(int32_t tcpPort, uint32_t peripheralID, int32_t mrDomainID,
                           uint8_t taskTimeout, uint8_t secure) {
    CCritSecLock g(m_Lock);
    m_TcpPort = static_cast<uint32_t>(tcpPort);
    m_PeripheralID = peripheralID;
    m_MRDomainID = mrDomainID;
    m_TaskTimeout = taskTimeout;
    m_Secure = secure;
    // A secured link without TLS material is only traced, not refused; Configure still goes on.
    if (secure && !m_LinkSettings.tls)
        MRTraceMessage(
            "(MRMgr)\tConfigure(): secured link without TLS material: every VQR connection will be "
            "refused.");
    m_Link.SetSecuredChannelContext(m_LinkSettings.tls);
    // A rejected peer list leaves the manager unconfigured, so Activate will fail.
    if (!m_Link.SetAllowedPeers(m_LinkSettings.allowedPeers)) {
        m_Configured = false;
        return false;
    }
    m_Configured = m_Link.Configure(m_LinkSettings.listenAddress.c_str(), m_TcpPort, secure);
    return m_Configured;
}

// Fails until Configure has succeeded. The SCI thread is created once and then reused: each
// activation starts the same object again.
bool CMRManager::Activate() {
    CCritSecLock g(m_Lock);
    if (!m_Configured) return false;
    m_Active = true;
    if (!m_pSCIThread) m_pSCIThread = std::make_unique<SCIThread>(m_Link, *this);
    m_pSCIThread->Start();
    return true;
}

void CMRManager::Deactivate() {
    // exchange makes a second call, or a call before Activate, a no-op. Clearing m_Configured
    // means Configure must run again before the next Activate.
    if (!m_Active.exchange(false)) return;
    {
        CCritSecLock g(m_Lock);
        m_Configured = false;
    }
    m_Connected = false;
    if (m_pSCIThread) m_pSCIThread->Stop();  // closes the link and waits for the thread
}

// The STOP message does nothing in OnMessage. m_Stopped keeps a repeated Shutdown, or the
// destructor after one, from stopping twice. The result is always true.
bool CMRManager::Shutdown() {
    Deactivate();
    if (!m_Stopped) {
        QMessage(MRMGR_MSG_STOP, nullptr, 0);
        Stop();
        m_Stopped = true;
    }
    return true;
}

// ---- requests of the dialer core (their threads) --------------------------------

void CMRManager::PostRequest(int32_t subKind, const void* payload, size_t length, bool hurry) {
    // The record is fixed in size: a longer payload is cut to sizeof r.payload, and a zero length
    // copies nothing. A hurried request is queued with QMessage, and any other with
    // QMessageByNextTick.
    MRRequestRecord r;
    r.subKind = subKind;
    if (length) std::memcpy(r.payload, payload, std::min(length, sizeof r.payload));
    if (hurry)
        QMessage(MRMGR_MSG_REQUEST, &r, static_cast<int32_t>(sizeof r));
    else
        QMessageByNextTick(MRMGR_MSG_REQUEST, &r, static_cast<int32_t>(sizeof r));
}

bool CMRManager::ReserveAgentFromService(const char* service, int32_t port,
                                         int32_t preferredAgent) {
    // The 40-byte layout is the port at offset 0, the service at offsets 4 to 35 (terminated by
    // CopyText), and the preferred agent at offset 36. HandleRequest reads the same offsets. The
    // true result only means the request was posted; a failure reaches the listener later as
    // MR_RESERVATION_FAIL.
    uint8_t p[40] = {};
    WriteInt(p, port);
    CopyText(reinterpret_cast<char*>(p + 4), 32, service);
    WriteInt(p + 36, preferredAgent);
    PostRequest(MR_REQ_RESERVE_AGENT, p, sizeof p);
    return true;
}

bool CMRManager::CancelReservation(int32_t port) {
    // The port is the whole payload, which HandleRequest reads at offset 0.
    PostRequest(MR_REQ_CANCEL_RESERVATION, &port, sizeof port);
    return true;
}

bool CMRManager::ReleaseTask(int32_t port) {
    // Only forgets the task here, nothing goes to the peripheral: it can wait
    // for the next wake-up, and requests after it still find it done. Each
    // customer handed to an agent would otherwise wake this thread once.
    PostRequest(MR_REQ_RELEASE_TASK, &port, sizeof port, false);
    return true;
}

bool CMRManager::RequestTargetFromService(const char* service, const char* phoneNumber,
                                          int32_t port, int32_t preferredAgent,
                                          const Element_ECCValue* eccList) {
    // The task is built on the caller's thread. Its pointer then travels as raw bytes inside the
    // request, and ProcessRequestTargetFromService wraps it in a unique_ptr again.
    auto task = std::make_unique<CMRTask>(this, m_pListener, m_TaskTimeout);
    task->SetType(MRTASK_TYPE_TARGET);
    task->SetPort(port);
    task->SetECCList(eccList);
    CLIENT_TARGET_ACQUISITION_REQUEST_MSG request;
    request.port = port;
    CopyText(request.service, sizeof request.service, service);
    CopyText(request.phoneNumber, sizeof request.phoneNumber, phoneNumber);
    request.preferredAgent = preferredAgent;
    request.task = task.release();  // the manager thread takes it
    PostRequest(MR_REQ_TARGET, &request, sizeof request);
    return true;
}

void CMRManager::PostTick() {
    // Queues one tick message by hand; OnMessage routes it to OnTick just like a timer tick.
    QMessage(kThreadMsgTick, nullptr, 0, GetName(), 1000, -1);
}

// ---- SCI thread -----------------------------------------------------------------

void CMRManager::OnVqrConnected() {
    // Runs on the SCI thread. m_Connected is set at once, so reservation checks see it; the
    // session work follows through the queue.
    m_Connected = true;
    PostRequest(MR_REQ_VQR_CONNECTED, nullptr, 0);
}

// Ownership of the frame passes as the bytes of a raw pointer in the queue record, and OnMessage
// takes it back. The idle count is reset only while a session is open.
void CMRManager::OnFrame(std::unique_ptr<SCIMsg> message) {
    if (m_SessionOpen) m_IdleTicks = 0;
    SCIMsg* raw = message.release();
    QMessage(MRMGR_MSG_FRAME, &raw, static_cast<int32_t>(sizeof raw));
}

void CMRManager::OnVqrDisconnected() {
    // Both flags drop at once, before the manager thread cleans up in HandleDisconnected.
    m_Connected = false;
    m_SessionOpen = false;
    PostRequest(MR_REQ_VQR_DISCONNECTED, nullptr, 0);
}

// ---- the manager thread -----------------------------------------------------------

void CMRManager::Report(const MREventRecord& record) {
    // Reached from OnMessage handlers, so the listener runs on the manager thread while m_Lock is
    // held.
    m_pListener->OnMediaRoutingEvent(record);
}

void CMRManager::OnMessage(int32_t id, void* data, int32_t, int32_t) {
    // Every queued message is handled under m_Lock, which also guards Configure and
    // SetLinkSettings.
    CCritSecLock g(m_Lock);
    switch (id) {
        case MRMGR_MSG_STOP:
            break;
        case kThreadMsgTick:
            OnTick();
            break;
        case MRMGR_MSG_REQUEST:
            if (data) HandleRequest(*static_cast<const MRRequestRecord*>(data));
            break;
        case MRMGR_MSG_FRAME:
            if (data) {
                SCIMsg* raw;
                std::memcpy(&raw, data, sizeof raw);
                // The unique_ptr frees the frame after HandleFrame, even when the handler returns
                // early.
                std::unique_ptr<SCIMsg> msg(raw);
                HandleFrame(*msg);
            }
            break;
        default:
            break;
    }
}

void CMRManager::FlushHeldFrames() {
    // The emptiness check skips the lock when nothing is held.
    if (m_Outgoing.empty()) return;  // manager thread only, as is every change to it
    CCritSecLock g(m_Lock);
    FlushOutgoing();
}

void CMRManager::HandleRequest(const MRRequestRecord& r) {
    // For reservation, cancel and release requests, the first four payload bytes are the port; the
    // other kinds ignore this value.
    const int32_t port = ReadInt(r.payload);
    switch (r.subKind) {
        case MR_REQ_VQR_CONNECTED:
            // A new connection starts the wait for the peer's open, resets its counter, and begins
            // a new routing session whose ID the listener receives.
            m_AwaitingOpen = true;
            m_OpenWaitTicks = 0;
            m_RoutingSession = CMRTask::BeginRoutingSession();
            Report(MREventRecord::Session(MR_VQR_CONNECTED, m_RoutingSession));
            break;
        case MR_REQ_VQR_DISCONNECTED:
            HandleDisconnected();
            break;
        case MR_REQ_RESERVE_AGENT: {
            char service[32];
            std::memcpy(service, r.payload + 4, sizeof service);
            // Forces a terminator, whatever the 32 copied bytes hold.
            service[31] = 0;
            ProcessReserveAgentFromService(port, service, ReadInt(r.payload + 36));
            break;
        }
        case MR_REQ_CANCEL_RESERVATION:
            ProcessReservationCancel(port, false);
            break;
        case MR_REQ_CANCEL_TARGET:
            ProcessReservationCancel(port, true);
            break;
        case MR_REQ_RELEASE_TASK:
        case MR_REQ_RELEASE_TARGET:
            ProcessReleaseTask(port);
            break;
        case MR_REQ_TARGET: {
            CLIENT_TARGET_ACQUISITION_REQUEST_MSG request;
            // The copy also carries the task pointer, and ProcessRequestTargetFromService takes
            // ownership of it.
            std::memcpy(&request, r.payload, sizeof request);
            ProcessRequestTargetFromService(request);
            break;
        }
        default:
            break;
    }
}

void CMRManager::HandleDisconnected() {
    m_AwaitingOpen = false;
    // Frames held back are for the link that went: their tasks are dropped below.
    m_Outgoing.clear();
    // Held dialogue IDs are forgotten without a report; any of those tasks still waiting is
    // dropped by DropWaitingTasks below.
    m_OutgoingTasks.clear();
    Report(MREventRecord::Session(MR_VQR_DISCONNECTED, m_RoutingSession));
    // No answer can come any more for a dialogue that waits for one. Tasks
    // that have their answer keep running to their own time-out.
    DropWaitingTasks(MR_REASON_ROUTING_DISABLED);
}

void CMRManager::HandleFrame(const SCIMsg& msg) {
    const uint8_t* f = msg.frame.get();
    const uint32_t n = msg.length;
    // Each handler decodes its own frame from the bytes and length. An unknown type is only
    // traced, and the frame is still freed by the caller.
    switch (msg.type) {
        case 1001:
            RecvOpenReqMsg(f, n);
            break;
        case 1003:
            RecvCloseReqMsg(f, n);
            break;
        case 1005:
            RecvHeartbeatReqMsg(f, n);
            break;
        case 1101:
            RecvDoThisWithTaskMsg(f, n);
            break;
        case 1102:
            RecvNewTaskFailureEventMsg(f, n);
            break;
        case 1103:
            RecvRunApplicationScriptReqMsg(f, n);
            break;
        case 1106:
            RecvTerminateDialogueRespMsg(f, n);
            break;
        case 1107:
            RecvRoutingEnabledEventMsg(f, n);
            break;
        case 1108:
            RecvRoutingDisabledEventMsg(f, n);
            break;
        case 1109:
            RecvCancelMsg(f, n);
            break;
        case 1112:
            RecvRegisterVariablesResp(f, n);
            break;
        default: {
            const std::string name = MRMessageTypeName(static_cast<uint32_t>(msg.type));
            MRTraceMessage("(MRMgr)\tOnMessage(): Unexpected message received: [%s].",
                           name.c_str());
            break;
        }
    }
}

void CMRManager::OnTick() {
    CheckIdle();
    CheckOpenWait();
    // Expired IDs are collected first because RemoveTask erases from m_Tasks, which would break
    // the loop over it.
    std::vector<int32_t> expired;
    for (auto& [id, task] : m_Tasks)
        if (task->CheckTimeout()) expired.push_back(id);
    for (int32_t id : expired) RemoveTask(id);
    // Queued requests are scanned only while the count says any are pending. m_PendingTasks is
    // clamped at zero, and m_PendingTasksSeen mirrors its new value.
    if (m_PendingTasks > 0) {
        for (auto it = m_QueuedRequests.begin(); it != m_QueuedRequests.end();) {
            CMRTask* task = it->second.task;
            if (task && task->CheckTimeout()) {
                // The request never reached the VQR; the port must hear of it.
                task->ReportDropped(MR_REASON_ROUTING_DISABLED);
                delete task;
                it = m_QueuedRequests.erase(it);
                --m_PendingTasks;
            } else {
                ++it;
            }
        }
        if (m_PendingTasks < 0) m_PendingTasks = 0;
        m_PendingTasksSeen = m_PendingTasks;
    }
    ++m_TicksHandled;
}

// ---- the task map ------------------------------------------------------------------

void CMRManager::InsertTask(std::unique_ptr<CMRTask> task) {
    // A duplicate dialogue ID leaves the map, the port index and the count unchanged.
    const int32_t id = task->GetDialogueID();
    const int32_t port = task->GetPort();
    auto [it, inserted] = m_Tasks.emplace(id, std::move(task));
    if (!inserted) return;
    m_TasksByPort.emplace(port, id);
    ++m_TaskCount;
}

CMRTask* CMRManager::FindTask(int32_t dialogueID) {
    auto it = m_Tasks.find(dialogueID);
    return it == m_Tasks.end() ? nullptr : it->second.get();
}

CMRTask* CMRManager::FindTaskByPort(int32_t port) {
    auto it = m_TasksByPort.find(port);
    // A port that lost its dialogue entry yields null through FindTask.
    return it == m_TasksByPort.end() ? nullptr : FindTask(it->second);
}

const CMRTask* CMRManager::FindTaskByPyxTaskID(int32_t high, int32_t low) const {
    // A linear scan that matches only the high and low parts and ignores the third; it returns the
    // first match in the map's iteration order.
    for (const auto& [id, task] : m_Tasks) {
        int32_t h, l, s;
        task->GetPyxTaskID(h, l, s);
        if (h == high && l == low) return task.get();
    }
    return nullptr;
}

void CMRManager::RemoveTask(int32_t dialogueID) {
    auto it = m_Tasks.find(dialogueID);
    if (it == m_Tasks.end()) return;
    // Only the port entry whose ID matches is erased, so other dialogues indexed under the same
    // port stay. Erasing the map entry then destroys the task.
    auto range = m_TasksByPort.equal_range(it->second->GetPort());
    for (auto p = range.first; p != range.second; ++p) {
        if (p->second == dialogueID) {
            m_TasksByPort.erase(p);
            break;
        }
    }
    m_Tasks.erase(it);
    --m_TaskCount;
}

void CMRManager::DropAllTasks(int32_t reason) {
    TaskMap tasks;
    // The swap empties the map before any ReportDropped runs, so callbacks find no tasks. The
    // tasks are destroyed when the local map goes out of scope.
    tasks.swap(m_Tasks);
    m_TasksByPort.clear();
    m_TaskCount = 0;
    for (auto& [id, task] : tasks) task->ReportDropped(reason);
}

void CMRManager::DropWaitingTasks(int32_t reason) {
    std::vector<int32_t> waiting;
    // Reserved and acquired tasks are kept; every other state is collected first and then reported
    // and removed, since RemoveTask erases from the map.
    for (auto& [id, task] : m_Tasks)
        if (task->GetState() != MRTASK_RESERVED && task->GetState() != MRTASK_ACQUIRED)
            waiting.push_back(id);
    for (int32_t id : waiting) {
        FindTask(id)->ReportDropped(reason);
        RemoveTask(id);
    }
}

// ---- requests on the manager thread --------------------------------------------------

bool CMRManager::ProcessReserveAgentFromService(int32_t port, const char* service,
                                                int32_t preferredAgent) {
    // Unlike target requests, reservations are never queued: no link or disabled routing fails at
    // once with MR_RESERVATION_FAIL.
    if (!m_Connected) {
        MRTraceMessage(
            "(MRMgr)\tProcessReserveAgentFromService(): Received reservation request but not "
            "connected to VQR.");
        Report(MREventRecord::PortReason(MR_RESERVATION_FAIL, port, MR_REASON_ROUTING_DISABLED));
        return false;
    }
    if (!CMRTask::IsRoutingEnabled()) {
        MRTraceMessage(
            "(MRMgr)\tProcessReserveAgentFromService(): Received reservation request but routing "
            "not enabled.");
        Report(MREventRecord::PortReason(MR_RESERVATION_FAIL, port, MR_REASON_ROUTING_DISABLED));
        return false;
    }
    auto task = std::make_unique<CMRTask>(this, m_pListener, m_TaskTimeout);
    task->SetType(MRTASK_TYPE_RESERVATION);
    int32_t dialogueID = -1;
    // With more requests behind it (a burst of reservations), the frame waits
    // for theirs and they leave in one send, not one send each.
    m_HoldBack = MoreQueued();
    // Reset so that afterwards it tells whether SendMsg put this task's frame into m_Outgoing.
    m_HeldBack = false;
    const bool sent = task->GenerateNewTaskReq(m_PeripheralID, m_MRDomainID, service, nullptr, 0,
                                               port, dialogueID, preferredAgent, 0);
    // Turned off again, so later sends such as cancels and replies flush the held frames and go
    // out directly.
    m_HoldBack = false;
    if (!sent) {
        task->ReportDropped(MR_REASON_ROUTING_DISABLED);
        return false;
    }
    // Recorded so that FlushOutgoing can drop this task if the combined send fails; dialogueID was
    // filled in by GenerateNewTaskReq.
    if (m_HeldBack) m_OutgoingTasks.push_back(dialogueID);
    InsertTask(std::move(task));
    return true;
}

bool CMRManager::ProcessRequestTargetFromService(CLIENT_TARGET_ACQUISITION_REQUEST_MSG& request) {
    // Takes ownership of the task passed in as a raw pointer. On every return path it is either
    // inserted, reported dropped and freed, or released into the queue.
    std::unique_ptr<CMRTask> task(request.task);
    request.task = nullptr;
    if (!task) {
        MRTraceMessage(
            "(MRMgr)\tProcessRequestTargetFromService(): Received target acquisition request but "
            "no MR task "
            "allocated.");
        Report(MREventRecord::PortReason(MR_TARGET_ACQUISITION_FAIL, request.port,
                                         MR_REASON_ROUTING_DISABLED));
        return false;
    }
    // Forces terminators on both texts, which arrived as raw bytes from the queue record.
    request.phoneNumber[sizeof request.phoneNumber - 1] = 0;
    request.service[sizeof request.service - 1] = 0;
    if (m_Connected && CMRTask::IsRoutingEnabled()) {
        MRTraceMessage("(CMRManager)\t Sending task for phone number %s",
                       Shown(request.phoneNumber));
        int32_t dialogueID = -1;
        if (!task->GenerateNewTaskReq(m_PeripheralID, m_MRDomainID, request.service,
                                      request.phoneNumber, 0, request.port, dialogueID,
                                      request.preferredAgent, 1)) {
            task->ReportDropped(MR_REASON_ROUTING_DISABLED);
            return false;
        }
        InsertTask(std::move(task));
        return true;
    }
    MRTraceMessage("(CMRManager)\t Queuing task for phone number %s Task %p",
                   Shown(request.phoneNumber), static_cast<void*>(task.get()));
    // A queued request owns its raw task until FlushPendingTaskRequest, a time-out in OnTick, or
    // the destructor.
    task->SetState(MRTASK_QUEUED);
    // Keys come from CMRTask::NextSeqNo, and replay walks the map in key order.
    m_NextQueueKey = CMRTask::NextSeqNo(m_NextQueueKey);
    request.task = task.release();
    m_QueuedRequests[m_NextQueueKey] = request;
    ++m_PendingTasks;
    m_PendingTasksSeen = m_PendingTasks;
    return true;
}

bool CMRManager::FlushPendingTaskRequest() {
    MRTraceMessage("(CMRManager)\t FlushPendingTaskRequest with m_PendingTasks %d", m_PendingTasks);
    const bool any = m_PendingTasks > 0;
    if (any) {
        std::map<int32_t, CLIENT_TARGET_ACQUISITION_REQUEST_MSG> queued;
        // The swap lets a request that is queued again go into a fresh m_QueuedRequests instead of
        // the map being walked. The count drops before each replay, and a new queuing raises it
        // again: with 3 queued and the link gone meanwhile, it ends at 3. The result says whether
        // anything was pending, not whether anything was sent.
        queued.swap(m_QueuedRequests);
        for (auto& [key, request] : queued) {
            if (!request.task) continue;
            MRTraceMessage("(CMRManager)\t FlushPendingTaskRequest for phone number %s",
                           Shown(request.phoneNumber));
            --m_PendingTasks;
            ProcessRequestTargetFromService(
                request);  // queues it again when the link went down meanwhile
        }
        if (m_PendingTasks < 0) m_PendingTasks = 0;
        m_PendingTasksSeen = m_PendingTasks;
    }
    return any;
}

bool CMRManager::ProcessReservationCancel(int32_t port, bool target) {
    CMRTask* task = FindTaskByPort(port);
    if (!task) {
        MRTraceMessage(
            target
                ? "(MRMgr)\tProcessTargetAcquisitionCancel(): TargetAcquisitionCancel for "
                  "non-existent task."
                : "(MRMgr)\tProcessReservationCancel(): Reservation Cancel for non-existent task.");
        return false;
    }
    // Advances the shared send sequence number before the terminate request. The task stays in the
    // map until RecvTerminateDialogueRespMsg removes it; target only picks the trace text.
    const int32_t seq = CMRTask::NextSeqNo(CMRTask::GetSendSeqNo());
    CMRTask::SetSendSeqNo(seq);
    if (!task->SendTerminateDialoqueRequest(CMRTask::NextInvokeID(), seq, 0)) {
        MRTraceMessage(
            target
                ? "(MRMgr)\tProcessTargetAcquisitionCancel(): SendTerminateDialoqueRequest failed."
                : "(MRMgr)\tProcessReservationCancel(): SendTerminateDialoqueRequest failed.");
        return false;
    }
    return true;
}

void CMRManager::ProcessReleaseTask(int32_t port) {
    CMRTask* task = FindTaskByPort(port);
    // An unknown port is ignored without a trace, and nothing is sent to the peer.
    if (task) RemoveTask(task->GetDialogueID());
}

// ---- sending --------------------------------------------------------------------------

bool CMRManager::SendMsg(const MR_Message& msg) {
    // The buffer grows to the message length plus 8 and never shrinks.
    const uint32_t need = msg.GetMessageLength() + 8;
    if (m_SendBuffer.size() < need) m_SendBuffer.assign(need, 0);
    std::string errors;
    if (!msg.Encode(m_SendBuffer.data(), static_cast<uint32_t>(m_SendBuffer.size()), errors)) {
        // A reply that echoes a peer's bad value must not end the process.
        const std::string name = MRMessageTypeName(msg.GetMessageType());
        MRTraceMessage("(MRMgr)\tSendMsg(): Unable to serialize: [%s] message, error: %s.",
                       name.c_str(), errors.c_str());
        return false;
    }
    // The body length that the encoder wrote at the start of the frame; the whole frame is body
    // plus 8 bytes, so a body of 100 appends 108 bytes.
    const uint32_t body = mrwire::GetU32(m_SendBuffer.data());
    if (m_HoldBack && body <= MR_MAX_MESSAGE_LENGTH) {
        // When the held bytes would pass kMaxOutgoing they are sent first, and a failed flush
        // fails this send too.
        if (m_Outgoing.size() + body + 8 > kMaxOutgoing && !FlushOutgoing()) return false;
        m_Outgoing.insert(m_Outgoing.end(), m_SendBuffer.begin(), m_SendBuffer.begin() + body + 8);
        m_HeldBack = true;
        return true;
    }
    // Frames held back go first: the peripheral sees the order they were made in.
    if (!FlushOutgoing()) return false;
    return m_Link.SendMessage(m_SendBuffer.data());
}

// All held bytes go in one SendFrames call. The buffer and the task list are cleared whatever the
// outcome. On failure, each listed task still in the map is reported dropped and removed. With
// nothing held, the result is true.
bool CMRManager::FlushOutgoing() {
    if (m_Outgoing.empty()) return true;
    const bool sent = m_Link.SendFrames(m_Outgoing.data(), m_Outgoing.size());
    m_Outgoing.clear();
    std::vector<int32_t> tasks;
    tasks.swap(m_OutgoingTasks);
    if (sent) return true;
    for (int32_t id : tasks) {
        if (CMRTask* task = FindTask(id)) {
            task->ReportDropped(MR_REASON_ROUTING_DISABLED);
            RemoveTask(id);
        }
    }
    return false;
}

// ---- per-dialogue messages --------------------------------------------------------------

void CMRManager::RecvDoThisWithTaskMsg(const uint8_t* frame, uint32_t length) {
    Msg_DoThisWithTask msg;
    std::string errors;
    if (!msg.Decode(frame, length, errors)) {
        MRTraceMessage(
            "(MRMgr)\tRecvDoThisWithTaskMsg(): Unable to parse DoThisWithTask, error: %s.",
            errors.c_str());
        return;
    }
    CMRTask* task = FindTask(msg.GetDialogueID());
    if (!task) {
        MRTraceMessage(
            "(MRMgr)\tRecvDoThisWithTaskMsg(): Could not find task associated with DialogueID: "
            "[%d].",
            msg.GetDialogueID());
        return;
    }
    // A false result from the task ends the dialogue here; a true one keeps it in the map.
    if (!task->ProcessDoThisWithTask(msg)) RemoveTask(msg.GetDialogueID());
}

void CMRManager::RecvNewTaskFailureEventMsg(const uint8_t* frame, uint32_t length) {
    Msg_NewTaskFailureEvent msg;
    std::string errors;
    if (!msg.Decode(frame, length, errors)) {
        MRTraceMessage(
            "(MRMgr)\tRecvNewTaskFailureEventMsg(): Unable to parse NewTaskFailureEvent, error: "
            "%s.",
            errors.c_str());
        return;
    }
    CMRTask* task = FindTask(msg.GetDialogueID());
    if (!task) {
        MRTraceMessage(
            "(MRMgr)\tRecvNewTaskFailureEventMsg(): Could not find task associated with "
            "DialogueID: [%d].",
            msg.GetDialogueID());
        return;
    }
    task->ProcessNewTaskFailureEvent(msg);
    // A new-task failure always ends the dialogue after the task has reported it.
    RemoveTask(msg.GetDialogueID());
}

void CMRManager::RecvCancelMsg(const uint8_t* frame, uint32_t length) {
    Msg_Cancel msg;
    std::string errors;
    if (!msg.Decode(frame, length, errors)) {
        MRTraceMessage("(MRMgr)\tRecvCancelMsg(): Unable to parse Cancel, error: %s.",
                       errors.c_str());
        return;
    }
    CMRTask* task = FindTask(msg.GetDialogueID());
    if (!task) {
        MRTraceMessage(
            "(MRMgr)\tRecvCancelMsg(): Could not find task associated with DialogueID: [%d].",
            msg.GetDialogueID());
        return;
    }
    // The task stays in the map; it leaves later, through a terminate response or its own
    // time-out.
    task->ProcessCancel(msg);
}

void CMRManager::RecvRunApplicationScriptReqMsg(const uint8_t* frame, uint32_t length) {
    Msg_RunApplicationScriptReq msg;
    std::string errors;
    if (!msg.Decode(frame, length, errors)) {
        MRTraceMessage(
            "(MRMgr)\tRecvRunApplicationScriptReqMsg(): Unable to parse RunApplicationScriptReq, "
            "error: %s.",
            errors.c_str());
        return;
    }
    CMRTask* task = FindTask(msg.GetDialogueID());
    if (!task) {
        MRTraceMessage(
            "(MRMgr)\tRecvRunApplicationScriptReqMsg(): Could not find task associated with "
            "DialogueID: [%d].",
            msg.GetDialogueID());
        return;
    }
    // The task stays in the map after handling the script request.
    task->ProcessRunApplicationScriptReq(msg);
}

void CMRManager::RecvTerminateDialogueRespMsg(const uint8_t* frame, uint32_t length) {
    Msg_TerminateDialogueResp msg;
    std::string errors;
    if (!msg.Decode(frame, length, errors)) {
        MRTraceMessage(
            "(MRMgr)\tRecvTerminateDialogueRespMsg(): Unable to parse TerminateDialogueResp.  %s",
            errors.c_str());
        return;
    }
    CMRTask* task = FindTask(msg.GetDialogueID());
    if (!task) {
        MRTraceMessage(
            "(MRMgr)\tRecvTerminateDialogueRespMsg(): Could not find task associated with "
            "DialogueID: [%d] - "
            "could not terminate dialogue.",
            msg.GetDialogueID());
        return;
    }
    task->ProcessTerminateDialogueResp(msg);
    // The terminate response is where a dialogue cancelled by ProcessReservationCancel finally
    // leaves the map.
    RemoveTask(msg.GetDialogueID());
}

void CMRManager::RecvRoutingEnabledEventMsg(const uint8_t* frame, uint32_t length) {
    Msg_RoutingEnabledEvent msg;
    std::string errors;
    if (!msg.Decode(frame, length, errors)) {
        MRTraceMessage(
            "(MRMgr)\tRecvRoutingEnabledEventMsg(): Unable to parse RoutingEnabledEvent, error: "
            "%s.",
            errors.c_str());
        return;
    }
    // Routing must count as enabled before the flush; otherwise every replayed request would be
    // queued again.
    CMRTask::ProcessRoutingEnabledEvent();
    FlushPendingTaskRequest();
}

void CMRManager::RecvRoutingDisabledEventMsg(const uint8_t* frame, uint32_t length) {
    Msg_RoutingDisabledEvent msg;
    std::string errors;
    if (!msg.Decode(frame, length, errors)) {
        MRTraceMessage(
            "(MRMgr)\tRecvRoutingDisabledEventMsg(): Unable to parse RoutingDisabledEvent, error: "
            "%s.",
            errors.c_str());
        return;
    }
    CMRTask::ProcessRoutingDisabledEvent(msg);
    // Drops every task, reserved and acquired ones included, unlike a disconnect. Queued target
    // requests stay until routing is enabled or they time out.
    DropAllTasks(MR_REASON_ROUTING_DISABLED);
}

void CMRManager::RecvRegisterVariablesResp(const uint8_t* frame, uint32_t length) {
    Msg_RegisterVariablesResp msg;
    std::string errors;
    // The decoded content is not used; only a decode failure leaves a trace.
    if (!msg.Decode(frame, length, errors))
        MRTraceMessage("(MRMgr)\tRecvRegisterVariablesResp: Unable to parse message, error: %s.",
                       errors.c_str());
}
