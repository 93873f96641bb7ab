/*
 * Turns the campaign manager's skill-group messages into CSkillGroup objects and applies the
 * smaller messages (delete, release, agent query, active dialers, callback settings) to groups
 * held by CSkillGroupManager. SkillGroupFromRecord reads one fixed-size record at the sgr offsets,
 * maps its outbound mode through kOutboundModes, then forces the group inbound in two cases.
 * ProcessSkillGroupsMessage checks the announced count against the length before slicing records
 * from byte 16 and hands each group to the manager. The single-value handlers share WordAt12,
 * which reads the 32-bit word at offset 12 only when the payload holds at least 16 bytes.
 */
#include "dialer/config/SkillGroupRecord.h"

#include <cstdio>
#include <iterator>

#include "dialer/model/CSkillGroupManager.h"
#include "dialer/model/CSkillGroupServices.h"
#include "logging/OVL.h"

using namespace recbytes;

namespace {

// Row i serves outbound mode value i, because OutboundModeFor indexes the array directly, so
// reordering rows changes which mode a value selects; for example, 6 picks Blended-Progressive.
// The preview rows set ppaOne, and only the first row sets disable.
const OutboundModeEntry kOutboundModes[] = {
    {SG_MODE_NONE, SG_TYPE_INBOUND, false, true, "(CFGLB)\tProcessSkillGroups(): Skill: [",
     "], Mode: Inbound."},
    {SG_MODE_PREDICTIVE, SG_TYPE_OUTBOUND, false, false, "(CFGLB)\tProcessSkillGroups(): Skill: [",
     "], Mode: Dedicated-Predictive."},
    {SG_MODE_PREDICTIVE, SG_TYPE_BLENDED, false, false, "(CFGLB)\tProcessSkillGroups(): Skill: [",
     "], Mode: Blended-Predictive."},
    {SG_MODE_PREVIEW, SG_TYPE_OUTBOUND, true, false, "(CFGLB)\tProcessSkillGroups(): Skill: [",
     "], Mode: Dedicated-Preview."},
    {SG_MODE_PREVIEW, SG_TYPE_BLENDED, true, false, "(CFGLB)\tProcessSkillGroups(): Skill :[",
     "], Mode: Blended-Preview."},
    {SG_MODE_PROGRESSIVE, SG_TYPE_OUTBOUND, false, false, "(CFGLB)\tProcessSkillGroups(): Skill: [",
     "], Mode: Dedicated-Progressive."},
    {SG_MODE_PROGRESSIVE, SG_TYPE_BLENDED, false, false, "(CFGLB)\tProcessSkillGroups(): Skill: [",
     "], Mode: Blended-Progressive."},
    {SG_MODE_PREVIEW_DIRECT, SG_TYPE_OUTBOUND, true, false,
     "(CFGLB)\tProcessSkillGroups(): Skill: [", "], Mode: Dedicated-Preview-Direct."},
    {SG_MODE_PREVIEW_DIRECT, SG_TYPE_BLENDED, true, false,
     "(CFGLB)\tProcessSkillGroups(): Skill: [", "], Mode: Blended-Preview-Direct."},
};
// This is returned for out-of-range values and spotted by address, so it must stay a separate
// object even though its fields match row 0 apart from the log text.
const OutboundModeEntry kUnknownMode = {SG_MODE_NONE,
                                        SG_TYPE_INBOUND,
                                        false,
                                        true,
                                        "(CFGLB)\tProcessSkillGroups(): Skill: [",
                                        "], Mode: ***Unknown***"};

// Copies at most GetText's size characters, stopping early at a NUL. snprintf cuts the copy to N-1
// characters and always terminates it, so the later DialedNumber[0] check is well defined.
template <size_t N>
void CopyField(char (&to)[N], const uint8_t* rec, size_t off, size_t width) {
    static_assert(N >= 1);
    std::snprintf(to, N, "%.*s", static_cast<int>(GetText(rec, off, width).size()),
                  GetText(rec, off, width).data());
}

}  // namespace

const OutboundModeEntry& OutboundModeFor(int32_t outboundMode) {
    // The check is done in signed arithmetic, so negative values and values of 9 or more (the
    // table's size) fall through to kUnknownMode instead of indexing out of bounds.
    if (outboundMode < 0 || outboundMode >= static_cast<int32_t>(std::size(kOutboundModes)))
        return kUnknownMode;
    return kOutboundModes[outboundMode];
}

std::unique_ptr<CSkillGroup> SkillGroupFromRecord(std::span<const uint8_t, sgr::kSize> record,
                                                  int32_t talkTimeAvg, int32_t enhanced) {
    const uint8_t* r = record.data();
    const int32_t id = GetI32(r, sgr::SkillGroupID);
    auto g = std::make_unique<CSkillGroup>(id);
    g->PeripheralNumber = GetI32(r, sgr::PeripheralNumber);
    g->PeripheralID = GetI32(r, sgr::PeripheralID);
    g->VDN = id;
    g->OverflowAgents = GetI32(r, sgr::OverflowAgents);
    g->AgentPercentage = GetI32(r, sgr::AgentPercentage);
    g->AutoAnswerReservation = GetI32(r, sgr::AutoAnswerReservation) == 1;
    g->RecordsToCache = GetI32(r, sgr::RecordsToCache);
    CopyField(g->DialedNumber, r, sgr::DialedNumber, sgr::DialedNumberWidth);
    CopyField(g->CampaignName, r, sgr::CampaignName, sgr::CampaignNameWidth);
    g->MaximumLinesPerAgent = GetF64(r, sgr::MaximumLinesPerAgent);
    g->NoAnswerRingLimit = GetI32(r, sgr::NoAnswerRingLimit);
    g->MinimumCallDuration = GetU16(r, sgr::MinimumCallDuration);
    g->m_ConfigValue1 = GetI32(r, sgr::ConfigValue1);
    g->m_ConfigValue2 = GetI32(r, sgr::ConfigValue2);
    g->m_ConfigValue3 = GetI32(r, sgr::ConfigValue3);
    g->IVRPortCount = GetI32(r, sgr::IVRPortCount);
    g->TransferToIVREnabled = GetI32(r, sgr::TransferToIVREnabled);
    g->IPAnswerDetectEnabled = GetI32(r, sgr::IPAnswerDetectEnabled);
    g->IPAMDTreatmentMode = GetI32(r, sgr::IPAMDTreatmentMode);
    g->IPTerminatingToneEnabl = GetI32(r, sgr::IPTerminatingToneEnabl);
    CopyField(g->IVRExt, r, sgr::IVRExt, sgr::IVRExtWidth);
    CopyField(g->AbandonExt, r, sgr::AbandonExt, sgr::AbandonExtWidth);
    // The flag is inverted: a CPAOff of 0 enables analysis, and any other value, such as 1,
    // disables it.
    g->IPCPAEnabled = GetI32(r, sgr::CPAOff) == 0 ? 1 : 0;
    CopyField(g->Prefix, r, sgr::Prefix, sgr::PrefixWidth);
    g->RecordWaveFileEnabled = GetI32(r, sgr::RecordWaveFileEnabled);
    g->MediaTerminationEnabled = GetI32(r, sgr::MediaTerminationEnabled);
    g->CPAAnalysisPeriod = GetI32(r, sgr::CPAAnalysisPeriod);
    g->CPAMaxTermToneAnalysis = GetI32(r, sgr::CPAMaxTermToneAnalysis);
    g->CPAMinSilencePeriod = GetI32(r, sgr::CPAMinSilencePeriod);
    g->CPAMinimumValidSpeech = GetI32(r, sgr::CPAMinimumValidSpeech);
    g->CPAMaxTimeAnalysis = GetI32(r, sgr::CPAMaxTimeAnalysis);
    // Each group starts disabled; only the mode mapping and the inbound checks below touch it
    // again, and those only disable it.
    g->Disable();
    // Only a zero TalkTimeAverage takes the dialer's talkTimeAvg, so a nonzero value already in
    // the new object is kept.
    if (g->TalkTimeAverage == 0) g->TalkTimeAverage = talkTimeAvg;

    // With flag 1 the record's rate is used (2.5 gives 2.5); with any other flag the target
    // becomes 100.0.
    g->SetAbandonRate(GetI32(r, sgr::AbandonRateFlag) == 1 ? GetF64(r, sgr::AbandonRate) : 100.0);
    g->SetPace(GetI32(r, sgr::PredictiveCorrectionPace));
    g->SetGain(GetF64(r, sgr::PredictiveGain));
    // This must come before the mode mapping, because preview rows override the ratio with 1.0
    // afterwards; in the other order the record's ratio would win.
    g->SetPortsPerAgent(GetF64(r, sgr::PortsPerAgent));

    const int32_t outbound = GetI32(r, sgr::OutboundMode);
    const OutboundModeEntry& m = OutboundModeFor(outbound);
    // Comparing addresses rather than fields is what tells the unknown row apart from row 0, whose
    // mode and type are the same.
    if (&m == &kUnknownMode)
        OVLTraceMessage(
            "(CFGLB)\tProcessSkillGroups(): Router admin script provided invalid outbound variable "
            "value, assuming inbound.");
    g->Mode = m.mode;
    g->Type = m.type;
    if (m.ppaOne) g->SetPortsPerAgent(1.0);
    if (m.disable) g->Disable();
    // The row's two strings wrap the ID, so the log names both the group and its mode.
    OVLTraceMessage("%s%d%s", m.before, id, m.after);

    g->EnhancedPredictiveDialing = enhanced;
    // An IVR transfer in preview mode turns the group inbound after the mode mapping has run,
    // overriding that mapping.
    if (g->TransferToIVREnabled == 1 && g->Mode == SG_MODE_PREVIEW) {
        OVLTraceMessage(
            "(CFGLB)\tProcessSkillGroups(): Skill: [%d] - Transfer to IVR will not run in Preview "
            "Mode, please reset the skill mode to Predictive or Progressive.",
            id);
        g->Disable();
        g->Mode = SG_MODE_NONE;
        g->Type = SG_TYPE_INBOUND;
    }
    // With no IVR transfer and an empty dialed number, the group also becomes inbound, whatever
    // mode the record named.
    if (g->TransferToIVREnabled == 0 && g->DialedNumber[0] == '\0') {
        g->Disable();
        g->Mode = SG_MODE_NONE;
        g->Type = SG_TYPE_INBOUND;
        OVLTraceMessage(
            "(CFGLB)\tProcessSkillGroups(): Skill: [%d], Mode: Inbound (due to EMPTY service "
            "extension).",
            id);
    }
    return g;
}

namespace {

constexpr uint32_t kTraceBit04 = 0x04;
// The records start at byte 16; the count sits at byte 4.
constexpr size_t kGroupsOffset = 16;

bool TraceBit(uint32_t bit) {
    return (OVLGetTraceMask() & bit) != 0;
}

// The word at +12, or false (with a line) when the message is too short.
bool WordAt12(const uint8_t* payload, size_t length, const char* what, int32_t& value) {
    // A payload shorter than 16 bytes has no complete word at bytes 12 to 15.
    if (length < 16) {
        OVLTraceMessage("(CFGLB)\t%s(): Message dropped, length: [%u].", what,
                        static_cast<unsigned>(length));
        return false;
    }
    value = GetI32(payload, 12);
    return true;
}

}  // namespace

int32_t ProcessSkillGroupsMessage(const uint8_t* payload, size_t length, int32_t talkTimeAvg,
                                  int32_t enhanced) {
    // The count is read only when the header fits; otherwise -1 forces the drop below.
    const int32_t count = length >= kGroupsOffset ? GetI32(payload, 4) : -1;
    // The product is formed in 64 bits so it cannot overflow, and the count < 0 test
    // short-circuits before length - 16 could wrap. For example, a count of 2 needs 16 + 2 * kSize
    // bytes.
    if (count < 0 || static_cast<uint64_t>(count) * sgr::kSize > length - kGroupsOffset) {
        OVLTraceMessage(
            "(CFGLB)\tProcessSkillGroups(): Message dropped, count: [%d], length: [%u].", count,
            static_cast<unsigned>(length));
        return -1;
    }
    if (TraceBit(kTraceBit04))
        OVLTraceMessage("(CFGLB)\tProcessSkillGroups(): Config received: [%d] skill group(s).",
                        count);
    CSkillGroupManager* manager = CSkillGroupManager::Instance();
    for (int32_t i = 0; i < count; ++i) {
        // The offset cannot exceed the length here, since the check above bounded count * kSize.
        std::span<const uint8_t, sgr::kSize> record(payload + kGroupsOffset + i * sgr::kSize,
                                                    sgr::kSize);
        // release() hands ownership to the manager; the pointer Add returns, not the released one,
        // is what gets tested for inbound.
        CSkillGroup* group =
            manager->Add(SkillGroupFromRecord(record, talkTimeAvg, enhanced).release());
        if (group->Type == SG_TYPE_INBOUND) SkillGroupServices().PostReleaseRecords(group);
    }
    return count;
}

void DeleteSkillGroupsMessage(const uint8_t* payload, size_t length) {
    int32_t id = 0;
    if (!WordAt12(payload, length, "DeleteSkillGroups", id)) return;
    // The trace reports the word at offset 4, while only the single ID at offset 12 is looked up.
    if (TraceBit(kTraceBit04))
        OVLTraceMessage(
            "(CFGLB)\tDeleteSkillGroups(): Config received: deleting: [%d] campaign skill "
            "group(s).",
            GetI32(payload, 4));
    CSkillGroup* group = CSkillGroupManager::Instance()->Get(id);
    if (group == nullptr) return;
    // Only inbound groups are marked deleted; any other type is left in place and, with trace bit
    // 0x04 set, logged.
    if (group->Type == SG_TYPE_INBOUND) {
        if (TraceBit(kTraceBit04))
            OVLTraceMessage("(CFGLB)\tDeleteSkillGroups(): Skill: [%d] deleted.", id);
        group->MarkDeleted();
    } else if (TraceBit(kTraceBit04)) {
        OVLTraceMessage(
            "(CFGLB)\tDeleteSkillGroups(): Error deleting skill group with SkillTargetID: [%d], "
            "because the skill type is not inbound.",
            id);
    }
}

void ReleaseSkillGroupRecordsMessage(const uint8_t* payload, size_t length) {
    int32_t id = 0;
    if (!WordAt12(payload, length, "ReleaseSkillGroupRecords", id)) return;
    // A null from Get for an unknown ID is passed straight to PostReleaseRecords.
    SkillGroupServices().PostReleaseRecords(CSkillGroupManager::Instance()->Get(id));
}

void QueryDialerAgentsMessage(const uint8_t* payload, size_t length) {
    int32_t id = 0;
    if (!WordAt12(payload, length, "QueryDialerAgents", id)) return;
    CSkillGroup* group = CSkillGroupManager::Instance()->Get(id);
    if (group == nullptr) return;
    // The answer is five 32-bit words: type 550, the value 1, the client type, the group ID and
    // the agent share.
    uint8_t answer[20] = {};
    PutI32(answer, 0, 550);
    PutI32(answer, 4, 1);
    PutI32(answer, 8, res::kClientType);
    PutI32(answer, 12, id);
    // The product is formed in 64 bits, and the integer division truncates: 7 logged-in agents at
    // 80 percent gives 560 / 100 = 5.
    PutI32(answer, 16,
           static_cast<int32_t>(int64_t{group->AgentsLoggedIn} * group->AgentPercentage / 100));
    SkillGroupServices().SendToCampaignManager(answer, sizeof answer);
}

void ActiveDialersMessage(const uint8_t* payload, size_t length) {
    int32_t n = 0;
    if (!WordAt12(payload, length, "ProcessActiveDialers", n)) return;
    SkillGroupServices().SetActiveDialers(n);
}

bool CallbackConfigurationMessage(const uint8_t* payload, size_t length,
                                  CallbackConfiguration& config) {
    // 28 bytes covers the four words at offsets 12 to 27.
    if (length < 28) {
        OVLTraceMessage("(CFGLB)\tProcessCallback(): Message dropped, length: [%u].",
                        static_cast<unsigned>(length));
        return false;
    }
    config.ReserveRetryTime = GetI32(payload, 12);
    config.TimeToCheckForRecs = GetI32(payload, 16);
    config.NoAnswerRingLimit = GetI32(payload, 20);
    config.PersonalCallbackEnabled = GetI32(payload, 24);
    if (TraceBit(0x10))
        OVLTraceMessage("(CFGLB)\tProcessCallback(): Config received: personal callbacks: [%s].",
                        config.PersonalCallbackEnabled == 1 ? "Enabled" : "Disabled");
    CSkillGroup* callback = CSkillGroupManager::Instance()->Get(kCallbackSkillGroupID);
    // Without a callback group the settings still count as read, so true is returned for the
    // caller's remaining use.
    if (callback == nullptr) return true;
    callback->NoAnswerRingLimit = config.NoAnswerRingLimit;
    if (config.PersonalCallbackEnabled == 1) {
        callback->PersonalCallbackEnabled = true;
    } else {
        // When callbacks are turned off, the group's records are released first and the flag is
        // cleared afterwards.
        SkillGroupServices().PostReleaseRecords(callback);
        callback->PersonalCallbackEnabled = false;
    }
    return true;
}
