// The event stream: every process that starts the logging library serves a
// pipe "<registry-base tail>\<process>OVLPipe" on which monitoring clients
// receive a copy of every stored event record as it is dispatched. Each
// client has its own session with a bounded queue and an output thread, so
// a slow client never holds up the process.
//
// The server sits on the pipe classes, so it lives beside them and plugs
// into the logging library through its event-stream hooks: a process calls
// OVLServerInstall() once before it initialises logging, and the library's
// start then starts the server.
//
// Lock order: the library lock, "ActiveSessionsLock", then "LeakyBucketLock"
// or "OVLSessionMapLock", then a session's "SessionLock". No trace line is
// issued while one of the server's locks is held.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hux/NamedPipeListener.h"
#include "logging/OVLSinks.h"
#include "platform/Event.h"
#include "runtime/LockObject.h"

// The rate guard: a level that grows by what is added and leaks a fixed
// amount per whole window elapsed since the previous call.
class LeakyBucket {
public:
    static constexpr int32_t kDefaultCapacity = 5000;
    static constexpr int32_t kDefaultWindowMs = 100;
    static constexpr int32_t kDefaultLeak = 200;

    // Values of 0 or less take the defaults.
    LeakyBucket(int32_t capacity = 0, int32_t windowMs = 0, int32_t leakPerWindow = 0);
    // True when the level has reached the capacity.
    bool Add(int32_t n);
    void SetCapacity(int32_t capacity);
    void Empty() { m_level = 0; }
    int32_t Level() const { return m_level; }
    int32_t Capacity() const { return m_capacity; }

private:
    int32_t m_level = 0;
    int32_t m_windowMs;
    int32_t m_leak;
    uint32_t m_previousTick;
    int32_t m_capacity;
};

// The client's request: u32 type, u16 header size (8), u16 data size; type 1
// announces the client with {u32 client id, char[16] host name}.
inline constexpr uint32_t kOVLMonAnnounce = 1;
inline constexpr uint16_t kOVLMonHeaderSize = 8;
inline constexpr uint16_t kOVLMonAnnounceSize = 20;
// Encodes an announcement (28 bytes).
std::vector<uint8_t> OVLMonAnnouncement(uint32_t clientId, const char* hostName);

struct OVLMonRequest {
    uint32_t type = 0;
    uint16_t headerSize = 0;
    uint16_t dataSize = 0;
    uint32_t clientId = 0;
    char host[17] = {};  // always terminated
};
enum class OVLMonParse { Announce, BadHeaderSize, BadDataSize, UnknownType };
// Decodes one client message. A message shorter than its header reads as a
// bad header size; an announcement must carry its 20 data bytes.
OVLMonParse OVLMonParseRequest(const uint8_t* message, size_t length, OVLMonRequest* out);

// The record that asks a client to disconnect: 2088 bytes, zero but for the
// length, the version and the value 2 in place of the trailing length.
inline constexpr uint32_t kOVLDisconnectMarkerValue = 2;
std::vector<uint8_t> OVLDisconnectMarker();
bool OVLIsDisconnectMarker(const uint8_t* record, size_t length);

inline constexpr size_t kOVLSessionQueueLimit = 10000;
inline constexpr size_t kOVLLocalClientLimit = 1;
inline constexpr size_t kOVLRemoteClientLimit = 5;

struct RemoteOVLSession;

class OVLServer : public OVLEventStreamSink, public std::enable_shared_from_this<OVLServer> {
public:
    OVLServer(const char* registryBase, const char* processName);
    ~OVLServer() override;

    // Opens the pipe; clients may connect once this returns.
    void Start();
    // Ends the listener and every session (tests; a process keeps its
    // server). Waits a few seconds at most for the sessions to go.
    void Stop();

    // Called by the dispatcher for every stored record, library lock held.
    void Publish(const OVLRecord& record) override { Forward(record.bytes, record.Length()); }
    void Forward(const uint8_t* record, uint32_t length);
    void SetMaxMsgs(int32_t capacity);

    // The listener's per-client callback, on the client's own thread.
    void ReceiveCommand(std::unique_ptr<NamedPipeServer> pipe);

    // A listed session by client id and host name (exact compare).
    std::shared_ptr<RemoteOVLSession> FindSession(uint32_t clientId, const char* hostName);

    const std::string& PipeName() const { return m_pipeName; }
    size_t SessionCount();
    int32_t RateLevel();

private:
    void EventOutputThread(std::shared_ptr<RemoteOVLSession> session);
    void ProcessMessage(RemoteOVLSession& s, const uint8_t* message, uint32_t length,
                        std::vector<std::string>* traces);
    void RegisterClient(RemoteOVLSession& s, uint32_t clientId, const std::string& host);
    using ClientMap = std::map<uint32_t, int64_t>;  // session id -> announced (s since 1970)
    // Queues the notice and the marker for the oldest client of the map.
    // With shed, the session also takes no more records and is closed once
    // the marker is out. Returns whether a client was told.
    bool TellOldestToDisconnect(const ClientMap& map, const char* notice, bool shed,
                                std::vector<std::string>* traces);
    // Under ActiveSessionsLock.
    void Queue(RemoteOVLSession& s, const uint8_t* record, uint32_t length,
               std::vector<std::string>* traces);
    void StopSession(RemoteOVLSession& s);
    void Release(const std::shared_ptr<RemoteOVLSession>& s);
    std::vector<uint8_t> Notice(const char* text, uint32_t reserved);
    std::shared_ptr<RemoteOVLSession> Listed(uint32_t sessionId);

    std::string m_processName;
    std::string m_baseTail;
    std::string m_pipeName;
    std::unique_ptr<NamedPipeListener> m_listener;
    LockObject m_activeSessionsLock;
    LockObject m_leakyBucketLock;
    LockObject m_sessionMapLock;
    std::vector<std::shared_ptr<RemoteOVLSession>> m_sessions;  // in order of arrival
    ClientMap m_localClients;
    ClientMap m_remoteClients;
    LeakyBucket m_rateGuard;
};

// ---- The process's server ------------------------------------------------------

// Makes the logging library's start start the event stream (and configures
// the pipe access policy from the store then).
void OVLServerInstall();
// Creates and starts the server once per process; a second call traces
// "OVLServer: Already initialized".
void OVLServerStart(const char* registryBase, const char* processName);
void OVLServerForward(const OVLRecord& record);
// 0 or less sets 5000.
void OVLServerSetMaxMsgs(int32_t capacity);
// The process's server, or null.
std::shared_ptr<OVLServer> OVLServerInstance();
// Stops and forgets the process's server (tests only).
void OVLServerResetForTesting();

// The pipe name for a registry base and process: the base after its first
// '\', then '\', the process name and "OVLPipe".
std::string OVLServerPipeName(const std::string& registryBase, const std::string& processName);

// Who may connect to the process's pipes: root, the service's own account,
// and the group named by "OVLPipeAccessGroup" under the library key
// (SOFTWARE\Quorvex Systems, Inc.\<base>\OVL\CurrentVersion\Library) when it
// is set. An unknown group is traced and left out.
void OVLConfigurePipeAccess(const char* registryBase);
