// The telephony side's events as the dispatch thread receives them (message
// 120): a record copied by value, naming the port's channel handle.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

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
    // The adapter writes the word on the caller's thread while a back-end
    // thread reads it into an event.
    int32_t LoadChannelWord() const {
        return std::atomic_ref<int32_t>(const_cast<int32_t&>(m_nChannelWord))
            .load(std::memory_order_relaxed);
    }
    void StoreChannelWord(int32_t word) {
        std::atomic_ref<int32_t>(m_nChannelWord).store(word, std::memory_order_relaxed);
    }

    int32_t m_nPortIndex;
    // The call sequence (SIP) or request id (phone protocol) of the current
    // call; every event copies it, so a late event of an earlier call shows.
    int32_t m_nChannelWord;
    int32_t m_nThirdWord;
};

// Everything the event carries is inside it: the channel's numbers and the
// station text are copied when the event is made, so the copy that crosses
// to the dispatch thread never points back into the telephony side.
class CTelephonyEvent {
public:
    static constexpr size_t kTextSize = 24;

    CTelephonyEvent(const CTelephonyChannel* channel, int32_t eventCode)
        : CTelephonyEvent(channel, eventCode, CPR_NONE, nullptr) {}
    // The text of a station-assigned event (700): the station name.
    CTelephonyEvent(const CTelephonyChannel* channel, int32_t eventCode, const char* text)
        : CTelephonyEvent(channel, eventCode, CPR_NONE, text) {}
    CTelephonyEvent(const CTelephonyChannel* channel, int32_t eventCode, int32_t connectionState)
        : CTelephonyEvent(channel, eventCode, connectionState, nullptr) {}

    static CTelephonyEvent CTelephonyEventWithState(const CTelephonyChannel* channel,
                                                    int32_t eventCode, int32_t result) {
        return CTelephonyEvent(channel, eventCode, result);
    }

    // The event's own copy of the channel; null when it was made without one.
    const CTelephonyChannel* GetChannel() const { return m_bHasChannel ? &m_channel : nullptr; }
    // -1 without a channel.
    int32_t GetPortIndex() const { return m_bHasChannel ? m_channel.m_nPortIndex : -1; }
    int32_t GetEventCode() const { return m_nEventCode; }
    int32_t GetConnectionState() const { return m_nConnectionState; }
    int32_t GetCallSequence() const { return m_nCallSequence; }
    // Always terminated; empty when the event carries no text.
    const char* GetText() const { return m_szText; }
    const char* GetStateName() const { return ConnectionStateName(m_nConnectionState); }

private:
    CTelephonyEvent(const CTelephonyChannel* channel, int32_t eventCode, int32_t state,
                    const char* text)
        : m_channel(channel != nullptr
                        ? CTelephonyChannel(channel->m_nPortIndex, channel->LoadChannelWord(),
                                            channel->m_nThirdWord)
                        : CTelephonyChannel(-1)),
          m_bHasChannel(channel != nullptr),
          m_nEventCode(eventCode),
          m_nConnectionState(state),
          m_nCallSequence(m_channel.m_nChannelWord) {
        size_t n = 0;
        if (text != nullptr)
            while (n < kTextSize - 1 && text[n] != '\0') ++n;
        for (size_t i = 0; i < kTextSize; ++i) m_szText[i] = i < n ? text[i] : '\0';
    }

    CTelephonyChannel m_channel;
    bool m_bHasChannel;
    int32_t m_nEventCode;
    int32_t m_nConnectionState;
    int32_t m_nCallSequence;
    char m_szText[kTextSize];
};

static_assert(std::is_trivially_copyable_v<CTelephonyEvent>, "the event is queued as a byte copy");
