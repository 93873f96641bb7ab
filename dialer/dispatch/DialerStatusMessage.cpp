/*
 * Writes a 16-byte dialer-status message as four little-endian 32-bit fields: message id, zero,
 * dialer client type, status.
 */
#include "dialer/dispatch/DialerStatusMessage.h"

#include "dialer/cmlink/CCampaignEventReporter.h"
#include "logging/OVLEventRecord.h"

void BuildDialerStatusMessage(int32_t status, uint8_t out[kDialerStatusSize]) {
    OVLPutU32(out + 0, static_cast<uint32_t>(CM_MSG_DIALER_STATUS));
    OVLPutU32(out + 4, 0);
    OVLPutU32(out + 8, static_cast<uint32_t>(CM_CLIENT_TYPE_DIALER));
    OVLPutU32(out + 12, static_cast<uint32_t>(status));
}
