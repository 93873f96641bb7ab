/*
 * Routes each event record to the sinks installed by the library's owner. OVLDispatchEvent offers
 * a record to the write queue when one is set. If there is no queue, or the queue refuses the
 * record, OVLProcessRecord handles it inline under the library lock: display first, then log file,
 * event log and event stream once the library is initialised. The sink pointers are atomics
 * replaced by the setters, and nothing here owns or deletes a sink. OVLCloseLogForExit drains the
 * queue before closing the log file.
 */
#include <atomic>
#include <cstdio>
#include <mutex>

#include "logging/OVL.h"
#include "logging/OVLCatalog.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLSinks.h"
#include "platform/LastError.h"
#include "platform/Syslog.h"

namespace {

std::atomic<OVLWriteQueueSink*> g_writeQueue{nullptr};
std::atomic<OVLLogFileSink*> g_logFile{nullptr};
std::atomic<OVLEventStreamSink*> g_eventStream{nullptr};
std::atomic<bool> g_eventLogFailureShown{false};

EventLogType TypeOfSeverity(uint32_t severity) {
    switch (severity) {
        case 3:
            return EventLogType::Error;
        case 2:
            return EventLogType::Warning;
        default:
            return EventLogType::Information;
    }
}

}  // namespace

void OVLSetWriteQueueSink(OVLWriteQueueSink* sink) {
    g_writeQueue.store(sink);
}
void OVLSetLogFileSink(OVLLogFileSink* sink) {
    g_logFile.store(sink);
}
void OVLSetEventStreamSink(OVLEventStreamSink* sink) {
    g_eventStream.store(sink);
}

void OVLDispatchEvent(OVLRecordPtr record) {
    if (!record) return;
    if (OVLWriteQueueSink* queue = g_writeQueue.load()) {
        uint32_t queueDelayId = OVLLibrary::Instance().MessageBase() + OVL_MSG_QUEUE_DELAY;
        // The queue-delay message is flagged, so the queue can treat its own delay notice
        // differently. A false return means the record was not taken and is handled inline.
        if (queue->Enqueue(record, record->MessageId() == queueDelayId)) return;
    }
    OVLProcessRecord(*record);
}

void OVLProcessRecord(const OVLRecord& record) {
    OVLLibrary& lib = OVLLibrary::Instance();
    std::lock_guard<std::recursive_mutex> lock(lib.Lock());
    // The display path is given the record from its version byte, hence the offset of 4.
    if (record.bytes[ovlrec::kFlags] & kOVLFlagDisplay) OVLDisplayEvent(record.bytes + 4, 0, 1);
    if (!lib.Initialized()) return;  // before initialisation records are only shown
    if (OVLLogFileSink* file = g_logFile.load()) file->Append(record);
    OVLReportToEventLog(record);
    if (OVLEventStreamSink* stream = g_eventStream.load()) stream->Publish(record);
}

void OVLReportToEventLog(const OVLRecord& record) {
    OVLLibrary& lib = OVLLibrary::Instance();
    std::shared_ptr<EventLogWriter> writer = lib.EventLog();
    if (!writer) return;
    uint32_t id = record.MessageId();
    // Records below the configured level are dropped. A record that cannot be parsed is replaced
    // by a bad-argument message carrying its id in hex.
    if (OVLSeverity(id) < lib.EventLogLevel()) return;

    OVLParsedRecord parsed;
    if (!OVLParseRecord(record.bytes + 4, kOVLMaxRecord - 4, &parsed)) {
        char idText[16];
        std::snprintf(idText, sizeof idText, "0x%x", id);
        OVLEventMessageS1(lib.MessageBase() + OVL_MSG_BAD_ARGUMENT, 0, 0, idText);
        return;
    }
    EventLogEntry entry;
    entry.type = TypeOfSeverity(OVLSeverity(id));
    uint32_t facility = OVLFacility(id);
    // The category is the facility with the product index scaled by 256 taken off, or a fixed
    // category when the facility is 0.
    entry.category = static_cast<uint16_t>(facility ? facility - 256 * OVLProductIndex(id) : 267);
    entry.eventId = id;
    entry.messageTemplate = OVLMessageTemplate(id);
    entry.strings.assign(parsed.args, parsed.args + parsed.argCount);
    // The data is the 32 fixed bytes after the length plus the variable part. A variable size of
    // 100 gives 132 bytes, capped to what a record can hold.
    size_t dataSize = 32 + OVLGetU16(record.bytes + ovlrec::kVarSize);
    if (dataSize > kOVLMaxRecord - 4) dataSize = kOVLMaxRecord - 4;
    entry.data = std::span<const uint8_t>(record.bytes + 4, dataSize);
    // A failed report is printed only once per process, however many reports fail.
    if (!writer->Report(entry) && !g_eventLogFailureShown.exchange(true)) {
        std::printf("ReportEvent failed.  GetLastError returned %d\n",
                    static_cast<int>(PlatformGetLastError()));
        std::fflush(stdout);
    }
}

void OVLCloseLogForExit() {
    if (OVLWriteQueueSink* queue = g_writeQueue.load()) queue->DrainForExit(kOVLExitDrainMs);
    OVLLibrary& lib = OVLLibrary::Instance();
    std::lock_guard<std::recursive_mutex> lock(lib.Lock());
    if (OVLLogFileSink* file = g_logFile.load()) file->CloseForExit();
}
