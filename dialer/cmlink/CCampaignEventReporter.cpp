/*
 * Turns a message id and up to three texts into a logging event, copies the binary record the
 * logging library kept for it, and sends that record to the campaign manager inside a 2116-byte
 * report. Report turns the library's keep-last-event on only around the one call that logs, so the
 * record read back belongs to that event. Each text count has its own sequence counter, which
 * advances only when a record was obtained.
 */
#include "dialer/cmlink/CCampaignEventReporter.h"

#include <cstring>
#include <new>

#include "dialer/base/DialerComponents.h"
#include "logging/OVL.h"
#include "platform/Clock.h"

namespace {

// One counter per report form, shared by every reporting thread.
std::atomic<int32_t> g_sequence[3] = {1, 1, 1};

void PutI32(uint8_t* p, int32_t v) {
    OVLPutU32(p, static_cast<uint32_t>(v));
}

}  // namespace

bool BuildEventReportMessage(int32_t messageType, int32_t clientType, int32_t sequence,
                             uint64_t fileTime, const uint8_t* record,
                             uint8_t out[kEventReportSize]) {
    std::memset(out, 0, kEventReportSize);
    if (record == nullptr || !OVLValidateRecord(record)) return false;
    // Copies from the record's version byte to the end of its variable part: the fixed part less
    // the bytes before the version field, plus the variable size stored in the record.
    size_t copy = (kOVLFixedPart - ovlrec::kVersion) + OVLGetU16(record + ovlrec::kVarSize);
    // A record too long for the block leaves out all zero, and nothing is sent.
    if (copy > kEventBlockMaxRecord) return false;
    PutI32(out + 0, messageType);
    PutI32(out + 4, 0);
    PutI32(out + 8, clientType);
    uint8_t* block = out + kEventBlockOffset;
    // Bytes 0 to 7 of the block stay zero from the memset above.
    PutI32(block + 8, sequence);
    OVLPutU64(block + 12, fileTime);
    PutI32(block + 20, 0);
    std::memcpy(block + kEventBlockRecordOffset, record + ovlrec::kVersion, copy);
    return true;
}

CCampaignEventReporter* CCampaignEventReporter::Instance() {
    // Built once, on the first call; a failed allocation is reported through OVLFailMessage.
    static CCampaignEventReporter* reporter = [] {
        auto* r = new (std::nothrow) CCampaignEventReporter();
        if (r == nullptr)
            OVLFailMessage("Memory allocation of %d bytes failed:  File: %s.  Line %d\n",
                           static_cast<int>(sizeof(CCampaignEventReporter)), "OvlReportEvent", 111);
        return r;
    }();
    return reporter;
}

int32_t CCampaignEventReporter::PeekSequence(int form) {
    // Form 2, for example, reads the second counter; any form outside 1 to 3 gives 0.
    return form >= 1 && form <= 3 ? g_sequence[form - 1].load() : 0;
}

void CCampaignEventReporter::ResetSequences() {
    for (auto& s : g_sequence) s.store(1);
}

void CCampaignEventReporter::ReportEvent1(uint32_t messageId, const char* text, int32_t messageType,
                                          int32_t clientType) {
    Report(1, messageId, text, nullptr, nullptr, messageType, clientType);
}

void CCampaignEventReporter::ReportEvent2(uint32_t messageId, const char* text1, const char* text2,
                                          int32_t messageType, int32_t clientType) {
    Report(2, messageId, text1, text2, nullptr, messageType, clientType);
}

void CCampaignEventReporter::ReportEvent3(uint32_t messageId, const char* text1, const char* text2,
                                          const char* text3, int32_t messageType,
                                          int32_t clientType) {
    Report(3, messageId, text1, text2, text3, messageType, clientType);
}

void CCampaignEventReporter::Report(int form, uint32_t messageId, const char* t1, const char* t2,
                                    const char* t3, int32_t messageType, int32_t clientType) {
    OVLSetKeepLastEvent(1);
    // A one-text event with a null or empty text is logged without arguments; the two- and
    // three-text forms pass null texts as empty strings.
    if (form == 1 && (t1 == nullptr || *t1 == '\0'))
        OVLEventMessage0(messageId, OVL_STATUS_NONE, 0);
    else if (form == 1)
        OVLEventMessageS1(messageId, OVL_STATUS_NONE, 0, t1);
    else if (form == 2)
        OVLEventMessageS2(messageId, OVL_STATUS_NONE, 0, t1 ? t1 : "", t2 ? t2 : "");
    else
        OVLEventMessageS3(messageId, OVL_STATUS_NONE, 0, t1 ? t1 : "", t2 ? t2 : "", t3 ? t3 : "");
    uint8_t record[kOVLMaxRecord];
    const uint8_t* last = OVLGetLastEvent();
    bool haveRecord = last != nullptr;
    // Copied before OVLSetKeepLastEvent(0), so the report uses the record read while keeping was
    // on.
    if (haveRecord) std::memcpy(record, last, kOVLMaxRecord);
    OVLSetKeepLastEvent(0);
    if (!haveRecord) return;

    // Taken only after a record exists, so a log that yields no record leaves the counter
    // unchanged; fetch_add gives each concurrent reporter its own number.
    int32_t sequence = g_sequence[form - 1].fetch_add(1);
    uint8_t message[kEventReportSize];
    if (!BuildEventReportMessage(messageType, clientType, sequence, GetSystemTimeAsFileTime(),
                                 record, message))
        return;
    Send(message, sizeof message);
}

void CCampaignEventReporter::Send(const uint8_t* message, size_t length) {
    ICampaignManagerSender* sender = GetDialerComponents().sender.load();
    if (sender == nullptr) return;  // no link yet, or the link is gone
    sender->SendToCampaignManager(message, length);
}
