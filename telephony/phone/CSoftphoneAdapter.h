// The phone back-end's telephony adapter: the dialer core places, cancels,
// hangs up and transfers softphone calls through it. It does no telephony
// itself: it fills the channel's dial request and queues the dial at the
// call-rate manager, or posts an internal message to the dispatch thread.
#pragma once

#include <cstdint>

#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServices.h"

class CSoftphoneChannel;
class CSoftphoneServer;

class CSoftphoneAdapter : public CTelephonyAdapter, public SoftphoneAdapterService {
public:
    // The process's adapter, created with the process's server.
    static CSoftphoneAdapter* Instance();

    explicit CSoftphoneAdapter(CSoftphoneServer* server);
    ~CSoftphoneAdapter() override;

    using CTelephonyAdapter::Hangup;
    // The port manager's hang-up: the port is the channel index.
    bool Hangup(const char* context, int32_t port) override;
    bool Transfer(int32_t port, int32_t channelIndex, const char* phone) override;
    bool Reset(int32_t port) override;
    void ResetChannel(int32_t port) override;

    // SoftphoneAdapterService: the operator's channel dump.
    bool HasDispatchThread() override;
    void DumpChannels() override;

protected:
    CTelephonyServer* RequestServer() override;
    bool DoDialWithSettings(int32_t port, CTelephonyChannel* channel, const char* phone,
                            uint32_t timeout, const CTelephonySettings& settings) override;
    bool DoDial(int32_t port, CTelephonyChannel* channel, const char* phone,
                uint32_t timeout) override;
    bool DoCancelDial(int32_t port, CTelephonyChannel* channel, const char* phone) override;
    bool HangupChannel(int32_t port, CTelephonyChannel* channel) override;

private:
    friend class CSoftphoneServer;
    // Called by the server under its singleton lock.
    static bool CreateInstance(CSoftphoneServer* server);
    static void DestroyInstance();

    bool PlaceDial(int32_t port, CSoftphoneChannel* channel, const char* phone, uint32_t timeout,
                   const CTelephonySettings* settings);

    CSoftphoneServer* m_pSoftphoneServer;
};
