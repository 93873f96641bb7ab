/*
 * Sends a port event through the campaign event reporter, or drops it when none exists; a null
 * second text selects the one-text report.
 */
#include "dialer/PortEvents.h"

#include "dialer/CCampaignEventReporter.h"

void ReportPortEvent(uint32_t messageId, const char* text1, const char* text2) {
    CCampaignEventReporter* reporter = CCampaignEventReporter::Instance();
    if (reporter == nullptr) return;
    if (text2 == nullptr)
        reporter->ReportEvent1(messageId, text1, CM_MSG_EVENT_REPORT, CM_CLIENT_TYPE_DIALER);
    else
        reporter->ReportEvent2(messageId, text1, text2, CM_MSG_EVENT_REPORT, CM_CLIENT_TYPE_DIALER);
}
