// The process-wide record of media-routing message dumps: the event-summary
// file, the dump sequence counter and its lock. MR_WriteDump appends a dump
// that MR_Message::Dump built in file mode.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

inline constexpr const char* kMREventSummaryFileName = "MR_VQR_EventSummary.txt";

class MR_EventSummary {
public:
    // Counter operations, each under the counter lock.
    int32_t NextSequence();
    std::string NextSequenceText();  // "[%ld]" of NextSequence()
    int32_t CurrentSequence();
    std::string CurrentSequenceText();
    void ResetSequence();

    // The event-summary file. Until SetDirectory is called it lies in the
    // configured log folder (the process's current folder before logging
    // is set up).
    std::string GetPath();
    void SetDirectory(const std::string& folder);

private:
    std::mutex m_CounterLock;
    int32_t m_Counter = 0;
    std::mutex m_PathLock;
    std::string m_Path;  // empty: the default in the log folder
};

MR_EventSummary& MR_GetEventSummary();

// The local clock as "Date=%02d-%02d-%04d, Time=%02d:%02d:%02d.%03d".
std::string MR_FormatNow();

// Level 1 and up: one line "<now> => <prefix>\n" in the event-summary file
// (nothing at all for this dump when that file cannot be opened); level 2
// and up: the dump appended to the per-message file. Level 0 or below:
// nothing.
void MR_WriteDump(const std::string& messagePath, const std::string& dump, const std::string& prefix,
                  int32_t level);
