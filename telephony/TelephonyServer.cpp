/*
 * Keeps the process's telephony server in a locked slot and routes the adapter's dial and cancel
 * requests through Request. Request looks up the channel, then, under the request lock, stamps the
 * channel word, runs the back-end operation and, only on success, advances the counter that yields
 * the request id. Hang-ups use neither the counter nor the word.
 */
#include <atomic>

#include "events/CTelephonyEvent.h"
#include "logging/OVL.h"
#include "telephony/TelephonyAdapter.h"
#include "telephony/TelephonyServerSlot.h"
#include "telephony/TelephonyServices.h"
#include "telephony/phone/CSoftphoneServer.h"

namespace {

// Request ids run 1 to 0xFFFFFFFD and then start at 1 again.
constexpr uint32_t kRequestWrap = 0xFFFFFFFEu;

std::atomic<CTelephonyAdapter*> g_adapter{nullptr};

}  // namespace

// ---- the server slot -------------------------------------------------------

CTelephonyServer* CTelephonyServerSlot::Instance(int type) {
    std::lock_guard<std::mutex> g(m_lock);
    // The first non-zero type sticks: Instance(2) then Instance(5) leaves the type at 2.
    if (type != TELEPHONY_TYPE_NONE && m_type == TELEPHONY_TYPE_NONE) m_type = type;
    // Only a phone-protocol request creates the server, and only once; a factory that returns null
    // lets a later request try again.
    if (type == TELEPHONY_TYPE_SOFTPHONE && m_server == nullptr && m_make) m_server = m_make();
    return m_server;
}

int CTelephonyServerSlot::Type() {
    std::lock_guard<std::mutex> g(m_lock);
    return m_type;
}

void CTelephonyServerSlot::Release(CTelephonyServer* server) {
    std::lock_guard<std::mutex> g(m_lock);
    // Clears the slot only while it still holds this server, so releasing an older server keeps a
    // newer one.
    if (m_server == server) m_server = nullptr;
}

CTelephonyServerSlot& ProcessTelephonyServerSlot() {
    // Lives as long as the process: listeners hold the server it hands out.
    static auto* s_slot = new CTelephonyServerSlot(
        []() -> CTelephonyServer* { return CSoftphoneServer::Instance(); });
    return *s_slot;
}

CTelephonyServer* CTelephonyServer::Instance(int type) {
    return ProcessTelephonyServerSlot().Instance(type);
}

int CTelephonyServer::TelephonyType() {
    return ProcessTelephonyServerSlot().Type();
}

// ---- the adapter's requests --------------------------------------------------

CTelephonyAdapter* CTelephonyAdapter::Instance() {
    return g_adapter.load();
}

void CTelephonyAdapter::SetInstance(CTelephonyAdapter* adapter) {
    g_adapter.store(adapter);
}

void CTelephonyAdapter::SetRequestCounter(uint32_t value) {
    CCritSecLock g(m_csRequests);
    m_nRequestCounter = value;
}

template <class Op>
uint32_t CTelephonyAdapter::Request(int32_t channelIndex, Op op) {
    CTelephonyServer* server = RequestServer();
    if (server == nullptr) return 0;
    CTelephonyChannel* channel = server->GetChannel(channelIndex);
    if (channel == nullptr) return 0;
    CCritSecLock g(m_csRequests);
    uint32_t next = m_nRequestCounter + 1;
    // With the counter at 1 the first id is 2; at 0xFFFFFFFD the next would be 0xFFFFFFFE, which
    // is replaced by 1.
    if (next >= kRequestWrap) next = 1;
    // Stamped before the request leaves: the back-end's thread may report on
    // it before this call returns. A refused request leaves the word as it was.
    const int32_t previous = channel->LoadChannelWord();
    const int32_t fixed = m_nFixedChannelWord.load();
    // A word set by StampRequestsWith replaces the id in the channel, but the id returned is still
    // next.
    channel->StoreChannelWord(fixed != 0 ? fixed : static_cast<int32_t>(next));
    // The back-end operation runs while m_csRequests is held, so requests on one adapter go out
    // one at a time.
    if (!op(channel)) {
        // The counter is not advanced on refusal, so the next request gets the same id.
        channel->StoreChannelWord(previous);
        return 0;
    }
    m_nRequestCounter = next;
    return m_nRequestCounter;
}

uint32_t CTelephonyAdapter::Dial(int32_t port, int32_t channelIndex, const char* phone,
                                 uint32_t timeout, const CTelephonySettings& settings) {
    return Request(channelIndex, [&](CTelephonyChannel* c) {
        return DoDialWithSettings(port, c, phone, timeout, settings);
    });
}

uint32_t CTelephonyAdapter::Dial(int32_t port, int32_t channelIndex, const char* phone,
                                 uint32_t timeout) {
    return Request(channelIndex,
                   [&](CTelephonyChannel* c) { return DoDial(port, c, phone, timeout); });
}

uint32_t CTelephonyAdapter::CancelDial(int32_t port, int32_t channelIndex, const char* phone) {
    return Request(channelIndex,
                   [&](CTelephonyChannel* c) { return DoCancelDial(port, c, phone); });
}

bool CTelephonyAdapter::Hangup(int32_t port, int32_t channelIndex) {
    CTelephonyServer* server = RequestServer();
    // A null server or unknown index gives false.
    CTelephonyChannel* channel = server != nullptr ? server->GetChannel(channelIndex) : nullptr;
    if (channel == nullptr) return false;
    return Hangup(port, channel);
}
