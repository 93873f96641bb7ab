/*
 * Collects the campaign manager's port map from its pieces into one fixed buffer laid out as a
 * whole message, so the servers and the port manager can take it as a single block. OnMessage
 * appends each piece's entries after the header. An empty piece writes the header's type and total
 * count and completes the map, and the accessors read entries straight from the buffer.
 */
#include "dialer/config/CPortMapCollector.h"

#include <cstring>

#include "dialer/model/CustomerRecordLayouts.h"
#include "logging/OVL.h"

using namespace recbytes;
namespace pme = cmoff::CMPortMapEntry;
static_assert(CPortMapCollector::kEntrySize == pme::kSize);

namespace {

constexpr uint32_t kTraceBit08 = 0x08;
constexpr uint32_t kTraceBit10 = 0x10;

bool TraceBit(uint32_t bit) {
    return (OVLGetTraceMask() & bit) != 0;
}

}  // namespace

CPortMapCollector::Result CPortMapCollector::OnMessage(const uint8_t* payload, size_t length) {
    if (m_complete) return Result::Ignored;
    // The count is read only when the 12-byte header is present. Otherwise the count is -1, which
    // fails the check before length - kHeader could underflow. Example: a length of 52 leaves room
    // for 2 entries of 20 bytes, so a count of 3 is malformed.
    const int32_t count = length >= kHeader ? GetI32(payload, 4) : -1;
    if (count < 0 || static_cast<uint64_t>(count) * kEntrySize > length - kHeader) {
        OVLTraceMessage(
            "(CML)\tProcessPortMap(): Port map message dropped, count: [%d], length: [%u].", count,
            static_cast<unsigned>(length));
        return Result::Malformed;
    }
    if (count != 0) {
        if (TraceBit(kTraceBit08))
            OVLTraceMessage("(CML)\tReceived port map with [%d] ports.", count);
        if (m_count + count > kMaxPorts) {
            if (TraceBit(kTraceBit08))
                OVLTraceMessage("(CML)\tERROR: Total port map exceeds: [%d], limit: [%d].",
                                m_count + count, kMaxPorts);
            return Result::Dropped;
        }
        // New entries follow those already collected; for example, after a piece of 5 ports, the
        // next piece starts at byte 12 + 5 × 20 = 112.
        std::memcpy(&m_map[kHeader + static_cast<size_t>(m_count) * kEntrySize], payload + kHeader,
                    static_cast<size_t>(count) * kEntrySize);
        // Every station ends inside its field, whatever the peer sent.
        for (int32_t i = m_count; i < m_count + count; ++i)
            TerminateText(m_map.data(),
                          kHeader + static_cast<size_t>(i) * kEntrySize + pme::Station,
                          pme::StationWidth);
        m_count += count;
        return Result::Appended;
    }

    if (TraceBit(kTraceBit10)) OVLTraceMessage("(CML)\tReceived port map with ZERO ports.");
    PutI32(m_map.data(), 0, kMessageType);
    PutI32(m_map.data(), 4, m_count);
    // An end with nothing collected leaves the collector open for a later map.
    if (m_count == 0) {
        if (TraceBit(kTraceBit08)) OVLTraceMessage("(CML)\tReceived port map with ZERO ports.");
        return Result::Incomplete;
    }
    m_complete = true;
    if (TraceBit(kTraceBit08))
        OVLTraceMessage(
            "(CML)\tReceived portmap configuration; dialer ID: [%d], number of ports [%d].",
            DialerID(), m_count);
    if (TraceBit(kTraceBit10))
        OVLTraceMessage("(CML)\tConfigured port numbers: [%s].", PortNumberList().c_str());
    return Result::Complete;
}

int32_t CPortMapCollector::DialerID() const {
    // The first entry's dialer ID stands for the whole map; an empty map gives 0.
    return m_count > 0 ? GetI32(m_map.data(), kHeader + pme::DialerID) : 0;
}

CPortMapCollector::Entry CPortMapCollector::EntryAt(int32_t index) const {
    Entry e;
    // An index out of range gives a default Entry.
    if (index < 0 || index >= m_count) return e;
    const size_t off = kHeader + static_cast<size_t>(index) * kEntrySize;
    e.dialerId = GetI32(m_map.data(), off + pme::DialerID);
    e.port = GetI32(m_map.data(), off + pme::PortNumber);
    e.station = std::string(GetText(m_map.data(), off + pme::Station, pme::StationWidth));
    return e;
}

// Example: ports 7 and 9 give "7;9;", keeping the trailing separator; an empty map gives an empty
// string.
std::string CPortMapCollector::PortNumberList() const {
    std::string list;
    for (int32_t i = 0; i < m_count; ++i) {
        list += std::to_string(EntryAt(i).port);
        list += ';';
    }
    return list;
}
