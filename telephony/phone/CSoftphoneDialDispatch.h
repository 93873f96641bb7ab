// The dialing logic's dial, hang-up, cancel and transfer requests, taken
// through the phone back-end's adapter when the dialer places its calls on
// stations: the same requests the SIP dispatch thread takes, by port number.
#pragma once

#include <cstdint>

#include "telephony/TelephonyAdapter.h"

class CSoftphoneServer;

class CSoftphoneDialDispatch : public ISipDispatch {
public:
    explicit CSoftphoneDialDispatch(CSoftphoneServer* server) : m_pServer(server) {}

    void Hangup(int32_t tracePort, int32_t port) override;
    bool CancelChannel(int32_t tracePort, int32_t port, const char* text) override;
    bool DialChannel(int32_t tracePort, int32_t port, const char* callingNumber, const char* phone,
                     int32_t ringTimeoutSec, bool termToneDetect) override;
    bool Transfer(int32_t tracePort, int32_t port, const char* target) override;

private:
    CSoftphoneServer* m_pServer;
};
