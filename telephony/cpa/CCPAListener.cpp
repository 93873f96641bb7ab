/*
 * Maps a result code to its log name; the table is indexed by code, so its order must match the
 * CPA_ values.
 */
#include "telephony/cpa/CCPAListener.h"

const char* CPAResultName(int32_t code) {
    static constexpr const char* kNames[] = {
        "",
        "CPA_ANSWERING_MACHINE",
        "CPA_VOICE",
        "CPA_LOW_VOICE",
        "CPA_FAX_DETECT",
        "CPA_TERMINATING_TONE_DETECT",
        "CPA_START_DETECTION",
        "CPA_NO_DETECTION",
    };
    if (code < 0 || code >= static_cast<int32_t>(sizeof(kNames) / sizeof(kNames[0]))) return "";
    return kNames[code];
}
