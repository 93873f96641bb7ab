// The dispatcher's targets that other parts of the library plug in: the log
// write thread's queue, the binary log file and the event-stream server.
// Until one is installed its step is skipped. Install once at start-up; the
// objects must outlive every report (the library never deletes them).
#pragma once

#include <cstdint>

#include "logging/OVLEventRecord.h"

// The log write thread. While it runs, the dispatcher hands it every record
// instead of writing synchronously.
class OVLWriteQueueSink {
public:
    virtual ~OVLWriteQueueSink() = default;
    // Takes the record (at the front of the queue when atFront, used for the
    // queue-delay event) and returns true. Returns false, leaving the record
    // with the caller, when the thread does not run; the dispatcher then
    // processes it synchronously. Must not take the library lock.
    virtual bool Enqueue(OVLRecordPtr& record, bool atFront) = 0;
    // Called once by the exit path before the log file closes: process what
    // is queued (through OVLProcessRecord), waiting at most maxWaitMs, so the
    // last lines, the fatal one above all, are not lost. It may run on the
    // write thread itself (a fatal report while writing): it must then
    // process the queue inline rather than wait for itself.
    virtual void DrainForExit(uint32_t maxWaitMs) = 0;
};

// The binary log file; called with the library lock held.
class OVLLogFileSink {
public:
    virtual ~OVLLogFileSink() = default;
    virtual void Append(const OVLRecord& record) = 0;
    // The exit path closes the file (after draining the queue). May be
    // called more than once.
    virtual void CloseForExit() = 0;
};

// The event-stream server; called with the library lock held (the library
// lock comes before the server's own locks).
class OVLEventStreamSink {
public:
    virtual ~OVLEventStreamSink() = default;
    virtual void Publish(const OVLRecord& record) = 0;
};

// Null removes a sink.
void OVLSetWriteQueueSink(OVLWriteQueueSink* sink);
void OVLSetLogFileSink(OVLLogFileSink* sink);
void OVLSetEventStreamSink(OVLEventStreamSink* sink);

// Hands a built record on: to the write queue when it takes it, else
// processed at once.
void OVLDispatchEvent(OVLRecordPtr record);

// What happens to each record, on the reporting thread or on the write
// thread: under the library lock, show it when its display flag is set and,
// once the library is initialised, append it to the log file, send it to the
// event log and publish it to the event stream.
void OVLProcessRecord(const OVLRecord& record);

// The event-log step alone: sent when a writer is registered and the
// record's severity is at least the configured level.
void OVLReportToEventLog(const OVLRecord& record);

// Exit-path step: drain the write queue (bounded), then close the log file.
inline constexpr uint32_t kOVLExitDrainMs = 2000;
void OVLCloseLogForExit();
