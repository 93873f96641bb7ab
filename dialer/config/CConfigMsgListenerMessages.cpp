// The configuration listener's handling of the campaign manager's messages:
// registration on the tick, the dialer configuration, skill groups, the port
// map, callbacks, active dialers, activation and congestion.
#include <cstdio>
#include <cstring>
#include <new>

#include "cticlient/CTIClientServices.h"
#include "dialer/base/DialerGlobals.h"
#include "dialer/cmlink/CCampaignEventReporter.h"
#include "dialer/config/CConfigMsgListener.h"
#include "dialer/dispatch/CDispatch.h"
#include "dialer/dispatch/DialerSoftphone.h"
#include "dialer/model/CSkillGroupManager.h"
#include "dialer/model/PortThrottle.h"
#include "events/HuxEventRecord.h"
#include "logging/OVL.h"
#include "mediarouting/CMRManager.h"
#include "mediarouting/MRLinkSettings.h"
#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServices.h"
#include "telephony/phone/CSoftphoneServer.h"

namespace {

// Names passed as the file in failure messages: kBaseFile from the base part, kIPFile from the SIP
// dialer part.
constexpr const char* kBaseFile = "ConfigMsgListenerBase";
constexpr const char* kIPFile = "ConfigMsgListener";
// The media-routing domain and task timeout are passed to both CMRManager::Configure calls in this
// file, the one for the first dialer config and the one at activation.
constexpr int32_t kMRDomainID = 1;
constexpr uint8_t kMRTaskTimeout = 10;
// OnMessage treats these event types on a CTI call as the CTI session opening and closing; every
// other event type is ignored.
constexpr int32_t kCTIEventSessionOpened = 99;
constexpr int32_t kCTIEventSessionClosed = 100;
constexpr int32_t kDialerTypeSIP = CM_DIALER_TYPE_SIP;

// True when the given bit is set in the current trace mask; it gates the optional trace lines.
bool Traced(uint32_t bit) {
    return (OVLGetTraceMask() & bit) != 0;
}

// Reads a little-endian 32-bit word one byte at a time, so neither alignment nor host byte order
// matters. Null data, or a word that would run past length, gives 0. Example: bytes 01 00 00 00 at
// offset 12 of a 16-byte payload give 1, and the same offset in a 15-byte payload gives 0.
int32_t WordAt(const uint8_t* p, size_t length, size_t offset) {
    if (p == nullptr || length < offset + 4) return 0;
    return static_cast<int32_t>(
        static_cast<uint32_t>(p[offset]) | static_cast<uint32_t>(p[offset + 1]) << 8 |
        static_cast<uint32_t>(p[offset + 2]) << 16 | static_cast<uint32_t>(p[offset + 3]) << 24);
}

// Gives the text shown in a type-mismatch event; any type other than IP or SIP gives an empty
// string.
const char* DialerTypeName(int32_t type) {
    if (type == CM_DIALER_TYPE_IP) return "DIALER_IP";
    if (type == CM_DIALER_TYPE_SIP) return "DIALER_SIP";
    return "";
}

// Formats the check's text, the file name and the line number into one failure message.
[[noreturn]] void AssertionFailed(const char* what, const char* file, int line) {
    OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n", what, file, line);
}

[[noreturn]] void MemoryFailed(size_t size, const char* file, int line) {
    OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                   static_cast<int>(size), file, line);
}

// The text of the media-routing configure check, shared by the Configure failures in ProcessDialer
// and ProcessActivateDialer.
const char* const kMRConfigure =
    "g_pMRManager->Configure(m_lMediaRoutingMgrTCPPort, m_uiPeripheralID, "
    "m_lMediaRoutingDomainID, m_byteMediaRoutingTaskTimeout, m_bMRSecure) == TRUE";

}  // namespace

// ---- Base part ---------------------------------------------------------------------

int32_t CConfigMsgListenerBase::GetDialerState() const {
    // The dispatcher owns the dialer state once it exists, and until then the listener keeps it in
    // m_nDialerState. Reads and writes must go through this pair so that both see the same value.
    return m_pDispatch != nullptr ? m_pDispatch->GetDialerState() : m_nDialerState;
}

void CConfigMsgListenerBase::SetDialerState(int32_t state) {
    if (m_pDispatch != nullptr)
        m_pDispatch->SetDialerState(state);
    else
        m_nDialerState = state;
}

// Tells the CTI adapter whether the campaign manager link is up (1) or down (0). Nothing is sent
// while no adapter exists.
void CConfigMsgListenerBase::SendClientEventReport(int32_t campaignManagerUp) {
    if (CCTIAdapter* cti = g_pCTIAdapter.load()) cti->ClientEventReportReq(campaignManagerUp);
}

void CConfigMsgListenerBase::OnMessage(int32_t id, const void* data, int32_t param1,
                                       int32_t /*param2*/) {
    // Each tick re-sends the registration until a configuration message arrives. It stops once
    // m_bConfigured is set and pauses while the link is down.
    if (id == kConfigMsgTick) {
        OnRegistryTick();
        if (!m_bLinkUp || m_bConfigured) return;
        // The state only moves forward here, so a dialer already past registering keeps its state.
        if (GetDialerState() < DIALER_STATE_REGISTERING) SetDialerState(DIALER_STATE_REGISTERING);
        if (ICampaignManagerSideSwitch* link = m_pComponents->sideSwitch.load()) {
            // Only a SIP dialer sends its configured name; every other type sends an empty one.
            const std::string name =
                m_nDialerType == kDialerTypeSIP ? ConfiguredDialerName() : std::string();
            link->SendRegistration(static_cast<uint16_t>(m_nDialerType), name.c_str(),
                                   GetDialerState());
        }
        // The callback settings are cleared on every registration tick. Until a callback
        // configuration arrives, they read as disabled with zero times.
        m_callbackConfig.PersonalCallbackEnabled = 0;
        m_callbackConfig.ReserveRetryTime = 0;
        m_callbackConfig.TimeToCheckForRecs = 0;
        return;
    }
    if (id == DISPATCH_MSG_CTI_CALL) {
        if (g_pCTIAdapter.load() == nullptr || data == nullptr) return;
        const auto* call = static_cast<const CCall*>(data);
        // When a session opens, the current link state is reported at once, so a session opened
        // after the link came up still learns that it is up.
        if (call->m_nEventType == kCTIEventSessionOpened) {
            m_bCTISessionOpen = true;
            SendClientEventReport(m_bLinkUp ? 1 : 0);
        } else if (call->m_nEventType == kCTIEventSessionClosed) {
            m_bCTISessionOpen = false;
        }
        return;
    }
    // From here on only campaign-manager records with data are handled; every other message id is
    // ignored.
    if (id != DISPATCH_MSG_HUX_RECORD || data == nullptr) return;

    const auto* payload = static_cast<const uint8_t*>(data);
    // A zero or negative param1 becomes a length of 0, so no negative value reaches the size_t
    // length checks further down.
    const size_t length = param1 > 0 ? static_cast<size_t>(param1) : 0;
    const int32_t type = CMMessageTypeOf(payload, length);
    // This first switch marks the dialer configured on any of four configuration messages, which
    // is what stops the registration tick. The second switch then handles the message itself.
    switch (type) {
        case CM_MSG_DIALER_CONFIG:
        case CM_MSG_PORT_MAP:
        case CM_MSG_SKILL_GROUPS:
        case CM_MSG_ACTIVE_DIALERS:
            m_bConfigured = true;
            if (GetDialerState() < DIALER_STATE_CONFIGURED) SetDialerState(DIALER_STATE_CONFIGURED);
            break;
        default:
            break;
    }
    switch (type) {
        case HUX_RECORD_LINK_UP:
            m_bLinkUp = true;
            if (m_bCTISessionOpen) SendClientEventReport(1);
            break;
        // Losing the link clears m_bConfigured, so the tick resumes registering when the link
        // returns. An activated dialer keeps its state; any earlier state drops back to not
        // registered.
        case HUX_RECORD_LINK_DOWN:
            m_bLinkUp = false;
            m_bConfigured = false;
            if (m_bCTISessionOpen) SendClientEventReport(0);
            if (GetDialerState() < DIALER_STATE_ACTIVATED)
                SetDialerState(DIALER_STATE_NOT_REGISTERED);
            break;
        case CM_MSG_DIALER_CONFIG:
            m_bDialerConfigReceived = true;
            ProcessDialer(payload, length);
            break;
        case CM_MSG_PORT_MAP:
            ProcessPortMap(payload, length);
            break;
        case CM_MSG_RELEASE_SKILL_GROUP:
            ReleaseSkillGroupRecords(payload, length);
            break;
        case CM_MSG_SKILL_GROUPS:
            m_bSkillGroupsReceived = true;
            ProcessSkillGroups(payload, length);
            break;
        case CM_MSG_ACTIVE_DIALERS:
            ProcessActiveDialers(payload, length);
            break;
        case CM_MSG_CALLBACK_CONFIG:
            m_bCallbackConfigReceived = true;
            ProcessCallback(payload, length);
            break;
        case CM_MSG_AGENTS_QUERY:
            QueryDialerAgents(payload, length);
            break;
        case CM_MSG_DELETE_SKILL_GROUPS:
            DeleteSkillGroups(payload, length);
            break;
        case CM_MSG_ACTIVATION:
            ProcessActivateDialer(payload, length);
            break;
        case CM_MSG_CONGESTION:
            ProcessCongestionUpdate(payload, length);
            break;
        default:
            break;
    }
}

// Decodes the dialer configuration, reports version and type mismatches without rejecting the
// message, and stores the result. While no call manager exists, it also builds the call manager,
// the CTI adapter, the failover monitor and the distributor. Every accepted config then pushes
// dialing texts and tunables to the components.
void CConfigMsgListenerBase::ProcessDialer(const uint8_t* payload, size_t length) {
    CMDialerConfig config;
    CMStatus status = CMDecodeMessage(payload, length, &config);
    if (status != CMStatus::Ok) {
        OVLTraceMessage("(CFGLB)\tProcessDialer(): Message dropped: [%s], length: [%u].",
                        CMStatusText(status), static_cast<unsigned>(length));
        return;
    }
    // A protocol version that differs in any of its three parts is only reported as an event; the
    // config is still taken.
    if (config.VersionMajor != CM_PROTOCOL_MAJOR || config.VersionMinor != CM_PROTOCOL_MINOR ||
        config.VersionBuild != CM_PROTOCOL_BUILD) {
        char received[48];
        std::snprintf(received, sizeof received, "%d.%d.%d", config.VersionMajor,
                      config.VersionMinor, config.VersionBuild);
        CCampaignEventReporter::Instance()->ReportEvent2(DIALER_EVENT_VERSION_MISMATCH, received,
                                                         "12.6.1", CM_MSG_EVENT_REPORT,
                                                         CM_CLIENT_TYPE_DIALER);
    }
    if (config.DialerType != m_nDialerType)
        CCampaignEventReporter::Instance()->ReportEvent2(
            DIALER_EVENT_TYPE_MISMATCH, DialerTypeName(config.DialerType),
            DialerTypeName(m_nDialerType), CM_MSG_EVENT_REPORT, CM_CLIENT_TYPE_DIALER);

    m_dialerConfig = config;
    std::memcpy(m_rawDialerConfig, payload, CMDialerConfig::kSize);
    OVLTraceMessage("(CFGLB)\tProcessDialer(): Config received: [1] dialer PortThrottle: [%f].",
                    config.PortThrottle);

    // This whole block runs only while g_pCallManager is null, so later configs go straight to the
    // component updates below.
    if (g_pCallManager.load() == nullptr) {
        if (CallManagerFactory make = g_pfnCreateCallManager.load()) {
            // The call manager's variant follows this dialer's own type; a
            // different type from the campaign manager is only reported above.
            g_nCallManagerDialerType.store(m_nDialerType);
            CCallManager* calls = make(config.PeripheralID, DialerInstanceName().c_str());
            if (calls == nullptr) MemoryFailed(0, kBaseFile, 1204);
            if (m_pDispatch != nullptr)
                calls->Listeners().AddListener(static_cast<CCallListener*>(m_pDispatch));
            g_pCallManager.store(calls);
            // The CTI adapter is built on the new call manager, so it can exist only after one
            // does. Until then SendClientEventReport sends nothing.
            if (CTIAdapterFactory makeAdapter = g_pfnCreateCTIAdapter.load()) {
                CCTIAdapter* adapter = makeAdapter(calls);
                if (adapter == nullptr) MemoryFailed(0, kBaseFile, 1219);
                g_pCTIAdapter.store(adapter);
            }
            calls->SetStuckCallTime(Get(Tunable::TimeToFreeStuckCall));
        } else {
            OVLTraceMessage("(CFGLB)\tProcessDialer(): No CTI client in this build.");
        }
        // The failover monitor is created once and owned by m_failover. The components hold only a
        // raw pointer to it, which the destructor clears.
        if (!m_failover) {
            if (FailoverMonitorFactory make = m_pComponents->createFailover.load()) {
                m_failover.reset(make());
                if (!m_failover) MemoryFailed(0, kBaseFile, 1227);
                m_pComponents->failover.store(m_failover.get());
            }
        }
        if (m_pComponents->distributor.load() == nullptr)
            if (DistributorFactory make = m_pComponents->createDistributor.load())
                m_pComponents->distributor.store(make());
        if (IPortManager* ports = m_pComponents->portManager.load())
            ports->SetHangupTime(config.HangupTime);
        // The peripheral ID is handed to the telephony server as decimal text; for example, 5001
        // becomes "5001".
        if (CTelephonyServer* server = CTelephonyServer::Instance(TELEPHONY_TYPE_NONE)) {
            char pid[16];
            std::snprintf(pid, sizeof pid, "%u", static_cast<unsigned>(config.PeripheralID));
            server->SetStringValue("PID", pid);
        }
    }

    // These updates run on every accepted dialer config, so a changed config or tunable reaches
    // the distributor, the customer manager and the skill group monitor each time.
    if (IDialerDistributor* d = m_pComponents->distributor.load()) {
        d->SetDialingTexts(config.PrefixDigits, config.LocalAreaCodes, config.LongdistancePrefix,
                           config.TenDigitDialEnabled != 0);
        d->SetConfig(GetDistributorConfig());
    }
    if (ICustomerManager* m = m_pComponents->customerManager.load())
        m->SetTimes(Get(Tunable::TimeToWaitForRecord), Get(Tunable::TimeToRetryCustomerRequest),
                    Get(Tunable::SkillGroupQueryDelay));
    if (ISkillGroupMonitor* m = m_pComponents->skillGroupMonitor.load())
        m->SetConfig(Get(Tunable::CustRecReadyRequestToServer), Get(Tunable::SkillGroupQueryDelay));
    // The store was read before there was a configured dialer to hand these
    // to, and the port throttle that follows counts with them.
    if (IPortManager* p = m_pComponents->portManager.load()) {
        p->SetThrottleTime(Get(Tunable::PortThrottleTime));
        p->SetPendingCuDialPortFactor(Get(Tunable::PendingCuDialPortFactor));
    }

    // The telephony server gets the dial-tone and no-signal settings here only if the port map has
    // already been processed.
    if (m_bPortMapConfigured) {
        if (CTelephonyServer* server = CTelephonyServer::Instance(TELEPHONY_TYPE_NONE)) {
            server->SetLongValue("DLG_CONFIG_DIAL_TONE", 1);
            server->SetLongValue("DLG_CONFIG_CA_CNOSIG", Get(Tunable::ca_cnosig));
        }
    }
}

void CConfigMsgListenerBase::ProcessSkillGroups(const uint8_t* payload, size_t length) {
    // Skill groups are decoded with the average talk time and the enhanced predictive dialing
    // setting as the tunables hold them when the message arrives.
    ProcessSkillGroupsMessage(payload, length, Get(Tunable::TalkTimeAvg),
                              Get(Tunable::EnhancedPredictiveDialing));
}

void CConfigMsgListenerBase::DeleteSkillGroups(const uint8_t* payload, size_t length) {
    DeleteSkillGroupsMessage(payload, length);
}

void CConfigMsgListenerBase::ReleaseSkillGroupRecords(const uint8_t* payload, size_t length) {
    ReleaseSkillGroupRecordsMessage(payload, length);
}

void CConfigMsgListenerBase::ProcessActiveDialers(const uint8_t* payload, size_t length) {
    ActiveDialersMessage(payload, length);
}

void CConfigMsgListenerBase::QueryDialerAgents(const uint8_t* payload, size_t length) {
    QueryDialerAgentsMessage(payload, length);
}

void CConfigMsgListenerBase::ProcessCallback(const uint8_t* payload, size_t length) {
    // The personal callback component is configured only when the callback message is accepted
    // into m_callbackConfig.
    if (!CallbackConfigurationMessage(payload, length, m_callbackConfig)) return;
    if (IPersonalCallback* p = m_pComponents->personalCallback.load()) p->Configure(payload, 28);
}

// ---- SIP dialer part ---------------------------------------------------------------

CConfigMsgListener::~CConfigMsgListener() {
    // Removes this listener's pointers from the shared components so that none of them is left
    // pointing at it. configMessages is cleared only if it still points here.
    if (m_failover) m_pComponents->failover.store(nullptr);
    if (m_pComponents->configMessages.load() == this) m_pComponents->configMessages.store(nullptr);
}

void CConfigMsgListener::OnHUXMessage(const HuxEventRecord& record) {
    // HUX records and CTI call events both go through OnMessage; for a record, its length travels
    // as param1.
    OnMessage(DISPATCH_MSG_HUX_RECORD, record.m_payload, record.m_usLength, 0);
}

void CConfigMsgListener::OnCallEvent(CCall* call) {
    OnMessage(DISPATCH_MSG_CTI_CALL, call, 0, 0);
}

void CConfigMsgListener::ProcessDialer(const uint8_t* payload, size_t length) {
    // The dialer type is set from the tunable on each config: a softphone setting keeps softphone,
    // and any other value means SIP. The base class uses this type for the mismatch check and for
    // registration.
    m_nDialerType =
        Get(Tunable::DialerType) == DIALER_TYPE_SOFTPHONE ? DIALER_TYPE_SOFTPHONE : kDialerTypeSIP;
    // The media-routing and throttle steps below need a decoded config, so a short message goes no
    // further than the base.
    if (length < CMDialerConfig::kSize) {
        CConfigMsgListenerBase::ProcessDialer(payload, length);  // logs and drops it
        return;
    }
    CConfigMsgListenerBase::ProcessDialer(payload, length);
    // Media routing is configured only on the first full config. A later config with a different
    // peripheral ID does not change m_uiPeripheralID.
    if (!m_bMRConfigured) {
        m_uiPeripheralID = m_dialerConfig.PeripheralID;
        if (CMRManager* mr = g_pMRManager.load()) {
            ApplyMRLinkSettings(*mr);
            if (!mr->Configure(Get(Tunable::MRPort), m_uiPeripheralID, kMRDomainID, kMRTaskTimeout,
                               IsMRSecure()))
                AssertionFailed(kMRConfigure, kIPFile, 681);
        }
        m_bMRConfigured = true;
        if (IDialerDistributor* d = m_pComponents->distributor.load())
            d->SetTimeToWaitForMRIResponse(Get(Tunable::TimeToWaitForMRIResponse));
    }
    // Every record that arrives from now on carries it back.
    if (ICustomerManager* m = m_pComponents->customerManager.load())
        m->SetPeripheralID(static_cast<int32_t>(m_uiPeripheralID));
    // The effective throttle is the configured throttle scaled by the congestion level taken as a
    // percentage; for example, congestion 50 and throttle 20 give 10. It is recomputed here and on
    // each congestion update, each time using the last stored value of the other factor.
    m_dPortThrottle = ClampConfiguredPortThrottle(m_dialerConfig.PortThrottle);
    SetPortThrottle(m_nCongestionLevel * m_dPortThrottle / 100);
}

void CConfigMsgListener::ProcessPortMap(const uint8_t* payload, size_t length) {
    // Nothing happens until the collector reports the final piece of a map with ports. Appended,
    // dropped, malformed and empty-ended pieces all return here, and pieces after a complete map
    // are ignored.
    if (m_portMap.OnMessage(payload, length) != CPortMapCollector::Result::Complete) return;
    if (IDialerDistributor* d = m_pComponents->distributor.load())
        d->SetPortMap(m_portMap.Count(), m_portMap.DialerID());
    // A softphone dialer starts the softphone server. Any other type starts the SIP server, which
    // is the only one that also gets the raw map.
    const bool stations = m_nDialerType == DIALER_TYPE_SOFTPHONE;
    if (stations)
        ConfigureSoftphoneServer();
    else
        ConfigureSipServer();
    // The number of bytes in the collected map is the header plus one entry per port; for example,
    // 3 ports give 12 + 3 × 20 = 72.
    const size_t mapBytes = CPortMapCollector::kHeader +
                            static_cast<size_t>(m_portMap.Count()) * CPortMapCollector::kEntrySize;
    if (IPortManager* ports = m_pComponents->portManager.load())
        ports->Init(m_portMap.Map(), mapBytes);
    if (ISipUATelephonyServer* sip = g_pSipUATelephonyServer.load(); sip != nullptr && !stations)
        sip->Init(m_portMap.Map(), mapBytes);
    // This is set only after the server is started, so later dialer configs then also push the
    // dial-tone settings in ProcessDialer.
    m_bPortMapConfigured = true;
}

// The SIP server's settings taken straight from a tunable: pushed in this
// order at the port map (the heartbeat's once the server has started) and
// again on every store change once the port map is in. A boolean row is
// true when the tunable is 1.
void CConfigMsgListener::PushSipTunables(ISipUATelephonyServer* sip, SipPushStage stage) {
    constexpr SipPushStage kBeforeStart = SipPushStage::BeforeStart;
    constexpr SipPushStage kAfterStart = SipPushStage::AfterStart;
    // Each row gives the server key, the tunable it reads, the stage it belongs to, and whether it
    // is sent as a boolean.
    static constexpr struct {
        const char* key;
        Tunable value;
        SipPushStage stage;
        bool boolean;
    } kSipKeys[] = {
        {"L_CONFIG_DIAL_TONE_DELAY", Tunable::TimeToWaitForIPDialTone, kBeforeStart, false},
        {"L_CONFIG_TOS", Tunable::TOS, kBeforeStart, false},
        {"L_CONFIG_TRANSFER_DELAY", Tunable::RQMTransferDelay, kBeforeStart, false},
        {"CONFIG_RECORD_WAVEFILE", Tunable::CPARecordWaveFile, kBeforeStart, true},
        {"L_CONFIG_JITTER_DELAY", Tunable::CPAJitterBufferDelay, kBeforeStart, false},
        {"L_CONFIG_CPA_ACTIVE_THRESHOLD", Tunable::CPAActiveThreshold, kBeforeStart, false},
        {"L_CONFIG_CPA_ANALYSIS_PERIOD", Tunable::CPAAnalysisPeriod, kBeforeStart, false},
        {"L_CONFIG_CPA_MIN_SILENCE_PERIOD", Tunable::CPAMinSilencePeriod, kBeforeStart, false},
        {"L_CONFIG_CPA_MIN_NOISE_FLOOR", Tunable::CPAMinNoiseFloor, kBeforeStart, false},
        {"L_CONFIG_CPA_MAX_NOISE_FLOOR", Tunable::CPAMaxNoiseFloor, kBeforeStart, false},
        {"L_CONFIG_CPA_NOISE_THRESHOLD_PERIOD", Tunable::CPANoiseThresholdPeriod, kBeforeStart,
         false},
        {"L_CONFIG_CPA_MIN_VALID_SPEECH", Tunable::CPAMinimumValidSpeech, kBeforeStart, false},
        {"L_CONFIG_RTP_START", Tunable::RTPPortRangeStart, kBeforeStart, false},
        {"L_CONFIG_CPA_MAX_TIME_ANALYSIS", Tunable::CPAMaxTimeAnalysis, kBeforeStart, false},
        {"L_CONFIG_CPA_MAX_TERM_TONE_ANALYSIS", Tunable::CPAMaxTermToneAnalysis, kBeforeStart,
         false},
        {"L_CONFIG_CPA_DIALER_TIMEOUT", Tunable::CPADialerTimeout, kBeforeStart, false},
        {"L_CONFIG_SIP_SERVER_HB_ENABLE", Tunable::EnableHeartBeat, kAfterStart, false},
        {"L_CONFIG_SIP_SERVER_HB_INTERVAL", Tunable::HBInterval, kAfterStart, false},
        {"L_CONFIG_SIP_SERVER_HB_TIMEOUT", Tunable::HBTimeout, kAfterStart, false},
        {"L_CONFIG_SIP_SERVER_HB_NUMTRIES", Tunable::HBNumTries, kAfterStart, false},
    };
    // Rows are filtered by stage: BeforeStart sends the first 16 rows and AfterStart sends the 4
    // heartbeat rows.
    for (const auto& k : kSipKeys) {
        if (k.stage != stage) continue;
        if (k.boolean)
            sip->SetBoolValue(k.key, Get(k.value) == 1);
        else
            sip->SetLongValue(k.key, Get(k.value));
    }
}

void CConfigMsgListener::ConfigureSipServer() {
    ISipUATelephonyServer* sip = g_pSipUATelephonyServer.load();
    // Without a SIP server nothing is configured or started, but ProcessPortMap still marks the
    // port map as configured.
    if (sip == nullptr) {
        OVLTraceMessage("(CML)\tNo SIP telephony server in this build; port map kept.");
        return;
    }
    // The dialer port is read once so that the server setting and the capture filter agree; for
    // example, port 6000 gives the filter "udp port 6000".
    const int32_t dialerPort = GetSIPDialerPort();
    sip->SetLongValue("L_CONFIG_DIALER_ID", m_portMap.DialerID());
    sip->SetLongValue("L_CONFIG_NUM_CHANNELS", m_portMap.Count());
    sip->SetStringValue("S_CONFIG_PORT_INDEXES", m_portMap.PortNumberList().c_str());
    sip->SetStringValue("S_CONFIG_CPA_MAX_TONE_STDEV", GetCPAMaxToneSTDEV().c_str());
    PushSipTunables(sip, SipPushStage::BeforeStart);
    sip->SetStringValue("S_CONFIG_IP_ADDR_GW", GetSIPServerAddress().c_str());
    sip->SetLongValue("L_CONFIG_SIP_SERVER_PORT_NUMBER", Get(Tunable::SIPServerPortNumber));
    sip->SetLongValue("L_CONFIG_SIP_DIALER_PORT_NUMBER", dialerPort);
    sip->SetLongValue("L_CONFIG_SIP_SERVER_TRANSPORT_TYPE", Get(Tunable::SIPServerTransportType));
    sip->SetRecordingLimits(Get(Tunable::MaxRecordingSessions),
                            Get(Tunable::MaxMediaTerminationSessions),
                            Get(Tunable::MaxPurgeRecordFiles), Get(Tunable::MaxAllRecordFiles));
    sip->SetRecordingAnalysis(Get(Tunable::RecordingAnalysisEnabled) != 0);
    sip->SetLongValue("L_CONFIG_SIP_SERVER_TYPE", Get(Tunable::SIPServerType));
    char filter[32];
    std::snprintf(filter, sizeof filter, "udp port %d", dialerPort);
    sip->SetLongValue("L_CONFIG_CAPTURE_ENABLED", Get(Tunable::CaptureEnabled));
    sip->SetLongValue("L_CONFIG_CAPTURE_TYPE", Get(Tunable::CaptureType));
    sip->SetStringValue("S_CONFIG_CAPTURE_FILTER", filter);
    // Only the first 253 characters of the capture options are sent.
    sip->SetStringValue("S_CONFIG_CAPTURE_OPTIONS", GetCaptureOptions().substr(0, 253).c_str());
    // Every setting above must be in place before Start; only the heartbeat rows are pushed after
    // it.
    if (!sip->Start())
        AssertionFailed("CSipUATelephonyServer::Instance()->Start() != NULL", kIPFile, 864);
    PushSipTunables(sip, SipPushStage::AfterStart);
}

void CConfigMsgListener::ConfigureSoftphoneServer() {
    CSoftphoneServer* server = CSoftphoneServer::Instance();
    // A softphone dialer requires the softphone server instance; if it is missing, the assertion
    // fails.
    if (server == nullptr) AssertionFailed("CSoftphoneServer::Instance() != NULL", kIPFile, 864);
    server->SetLongValue("L_SP_CONFIG_DIALER_ID", m_portMap.DialerID());
    server->SetLongValue("L_SP_CONFIG_NUM_CHANNELS", m_portMap.Count());
    server->SetStringValue("S_SP_CONFIG_PORT_INDEXES", m_portMap.PortNumberList().c_str());
    server->SetStringValue("L_SP_CONFIG_IP_ADDR", m_rqsServerAddress.c_str());
    server->SetStringValue("S_SP_CONFIG_DIALER_NAME", m_dialerName.c_str());
    server->SetInstanceNumber(DialerInstanceNumber());
    static constexpr struct {
        const char* key;
        Tunable value;
    } kStationKeys[] = {
        {"L_SP_CONFIG_DIAL_TONE_DELAY", Tunable::TimeToWaitForIPDialTone},
        {"L_SP_CONFIG_TOS", Tunable::TOS},
        {"L_SP_CONFIG_TRANSFER_DELAY", Tunable::RQMTransferDelay},
        {"L_SP_CONSECUTIVE_DIALTONES", Tunable::ConsecutiveNoDialToneEvents},
        {"L_SP_CONFIG_JITTER_DELAY", Tunable::CPAJitterBufferDelay},
        {"L_SP_CONFIG_CPA_ACTIVE_THRESHOLD", Tunable::CPAActiveThreshold},
        {"L_SP_CONFIG_CPA_ANALYSIS_PERIOD", Tunable::CPAAnalysisPeriod},
        {"L_SP_CONFIG_CPA_MIN_SILENCE_PERIOD", Tunable::CPAMinSilencePeriod},
        {"L_SP_CONFIG_CPA_MIN_NOISE_FLOOR", Tunable::CPAMinNoiseFloor},
        {"L_SP_CONFIG_CPA_MAX_NOISE_FLOOR", Tunable::CPAMaxNoiseFloor},
        {"L_SP_CONFIG_CPA_NOISE_THRESHOLD_PERIOD", Tunable::CPANoiseThresholdPeriod},
        {"L_SP_CONFIG_CPA_MIN_VALID_SPEECH", Tunable::CPAMinimumValidSpeech},
        {"L_SP_CONFIG_RTP_START", Tunable::RTPPortRangeStart},
        {"L_SP_CONFIG_CPA_MAX_TIME_ANALYSIS", Tunable::CPAMaxTimeAnalysis},
        {"L_SP_CONFIG_CPA_MAX_TERM_TONE_ANALYSIS", Tunable::CPAMaxTermToneAnalysis},
    };
    // Unlike the SIP table, every station row here is sent as a long with no stage. The wave-file
    // flag is the only boolean, and it is true when its tunable is 1.
    for (const auto& k : kStationKeys) server->SetLongValue(k.key, Get(k.value));
    server->SetBoolValue("SP_CONFIG_RECORD_WAVEFILE", Get(Tunable::CPARecordWaveFile) == 1);
    server->SetStringValue("S_SP_CONFIG_CPA_MAX_TONE_STDEV", m_cpaMaxToneStdev.c_str());
    OVLTraceMessage("(CML)\tStarting the softphone server: call-control server [%s], ports [%d].",
                    m_rqsServerAddress.c_str(), static_cast<int>(m_portMap.Count()));
    // The TFTP port tunable is narrowed to 16 bits. The transfer-mode check is handed over as a
    // lambda rather than as a value.
    const auto tftpPort = static_cast<uint16_t>(Get(Tunable::RQSTFTPPort));
    if (!StartSoftphoneBackEnd(
            server, [this] { return IsBlindTransfer(); }, tftpPort))
        AssertionFailed("CSoftphoneServer::Instance()->Start() != NULL", kIPFile, 864);
}

void CConfigMsgListener::OnRegistrationComplete(void* /*data*/, int32_t /*length*/) {
    // After port registration, the stuck-port time and the no-signal setting are applied, and only
    // then are all devices queried.
    IPortManager* ports = m_pComponents->portManager.load();
    if (ports != nullptr) ports->SetStuckPortTime(Get(Tunable::TimeToFreeStuckPort));
    if (Traced(0x10))
        OVLTraceMessage("(CML)\tRegistration complete for dialer ports: [%d].", m_portMap.Count());
    if (ISipUATelephonyServer* sip = g_pSipUATelephonyServer.load())
        sip->SetLongValue("CONFIG_CA_CNOSIG", Get(Tunable::ca_cnosig));
    if (ports != nullptr) ports->QueryAllDevices();
}

void CConfigMsgListener::ProcessActivateDialer(const uint8_t* payload, size_t length) {
    // The status is the word at byte offset 12, so any message shorter than 16 bytes is dropped.
    if (length < 16) {
        OVLTraceMessage("(CML)\tProcessActivateDialer(): Message dropped, length: [%u].",
                        static_cast<unsigned>(length));
        return;
    }
    const int32_t status = WordAt(payload, length, 12);
    if (Traced(0x01))
        OVLTraceMessage("(CML)\tReceived ProcessActivateDialer, Dialer status: [%lu].",
                        static_cast<unsigned long>(static_cast<uint32_t>(status)));
    // On activation, the link settings are re-read and media routing is reconfigured before it is
    // activated. The dialer state then moves forward only if it is below activated.
    if (status == DIALER_STATE_ACTIVATED) {
        if (IDialerDistributor* d = m_pComponents->distributor.load()) d->SendStationTable();
        if (CMRManager* mr = g_pMRManager.load()) {
            ApplyMRLinkSettings(*mr);
            if (!mr->Configure(Get(Tunable::MRPort), m_uiPeripheralID, kMRDomainID, kMRTaskTimeout,
                               IsMRSecure()))
                AssertionFailed(kMRConfigure, kIPFile, 1024);
            if (!mr->Activate()) AssertionFailed("g_pMRManager->Activate() == TRUE", kIPFile, 1026);
        }
        if (GetDialerState() < DIALER_STATE_ACTIVATED) SetDialerState(DIALER_STATE_ACTIVATED);
        return;
    }
    // Only a dialer state the campaign manager may set is taken.
    if (!IsAcceptableActivationStatus(status)) return;
    // Any other accepted status deactivates media routing, tells the distributor the dialer is
    // disconnected, and sets the state outright, which can move it backward.
    if (CMRManager* mr = g_pMRManager.load()) mr->Deactivate();
    if (IDialerDistributor* d = m_pComponents->distributor.load()) d->DialerDisconnectHandler();
    SetDialerState(status);
}

void CConfigMsgListener::ProcessCongestionUpdate(const uint8_t* payload, size_t length) {
    if (length < 16) {
        OVLTraceMessage("(CML)\tProcessCongestionUpdate(): Message dropped, length: [%u].",
                        static_cast<unsigned>(length));
        return;
    }
    if (Traced(0x01)) OVLTraceMessage("(CML)\tReceived ProcessCongestionUpdate.");
    // The congestion level is clamped and kept, then scaled against the stored configured
    // throttle; for example, a level of 80 with a throttle of 10 gives 8.
    m_nCongestionLevel = ClampCongestionLevel(WordAt(payload, length, 12));
    SetPortThrottle(m_nCongestionLevel * m_dPortThrottle / 100);
}

// The rate is first raised to the minimum. Once the SIP server has started, only a changed value
// is applied, through ApplyPortThrottle. Before that, the rate is stored in the server, its
// capacity check interval is updated, and the port manager gets the rate too.
void CConfigMsgListener::SetPortThrottle(double rate) {
    rate = AtLeastMinimumPortThrottle(rate);
    ISipUATelephonyServer* sip = g_pSipUATelephonyServer.load();
    if (sip != nullptr && sip->IsStarted()) {
        double old = sip->GetPortThrottle();
        // Doubles are compared exactly, so a recomputed rate equal to the current one is skipped
        // without a trace line.
        if (old == rate) return;
        OVLTraceMessage("(CML)\tPortThrottle value has been changed from: [%f] to [%f].", old,
                        rate);
        sip->ApplyPortThrottle(rate);
        return;
    }
    if (sip != nullptr) {
        sip->SetPortThrottle(rate);
        sip->UpdateCapacityCheckInterval();
    }
    if (IPortManager* ports = m_pComponents->portManager.load()) ports->SetPortThrottle(rate);
}

// Appends a readable summary of the configuration received so far. Each section shows either its
// values or a not-received line, while skill groups only get a line when they are missing.
void CConfigMsgListener::DumpReceivedConfig(std::string& out) {
    char line[512];
    if (m_bDialerConfigReceived) {
        out += "\nDialer Config\n-------------\n";
        // The throttle shown is the clamped m_dPortThrottle, not the raw value from the config.
        std::snprintf(line, sizeof line,
                      "DialerID: [%d] PeripheralID: [%u] HangupTime: [%d] PortThrottle: [%f] "
                      "Congestion: [%d]\nPrefixDigits: [%s] LocalAreaCodes: [%s] "
                      "LongdistancePrefix: [%s]\n",
                      m_dialerConfig.DialerID, static_cast<unsigned>(m_dialerConfig.PeripheralID),
                      m_dialerConfig.HangupTime, m_dPortThrottle, m_nCongestionLevel,
                      m_dialerConfig.PrefixDigits, m_dialerConfig.LocalAreaCodes,
                      m_dialerConfig.LongdistancePrefix);
        out += line;
    } else {
        out +=
            "\nDialer config has not been received yet\n---------------------------------------\n";
    }
    if (m_bCallbackConfigReceived) {
        std::snprintf(line, sizeof line,
                      "\nCallback Config\n---------------\nEnabled: [%d] RingLimit: [%d]\n",
                      m_callbackConfig.PersonalCallbackEnabled, m_callbackConfig.NoAnswerRingLimit);
        out += line;
    } else {
        out +=
            "\nCallback config has not been received yet\n"
            "-----------------------------------------\n";
    }
    if (!m_bSkillGroupsReceived)
        out +=
            "\nSkill group config has not been received yet\n"
            "--------------------------------------------\n";
    if (m_portMap.IsComplete()) {
        std::snprintf(line, sizeof line, "\nPort Map\n--------\nDialerID: [%d] Ports: [%d]\n",
                      m_portMap.DialerID(), m_portMap.Count());
        out += line;
        out += "Port numbers: [" + m_portMap.PortNumberList() + "]\n";
    } else {
        out +=
            "\nPort map config has not been received yet\n"
            "-----------------------------------------\n";
    }
}

void CConfigMsgListener::ApplyMRLinkSettings(CMRManager& manager) {
    MRLinkSettings settings;
    std::string error;
    // A failure to read the link settings is only traced; the manager is still given the settings
    // object in whatever state the read left it.
    if (!MRReadLinkSettings(m_RegistryKey, IsMRSecure(), settings, error))
        OVLTraceMessage("(CML)\tMedia-routing link settings: %s", error.c_str());
    manager.SetLinkSettings(settings);
}
