/*
 * Answers what skill groups and customer records ask of the dialer, using the dispatch thread, the
 * configuration listener, the campaign-manager link and the distributor held in the dialer
 * components. When a link is null, each answer falls back to 0, an empty string or default
 * tunables, or does nothing. Reserve and dial requests are handed straight to the distributor's
 * handler. Record releases are queued to the dispatch thread as message 2090. The pacing counts
 * forward to a port manager, and the manager wrapper forwards to a skill-group manager that is
 * looked up at each call unless one was given.
 */
#include "dialer/node/DialerSkillGroupServices.h"

#include "dialer/cmlink/CampaignManagerLink.h"
#include "dialer/config/CConfigMsgListener.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/model/PacingRequests.h"

// RequestReserve passes its message id straight to the distributor, so the pacing code's ids must
// be the ones the distributor handles; if either set changes apart from the other, the build fails
// here.
static_assert(PACING_MSG_RESERVE_PREDICTIVE == DISPATCH_MSG_RESERVE_PREDICTIVE &&
              PACING_MSG_RESERVE_PREVIEW == DISPATCH_MSG_RESERVE_PREVIEW &&
              PACING_MSG_DIAL_CUSTOMERS == DISPATCH_MSG_DIAL_CUSTOMERS);

namespace {
// Message 2090's parameter: release the group's records, then disable it.
constexpr int32_t kReleaseAndDisable = 100;
}  // namespace

// Only the components get a default; a null dispatch or listener is kept as is, and each method
// below checks it.
CDialerSkillGroupServices::CDialerSkillGroupServices(CDispatchBase* dispatch,
                                                     CConfigMsgListener* listener,
                                                     DialerComponents* components)
    : m_pDispatch(dispatch),
      m_pListener(listener),
      m_pComponents(components != nullptr ? components : &GetDialerComponents()) {}

int32_t CDialerSkillGroupServices::DialerState() {
    return m_pDispatch != nullptr ? m_pDispatch->GetDialerState() : 0;
}

int32_t CDialerSkillGroupServices::EnableCanceledInAbandonedRate() {
    return m_pListener != nullptr ? m_pListener->Get(Tunable::EnableCanceledInAbandonedRate) : 0;
}

std::string CDialerSkillGroupServices::DebugPhone() {
    return m_pListener != nullptr ? m_pListener->GetDebugPhone() : std::string();
}

void CDialerSkillGroupServices::PostReleaseRecords(CSkillGroup* group) {
    if (m_pDispatch == nullptr) return;
    m_pDispatch->QueueObject(DISPATCH_MSG_RELEASE_RECORDS, group);
}

// Differs from PostReleaseRecords only by the extra parameter, so both reach the same handler.
void CDialerSkillGroupServices::PostReleaseAndDisable(CSkillGroup& group) {
    if (m_pDispatch == nullptr) return;
    m_pDispatch->QueueObject(DISPATCH_MSG_RELEASE_RECORDS, &group, kReleaseAndDisable);
}

// Gives kNoLink whenever SendOnCurrentLink reports false, for whatever reason.
int32_t CDialerSkillGroupServices::SendToCampaignManager(const uint8_t* data, size_t length) {
    return SendOnCurrentLink(data, length) ? 0 : kNoLink;
}

void CDialerSkillGroupServices::RequestReserve(int32_t messageId, CSkillGroup& group,
                                               int32_t count) {
    IDialerDistributor* d = m_pComponents->distributor.load();
    // The distributor is read atomically on each call, and until it is set the request is dropped
    // without a trace. The request lives on this stack frame, so the handler is done with its
    // address once OnMessage returns.
    if (d == nullptr) return;
    PacingReserveRequest request = MakeReserveRequest(group, count);
    d->OnMessage(messageId, &request, -1, -1);
}

void CDialerSkillGroupServices::RequestDial(CSkillGroup& group, int32_t count) {
    IDialerDistributor* d = m_pComponents->distributor.load();
    if (d == nullptr) return;
    PacingDialRequest request = MakeDialRequest(group, count);
    d->OnMessage(DISPATCH_MSG_DIAL_CUSTOMERS, &request, -1, -1);
}

bool CDialerSkillGroupServices::DistributorReady() {
    IDialerDistributor* d = m_pComponents->distributor.load();
    return d != nullptr && d->IsReady();
}

CSkillGroupServices::PacingTunables CDialerSkillGroupServices::GetPacingTunables() {
    PacingTunables t;
    // Without a listener the tunables keep PacingTunables' own defaults; otherwise each one is
    // read at this call.
    if (m_pListener == nullptr) return t;
    t.maxPortCapacityReachedCount = m_pListener->Get(Tunable::MaxPortCapacityReachedCount);
    t.cancelDialingCalls = m_pListener->Get(Tunable::CancelDialingCalls);
    t.throttlingUpValue = m_pListener->Get(Tunable::ThrottlingUpValue);
    t.throttlingDownValue = m_pListener->Get(Tunable::ThrottlingDownValue);
    t.preReserveTimeoutSeconds = m_pListener->Get(Tunable::PreviewReservationTimeout);
    return t;
}

// Forwards with no null check, so the port manager given at construction must exist for as long as
// this object is used.
int32_t CPortManagerPacingCounts::ConfiguredPorts() {
    return m_pPorts->GetConfiguredPorts();
}

int32_t CPortManagerPacingCounts::CountFreePorts() {
    return m_pPorts->CountFreePorts();
}

int32_t CPortManagerPacingCounts::CountByOwnerAndGroup(int32_t owner, const CSkillGroup* group) {
    return m_pPorts->CountByOwnerAndGroup(owner, group);
}

int32_t CPortManagerPacingCounts::CountByOwnerGroupStates(int32_t owner, const CSkillGroup* group,
                                                          const int32_t* states, int32_t count) {
    return m_pPorts->CountByOwnerGroupStates(owner, group, states, count);
}

namespace {
// A plain function, so it fits the PortCount pointer; it asks the port manager instance at each
// call.
int32_t ConfiguredPorts() {
    return CPortManager::Instance()->GetConfiguredPorts();
}
}  // namespace

CDialerSkillGroupManager::CDialerSkillGroupManager(CSkillGroupManager* groups,
                                                   PortCount dialerPorts)
    : m_pGroups(groups), m_dialerPorts(dialerPorts != nullptr ? dialerPorts : &ConfiguredPorts) {}

// A given manager wins; otherwise the instance is looked up anew each time, so a recreated manager
// is picked up.
CSkillGroupManager* CDialerSkillGroupManager::Groups() const {
    return m_pGroups != nullptr ? m_pGroups : CSkillGroupManager::Instance();
}

void CDialerSkillGroupManager::DumpSkillGroup(int32_t skillGroupID, std::string& out) {
    Groups()->DumpSkillGroup(skillGroupID, out);
}

// The port count is taken at the moment of the dump.
bool CDialerSkillGroupManager::DumpStatistics(std::string& out) {
    return Groups()->DumpStatistics(out, m_dialerPorts());
}

void CDialerSkillGroupManager::ReleaseReservationsOfEmptyGroups() {
    Groups()->ReleaseReservationsOfEmptyGroups();
}

// Built on the first call with both defaults, so it follows whatever skill-group and port manager
// instances exist at each later call.
CDialerSkillGroupManager* DialerSkillGroupManager() {
    static CDialerSkillGroupManager s_manager;
    return &s_manager;
}
