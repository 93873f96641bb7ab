// The server's channels by port index, and the routing of everything the
// softphone dispatch thread receives to the right station client. The map
// is filled in the server's Start while the dispatch thread already runs,
// so it keeps a lock; routing holds it while a client handles its message,
// so the server's Stop never destroys a client in use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "runtime/CCritSecLock.h"
#include "telephony/phone/CSoftphoneChannel.h"
#include "telephony/phone/SoftphoneMessages.h"

class CSoftphoneChannelMap {
public:
    void Reserve(size_t count);
    // False when the index already has a channel. setUp runs under the map's
    // lock once the channel is in: nothing is routed to the channel before
    // it returns.
    bool Add(std::unique_ptr<CSoftphoneChannel> channel,
             const std::function<void(CSoftphoneChannel&)>& setUp = {});
    std::unique_ptr<CSoftphoneChannel> Remove(int32_t portIndex);
    // The channel, or null; the pointer stays valid until the channel is removed.
    CSoftphoneChannel* Find(int32_t portIndex);
    size_t Count();
    void ForEach(const std::function<void(CSoftphoneChannel&)>& fn);

    void RouteFrame(const SoftphoneFrameMsg& frame);
    void RouteInternal(const SoftphoneInternalMsg& msg);
    void TickAll();
    void TimerExpired(int32_t portIndex);

private:
    CriticalSection m_cs;
    std::unordered_map<int32_t, std::unique_ptr<CSoftphoneChannel>> m_channels;
};
