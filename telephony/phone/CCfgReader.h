// The station configuration reader: a read-only TFTP client (octet mode)
// that fetches a station's device configuration file from the call-control
// server, and a tag scanner that lists the call-control servers in it by
// priority. One reader lives for one station client's set-up.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// ---- TFTP packets ----

enum class TftpOpcode : uint16_t { Rrq = 1, Wrq = 2, Data = 3, Ack = 4, Error = 5 };

inline constexpr size_t kTftpBlockSize = 512;
inline constexpr size_t kTftpHeaderSize = 4;
inline constexpr size_t kTftpPacketBufferSize = 1024;

// One received datagram, checked before any field is read.
struct TftpPacket {
    enum class Kind { Empty, Malformed, Data, Error, Other };
    Kind kind = Kind::Malformed;
    uint16_t opcode = 0;
    uint16_t block = 0;        // data: block number
    uint16_t errorCode = 0;    // error: the server's code
    std::string_view payload;  // data: the bytes after the header
    std::string errorText;     // error: the text up to its zero byte
};
TftpPacket DecodeTftpPacket(const uint8_t* data, size_t size);

// Opcode 1, name, 0, "octet", 0; false when it does not fit the buffer.
bool EncodeTftpReadRequest(const std::string& fileName, std::vector<uint8_t>& out);
std::vector<uint8_t> EncodeTftpAck(uint16_t block);
std::vector<uint8_t> EncodeTftpError(uint16_t code, const char* text);

// ---- The server list ----

inline constexpr size_t kMaxCorvaneServers = 10;

struct CorvaneServer {
    uint32_t address = 0;  // IPv4, network byte order
    uint16_t port = 0;     // TCP port for stations
    int priority = 0;
};

// A host name to its IPv4 address (network order); false with the error.
using CfgHostResolver = std::function<bool(const char* host, uint32_t& address, uint32_t& error)>;
bool ResolveCfgHost(const char* host, uint32_t& address, uint32_t& error);

// Scans configuration text for the servers of its group, lowest priority
// first (compared on the low 16 bits; equal ones keep their order).
std::vector<CorvaneServer> ParseCorvaneServers(std::string_view content,
                                               const CfgHostResolver& resolve = ResolveCfgHost);

// ---- The reader ----

struct CfgReaderSettings {
    int attempts = 50;
    int retryDelayMs = 500;
    int receiveTimeoutMs = 4000;
    // Station files are a few kilobytes; anything far larger is not one.
    size_t maxFileBytes = 1024 * 1024;
};

class CCfgReader {
public:
    CCfgReader(const char* serverAddress, uint16_t tftpPort,
               const CfgReaderSettings& settings = CfgReaderSettings{});
    ~CCfgReader();
    CCfgReader(const CCfgReader&) = delete;
    CCfgReader& operator=(const CCfgReader&) = delete;

    // Retries the fetch up to the configured number of attempts.
    bool GetFile(const char* fileName);
    // The servers of the last fetched file, sorted.
    std::vector<CorvaneServer> ParseCorvaneInfo(const CfgHostResolver& resolve = ResolveCfgHost);

    const std::string& Content() const { return m_content; }
    size_t BytesReceived() const { return m_bytes; }

private:
    bool FetchOnce(const char* fileName);
    bool OpenComms();
    void CloseComms();
    bool SendTo(const std::vector<uint8_t>& packet, const sockaddr_in& to);
    bool ReceiveFile();

    int m_socket = -1;
    sockaddr_in m_server{};  // port becomes the transfer port after block 1
    std::string m_serverText;
    bool m_serverValid = false;
    uint16_t m_tftpPort;
    size_t m_bytes = 0;
    uint16_t m_expectedBlock = 1;
    std::string m_content;
    CfgReaderSettings m_settings;
};
