// The telephony adapter and the SIP dispatch thread as the port manager
// reaches them. The telephony library registers the real ones; until then
// the pointers stay null and the caller treats the port as hung up.
#pragma once

#include <atomic>
#include <cstdint>

// The process's telephony adapter. Hang-up and reset are answered only with
// the phone-protocol dialer type; the base adapter agrees to every reset.
class CTelephonyAdapter {
public:
    virtual ~CTelephonyAdapter() = default;
    // True when the hang-up request was sent.
    virtual bool Hangup(const char* context, int32_t port) = 0;
    virtual bool Reset(int32_t /*port*/) { return true; }
    // Makes one phone-protocol channel ready with both lines idle.
    virtual void ResetChannel(int32_t /*port*/) {}
};
inline std::atomic<CTelephonyAdapter*> g_pTelephonyAdapter{nullptr};

// The SIP dispatch thread: requests are queued, outcomes come back as
// telephony events.
class ISipDispatch {
public:
    virtual ~ISipDispatch() = default;
    // Queues a hang-up of the port's SIP call; no result.
    virtual void Hangup(int32_t tracePort, int32_t port) = 0;
    // True when the port's dial still waited in the throttle and was taken out.
    virtual bool CancelChannel(int32_t tracePort, int32_t port, const char* text) = 0;
    // Queues a dial through the throttle; false when the port or the calling
    // number is missing.
    virtual bool DialChannel(int32_t /*tracePort*/, int32_t /*port*/,
                             const char* /*callingNumber*/, const char* /*phone*/,
                             int32_t /*ringTimeoutSec*/, bool /*termToneDetect*/) {
        return false;
    }
    // True when the REFER of the port's call was queued.
    virtual bool Transfer(int32_t /*tracePort*/, int32_t /*port*/, const char* /*target*/) {
        return false;
    }
    virtual uint32_t GetRandom() { return 0; }
};
inline std::atomic<ISipDispatch*> g_pSipDispatch{nullptr};

// Dialer types of the configuration.
inline constexpr int32_t DIALER_TYPE_SOFTPHONE = 2;
inline constexpr int32_t DIALER_TYPE_SIP = 3;
