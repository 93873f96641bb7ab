// The port map as the campaign manager sends it: message 220 in pieces,
// each appended until a piece with a count of 0 ends the map. At most 4000
// ports; a piece that would go beyond is dropped whole. Once complete the
// map is taken once and later pieces are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class CPortMapCollector {
public:
    static constexpr int32_t kMessageType = 220;
    static constexpr int32_t kMaxPorts = 4000;
    static constexpr size_t kHeader = 12;     // type, count, a word not used
    static constexpr size_t kEntrySize = 20;  // dialer ID, port number, station[12]
    static constexpr size_t kMapSize = kHeader + kMaxPorts * kEntrySize;  // 80012

    enum class Result {
        Ignored,     // the map was already complete
        Appended,    // a piece was added
        Dropped,     // the piece would pass the limit
        Malformed,   // the count does not fit the message
        Incomplete,  // an end with nothing collected: still waiting
        Complete,    // the end of a map with ports
    };

    struct Entry {
        int32_t dialerId = 0;
        int32_t port = 0;
        std::string station;  // at most 11 characters
    };

    CPortMapCollector() : m_map(kMapSize, 0) {}

    // One 220 message (payload from its type word on).
    Result OnMessage(const uint8_t* payload, size_t length);

    bool IsComplete() const { return m_complete; }
    int32_t Count() const { return m_count; }
    // The dialer ID of the first entry.
    int32_t DialerID() const;
    Entry EntryAt(int32_t index) const;
    // "%d;" for each port number.
    std::string PortNumberList() const;
    // The collected map: {220, count, 0, entries...}, kMapSize bytes.
    const uint8_t* Map() const { return m_map.data(); }

private:
    std::vector<uint8_t> m_map;
    int32_t m_count = 0;
    bool m_complete = false;
};
