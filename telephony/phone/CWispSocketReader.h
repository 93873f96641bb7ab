// The station socket reader: one thread waits on every station connection
// at once, reads whole frames and posts each frame, and each closed
// connection, to the softphone dispatch thread, where the owning station
// client handles it. It never sends and never touches a client.
//
// The reader watches up to its bound of sockets (far above the port count);
// a socket beyond it is refused with a log line, never left unwatched.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/CCritSecLock.h"
#include "telephony/phone/CorvaneInfo.h"
#include "telephony/phone/SoftphoneMessages.h"
#include "telephony/phone/WispFrameAssembler.h"

// Each port may hold three connections (primary, standby, tokening).
inline constexpr size_t kWispReaderMaxSockets = 3 * 4096;

class CWispSocketReader {
public:
    explicit CWispSocketReader(ISoftphonePoster* poster, size_t maxSockets = kWispReaderMaxSockets);
    // Stops the thread and waits for it.
    ~CWispSocketReader();
    CWispSocketReader(const CWispSocketReader&) = delete;
    CWispSocketReader& operator=(const CWispSocketReader&) = delete;

    bool CreateWorkerThread();
    // Watches the record's socket under its port index and server key; false
    // (with a log line) for an invalid socket or beyond the bound.
    bool AddSocket(const CORVANE_INFO& record);
    // True when the socket was watched. Once it returns, the reader no
    // longer reads the socket: the caller may close it.
    bool RemoveSocket(const CORVANE_INFO& record);
    // Asks the thread to end; the destructor waits for it.
    void StopReader();

    bool IsRunning() const { return m_bRunning.load(); }
    size_t SocketCount();
    // Times the watched set was rebuilt (tests: no rebuild without a change).
    uint64_t RebuildCount() const { return m_nRebuilds.load(); }

private:
    struct Watched {
        int32_t portIndex = 0;
        int32_t serverKey = 0;
        uint64_t generation = 0;
        std::unique_ptr<WispFrameAssembler> assembler;
    };
    struct Slot {
        int socket;
        uint64_t generation;
    };

    void Run();
    void Wake();
    void ServeSocket(int socket, uint64_t generation, int index);
    // Under the lock: reports the closure and stops watching.
    void Closed(int socket, const Watched& w);

    ISoftphonePoster* m_pPoster;
    const size_t m_nMaxSockets;
    int m_wakeFd = -1;
    std::thread m_thread;
    std::atomic<bool> m_bRunning{false};
    std::atomic<bool> m_bStop{false};
    std::atomic<uint64_t> m_nRebuilds{0};

    CriticalSection m_cs;  // the map, the generation and the changed flag
    std::unordered_map<int, Watched> m_sockets;
    uint64_t m_nGeneration = 0;
    bool m_bSetChanged = false;
};
