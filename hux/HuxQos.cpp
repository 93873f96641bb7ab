/*
 * Supplies the transport's QoS parameters and turns them into flow records. Per-priority defaults
 * start from kBuiltIn and can be overwritten from the store through kRegRows. Each row there names
 * a value, its accepted range, the field it sets and how it sets it. A caller's HUX_QOS is checked
 * against kQosRanges, and HuxNormalizeQos then completes it, taking the low-priority defaults when
 * no record is given. HuxBuildFlowSpec makes one flow record per direction, and Encode and Decode
 * convert it to and from 68 little-endian bytes. The QoS provider sits in a process-wide slot read
 * under a mutex; DSCP marking goes through the socket's TOS.
 */
#include "hux/HuxQos.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "hux/HuxStatus.h"
#include "hux/HuxTrace.h"

namespace hux {

namespace {

// Rows are in priority index order (low, high, medium), not in the order the store subkeys are
// read. Each row gives all 24 HuxPriorityDefaults fields in declaration order.
constexpr HuxPriorityDefaults kBuiltIn[NUM_PRIORITIES] = {
    // low
    {0xFFFF, 5, 4096, 1000, 10, 1, 25, 45, 25, 0,  4096, 1000,
     10,     1, 25,   45,   25, 0, 0,  30, 1,  30, 2,    HUX_DISABLE_RSVP_SIGNALING},
    // high
    {1,  5, 4096, 100, 26, 3, 25, 20, 25, 4,  4096, 100,
     26, 3, 25,   20,  25, 4, 0,  10, 1,  90, 3,    HUX_DISABLE_RSVP_SIGNALING},
    // medium
    {0xFFFF, 5, 32768, 25, 18, 2, 25, 30, 25, 6,  4096, 200,
     18,     2, 25,    30, 25, 6, 0,  20, 1,  60, 3,    HUX_DISABLE_RSVP_SIGNALING},
};

// Plain stores the value as read, and Bandwidth stores it divided by 8. Flag0 and Flag1 each drive
// one bit of flags. AnyOptional is the only kind whose value may be missing.
enum class RowKind { Plain, Bandwidth, Flag0, Flag1, AnyOptional };

struct RegRow {
    const char* name;
    uint32_t lo;
    uint32_t hi;
    // The member the row writes. Both flag rows point at flags, and their kind decides which bit
    // changes.
    uint32_t HuxPriorityDefaults::*field;
    RowKind kind;
};

// In the order the values are read.
constexpr RegRow kRegRows[] = {
    {"HeartBeatInterval", 1, 65535, &HuxPriorityDefaults::heartbeatInterval, RowKind::Plain},
    {"HeartBeatCount", 5, 10, &HuxPriorityDefaults::heartbeatCount, RowKind::Plain},
    {"SendBandwidth", 1024, 1073741824, &HuxPriorityDefaults::sendBandwidth, RowKind::Bandwidth},
    {"SendLatency", 10, 30000, &HuxPriorityDefaults::sendLatency, RowKind::Plain},
    {"SendDSCP", 0, 63, &HuxPriorityDefaults::sendDSCP, RowKind::Plain},
    {"Send8021pCoS", 0, 5, &HuxPriorityDefaults::send8021pCoS, RowKind::Plain},
    {"SendBandwidthExceededThreshold", 1, 1000, &HuxPriorityDefaults::sendThreshold,
     RowKind::Plain},
    {"SendBandwidthExceededTimeThreshold", 1, 3600, &HuxPriorityDefaults::sendExceedTime,
     RowKind::Plain},
    {"SendBandwidthIncrement", 1, 100, &HuxPriorityDefaults::sendIncrement, RowKind::Plain},
    {"SendMaxBandwidthIncrements", 1, 64, &HuxPriorityDefaults::sendMaxIncrements, RowKind::Plain},
    {"RecvBandwidth", 1024, 1073741824, &HuxPriorityDefaults::recvBandwidth, RowKind::Bandwidth},
    {"RecvLatency", 10, 30000, &HuxPriorityDefaults::recvLatency, RowKind::Plain},
    {"RecvDSCP", 0, 63, &HuxPriorityDefaults::recvDSCP, RowKind::Plain},
    {"Recv8021pCoS", 0, 5, &HuxPriorityDefaults::recv8021pCoS, RowKind::Plain},
    {"RecvBandwidthExceededThreshold", 1, 1000, &HuxPriorityDefaults::recvThreshold,
     RowKind::Plain},
    {"RecvBandwidthExceededTimeThreshold", 1, 3600, &HuxPriorityDefaults::recvExceedTime,
     RowKind::Plain},
    {"RecvBandwidthIncrement", 1, 100, &HuxPriorityDefaults::recvIncrement, RowKind::Plain},
    {"RecvMaxBandwidthIncrements", 1, 64, &HuxPriorityDefaults::recvMaxIncrements, RowKind::Plain},
    {"ContinueOnQosFailure", 0, 1, &HuxPriorityDefaults::continueOnQosFailure, RowKind::Plain},
    {"PingInterval", 5, 3600, &HuxPriorityDefaults::pingInterval, RowKind::Plain},
    {"PingHistorySize", 10, 3000, &HuxPriorityDefaults::pingHistorySize, RowKind::Plain},
    {"GQOSAPIServiceType", 0, 0xFFFFFFFF, &HuxPriorityDefaults::gqosServiceType,
     RowKind::AnyOptional},
    {"DisableRSVPSignaling", 0, 1, &HuxPriorityDefaults::flags, RowKind::Flag0},
    {"BypassPacketScheduler", 0, 1, &HuxPriorityDefaults::flags, RowKind::Flag1},
};

struct PrioritySubkey {
    const char* name;
    uint8_t priority;
};
// Maps each store subkey to its table index. Subkeys are read in this order, and the first one
// that fails stops the read.
constexpr PrioritySubkey kSubkeys[] = {{"HighPriority", HUX_PRIORITY_HIGH},
                                       {"MediumPriority", HUX_PRIORITY_MEDIUM},
                                       {"LowPriority", HUX_PRIORITY_LOW}};

struct QosRange {
    const char* name;
    uint64_t lo;
    uint64_t hi;
    // Widens the field to 64 bits so bandwidths can be multiplied by 8 without overflow. The
    // largest accepted value, 134217728 bytes per second, is 1073741824 bits.
    uint64_t (*get)(const HUX_QOS&);
};

// Bandwidths are checked as bits per second, in 64 bits. The maximum
// increments take 0 (never re-allocate): the low priority's built-in value,
// which a record made from the library's own defaults carries. The store
// still accepts only 1-64 for them.
constexpr QosRange kQosRanges[] = {
    {"dwFlags", 0, 15, [](const HUX_QOS& q) -> uint64_t { return q.dwFlags; }},
    {"dwSendBandwidth", 1024, 1073741824,
     [](const HUX_QOS& q) -> uint64_t { return uint64_t{q.dwSendBandwidth} * 8; }},
    {"dwSendLatency", 10, 30000, [](const HUX_QOS& q) -> uint64_t { return q.dwSendLatency; }},
    {"dwSendBWThreashold", 1, 1000,
     [](const HUX_QOS& q) -> uint64_t { return q.dwSendBWThreashold; }},
    {"dwSendBWThreasholdExceedTime", 1, 3600,
     [](const HUX_QOS& q) -> uint64_t { return q.dwSendBWThreasholdExceedTime; }},
    {"dwSendBWIncrement", 1, 100, [](const HUX_QOS& q) -> uint64_t { return q.dwSendBWIncrement; }},
    {"dwSendMaxBWIncrement", 0, 64,
     [](const HUX_QOS& q) -> uint64_t { return q.dwSendMaxBWIncrement; }},
    {"dwSendDSCP", 0, 63, [](const HUX_QOS& q) -> uint64_t { return q.dwSendDSCP; }},
    {"dwSend802_1p_CoS", 0, 5, [](const HUX_QOS& q) -> uint64_t { return q.dwSend802_1p_CoS; }},
    {"dwRecvBandwidth", 1024, 1073741824,
     [](const HUX_QOS& q) -> uint64_t { return uint64_t{q.dwRecvBandwidth} * 8; }},
    {"dwRecvLatency", 10, 30000, [](const HUX_QOS& q) -> uint64_t { return q.dwRecvLatency; }},
    {"dwRecvBWThreashold", 1, 1000,
     [](const HUX_QOS& q) -> uint64_t { return q.dwRecvBWThreashold; }},
    {"dwRecvBWThreasholdExceedTime", 1, 3600,
     [](const HUX_QOS& q) -> uint64_t { return q.dwRecvBWThreasholdExceedTime; }},
    {"dwRecvBWIncrement", 1, 100, [](const HUX_QOS& q) -> uint64_t { return q.dwRecvBWIncrement; }},
    {"dwRecvMaxBWIncrement", 0, 64,
     [](const HUX_QOS& q) -> uint64_t { return q.dwRecvMaxBWIncrement; }},
    {"dwRecvDSCP", 0, 63, [](const HUX_QOS& q) -> uint64_t { return q.dwRecvDSCP; }},
    {"dwRecv802_1p_CoS", 0, 5, [](const HUX_QOS& q) -> uint64_t { return q.dwRecv802_1p_CoS; }},
    {"dwPingInterval", 5, 3600, [](const HUX_QOS& q) -> uint64_t { return q.dwPingInterval; }},
    {"dwPingHistorySize", 10, 3000,
     [](const HUX_QOS& q) -> uint64_t { return q.dwPingHistorySize; }},
    {"usHeartbeatInterval", 1, 65535,
     [](const HUX_QOS& q) -> uint64_t { return q.usHeartbeatInterval; }},
    {"ucHeartbeatCount", 5, 10, [](const HUX_QOS& q) -> uint64_t { return q.ucHeartbeatCount; }},
    {"dwReserved1", 0, 255, [](const HUX_QOS& q) -> uint64_t { return q.dwReserved1; }},
    {"dwReserved2", 0, 0, [](const HUX_QOS& q) -> uint64_t { return q.dwReserved2; }},
    {"dwReserved3", 0, 0, [](const HUX_QOS& q) -> uint64_t { return q.dwReserved3; }},
};

// The byte order is little-endian whatever the host: 0x11223344 is written as 44 33 22 11.
void PutLe32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t GetLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

std::mutex g_providerLock;
// The slot that HuxInstallQosProvider writes and HuxFindQosProvider reads, only ever under
// g_providerLock.
std::shared_ptr<IHuxQosProvider> g_installedProvider;

}  // namespace

void HuxLoadBuiltInPriorities(HuxPriorityDefaults table[NUM_PRIORITIES]) {
    for (uint32_t i = 0; i < NUM_PRIORITIES; ++i) table[i] = kBuiltIn[i];
}

uint32_t HuxReadPriorityTable(const std::string& registryBase,
                              HuxPriorityDefaults table[NUM_PRIORITIES],
                              const HuxRegistryAccess& reg) {
    const std::string root = registryBase + "\\HUX\\CurrentVersion";
    // The root key must open before any subkey is tried; its error code is returned unchanged.
    if (uint32_t rc = reg.openKey(root); rc != 0) return rc;

    HuxPriorityDefaults work[NUM_PRIORITIES];
    // The read fills this copy and writes it back only after all three subkeys have succeeded, so
    // a failure midway leaves no priority half updated.
    for (uint32_t i = 0; i < NUM_PRIORITIES; ++i) work[i] = table[i];

    for (const PrioritySubkey& sub : kSubkeys) {
        const std::string path = root + "\\" + sub.name;
        if (uint32_t rc = reg.openKey(path); rc != 0) {
            HuxTraceStatus(HUX_TRACE_INFO, rc, "HUX  : Failed to open root key for priority: %s.",
                           sub.name);
            return rc;
        }
        HuxPriorityDefaults& pd = work[sub.priority];
        for (const RegRow& row : kRegRows) {
            uint32_t value = 0;
            // A missing GQOSAPIServiceType keeps the current value and the read goes on. Any other
            // missing value ends the whole read with HUX_ERROR_FILE_NOT_FOUND.
            if (reg.getDword(path, row.name, &value) != 0) {
                if (row.kind == RowKind::AnyOptional) continue;
                HuxTrace(HUX_TRACE_INFO, "HUX  : Failed to read value: %s, for priority: %s.",
                         row.name, sub.name);
                return HUX_ERROR_FILE_NOT_FOUND;
            }
            HuxTrace(HUX_TRACE_DETAIL, "HUX  : Read from registry: %s\\%s = %u", sub.name, row.name,
                     value);
            // The check uses the stored value before the Bandwidth division, so bandwidth bounds
            // are in bits per second. A rejected value leaves whatever the incoming table held,
            // built-in or from an earlier read.
            if (value < row.lo || value > row.hi)
                continue;  // out of range: the built-in value stays
            switch (row.kind) {
                case RowKind::Bandwidth:
                    // Bits to bytes: a stored 8192 becomes 1024 bytes per second.
                    pd.*row.field = value / 8;
                    break;
                case RowKind::Flag0:
                    // The 0-1 range lets only 0 or 1 reach this point. 1 sets the bit and 0 clears
                    // it, and the other bits of flags are kept.
                    pd.flags = (pd.flags & ~HUX_DISABLE_RSVP_SIGNALING) |
                               (value ? HUX_DISABLE_RSVP_SIGNALING : 0);
                    break;
                case RowKind::Flag1:
                    pd.flags = (pd.flags & ~HUX_BYPASS_PACKET_SCHEDULER) |
                               (value ? HUX_BYPASS_PACKET_SCHEDULER : 0);
                    break;
                default:
                    pd.*row.field = value;
                    break;
            }
        }
    }
    for (uint32_t i = 0; i < NUM_PRIORITIES; ++i) table[i] = work[i];
    return 0;
}

uint32_t HuxValidateQos(const HUX_QOS* qos) {
    if (qos == nullptr) return 0;
    // The priority must be 0-2, and it is checked before any field range.
    if (qos->ucPriority >= NUM_PRIORITIES) {
        HuxTrace(HUX_TRACE_INFO, "HUX   : Ivalid priority=%d", qos->ucPriority);
        return HUX_WSAEINVAL;
    }
    // Fields are checked in kQosRanges order, and only the first failing one is traced. Example:
    // dwSendBandwidth 100 bytes is 800 bits, below 1024, and fails; 128 bytes is exactly 1024 and
    // passes.
    for (const QosRange& r : kQosRanges) {
        uint64_t v = r.get(*qos);
        if (v < r.lo || v > r.hi) {
            HuxTrace(HUX_TRACE_INFO, "HUX  : Not in valid range %s", r.name);
            return HUX_WSAEINVAL;
        }
    }
    return 0;
}

void HuxNormalizeQos(const HUX_QOS* in, const HuxPriorityDefaults table[NUM_PRIORITIES],
                     HUX_QOS* out) {
    if (in != nullptr) {
        *out = *in;
        if (out->ucPriority >= NUM_PRIORITIES) OVLFailMessage("qos->ucPriority < NUM_PRIORITIES");
        // A caller's record is kept as given except for its flags. ACCEPTED is always set, and
        // NO_QOS additionally brings CONTINUE_ON_FAILURE.
        out->dwFlags |= HUX_QOS_ACCEPTED;
        if (out->dwFlags & HUX_QOS_NO_QOS)
            out->dwFlags |= HUX_QOS_CONTINUE_ON_FAILURE | HUX_QOS_ACCEPTED;
        return;
    }
    // Without a record, the low priority's defaults are used with flags CONTINUE_ON_FAILURE,
    // ACCEPTED and NO_QOS (0x7). The reserved fields stay 0. The defaults' ackInterval,
    // continueOnQosFailure, gqosServiceType and flags are not copied into the record.
    const HuxPriorityDefaults& d = table[HUX_PRIORITY_LOW];
    HUX_QOS q{};
    q.dwFlags = HUX_QOS_CONTINUE_ON_FAILURE | HUX_QOS_ACCEPTED | HUX_QOS_NO_QOS;
    q.dwSendBandwidth = d.sendBandwidth;
    q.dwSendLatency = d.sendLatency;
    q.dwSendBWThreashold = d.sendThreshold;
    q.dwSendBWThreasholdExceedTime = d.sendExceedTime;
    q.dwSendBWIncrement = d.sendIncrement;
    q.dwSendMaxBWIncrement = d.sendMaxIncrements;
    q.dwSendDSCP = d.sendDSCP;
    q.dwSend802_1p_CoS = d.send8021pCoS;
    q.dwRecvBandwidth = d.recvBandwidth;
    q.dwRecvLatency = d.recvLatency;
    q.dwRecvBWThreashold = d.recvThreshold;
    q.dwRecvBWThreasholdExceedTime = d.recvExceedTime;
    q.dwRecvBWIncrement = d.recvIncrement;
    q.dwRecvMaxBWIncrement = d.recvMaxIncrements;
    q.dwRecvDSCP = d.recvDSCP;
    q.dwRecv802_1p_CoS = d.recv8021pCoS;
    q.dwPingInterval = d.pingInterval;
    q.dwPingHistorySize = d.pingHistorySize;
    // The narrowing casts keep the low 16 and 8 bits. Store values are limited to 1-65535 and
    // 5-10, which fit.
    q.usHeartbeatInterval = static_cast<uint16_t>(d.heartbeatInterval);
    q.ucHeartbeatCount = static_cast<uint8_t>(d.heartbeatCount);
    q.ucPriority = HUX_PRIORITY_LOW;
    *out = q;
}

void HuxFlowSpec::Encode(uint8_t out[kWireSize]) const {
    const uint32_t words[] = {flags,
                              tokenRate,
                              tokenBucketSize,
                              peakBandwidth,
                              latency,
                              delayVariation,
                              serviceType,
                              maxSduSize,
                              minimumPolicedSize,
                              exceededThreshold,
                              exceededTime,
                              increment,
                              maxIncrements,
                              dscp,
                              cos8021p};
    // Fifteen words fill bytes 0-59 in field order. The priority and policy bytes follow, then six
    // zero bytes up to 68.
    for (size_t i = 0; i < 15; ++i) PutLe32(out + 4 * i, words[i]);
    out[60] = priority;
    out[61] = policyId;
    std::memset(out + 62, 0, 6);
}

HuxFlowSpec HuxFlowSpec::Decode(const uint8_t in[kWireSize]) {
    HuxFlowSpec f;
    uint32_t* words[] = {&f.flags,
                         &f.tokenRate,
                         &f.tokenBucketSize,
                         &f.peakBandwidth,
                         &f.latency,
                         &f.delayVariation,
                         &f.serviceType,
                         &f.maxSduSize,
                         &f.minimumPolicedSize,
                         &f.exceededThreshold,
                         &f.exceededTime,
                         &f.increment,
                         &f.maxIncrements,
                         &f.dscp,
                         &f.cos8021p};
    // Bytes 62-67 are not read. Because Encode writes every field, Decode(Encode(f)) equals f.
    for (size_t i = 0; i < 15; ++i) *words[i] = GetLe32(in + 4 * i);
    f.priority = in[60];
    f.policyId = in[61];
    return f;
}

uint32_t HuxAddPercent(uint32_t rate, uint32_t percent) {
    // The sum is formed in 64 bits and clamped one below "not specified". Example: 1000 at 25%
    // gives 1250, and 0xFFFFFFF0 at 100% gives 0x1FFFFFFE0, which is clamped to 0xFFFFFFFE.
    uint64_t v = uint64_t{rate} + uint64_t{rate} * percent / 100;
    return v >= HUX_QOS_NOT_SPECIFIED ? HUX_QOS_NOT_SPECIFIED - 1 : static_cast<uint32_t>(v);
}

HuxFlowSpec HuxBuildFlowSpec(const HUX_QOS& q, bool send,
                             const HuxPriorityDefaults table[NUM_PRIORITIES]) {
    HuxFlowSpec f;
    f.flags = q.dwFlags;
    // Bandwidths stay in bytes per second here. Bucket size, delay variation and maximum SDU size
    // are left unspecified.
    f.tokenRate = send ? q.dwSendBandwidth : q.dwRecvBandwidth;
    f.tokenBucketSize = HUX_QOS_NOT_SPECIFIED;
    f.exceededThreshold = send ? q.dwSendBWThreashold : q.dwRecvBWThreashold;
    f.exceededTime = send ? q.dwSendBWThreasholdExceedTime : q.dwRecvBWThreasholdExceedTime;
    f.increment = send ? q.dwSendBWIncrement : q.dwRecvBWIncrement;
    // The peak is the token rate raised by one increment: 4096 at 25% gives 5120. An unspecified
    // rate of 0xFFFFFFFF gives 0xFFFFFFFE through the clamp.
    f.peakBandwidth = HuxAddPercent(f.tokenRate, f.increment);
    f.latency = send ? q.dwSendLatency : q.dwRecvLatency;
    f.delayVariation = HUX_QOS_NOT_SPECIFIED;
    // The modulo keeps the index inside the table even for a record that was never validated. The
    // service type comes from the priority's defaults, not from the record.
    f.serviceType = table[q.ucPriority % NUM_PRIORITIES].gqosServiceType | HUX_SERVICE_TYPE_FLAG;
    f.maxSduSize = HUX_QOS_NOT_SPECIFIED;
    f.minimumPolicedSize = 10;
    f.maxIncrements = send ? q.dwSendMaxBWIncrement : q.dwRecvMaxBWIncrement;
    f.dscp = send ? q.dwSendDSCP : q.dwRecvDSCP;
    f.cos8021p = send ? q.dwSend802_1p_CoS : q.dwRecv802_1p_CoS;
    f.priority = q.ucPriority;
    // The policy id is the low byte of dwReserved1, which validation limits to 0-255.
    f.policyId = static_cast<uint8_t>(q.dwReserved1 & 0xFF);
    return f;
}

uint32_t HuxSetSocketTos(int fd, uint32_t dscp) {
    // The DSCP goes in the upper six bits of the TOS byte, so 46 becomes 184. Higher bits are
    // dropped, so 0x4A is marked as 10, which gives 40.
    int tos = static_cast<int>((dscp & 0x3F) * 4);
    // A failing setsockopt returns its errno converted by HuxStatusFromErrno.
    if (setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) return HuxStatusFromErrno(errno);
    return 0;
}

void HuxInstallQosProvider(std::shared_ptr<IHuxQosProvider> provider) {
    std::lock_guard<std::mutex> l(g_providerLock);
    g_installedProvider = std::move(provider);
}

std::shared_ptr<IHuxQosProvider> HuxFindQosProvider() {
    std::shared_ptr<IHuxQosProvider> p;
    {
        std::lock_guard<std::mutex> l(g_providerLock);
        // The pointer is copied under the lock and the trace runs after the lock is released. A
        // concurrent install cannot free the provider being returned, because this copy holds its
        // own reference.
        p = g_installedProvider;
    }
    if (p) {
        HuxTrace(HUX_TRACE_INFO, "HUX : Initialized with QoS-enabled service provider");
    } else {
        HuxTrace(HUX_TRACE_INFO,
                 "HUX : No QoS-enable service providers found, will perform manual DSCP packets "
                 "marking.");
    }
    return p;
}

}  // namespace hux
