// One outbound campaign's skill group: its configuration from the campaign
// manager, the agent and port figures the pacing monitor fills in, the cache
// of customer records ports take the next customer from, the per-result
// statistics, and the predictive algorithm with the rates it keeps.
// Dispatch thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "dialer/model/CAlgorithm.h"
#include "dialer/model/CCustomer.h"
#include "dialer/model/CKwoAlgorithm.h"
#include "runtime/StdList.h"

// Dialing modes and types of a group.
inline constexpr int32_t SG_MODE_NONE = 0;
inline constexpr int32_t SG_MODE_PREVIEW = 1;
inline constexpr int32_t SG_MODE_PREDICTIVE = 2;
inline constexpr int32_t SG_MODE_PROGRESSIVE = 3;
inline constexpr int32_t SG_MODE_CALLBACK = 4;
inline constexpr int32_t SG_MODE_PREVIEW_DIRECT = 5;
inline constexpr int32_t SG_TYPE_INBOUND = 1;
inline constexpr int32_t SG_TYPE_OUTBOUND = 2;
inline constexpr int32_t SG_TYPE_BLENDED = 3;
inline constexpr int32_t kCallbackSkillGroupID = -1;

// The ratio in single precision, as pacing compares and stores it; a value
// beyond float's range becomes an infinity instead of undefined behaviour.
float SinglePrecision(double x);
// Truncation to int32 that saturates (NaN gives 0).
int32_t SaturatingInt(double x);

const char* ModeName(int32_t mode);  // "N", "P", "R", "G", "A", "D"
const char* TypeName(int32_t type);  // "I", "O", "B", "N"

// A regular callback record's place in the callback map. Compared as three
// numbers, so (1, 23, 4) and (12, 3, 4) stay two entries.
struct CallbackKey {
    int32_t campaign;
    int32_t queryRule;
    int32_t id;
    auto operator<=>(const CallbackKey&) const = default;
};

// Today's counters, cleared by the daily reset.
struct SkillGroupToday {
    int32_t voice = 0;
    int32_t attempted = 0;
    int32_t abandoned = 0;
    int32_t failed = 0;
    int32_t cancelled = 0;
    int32_t reservationsAttempted = 0;
    int32_t reservationsCompleted = 0;
    int32_t error = 0;
    int32_t answeringMachine = 0;
    int32_t noAnswer = 0;
};

class CSkillGroup {
public:
    CSkillGroup();
    explicit CSkillGroup(int32_t skillGroupId);
    ~CSkillGroup();
    CSkillGroup(const CSkillGroup&) = delete;
    CSkillGroup& operator=(const CSkillGroup&) = delete;

    void Initialize();

    // --- the record cache -------------------------------------------------
    // Both always succeed; a duplicate is logged and deleted.
    bool Add(CCustomer* record, bool countAsIdle);
    bool AddCallback(CCustomer* record, bool countAsIdle);
    CCustomer* GetNextRecord(int32_t wanted, int32_t newResult);
    int32_t CountRecords(int32_t result, int32_t detail) const;
    int32_t GetCustomerCount() const;
    bool HasDueCallback() const;
    void Remove(CCustomer* record);
    void SetResultByKey(CCustomer* record, int32_t result);
    bool IsPCBRecordCanBeDialed(CCustomer* record);
    void IncrementIdleRecords() { ++m_IdleRecords; }
    void DecrementIdleRecords();
    int32_t GetIdleRecords() const { return m_IdleRecords; }
    void ReleaseExpiredPreReservations(int32_t seconds);
    void PreReserveAllIdleRecords();
    // Every record held: the list (head first), then the callback map in key
    // order. Null after the last one, or for a record the group does not hold.
    CCustomer* FirstRecord() const;
    CCustomer* NextRecord(CCustomer* record) const;
    const std::map<CallbackKey, CCustomer*>& CallbackMap() const { return m_CallbackMap; }

    // --- state ------------------------------------------------------------
    void Enable() { SkillGroupEnableStatus = true; }
    void Disable();
    bool MarkDeleted();
    void SetAgentsToReserve(int32_t n) { AgentsToReserveDelta = n < 0 ? 0 : n; }
    void SetPortsPerAgent(double x);
    void SetAbandonRate(double percent);
    void SetPace(int32_t pace);
    void SetGain(double gain);
    int32_t GetAgentsAvailableForDialer();
    int32_t GetHitPercentage() const;
    bool IsPortCapacityReached();
    int32_t ExcessPorts(int32_t agents, int32_t ports) const;
    bool IsIVR() const { return TransferToIVREnabled == 1; }
    bool IsCallbackGroup() const { return SkillGroupID == kCallbackSkillGroupID; }

    void AddActiveCallbackAgent(const std::string& agent) { m_ActiveCallbackAgents.insert(agent); }
    bool IsActiveCallbackAgent(const std::string& agent) const {
        return m_ActiveCallbackAgents.count(agent) != 0;
    }
    void RemoveActiveCallbackAgent(const std::string& agent) {
        m_ActiveCallbackAgents.erase(agent);
    }
    void AddNotReadyAgent(const std::string& agent) { m_NotReadyAgents.insert(agent); }
    bool IsNotReadyAgent(const std::string& agent) const {
        return m_NotReadyAgents.count(agent) != 0;
    }
    void RemoveNotReadyAgent(const std::string& agent) { m_NotReadyAgents.erase(agent); }
    void RemoveAllNRAgent();

    void AddIVRTransferStamp();
    int32_t CountRecentIVRTransfers();
    void UpdateTalkTimeAverage(uint32_t talkSeconds);

    // --- the figures of a pacing step, by mode ------------------------------
    // Predictive and progressive: agents to reserve and customers to dial
    // from the allocated ports and the ratio (which a predictive step may
    // change first), within the allocated ports.
    void PortsPerAgentInPredictive();
    // IVR groups reserve no agents: their IVR ports stand in for them.
    void PortsPerAgentInIVR();
    // Preview kinds: one agent per line.
    void AgentsToReserveInPreview();
    // Customers to dial for agents with busy ports dialing, within the
    // allocated ports.
    int32_t ComputeDialCount(int32_t agents, int32_t busy) const;

    // --- record requests ------------------------------------------------------
    // Message 160 for RecordsToCache records: 0 when sent (the request is then
    // outstanding), else the transport's failure value.
    int32_t SendRecordRequest();

    // --- predictive pacing and the rates ------------------------------------
    PredictiveSample BuildSample();
    void RunAlgorithm(const PredictiveSample& sample);
    void UpdateRates();
    void StoreRates(const PredictiveResult& result);
    void RefreshPredictive();
    void RefreshSample();
    void ClearCumulativeCounts();
    CKwoAlgorithm* Algorithm() const { return m_pAlgorithm.get(); }
    void ClearToday() { Today = SkillGroupToday{}; }

    // --- dumps ------------------------------------------------------------
    void DumpConfig(std::string& text);
    // Appends the group's line; an empty text also gets the header lines in
    // header.
    void DumpSummaryLine(std::string& text, std::string& header, int32_t dialerPorts);
    void DumpRecords(std::string& text) const;
    void LogRecords() const;

    // --- configuration and live figures -------------------------------------
    int32_t SkillGroupID = 0;
    bool SkillGroupEnableStatus = false;
    bool PersonalCallbackEnabled = false;
    bool Deleted = false;
    double PortsPerAgent = 1.5;
    double ConfiguredPortsPerAgent = 1.5;
    int32_t AgentPercentage = 100;
    int32_t AgentsLoggedIn = 0;
    int32_t AgentsAvailable = 0;
    int32_t AgentsReserving = 0;
    int32_t AgentsReserved = 0;
    int32_t AgentsNeeded = 0;
    int32_t PortsDialing = 0;
    int32_t AMDCallCount = 0;
    int32_t AgentsReadyIn8Secs = 0;
    int32_t PortsAllocated = 0;
    int32_t AgentsToReserveDelta = 0;
    int32_t PortsUsedToDialDelta = 0;
    int32_t AgentsTalking = 0;
    int32_t m_TicksWithoutReservation = 0;
    int32_t VDN = 0;
    int32_t m_RecordsRequested = 0;
    int64_t m_LastRequestTime = 0;
    int32_t PeripheralID = 0;
    int32_t PeripheralNumber = 0;
    int32_t TalkTimeAverage = 0;
    int32_t OverflowAgents = 0;
    bool AutoAnswerReservation = true;
    int32_t RecordsToCache = 0;
    int32_t m_DecayTicks = 10;
    char DialedNumber[12] = {};
    char CampaignName[36] = {};
    char Prefix[16] = {};
    int32_t NoAnswerRingLimit = 3;
    uint16_t MinimumCallDuration = 0;
    double AbandonRate = 1.0;
    int32_t PredictiveCorrectionPace = 70;
    double PredictiveGain = 1.0;
    int32_t m_TotalVoice = 0;
    int32_t m_TotalAnsweringMachine = 0;
    int32_t m_TotalNoAnswer = 0;
    int32_t m_TotalError = 0;
    double MaximumLinesPerAgent = 3.0;
    int32_t IPAnswerDetectEnabled = 0;
    int32_t IPAMDTreatmentMode = 0;
    int32_t IPTerminatingToneEnabl = 0;
    int32_t IPCPAEnabled = 0;
    int32_t RecordWaveFileEnabled = 0;
    int32_t MediaTerminationEnabled = 0;
    int32_t CPAAnalysisPeriod = 0;
    int32_t CPAMaxTermToneAnalysis = 0;
    int32_t CPAMinSilencePeriod = 0;
    int32_t CPAMinimumValidSpeech = 0;
    int32_t CPAMaxTimeAnalysis = 0;
    int32_t m_ConfigValue1 = 0;  // three values of the configuration, carried only
    int32_t m_ConfigValue2 = 0;
    int32_t m_ConfigValue3 = 0;
    int32_t PreReservedRecordCount = 0;
    int32_t IVRPortCount = 0;
    int32_t TransferToIVREnabled = 0;
    char IVRExt[12] = {};
    char AbandonExt[12] = {};
    // Since start: Ca, Cab, Cf, Cc, Ra, Rc, and the interval counters.
    int32_t m_CallsAttempted = 0;
    int32_t m_CallsAbandoned = 0;
    int32_t m_CallsFailed = 0;
    int32_t m_CallsCancelled = 0;
    int32_t m_ReservationsAttempted = 0;
    int32_t m_ReservationsCompleted = 0;
    int32_t m_VoiceInterval = 0;
    int32_t m_ErrorInterval = 0;
    bool m_bPortShortage = false;
    int32_t EnhancedPredictiveDialing = 0;
    int32_t Mode = SG_MODE_NONE;
    int32_t Type = 0;
    SkillGroupToday Today;
    int32_t m_InsufficientRecords = 0;

    // Rates and the counters behind them.
    struct LastSeen {
        int32_t attempts = 0, abandons = 0, cancels = 0, voice = 0, errors = 0;
    } m_LastSeen;
    struct Cumulative {
        int32_t attempts = 0, abandons = 0, cancels = 0, voice = 0, errors = 0;
    } m_Cumulative;
    double m_AbandonRate = 0;
    double m_CancelRate = 0;
    double m_ErrorRate = 0;
    double m_HitRate = 0;
    PredictiveSample m_Sample;
    PredictiveSample m_LastSample;
    PredictiveResult m_Result;

private:
    struct RecordKey {
        bool callback;  // personal callback: (callback-list ID, ID); else (campaign, rule, ID)
        int32_t a, b, c;
        bool operator==(const RecordKey&) const = default;
    };
    struct RecordKeyHash {
        size_t operator()(const RecordKey& k) const;
    };
    static RecordKey KeyOf(const CCustomer* record);
    static CallbackKey CallbackKeyOf(const CCustomer* record);
    void DeleteAllRecords();

    StdListOf<CCustomer, &CCustomer::m_link> m_Records;  // arrival order
    // The record list by key, so that a batch is filed without a list walk.
    std::unordered_map<RecordKey, CCustomer*, RecordKeyHash> m_RecordKeys;
    std::map<CallbackKey, CCustomer*> m_CallbackMap;
    std::vector<uint32_t> m_IVRTransferStamps;
    int32_t m_IdleRecords = 0;
    std::unique_ptr<CKwoAlgorithm> m_pAlgorithm;
    std::set<std::string> m_ActiveCallbackAgents;
    std::set<std::string> m_NotReadyAgents;
};
