// One softphone port's station client as its channel drives it. Apart from
// Setup, which runs inside the server's Start, every operation runs on the
// softphone dispatch thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "telephony/phone/SoftphoneMessages.h"

class CSoftphoneChannel;

class IWispClient {
public:
    virtual ~IWispClient() = default;
    // Fetches the station configuration and connects; the answer does not
    // stop the channel from being used (the failover check retries).
    virtual bool Setup(int32_t portIndex, const char* serverAddress, const char* deviceName) = 0;
    // A frame from one of the client's call-control servers.
    virtual bool HandleMessage(const SoftphoneFrameMsg& frame) = 0;
    virtual void HandleInternal(const SoftphoneInternalMsg& msg) = 0;
    // Every 1000 ms.
    virtual void HandleTimerTick() = 0;
    // The client's one pending timer ran out.
    virtual void HandleTimerExpired() = 0;
    virtual void DumpState() = 0;
    // At server stop: takes the primary connection's socket off the reader.
    virtual void Disconnect() = 0;
};

// Makes the station client of a channel; null when it cannot.
using WispClientFactory = std::function<std::unique_ptr<IWispClient>(CSoftphoneChannel& channel)>;
