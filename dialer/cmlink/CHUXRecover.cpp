/*
 * Keeps the campaign-manager link coming back. StartRecovery adds this object to the socket's
 * listener list, starts a tick thread at m_nTickMs and makes a first Reconnect through the client,
 * setting m_bReconnectNeeded when that attempt cannot be made or fails. Socket events arrive on
 * receive threads and are queued to this thread as message 140 rather than handled where they
 * arrive. StartRecovery must follow full construction, and StopRecovery must run before a derived
 * class's members are destroyed. The class also builds and sends the registration message on the
 * current socket.
 */
#include "dialer/cmlink/CHUXRecover.h"

#include <string>

#include "dialer/cmlink/CHUXClient.h"
#include "dialer/cmlink/CHUXSocket.h"
#include "dialer/cmlink/CMMessages.h"
#include "events/HuxEventRecord.h"
#include "logging/OVL.h"
#include "platform/HostName.h"

CHUXRecover::CHUXRecover(CHUXSocket* socket, CHUXClient* client, int32_t clientType, int32_t tickMs)
    : CThread("CHUXRecover", false),
      CHUXListener(nullptr),
      m_pSocket(socket),
      m_pClient(client),
      m_nClientType(clientType),
      m_nTickMs(tickMs) {}

// If the derived destructor already called StopRecovery, m_bStopped turns this call into a no-op.
CHUXRecover::~CHUXRecover() {
    StopRecovery();
}

void CHUXRecover::StartRecovery() {
    if (CHUXSocket* socket = m_pSocket.load()) socket->AddListener(this);
    // The failure is only logged here; the reconnect attempt below still runs.
    if (!Start(kThreadModeTick, m_nTickMs)) {
        OVLFailMessage("(HUXRecover)\tConstructor(): Unable to start HUX recovery thread.");
    }
    // Only a failure is stored: a link that came up and dropped meanwhile
    // has already asked for the next attempt on the thread.
    CHUXClient* client = m_pClient.load();
    if (client == nullptr || !client->Reconnect()) m_bReconnectNeeded.store(true);
}

void CHUXRecover::StopRecovery() {
    // The guard lets both the derived destructor and this class's destructor call it, and only the
    // first call acts.
    if (m_bStopped) return;
    m_bStopped = true;
    Stop();
    // A packet arriving after this object is gone must not reach it.
    if (CHUXSocket* socket = m_pSocket.load()) socket->RemoveListener(this);
}

bool CHUXRecover::SendRegisterRequestMsg(uint16_t dialerType, const char* dialerName,
                                         int32_t dialerState) {
    std::string computer;
    PlatformGetComputerName(computer);
    // CMMakeRegistration fills in the dialer client type (10); the next line replaces it with this
    // object's own client type.
    CMRegistration reg = CMMakeRegistration(computer.c_str(), dialerType, dialerName, dialerState);
    reg.ClientType = m_nClientType;
    std::vector<uint8_t> bytes = CMEncodeMessage(reg);
    CHUXSocket* socket = m_pSocket.load();
    CHUXClient* client = m_pClient.load();
    // A null socket or client gives false without sending anything; the encoded buffer is exactly
    // the registration layout's size.
    bool sent = socket != nullptr && client != nullptr &&
                socket->SendMessage(client->GetConnection(), bytes.data(),
                                    static_cast<uint32_t>(bytes.size()));
    if (sent) {
        OVLTraceMessage(
            "(HUXRecover)\tSendRegisterRequestMsg(): Registering with Campaign Manager, status "
            "[%d].",
            dialerState);
    } else {
        OVLTraceMessage(
            "(HUXRecover)\tSendRegisterRequestMsg(): Unable to register with Campaign Manager.");
    }
    return sent;
}

// Only the id is logged; data and both params are ignored.
void CHUXRecover::OnMessage(int32_t id, void* /*data*/, int32_t /*param1*/, int32_t /*param2*/) {
    OVLTraceMessage("(HUXRecover)\tOnMessage(): Message received: [%d], file: [%s].", id,
                    "HUXRecover");
}

void CHUXRecover::OnHUXEvent(HuxEventRecord* record) {
    // The size passed is the whole record, including payload bytes past m_usLength.
    QMessage(kHUXRecoverMsgRecord, record, static_cast<int32_t>(sizeof *record));
}
