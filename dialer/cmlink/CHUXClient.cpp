/*
 * Connects one campaign-manager side and starts the socket's receive thread with the new
 * connection. Initialize logs the target, connects with a 1000 ms time-out, stores the handle and
 * starts the receive thread; it sets the ready event only after a successful connect. Reconnect
 * clears that event first, so after a failed attempt WaitReady and the destructor's wait block
 * until a later success or until their time-out.
 */
#include "dialer/cmlink/CHUXClient.h"

#include <arpa/inet.h>

#include <cstdlib>

#include "dialer/cmlink/CHUXSocket.h"
#include "logging/OVL.h"
#include "logging/OVLFormat.h"
#include "platform/LastError.h"

namespace {

// The dotted address of the host, for the log line only.
bool HostAddressText(const std::string& host, char* out, size_t size) {
    in_addr a{};
    // A literal address is printed as given; otherwise the host is resolved. A failed lookup
    // changes only the log line, not the connection attempt.
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) {
        // Already an address: no lookup.
        snprintf(out, size, "%s", host.c_str());
        return true;
    }
    HUX_HOST_ADDRESS found;
    if (HUXGetHostByName(host.c_str(), &found, AF_INET) != 0) return false;
    if (found.family == 23) {
        inet_ntop(AF_INET6, found.address, out, static_cast<socklen_t>(size));
    } else {
        inet_ntop(AF_INET, found.address, out, static_cast<socklen_t>(size));
    }
    return true;
}

}  // namespace

CHUXClient::CHUXClient(CHUXSocket* socket, int32_t heartbeat)
    : m_pSocket(socket), m_nHeartbeat(heartbeat) {}

CHUXClient::~CHUXClient() {
    m_ready.Wait(3000);
}

bool CHUXClient::Initialize(CHUXSocket* socket, int32_t heartbeat) {
    m_nHeartbeat = heartbeat;
    if (socket == nullptr) return false;
    sockaddr_in remote = socket->GetAddress();
    const std::string& host = socket->GetHost();

    char dotted[64] = {};
    if (!HostAddressText(host, dotted, sizeof dotted)) {
        OVLErrorMessageStatus(PlatformGetLastError(),
                              "(HUXClient)\tInitialize(): HUXGetHostByName failed for host: [%s].",
                              host.c_str());
    } else {
        OVLTraceMessage(
            "(HUXClient)\tInitialize(): Attempting HUX connection to host: [%s (%s)], port: [%d].",
            host.c_str(), dotted, socket->GetPort());
    }

    HUXHANDLE connection = HUX_NO_HANDLE;
    // Connects to the socket's stored address, not to the name resolved for the log.
    int rc = HUXConnect(nullptr, &remote, heartbeat, nullptr, 1000, &connection, 0, nullptr);
    if (rc != 0) {
        char* text = nullptr;
        int ok = OVLFormatStatusText(OVL_STATUS_API, static_cast<uint32_t>(rc), 0, &text);
        OVLTraceMessage(
            "(HUXClient)\tInitialize(): Unable to establish an HUX connection: error: [%d], text: "
            "[%s].",
            rc, ok && text != nullptr ? text : "none");
        free(text);
        return false;
    }

    OVLTraceMessage("(HUXClient)\tInitialize(): HUX connection established.");
    m_hConnection.store(connection);
    // arg is deleted here only when the receive thread did not start; otherwise that thread is
    // given it.
    auto* arg = new HUXReceiveThreadArg{socket, connection};
    if (!socket->StartReceiveThread(arg)) {
        delete arg;
        OVLFailMessage("(HUXClient)\tInitialize(): Unable to start receive HUX thread.");
    }
    m_ready.Set();
    return true;
}

bool CHUXClient::Reconnect() {
    m_ready.Reset();
    return Initialize(m_pSocket, m_nHeartbeat);
}
