// Turning a final SIP failure response into a result: the response table
// gives the dialer core's customer call result, which maps to the
// call-progress result a telephony event carries.
#pragma once

#include <cstddef>
#include <cstdint>

// Customer call results of the dialer core that the SIP side produces.
enum CustomerCallResult : int32_t {
    CCR_ERROR = 2,  // no row matched
    CCR_NOT_IN_SERVICE = 3,
    CCR_NO_RINGBACK = 4,
    CCR_NO_DIALTONE = 6,
    CCR_NUMBER_NOT_ALLOCATED = 7,
    CCR_NO_ANSWER = 8,
    CCR_BUSY = 9,
    CCR_STOPPED = 13,
    CCR_CUSTOMER_ABANDONED = 21,
    CCR_RING_OUT = 27,
    CCR_NOT_SUPPORTED = 29,
    CCR_NOT_AUTHORIZED = 30,
    CCR_INVALID_NETWORK_MSG = 31,
};

// Call-progress results of the SIP side beyond the shared 10 to 180.
inline constexpr int32_t CPR_NOT_SUPPORTED = 190;
inline constexpr int32_t CPR_NOT_AUTHORIZED = 200;
inline constexpr int32_t CPR_INVALID_NETWORK_MSG = 210;
inline constexpr int32_t CPR_NETWORK_ANSWERING_MACHINE = 220;

struct SipCallResultRow {
    int32_t row;  // 1-based, as the table file numbers them
    int32_t sipStatus;
    int32_t q850Cause;
    bool stageMustMatch;
    int32_t callStage;
    int32_t customerResult;
};

inline constexpr SipCallResultRow kSipCallResultTable[] = {
#define X(row, status, cause, match, stage, result) {row, status, cause, match, stage, result},
#include "telephony/sip/SipCallResultTable.def"
#undef X
};
inline constexpr size_t kSipCallResultRows =
    sizeof(kSipCallResultTable) / sizeof(kSipCallResultTable[0]);
static_assert(kSipCallResultRows == 91);

// First matching row's customer result, CCR_ERROR when none matches.
int32_t LookupCallResult(int32_t sipStatus, int32_t q850Cause, int32_t callStage);
// The call-progress result a customer result is reported as (150 for any
// result without its own).
int32_t TelephonyResultForCustomerResult(int32_t customerResult);
