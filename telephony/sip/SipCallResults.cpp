/*
 * Turns a SIP status and Q.850 cause into a customer call result by scanning the table built from
 * the definition file. That result is then mapped to the call-progress code a telephony event
 * carries.
 */
#include "telephony/sip/SipCallResults.h"

#include "events/CTelephonyEvent.h"

// Rows are checked in table order and the first match wins. A row with stageMustMatch false
// matches any callStage, so stage-specific rows placed before it take priority.
int32_t LookupCallResult(int32_t sipStatus, int32_t q850Cause, int32_t callStage) {
    for (const SipCallResultRow& r : kSipCallResultTable) {
        if (r.sipStatus != sipStatus || r.q850Cause != q850Cause) continue;
        if (r.stageMustMatch && r.callStage != callStage) continue;
        return r.customerResult;
    }
    return CCR_ERROR;
}

int32_t TelephonyResultForCustomerResult(int32_t customerResult) {
    switch (customerResult) {
        case CCR_NOT_IN_SERVICE:
            return CPR_NOT_INSERVICE;
        case CCR_NO_RINGBACK:
            return CPR_NORINGBACK;
        case CCR_NO_DIALTONE:
            return CPR_NODIALTONE;
        case CCR_NUMBER_NOT_ALLOCATED:
            return CPR_NUMBER_NOT_ALLOCATED;
        case CCR_NO_ANSWER:
            return CPR_NOANSWER;
        case CCR_BUSY:
            return CPR_BUSY;
        case CCR_STOPPED:
        case CCR_CUSTOMER_ABANDONED:
            return CPR_STOPPED;
        case CCR_RING_OUT:
            return CPR_RING_OUT;
        case CCR_NOT_SUPPORTED:
            return CPR_NOT_SUPPORTED;
        case CCR_NOT_AUTHORIZED:
            return CPR_NOT_AUTHORIZED;
        case CCR_INVALID_NETWORK_MSG:
            return CPR_INVALID_NETWORK_MSG;
        default:
            return CPR_ERROR;
    }
}
