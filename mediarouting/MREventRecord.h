// The record the media-routing manager hands to its listener: a kind, a
// payload length and up to 1500 payload bytes. The record is plain bytes and
// is copied as such (the dialer core queues a byte copy), so everything it
// carries sits inside it: a label is stored as text, never as a pointer.
//
// Payloads (native byte order, in memory only):
//   1 MR_AGENT_RESERVED        port, agent, skill group, label (48-byte text)
//   2 MR_RESERVATION_FAIL      port, reason
//   3 MR_RESERVATION_TIMEOUT   port
//   4 MR_VQR_CONNECTED         session (none: -1)
//   5 MR_VQR_DISCONNECTED      session of the link that ended (none: -1)
//   6 MR_TARGET_ACQUIRED       port, task id high, task id low, label (24-byte text)
//   7 MR_TARGET_ACQUISITION_FAIL     port, reason
//   8 MR_TARGET_ACQUISITION_TIMEOUT  port
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum MREventKind : uint8_t {
    MR_AGENT_RESERVED = 1,
    MR_RESERVATION_FAIL = 2,
    MR_RESERVATION_TIMEOUT = 3,
    MR_VQR_CONNECTED = 4,
    MR_VQR_DISCONNECTED = 5,
    MR_TARGET_ACQUIRED = 6,
    MR_TARGET_ACQUISITION_FAIL = 7,
    MR_TARGET_ACQUISITION_TIMEOUT = 8,
};

// Reason the manager gives when it cannot start or keep a task ("PYX media
// routing has been disabled").
inline constexpr int32_t MR_REASON_ROUTING_DISABLED = 202;
// Reason of a reservation answered without an agent and of a target whose
// label does not fit ("No target chosen from the router").
inline constexpr int32_t MR_REASON_NO_TARGET = 207;

struct MREventRecord {
    static constexpr size_t kMaxPayload = 1500;
    // The agent's label: the longest Label a DO_THIS_WITH_TASK may carry.
    static constexpr size_t kAgentLabelSize = 48;
    // The target label: at most 23 characters and the NUL.
    static constexpr size_t kTargetLabelSize = 24;

    uint8_t kind = 0;
    uint32_t length = 0;
    uint8_t payload[kMaxPayload] = {};

    static MREventRecord AgentReserved(int32_t port, int32_t agent, int32_t skillGroup,
                                       const std::string& label);
    static MREventRecord PortReason(MREventKind kind, int32_t port,
                                    int32_t reason);                // kinds 2 and 7
    static MREventRecord PortOnly(MREventKind kind, int32_t port);  // kinds 3 and 8
    static MREventRecord Bare(MREventKind kind);                    // kinds 4 and 5
    static MREventRecord Session(MREventKind kind, int32_t session);  // kinds 4 and 5
    static MREventRecord TargetAcquired(int32_t port, int32_t taskHigh, int32_t taskLow,
                                        const std::string& label);

    // Readers; a field outside the payload's length reads as -1 (numbers) or
    // empty (label).
    int32_t Port() const { return Int(0); }
    int32_t Agent() const { return kind == MR_AGENT_RESERVED ? Int(4) : -1; }
    int32_t SkillGroup() const { return kind == MR_AGENT_RESERVED ? Int(8) : -1; }
    int32_t Reason() const {
        return kind == MR_RESERVATION_FAIL || kind == MR_TARGET_ACQUISITION_FAIL ? Int(4) : -1;
    }
    int32_t SessionNumber() const {
        return kind == MR_VQR_CONNECTED || kind == MR_VQR_DISCONNECTED ? Int(0) : -1;
    }
    int32_t TaskIdHigh() const { return kind == MR_TARGET_ACQUIRED ? Int(4) : -1; }
    int32_t TaskIdLow() const { return kind == MR_TARGET_ACQUIRED ? Int(8) : -1; }
    std::string Label() const;

    int32_t Int(size_t offset) const;
    void PutInt(size_t offset, int32_t value);
};

static_assert(sizeof(MREventRecord) == 1508, "the dialer core copies the record by its size");

// "AGENT_RESERVED" ... for log lines.
const char* MREventKindName(uint8_t kind);
