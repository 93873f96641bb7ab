// The dialing logic's dial, hang-up, cancel and transfer requests, taken
// through the phone back-end's adapter when the dialer places its calls on
// stations: the same requests the SIP dispatch thread takes, by port number.
#pragma once

#include <cstdint>

#include "telephony/TelephonyAdapter.h"

class CSoftphoneServer;

// The call sequence the dialing logic keeps for a call its dial request placed.
inline constexpr int32_t kDialedCallSequence = 1;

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
