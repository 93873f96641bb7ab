// What the dialer core uses of the media-routing client: the manager that
// talks to the media-routing peripheral on its own thread and the listener
// through which it reports back. Until the client provides a manager the
// pointers stay null and the dialer runs without media routing.
#pragma once

#include <atomic>
#include <cstdint>

// Event kinds of a media-routing event record.
enum MREventKind : int32_t {
    MR_EVENT_AGENT_NAMED = 1,
    MR_EVENT_RESERVATION_FAILED = 2,
    MR_EVENT_RESERVATION_TIMEOUT = 3,
    MR_EVENT_PERIPHERAL_CONNECTED = 4,
    MR_EVENT_PERIPHERAL_DISCONNECTED = 5,
    MR_EVENT_TARGET_ACQUIRED = 6,
    MR_EVENT_TARGET_FAILED = 7,
    MR_EVENT_TARGET_TIMEOUT = 8,
};

// One event of the manager, copied whole onto the dispatch thread.
struct MREventRecord {
    int32_t m_nEventKind = 0;
    int32_t m_nPort = -1;
    int32_t m_nAgentSkillTargetID = 0;  // kind 1
    int32_t m_nSkillGroupID = 0;        // kind 1
    char m_szLabel[24] = {};            // kind 1
    int32_t m_nReason = 0;              // kinds 2 and 7
    int32_t m_nRouterCallDay = 0;       // kind 6
    int32_t m_nRouterCallKey = 0;       // kind 6
    char m_szTargetLabel[64] = {};      // kind 6
};

class MRListener {
public:
    virtual ~MRListener() = default;
    // On the manager's thread: copy what you keep.
    virtual void OnMREvent(const MREventRecord& record) = 0;
};

class CMRManager {
public:
    virtual ~CMRManager() = default;
    // Stops the connection to the peripheral and waits for its thread.
    virtual void Deactivate() = 0;
    // Deactivate, then stops the manager's own thread and waits for it.
    virtual void Shutdown() = 0;
    virtual bool IsPeripheralConnected() = 0;
    // The peripheral's address and task settings, from the first dialer
    // configuration and again on every activation; then the connection.
    virtual bool Configure(int32_t tcpPort, uint32_t peripheralId, int32_t domainId,
                           uint8_t taskTimeout, bool secure) {
        (void)tcpPort, (void)peripheralId, (void)domainId, (void)taskTimeout, (void)secure;
        return true;
    }
    virtual bool Activate() { return true; }
};

// Makes the manager with the dispatch thread's listener; set by the client.
using MRManagerFactory = CMRManager* (*)(MRListener* listener);
inline std::atomic<MRManagerFactory> g_pfnCreateMRManager{nullptr};
// The process's manager, null until one exists.
inline std::atomic<CMRManager*> g_pMRManager{nullptr};
// Set by the peripheral's routing-enabled report, cleared when it disconnects.
inline std::atomic<bool> g_bMRRoutingEnabled{false};
