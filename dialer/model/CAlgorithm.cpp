/*
 * Resets the shared pacing parameters to their class defaults and renders them as one log line.
 */
#include "dialer/model/CAlgorithm.h"

#include <cstdio>

void CAlgorithm::ResetParameters() {
    PredictiveAbandonRateMax = kDefaultAbandonRateMax;
    PredictiveCorrectionPace = kDefaultCorrectionPace;
    PredictiveGain = kDefaultGain;
    // Resetting also detaches the parameters from any skill group.
    SkillGroupID = 0;
}

std::string CAlgorithm::ParameterText() const {
    // Text longer than the 200-byte buffer is cut by snprintf.
    char text[200];
    std::snprintf(text, sizeof text,
                  " PredictiveCorrectionPace=%d PredictiveGain=%f PredictiveAbandonRateMax=%f "
                  "SkillGroupID=%d",
                  PredictiveCorrectionPace, PredictiveGain, PredictiveAbandonRateMax, SkillGroupID);
    return text;
}
