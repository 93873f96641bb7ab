/*
 * Adapts the dialer's port, customer, skill-group, configuration and event objects to the
 * interfaces the SIP dialer core calls through. StartDialerSipServices builds every adapter in one
 * process-wide object and hands their addresses to the SIP side; StopDialerSipServices withdraws
 * them before freeing it. Customer-record adapters hold no record of their own. Each call finds
 * the port's current call instance and record under the customer-lifetime lock, and does nothing
 * or returns a default when there is none. The port manager keeps one port adapter per port id and
 * replaces it when the port object under that id changes.
 */
#include "dialer/node/DialerSipServices.h"

#include <cstring>
#include <shared_mutex>
#include <string_view>

#include "dialer/base/DialerGlobals.h"
#include "dialer/cmlink/CCampaignEventReporter.h"
#include "dialer/cmlink/CStatisticFeed.h"
#include "dialer/config/CConfigMsgListener.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CPort.h"
#include "dialer/model/CPortManager.h"
#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/model/CustomerRecordLayouts.h"
#include "dialer/stats/CDialerPerfMetrics.h"
#include "events/CTelephonyEvent.h"
#include "telephony/sip/SipDialerServices.h"

// ---- customer record ----

namespace {

// The gateway's call-progress debugging values by the names it reports them.
struct CpaDebugField {
    const char* key;
    void (CCustomer::*set)(int32_t);
};
// Searched by exact string match in SetCPADebuggingValue; a key not listed here is ignored.
constexpr CpaDebugField kCpaDebugFields[] = {
    {"pickupT", &CCustomer::SetPickupTime},
    {"maxActGlitchT", &CCustomer::SetMaxActGlitchTime},
    {"numActGlitch", &CCustomer::SetNumActGlitch},
    {"valSpeechT", &CCustomer::SetValidSpeechTime},
    {"maxPSSGlitchT", &CCustomer::SetMaxPSSGlitchTime},
    {"numPSSGlitch", &CCustomer::SetNumPSSGlitch},
    {"silenceP", &CCustomer::SetSilencePeriod},
    {"termToneDetT", &CCustomer::SetTermToneDetTime},
    {"noiseTH", &CCustomer::SetNoiseThreshold},
    {"actTh", &CCustomer::SetActiveThreshold},
};

// What a dial takes from a skill group.
void CopyCallSettings(const CSkillGroup& g, SipSkillGroupSettings& s) {
    // The values are copied, so settings keep what the skill group held at this moment even if the
    // group changes later.
    s.answerDetection = g.IPAnswerDetectEnabled;
    s.cpaEnabled = g.IPCPAEnabled;
    s.recordCall = g.RecordWaveFileEnabled;
    s.mediaTermination = g.MediaTerminationEnabled;
    s.ap = g.CPAAnalysisPeriod;
    s.maxTone = g.CPAMaxTermToneAnalysis;
    s.minSP = g.CPAMinSilencePeriod;
    s.minVSpeech = g.CPAMinimumValidSpeech;
    s.maxTA = g.CPAMaxTimeAnalysis;
    // Copies up to the first null, or the whole array if it has none, so a completely filled
    // Prefix still gives a bounded string.
    s.callingNumber = std::string(g.Prefix, ::strnlen(g.Prefix, sizeof g.Prefix));
}

}  // namespace

template <class Use>
bool CDialerSipCustomer::WithRecord(Use use) const {
    // The shared lock is held across both the lookup and use, so no exclusive holder of the
    // lifetime lock can run between finding the record and using it.
    std::shared_lock<std::shared_mutex> alive(CustomerLifetimeLock());
    CCallInstance* instance = m_pPort->m_pCallInstance;
    CCustomer* record = instance != nullptr ? instance->m_pCustomer : nullptr;
    // With no call instance or no record, use is not run and the callers keep their defaults.
    if (record == nullptr) return false;
    use(*record);
    return true;
}

void CDialerSipCustomer::SetSIPResponseCode(int32_t code) {
    WithRecord([&](CCustomer& r) { r.SetSIPResponseCode(code); });
}
void CDialerSipCustomer::SetSIPFailureCode(int32_t code) {
    WithRecord([&](CCustomer& r) { r.SetSIPFailureCode(code); });
}
void CDialerSipCustomer::SetGWHost(const char* host) {
    if (host) WithRecord([&](CCustomer& r) { r.SetGWHost(host); });
}
void CDialerSipCustomer::SetQ850Cause(int32_t cause) {
    WithRecord([&](CCustomer& r) { r.SetQ850Cause(cause); });
}
void CDialerSipCustomer::SetCallGUID(const char* callId) {
    if (callId) WithRecord([&](CCustomer& r) { r.SetCallGUID(callId); });
}
void CDialerSipCustomer::SetAlerting(bool on) {
    WithRecord([&](CCustomer& r) { r.SetAlerting(on); });
}
// Returns 0 when the port has no record, so a real 0 and a missing record look the same.
int32_t CDialerSipCustomer::GetCallbackListId() const {
    int32_t id = 0;
    WithRecord([&](CCustomer& r) { id = r.GetCallbackListID(); });
    return id;
}
int32_t CDialerSipCustomer::GetDialingListId() const {
    int32_t id = 0;
    WithRecord([&](CCustomer& r) { id = r.GetDialingListID(); });
    return id;
}
int32_t CDialerSipCustomer::GetCampaignId() const {
    int32_t id = 0;
    WithRecord([&](CCustomer& r) { id = r.GetCampaignID(); });
    return id;
}
int32_t CDialerSipCustomer::GetQueryRuleId() const {
    int32_t id = 0;
    WithRecord([&](CCustomer& r) { id = r.GetQueryRuleID(); });
    return id;
}
int32_t CDialerSipCustomer::GetZone() const {
    int32_t zone = 0;
    WithRecord([&](CCustomer& r) { zone = r.GetZone(); });
    return zone;
}
const char* CDialerSipCustomer::GetFirstName() const {
    // The name is copied into the adapter's own string while the lock is held. The returned
    // pointer stays valid until the next call of this getter on the same adapter, and the string
    // is empty when there is no record.
    m_firstName.clear();
    WithRecord([&](CCustomer& r) { m_firstName = std::string(r.GetFirstName()); });
    return m_firstName.c_str();
}
const char* CDialerSipCustomer::GetLastName() const {
    m_lastName.clear();
    WithRecord([&](CCustomer& r) { m_lastName = std::string(r.GetLastName()); });
    return m_lastName.c_str();
}
bool CDialerSipCustomer::IsPersonalCallback() const {
    bool pcb = false;
    WithRecord([&](CCustomer& r) { pcb = r.IsPersonalCallback(); });
    return pcb;
}
const char* CDialerSipCustomer::GetPCBCampaignName() const {
    bool pcb = false;
    m_campaignName.clear();
    WithRecord([&](CCustomer& r) {
        const char* name = r.GetPCBCampaignName();
        pcb = name != nullptr;
        // The copy stops at the first null or after PCBCampaignNameWidth characters, whichever
        // comes first.
        if (pcb) m_campaignName.assign(name, ::strnlen(name, pcb::PCBCampaignNameWidth));
    });
    // Null both when the port has no record and when the record has no campaign name.
    return pcb ? m_campaignName.c_str() : nullptr;
}
void CDialerSipCustomer::SetCPADebuggingValue(const char* key, int32_t value) {
    if (!key) return;
    // Only the first matching entry is applied. For example, key "silenceP" with value 300 ends in
    // SetSilencePeriod(300) on the record.
    for (const CpaDebugField& f : kCpaDebugFields)
        if (std::strcmp(f.key, key) == 0) {
            WithRecord([&](CCustomer& r) { (r.*f.set)(value); });
            return;
        }
}

// ---- port ----

int32_t CDialerSipPort::GetPortId() const {
    return m_pPort->m_PortID;
}
void CDialerSipPort::SetPortId(int32_t id) {
    m_pPort->m_PortID = id;
}
void CDialerSipPort::SetStationName(const char* name) {
    // Keeps at most 19 characters: a 25-character name is stored as its first 19.
    if (name) m_pPort->SetStationName(std::string_view(name, ::strnlen(name, 19)));
}
const char* CDialerSipPort::GetStationName() const {
    return m_pPort->m_Station;
}
void CDialerSipPort::SetOwner(int32_t owner) {
    m_pPort->SetOwner(owner);
}
bool CDialerSipPort::HasCallInstance() const {
    return m_pPort->m_pCallInstance != nullptr;
}
ISipCustomerRecord* CDialerSipPort::GetCustomerRecord() {
    // A non-null result only says a record existed while the lock was held; each method of the
    // returned adapter looks the record up again.
    std::shared_lock<std::shared_mutex> alive(CustomerLifetimeLock());
    CCallInstance* instance = m_pPort->m_pCallInstance;
    if (instance == nullptr || instance->m_pCustomer == nullptr) return nullptr;
    return &m_customer;
}
void CDialerSipPort::SetDialStartTick(uint32_t tick) {
    std::shared_lock<std::shared_mutex> alive(CustomerLifetimeLock());
    // Dropped when the port has no call instance.
    if (CCallInstance* instance = m_pPort->m_pCallInstance) instance->m_DialStartTick = tick;
}
void CDialerSipPort::SetAnsweringMachine(int32_t flag) {
    m_pPort->m_bAnsweringMachine = flag;
}
bool CDialerSipPort::GetSkillGroupSettings(SipSkillGroupSettings& settings) {
    const CSkillGroup* group = m_pPort->m_pSkillGroup;
    // Leaves settings untouched when the port has no skill group.
    if (group == nullptr) return false;
    CopyCallSettings(*group, settings);
    return true;
}

// ---- port manager ----

CPortManager* CDialerSipPortManager::Ports() {
    // Without an injected port manager, the process-wide instance is looked up on each call.
    return m_pPorts != nullptr ? m_pPorts : CPortManager::Instance();
}

ISipCorePort* CDialerSipPortManager::GetPort(int32_t portId) {
    // Looked up before m_lock is taken; an unknown id returns null and adds no map entry.
    CPort* port = Ports()->GetPort(portId);
    if (port == nullptr) return nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    // operator[] makes an empty entry for an id seen for the first time, and it is filled below;
    // the map owns every adapter.
    std::unique_ptr<CDialerSipPort>& wrapper = m_wrappers[portId];
    // A new port map may have put another port object under the id.
    if (!wrapper || wrapper->GetPort() != port) wrapper = std::make_unique<CDialerSipPort>(port);
    return wrapper.get();
}

void CDialerSipPortManager::RemoveThrottlePort(int32_t portId) {
    Ports()->RemovePendingDial(portId);
}

void CDialerSipPortManager::SetPortThrottle(double throttle) {
    Ports()->SetPortThrottle(throttle);
}

// The dial throttle's count of INVITEs released in the last second.
void CDialerSipPortManager::SetAttemptedCallsPerSecond(uint32_t count) {
    // Nothing is recorded when no perf-metrics instance exists; the count is cast to the metric's
    // signed type.
    if (CDialerPerfMetrics* m = CDialerPerfMetrics::GetInstance())
        m->SetAttemptedCallsPerSecond(static_cast<int32_t>(count));
}

bool CDialerSipPortManager::FindSkillGroupByCampaignName(const char* name,
                                                         SipSkillGroupSettings& settings) {
    const CSkillGroup* group = CSkillGroupManager::Instance()->FindByCampaignName(name, 0);
    if (group == nullptr) return false;
    CopyCallSettings(*group, settings);
    return true;
}

void CDialerSipPortManager::QueueRecordDialed(int32_t listId, int32_t campaign, int32_t queryRule,
                                              int32_t zone) {
    CStatisticFeed::Instance()->QueueRecordDialed(listId, campaign, queryRule, zone);
}

// ---- settings ----

bool CDialerSipSettings::LowEnergyCallReporting() {
    // Any nonzero tunable value turns the option on.
    return m_pConfig->Get(Tunable::EnableLowEnergyCallReporting) != 0;
}

bool CDialerSipSettings::PianoToneAsInvalidNumber() {
    return m_pConfig->Get(Tunable::ClassfyPianoToneAsInvalidNumber) != 0;
}

// ---- events ----

void CDialerSipEventPoster::PostTelephonyEvent(const CTelephonyEvent& event) {
    // Without a dispatcher the event is dropped; otherwise it is queued with its address and size.
    if (m_pDispatch != nullptr)
        m_pDispatch->QueueMessage(DISPATCH_MSG_TELEPHONY_EVENT, &event,
                                  static_cast<int32_t>(sizeof event));
}

void CDialerSipEventReporter::ReportEvent2(uint32_t eventId, const char* text1, const char* text2,
                                           int32_t messageType, int32_t clientType) {
    CCampaignEventReporter::Instance()->ReportEvent2(eventId, text1, text2, messageType,
                                                     clientType);
}

void CDialerSipEventReporter::ReportEvent3(uint32_t eventId, const char* text1, const char* text2,
                                           const char* text3, int32_t messageType,
                                           int32_t clientType) {
    CCampaignEventReporter::Instance()->ReportEvent3(eventId, text1, text2, text3, messageType,
                                                     clientType);
}

// ---- registration ----

namespace {

// The capture tool's process id in the dialer's "WinDumpProcessID" value.
class CDialerCaptureStore : public ICaptureProcessStore {
public:
    explicit CDialerCaptureStore(CConfigMsgListener* config) : m_config(config) {}
    int32_t GetCaptureProcessId() override { return m_config->GetWinDumpProcessID(); }
    void SetCaptureProcessId(int32_t pid) override { m_config->SetWinDumpProcessID(pid); }

private:
    CConfigMsgListener* m_config;
};

// Owns every adapter the SIP side is given. The poster takes the dispatcher, while the capture
// store and settings take the configuration listener.
struct DialerSipServices {
    DialerSipServices(CDispatchBase* dispatch, CConfigMsgListener* config)
        : poster(dispatch), captureStore(config), settings(config) {}
    CDialerSipPortManager ports;
    CDialerSipEventPoster poster;
    CDialerSipEventReporter reporter;
    CDialerCaptureStore captureStore;
    CDialerSipSettings settings;
};
// The SIP side keeps these pointers until it stops; they outlive it.
std::mutex g_servicesLock;
std::unique_ptr<DialerSipServices> g_services;

}  // namespace

bool StartDialerSipServices(CDispatchBase* dispatch, CConfigMsgListener* config) {
    std::lock_guard<std::mutex> g(g_servicesLock);
    // A second start while one is registered is refused and leaves the first in place.
    if (g_services) return false;
    g_services = std::make_unique<DialerSipServices>(dispatch, config);
    SipDialerCore core;
    core.ports = &g_services->ports;
    core.poster = &g_services->poster;
    core.reporter = &g_services->reporter;
    core.instanceName = DialerInstanceName();
    core.storeKeyPath = DialerKeyPath();
    // Without a configuration listener, this function does not hand over the capture store or the
    // settings.
    if (config != nullptr) {
        core.captureStore = &g_services->captureStore;
        core.settings = &g_services->settings;
    }
    core.commandLock = &DialerConsoleCommandLock();
    // On failure the adapters are freed and g_services is empty again, so a later start can try
    // anew.
    if (!RegisterSipDialerServices(core)) {
        g_services.reset();
        return false;
    }
    return true;
}

void StopDialerSipServices() {
    std::lock_guard<std::mutex> g(g_servicesLock);
    // Withdraws the pointers from the SIP side before the adapters they point to are freed; if
    // nothing was started, the reset does nothing.
    UnregisterSipDialerServices();
    g_services.reset();
}
