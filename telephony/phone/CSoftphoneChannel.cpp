/*
 * Holds one softphone port's per-call data and its station client. The adapter writes the dial
 * request and the number under the channel's lock, and the client reads copies of them. The Post
 * calls pack a SoftphoneInternalMsg for this port and hand it to the poster given at construction,
 * which the server sets to itself.
 */
#include "telephony/phone/CSoftphoneChannel.h"

#include <cstdio>
#include <cstring>

#include "logging/OVL.h"

CSoftphoneChannel::CSoftphoneChannel(int32_t portIndex, ISoftphonePoster* poster)
    : CTelephonyChannel(portIndex, 0, 0), m_pPoster(poster) {}

CSoftphoneChannel::~CSoftphoneChannel() = default;

std::string CSoftphoneChannel::DeviceName(int32_t instanceNumber, int32_t dialerId,
                                          int32_t portIndex) {
    // Instance 3, dialer 12 and port 7 give "DA030012F007"; wider numbers widen the name, and
    // snprintf cuts it at 39 characters.
    char name[40];
    std::snprintf(name, sizeof name, "%s%02d%04dF%03d", "DA", instanceNumber, dialerId, portIndex);
    return name;
}

bool CSoftphoneChannel::CreateClient(const WispClientFactory& make, const char* serverAddress,
                                     int32_t dialerId, int32_t instanceNumber) {
    // An empty factory counts as one that returns null: any old client is kept and false is
    // returned.
    std::unique_ptr<IWispClient> client = make ? make(*this) : nullptr;
    if (!client) {
        OVLTraceMessage("(SoftPhC)\tCould not create Wisp Client object.");
        return false;
    }
    m_pClient = std::move(client);
    const std::string device = DeviceName(instanceNumber, dialerId, m_nPortIndex);
    m_pClient->Setup(m_nPortIndex, serverAddress, device.c_str());
    return true;
}

void CSoftphoneChannel::DestroyClient() {
    m_pClient.reset();
}

SoftphoneDialRequest CSoftphoneChannel::GetDialRequest() const {
    // Returns a copy, so the station client reads one whole request even while the adapter writes
    // the next.
    std::lock_guard<std::mutex> g(m_lock);
    return m_request;
}

void CSoftphoneChannel::SetDialRequest(const SoftphoneDialRequest& request) {
    std::lock_guard<std::mutex> g(m_lock);
    m_request = request;
}

void CSoftphoneChannel::SetWaveFileName(const std::string& name) {
    std::lock_guard<std::mutex> g(m_lock);
    // Changes only the file name and keeps the rest of the request.
    m_request.waveFileName = name;
}

std::string CSoftphoneChannel::GetPhone() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_phone;
}

void CSoftphoneChannel::SetPhone(const char* phone) {
    std::lock_guard<std::mutex> g(m_lock);
    // Null gives an empty number; a 120-character number keeps its first 99.
    m_phone.assign(phone != nullptr ? phone : "");
    if (m_phone.size() > kPhoneMax) m_phone.resize(kPhoneMax);
}

bool CSoftphoneChannel::PostInternal(int32_t type, const char* phone, int32_t tracePort) {
    // Without a poster nothing is sent and false is returned. Otherwise the poster's answer comes
    // back, and the server's Post answers false while no dispatch thread runs.
    if (m_pPoster == nullptr) return false;
    SoftphoneInternalMsg msg;
    msg.portIndex = m_nPortIndex;
    msg.type = type;
    msg.tracePort = tracePort;
    // The station keys at most 23 digits.
    if (phone != nullptr) std::strncpy(msg.phone, phone, kSoftphoneInternalPhoneMax);
    return m_pPoster->Post(SPDISP_MSG_INTERNAL, &msg, static_cast<int32_t>(sizeof msg));
}

bool CSoftphoneChannel::PostDial(const char* phone, int32_t port) {
    return PostInternal(SP_INTERNAL_DIAL, phone, port);
}
bool CSoftphoneChannel::PostHangup() {
    return PostInternal(SP_INTERNAL_HANGUP);
}
bool CSoftphoneChannel::PostTransfer(const char* phone) {
    return PostInternal(SP_INTERNAL_TRANSFER, phone);
}
bool CSoftphoneChannel::PostDrop() {
    return PostInternal(SP_INTERNAL_DROP);
}
