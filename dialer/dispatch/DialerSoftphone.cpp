/*
 * Switches the process's dial path and telephony adapter over to the softphone server, then starts
 * and stops that server. SelectSoftphoneBackEnd builds one heap-held SoftphoneBackEnd under g_lock
 * and publishes its dial dispatch and the softphone adapter through g_pSipDispatch and
 * g_pTelephonyAdapter. StartSoftphoneBackEnd needs that selection first: it installs the
 * station-client factory, attaches a poster that queues the server's events to the dispatch, and
 * starts the server. StopSoftphoneBackEnd detaches the poster, stops the server and clears both
 * globals. g_started carries the running state that SoftphoneTelephonyState reports.
 */
#include "dialer/dispatch/DialerSoftphone.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "dialer/dispatch/CDispatch.h"
#include "events/CEventDistributor.h"
#include "events/CTelephonyEvent.h"
#include "logging/OVL.h"
#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServices.h"
#include "telephony/phone/CSoftphoneAdapter.h"
#include "telephony/phone/CSoftphoneDialDispatch.h"
#include "telephony/phone/CSoftphoneServer.h"
#include "telephony/phone/CWispClient.h"

namespace {

// The station clients' events, copied onto the dispatch thread.
class CSoftphoneEventPoster : public CEventListener {
public:
    explicit CSoftphoneEventPoster(CDispatchBase* dispatch) : m_pDispatch(dispatch) {}
    bool OnEvent(void* data) override {
        // Null data or a missing dispatch is ignored, and every path returns true.
        if (data == nullptr || m_pDispatch == nullptr) return true;
        // The length passed is one whole CTelephonyEvent, so data must point at a complete event
        // of that type.
        m_pDispatch->QueueMessage(DISPATCH_MSG_TELEPHONY_EVENT, data,
                                  static_cast<int32_t>(sizeof(CTelephonyEvent)));
        return true;
    }

private:
    CDispatchBase* m_pDispatch;
};

// Holds what a selection creates. The dispatch and server are borrowed pointers; the dial dispatch
// and the event poster are owned here.
struct SoftphoneBackEnd {
    CDispatchBase* dispatch = nullptr;
    CSoftphoneServer* server = nullptr;
    std::unique_ptr<CSoftphoneDialDispatch> dial;
    std::unique_ptr<CSoftphoneEventPoster> events;
};

// g_lock serialises selection, start and stop, and guards g_backEnd. g_started is atomic so
// SoftphoneTelephonyState can read it without taking the lock.
std::mutex g_lock;
// Lives as long as the process once selected: the dial classes keep the
// dial path they were given.
SoftphoneBackEnd* g_backEnd = nullptr;
std::atomic<bool> g_started{false};

}  // namespace

void SelectSoftphoneBackEnd(CDispatchBase* dispatch) {
    std::lock_guard<std::mutex> g(g_lock);
    // A second selection is ignored, so the first dispatch and server stay in use.
    if (g_backEnd != nullptr) return;
    CSoftphoneServer* server = CSoftphoneServer::Instance();
    if (server == nullptr) OVLFailMessage("(DMAIN)\tUnable to initialize telephony server.");
    g_backEnd = new SoftphoneBackEnd();
    g_backEnd->dispatch = dispatch;
    g_backEnd->server = server;
    // The dial dispatch is bound to the server found at selection time.
    g_backEnd->dial = std::make_unique<CSoftphoneDialDispatch>(server);
    g_pSipDispatch.store(g_backEnd->dial.get());
    g_pTelephonyAdapter.store(CSoftphoneAdapter::Instance());
    OVLTraceMessage("(DMAIN)\tDialer type 2: calls are placed through the phone back-end.");
}

bool SoftphoneBackEndSelected() {
    std::lock_guard<std::mutex> g(g_lock);
    return g_backEnd != nullptr;
}

bool StartSoftphoneBackEnd(CSoftphoneServer* server, std::function<bool()> blindTransfer,
                           uint16_t tftpPort) {
    std::lock_guard<std::mutex> g(g_lock);
    // Refuses to start before a selection, with no server, or while already started.
    if (g_backEnd == nullptr || server == nullptr || g_started.load()) return false;
    WispClientOptions options;
    options.tftpPort = tftpPort;
    options.blindTransferMode = std::move(blindTransfer);
    // The factory is installed before Start, so station clients are built with this TFTP port and
    // blind-transfer callback.
    server->SetClientFactory(CWispClient::Factory(server, options));
    // The poster is created and added as a listener only when none exists yet, and always before
    // the server starts.
    if (!g_backEnd->events) {
        g_backEnd->events = std::make_unique<CSoftphoneEventPoster>(g_backEnd->dispatch);
        server->AddListener(g_backEnd->events.get());
    }
    // A failed Start leaves g_started false; the factory and listener stay installed.
    if (!server->Start()) return false;
    g_started.store(true);
    return true;
}

void StopSoftphoneBackEnd() {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_backEnd == nullptr) return;
    // exchange clears the flag and reports whether it was set, so the server is stopped at most
    // once per successful start.
    if (g_started.exchange(false)) {
        OVLTraceMessage("(DMAIN)\tStopping softphone server...");
        // Stop destroys the process's server with its adapter.
        if (g_backEnd->events) g_backEnd->server->RemoveListener(g_backEnd->events.get());
        g_backEnd->server->Stop();
    }
    // Both globals are cleared even when the server never started.
    g_pSipDispatch.store(nullptr);
    g_pTelephonyAdapter.store(nullptr);
}

int32_t SoftphoneTelephonyState() {
    return g_started.load() ? SIP_STATE_ACTIVE : SIP_STATE_DOWN;
}
