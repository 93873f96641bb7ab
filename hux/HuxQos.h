// QoS data of the transport: the caller's parameter record and its
// validation, the per-priority defaults with their store source, the flow
// records and their 68-byte wire form, and DSCP marking.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hux {

constexpr uint32_t NUM_PRIORITIES = 3;
constexpr uint8_t HUX_PRIORITY_LOW = 0;
constexpr uint8_t HUX_PRIORITY_HIGH = 1;
constexpr uint8_t HUX_PRIORITY_MEDIUM = 2;

// dwFlags bits.
constexpr uint32_t HUX_QOS_CONTINUE_ON_FAILURE = 0x1;
constexpr uint32_t HUX_QOS_ACCEPTED = 0x2;
constexpr uint32_t HUX_QOS_NO_QOS = 0x4;
constexpr uint32_t HUX_QOS_MANUAL_MARKING = 0x8;

constexpr uint32_t HUX_QOS_NOT_SPECIFIED = 0xFFFFFFFF;
constexpr uint16_t HUX_NO_HEARTBEATS = 0xFFFF;

// The 96-byte QoS parameter record of listen and connect.
struct HUX_QOS {
    uint32_t dwFlags;
    uint32_t dwSendBandwidth;  // bytes per second
    uint32_t dwSendLatency;
    uint32_t dwSendBWThreashold;
    uint32_t dwSendBWThreasholdExceedTime;
    uint32_t dwSendBWIncrement;
    uint32_t dwSendMaxBWIncrement;
    uint32_t dwSendDSCP;
    uint32_t dwSend802_1p_CoS;
    uint32_t dwRecvBandwidth;
    uint32_t dwRecvLatency;
    uint32_t dwRecvBWThreashold;
    uint32_t dwRecvBWThreasholdExceedTime;
    uint32_t dwRecvBWIncrement;
    uint32_t dwRecvMaxBWIncrement;
    uint32_t dwRecvDSCP;
    uint32_t dwRecv802_1p_CoS;
    uint32_t dwPingInterval;
    uint32_t dwPingHistorySize;
    uint16_t usHeartbeatInterval;
    uint8_t ucHeartbeatCount;
    uint8_t ucPriority;
    uint32_t dwZero;
    uint32_t dwReserved1;
    uint32_t dwReserved2;
    uint32_t dwReserved3;
};
static_assert(sizeof(HUX_QOS) == 96, "HUX_QOS is a 96-byte record");

// Per-priority defaults (HuxPriorityDefaults flags bits).
constexpr uint32_t HUX_DISABLE_RSVP_SIGNALING = 0x1;
constexpr uint32_t HUX_BYPASS_PACKET_SCHEDULER = 0x2;

struct HuxPriorityDefaults {
    uint32_t heartbeatInterval;  // ms, 0xFFFF none
    uint32_t heartbeatCount;
    uint32_t sendBandwidth;  // bytes per second
    uint32_t sendLatency;
    uint32_t sendDSCP;
    uint32_t send8021pCoS;
    uint32_t sendThreshold;
    uint32_t sendExceedTime;
    uint32_t sendIncrement;
    uint32_t sendMaxIncrements;
    uint32_t recvBandwidth;
    uint32_t recvLatency;
    uint32_t recvDSCP;
    uint32_t recv8021pCoS;
    uint32_t recvThreshold;
    uint32_t recvExceedTime;
    uint32_t recvIncrement;
    uint32_t recvMaxIncrements;
    uint32_t continueOnQosFailure;
    uint32_t pingInterval;
    uint32_t ackInterval;
    uint32_t pingHistorySize;
    uint32_t gqosServiceType;
    uint32_t flags;
};

// The built-in table, indexed by priority (0 low, 1 high, 2 medium).
void HuxLoadBuiltInPriorities(HuxPriorityDefaults table[NUM_PRIORITIES]);

// Store access used to read the table: openKey answers 0 when the key
// exists, getDword reads a DWORD value (failing for a missing value or
// another type).
struct HuxRegistryAccess {
    std::function<uint32_t(const std::string& path)> openKey;
    std::function<uint32_t(const std::string& path, const char* name, uint32_t* value)> getDword;
};

// Reads HKEY_LOCAL_MACHINE\<base>\HUX\CurrentVersion\{High,Medium,Low}Priority
// over the table. Values out of range are ignored; a missing key or value
// (but "GQOSAPIServiceType") fails. On failure the table is unchanged.
uint32_t HuxReadPriorityTable(const std::string& registryBase,
                              HuxPriorityDefaults table[NUM_PRIORITIES],
                              const HuxRegistryAccess& reg);

// Validates a caller's record (null is valid): 0 or 10022 (WSAEINVAL), with
// the trace naming the first failing field.
uint32_t HuxValidateQos(const HUX_QOS* qos);

// The record a connection keeps.
void HuxNormalizeQos(const HUX_QOS* in, const HuxPriorityDefaults table[NUM_PRIORITIES],
                     HUX_QOS* out);

// The per-direction flow record (68 bytes on the wire, little-endian).
struct HuxFlowSpec {
    uint32_t flags = 0;
    uint32_t tokenRate = 0;
    uint32_t tokenBucketSize = 0;
    uint32_t peakBandwidth = 0;
    uint32_t latency = 0;
    uint32_t delayVariation = 0;
    uint32_t serviceType = 0;
    uint32_t maxSduSize = 0;
    uint32_t minimumPolicedSize = 0;
    uint32_t exceededThreshold = 0;
    uint32_t exceededTime = 0;
    uint32_t increment = 0;
    uint32_t maxIncrements = 0;
    uint32_t dscp = 0;
    uint32_t cos8021p = 0;
    uint8_t priority = 0;
    uint8_t policyId = 0;

    static constexpr size_t kWireSize = 68;
    void Encode(uint8_t out[kWireSize]) const;
    static HuxFlowSpec Decode(const uint8_t in[kWireSize]);
    bool operator==(const HuxFlowSpec&) const = default;
};

constexpr uint32_t HUX_SERVICE_TYPE_FLAG = 0x40000000;

// rate + rate * percent / 100 without 32-bit overflow, kept below "not
// specified" (0xFFFFFFFF).
uint32_t HuxAddPercent(uint32_t rate, uint32_t percent);

// Builds the send (send = true) or receive flow record of a normalised record.
HuxFlowSpec HuxBuildFlowSpec(const HUX_QOS& qos, bool send,
                             const HuxPriorityDefaults table[NUM_PRIORITIES]);

// Sets the socket's IP type of service to (dscp & 0x3F) * 4; 0 or the error.
uint32_t HuxSetSocketTos(int fd, uint32_t dscp);

// QoS-capable providers. On Linux none is found and links are marked by
// hand; a provider can be installed (tests use a fake).
struct HuxQosRequest {
    HuxFlowSpec send;
    HuxFlowSpec recv;
    bool shapeDiscardMode = false;  // the shape/discard-mode object is attached
};

class IHuxQosProvider {
public:
    virtual ~IHuxQosProvider() = default;
    // Reservation (SIO_SET_QOS) and status query (SIO_GET_QOS); 0 or an error.
    virtual uint32_t SetQos(int fd, const HuxQosRequest& request) = 0;
    virtual uint32_t GetQos(int fd, uint8_t* buffer, uint32_t size, uint32_t* bytes) = 0;
};

// The provider the next initialisation finds (null: none).
void HuxInstallQosProvider(std::shared_ptr<IHuxQosProvider> provider);
// Finds the provider, with the initialisation traces.
std::shared_ptr<IHuxQosProvider> HuxFindQosProvider();

}  // namespace hux
