// The telephony adapter and the SIP dispatch thread as the port manager
// reaches them. The telephony library registers the real ones; until then
// the pointers stay null and the caller treats the port as hung up.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/CCritSecLock.h"

struct CTelephonyChannel;
class CTelephonyServer;

// Call-progress settings of a skill group that a dial may carry in place of
// the server's values.
struct CTelephonySettings {
    bool recordWaveFile = false;
    int32_t analysisPeriod = 0;
    int32_t minSilencePeriod = 0;
    int32_t minValidSpeech = 0;
    int32_t maxTimeAnalysis = 0;
    int32_t maxTermToneAnalysis = 0;
};

// The process's telephony adapter. The port manager hangs up and resets its
// ports through the first three operations; the phone-protocol back-end also
// places, cancels and transfers calls on its channels. The base refuses the
// requests that a back-end does not carry out and agrees to every reset.
class CTelephonyAdapter {
public:
    CTelephonyAdapter() = default;
    virtual ~CTelephonyAdapter() = default;
    CTelephonyAdapter(const CTelephonyAdapter&) = delete;
    CTelephonyAdapter& operator=(const CTelephonyAdapter&) = delete;

    // True when the hang-up request was sent.
    virtual bool Hangup(const char* context, int32_t port) = 0;
    virtual bool Reset(int32_t /*port*/) { return true; }
    // Makes one phone-protocol channel ready with both lines idle.
    virtual void ResetChannel(int32_t /*port*/) {}

    // Request ids run 1 to 0xFFFFFFFD and are written into the channel's
    // channel word; 0 when the back-end refused or the index names no
    // channel. port is the dialer port the trace lines carry.
    uint32_t Dial(int32_t port, int32_t channelIndex, const char* phone, uint32_t timeout,
                  const CTelephonySettings& settings);
    uint32_t Dial(int32_t port, int32_t channelIndex, const char* phone, uint32_t timeout);
    uint32_t CancelDial(int32_t port, int32_t channelIndex, const char* phone);
    // A caller that knows its calls by a fixed sequence (the dialing logic:
    // the answer of its dial request) has every request's events carry that
    // word; 0: each request's own number.
    void StampRequestsWith(int32_t word) { m_nFixedChannelWord.store(word); }
    bool Hangup(int32_t port, int32_t channelIndex);
    // The channel form; a back-end that hangs up channels overrides HangupChannel.
    bool Hangup(int32_t port, CTelephonyChannel* channel) { return HangupChannel(port, channel); }
    virtual bool Transfer(int32_t /*port*/, int32_t /*channelIndex*/, const char* /*phone*/) {
        return true;
    }
    virtual bool OptionalRequestA() { return false; }
    virtual bool OptionalRequestB() { return false; }
    virtual bool OptionalRequestC(int32_t, int32_t, const char*) { return false; }
    virtual bool OptionalRequestD(int32_t, int32_t, const char*) { return false; }
    // Asked before a port that did not answer a hang-up in time is reset.
    virtual bool CanResetChannel(CTelephonyChannel* /*channel*/) { return true; }

    // The phone-protocol adapter once it exists; never creates one.
    static CTelephonyAdapter* Instance();

protected:
    // The server whose channels the requests name; null: every request is refused.
    virtual CTelephonyServer* RequestServer() { return nullptr; }
    virtual bool HangupChannel(int32_t /*port*/, CTelephonyChannel* /*channel*/) { return false; }
    virtual bool DoDialWithSettings(int32_t /*port*/, CTelephonyChannel* /*channel*/,
                                    const char* /*phone*/, uint32_t /*timeout*/,
                                    const CTelephonySettings& /*settings*/) {
        return false;
    }
    virtual bool DoDial(int32_t /*port*/, CTelephonyChannel* /*channel*/, const char* /*phone*/,
                        uint32_t /*timeout*/) {
        return false;
    }
    virtual bool DoCancelDial(int32_t /*port*/, CTelephonyChannel* /*channel*/,
                              const char* /*phone*/) {
        return false;
    }
    // The phone-protocol adapter registers itself on creation, null on destruction.
    static void SetInstance(CTelephonyAdapter* adapter);
    // Starts the counter elsewhere than 1 (tests of the wrap).
    void SetRequestCounter(uint32_t value);

private:
    template <class Op>
    uint32_t Request(int32_t channelIndex, Op op);

    CriticalSection m_csRequests;
    uint32_t m_nRequestCounter = 1;
    std::atomic<int32_t> m_nFixedChannelWord{0};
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
    virtual bool DialChannel(int32_t /*tracePort*/, int32_t /*port*/, const char* /*callingNumber*/,
                             const char* /*phone*/, int32_t /*ringTimeoutSec*/,
                             bool /*termToneDetect*/) {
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
