// The telephony side's events as the dispatch thread receives them (message
// 120): a record copied by value, naming the port's channel handle.
#pragma once

#include <cstdint>

enum CallProgressResult : int32_t {
#define X(sym, code, name) sym = code,
#include "events/CallProgressResults.def"
#undef X
};

// "UNKNOWN" for a value that is not a call-progress result.
const char* ConnectionStateName(int32_t state);

enum TelephonyEventCode : int32_t {
    TEL_EVENT_CONNECTION = 200,         // progress or result of the call
    TEL_EVENT_HANGUP = 300,             // the port's call hung up
    TEL_EVENT_BLOCKED = 400,            // the port is blocked
    TEL_EVENT_UNBLOCKED = 500,          // the port is unblocked
    TEL_EVENT_TRANSFER_COMPLETE = 600,  // the state is the transfer's result
    TEL_EVENT_STATION_ASSIGNED = 700,   // the data is the station name
};

// One per telephony port, held by the port for the life of the process.
struct CTelephonyChannel {
    explicit CTelephonyChannel(int32_t portIndex, int32_t channelWord = 0, int32_t thirdWord = 0)
        : m_nPortIndex(portIndex), m_nChannelWord(channelWord), m_nThirdWord(thirdWord) {}
    int32_t GetPortIndex() const { return m_nPortIndex; }

    int32_t m_nPortIndex;
    // The call sequence (SIP) or request id (phone protocol) of the current
    // call; every event copies it, so a late event of an earlier call shows.
    int32_t m_nChannelWord;
    int32_t m_nThirdWord;
};

class CTelephonyEvent {
public:
    CTelephonyEvent(CTelephonyChannel* channel, int32_t eventCode)
        : CTelephonyEvent(channel, eventCode, CPR_NONE, nullptr) {}
    CTelephonyEvent(CTelephonyChannel* channel, int32_t eventCode, void* data)
        : CTelephonyEvent(channel, eventCode, CPR_NONE, data) {}
    CTelephonyEvent(CTelephonyChannel* channel, int32_t eventCode, int32_t connectionState)
        : CTelephonyEvent(channel, eventCode, connectionState, nullptr) {}

    static CTelephonyEvent CTelephonyEventWithState(CTelephonyChannel* channel, int32_t eventCode,
                                                    int32_t result) {
        return CTelephonyEvent(channel, eventCode, result);
    }

    CTelephonyChannel* GetChannel() const { return m_pChannel; }
    int32_t GetEventCode() const { return m_nEventCode; }
    int32_t GetConnectionState() const { return m_nConnectionState; }
    int32_t GetCallSequence() const { return m_nCallSequence; }
    void* GetData() const { return m_pData; }
    const char* GetStateName() const { return ConnectionStateName(m_nConnectionState); }

private:
    CTelephonyEvent(CTelephonyChannel* channel, int32_t eventCode, int32_t state, void* data)
        : m_pChannel(channel),
          m_nEventCode(eventCode),
          m_nConnectionState(state),
          m_nCallSequence(channel != nullptr ? channel->m_nChannelWord : 0),
          m_pData(data) {}

    CTelephonyChannel* m_pChannel;
    int32_t m_nEventCode;
    int32_t m_nConnectionState;
    int32_t m_nCallSequence;
    void* m_pData;
};
