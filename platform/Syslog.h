// The system event log on Linux: entries go to syslog as datagrams on a
// Unix socket (SystemLogSocket()). The registered source is the ident.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

// The system log's socket: PYX_EVENT_LOG when set (a node run in a world of
// its own, without the machine's syslog), else /dev/log.
std::string SystemLogSocket();

enum class EventLogType { Error, Warning, Information };

struct EventLogEntry {
    EventLogType type = EventLogType::Information;
    uint16_t category = 0;
    uint32_t eventId = 0;
    // Text with %1..%n inserts; when null, the strings are joined with blanks.
    const char* messageTemplate = nullptr;
    std::vector<std::string> strings;  // insertion strings
    std::span<const uint8_t> data;     // binary data; only its size is noted
};

// Anything that takes event-log entries; the logging library reports through
// this so tests can substitute their own.
class EventLogWriter {
public:
    virtual ~EventLogWriter() = default;
    // False on failure, with the last error set.
    virtual bool Report(const EventLogEntry& entry) = 0;
};

class SyslogWriter : public EventLogWriter {
public:
    explicit SyslogWriter(std::string socketPath = SystemLogSocket());
    ~SyslogWriter() override;
    SyslogWriter(const SyslogWriter&) = delete;
    SyslogWriter& operator=(const SyslogWriter&) = delete;

    // Names the source (the syslog ident) and connects. False, with the last
    // error set, when the log socket cannot be reached.
    bool RegisterSource(const std::string& source);
    void DeregisterSource();
    bool Registered() const;

    bool Report(const EventLogEntry& entry) override;

    // The syslog line for an entry, without the leading "<pri>" and time.
    static std::string FormatText(const std::string& source, const EventLogEntry& entry);
    static int Priority(EventLogType type);

private:
    bool ConnectLocked();
    void CloseLocked();

    std::string m_path;
    std::string m_source;
    mutable std::mutex m_lock;
    int m_fd = -1;
};
