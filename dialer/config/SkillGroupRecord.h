// A skill group as the configuration message (280) describes it: one
// 248-byte record per group, turned into a CSkillGroup with its outbound
// mode mapped onto a dialing mode and type.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "dialer/model/CSkillGroup.h"
#include "dialer/model/CustomerRecordLayouts.h"

// Offsets of the record, from CMLayouts.def (CMSkillGroupRecord).
namespace sgr = cmoff::CMSkillGroupRecord;

// One row of the outbound-mode mapping.
struct OutboundModeEntry {
    int32_t mode;
    int32_t type;
    bool ppaOne;         // preview kinds dial one line per agent
    bool disable;        // inbound
    const char* before;  // the log line around the skill group ID
    const char* after;
};
// The row for an outbound mode; modes outside 0..8 get the inbound row of
// an unknown value.
const OutboundModeEntry& OutboundModeFor(int32_t outboundMode);

// The group a record configures: every field copied, disabled, the abandon
// target (the record's when its flag is 1, else 100 %), pace, gain and
// ratio given to the algorithm, the outbound mode mapped with its log line,
// and the checks that turn a group inbound (IVR in preview mode, no service
// extension). talkTimeAvg and enhanced are the dialer's tunables.
std::unique_ptr<CSkillGroup> SkillGroupFromRecord(std::span<const uint8_t, sgr::kSize> record,
                                                  int32_t talkTimeAvg, int32_t enhanced);

// The campaign manager's skill-group messages, as the configuration listener
// hands them over (payload from the type word on). Counts are checked
// against the message; a message that does not hold what it announces is
// dropped with a log line.

// 280: each record becomes a group in the manager (an existing group is
// updated); a group that ends inbound has its records released. The number
// of records taken, or -1 for a dropped message.
int32_t ProcessSkillGroupsMessage(const uint8_t* payload, size_t length, int32_t talkTimeAvg,
                                  int32_t enhanced);
// 560: marks the named group deleted when it is inbound.
void DeleteSkillGroupsMessage(const uint8_t* payload, size_t length);
// 235: releases the named group's records (every group's when unknown).
void ReleaseSkillGroupRecordsMessage(const uint8_t* payload, size_t length);
// 540: answers 550 with the group's agents for this dialer; unknown groups
// get no answer.
void QueryDialerAgentsMessage(const uint8_t* payload, size_t length);
// 490: the number of active dialers.
void ActiveDialersMessage(const uint8_t* payload, size_t length);

// 500: the personal-callback configuration (28 bytes).
struct CallbackConfiguration {
    int32_t ReserveRetryTime = 0;
    int32_t TimeToCheckForRecs = 0;
    int32_t NoAnswerRingLimit = 0;
    int32_t PersonalCallbackEnabled = 0;
};
// Reads the message (false, with a line, when it is too short) and applies
// the callback group's part: its ring limit, and its switch, on or, with the
// group's records released, off. The scheduler takes the rest.
bool CallbackConfigurationMessage(const uint8_t* payload, size_t length,
                                  CallbackConfiguration& config);
