/*
 * Drives personal callbacks from the dispatch tick. Configure copies seven 32-bit fields from the
 * configuration message and looks up the callback group, the customer manager and the port
 * manager. Until Configure has run, OnThreadWakeup returns at once because the group pointer is
 * null. Each wakeup walks the group's due records. Records outside their time window, or blocked
 * by maintenance, are closed back with a result. The rest get a reservation port and a dialer port
 * and are passed to the distributor. The walk stops at the first record that cannot get ports.
 * RequestRecords then counts ticks and asks the campaign manager for more records while the cache
 * holds fewer than kEnoughRecords.
 */
#include "dialer/operations/CPersonalCallback.h"

#include <string>

#include "dialer/cmlink/CMMessages.h"
#include "dialer/cmlink/CMWire.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CCustomerManager.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/model/CSkillGroupServices.h"
#include "dialer/stats/CDialerPerfMetrics.h"
#include "events/TraceIfEnabled.h"
#include "logging/OVL.h"

namespace {

// The message is three 32-bit fields: the message id, a zero field, and the client type.
constexpr size_t kRecordRequestSize = 12;  // message 520

// Only a false condition is reported, naming the expression and the caller's line.
void Assert(bool holds, const char* expression, int line) {
    if (!holds)
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", expression,
                       "PersonalCallback", line);
}

// Either of these two states counts as maintenance. In maintenance no records are requested, and
// records whose agent is not an active callback agent are flushed.
bool InMaintenance() {
    const int32_t state = SkillGroupServices().DialerState();
    return state == DIALER_STATE_MM_RESTRICTIVE || state == DIALER_STATE_MM_MR_DOWN;
}

}  // namespace

CPersonalCallback::CPersonalCallback(DialerComponents* components, CPortManager* ports)
    : m_pPortManager(ports), m_pComponents(components) {
    // Until the first configuration arrives, the check interval is the default. The tick counter
    // starts at the same value.
    m_config.values[4] = kDefaultTimeToCheckForRecs;
}

void CPersonalCallback::SetEnabled(bool enabled) {
    // values[6] is the field IsEnabled reads. This call overrides the last configuration until the
    // next Configure.
    m_config.values[6] = enabled ? 1 : 0;
}

// The group's own side of the configuration (ring limit, its enabled flag,
// releasing its records) is done by the configuration listener.
void CPersonalCallback::Configure(const uint8_t* message, size_t length) {
    // A null or short message is ignored, and the previous configuration stays.
    if (message == nullptr || length < PersonalCallbackConfig::kSize) return;
    // Field i is read from byte offset 4*i, so the 28 bytes fill values[0] through values[6].
    for (size_t i = 0; i < 7; ++i) m_config.values[i] = cmwire::GetI32(message + 4 * i);
    // Setting the counter to the interval makes the next RequestRecords ask at once. For example,
    // with interval 300 and counter 300, the test 300 < 300 is false.
    m_nTicks = m_config.TimeToCheckForRecs();

    m_pSkillGroup = CSkillGroupManager::Instance()->Get(kCallbackSkillGroupID);
    Assert(m_pSkillGroup != nullptr, "m_pSkillGroup != NULL", __LINE__);
    m_pCustManager = CCustomerManager::Instance();
    Assert(m_pCustManager != nullptr, "m_pCustManager != NULL", __LINE__);
    // The process's port manager is used only when the constructor got none.
    if (m_pPortManager == nullptr) m_pPortManager = CPortManager::Instance();
    Assert(m_pPortManager != nullptr, "m_pPortManager != NULL", __LINE__);
}

// The result is stored with the record's current port index, and the record leaves the group
// before it is sent back.
void CPersonalCallback::Close(CCustomer* record, int32_t result) {
    record->SetCallResults(result, record->GetPortIndex());
    m_pSkillGroup->Remove(record);
    m_pCustManager->SendCloseRecord(record);
}

void CPersonalCallback::OnThreadWakeup() {
    // The distributor is looked up on each tick: the dialer configuration
    // that creates it may come after the callback configuration.
    IDialerDistributor* distributor = m_pComponents->distributor.load();
    // Any of these early returns also skips RequestRecords, so the tick counter does not advance
    // while callbacks are disabled, unconfigured, not ready or short of free ports.
    if (!IsEnabled() || m_pSkillGroup == nullptr || m_pCustManager == nullptr ||
        m_pPortManager == nullptr || distributor == nullptr)
        return;
    if (!distributor->IsReady() || !distributor->CanRunCallbacks() ||
        m_pPortManager->CountFreePorts() <= 0)
        return;

    CSkillGroup& group = *m_pSkillGroup;
    // m_pCurrent names the record in hand so RequestCallback can read it. Every path that leaves a
    // record clears it.
    while ((m_pCurrent = group.GetNextRecord(CallResult::IDLE, CallResult::DIAL_RESERVED)) !=
           nullptr) {
        CCustomer* record = m_pCurrent;
        // IsValidCallTime returns zero when the record is outside its calling window.
        if (record->IsValidCallTime(0, 0) == 0) {
            TraceIfEnabled(TRACE_CLASS_CALLBACK, TRACE_LEVEL_PROC1, 0,
                           "(CB)\tOnThreadWakeup(): Invalid customer time, customer: [%d] in "
                           "DL_%d_%d, result: [%d].",
                           record->GetDialingListID(), record->GetCampaignID(),
                           record->GetQueryRuleID(), record->GetCallResult());
            m_pCurrent = nullptr;
            Close(record, CallResult::IDLE);  // goes back as RESERVE_FAIL
            continue;
        }
        if (InMaintenance() && !group.IsActiveCallbackAgent(std::string(record->GetAgentID()))) {
            TraceIfEnabled(TRACE_CLASS_CALLBACK, TRACE_LEVEL_PROC1, 0,
                           "(CB)\tOnThreadWakeup(): dialer in MM mode PCB customer time, customer: "
                           "[%d] in DL_%d_%d, result: [%d].",
                           record->GetDialingListID(), record->GetCampaignID(),
                           record->GetQueryRuleID(), record->GetCallResult());
            m_pCurrent = nullptr;
            Close(record, CallResult::DIALER_FLUSH);
            continue;
        }
        // The preview type is set before ports are sought, so it stays set on a record that goes
        // back to waiting.
        record->SetCTICallType(kCallTypePreview);
        if (ReservePorts()) {
            // A record that had been counted as waiting is taken out of the group's demand again,
            // never below zero.
            if (record->GetWaitingForPorts() != 0) {
                if (group.AgentsToReserveDelta > 0) --group.AgentsToReserveDelta;
                record->SetWaitingForPorts(0);
            }
            record->SetReserveRetryTime(m_config.ReserveRetryTime());
            // RequestCallback hands the record and both ports on and clears them, and the walk
            // moves to the next due record.
            RequestCallback();
            continue;
        }
        // Counted once in the group's demand however many ticks it waits.
        if (record->GetWaitingForPorts() == 0) {
            ++group.AgentsToReserveDelta;
            record->SetWaitingForPorts(1);
        }
        // The record goes back to IDLE so a later tick picks it up again. The walk stops because
        // later records would find no free ports either.
        record->SetCallResults(CallResult::IDLE, record->GetPortIndex());
        m_pCurrent = nullptr;
        break;
    }
    RequestRecords();
}

void CPersonalCallback::RequestRecords() {
    // The counter increments on every call, even in maintenance. With interval 300 and the counter
    // at 0 after a request, calls see 0 to 299 and return, and the 301st call proceeds.
    if (m_nTicks++ < m_config.TimeToCheckForRecs() || InMaintenance()) return;
    CSkillGroup& group = *m_pSkillGroup;
    int32_t notReady = 0;
    // Without a metrics instance, the not-ready count is taken as zero.
    if (CDialerPerfMetrics* metrics = CDialerPerfMetrics::GetInstance())
        notReady = metrics->GetCounterValue(PerfCounter::PCB_IDLE_NOT_READY_RECORDS);
    const int32_t total = group.GetCustomerCount();
    // The counter is not reset here, so each following tick checks the cache size again.
    if (total >= kEnoughRecords) {
        TraceIfEnabled(TRACE_CLASS_CALLBACK, TRACE_LEVEL_PROC2, 0,
                       "(CB)\tOnThreadWakeup(): Dialer has enough PCB records; total records: "
                       "[%ld], idle records: [%ld], idle not-ready records: [%ld].",
                       static_cast<long>(total), static_cast<long>(group.GetIdleRecords()),
                       static_cast<long>(notReady));
        return;
    }
    TraceIfEnabled(TRACE_CLASS_CALLBACK, TRACE_LEVEL_PROC2, 0,
                   "(CB)\tRequesting callback records, dialable records: [%ld], total records: "
                   "[%ld].",
                   static_cast<long>(group.GetIdleRecords() - notReady), static_cast<long>(total));
    // The reset happens before sending, so a failed send still waits a full interval before the
    // next try.
    m_nTicks = 0;
    uint8_t message[kRecordRequestSize] = {};
    cmwire::PutI32(message + 0, CM_MSG_CALLBACK_REQUEST);
    cmwire::PutI32(message + 4, 0);
    cmwire::PutI32(message + 8, CM_CLIENT_TYPE_DIALER);
    if (SkillGroupServices().SendToCampaignManager(message, sizeof message) != 0)
        OVLTraceMessage(
            "(CB)\tOnThreadWakeup(): Unable to request callback records from Campaign Manager.");
}

bool CPersonalCallback::ReservePorts() {
    // Both pointers are cleared first, so a failure leaves neither set. If the dialer port cannot
    // be had, the reservation port is released, so no half pair is kept.
    m_pReservationPort = nullptr;
    m_pDialerPort = nullptr;
    m_pReservationPort = m_pPortManager->AllocatePort(PortOwner::RESERVE_CALLBACK, m_pSkillGroup,
                                                      PortState::FIND_AGENT);
    if (m_pReservationPort == nullptr) return false;
    m_pDialerPort = m_pPortManager->AllocatePort(PortOwner::DIALER_CALLBACK, m_pSkillGroup,
                                                 PortState::FIND_AGENT);
    if (m_pDialerPort == nullptr) {
        m_pPortManager->ReleasePort(m_pReservationPort, false);
        m_pReservationPort = nullptr;
        return false;
    }
    return true;
}

void CPersonalCallback::RequestCallback() {
    DistributorCallbackRequest request;
    request.group = m_pSkillGroup;
    // Only the first letter of the group's mode name and type name is stored.
    request.mode[0] = ModeName(m_pSkillGroup->Mode)[0];
    request.type[0] = TypeName(m_pSkillGroup->Type)[0];
    request.count = 1;
    request.reservationPort = m_pReservationPort;
    request.dialerPort = m_pDialerPort;
    request.record = m_pCurrent;
    // Traced first: the distributor may close the record before it returns.
    TraceIfEnabled(TRACE_CLASS_CALLBACK, TRACE_LEVEL_PROC2, 0,
                   "(CB)\tRequestCallback(): Personal callback requested, phone: [%s], customer "
                   "ID: [%d] in DL_%d_%d",
                   m_pCurrent->GetPhone().c_str(), m_pCurrent->GetDialingListID(),
                   m_pCurrent->GetCampaignID(), m_pCurrent->GetQueryRuleID());
    if (IDialerDistributor* d = m_pComponents->distributor.load())
        d->OnMessage(DISTRIBUTOR_MSG_CALLBACK_REQUEST, &request, -1, -1);
    // These are cleared whether or not a distributor was found.
    m_pReservationPort = nullptr;
    m_pDialerPort = nullptr;
    m_pCurrent = nullptr;
}
