/*
 * Takes customer records from the campaign manager (message 230 for dialing-list records, 510 for
 * personal callbacks), turns each into a CCustomer held by its skill group, and hands them to
 * ports through new call instances. Closing a record settles any still-open result, sends the
 * result message back, and deletes the record, or keeps it in m_PendingClose when the send fails.
 * Ports that find no record wait in m_WaitingPorts until a batch for their group arrives or the
 * wait times out. OnTick drives the resends, the wait timeouts and a periodic skill-group scan
 * that asks for more records. Everything runs on the dispatch thread through OnMessage.
 */
#include "dialer/model/CCustomerManager.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <span>
#include <utility>

#include "dialer/cmlink/CMMessages.h"
#include "dialer/cmlink/CMWire.h"
#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/model/CSkillGroupServices.h"
#include "events/HuxEventRecord.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"
#include "telephony/TelephonyAdapter.h"

namespace {

constexpr uint16_t kClass = TRACE_CLASS_CUSTOMER;
// The result an idle regular record carries when it is closed (see HandleIdleResult).
constexpr int32_t kDialerFlush = 25;
// Type and byte size of the record request that QueryCampaignManager builds, with fields at
// offsets 0, 8, 12 and 16.
constexpr int32_t kRecordRequest = 160;
constexpr size_t kRecordRequestSize = 20;
// Where the peripheral ID is written inside each dialing-list record before it becomes a
// CCustomer.
constexpr size_t kPeripheralIdOffset = 220;
// Where a 230 payload carries the skill group ID of its batch.
constexpr size_t kBatchSkillGroupOffset = 12;

// An owning copy, because a string_view need not end in a null, while the traces need c_str() for
// their %s.
std::string Phone(const CCustomer* r) {
    return std::string(r->GetRecordPhone());
}

// The records of a 230 that lie wholly inside the packet, at most as many as
// its count claims and a batch may carry. The packet has its header.
void TakeRecordsInside(const uint8_t* payload, size_t length, CMCustomerRecords* out) {
    *out = CMCustomerRecords{};
    const CMMessageInfo* info = CMFindMessage(CM_MSG_CUSTOMER_RECORDS);
    // Without a layout, or with a packet shorter than its fixed part, the output stays empty.
    if (info == nullptr || length < info->size) return;
    const int32_t claimed = cmwire::GetI32(payload + info->countOffset);
    if (claimed <= 0) return;
    // The smallest of the items that fit, the claimed count and the batch limit. Example: 1000
    // bytes past itemsOffset with 248-byte items fit 4, so a claim of 10 still yields 4.
    const size_t n = std::min({(length - info->itemsOffset) / info->itemSize,
                               static_cast<size_t>(claimed), size_t{info->maxItems}});
    out->SkillGroupID = cmwire::GetI32(payload + kBatchSkillGroupOffset);
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* item = payload + info->itemsOffset + i * info->itemSize;
        // Each item is decoded into Records and copied raw into Raw. The raw copies are what
        // HandleRegularRecords builds records from.
        CMDecode(item, &out->Records.emplace_back());
        memcpy(out->Raw.emplace_back().data(), item, CMDialingListRecord::kSize);
    }
}

}  // namespace

// Made on the first call. The static's initialisation runs once, even with concurrent first
// callers.
CCustomerManager* CCustomerManager::Instance() {
    static CCustomerManager* s_manager = new CCustomerManager();
    return s_manager;
}

// Deletes only the records whose close is still pending. Records held by skill groups are not
// touched here.
CCustomerManager::~CCustomerManager() {
    for (CCustomer* r : m_PendingClose) delete r;
}

// waitSeconds is compared with PortNow() differences. The other two count OnTick calls.
void CCustomerManager::SetIntervals(int32_t waitSeconds, int32_t retryTicks, int32_t scanTicks) {
    m_TimeToWaitForRecord = waitSeconds;
    m_TimeToRetryCustomerRequest = retryTicks;
    m_SkillGroupQueryDelay = scanTicks;
}

void CCustomerManager::OnMessage(int32_t id, void* data, int32_t param1, int32_t /*param2*/) {
    switch (id) {
        case kMsgCampaignManager:
            // The dispatch thread hands a whole received record (param1 -1).
            if (data != nullptr && param1 < 0) {
                const auto* record = static_cast<const HuxEventRecord*>(data);
                // The length is capped at HUX_MAX_CM_PAYLOAD, so a large m_usLength cannot make
                // the parse read past the payload array.
                HandleMessage(record->m_payload,
                              std::min<size_t>(record->m_usLength, HUX_MAX_CM_PAYLOAD));
            } else if (data != nullptr && param1 > 0)
                HandleMessage(static_cast<const uint8_t*>(data), static_cast<size_t>(param1));
            break;
        case kMsgGetRecord:
            // param1 == 1 asks for an answer right away rather than waiting for a batch.
            GetRecord(static_cast<CPort*>(data), param1 == 1);
            break;
        case kMsgRecordDone:
            RecordDone(static_cast<CCallInstance*>(data));
            break;
        case kMsgResetRecord:
            ResetRecord(static_cast<CCallInstance*>(data));
            break;
        case kMsgReleaseAll:
            // A null group releases every group. param1 100 also disables the given group
            // afterwards.
            ReleaseAllRecord(static_cast<CSkillGroup*>(data), param1);
            break;
        case kMsgTick:
            OnTick();
            break;
        default:
            OVLTraceMessage("(CUSTMGR)\tOnMessage(): Unknown message received: [%d], file: [%s].",
                            id, "CustomerManager");
            break;
    }
}

void CCustomerManager::HandleMessage(const uint8_t* payload, size_t length) {
    // Any other message type is ignored.
    switch (CMMessageTypeOf(payload, length)) {
        case 230:
            HandleRegularRecords(payload, length);
            break;
        case 510:
            HandleCallbackRecords(payload, length);
            break;
        default:
            break;
    }
}

void CCustomerManager::HandleRegularRecords(const uint8_t* payload, size_t length) {
    CMCustomerRecords msg;
    CMStatus status = CMDecodeCustomerRecords(payload, length, &msg);
    // A batch whose count overruns the packet or the limit is not dropped whole: the records that
    // fit are salvaged.
    if (status == CMStatus::CountBeyondPacket || status == CMStatus::TooManyItems) {
        // The records that lie wholly inside the packet are good ones: they
        // are taken, so that each of them goes back to the campaign manager.
        const int32_t claimed = cmwire::GetI32(payload + 4);
        TakeRecordsInside(payload, length, &msg);
        OVLTraceMessage(
            "(CUSTMGR)\tHandleRegularRecords(): Record count: [%d] does not match the packet "
            "(%s), records taken: [%d], skill: [%d].",
            claimed, CMStatusText(status), static_cast<int32_t>(msg.Raw.size()), msg.SkillGroupID);
        if (msg.Raw.empty()) return;
    } else if (status != CMStatus::Ok) {
        OVLTraceMessage(
            "(CUSTMGR)\tHandleRegularRecords(): Malformed customer records dropped: [%s].",
            CMStatusText(status));
        return;
    }
    const int32_t count = static_cast<int32_t>(msg.Raw.size());
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC1, 0,
                   "(CUSTMGR)\tHandleRegularRecords(): Received customer records, count: [%d], "
                   "skill: [%d].",
                   count, msg.SkillGroupID);
    // For an unknown group the batch is dropped before any CCustomer is built.
    CSkillGroup* group = CSkillGroupManager::Instance()->Get(msg.SkillGroupID);
    if (group == nullptr) {
        OVLTraceMessage(
            "(CUSTMGR)\tHandleRegularRecords(): Received customer records for invalid "
            "skill group: [%d].",
            msg.SkillGroupID);
        return;
    }
    // Clearing the flag lets QueryCampaignManager send the next request. The time stamp restarts
    // OnTick's wait for a reply.
    group->m_RecordsRequested = 0;
    group->m_LastRequestTime = PortNow();
    // An empty batch means no more records. The group is disabled only if it has no idle records
    // left.
    if (count == 0) {
        DisableSkillGroup(group);
    } else {
        for (auto& raw : msg.Raw) {
            // The mask keeps the low 16 bits: a peripheral ID of 0x12345 is written as 0x2345.
            cmwire::PutI32(raw.data() + kPeripheralIdOffset, m_PeripheralID & 0xFFFF);
            // The 248-byte span only converts to the constructor's fixed-extent span while
            // dlr::kSize is 248.
            auto* record = new CCustomer(std::span<const uint8_t, 248>(raw), group->SkillGroupID);
            record->SetCampaignName(group->CampaignName);
            group->Add(record, true);
        }
    }
    // Runs even after an empty batch, so waiting ports of this group get their answer.
    ServeWaitingPorts(group);
}

void CCustomerManager::HandleCallbackRecords(const uint8_t* payload, size_t length) {
    CMCallbackRecords msg;
    // Unlike the 230 path, any decode error drops the whole callback batch.
    CMStatus status = CMDecodeCallbackRecords(payload, length, &msg);
    if (status != CMStatus::Ok) {
        OVLTraceMessage(
            "(CUSTMGR)\tHandleCallbackRecords(): Malformed callback records dropped: [%s].",
            CMStatusText(status));
        return;
    }
    const int32_t count = static_cast<int32_t>(msg.Raw.size());
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC1, 0,
                   "(CUSTMGR)\tHandleCallbackRecords(): Received callback customer records, count: "
                   "[%d].",
                   count);
    // An empty batch leaves the callback group's request state as it was.
    if (count == 0) return;
    // Every personal callback joins the one callback group, whatever campaign it belongs to.
    // Without that group the batch is dropped.
    CSkillGroup* group = CSkillGroupManager::Instance()->Get(kCallbackSkillGroupID);
    if (group == nullptr) return;
    group->m_RecordsRequested = 0;
    group->m_LastRequestTime = PortNow();
    for (auto& raw : msg.Raw) {
        // As above, this span must match pcb::kSize. These records get no peripheral ID and serve
        // no waiting ports.
        auto* record = new CCustomer(std::span<const uint8_t, 288>(raw));
        record->SetCampaignName(group->CampaignName);
        group->Add(record, true);
    }
}

// Each waiting port of the group leaves the list and asks once more. The loop stops at the first
// port that got no record, because the group has none left. Later ports of the group keep waiting.
void CCustomerManager::ServeWaitingPorts(CSkillGroup* group) {
    for (auto it = m_WaitingPorts.begin(); it != m_WaitingPorts.end();) {
        CPort* port = it->first;
        if (port == nullptr) {
            it = m_WaitingPorts.erase(it);
            continue;
        }
        if (port->m_pSkillGroup != group) {
            ++it;
            continue;
        }
        it = m_WaitingPorts.erase(it);
        if (GetRecord(port, true) == 0) return;
    }
}

int32_t CCustomerManager::GetRecord(CPort* port, bool answerAtOnce) {
    if (port == nullptr || port->m_pSkillGroup == nullptr) return 0;
    CSkillGroup* group = port->m_pSkillGroup;
    CCustomer* found = nullptr;
    // Bounding by the count allows at most one attempt per record held, even if GetNextRecord
    // keeps returning records that fail the checks.
    const int32_t tries = group->GetCustomerCount();
    for (int32_t i = 0; i < tries; ++i) {
        CCustomer* r = group->GetNextRecord(CallResult::IDLE, CallResult::DIAL_RESERVED);
        if (r == nullptr) break;
        // A record outside its date range or calling window is set back to IDLE, removed and
        // closed. The close then gives it kDialerFlush, or RESERVE_FAIL for a personal callback.
        if (r->IsValidCallDate() && r->IsValidCallTime(0, 0)) {
            found = r;
            break;
        }
        r->SetCallResults(CallResult::IDLE, port->m_PortID);
        TraceIfEnabled(
            kClass, TRACE_LEVEL_PROC1, port->m_PortID,
            "(CUSTMGR)\tGetRecord(): Invalid customer DateTime, customer: [%s], dial ID: "
            "[%d] in: DL_%d_%d, result: [%d].",
            Phone(r).c_str(), r->GetDialingListID(), r->GetCampaignID(), r->GetQueryRuleID(),
            r->GetCallResult());
        group->Remove(r);
        SendCloseRecord(r);
    }
    // A SIP preview reservation first lets go of the port's previous call instance, stamping the
    // reservation time on its customer when no new record was found. Releasing before SendRecord
    // means a previous instance that holds a record is closed properly, not just replaced.
    if (m_DialerType == DIALER_TYPE_SIP &&
        (port->m_Owner == PortOwner::RESERVE_PREVIEW ||
         port->m_Owner == PortOwner::RESERVE_PREVIEW_D) &&
        port->m_bRecordReservationTime) {
        if (found == nullptr && port->m_pCallInstance != nullptr &&
            port->m_pCallInstance->m_pCustomer != nullptr)
            port->m_pCallInstance->m_pCustomer->SetReservationTime(port->m_MakeCallTick);
        ReleaseCallInstance(port);
        port->m_bRecordReservationTime = 0;
    }
    if (found != nullptr) {
        SendRecord(port, found);
        return 1;
    }
    // With no record: answer "none" at once when asked to, or park the port while a request is
    // outstanding. If no request could be made, answer "none" now.
    if (answerAtOnce) {
        SendRecord(port, nullptr);
    } else if (QueryCampaignManager(group)) {
        bool waiting = false;
        // A port is parked once; its first waiting time is kept.
        for (auto& [p, since] : m_WaitingPorts) waiting = waiting || p == port;
        if (!waiting) m_WaitingPorts.emplace_back(port, PortNow());
    } else {
        SendRecord(port, nullptr);
    }
    return 0;
}

void CCustomerManager::SendRecord(CPort* port, CCustomer* record) {
    if (record != nullptr) {
        auto* instance = new CCallInstance();
        instance->m_pSkillGroup = port->m_pSkillGroup;
        instance->m_pCustomer = record;
        instance->m_pPort = port;
        // A call instance the port still holds without a record has no
        // other owner; it goes once the port no longer leads to it.
        CCallInstance* previous = std::exchange(port->m_pCallInstance, instance);
        // A previous instance that still has a record belongs to its close path (RecordDone or the
        // release hook), so it is not deleted here.
        if (previous != nullptr && previous->m_pCustomer == nullptr) delete previous;
        // This port index is the one every later SetCallResults in the close path reports.
        record->SetPortIndex(port->m_PortID);
        TraceIfEnabled(
            kClass, TRACE_LEVEL_PROC1, port->m_PortID,
            "(CUSTMGR)\tSendRecord(): Send customer: [%s] record ID: [%d], in: DL_%d_%d to "
            "port: [%03d].",
            Phone(record).c_str(), record->GetDialingListID(), record->GetCampaignID(),
            record->GetQueryRuleID(), port->m_PortID);
    } else {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC1, port->m_PortID,
                       "(CUSTMGR)\tSendRecord(): No record available for port: [%03d].",
                       port->m_PortID);
    }
    const bool preview = port->m_Owner == PortOwner::RESERVE_PREVIEW ||
                         port->m_Owner == PortOwner::RESERVE_PREVIEW_D;
    // Only a handed-out record gets a call type: 17 for preview ports, 7 otherwise.
    if (record != nullptr) record->SetCTICallType(preview ? kCallTypePreview : kCallTypeDialer);
    // The answer is posted only through the hook. Without it, the port hears nothing.
    if (m_Hooks.postRecordAnswer)
        m_Hooks.postRecordAnswer(preview ? kMsgPreviewRecordAnswer : kMsgRecordAnswer, port);
}

void CCustomerManager::RecordDone(CCallInstance* instance) {
    if (instance == nullptr) return;
    // The port lets go first (waiting for a SIP thread still writing into
    // the record): closing may delete the record, and a SIP thread finds
    // records through the port.
    if (instance->m_pPort != nullptr && instance->m_pPort->m_pCallInstance == instance)
        instance->m_pPort->m_pCallInstance = nullptr;
    CCustomer* record = instance->m_pCustomer;
    CSkillGroup* group = instance->m_pSkillGroup;
    // Without a group on the instance, the record's own skill group ID is used.
    if (record != nullptr && group == nullptr)
        group = CSkillGroupManager::Instance()->Get(record->GetSkillGroupID());
    if (record != nullptr && group != nullptr) {
        // The record may sit in the callback group rather than the port's.
        group->Remove(record);
        if (record->IsPersonalCallback())
            if (CSkillGroup* cb = CSkillGroupManager::Instance()->Get(kCallbackSkillGroupID))
                cb->Remove(record);
        // The record may be deleted or parked here; only the instance is touched afterwards.
        SendCloseRecord(record);
    }
    delete instance;
}

// A reset does not close the record. It goes back to IDLE in its group so it can be handed out
// again, and only the instance is deleted. With no group on the instance, the result stays as it
// was.
void CCustomerManager::ResetRecord(CCallInstance* instance) {
    if (instance == nullptr) return;
    CCustomer* record = instance->m_pCustomer;
    if (record != nullptr) {
        TraceIfEnabled(
            kClass, TRACE_LEVEL_PROC1, 0,
            "(CUSTMGR)\tResetRecord(): Received reset record message ID: [%d] in: DL_%d_%d",
            record->GetDialingListID(), record->GetCampaignID(), record->GetQueryRuleID());
        if (instance->m_pSkillGroup != nullptr)
            instance->m_pSkillGroup->SetResultByKey(record, CallResult::IDLE);
    }
    if (instance->m_pPort != nullptr && instance->m_pPort->m_pCallInstance == instance)
        instance->m_pPort->m_pCallInstance = nullptr;
    delete instance;
}

// The port is detached first. An instance that holds a record also loses its port pointer, so its
// later close cannot clear a port that has moved on. The hook defers that close; without the hook
// it happens now.
void CCustomerManager::ReleaseCallInstance(CPort* port) {
    if (port == nullptr || port->m_pCallInstance == nullptr) return;
    CCallInstance* instance = port->m_pCallInstance;
    port->m_pCallInstance = nullptr;
    if (instance->m_pCustomer != nullptr && m_Hooks.postReleaseCallInstance) {
        instance->m_pPort = nullptr;
        m_Hooks.postReleaseCallInstance(instance);
    } else if (instance->m_pCustomer != nullptr) {
        instance->m_pPort = nullptr;
        RecordDone(instance);
    } else {
        delete instance;
    }
}

void CCustomerManager::HandleIdleResult(CCustomer* record) {
    if (record->IsCallback()) {
        time_t start = static_cast<time_t>(record->GetStartTime());
        struct tm local {};
        // tm_year counts from 1900 and tm_mon from 0, hence the offsets. If localtime_r fails, the
        // callback time is left as it was.
        if (localtime_r(&start, &local) != nullptr)
            record->SetCallbackDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                        local.tm_hour, local.tm_min);
    }
    if (record->IsPersonalCallback()) {
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC1, record->GetPortIndex(),
                       "(CUSTMGR)\tHandleIdleResult(): Call result is set to RESERVE FAIL (17) for "
                       "the personal callback to customer: [%s].",
                       Phone(record).c_str());
        record->SetCallResults(CallResult::RESERVE_FAIL, record->GetPortIndex());
    } else {
        record->SetCallResults(kDialerFlush, record->GetPortIndex());
    }
}

// Settles open results before sending. IDLE goes through HandleIdleResult. DIAL_RESERVED becomes
// CUSTOMER_ABANDONED, ALERTING_CANCELLED or STOPPED, and only STOPPED counts a cancelled call.
// Other results go as they are. Returns false only when the send failed.
bool CCustomerManager::SendCloseRecord(CCustomer* record) {
    if (record == nullptr) return true;
    const int32_t result = record->GetCallResult();
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC1, record->GetPortIndex(),
                   "(CUSTMGR)\tSendCloseRecord(): Close record request, customer: [%s], Dial ID: "
                   "[%d] in: DL_%d_%d, result: [%d] [%s].",
                   Phone(record).c_str(), record->GetDialingListID(), record->GetCampaignID(),
                   record->GetQueryRuleID(), result, CallResultName(result));
    if (result == CallResult::IDLE) {
        HandleIdleResult(record);
    } else if (result == CallResult::DIAL_RESERVED) {
        if (record->IsCustomerAbandoned()) {
            record->SetCallResults(CallResult::CUSTOMER_ABANDONED, record->GetPortIndex());
        } else if (record->IsAlerting()) {
            record->SetCallResults(CallResult::ALERTING_CANCELLED, record->GetPortIndex());
        } else {
            record->SetCallResults(CallResult::STOPPED, record->GetPortIndex());
            if (CSkillGroup* g = CSkillGroupManager::Instance()->Get(record->GetSkillGroupID())) {
                ++g->m_CallsCancelled;
                ++g->Today.cancelled;
            } else {
                OVLTraceMessage(
                    "(CUSTMGR)\tSendCloseRecord(): Received customer records for "
                    "invalid skill group: [%d].",
                    record->GetSkillGroupID());
            }
        }
    }
    // Outside a stop, a personal callback that RetryPersonalCallback accepts stays alive and
    // unsent. During a stop, every record is sent.
    if (!m_bStopping && record->RetryPersonalCallback()) return true;
    if (record->SendToCampaignManager() == 1) {
        // A record sent from the pending list leaves it before deletion, so no dangling pointer
        // remains there.
        m_PendingClose.remove(record);
        delete record;
        return true;
    }
    // Remove-then-push keeps one entry per record, at the head, so ResendPendingClose tries it
    // first.
    m_PendingClose.remove(record);
    m_PendingClose.push_front(record);
    if (m_pFeed != nullptr)
        m_pFeed->RemoveQueuedRecordDialed(record->GetDialingListID(), record->GetCampaignID(),
                                          record->GetQueryRuleID());
    return false;
}

// true means a request is outstanding, now or from before; GetRecord parks ports on that. Inbound
// or disabled groups never ask, and dialer states 5 and 6 send nothing.
bool CCustomerManager::QueryCampaignManager(CSkillGroup* group) {
    if (group->m_RecordsRequested) return true;
    if (group->Type == SG_TYPE_INBOUND || !group->SkillGroupEnableStatus) return false;
    const int32_t state = SkillGroupServices().DialerState();
    if (state == 5 || state == 6) return false;
    TraceIfEnabled(kClass, TRACE_LEVEL_PROC1, 0,
                   "(CUSTMGR)\tQueryCampaignManager(): Request records from campaign manager, "
                   "skill: [%d], records: [%d].",
                   group->SkillGroupID, group->RecordsToCache);
    uint8_t msg[kRecordRequestSize] = {};
    cmwire::PutI32(msg + 0, kRecordRequest);
    cmwire::PutI32(msg + 8, 10);
    cmwire::PutI32(msg + 12, group->RecordsToCache);
    cmwire::PutI32(msg + 16, group->SkillGroupID);
    // A failed send disables the group (when it has no idle records) and leaves no request
    // flagged.
    if (SkillGroupServices().SendToCampaignManager(msg, sizeof msg) != 0) {
        DisableSkillGroup(group);
        return false;
    }
    group->m_RecordsRequested = 1;
    group->m_LastRequestTime = PortNow();
    return true;
}

// Always clears the request and stamps the time. The group is disabled only if it is enabled and
// holds no idle record.
void CCustomerManager::DisableSkillGroup(CSkillGroup* group) {
    group->m_RecordsRequested = 0;
    group->m_LastRequestTime = PortNow();
    if (group->SkillGroupEnableStatus && group->CountRecords(CallResult::IDLE, 0) == 0) {
        group->Disable();
        TraceIfEnabled(kClass, TRACE_LEVEL_PROC2, 0,
                       "(CUSTMGR)\tDisableSkillGroup(): Disable skill group: [%d]",
                       group->SkillGroupID);
    }
}

// m_bStopping suppresses personal-callback retries, so every released record and every pending
// close is actually sent.
void CCustomerManager::ReleaseAllRecord() {
    m_bStopping = true;
    ReleaseAllRecord(nullptr, 0);
    ResendPendingClose();
    m_bStopping = false;
}

void CCustomerManager::ReleaseAllRecord(CSkillGroup* group, int32_t param) {
    if (group != nullptr) {
        ReleaseRecords(group, param == 100);
        return;
    }
    // Every idle record goes back, also with the CTI or SIP side down: one
    // deleted here would be lost to the campaign manager, which is never told.
    OVLTraceMessage("(CUSTMGR)\tReleaseAllRecord(): Release records from all skill groups.");
    CSkillGroupManager* mgr = CSkillGroupManager::Instance();
    CSkillGroup* g = nullptr;
    // GetNext fills g and returns the following position. The loop ends on a null group, or after
    // the group whose following position is null. Each group is disabled unconditionally after the
    // conditional call.
    for (SkillGroupPosition pos = mgr->StartIteration();
         (pos = mgr->GetNext(pos, g)), g != nullptr;) {
        DisableSkillGroup(g);
        g->Disable();
        ReleaseRecords(g, false);
        if (!pos) break;
    }
}

// count is the running number of idle list records seen. Example: 2 reserved plus 1 reserving at
// 1.5 lines per agent gives 4.5, so records 1 to 4 are kept and the 5th on released. A negative
// sum, or any other mode, keeps none.
bool CCustomerManager::KeepForReservedAgents(const CSkillGroup& group, int32_t count) const {
    const int32_t b = group.AgentsReserved + group.AgentsReserving;
    if (b < 0) return false;
    switch (group.Mode) {
        case SG_MODE_PREVIEW:
        case SG_MODE_CALLBACK:
        case SG_MODE_PREVIEW_DIRECT:
            return count <= b;
        case SG_MODE_PREDICTIVE:
        case SG_MODE_PROGRESSIVE:
            return static_cast<double>(count) <= b * group.MaximumLinesPerAgent;
        default:
            return false;
    }
}

void CCustomerManager::ReleaseOne(CSkillGroup* group, CCustomer* record) {
    group->Remove(record);
    // Removing the record from the group also lowers the group's idle-record tally before the
    // close.
    group->DecrementIdleRecords();
    SendCloseRecord(record);
}

// Only IDLE records leave. In state 5 the short-circuit means idle advances only for list records,
// so regular callbacks never use up the reserved agents' share.
void CCustomerManager::ReleaseRecords(CSkillGroup* group, bool disableAfterwards) {
    const bool maintenance = SkillGroupServices().DialerState() == 5;
    std::vector<CCustomer*> release;
    int32_t idle = 0;
    // The list, then the callback map; only list records are kept for the
    // reserved agents.
    for (CCustomer* r = group->FirstRecord(); r != nullptr; r = group->NextRecord(r)) {
        if (r->GetCallResult() != CallResult::IDLE) continue;
        const bool inMap = !r->IsPersonalCallback() && r->IsCallback();
        if (!inMap && maintenance && KeepForReservedAgents(*group, ++idle)) continue;
        release.push_back(r);
    }
    // Taken out after the walk: releasing changes the lists being walked.
    for (CCustomer* r : release) ReleaseOne(group, r);
    if (disableAfterwards) DisableSkillGroup(group);
}

// True at the first group with any reserving or reserved agent.
bool CCustomerManager::HasReservedAgents() {
    CSkillGroupManager* mgr = CSkillGroupManager::Instance();
    CSkillGroup* g = nullptr;
    for (SkillGroupPosition pos = mgr->StartIteration();
         (pos = mgr->GetNext(pos, g)), g != nullptr;) {
        if (g->AgentsReserving > 0 || g->AgentsReserved > 0) return true;
        if (!pos) break;
    }
    return false;
}

// The loop stops at the first failed send, so a link that is down costs one attempt per round. The
// failed record sits at the head for the next round.
void CCustomerManager::ResendPendingClose() {
    // Each record leaves the list before its send; a failure puts it back at
    // the head, a kept personal callback lives in its group only.
    while (!m_PendingClose.empty()) {
        CCustomer* r = m_PendingClose.front();
        m_PendingClose.pop_front();
        if (!SendCloseRecord(r)) break;
    }
}

void CCustomerManager::OnTick() {
    // With a retry interval of 0 or less, pending closes are resent on every tick.
    if (++m_ResendTicks >= m_TimeToRetryCustomerRequest) {
        m_ResendTicks = 0;
        ResendPendingClose();
    }
    const int64_t now = PortNow();
    for (auto it = m_WaitingPorts.begin(); it != m_WaitingPorts.end();) {
        CPort* port = it->first;
        if (port == nullptr || port->m_pSkillGroup == nullptr) {
            it = m_WaitingPorts.erase(it);
            continue;
        }
        // Unsigned, so a clock that steps back makes the difference huge and the port counts as
        // timed out.
        if (static_cast<uint64_t>(now - it->second) >=
            static_cast<uint64_t>(m_TimeToWaitForRecord)) {
            it = m_WaitingPorts.erase(it);
            CSkillGroup* group = port->m_pSkillGroup;
            // A timed-out port gets a record if one came in meanwhile, else the "none" answer. Its
            // group is then disabled if it has no idle records.
            GetRecord(port, true);
            DisableSkillGroup(group);
            continue;
        }
        ++it;
    }
    // The scan starts once m_ScanTicks passes the delay. The counter resets only when an enabled
    // non-callback group is scanned, so with none the scan runs on every later tick.
    if (++m_ScanTicks <= m_SkillGroupQueryDelay) return;
    CSkillGroupManager* mgr = CSkillGroupManager::Instance();
    CSkillGroup* g = nullptr;
    for (SkillGroupPosition pos = mgr->StartIteration();
         (pos = mgr->GetNext(pos, g)), g != nullptr;) {
        // A request unanswered past the wait time is cleared through DisableSkillGroup, which lets
        // a new request go out.
        if (g->m_RecordsRequested && now - g->m_LastRequestTime > m_TimeToWaitForRecord)
            DisableSkillGroup(g);
        if (g->SkillGroupEnableStatus && !g->IsCallbackGroup()) {
            const int32_t idle = g->CountRecords(CallResult::IDLE, 0);
            const bool due = g->HasDueCallback();
            // Signed: more pre-reserved than idle records is "few", not a
            // huge unsigned number.
            const int64_t free = int64_t{idle} - g->PreReservedRecordCount;
            // Ask when few records are free, agents are available, no callback is due and the
            // cache is not full. Predictive or progressive groups also ask when empty with no
            // callback due. Example: 7 idle, 3 pre-reserved gives 4 free, so with room in the
            // cache the group asks.
            if ((free <= 5 && g->GetAgentsAvailableForDialer() > 0 && !due &&
                 idle < g->RecordsToCache) ||
                ((g->Mode == SG_MODE_PREDICTIVE || g->Mode == SG_MODE_PROGRESSIVE) && idle == 0 &&
                 !due))
                QueryCampaignManager(g);
            // Inbound groups never request records (QueryCampaignManager refuses them), and any
            // idle ones they hold go back.
            if (g->Type == SG_TYPE_INBOUND && idle > 0) ReleaseRecords(g, false);
            m_ScanTicks = 0;
        }
        if (!pos) break;
    }
}
