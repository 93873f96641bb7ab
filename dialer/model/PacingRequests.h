// The request records the pacing monitor and the skill-group manager hand
// the distributor on the dispatch thread: reserve agents (2050 predictive and
// progressive, 2060 preview kinds) and dial customers (2070). They are passed
// by address to the distributor's message handler and never queued, so the
// group pointer stays valid for the call.
#pragma once

#include <cstdint>

#include "dialer/model/CSkillGroup.h"

inline constexpr int32_t PACING_MSG_RESERVE_PREDICTIVE = 2050;
inline constexpr int32_t PACING_MSG_RESERVE_PREVIEW = 2060;
inline constexpr int32_t PACING_MSG_DIAL_CUSTOMERS = 2070;

struct PacingReserveRequest {
    CSkillGroup* group = nullptr;
    char mode[2] = {};  // mode letter of the group ("R", "G", ...)
    char type[2] = {};  // type letter ("O", "B", ...)
    int32_t count = 0;
};

struct PacingDialRequest {
    CSkillGroup* group = nullptr;
    char mode[2] = {};
    char type[2] = {};
    int32_t transferToIVR = 0;
    int32_t ipAnswerDetect = 0;
    int32_t count = 0;
};

inline PacingReserveRequest MakeReserveRequest(CSkillGroup& group, int32_t count) {
    PacingReserveRequest r;
    r.group = &group;
    r.mode[0] = ModeName(group.Mode)[0];
    r.type[0] = TypeName(group.Type)[0];
    r.count = count;
    return r;
}

inline PacingDialRequest MakeDialRequest(CSkillGroup& group, int32_t count) {
    PacingDialRequest r;
    r.group = &group;
    r.mode[0] = ModeName(group.Mode)[0];
    r.type[0] = TypeName(group.Type)[0];
    r.transferToIVR = group.TransferToIVREnabled;
    r.ipAnswerDetect = group.IPAnswerDetectEnabled;
    r.count = count;
    return r;
}
