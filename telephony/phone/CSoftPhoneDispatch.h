// The softphone dispatch thread: every station client runs here. Internal
// messages, station frames, the 1000 ms tick and timer expiries go to their
// channel's client through the server's channel map.
#pragma once

#include <cstdint>

#include "runtime/CThread.h"

class CSoftphoneChannelMap;

class CSoftPhoneDispatch : public CThread {
public:
    static constexpr int32_t kTickMs = 1000;

    explicit CSoftPhoneDispatch(CSoftphoneChannelMap* channels);
    ~CSoftPhoneDispatch() override;

    void OnMessage(int32_t id, void* data, int32_t param1, int32_t param2) override;
    void OnQueueChanged() override {}

private:
    CSoftphoneChannelMap* m_pChannels;
};
