/*
 * Sends event-log entries as syslog datagrams over a Unix socket, through one connected descriptor
 * guarded by m_lock. RegisterSource stores the ident and connects. Report reconnects on its own
 * when a source is registered but the socket is closed, builds "<pri>time ident[pid]: text" and
 * retries once after a reconnect when a send fails. The methods ending in Locked expect m_lock to
 * be held already.
 */
#include "platform/Syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/LastError.h"
#include "platform/MessageInserts.h"

std::string SystemLogSocket() {
    const char* path = std::getenv("PYX_EVENT_LOG");
    // An empty variable counts as unset, so the default socket is used.
    return path != nullptr && *path != '\0' ? path : "/dev/log";
}

SyslogWriter::SyslogWriter(std::string socketPath) : m_path(std::move(socketPath)) {}

SyslogWriter::~SyslogWriter() {
    DeregisterSource();
}

bool SyslogWriter::RegisterSource(const std::string& source) {
    std::lock_guard<std::mutex> g(m_lock);
    m_source = source;
    CloseLocked();
    return ConnectLocked();
}

void SyslogWriter::DeregisterSource() {
    std::lock_guard<std::mutex> g(m_lock);
    CloseLocked();
    m_source.clear();
}

bool SyslogWriter::Registered() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_fd >= 0;
}

bool SyslogWriter::ConnectLocked() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path must fit with its terminating NUL, which the memcpy below copies along.
    if (m_path.size() >= sizeof addr.sun_path) {
        PlatformSetLastError(ENAMETOOLONG);
        return false;
    }
    std::memcpy(addr.sun_path, m_path.c_str(), m_path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        PlatformSetLastErrorFromErrno();
        return false;
    }
    // Connecting the datagram socket fixes its peer, so each send needs no address.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        PlatformSetLastErrorFromErrno();
        ::close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

void SyslogWriter::CloseLocked() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

// Everything goes to the daemon facility; Information and any other value map to info.
int SyslogWriter::Priority(EventLogType type) {
    switch (type) {
        case EventLogType::Error:
            return LOG_DAEMON | LOG_ERR;
        case EventLogType::Warning:
            return LOG_DAEMON | LOG_WARNING;
        default:
            return LOG_DAEMON | LOG_INFO;
    }
}

std::string SyslogWriter::FormatText(const std::string& source, const EventLogEntry& entry) {
    std::string body;
    if (entry.messageTemplate) {
        body = ExpandInserts(entry.messageTemplate, entry.strings);
    } else {
        // Empty strings are skipped, so {"a", "", "b"} joins to "a b".
        for (const auto& s : entry.strings) {
            if (s.empty()) continue;
            if (!body.empty()) body += ' ';
            body += s;
        }
    }
    // One entry is one line: control characters from reported text must not
    // forge further lines.
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    for (char& c : body) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    }
    char head[96];
    // A source name too long for the buffer is cut short by snprintf. Source "node", pid 42, id
    // 0x1F and category 3 give "node[42]: [0x0000001F] category 3: ".
    std::snprintf(head, sizeof head, "%s[%d]: [0x%08X] category %u: ", source.c_str(),
                  static_cast<int>(::getpid()), entry.eventId, unsigned{entry.category});
    std::string line = head;
    line += body;
    if (!entry.data.empty()) {
        char tail[48];
        std::snprintf(tail, sizeof tail, " (%zu bytes of data)", entry.data.size());
        line += tail;
    }
    return line;
}

bool SyslogWriter::Report(const EventLogEntry& entry) {
    std::lock_guard<std::mutex> g(m_lock);
    // With no source registered this fails with ENOTCONN. With a source but no socket it tries to
    // connect and keeps the error that ConnectLocked set.
    if (m_fd < 0 && (m_source.empty() || !ConnectLocked())) {
        if (m_source.empty()) PlatformSetLastError(ENOTCONN);
        return false;
    }
    char stamp[32];
    time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    // Local time in the BSD syslog form, with %e padding the day with a blank.
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    char pri[16];
    std::snprintf(pri, sizeof pri, "<%d>", Priority(entry.type));
    std::string msg = std::string(pri) + stamp + " " + FormatText(m_source, entry);

    // After a first failure the socket is closed and reopened for one more try. A second failure
    // leaves m_fd at -1, so the next Report connects again. MSG_NOSIGNAL keeps a broken socket
    // from raising SIGPIPE.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (::send(m_fd, msg.data(), msg.size(), MSG_NOSIGNAL) >= 0) return true;
        PlatformSetLastErrorFromErrno();
        // The syslog daemon may have restarted: reconnect once.
        CloseLocked();
        if (attempt == 0 && !ConnectLocked()) return false;
    }
    return false;
}
