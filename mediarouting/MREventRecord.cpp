/*
 * Builds and reads the listener's event records: each factory fills kind, length and payload
 * through PutInt and PutText, and the readers accept only what the record's length covers. Numbers
 * are copied as native-order bytes with memcpy, so no payload offset needs alignment. Labels are
 * stored as fixed-size NUL-terminated text inside the record.
 */
#include "mediarouting/MREventRecord.h"

#include <algorithm>
#include <cstring>

namespace {

void PutText(uint8_t* p, size_t size, const std::string& text) {
    // At most size - 1 characters are copied and the rest of the slot is zeroed, so the text
    // always ends in a NUL; a 30-character label put into the 24-byte target slot keeps its first
    // 23 characters.
    const size_t n = std::min(text.size(), size - 1);
    std::memcpy(p, text.data(), n);
    std::memset(p + n, 0, size - n);
}

}  // namespace

int32_t MREventRecord::Int(size_t offset) const {
    // Bounded by the record's own length as well as by the array: a PortOnly record has length 4,
    // so Int(4) on it gives -1 instead of leftover bytes.
    if (offset + 4 > length || offset + 4 > kMaxPayload) return -1;
    int32_t v;
    std::memcpy(&v, payload + offset, 4);
    return v;
}

void MREventRecord::PutInt(size_t offset, int32_t value) {
    std::memcpy(payload + offset, &value, 4);
}

MREventRecord MREventRecord::AgentReserved(int32_t port, int32_t agent, int32_t skillGroup,
                                           const std::string& label) {
    MREventRecord r;
    r.kind = MR_AGENT_RESERVED;
    r.length = 12 + kAgentLabelSize;
    r.PutInt(0, port);
    r.PutInt(4, agent);
    r.PutInt(8, skillGroup);
    PutText(r.payload + 12, kAgentLabelSize, label);
    return r;
}

MREventRecord MREventRecord::PortReason(MREventKind kind, int32_t port, int32_t reason) {
    MREventRecord r;
    r.kind = kind;
    r.length = 8;
    r.PutInt(0, port);
    r.PutInt(4, reason);
    return r;
}

MREventRecord MREventRecord::PortOnly(MREventKind kind, int32_t port) {
    MREventRecord r;
    r.kind = kind;
    r.length = 4;
    r.PutInt(0, port);
    return r;
}

MREventRecord MREventRecord::Bare(MREventKind kind) {
    MREventRecord r;
    r.kind = kind;
    r.length = 0;
    return r;
}

// A session record shares the port-only layout, with the session number at offset 0 and length 4,
// where SessionNumber reads it.
MREventRecord MREventRecord::Session(MREventKind kind, int32_t session) {
    return PortOnly(kind, session);
}

MREventRecord MREventRecord::TargetAcquired(int32_t port, int32_t taskHigh, int32_t taskLow,
                                            const std::string& label) {
    MREventRecord r;
    r.kind = MR_TARGET_ACQUIRED;
    r.length = 12 + kTargetLabelSize;
    r.PutInt(0, port);
    r.PutInt(4, taskHigh);
    r.PutInt(8, taskLow);
    PutText(r.payload + 12, kTargetLabelSize, label);
    return r;
}

std::string MREventRecord::Label() const {
    size_t size = 0;
    if (kind == MR_AGENT_RESERVED) size = kAgentLabelSize;
    if (kind == MR_TARGET_ACQUIRED) size = kTargetLabelSize;
    // A kind without a label, or a length too short to hold the slot, yields an empty string;
    // strnlen keeps the read inside the slot.
    if (size == 0 || 12 + size > length) return std::string();
    const char* p = reinterpret_cast<const char*>(payload + 12);
    return std::string(p, strnlen(p, size));
}

const char* MREventKindName(uint8_t kind) {
    switch (kind) {
        case MR_AGENT_RESERVED:
            return "AGENT_RESERVED";
        case MR_RESERVATION_FAIL:
            return "RESERVATION_FAIL";
        case MR_RESERVATION_TIMEOUT:
            return "RESERVATION_TIMEOUT";
        case MR_VQR_CONNECTED:
            return "VQR_CONNECTED";
        case MR_VQR_DISCONNECTED:
            return "VQR_DISCONNECTED";
        case MR_TARGET_ACQUIRED:
            return "TARGET_ACQUIRED";
        case MR_TARGET_ACQUISITION_FAIL:
            return "TARGET_ACQUISITION_FAIL";
        case MR_TARGET_ACQUISITION_TIMEOUT:
            return "TARGET_ACQUISITION_TIMEOUT";
        default:
            return "UNKNOWN";
    }
}
