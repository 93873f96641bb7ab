/*
 * Handles one side of the link's transport. The constructor initialises HUX and resolves host and
 * port into m_address. Send frames a payload behind a 4-byte header holding a little-endian
 * length, a type and a version. StartReceiveThread runs one HUXReceiveThread per connection, and
 * the threads are tracked in m_threads under m_threadLock. Each receive thread copies packets into
 * one reused HuxEventRecord, checks them against the message table and hands them to listeners
 * through FireEvent, with a link-up record before the packets and a link-down record after them.
 * Stop sets m_bStop, which the receive threads poll, then closes and joins every tracked
 * connection and cleans HUX up once.
 */
#include "dialer/cmlink/CHUXSocket.h"

#include <cstring>
#include <system_error>

#include "dialer/cmlink/CMMessages.h"
#include "dialer/cmlink/CMWire.h"
#include "logging/OVL.h"

// A null host is stored as an empty string.
CHUXSocket::CHUXSocket(const char* host, int32_t port) : m_host(host ? host : ""), m_nPort(port) {
    int rc = HUXInitialize(nullptr, 0, 0, 0);
    if (rc != 0) {
        OVLTraceMessage("(HUXSocket)\tInitialize(): HUXInitialize returned: [%d].", rc);
        // m_bInitialized stays false, so Stop will not call HUXCleanup; m_address stays zeroed.
        return;
    }
    m_bInitialized = true;
    // The port is cut to 16 bits: 70000 resolves as 4464.
    rc = HUXResolveAddress(m_host.c_str(), static_cast<uint16_t>(port), &m_address);
    // A resolution failure is only logged; the socket still counts as initialised.
    if (rc != 0) {
        OVLTraceMessage(
            "(HUXSocket)\tConstructor(): HUXResolveAddress failed for node: [%s], port: [%d], "
            "error: [%d].",
            m_host.c_str(), static_cast<int>(static_cast<uint16_t>(port)), rc);
    }
}

CHUXSocket::~CHUXSocket() {
    if (!m_bStop.load()) {
        // Threads still running here would outlive the socket they use.
        Stop();
    }
}

bool CHUXSocket::Send(HUXHANDLE connection, uint8_t type, uint8_t version, const void* data,
                      uint32_t length) {
    if (connection == HUX_NO_HANDLE) return false;
    // For example, 4025 bytes is refused, while null data with length 0 is accepted as a
    // header-only packet.
    if (length > CM_MAX_PAYLOAD || (data == nullptr && length != 0)) {
        OVLTraceMessage("(HUXSocket)\tSend(): Message of [%u] bytes not sent on connection: [%d].",
                        length, connection);
        return false;
    }
    // HUXSend is given no length, so the length travels only in the first two bytes; it fits 16
    // bits because it is at most 4024.
    uint8_t packet[4 + CM_MAX_PAYLOAD];
    cmwire::PutU16(packet, static_cast<uint16_t>(length));
    packet[2] = type;
    packet[3] = version;
    // An empty payload skips the copy, so null data is never read.
    if (length != 0) memcpy(packet + 4, data, length);
    int rc = HUXSend(connection, packet);
    if (rc != 0) {
        OVLTraceMessage("(HUXSocket)\tSend(): Returned: [%d] on connection: [%d]", rc, connection);
        return false;
    }
    return true;
}

bool CHUXSocket::SendMessage(HUXHANDLE connection, const void* data, uint32_t length) {
    return Send(connection, 0, 0, data, length);
}

void CHUXSocket::ReapFinishedLocked() {
    for (auto it = m_threads.begin(); it != m_threads.end();) {
        if ((*it)->finished.load()) {
            // finished is set as the thread's last step, so this join waits only for the lambda to
            // return.
            if ((*it)->thread.joinable()) (*it)->thread.join();
            it = m_threads.erase(it);
        } else {
            ++it;
        }
    }
}

bool CHUXSocket::StartReceiveThread(HUXReceiveThreadArg* arg) {
    std::lock_guard<std::mutex> lock(m_threadLock);
    // A thread ends with its connection: its entry goes when the next starts.
    ReapFinishedLocked();
    auto entry = std::make_unique<ReceiveThread>();
    entry->connection = arg->connection;
    // raw stays valid after the move into m_threads because the heap entry itself never moves, and
    // it is erased only after being joined.
    ReceiveThread* raw = entry.get();
    try {
        entry->thread = std::thread([arg, raw] {
            HUXReceiveThread(arg);
            raw->finished.store(true);
        });
    } catch (const std::system_error&) {
        return false;
    }
    m_threads.push_back(std::move(entry));
    return true;
}

size_t CHUXSocket::ReceiveThreadCount() {
    std::lock_guard<std::mutex> lock(m_threadLock);
    return m_threads.size();
}

int CHUXSocket::Stop() {
    // exchange makes every call after the first return 0 at once, which is also what the
    // destructor's check relies on.
    if (m_bStop.exchange(true)) return 0;
    std::vector<std::unique_ptr<ReceiveThread>> threads;
    {
        std::lock_guard<std::mutex> lock(m_threadLock);
        // The list is taken out under the lock, so the closes and joins below run without holding
        // m_threadLock.
        threads.swap(m_threads);
    }
    for (auto& t : threads) {
        // Closing the connection ends the thread's blocked receive.
        HUXClose(t->connection);
        if (t->thread.joinable()) t->thread.join();
    }
    // HUXCleanup runs at most once, and only after a successful HUXInitialize.
    if (!m_bInitialized) return 0;
    m_bInitialized = false;
    return HUXCleanup();
}

namespace {

// The whole record is reset so that no bytes from an earlier packet remain; the link type is the
// payload's first word.
void MakeLinkRecord(HuxEventRecord* rec, HUXHANDLE connection, int32_t type) {
    *rec = HuxEventRecord{};
    rec->m_nConnection = connection;
    rec->m_usLength = 12;
    cmwire::PutI32(rec->m_payload, type);
}

}  // namespace

void HUXReceiveThread(HUXReceiveThreadArg* arg) {
    CHUXSocket* socket = arg->socket;
    HUXHANDLE connection = arg->connection;
    // arg is freed at once; only the copies taken above are used afterwards.
    delete arg;

    // One record per thread is reused for every packet, so each FireEvent sees the same record,
    // which the next packet overwrites.
    auto rec = std::make_unique<HuxEventRecord>();
    MakeLinkRecord(rec.get(), connection, HUX_RECORD_LINK_UP);
    // A failed link-up distribution is logged, and receiving still goes on.
    if (!socket->FireEvent(rec.get())) {
        OVLFailMessage("Assertion failed: %s.  File: %s.  Line %d\n",
                       "pHUXSocket.FireEvent((LPVOID)&Msg) == true", "HUXSocket", 200);
    }

    uint8_t packet[4 + CM_MAX_PAYLOAD];
    // The flag is checked before each receive; a receive that is already blocked is ended by Stop
    // closing the connection.
    while (!socket->m_bStop.load()) {
        // A packet too long for the record ends the link like any receive error.
        if (HUXReceive(connection, packet, sizeof packet) != 0) break;
        uint16_t length = cmwire::GetU16(packet);
        rec->m_nConnection = connection;
        rec->m_usLength = length;
        rec->m_byType = packet[2];
        rec->m_byVersion = packet[3];
        memcpy(rec->m_payload, packet + 4, length);
        // The tail is zeroed so a short packet keeps none of a longer earlier one: after a
        // 200-byte packet, a 100-byte one clears bytes 100 to 4023.
        memset(rec->m_payload + length, 0, CM_MAX_PAYLOAD - length);

        // Unknown types go on: the dispatch thread logs and drops them. A
        // payload too short for a type is nothing at all.
        CMStatus status = CMCheckMessage(rec->m_payload, length);
        // An unknown type with at least 4 bytes passes on to listeners. A 2-byte payload (type -1)
        // is dropped, and so are TooShort and every list-count failure.
        if (status != CMStatus::Ok && (status != CMStatus::UnknownType || length < 4)) {
            OVLTraceMessage(
                "(HUXSocket)\tHUXReceiveThread(): Dropped message type: [%d], length: [%u] on "
                "connection: [%d]: %s.",
                CMMessageTypeOf(rec->m_payload, length), static_cast<unsigned>(length), connection,
                CMStatusText(status));
            continue;
        }
        if (!socket->FireEvent(rec.get())) {
            OVLTraceMessage("(HUXSocket)\tHUXReceiveThread(): Could not distribute HUX message.");
            // A failed distribution ends the loop, and the link-down record below follows.
            break;
        }
    }

    MakeLinkRecord(rec.get(), connection, HUX_RECORD_LINK_DOWN);
    // A socket being stopped does not report the link down: no reconnection
    // may start during shut-down.
    if (!socket->m_bStop.load() && !socket->FireEvent(rec.get())) {
        OVLTraceMessage("(HUXSocket)\tHUXReceiveThread(): Could not distribute HUX message.");
    }
    // The thread closes its own connection; Stop may already have closed it to wake the receive.
    HUXClose(connection);
}
