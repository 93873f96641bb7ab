// The SIP side behind the dialer core's view of telephony: the server, the
// SIP dispatch thread and the telephony adapter that the dialer reaches
// through g_pSipUATelephonyServer, g_pSipDispatch and g_pTelephonyAdapter.
// The dialer program registers its own services (ports, event post, campaign
// events) here; telephony never includes the dialer core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "telephony/sip/CPacketCapture.h"
#include "telephony/sip/SipCoreServices.h"

struct SipDialerCore {
    ISipPortManager* ports = nullptr;
    ISipEventPoster* poster = nullptr;
    ISipCampaignEventReporter* reporter = nullptr;
    // The verdict settings; null leaves both on.
    ISipCoreSettings* settings = nullptr;
    // The dialer instance named in the static-route file's event.
    std::string instanceName;
    // The dialer's key in the store, which may hold the digest password.
    std::string storeKeyPath;
    // Keeps the capture tool's process id between runs; may be null.
    ICaptureProcessStore* captureStore = nullptr;
    // Taken by the SIP operator commands, as by every console command; may be null.
    std::recursive_mutex* commandLock = nullptr;
};

// Creates the SIP server on the dialer core's services and publishes the
// three pointers. Must run before the port manager is first created: it
// keeps the adapter it finds then. A second call while registered is refused.
bool RegisterSipDialerServices(const SipDialerCore& core);

// Stops the server when it still runs and clears the server and dispatch
// pointers. The adapter stays published (the port manager holds it for the
// process's life) and answers every hang-up with false from then on.
void UnregisterSipDialerServices();

// The dialer core's complete port-map record ({220, count, a word}, then
// {dialer ID, port number, station of 12} entries) in the server's layout.
std::vector<uint8_t> ToServerPortMap(const uint8_t* portMap, size_t length);
