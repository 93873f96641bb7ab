/*
 * Tracks which campaign-manager side is the current link and moves to the other side when the link
 * drops. A link-down record, or a failed reconnection on the tick, calls HandleHUXDisconnect. That
 * method picks the other side when one is configured, moves the dispatch listener and this object
 * to the new socket, and publishes the new pair process-wide. It always marks a reconnection as
 * needed, so the next tick reconnects the current client and, on failure, switches again,
 * alternating between A and B until one connects.
 */
#include "dialer/cmlink/CDialerHUXRecover.h"

#include <atomic>

#include "dialer/cmlink/CHUXClient.h"
#include "dialer/cmlink/CHUXSocket.h"
#include "dialer/cmlink/CMMessages.h"
#include "events/HuxEventRecord.h"
#include "logging/OVL.h"

namespace {

std::atomic<CHUXSocket*> g_pCurrentSocket{nullptr};
std::atomic<CHUXClient*> g_pCurrentClient{nullptr};

void TraceSwitch(const char* line) {
    if (OVLGetTraceMask() & 0x40) OVLTraceMessage("%s", line);
}

}  // namespace

CHUXSocket* GetCurrentHUXSocket() {
    return g_pCurrentSocket.load();
}

CHUXClient* GetCurrentHUXClient() {
    return g_pCurrentClient.load();
}

void SetCurrentHUXLink(CHUXSocket* socket, CHUXClient* client) {
    g_pCurrentSocket.store(socket);
    g_pCurrentClient.store(client);
}

// The base class gets raw pointers to side A, while the shared pointers kept here keep both sides
// alive for this object's life.
CDialerHUXRecover::CDialerHUXRecover(std::shared_ptr<CHUXSocket> socketA,
                                     std::shared_ptr<CHUXClient> clientA,
                                     std::shared_ptr<CHUXSocket> socketB,
                                     std::shared_ptr<CHUXClient> clientB, CHUXSwitchHooks* hooks,
                                     int32_t tickMs)
    : CHUXRecover(socketA.get(), clientA.get(), CM_CLIENT_TYPE_DIALER, tickMs),
      m_pSocketA(std::move(socketA)),
      m_pClientA(std::move(clientA)),
      m_pSocketB(std::move(socketB)),
      m_pClientB(std::move(clientB)),
      m_pHooks(hooks) {
    StartRecovery();
}

CDialerHUXRecover::~CDialerHUXRecover() {
    // The thread must be gone before the shares it uses.
    StopRecovery();
}

void CDialerHUXRecover::OnMessage(int32_t id, void* data, int32_t /*param1*/, int32_t /*param2*/) {
    switch (id) {
        case kHUXRecoverMsgRecord: {
            const auto* rec = static_cast<const HuxEventRecord*>(data);
            if (rec != nullptr && rec->MessageType() == HUX_RECORD_LINK_DOWN) HandleHUXDisconnect();
            break;
        }
        case kThreadMsgTick:
            if (m_bReconnectNeeded.load()) {
                CHUXClient* client = m_pClient.load();
                bool ok = client != nullptr && client->Reconnect();
                // Cleared whatever the outcome; a failure then calls HandleHUXDisconnect, which
                // sets it again, so each tick makes one attempt, on the other side when there is
                // one.
                m_bReconnectNeeded.store(false);
                if (!ok) HandleHUXDisconnect();
            }
            break;
        default:
            OVLTraceMessage("(HUXRecover)\tOnMessage(): Message received: [%d], file: [%s].", id,
                            "DialerHUXRecover");
            break;
    }
}

const char* CDialerHUXRecover::GetCurrentSide() const {
    CHUXSocket* current = m_pSocket.load();
    // A pending reconnection reports "X" even though a side has already been chosen.
    if (m_bReconnectNeeded.load()) return "X";
    if (m_pSocketA && current == m_pSocketA.get()) return "A";
    if (m_pSocketB && current == m_pSocketB.get()) return "B";
    return "X";
}

void CDialerHUXRecover::HandleHUXDisconnect() {
    CHUXSocket* old = m_pSocket.load();
    CHUXSocket* next = nullptr;
    CHUXClient* nextClient = nullptr;
    // With side B empty, a loss on A only sets the reconnect flag and the tick retries A; a socket
    // that is neither side is treated the same way.
    if (old == m_pSocketA.get() && m_pSocketB) {
        TraceSwitch(
            "(DLR_HUXRecover)\t HandleHUXDisconnect(): Side CM-A got disconnected, trying with "
            "CM-B");
        next = m_pSocketB.get();
        nextClient = m_pClientB.get();
    } else if (old == m_pSocketB.get() && m_pSocketA) {
        TraceSwitch(
            "(DLR_HUXRecover)\t HandleHUXDisconnect(): Side CM-B got disconnected, trying with "
            "CM-A");
        next = m_pSocketA.get();
        nextClient = m_pClientA.get();
    } else {
        TraceSwitch("(DLR_HUXRecover)\t HandleHUXDisconnect(): Only one CM info is configured");
    }
    m_bReconnectNeeded.store(true);
    if (next == nullptr) return;

    CHUXSwitchHooks* hooks = m_pHooks.load();
    CHUXListener* dispatch = hooks != nullptr ? hooks->DispatchListener() : nullptr;
    // Both listeners come off the old socket before they are added to the new one, so each is on
    // one socket at a time.
    if (old != nullptr) {
        if (dispatch != nullptr) old->RemoveListener(dispatch);
        old->RemoveListener(this);
    }
    m_pSocket.store(next);
    m_pClient.store(nextClient);
    // Published before the hooks run, so OnLinkSwitched and any sender calling GetCurrentHUXSocket
    // already see the new side.
    SetCurrentHUXLink(next, nextClient);
    if (hooks != nullptr) hooks->OnLinkSwitched(next, nextClient);
    if (dispatch != nullptr) next->AddListener(dispatch);
    next->AddListener(this);
}
