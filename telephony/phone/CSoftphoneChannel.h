// One softphone port: its telephony channel handle, the dial request that
// the adapter fills at each dial and its station client reads, the number
// to dial, and the station client it owns.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "events/CTelephonyEvent.h"
#include "telephony/phone/IWispClient.h"
#include "telephony/phone/SoftphoneMessages.h"

// What a station client needs to place one call.
struct SoftphoneDialRequest {
    bool dialToneDetect = false;
    bool answerDetect = false;
    bool termToneDetect = false;
    bool recordWaveFile = false;
    bool reservationCall = false;
    bool cpaDisabled = false;
    int32_t noSignalTimeout = 0;  // s
    int32_t noAnswerTimeout = 0;  // s, the dial's timeout
    int32_t jitterDelay = 0;
    int32_t cpaActiveThreshold = 0;
    int32_t cpaAnalysisPeriod = 0;
    int32_t cpaMinSilencePeriod = 0;
    int32_t cpaMinNoiseFloor = 0;
    int32_t cpaMaxNoiseFloor = 0;
    int32_t cpaNoiseThresholdPeriod = 0;
    int32_t cpaMinValidSpeech = 0;
    int32_t cpaMaxTimeAnalysis = 0;
    int32_t cpaMaxTermToneAnalysis = 0;
    int32_t cpaMinTermTonePeriodBlocks = 0;
    std::string waveFileName;
    std::string maxToneStdev;
    std::string maxEnergyStdev;
    int32_t tracePort = 0;  // the dialer port of the dial's trace lines
};

class CSoftphoneChannel : public CTelephonyChannel {
public:
    static constexpr size_t kPhoneMax = 99;

    // poster: the dispatch thread of the channel's server.
    CSoftphoneChannel(int32_t portIndex, ISoftphonePoster* poster);
    ~CSoftphoneChannel();
    CSoftphoneChannel(const CSoftphoneChannel&) = delete;
    CSoftphoneChannel& operator=(const CSoftphoneChannel&) = delete;

    // "DA", instance (2 digits), dialer id (4), "F", port index (3).
    static std::string DeviceName(int32_t instanceNumber, int32_t dialerId, int32_t portIndex);
    // Creates and sets up the station client; false only when it could
    // not be created.
    bool CreateClient(const WispClientFactory& make, const char* serverAddress, int32_t dialerId,
                      int32_t instanceNumber);
    IWispClient* Client() { return m_pClient.get(); }
    // Destroys the station client (server stop).
    void DestroyClient();

    // The adapter writes, the station client reads: copies under the lock.
    SoftphoneDialRequest GetDialRequest() const;
    void SetDialRequest(const SoftphoneDialRequest& request);
    void SetWaveFileName(const std::string& name);
    std::string GetPhone() const;
    // Kept whole up to 99 characters.
    void SetPhone(const char* phone);

    // Each posts one internal message for this channel.
    bool PostDial(const char* phone, int32_t port);
    bool PostHangup();
    bool PostTransfer(const char* phone);
    bool PostDrop();
    bool PostInternal(int32_t type, const char* phone = nullptr, int32_t tracePort = 0);

private:
    ISoftphonePoster* m_pPoster;
    mutable std::mutex m_lock;  // the request and the phone
    SoftphoneDialRequest m_request;
    std::string m_phone;
    std::unique_ptr<IWispClient> m_pClient;
};
