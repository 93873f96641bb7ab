// What the dialer core uses of the telephony side. The telephony library
// provides the implementations; until one registers, the process-wide
// pointers stay null and the dialer runs without that service.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "events/CEventDistributor.h"

// Telephony types of CTelephonyServer::Instance.
inline constexpr int TELEPHONY_TYPE_NONE = 0;       // only asks for the server
inline constexpr int TELEPHONY_TYPE_SOFTPHONE = 2;  // the phone-protocol server

// SIP server states as the status line shows them.
inline constexpr int32_t SIP_STATE_DOWN = 1;       // "D"
inline constexpr int32_t SIP_STATE_ACTIVE = 2;     // "A"
inline constexpr int32_t SIP_STATE_HB_FAILED = 3;  // "X": the server's heartbeat failed

// Base of both telephony servers: listeners (CTelephonyListener) join its
// list and receive every telephony event it fires. The setters ignore keys
// they do not know and return true.
class CTelephonyServer : public CEventDistributor {
public:
    ~CTelephonyServer() override = default;
    virtual bool SetBoolValue(const char* /*key*/, bool /*value*/) { return true; }
    virtual bool SetLongValue(const char* /*key*/, int32_t /*value*/) { return true; }
    virtual bool SetStringValue(const char* /*key*/, const char* /*value*/) { return true; }

    // The process-wide server. The first non-zero type fixes the process's
    // telephony type; type 2 creates the phone-protocol server when none
    // exists yet. Returns the server that exists, or null.
    static CTelephonyServer* Instance(int type);
};

// Makes the phone-protocol server; set by the telephony library. Without
// one, a plain server stands in: this dialer never starts the phone-protocol
// back-end, it only needs the listener list.
using SoftphoneServerFactory = CTelephonyServer* (*)();
inline std::atomic<SoftphoneServerFactory> g_pfnCreateSoftphoneServer{nullptr};

inline CTelephonyServer* CTelephonyServer::Instance(int type) {
    static std::mutex s_lock;
    static int s_type = TELEPHONY_TYPE_NONE;
    static CTelephonyServer* s_server = nullptr;  // lives as long as the process
    std::lock_guard<std::mutex> g(s_lock);
    if (type != TELEPHONY_TYPE_NONE && s_type == TELEPHONY_TYPE_NONE) s_type = type;
    if (type == TELEPHONY_TYPE_SOFTPHONE && s_server == nullptr) {
        SoftphoneServerFactory factory = g_pfnCreateSoftphoneServer.load();
        s_server = factory != nullptr ? factory() : new (std::nothrow) CTelephonyServer();
    }
    return s_server;
}

// The phone-protocol adapter's channel dump (operator debug request).
class SoftphoneAdapterService {
public:
    virtual ~SoftphoneAdapterService() = default;
    // The back-end's dispatch thread exists only once its server started.
    virtual bool HasDispatchThread() = 0;
    // Makes every channel log its state, on that thread.
    virtual void DumpChannels() = 0;
};
inline std::atomic<SoftphoneAdapterService*> g_pSoftphoneAdapter{nullptr};

// The SIP telephony server as the dialer core drives it.
class ISipUATelephonyServer {
public:
    virtual ~ISipUATelephonyServer() = default;
    // 1 down, 2 active, 3 heartbeat failed; anything else unknown.
    virtual int32_t GetSIPState() = 0;
    virtual bool IsStarted() = 0;
    // Stops the reader, throttle, ports, capture and dispatch thread; once.
    virtual void Stop() = 0;
    // One configuration value by key ("L_CONFIG_...", "S_CONFIG_...", ...).
    virtual bool SetLongValue(const char* key, int32_t value) = 0;
    virtual bool SetStringValue(const char* key, const char* text) = 0;
    virtual bool SetBoolValue(const char* key, bool flag) = 0;
    // Fields the registry configuration writes on every read.
    virtual void SetRecordingLimits(int32_t maxRecordingSessions,
                                    int32_t maxMediaTerminationSessions,
                                    int32_t maxPurgeRecordFiles, int32_t maxAllRecordFiles) = 0;
    virtual void SetRecordingAnalysis(bool enabled) = 0;
    virtual void SetThrottleDown(bool enabled) = 0;
    // Starts the SIP user agent once the port map is complete; false when it
    // cannot start.
    virtual bool Start() { return true; }
    // The ports of the complete port map ({220, count, 0, entries}).
    virtual void Init(const uint8_t* portMap, size_t length) { (void)portMap, (void)length; }
    // The dial rate (calls per second). Before the start it is stored and
    // the capacity-check interval follows it; once started, ApplyPortThrottle
    // hands the change to the server's own thread.
    virtual double GetPortThrottle() { return m_portThrottle; }
    virtual void SetPortThrottle(double callsPerSecond) { m_portThrottle = callsPerSecond; }
    virtual void UpdateCapacityCheckInterval() {}
    virtual void ApplyPortThrottle(double callsPerSecond) { m_portThrottle = callsPerSecond; }

private:
    double m_portThrottle = 0;
};
// Set by the SIP library once the server exists; null until then.
inline std::atomic<ISipUATelephonyServer*> g_pSipUATelephonyServer{nullptr};
