/*
 * Runs the dialer's dispatch thread: producers on other threads call QueueMessage, QueueObject,
 * OnHUXEvent, OnCallEvent or OnMediaRoutingEvent, which put their data on this thread's queue.
 * CDispatch::OnMessage handles the ids only it knows, then hands over to CDispatchBase::OnMessage.
 * That handles stop and maintenance, unwraps queued object addresses, and times Route, which picks
 * the owning component by id (and DispatchHUXMessage by record type). Every component is loaded
 * from DialerComponents on each use, so any may be absent; a missing owner drops the message with
 * a trace. Each tick first rebuilds the status line and up/down report in UpdateDialerStatus, then
 * OnTick fans out to the components.
 */
#include "dialer/dispatch/CDispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerGlobals.h"
#include "dialer/config/CConfigMsgListener.h"
#include "dialer/dispatch/DialerSoftphone.h"
#include "dialer/dispatch/DialerStatusMessage.h"
#include "logging/OVL.h"
#include "logging/OVLStatusTitle.h"
#include "mediarouting/CMRManager.h"
#include "mediarouting/CMRTask.h"
#include "platform/Clock.h"
#include "platform/ConsoleTitle.h"
#include "runtime/SpinWait.h"
#include "telephony/TelephonyServices.h"

namespace {

// Route calls lasting strictly longer than this are traced with the queue depth: 1500 ms is
// logged, exactly 1000 ms is not.
constexpr uint32_t kSlowMessageMs = 1000;
// Exclusive upper bound on the port index for a single-port dump; index -1 dumps all ports
// instead.
constexpr int32_t kMaxPortDump = 4000;
// Line cap handed to DumpCalls for the all-calls dump.
constexpr int32_t kMaxCallDumpLines = 1000;

// Default reply target: ignores the session and writes the dump text to the trace log.
void ReplyToLog(int32_t /*session*/, const std::string& text) {
    OVLTraceMessage("%s", text.c_str());
}

// Atomic because SetDebugReply may run on another thread while the dispatch thread loads it for a
// dump.
std::atomic<DebugReplyFn> g_debugReply{&ReplyToLog};

// Ids handed whole to the customer manager; Route checks this set only after the distributor's
// set.
bool IsCustomerManagerMessage(int32_t id) {
    switch (id) {
        case 2000:
        case 2010:
        case 2040:
        case 2090:
        case 2600:
        case 2610:
            return true;
        default:
            return false;
    }
}

// Ids owned by the distributor, the timer included; CTI call events are absent here because Route
// fans them out to several components.
bool IsDistributorMessage(int32_t id) {
    switch (id) {
        case DISPATCH_MSG_TELEPHONY_EVENT:
        case 2020:
        case 2030:
        case DISPATCH_MSG_RESERVE_PREDICTIVE:
        case DISPATCH_MSG_RESERVE_PREVIEW:
        case DISPATCH_MSG_RESERVE_CALLBACK:
        case DISPATCH_MSG_DIAL_CUSTOMERS:
        case kThreadMsgTimer:
            return true;
        default:
            return false;
    }
}

// Campaign-manager record types that belong to the configuration handler, which also receives the
// link-down record.
bool IsConfigMessageType(int32_t type) {
    switch (type) {
        case 100:
        case 200:
        case 220:
        case 235:
        case 280:
        case 490:
        case 500:
        case 540:
        case 560:
        case 710:
        case 720:
            return true;
        default:
            return false;
    }
}

// The message is dropped after this trace; nothing retries it.
void NoHandler(int32_t id) {
    OVLTraceMessage("(DDisp)\tOnMessage(): No component for message ID: [%d]; dropped.", id);
}

}  // namespace

// A function-local static, so it is initialised on first use whatever the static initialisation
// order, and starts null.
std::atomic<CDispatch*>& DispatchPointer() {
    static std::atomic<CDispatch*> dispatch{nullptr};
    return dispatch;
}

// SIP state sits in bits 2–3. Example: 0x07 (CM 0x01, CTI 0x02, SIP bits 0x04) gives state 1, up;
// 0x0B gives state 2, up; 0x0F gives state 3, not up; 0x0C lacks CM and CTI, not up.
bool DialerStatusIsUp(uint32_t flags) {
    uint32_t sip = (flags & STATUS_SIP_MASK) >> 2;
    return (flags & STATUS_CM_CONFIGURED) && (flags & STATUS_CTI_ACTIVE) && (sip == 1 || sip == 2);
}

// ---- CDispatchBase -------------------------------------------------------------

CDispatchBase::CDispatchBase(CEventDistributor* sideASocket, DialerComponents* components)
    : CThread("CDispatch", false), CHUXListener(sideASocket), m_pComponents(components) {
    // CTI, media-routing and campaign-manager events arrive in bursts; the
    // receive threads hand them over without waking a sleeping dispatcher.
    SetWatchBeforeSleep(kBurstWatch);
}

// Qualified CThread::Stop only ends the loop; the virtual Stop for message 200 is not run, so
// destruction never releases records or deletes the call manager.
CDispatchBase::~CDispatchBase() {
    if (IsRunning()) CThread::Stop();
}

// A null argument restores the log writer, so HandleDebugRequest always has a reply function to
// call.
void CDispatchBase::SetDebugReply(DebugReplyFn reply) {
    g_debugReply.store(reply != nullptr ? reply : &ReplyToLog);
}

// Params -1, -1 mean "plain data" to OnMessage; the sender name is this thread's own.
void CDispatchBase::QueueMessage(int32_t id, const void* data, int32_t length) {
    QMessage(id, data, length, GetName(), -1, -1);
}

namespace {
// Any value other than -1 works as long as no plain message uses it as param2.
constexpr int32_t kObjectMessage = 0x4F424A;  // param2 of a queued object address
}  // namespace

// Queues the bytes of the pointer variable, not the object, so the object must still exist when
// the dispatch thread handles the message.
void CDispatchBase::QueueObject(int32_t id, void* object, int32_t param1) {
    QMessage(id, &object, static_cast<int32_t>(sizeof object), GetName(), param1, kObjectMessage);
}

// Queued with the full record size; Route checks the queued length again before reading it.
void CDispatchBase::OnHUXEvent(HuxEventRecord* record) {
    QueueMessage(DISPATCH_MSG_HUX_RECORD, record, static_cast<int32_t>(sizeof(HuxEventRecord)));
}

void CDispatchBase::OnCallEvent(CCall* call) {
    QueueMessage(DISPATCH_MSG_CTI_CALL, call, static_cast<int32_t>(sizeof(CCall)));
}

// Once m_bStop is set every message is ignored, a second stop included; stop and maintenance ids
// are handled before unwrapping and are not timed.
void CDispatchBase::OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) {
    if (m_bStop.load()) return;
    switch (id) {
        case DISPATCH_MSG_STOP:
            Stop();
            return;
        case DISPATCH_MSG_MAINTENANCE:
            HandleMaintenanceShutdown();
            return;
        case DISPATCH_MSG_MAINTENANCE_COMPLETE:
            MaintenanceComplete();
            return;
        default:
            break;
    }
    // Reads the queued address back into data; a missing or short payload yields null, and param2
    // returns to -1 so handlers never see the marker.
    if (param2 == kObjectMessage) {
        void* object = nullptr;
        if (data != nullptr && QueuedLength(sizeof object) >= sizeof object)
            std::memcpy(&object, data, sizeof object);
        data = object;
        param2 = -1;
    }
    // Unsigned subtraction survives tick wraparound: start 0xFFFFFF00 and end 0x100 give 0x200,
    // i.e. 512 ms.
    uint32_t start = GetTickCount();
    Route(id, data, param1, param2);
    uint32_t spent = GetTickCount() - start;
    if (spent > kSlowMessageMs)
        OVLTraceMessage(
            "(DDisp)\tOnMessage(): Processed message ID: [%d], time spent: [%d] milliseconds, "
            "queue length: [%d].",
            id, static_cast<int>(spent), static_cast<int>(GetQueueDepth()));
}

// Order matters: the distributor's id set is checked first, then the customer manager's, then the
// explicit cases.
void CDispatchBase::Route(int32_t id, void* data, int32_t param1, int32_t param2) {
    DialerComponents& c = *m_pComponents;
    if (IsDistributorMessage(id)) {
        if (IDialerDistributor* d = c.distributor.load())
            d->OnMessage(id, data, param1, param2);
        else
            NoHandler(id);
        return;
    }
    if (IsCustomerManagerMessage(id)) {
        if (ICustomerManager* m = c.customerManager.load())
            m->OnMessage(id, data, param1, param2);
        else
            NoHandler(id);
        return;
    }
    switch (id) {
        // One CTI call event goes to up to four components in this order; absent ones are skipped
        // without a NoHandler trace.
        case DISPATCH_MSG_CTI_CALL:
            if (IDialerDistributor* d = c.distributor.load())
                d->OnMessage(id, data, param1, param2);
            if (ISkillGroupMonitor* m = c.skillGroupMonitor.load())
                m->OnMessage(id, data, param1, param2);
            if (IFailoverMonitor* f = c.failover.load()) f->OnMessage(id, data, param1, param2);
            if (IConfigMessageHandler* h = c.configMessages.load())
                h->OnCallEvent(static_cast<CCall*>(data));
            return;
        case DISPATCH_MSG_HUX_RECORD:
            // Rejects payloads shorter than a record, so DispatchHUXMessage never reads past the
            // queued bytes.
            if (data == nullptr || QueuedLength(sizeof(HuxEventRecord)) < sizeof(HuxEventRecord)) {
                OVLTraceMessage("(DDisp)\tOnMessage(): Short campaign-manager record dropped.");
                return;
            }
            DispatchHUXMessage(*static_cast<const HuxEventRecord*>(data));
            return;
        // Copies at most the queued bytes; a direct call, outside the queue, copies the whole
        // struct.
        case DISPATCH_MSG_DEBUG_REQUEST: {
            // A shorter request leaves the rest of its fields zero.
            DebugRequest request;
            if (data != nullptr)
                std::memcpy(&request, data, std::min(QueuedLength(sizeof request), sizeof request));
            // Forces a terminator so device-name lookups reading text as a C string stop inside
            // its 50 bytes.
            request.text[sizeof request.text - 1] = '\0';
            HandleDebugRequest(request);
            return;
        }
        // For CDispatch this runs after UpdateDialerStatus, so components tick against the freshly
        // built flags.
        case kThreadMsgTick:
            OnTick(param1, param2);
            return;
        default:
            OVLTraceMessage("(DDisp)\tOnMessage(): Unhandled event: message ID: [%d].", id);
            return;
    }
}

// No current message means a direct call, so the caller's size is trusted; a zero or negative
// queued length counts as 0 and fails every size check.
size_t CDispatchBase::QueuedLength(size_t whenCalledDirectly) const {
    const ThreadMessage* m = GetCurrentMessage();
    if (m == nullptr) return whenCalledDirectly;
    return m->length > 0 ? static_cast<size_t>(m->length) : 0;
}

// Configuration types and link-down go to the configuration handler; link-down then also disables
// personal callbacks, after that handler has run.
void CDispatchBase::DispatchHUXMessage(const HuxEventRecord& record) {
    DialerComponents& c = *m_pComponents;
    int32_t type = record.MessageType();
    // const_cast only because the component interface takes void*; handlers get the caller's
    // record address.
    void* data = const_cast<HuxEventRecord*>(&record);
    if (IsConfigMessageType(type) || type == HUX_RECORD_LINK_DOWN) {
        if (IConfigMessageHandler* h = c.configMessages.load())
            h->OnHUXMessage(record);
        else
            OVLTraceMessage("(DDisp)\tDispatchHUXMessage(): No configuration handler for: [%d].",
                            type);
        if (type == HUX_RECORD_LINK_DOWN)
            if (IPersonalCallback* p = c.personalCallback.load()) p->SetEnabled(false);
        return;
    }
    switch (type) {
        case 230:
        case 510:
            if (ICustomerManager* m = c.customerManager.load())
                m->OnMessage(DISPATCH_MSG_HUX_RECORD, data, -1, -1);
            else
                NoHandler(type);
            return;
        case 250:
            if (ISkillGroupMonitor* m = c.skillGroupMonitor.load())
                m->OnMessage(DISPATCH_MSG_HUX_RECORD, data, -1, -1);
            else
                NoHandler(type);
            return;
        default:
            OVLTraceMessage("(DDisp)\tDispatchHUXMessage(): Unhandled HUX message: [%d].", type);
            return;
    }
}

// Configuration listener and handler always tick; the rest tick only once both a call manager and
// a failover monitor exist.
void CDispatchBase::OnTick(int32_t param1, int32_t param2) {
    DialerComponents& c = *m_pComponents;
    if (CConfigMsgListener* l = c.configListener.load()) l->OnRegistryTick();
    if (IConfigMessageHandler* h = c.configMessages.load()) h->OnTick();
    if (g_pCallManager.load() == nullptr || c.failover.load() == nullptr) return;
    if (IPersonalCallback* p = c.personalCallback.load()) p->WakeUp();
    if (IDialerDistributor* d = c.distributor.load())
        d->OnMessage(kThreadMsgTick, nullptr, param1, param2);
    if (ISkillGroupMonitor* m = c.skillGroupMonitor.load())
        m->OnMessage(kThreadMsgTick, nullptr, param1, param2);
    if (ICustomerManager* m = c.customerManager.load())
        m->OnMessage(kThreadMsgTick, nullptr, param1, param2);
    if (IFailoverMonitor* f = c.failover.load())
        f->OnMessage(kThreadMsgTick, nullptr, param1, param2);
    if (IPortGroupStats* s = c.portStats.load())
        s->OnMessage(kThreadMsgTick, nullptr, param1, param2);
    if (IPerfMetrics* p = c.perfMetrics.load()) p->Update();
}

// The flag is set first, so OnMessage ignores everything still queued; records are released while
// the call manager exists, and the stop event is set only after all cleanup.
void CDispatchBase::Stop() {
    m_bStop.store(1);
    DialerComponents& c = *m_pComponents;
    if (g_pCallManager.load() != nullptr) {
        if (ICustomerManager* m = c.customerManager.load()) m->ReleaseAllRecord();
        // The request builder writes through the call manager's connection.
        delete g_pCTIAdapter.exchange(nullptr);
        delete g_pCallManager.exchange(nullptr);
    }
    // Ports and performance counters are cleared even when no call manager was ever created.
    if (IPortManager* p = c.portManager.load()) p->ClearAllPorts();
    if (IPerfMetrics* p = c.perfMetrics.load()) p->Reset();
    m_stopEvent.Set();
}

// With the dialer at least up and a distributor present, the distributor's restrictive thread
// performs the wind-down; otherwise shutdown completes immediately.
void CDispatchBase::HandleMaintenanceShutdown() {
    IDialerDistributor* d = m_pComponents->distributor.load();
    if (GetDialerState() >= DIALER_STATE_UP && d != nullptr) {
        d->StartRestrictiveDialingThread();
        return;
    }
    // Nothing is dialling: nothing to wind down.
    OVLTraceMessage(
        "(DDisp)\tHandleMaintenanceShutdown: Dialer was not Active, Going Down Gracefully");
    MaintenanceComplete();
}

// Without a dialer control component nothing is set and no shutdown is signalled.
void CDispatchBase::MaintenanceComplete() {
    if (IDialerControl* dialer = m_pComponents->dialer.load()) {
        dialer->SetState(14);
        dialer->SignalShutdown();
    }
}

// Dumps of ports, calls, skill groups and the distributor need both a call manager and a failover
// monitor.
bool CDispatchBase::IsConfiguredForDumps() const {
    return g_pCallManager.load() != nullptr && m_pComponents->failover.load() != nullptr;
}

// The session defaults to word1; codes that use word1 as a port index or leave it unused take the
// session from word2. Unknown codes get no reply, yet every request sets the command-done event if
// present.
void CDispatchBase::HandleDebugRequest(const DebugRequest& r) {
    DialerComponents& c = *m_pComponents;
    DebugReplyFn reply = g_debugReply.load();
    const bool configured = IsConfiguredForDumps();
    std::string out;
    int32_t session = r.word1;
    bool answer = true;
    switch (r.code) {
        case 20: {
            session = r.word2;
            IPortManager* p = c.portManager.load();
            if (configured && p != nullptr) {
                // word1 -1 dumps all ports, 0–3999 one port; any other index leaves out empty, so
                // the reply is just "</end>"; a nonzero word3 sets the dump's flag.
                if (r.word1 == -1)
                    p->DumpPorts(r.word3 != 0, out);
                else if (r.word1 >= 0 && r.word1 < kMaxPortDump)
                    p->DumpPort(r.word1, r.word3 != 0, out);
            }
            break;
        }
        case 30:
            session = r.word2;
            // text is the device searched for, terminated earlier in Route.
            if (configured)
                if (CCallManager* m = g_pCallManager.load()) m->DumpCallsForDevice(r.text, out);
            break;
        case 40:
            session = r.word2;
            if (configured) {
                if (CCallManager* m = g_pCallManager.load()) {
                    std::vector<std::string> lines;
                    m->DumpCalls(lines, kMaxCallDumpLines);
                    // Lines are joined with no separator added between them.
                    for (const std::string& l : lines) out += l;
                }
            }
            break;
        case 50:
            // Needs no call manager: configuration can be dumped before CTI is up.
            if (CConfigMsgListener* l = c.configListener.load()) l->DumpConfig(out);
            break;
        case 60:
            if (configured) {
                if (ISkillGroupManager* m = c.skillGroupManager.load())
                    m->DumpSkillGroup(r.word2, out);
                // Example: skill 12 with nothing dumped replies "No records found for skill:
                // 12\n".
                if (out.empty()) {
                    char line[64];
                    std::snprintf(line, sizeof line, "No records found for skill: %d\n", r.word2);
                    out = line;
                }
            }
            break;
        case 70:
            if (configured) {
                if (r.word2 == 1) {
                    // With word2 1 the status line's first word is replaced: "inst-Dialer
                    // QMDialer_SIP -A [CM(A)-A]" becomes "~" plus the computer name plus "
                    // QMDialer_SIP -A [CM(A)-A]\n"; a line without a blank leaves only the name.
                    size_t blank = m_strStatusLine.find(' ');
                    out += "~" + DialerComputerName() +
                           (blank == std::string::npos ? std::string()
                                                       : m_strStatusLine.substr(blank)) +
                           "\n";
                }
                ISkillGroupManager* m = c.skillGroupManager.load();
                std::string lines;
                // A false return appends the fallback text even if lines was partly filled.
                if (m != nullptr && m->DumpStatistics(lines))
                    out += lines;
                else
                    out += "No skill groups configured";
            }
            break;
        case 80:
            // Channel output does not go into the reply; the reply is always "Done</end>".
            if (SoftphoneAdapterService* a = g_pSoftphoneAdapter.load())
                if (a->HasDispatchThread()) a->DumpChannels();
            out = "Done";
            break;
        case 90:
            if (configured)
                if (IDialerDistributor* d = c.distributor.load()) d->Dump(r.word2 != 0, out);
            break;
        // Replies with only the end marker.
        case 100:
            break;
        case 110:
            if (IPerfMetrics* p = c.perfMetrics.load()) p->DumpPerfMon(out);
            break;
        // Side letter, or 'U' with no side switch; replied directly, without "</end>".
        case 140: {
            ICampaignManagerSideSwitch* s = c.sideSwitch.load();
            out =
                std::string("CampaignManager-") + (s != nullptr ? s->GetCurrentSide() : 'U') + "\n";
            reply(session, out);
            answer = false;
            break;
        }
        default:
            answer = false;
            break;
    }
    // Every answered code ends with the "</end>" marker appended.
    if (answer) reply(session, out + "</end>");
    if (Event* done = DialerCommandDoneEvent().load()) done->Set();
}

// ---- CDispatch -------------------------------------------------------------------

CDispatch::CDispatch(CEventDistributor* sideASocket, DialerComponents* components)
    : CDispatchBase(sideASocket, components) {}

CDispatch::~CDispatch() {
    // The loop calls this object's handler: it ends before any part goes.
    if (IsRunning()) CThread::Stop();
}

// MR events and station assignments are handled only here; a tick falls through to the base after
// UpdateDialerStatus, so it also reaches OnTick.
void CDispatch::OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) {
    if (m_bStop.load()) return;
    switch (id) {
        case DISPATCH_MSG_STOP:
            Stop();
            return;
        case DISPATCH_MSG_MR_EVENT:
            if (IDialerDistributor* d = m_pComponents->distributor.load())
                d->OnMessage(id, data, param1, param2);
            else
                NoHandler(id);
            return;
        case DISPATCH_MSG_STATIONS_ASSIGNED:
            if (IConfigMessageHandler* h = m_pComponents->configMessages.load())
                h->OnRegistrationComplete(data,
                                          GetCurrentMessage() ? GetCurrentMessage()->length : 0);
            else
                NoHandler(id);
            return;
        case kThreadMsgTick:
            UpdateDialerStatus();
            break;
        default:
            break;
    }
    CDispatchBase::OnMessage(id, data, param1, param2);
}

// Always reports 1; the record is queued with its own size.
int CDispatch::OnMediaRoutingEvent(const MREventRecord& record) {
    QueueMessage(DISPATCH_MSG_MR_EVENT, &record, static_cast<int32_t>(sizeof record));
    return 1;
}

// Same bit decode as DialerStatusIsUp, on the stored flags only.
bool CDispatch::IsSIPUsable() {
    uint32_t sip = (GetStatusFlags() & STATUS_SIP_MASK) >> 2;
    return sip == 1 || sip == 2;
}

// No call manager counts as no calls left.
bool CDispatch::NoCallsLeft() {
    CCallManager* m = g_pCallManager.load();
    return m == nullptr || m->GetCallCount() == 0;
}

// Runs each tick once the state reaches maintenance and advances at most one state per tick:
// restrictive to MR-down once the disconnect handle is valid and all ports are free, MR-down to
// shutdown once the wait handle is valid and no calls remain.
void CDispatch::MaintenanceStep() {
    DialerComponents& c = *m_pComponents;
    IDialerDistributor* d = c.distributor.load();
    if (d == nullptr) return;
    switch (GetDialerState()) {
        case DIALER_STATE_MM_RESTRICTIVE: {
            if (!d->IsValidHandle(MaintenanceEvent::DisconnectMR)) return;
            // Reservations of empty groups are released on every waiting tick, before the port
            // check.
            if (ISkillGroupManager* m = c.skillGroupManager.load())
                m->ReleaseReservationsOfEmptyGroups();
            IPortManager* p = c.portManager.load();
            if (p == nullptr || p->AreAllPortsFree()) {
                OVLTraceMessage("(DDisp)\tMM-Dialer setting event to make MR down ");
                SetDialerState(DIALER_STATE_MM_MR_DOWN);
                d->SignalEvent(MaintenanceEvent::DisconnectMR);
            }
            return;
        }
        case DIALER_STATE_MM_MR_DOWN:
            if (d->IsValidHandle(MaintenanceEvent::WaitForShutdown) && NoCallsLeft()) {
                OVLTraceMessage("(DDisp)\tMM-Dialer setting event to shutdown");
                SetDialerState(DIALER_STATE_MM_SHUTDOWN);
                d->SignalEvent(MaintenanceEvent::WaitForShutdown);
            }
            return;
        default:
            return;
    }
}

// Text and flags are built together in order CM, CTI, Ports, MR, SIP; a missing component shows
// "U" and leaves its bit clear.
std::string CDispatch::BuildStatusLine(uint32_t* flagsOut) {
    DialerComponents& c = *m_pComponents;
    uint32_t flags = 0;
    char part[128];
    std::string parts;

    CConfigMsgListener* listener = c.configListener.load();
    if (listener == nullptr) {
        parts += "[CM-U]  ";
    } else {
        ICampaignManagerSideSwitch* s = c.sideSwitch.load();
        char side[2] = {s != nullptr ? s->GetCurrentSide() : 'U', '\0'};
        IConfigMessageHandler* h = c.configMessages.load();
        bool configured = h != nullptr && h->IsConfigured();
        std::snprintf(part, sizeof part, "[CM(%s)-%s]  ", side, configured ? "A" : "X");
        parts += part;
        if (configured) flags |= STATUS_CM_CONFIGURED;
    }

    IFailoverMonitor* failover = c.failover.load();
    if (failover == nullptr) {
        parts += "[CTI-U]  ";
    } else {
        // -1 means disconnected. Active 0 and standby 1 give
        // "[CTI-(Active:SideA,StandBy:SideB)-Act]  ".
        int32_t active = failover->GetActiveSide();
        int32_t standby = failover->GetStandbySide();
        char activeText[32], standbyText[32];
        if (active != -1) {
            flags |= STATUS_CTI_ACTIVE;
            std::snprintf(activeText, sizeof activeText, "Active:Side%s", active != 0 ? "B" : "A");
        } else {
            std::snprintf(activeText, sizeof activeText, "Active:%s", "Dis");
        }
        if (standby != -1)
            std::snprintf(standbyText, sizeof standbyText, "StandBy:Side%s",
                          standby == 1 ? "B" : "A");
        else
            std::snprintf(standbyText, sizeof standbyText, "StandBy:%s", "Dis");
        std::snprintf(part, sizeof part, "[CTI-(%s,%s)-%s]  ", activeText, standbyText,
                      active != -1 ? "Act" : "Dis");
        parts += part;
    }

    // Port counts show only with both listener and failover monitor; each absent source counts 0.
    if (listener != nullptr && failover != nullptr) {
        IConfigMessageHandler* h = c.configMessages.load();
        IDialerDistributor* d = c.distributor.load();
        IPortManager* p = c.portManager.load();
        std::snprintf(part, sizeof part, "[Ports C:%d,R:%d,B:%d]  ",
                      h != nullptr ? h->GetPortMapCount() : 0,
                      d != nullptr ? d->GetRegisteredPortCount() : 0,
                      p != nullptr ? p->GetBlockedPortCount() : 0);
        parts += part;
    } else {
        parts += "[Ports-X]  ";
    }

    CMRManager* mr = g_pMRManager.load();
    if (mr == nullptr) {
        parts += "[MR-U]  ";
    } else if (mr->IsConnected()) {
        // Connected shows A or NR depending on routing, and sets the MR bit either way.
        std::snprintf(part, sizeof part, "[MR-%s]  ", CMRTask::IsRoutingEnabled() ? "A" : "NR");
        parts += part;
        flags |= STATUS_MR_CONNECTED;
    } else {
        parts += "[MR-X]  ";
    }

    ISipUATelephonyServer* sip = g_pSipUATelephonyServer.load();
    int32_t sipState = sip != nullptr ? sip->GetSIPState() : 0;
    // A dialer of type 2 dials through its stations instead.
    if (SoftphoneBackEndSelected()) sipState = SoftphoneTelephonyState();
    switch (sipState) {
        case SIP_STATE_DOWN:
            parts += "[SIP-D]";
            break;
        case SIP_STATE_ACTIVE:
            parts += "[SIP-A]";
            break;
        case SIP_STATE_HB_FAILED:
            parts += "[SIP-X]";
            break;
        default:
            parts += "[SIP-U]";
            break;
    }
    // Only the low two bits of the state are kept, placed in bits 2–3: state 2 becomes 0x08.
    flags |= (static_cast<uint32_t>(sipState) & 0x3u) << 2;

    char head[320];
    const char* instance = DialerInstanceName().c_str();
    // Prefix -X when not up, -A when up with MR, -R when up without; -X carries two trailing
    // blanks, the others one.
    if (!DialerStatusIsUp(flags))
        std::snprintf(head, sizeof head, "%s-Dialer QMDialer_SIP -X  ", instance);
    else if ((flags & STATUS_MR_CONNECTED) != 0)
        std::snprintf(head, sizeof head, "%s-Dialer QMDialer_SIP -A ", instance);
    else
        std::snprintf(head, sizeof head, "%s-Dialer QMDialer_SIP -R ", instance);
    *flagsOut = flags;
    return head + parts;
}

// A failed send keeps the status for RetryPendingStatus; a success clears it. The side appears
// only in the up-transition trace.
void CDispatch::SendStatus(int32_t status, bool becameUp) {
    uint8_t message[kDialerStatusSize];
    BuildDialerStatusMessage(status, message);
    ICampaignManagerSender* sender = m_pComponents->sender.load();
    bool sent = sender != nullptr && sender->SendToCampaignManager(message, sizeof message);
    ICampaignManagerSideSwitch* s = m_pComponents->sideSwitch.load();
    char side[2] = {s != nullptr ? s->GetCurrentSide() : 'U', '\0'};
    if (becameUp) {
        if (sent)
            OVLTraceMessage(
                "(DDisp)\tSuccessfully sent status update to Campaign Manager[%s]: [%d].", side,
                status);
        else
            OVLTraceMessage("(DDisp)\tUnable to send status update to Campaign Manager[%s].", side);
    } else {
        if (sent)
            OVLTraceMessage("(DDisp)\tSuccessfully sent status update to Campaign Manager: [%d].",
                            status);
        else
            OVLTraceMessage("(DDisp)\tUnable to send status update to Campaign Manager.");
    }
    // The campaign manager must learn the change: try again on the next tick.
    m_nPendingStatus = sent ? -1 : status;
}

// A pending 3 is repeated only while the flags are still up, any other value only while not up: a
// pending 0 with the dialer up again is dropped.
void CDispatch::RetryPendingStatus() {
    if (m_nPendingStatus < 0) return;
    bool up = DialerStatusIsUp(GetStatusFlags());
    // Only a status that still holds is worth repeating.
    if ((m_nPendingStatus == 3) != up) {
        m_nPendingStatus = -1;
        return;
    }
    SendStatus(m_nPendingStatus, m_nPendingStatus == 3);
}

// Order: build line, compare flags, send transitions, retry, step maintenance, refresh the title.
void CDispatch::UpdateDialerStatus() {
    uint32_t flags = 0;
    std::string line = BuildStatusLine(&flags);
    uint32_t old = GetStatusFlags();
    bool transition = false;
    if (flags != old) {
        OVLTraceMessage("(DDisp)\tDialer status change: OLD: %s [0x%x].", m_strStatusLine.c_str(),
                        old);
        m_dwStatusFlags.store(flags);
        OVLTraceMessage("(DDisp)\tDialer status change: NEW: %s [0x%x].", line.c_str(), flags);
        bool wasUp = DialerStatusIsUp(old), isUp = DialerStatusIsUp(flags);
        // The up report goes out only below DIALER_STATE_UP, so a dialer already up or in
        // maintenance does not resend it.
        if (isUp && !wasUp && GetDialerState() < DIALER_STATE_UP) {
            transition = true;
            SetDialerState(DIALER_STATE_UP);
            SendStatus(3, true);
        } else if (wasUp && !isUp && (flags & STATUS_CM_CONFIGURED) != 0) {
            transition = true;
            if (CMRManager* mr = g_pMRManager.load()) mr->Deactivate();
            // Maintenance must run to its end: its steps stay in place.
            if (GetDialerState() < DIALER_STATE_MM_RESTRICTIVE)
                SetDialerState(DIALER_STATE_NOT_REGISTERED);
            SendStatus(0, false);
            if (IDialerDistributor* d = m_pComponents->distributor.load())
                d->DialerDisconnectHandler();
        }
    }
    // A tick that just sent a transition skips the retry, so the same status is not sent twice.
    if (!transition) RetryPendingStatus();

    if (GetDialerState() >= DIALER_STATE_MM_RESTRICTIVE) MaintenanceStep();

    // Title and process status change only with the text; the process status is cut to 255
    // characters.
    if (line != m_strStatusLine) {
        m_strStatusLine = line;
        PlatformSetConsoleTitle(line.c_str());
        OVLUpdateProcessStatus(line.substr(0, 255).c_str());
    }
}

// Only traces: nothing is resent on a switch.
void CDispatch::OnLinkSwitched(CHUXSocket* /*socket*/, CHUXClient* /*client*/) {
    // The customer manager and the pacing monitor send through the current
    // link (SendOnCurrentLink), which the switch has already moved.
    if (g_pCTIAdapter.load() != nullptr && g_pCallManager.load() != nullptr)
        OVLTraceMessage("(DDisp)\tCampaign-manager link switched; senders follow the new side.");
}
