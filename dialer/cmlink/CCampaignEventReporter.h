// Event reports to the campaign manager (message 480): the same binary event
// record the logging library builds for a message id and its texts, sent on
// the current campaign-manager link so that it shows in the central event
// view. The event also goes to the dialer's own log.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "dialer/cmlink/CMMessages.h"
#include "logging/OVLPlatformMessages.h"

inline constexpr size_t kEventReportSize = 2116;
inline constexpr size_t kEventBlockOffset = 12;
inline constexpr size_t kEventBlockRecordOffset = 24;  // within the block
inline constexpr size_t kEventBlockMaxRecord = 2080;

// Lays out one report: header {type, 0, client type}, then the event block
// {8 zero bytes, sequence, FILETIME, 0, the record from its version byte to
// the end of its variable part}. record is a whole logging record (from its
// length word); false when it is not a valid one, and out is then zero.
bool BuildEventReportMessage(int32_t messageType, int32_t clientType, int32_t sequence,
                             uint64_t fileTime, const uint8_t* record,
                             uint8_t out[kEventReportSize]);

class CCampaignEventReporter {
public:
    static CCampaignEventReporter* Instance();

    // An empty text gives an event without arguments.
    void ReportEvent1(uint32_t messageId, const char* text, int32_t messageType,
                      int32_t clientType);
    void ReportEvent2(uint32_t messageId, const char* text1, const char* text2, int32_t messageType,
                      int32_t clientType);
    void ReportEvent3(uint32_t messageId, const char* text1, const char* text2, const char* text3,
                      int32_t messageType, int32_t clientType);

    // Sends on the current link; dropped when there is none.
    void Send(const uint8_t* message, size_t length);

    // Next sequence number of each form (1, 2, 3 texts), for tests.
    static int32_t PeekSequence(int form);
    static void ResetSequences();

private:
    CCampaignEventReporter() = default;
    void Report(int form, uint32_t messageId, const char* t1, const char* t2, const char* t3,
                int32_t messageType, int32_t clientType);

    int32_t m_nClientType = CM_CLIENT_TYPE_DIALER;
};
