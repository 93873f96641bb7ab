// libFuzzer target for what a TCP link decodes from its peer: the packet
// header, the pre-QoS and QoS handshakes of both sides, the heartbeat
// datagram and the round-trip probe body, and the probe processing of a
// control block fed a run of peer probes.
//
// Input: one selector byte, then the bytes for that form. Each decoder reads
// a heap copy of exactly its size so that a read past the form is caught.
// Where a decoder accepts, the result is encoded again and must give back the
// same bytes (reserved bytes aside) and decode to the same fields.
//
// Probe input (selector 7): records of one op byte, four bytes of clock
// advance in microseconds (little-endian) and a 24-byte probe body.
// Run it with scripts/fuzz.sh (or by hand: hux_packet_fuzz -close_fd_mask=3 DIR).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "hux/HuxControlBlock.h"
#include "hux/HuxPacket.h"
#include "hux/HuxProbe.h"
#include "hux/HuxQos.h"
#include "hux/HuxTcpLink.h"
#include "logging/OVL.h"
#include "platform/Clock.h"

using namespace hux;

namespace {

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

// The bytes past the form are not the decoder's to see.
std::vector<uint8_t> Exact(const uint8_t* data, size_t size, size_t n) {
    return std::vector<uint8_t>(data, data + (size < n ? size : n));
}

uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Every byte outside the reserved ranges must match.
void SameOutside(const uint8_t* a, const uint8_t* b, size_t n,
                 std::initializer_list<std::pair<size_t, size_t>> reserved) {
    for (size_t i = 0; i < n; ++i) {
        bool skip = false;
        for (const auto& r : reserved) skip = skip || (i >= r.first && i < r.second);
        if (!skip) FUZZ_CHECK(a[i] == b[i]);
    }
}

void CheckInterval(uint16_t units) {
    const uint16_t ms = HuxIntervalFromWireUnits(units);
    if (units == 0xFFFF) {
        FUZZ_CHECK(ms == HUX_NO_HEARTBEATS);
        FUZZ_CHECK(HuxIntervalToWireUnits(ms) == 0xFFFF);
        return;
    }
    // Never zero (the heartbeat thread would spin) and never "none".
    FUZZ_CHECK(ms >= 100 && ms != HUX_NO_HEARTBEATS);
    const uint32_t want = units == 0 ? 100u : uint32_t{units} * 100u;
    FUZZ_CHECK(ms == (want > 0xFFFEu ? 0xFFFEu : want));
    if (units >= 1 && units <= 655) FUZZ_CHECK(HuxIntervalToWireUnits(ms) == units);
}

void FuzzHeader(const uint8_t* data, size_t size) {
    if (size < HUX_HEADER_SIZE) return;
    const std::vector<uint8_t> in = Exact(data, size, HUX_HEADER_SIZE);
    const HuxPacketHeader h = DecodeHeader(in.data());
    uint8_t out[HUX_HEADER_SIZE];
    EncodeHeader(h, out);
    FUZZ_CHECK(std::memcmp(out, in.data(), HUX_HEADER_SIZE) == 0);
    const HuxPacketHeader w = HeaderFromWord(HeaderWord(in.data()));
    FUZZ_CHECK(w.length == h.length && w.type == h.type && w.version == h.version);
    FUZZ_CHECK(uint32_t{h.length} <= HUX_MAX_PAYLOAD);
}

void FuzzPreQosServer(const uint8_t* data, size_t size) {
    if (size < HUX_PREQOS_SERVER_SIZE) return;
    const std::vector<uint8_t> in = Exact(data, size, HUX_PREQOS_SERVER_SIZE);
    uint16_t port = 0x5A5A;
    const uint32_t rc = DecodePreQosServer(in.data(), &port);
    const bool wellFormed = in[0] == HUX_HANDSHAKE_LEAD && in[1] == 0;
    FUZZ_CHECK((rc == 0) == wellFormed);
    if (rc != 0) {
        FUZZ_CHECK(port == 0x5A5A);  // a refused reply leaves the caller's value
        return;
    }
    uint8_t out[HUX_PREQOS_SERVER_SIZE];
    EncodePreQosServer(port, out);
    FUZZ_CHECK(std::memcmp(out, in.data(), HUX_PREQOS_SERVER_SIZE) == 0);
}

// The accepting side reads the pre-QoS client form field by field (big-endian
// interval and port); the encoder must agree with that reading.
void FuzzPreQosClient(const uint8_t* data, size_t size) {
    if (size < HUX_PREQOS_CLIENT_SIZE) return;
    const std::vector<uint8_t> in = Exact(data, size, HUX_PREQOS_CLIENT_SIZE);
    HuxPreQosClientHandshake h;
    h.intervalUnits = static_cast<uint16_t>(in[2] << 8 | in[3]);
    h.udpPort = static_cast<uint16_t>(in[4] << 8 | in[5]);
    CheckInterval(h.intervalUnits);
    if (in[0] != HUX_HANDSHAKE_LEAD || in[1] != 0) return;
    uint8_t out[HUX_PREQOS_CLIENT_SIZE];
    EncodePreQosClient(h, out);
    FUZZ_CHECK(std::memcmp(out, in.data(), HUX_PREQOS_CLIENT_SIZE) == 0);
}

bool SameClient(const HuxQosClientHandshake& a, const HuxQosClientHandshake& b) {
    return a.lowest == b.lowest && a.highest == b.highest && a.intervalUnits == b.intervalUnits &&
           a.heartbeatCount == b.heartbeatCount && a.pingInterval == b.pingInterval &&
           a.ackInterval == b.ackInterval && a.send == b.send && a.recv == b.recv;
}

void FuzzQosClient(const uint8_t* data, size_t size) {
    if (size < HUX_QOS_CLIENT_SIZE) return;
    const std::vector<uint8_t> in = Exact(data, size, HUX_QOS_CLIENT_SIZE);
    const HuxQosClientHandshake h = DecodeQosClient(in.data());
    CheckInterval(h.intervalUnits);
    uint8_t out[HUX_QOS_CLIENT_SIZE];
    EncodeQosClient(h, out);
    FUZZ_CHECK(SameClient(DecodeQosClient(out), h));
    // Lead and layout bytes are the encoder's own; 7, 12-15 and each flow
    // record's last six bytes are reserved.
    SameOutside(out, in.data(), HUX_QOS_CLIENT_SIZE,
                {{0, 2}, {7, 8}, {12, 16}, {78, 84}, {146, 152}});
}

void FuzzQosServer(const uint8_t* data, size_t size) {
    if (size < HUX_QOS_SERVER_SIZE) return;
    const std::vector<uint8_t> in = Exact(data, size, HUX_QOS_SERVER_SIZE);
    HuxQosServerHandshake h;
    const uint32_t rc = DecodeQosServer(in.data(), &h);
    const bool wellFormed = in[0] == HUX_HANDSHAKE_LEAD && in[1] <= 1;
    FUZZ_CHECK((rc == 0) == wellFormed);
    if (rc != 0) return;
    FUZZ_CHECK(h.version <= 1);
    uint8_t out[HUX_QOS_SERVER_SIZE];
    EncodeQosServer(h, out);
    HuxQosServerHandshake again;
    FUZZ_CHECK(DecodeQosServer(out, &again) == 0);
    FUZZ_CHECK(again.version == h.version && again.send == h.send && again.recv == h.recv);
    SameOutside(out, in.data(), HUX_QOS_SERVER_SIZE, {{2, 4}, {66, 72}, {134, 140}});
}

void FuzzHeartbeat(const uint8_t* data, size_t size) {
    if (size < HUX_HEARTBEAT_SIZE) return;
    const std::vector<uint8_t> in = Exact(data, size, HUX_HEARTBEAT_SIZE);
    uint8_t out[HUX_HEARTBEAT_SIZE];
    EncodeHeartbeat(DecodeHeartbeat(in.data()), out);
    FUZZ_CHECK(std::memcmp(out, in.data(), HUX_HEARTBEAT_SIZE) == 0);
}

void FuzzProbeBody(const uint8_t* data, size_t size) {
    if (size < HUX_PROBE_BODY_SIZE) return;
    const std::vector<uint8_t> in = Exact(data, size, HUX_PROBE_BODY_SIZE);
    const HuxRttProbe p = DecodeProbeBody(in.data());
    uint8_t out[HUX_PROBE_PACKET_SIZE];
    EncodeProbePacket(p, out);
    const HuxPacketHeader h = DecodeHeader(out);
    FUZZ_CHECK(h.length == HUX_PROBE_BODY_SIZE && h.type == HUX_PROBE_TYPE &&
               h.version == HUX_PROBE_VERSION);
    FUZZ_CHECK(std::memcmp(out + HUX_HEADER_SIZE, in.data(), HUX_PROBE_BODY_SIZE) == 0);
    FUZZ_CHECK(DecodeProbeBody(out + HUX_HEADER_SIZE) == p);
}

// One control block for the whole run, reset before each input; both clocks
// move only when the input says.
constexpr uint32_t kHistory = 10;
std::unique_ptr<HuxControlBlock> g_cb;
std::unique_ptr<ManualClock> g_tick;
std::unique_ptr<ScopedClockOverride> g_tickOverride;
uint64_t g_nowUs = 0;

void ResetBlock() {
    g_cb->m_tcp = std::make_shared<HuxTcpLinkState>();
    g_cb->m_probeState = HUX_PROBE_INITIAL_STATE;
    g_cb->m_localRtt.clear();
    g_cb->m_remoteRtt.clear();
    g_cb->m_lastProbeTick = 0;
    g_tick->SetTick(0);
    g_nowUs = 1000000;
}

constexpr size_t kProbeRecord = 1 + 4 + HUX_PROBE_BODY_SIZE;

void FuzzProbeProcessing(const uint8_t* data, size_t size) {
    ResetBlock();
    HuxControlBlock* cb = g_cb.get();
    for (; size >= kProbeRecord; data += kProbeRecord, size -= kProbeRecord) {
        const uint8_t op = data[0];
        const uint32_t advance = Le32(data + 1);
        g_nowUs += advance;
        g_tick->AdvanceMs(advance / 1000);
        const std::vector<uint8_t> body = Exact(data + 5, size - 5, HUX_PROBE_BODY_SIZE);

        if (op & 1) {
            const HuxRttProbe in = DecodeProbeBody(body.data());
            const size_t localBefore = cb->m_localRtt.size();
            HuxProcessProbe(cb, in);
            FUZZ_CHECK(HuxProbeCredit(cb) == 3);
            FUZZ_CHECK(cb->m_localRtt.size() < kHistory && cb->m_remoteRtt.size() < kHistory);
            if (in.flags & HUX_PROBE_ECHO) {
                // A measurement never exceeds the time since the echoed stamp.
                const uint32_t elapsed = static_cast<uint32_t>(g_nowUs) - in.echoed;
                FUZZ_CHECK(cb->m_tcp->localRtt <= elapsed);
                FUZZ_CHECK(!cb->m_localRtt.empty() && cb->m_localRtt.back() == cb->m_tcp->localRtt);
                FUZZ_CHECK(cb->m_localRtt.size() >=
                           (localBefore + 1 < kHistory ? localBefore + 1 : kHistory - 1));
                FUZZ_CHECK((cb->m_probeState & HUX_PROBE_NO_REPORT_OWED) == 0);
            }
            if (in.flags & HUX_PROBE_TIMESTAMP) {
                FUZZ_CHECK((cb->m_probeState & HUX_PROBE_NO_ECHO_OWED) == 0);
                FUZZ_CHECK(cb->m_tcp->lastProbe == in);
            }
        }
        if (op & 6) {
            const bool withTimestamp = (op & 2) != 0;
            const bool echoOwed = (cb->m_probeState & HUX_PROBE_NO_ECHO_OWED) == 0;
            HuxRttProbe out;
            const bool filled = HuxFillProbe(cb, &out, withTimestamp);
            if (!filled) {
                FUZZ_CHECK(out == HuxRttProbe{});
            } else {
                FUZZ_CHECK(
                    (out.flags & ~(HUX_PROBE_REPORT | HUX_PROBE_TIMESTAMP | HUX_PROBE_ECHO)) == 0);
                FUZZ_CHECK(((out.flags & HUX_PROBE_TIMESTAMP) != 0) == withTimestamp);
                if (echoOwed) {
                    FUZZ_CHECK(out.flags & HUX_PROBE_ECHO);
                    FUZZ_CHECK(out.echoed == cb->m_tcp->lastProbe.timestamp);
                }
                FUZZ_CHECK(cb->m_probeState & HUX_PROBE_NO_REPORT_OWED);
                uint8_t packet[HUX_PROBE_PACKET_SIZE];
                EncodeProbePacket(out, packet);
                FUZZ_CHECK(DecodeProbeBody(packet + HUX_HEADER_SIZE) == out);
            }
        }
    }
}

void Release() {
    g_cb.reset();
    g_tickOverride.reset();
    g_tick.reset();
    HuxSetProbeClock(nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    OVLSetDisplayOverride(0);
    g_tick = std::make_unique<ManualClock>(0);
    g_tickOverride = std::make_unique<ScopedClockOverride>(*g_tick);
    HuxSetProbeClock([] { return g_nowUs; });
    HUX_QOS q{};
    q.dwPingInterval = 5;
    q.dwPingHistorySize = kHistory;
    g_cb = std::make_unique<HuxControlBlock>(1, q);
    g_cb->m_transport = HUX_TRANSPORT_TCP;
    g_cb->m_qosEnabled = 1;
    std::atexit(Release);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    ++data;
    --size;
    switch (selector % 8) {
        case 0:
            FuzzHeader(data, size);
            break;
        case 1:
            FuzzPreQosServer(data, size);
            break;
        case 2:
            FuzzPreQosClient(data, size);
            break;
        case 3:
            FuzzQosClient(data, size);
            break;
        case 4:
            FuzzQosServer(data, size);
            break;
        case 5:
            FuzzHeartbeat(data, size);
            break;
        case 6:
            FuzzProbeBody(data, size);
            break;
        case 7:
            FuzzProbeProcessing(data, size);
            break;
    }
    return 0;
}
