/*
 * Forwards log records to monitoring clients over a named pipe. OVLServerStart creates one
 * process-wide server, which starts a NamedPipeListener. Each admitted client reaches
 * ReceiveCommand, which lists a RemoteOVLSession, starts an output thread for it, and then reads
 * the client's announcements itself. Forward copies every record into every session's queue, which
 * that session's output thread drains to the pipe. A leaky bucket grows by the session count for
 * each record and, when full, sheds one longest-connected client; per-host maps of announcement
 * times cap how many local and remote clients stay. In the code shown, ActiveSessionsLock is taken
 * before any SessionLock.
 */
#include "hux/OVLServer.h"

#include <grp.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "logging/OVL.h"
#include "logging/OVLInit.h"
#include "logging/OVLLibrary.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/RuntimeDir.h"
#include "platform/ThreadId.h"
#include "runtime_base/RegistryKey.h"

// One connected client. Its two threads (receiving and output) each hold a
// reference; the session leaves the list when both are released.
struct RemoteOVLSession {
    // sessionId is the receiving thread's id; ReceiveCommand refuses a second session with the
    // same id.
    RemoteOVLSession(std::unique_ptr<NamedPipeServer> p, uint32_t id, std::string u)
        : pipe(std::move(p)),
          sessionId(id),
          user(std::move(u)),
          sessionLock(LockObject::kUsageCriticalSection, nullptr, "SessionLock") {}

    // Starts at 2, one for the receiving thread and one for the output thread; Release removes the
    // session from the list when it reaches zero.
    int refs = 0;          // under ActiveSessionsLock
    bool stopped = false;  // under SessionLock
    // Cleared when the queue overflows; Queue sets it again once the output thread has emptied the
    // queue.
    bool accepting = true;
    // Being shed by the rate guard: takes no more records and is closed
    // once what is queued (the notice and the marker) is out.
    bool closing = false;
    // Set whenever records are queued or the session stops, waking the output thread.
    Event wake{false, false};
    std::unique_ptr<NamedPipeServer> pipe;
    const uint32_t sessionId;
    std::atomic<uint32_t> outputThreadId{0};
    const std::string user;
    // clientId and host stay unset until an announcement reaches RegisterClient.
    uint32_t clientId = 0;  // under SessionLock
    std::string host;
    LockObject sessionLock;
    // Each element is one complete record, sent by a single Write.
    std::deque<std::vector<uint8_t>> queue;
};

namespace {

constexpr const char* kCompanyKey = "SOFTWARE\\Quorvex Systems, Inc.";
constexpr uint32_t kReadBufferSize = 4097;
constexpr const char* kQueueTooLarge = "####### Client Queue too large - Messages skipped #######";
constexpr const char* kAnotherUser =
    "You are being disconnected because another user has connected to this named pipe.";
constexpr const char* kHeavyLoad =
    "You are being disconnected because your system is running a heavy call load and this "
    "connection may impact the performance of your system. It is recommended that you do not "
    "reconnect your OVLMON sessions until your system returns to a normal call load.";

// Holds a LockObject for a scope.
class Hold {
public:
    // The destructor unlocks only if Lock reported success.
    explicit Hold(LockObject& l) : m_l(l), m_taken(l.Lock()) {}
    ~Hold() {
        if (m_taken) m_l.Unlock();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    LockObject& m_l;
    bool m_taken;
};

std::string Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* format, ...) {
    // vsnprintf truncates longer output to 1023 characters plus the terminator.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Callers collect trace lines while holding locks and log them here after releasing them.
void Trace(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) OVLTraceMessage("%s", line.c_str());
}

int64_t NowSeconds() {
    return UnixSecondsFromFileTime(GetSystemTimeAsFileTime());
}

std::string LocalHostName() {
    char host[256] = {};
    // Passing one byte less keeps a terminating zero even if the name is truncated; a failure or
    // an empty name gives "localhost".
    if (::gethostname(host, sizeof host - 1) != 0 || host[0] == 0) return "localhost";
    return host;
}

std::string Cut(const std::string& s, size_t max) {
    return s.size() > max ? s.substr(0, max) : s;
}

std::string BaseTail(const std::string& base) {
    // Keeps what follows the first backslash, capped at 127 characters; "A\B\C" gives "B\C", and a
    // base without a backslash is kept whole.
    size_t cut = base.find('\\');
    return Cut(cut == std::string::npos ? base : base.substr(cut + 1), 127);
}

std::mutex g_serverLock;
std::shared_ptr<OVLServer> g_server;  // under g_serverLock

}  // namespace

// ---- Rate guard ------------------------------------------------------------------

LeakyBucket::LeakyBucket(int32_t capacity, int32_t windowMs, int32_t leakPerWindow)
    : m_windowMs(windowMs > 0 ? windowMs : kDefaultWindowMs),
      m_leak(leakPerWindow > 0 ? leakPerWindow : kDefaultLeak),
      m_previousTick(GetTickCount()),
      m_capacity(capacity > 0 ? capacity : kDefaultCapacity) {}

bool LeakyBucket::Add(int32_t n) {
    const uint32_t now = GetTickCount();
    // Counts only whole windows since the last call; the unsigned subtraction stays correct when
    // the tick count wraps.
    const int64_t windows = static_cast<uint32_t>(now - m_previousTick) / uint32_t(m_windowMs);
    // Level 300, n 3, window 100 ms, leak 200 and 250 ms elapsed: 2 windows, so 300 + 3 - 400 =
    // -97, clamped to 0.
    int64_t level = int64_t{m_level} + n - windows * m_leak;
    m_level = static_cast<int32_t>(std::clamp<int64_t>(level, 0, INT32_MAX));
    m_previousTick = now;  // the unfinished part of a window is dropped
    // The bucket reports full once the level reaches capacity, not only when it passes it.
    return m_level >= m_capacity;
}

void LeakyBucket::SetCapacity(int32_t capacity) {
    // Non-positive capacities fall back to the default, as in the constructor.
    m_capacity = capacity > 0 ? capacity : kDefaultCapacity;
}

// ---- Wire pieces -------------------------------------------------------------------

std::vector<uint8_t> OVLMonAnnouncement(uint32_t clientId, const char* hostName) {
    // The buffer starts zero-filled, so at most 15 host characters are copied and the host field
    // always ends in a zero byte.
    std::vector<uint8_t> m(kOVLMonHeaderSize + kOVLMonAnnounceSize, 0);
    OVLPutU32(&m[0], kOVLMonAnnounce);
    OVLPutU16(&m[4], kOVLMonHeaderSize);
    OVLPutU16(&m[6], kOVLMonAnnounceSize);
    OVLPutU32(&m[8], clientId);
    if (hostName) std::strncpy(reinterpret_cast<char*>(&m[12]), hostName, 15);
    return m;
}

OVLMonParse OVLMonParseRequest(const uint8_t* m, size_t length, OVLMonRequest* out) {
    *out = OVLMonRequest{};
    // out is cleared first, so the caller can log whatever fields were read before a failure.
    if (!m || length < kOVLMonHeaderSize) return OVLMonParse::BadHeaderSize;
    out->type = OVLGetU32(m);
    out->headerSize = OVLGetU16(m + 4);
    out->dataSize = OVLGetU16(m + 6);
    if (out->headerSize != kOVLMonHeaderSize) return OVLMonParse::BadHeaderSize;
    if (out->type != kOVLMonAnnounce) return OVLMonParse::UnknownType;
    // The data must be there as announced, not only claimed.
    if (out->dataSize != kOVLMonAnnounceSize || length < kOVLMonHeaderSize + kOVLMonAnnounceSize)
        return OVLMonParse::BadDataSize;
    out->clientId = OVLGetU32(m + 8);
    // Copies all 16 host bytes and terminates at index 16, so a host field without a zero stays
    // bounded.
    std::memcpy(out->host, m + 12, 16);
    out->host[16] = 0;
    return OVLMonParse::Announce;
}

std::vector<uint8_t> OVLDisconnectMarker() {
    // A full-size record whose length field equals the maximum, with the marker value in its last
    // four bytes; OVLIsDisconnectMarker checks exactly these fields.
    std::vector<uint8_t> m(kOVLMaxRecord, 0);
    OVLPutU32(&m[0], kOVLMaxRecord);
    m[4] = kOVLRecordVersion;
    OVLPutU32(&m[kOVLMaxRecord - 4], kOVLDisconnectMarkerValue);
    return m;
}

bool OVLIsDisconnectMarker(const uint8_t* r, size_t length) {
    return length == kOVLMaxRecord && OVLGetU32(r) == kOVLMaxRecord && r[4] == kOVLRecordVersion &&
           OVLGetU32(r + kOVLMaxRecord - 4) == kOVLDisconnectMarkerValue;
}

std::string OVLServerPipeName(const std::string& registryBase, const std::string& processName) {
    // Base "X\Y" and process "svc" give "Y\svcOVLPipe".
    return BaseTail(registryBase) + "\\" + Cut(processName, 127) + "OVLPipe";
}

// ---- Server ------------------------------------------------------------------------

OVLServer::OVLServer(const char* registryBase, const char* processName)
    : m_processName(Cut(processName ? processName : "", 127)),
      m_baseTail(BaseTail(registryBase ? registryBase : "")),
      m_pipeName(OVLServerPipeName(registryBase ? registryBase : "", m_processName)),
      m_activeSessionsLock(LockObject::kUsageCriticalSection, nullptr, "ActiveSessionsLock"),
      m_leakyBucketLock(LockObject::kUsageCriticalSection, nullptr, "LeakyBucketLock"),
      m_sessionMapLock(LockObject::kUsageCriticalSection, nullptr, "OVLSessionMapLock"),
      m_rateGuard(5000, 100, 200) {}

OVLServer::~OVLServer() = default;

void OVLServer::Start() {
    OVLTraceMessage("OVL Server pipe %s enabled for %s\\%s", m_pipeName.c_str(), m_baseTail.c_str(),
                    m_processName.c_str());
    // The callback holds only a weak reference; once the server is gone the pipe is simply
    // destroyed.
    std::weak_ptr<OVLServer> self = weak_from_this();
    m_listener = std::make_unique<NamedPipeListener>(
        m_pipeName.c_str(),
        [self](std::unique_ptr<NamedPipeServer> pipe) {
            if (std::shared_ptr<OVLServer> server = self.lock())
                server->ReceiveCommand(std::move(pipe));
        },
        4096, 4096, 3000, PIPE_OPEN_MODE_DUPLEX, 255, 0);
    // The socket file must exist before chown can change its group.
    m_listener->WaitUntilBound();
    const PipeAccessPolicy policy = m_listener->Template().AccessPolicy();
    // The group ownership lets members of the access group reach the socket file.
    if (policy.hasGroup &&
        ::chown(PipePath(m_pipeName).c_str(), static_cast<uid_t>(-1), policy.group) != 0)
        OVLErrorMessageErrno("Pipe %s cannot be given to its access group.", m_pipeName.c_str());
}

void OVLServer::Stop() {
    // Destroying the listener stops accepting new clients and joins its thread before the sessions
    // are stopped.
    m_listener.reset();
    {
        Hold a(m_activeSessionsLock);
        for (auto& s : m_sessions) {
            Hold l(s->sessionLock);
            StopSession(*s);
        }
    }
    // Waits at most about 5 seconds (500 × 10 ms) for the session threads to release their
    // sessions.
    for (int i = 0; i < 500 && SessionCount() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

size_t OVLServer::SessionCount() {
    Hold a(m_activeSessionsLock);
    return m_sessions.size();
}

int32_t OVLServer::RateLevel() {
    Hold b(m_leakyBucketLock);
    return m_rateGuard.Level();
}

void OVLServer::SetMaxMsgs(int32_t capacity) {
    Hold b(m_leakyBucketLock);
    m_rateGuard.SetCapacity(capacity);
}

// Caller holds ActiveSessionsLock; this is a linear search of the list.
std::shared_ptr<RemoteOVLSession> OVLServer::Listed(uint32_t sessionId) {
    for (auto& s : m_sessions)
        if (s->sessionId == sessionId) return s;
    return nullptr;
}

std::shared_ptr<RemoteOVLSession> OVLServer::FindSession(uint32_t clientId, const char* hostName) {
    Hold a(m_activeSessionsLock);
    for (auto& s : m_sessions) {
        Hold l(s->sessionLock);
        // A null hostName never matches.
        if (s->clientId == clientId && hostName && s->host == hostName) return s;
    }
    return nullptr;
}

std::vector<uint8_t> OVLServer::Notice(const char* text, uint32_t reserved) {
    OVLLibrary& lib = OVLLibrary::Instance();
    const std::string process = Cut(m_processName, kOVLMaxNameChars);
    // Computer names are capped at 14 characters.
    const std::string computer = Cut(lib.ComputerName(), 14);
    OVLRecordFields f;
    f.messageId = lib.MessageBase() + OVL_MSG_TRACE;
    f.systemType = 0;
    f.systemId = 1;
    f.side = 1;
    f.fileTime = GetSystemTimeAsFileTime();
    f.processName = process.c_str();
    f.computerName = computer.c_str();
    f.stringCount = 5;
    f.strings[0] = text;
    for (int i = 1; i < 5; ++i) f.strings[i] = "";
    std::vector<uint8_t> r(kOVLMaxRecord);
    // Encoded into a max-size buffer, then trimmed to the encoded length.
    r.resize(OVLEncodeRecord(f, r.data()));
    // Written after encoding, so the notice carries the reserved value of the record that caused
    // it.
    OVLPutU32(&r[ovlrec::kReserved], reserved);
    return r;
}

void OVLServer::Queue(RemoteOVLSession& s, const uint8_t* record, uint32_t length,
                      std::vector<std::string>* traces) {
    bool atLimit = false, reenabled = false;
    {
        Hold l(s.sessionLock);
        // Stopped or shed sessions drop records silently.
        if (s.stopped || s.closing) return;
        if (s.accepting) {
            s.queue.emplace_back(record, record + length);
            // Fires when the queue holds limit + 1 records including this one; the notice is
            // appended after it and later records are dropped.
            if (s.queue.size() >= kOVLSessionQueueLimit + 1) {
                uint32_t reserved = length >= 16 ? OVLGetU32(record + ovlrec::kReserved) : 0;
                s.queue.push_back(Notice(kQueueTooLarge, reserved));
                s.accepting = false;
                atLimit = true;
            }
            s.wake.Set();
        } else if (s.queue.empty()) {
            s.accepting = true;  // from the next record on
            reenabled = true;
        }
    }
    if (atLimit)
        traces->push_back(Printf(
            "OVL Server client pipe (%s) at limit of %d - Discarding new messages  for client",
            s.user.c_str(), static_cast<int>(kOVLSessionQueueLimit)));
    if (reenabled)
        traces->push_back(
            Printf("OVLMon Client pipe (%s) was truncated - Reenabling new messages for client",
                   s.user.c_str()));
}

void OVLServer::Forward(const uint8_t* record, uint32_t length) {
    // Records outside the minimum and maximum sizes are ignored.
    if (!record || length < kOVLMinRecord || length > kOVLMaxRecord) return;
    std::vector<std::string> traces;
    {
        Hold a(m_activeSessionsLock);
        if (!m_sessions.empty()) {
            bool overflow;
            {
                Hold b(m_leakyBucketLock);
                // Growing by the session count per record makes the load records × clients; with
                // 10 sessions, 500 records fill the 5000 capacity if nothing leaks.
                overflow = m_rateGuard.Add(static_cast<int32_t>(m_sessions.size()));
            }
            if (overflow) {
                ClientMap all;
                {
                    Hold m(m_sessionMapLock);
                    // Merged copy of both maps, keyed by session id with each client's
                    // announcement time.
                    all = m_localClients;
                    all.insert(m_remoteClients.begin(), m_remoteClients.end());
                }
                // The longest-connected client goes even when none has
                // announced itself; each overflow sheds one client and starts
                // the measure again, rather than flooding the same client
                // with notices on every further record.
                if (!TellOldestToDisconnect(all, kHeavyLoad, true, &traces)) {
                    ClientMap byArrival;
                    int64_t order = 0;
                    for (auto& s : m_sessions) byArrival[s->sessionId] = order++;
                    TellOldestToDisconnect(byArrival, kHeavyLoad, true, &traces);
                }
                Hold b(m_leakyBucketLock);
                // Emptied after every overflow, even when no session could be picked.
                m_rateGuard.Empty();
            }
            // Every session gets the record, including the one just shed, whose Queue call drops
            // it.
            for (auto& s : m_sessions) Queue(*s, record, length, &traces);
        }
    }
    Trace(traces);
}

bool OVLServer::TellOldestToDisconnect(const ClientMap& map, const char* notice, bool shed,
                                       std::vector<std::string>* traces) {
    // Earliest time; among equal times the last in session-id order. A
    // client already being shed is not picked again.
    std::shared_ptr<RemoteOVLSession> oldest;
    int64_t oldestTime = 0;
    for (const auto& [id, time] : map) {
        // Ids whose session has left m_sessions are skipped.
        std::shared_ptr<RemoteOVLSession> s = Listed(id);
        if (!s) continue;
        {
            Hold l(s->sessionLock);
            if (s->closing || s->stopped) continue;
        }
        // The <= makes later entries win ties.
        if (!oldest || time <= oldestTime) {
            oldest = s;
            oldestTime = time;
        }
    }
    if (!oldest) return false;
    // Built before the session lock is taken, so encoding does not hold it.
    const std::vector<uint8_t> text = Notice(notice, 0);
    const std::vector<uint8_t> marker = OVLDisconnectMarker();
    Hold l(oldest->sessionLock);
    oldest->queue.push_back(text);
    oldest->queue.push_back(marker);
    // Without shed, the client gets the notice and marker but its session stays open.
    if (shed) oldest->closing = true;
    oldest->wake.Set();
    return true;
}

void OVLServer::RegisterClient(RemoteOVLSession& s, uint32_t clientId, const std::string& host) {
    // The host is compared case-insensitively with this machine's name to pick the map and its
    // limit.
    const bool local = ::strcasecmp(LocalHostName().c_str(), host.c_str()) == 0;
    ClientMap& map = local ? m_localClients : m_remoteClients;
    const size_t limit = local ? kOVLLocalClientLimit : kOVLRemoteClientLimit;
    ClientMap copy;
    {
        Hold m(m_sessionMapLock);
        // Works on a copy, so the map lock is not held while the session locks are taken.
        copy = map;
    }
    if (copy.size() >= limit) {
        std::vector<std::string> traces;
        {
            Hold a(m_activeSessionsLock);
            // The oldest client is only told to go; the new client is still added below, so the
            // map can pass the limit until the old client's session ends.
            TellOldestToDisconnect(copy, kAnotherUser, false, &traces);
        }
        Trace(traces);
    }
    {
        Hold m(m_sessionMapLock);
        // A repeated announcement resets the session's time and moves it to the back of the line.
        map[s.sessionId] = NowSeconds();
    }
    // Named only once its time is taken, so a client found by name is
    // already in the line for being turned away.
    Hold l(s.sessionLock);
    s.clientId = clientId;
    s.host = host;
}

void OVLServer::ProcessMessage(RemoteOVLSession& s, const uint8_t* m, uint32_t length,
                               std::vector<std::string>* traces) {
    OVLMonRequest r;
    switch (OVLMonParseRequest(m, length, &r)) {
        case OVLMonParse::BadHeaderSize:
            // Also reached when the message is shorter than the header; the sizes logged are then
            // zero.
            traces->push_back(
                Printf("OVLServer::ProcessMessage - Invalid REC message HdrSize %d (%d) received "
                       "(MsgType=%d) from client %s",
                       r.headerSize, kOVLMonHeaderSize, static_cast<int>(r.type), s.user.c_str()));
            return;
        case OVLMonParse::UnknownType:
            traces->push_back(Printf(
                "OVLServer::ProcessMessage - Invalid REC message %d received from client %s.",
                static_cast<int>(r.type), s.user.c_str()));
            return;
        case OVLMonParse::BadDataSize:
            traces->push_back(
                Printf("OVLServer::ProcessMessage - Invalid REC message DataSize %d (%d) received "
                       "(MsgType=%d) from client %s",
                       r.dataSize, kOVLMonAnnounceSize, 1, s.user.c_str()));
            return;
        case OVLMonParse::Announce:
            break;
    }
    // Only a complete, well-formed announcement registers the client.
    RegisterClient(s, r.clientId, r.host);
}

void OVLServer::StopSession(RemoteOVLSession& s) {
    // Under SessionLock. The connection is shut down at once, which wakes a
    // read or write blocked on it; the descriptor goes with the session.
    if (s.stopped) return;
    s.stopped = true;
    s.pipe->Interrupt();
    s.wake.Set();
}

void OVLServer::Release(const std::shared_ptr<RemoteOVLSession>& s) {
    // Under ActiveSessionsLock.
    if (--s->refs > 0) return;
    m_sessions.erase(std::remove(m_sessions.begin(), m_sessions.end(), s), m_sessions.end());
}

void OVLServer::ReceiveCommand(std::unique_ptr<NamedPipeServer> pipe) {
    const std::string user = pipe->ClientUserName();
    // The receiving thread's id becomes the session id.
    auto s = std::make_shared<RemoteOVLSession>(std::move(pipe), GetCurrentThreadId(), user);
    bool listed = false;
    {
        Hold a(m_activeSessionsLock);
        if (!Listed(s->sessionId)) {
            m_sessions.push_back(s);
            s->refs = 2;
            listed = true;
        }
    }
    if (!listed) {
        OVLTraceMessage("OVLServer::ReceiveCommand - Failure adding thread session for user %s.",
                        user.c_str());
        return;
    }
    bool outputStarted = true;
    try {
        // The output thread holds a strong server reference for its lifetime.
        std::thread([self = shared_from_this(), s] { self->EventOutputThread(s); }).detach();
    } catch (const std::system_error&) {
        outputStarted = false;
    }
    if (!outputStarted) {
        {
            Hold a(m_activeSessionsLock);
            // Drops the output thread's reference; the cleanup at the end drops the receiving
            // thread's, removing the session.
            Release(s);
        }
        OVLTraceMessage(
            "OVLServer::ReceiveCommand - Unable to begin output thread for named pipe client %s.",
            user.c_str());
    } else {
        OVLTraceMessage(
            "OVLServer connection established in node name: %s process: %s for user %s.",
            m_baseTail.c_str(), m_processName.c_str(), user.c_str());
        std::vector<uint8_t> buffer(kReadBufferSize);
        for (;;) {
            uint32_t got = 0;
            if (!s->pipe->Read(buffer.data(), kReadBufferSize, &got)) {
                bool stopped;
                {
                    Hold l(s->sessionLock);
                    stopped = s->stopped;
                }
                if (stopped) break;  // ended by the server or the output side
                if (PlatformGetLastError() == PIPE_ERROR_BROKEN_PIPE)
                    OVLErrorMessageLastError("OVLServer connection dropped in %s\\%s for user %s.",
                                             m_baseTail.c_str(), m_processName.c_str(),
                                             user.c_str());
                else
                    OVLErrorMessageLastError("OVLServer::ReceiveCommand -Error reading from pipe.");
                break;
            }
            {
                Hold l(s->sessionLock);
                // Checked after each read, so data that arrives while the session is stopping is
                // discarded.
                if (s->stopped) break;
            }
            std::vector<std::string> traces;
            ProcessMessage(*s, buffer.data(), got, &traces);
            Trace(traces);
        }
    }
    {
        Hold m(m_sessionMapLock);
        // Removed from the client maps first, so a later shed or limit check cannot pick this
        // session.
        m_localClients.erase(s->sessionId);
        m_remoteClients.erase(s->sessionId);
    }
    Hold a(m_activeSessionsLock);
    {
        Hold l(s->sessionLock);
        // Stopping here interrupts the pipe and wakes the output thread so it can exit and release
        // its reference.
        StopSession(*s);
    }
    Release(s);
}

void OVLServer::EventOutputThread(std::shared_ptr<RemoteOVLSession> s) {
    s->outputThreadId.store(GetCurrentThreadId());
    for (;;) {
        s->wake.Wait();
        bool done = false;
        for (;;) {
            std::vector<uint8_t> record;
            {
                Hold l(s->sessionLock);
                if (s->stopped) {
                    done = true;
                    break;
                }
                if (s->queue.empty()) {
                    // An empty queue sends the thread back to wait, unless the session is being
                    // shed, whose marker has then been written.
                    done = s->closing;  // the shed client has had its marker
                    break;
                }
                record = std::move(s->queue.front());
                s->queue.pop_front();
            }
            // Written outside the session lock, so a slow client does not block Queue.
            if (!s->pipe->Write(record.data(), static_cast<uint32_t>(record.size()))) {
                bool stopped;
                {
                    Hold l(s->sessionLock);
                    stopped = s->stopped;
                }
                if (!stopped) {
                    if (PlatformGetLastError() == PIPE_ERROR_BROKEN_PIPE)
                        OVLErrorMessageLastError(
                            "RemoteOVLSession::SendOVLMessages - Pipe connection dropped for "
                            "client %s",
                            s->user.c_str());
                    else
                        OVLErrorMessageLastError(
                            "RemoteOVLSession::SendOVLMessages - WriteServer failed for client %s",
                            s->user.c_str());
                }
                done = true;
                break;
            }
        }
        if (done) break;
    }
    Hold a(m_activeSessionsLock);
    {
        Hold l(s->sessionLock);
        // Ending output also stops the session, which interrupts the receiving thread's Read.
        StopSession(*s);
    }
    Release(s);
}

// ---- The process's server ----------------------------------------------------------

void OVLServerStart(const char* registryBase, const char* processName) {
    std::shared_ptr<OVLServer> server;
    {
        std::lock_guard<std::mutex> g(g_serverLock);
        // A second start only logs and leaves the existing server in place.
        if (g_server) {
            server = nullptr;
        } else {
            g_server = std::make_shared<OVLServer>(registryBase, processName);
            server = g_server;
        }
    }
    if (!server) {
        OVLTraceMessage("OVLServer: Already initialized");
        return;
    }
    // Set before Start, so the listener's servers copy this policy when they are constructed.
    OVLConfigurePipeAccess(registryBase);
    server->Start();
    // Records are routed to the server only after its pipe is listening.
    OVLSetEventStreamSink(server.get());
}

void OVLServerForward(const OVLRecord& record) {
    // The returned shared_ptr keeps the server alive for the call even if it is reset meanwhile.
    if (std::shared_ptr<OVLServer> s = OVLServerInstance()) s->Publish(record);
}

void OVLServerSetMaxMsgs(int32_t capacity) {
    if (std::shared_ptr<OVLServer> s = OVLServerInstance()) s->SetMaxMsgs(capacity);
}

std::shared_ptr<OVLServer> OVLServerInstance() {
    std::lock_guard<std::mutex> g(g_serverLock);
    return g_server;
}

void OVLServerInstall() {
    OVLSetEventStreamStart(OVLServerStart);
}

void OVLServerResetForTesting() {
    std::shared_ptr<OVLServer> s;
    {
        std::lock_guard<std::mutex> g(g_serverLock);
        // The global is cleared before stopping, so concurrent forwards find no server.
        s.swap(g_server);
    }
    OVLSetEventStreamSink(nullptr);
    if (s) s->Stop();
    // Restores the default policy so later servers do not inherit a configured group.
    SetPipeAccessPolicy(DefaultPipeAccessPolicy());
}

// ---- Pipe access -------------------------------------------------------------------

void OVLConfigurePipeAccess(const char* registryBase) {
    PipeAccessPolicy policy = DefaultPipeAccessPolicy();
    const std::string path = std::string(kCompanyKey) + "\\" + (registryBase ? registryBase : "") +
                             "\\OVL\\CurrentVersion\\Library";
    std::string groupName;
    {
        RegistryKey key;
        char* text = nullptr;
        uint32_t len = 0;
        // A missing key or value leaves groupName empty and the default policy stands.
        if (key.Open(path.c_str(), reg::KEY_READ, reg::HKEY_LOCAL_MACHINE) &&
            key.GetSZ("OVLPipeAccessGroup", text, len)) {
            groupName.assign(text, len);
            delete[] text;
        }
    }
    if (!groupName.empty()) {
        group g{};
        group* found = nullptr;
        // A group entry too large for this buffer makes getgrnam_r fail, and the group is then
        // reported as unknown.
        std::vector<char> buf(16384);
        if (::getgrnam_r(groupName.c_str(), &g, buf.data(), buf.size(), &found) == 0 && found) {
            policy.hasGroup = true;
            policy.group = found->gr_gid;
            // Members reach the sockets through the group's file rights.
            const std::string dir = RuntimeDir() + "/pipe";
            EnsureDirectory(dir);
            if (::chown(dir.c_str(), static_cast<uid_t>(-1), policy.group) != 0)
                OVLErrorMessageErrno("Pipe directory %s cannot be given to group %s.", dir.c_str(),
                                     groupName.c_str());
        } else {
            OVLTraceMessage(
                "Pipe access group %s is unknown; only root and the service account may connect.",
                groupName.c_str());
        }
    }
    // Stored process-wide; only servers constructed afterwards pick it up.
    SetPipeAccessPolicy(policy);
}
