/*
 * Fetches a station configuration file over TFTP in octet mode and scans it for call-control
 * servers. CCfgReader::GetFile retries FetchOnce, which opens a UDP socket, sends one read request
 * built by EncodeTftpReadRequest and hands control to ReceiveFile. ReceiveFile decodes each
 * datagram with DecodeTftpPacket, acknowledges blocks in order and appends them to m_content, with
 * m_bytes counting them. ParseCorvaneInfo then runs ParseCorvaneServers over the first m_bytes of
 * that text. The socket, the expected block number and the server's port are state shared across
 * these calls, and each fetch resets them.
 */
#include "telephony/phone/CCfgReader.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "hux/Hux.h"
#include "logging/OVL.h"
#include "platform/LastError.h"

namespace {

// Writes v as two bytes, high byte first, which is the order TFTP fields use.
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

// Reads two bytes high byte first; the bytes 0x00 0x03, for example, give 3. The caller must have
// checked that two bytes are there.
uint16_t GetU16(const uint8_t* p) {
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Used only for trace text. If inet_ntop fails, the zeroed buffer gives an empty string.
std::string DottedText(const sockaddr_in& a) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

// Decimal as the file writes it; false for no digits or a value beyond max.
bool ParseDecimal(std::string_view text, long max, long& out) {
    // Leading spaces and tabs are skipped, then one optional sign is read; any text after the
    // digits is ignored, so "  443x" yields 443.
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        // Checking after every digit stops the loop as soon as the value passes max, so a long run
        // of digits cannot overflow v.
        if (v > max) return false;
    }
    // A minus sign is kept: "-5" yields -5, and each caller decides whether a negative value is
    // allowed.
    out = negative ? -v : v;
    return true;
}

// The text between open and close inside member; false when either is missing.
bool TagText(std::string_view member, std::string_view open, std::string_view close,
             std::string_view& out) {
    size_t s = member.find(open);
    if (s == std::string_view::npos) return false;
    s += open.size();
    // The close tag is searched only after the open tag, so the first close tag that follows ends
    // the text.
    size_t e = member.find(close, s);
    if (e == std::string_view::npos) return false;
    out = member.substr(s, e - s);
    return true;
}

}  // namespace

// ---- packets ----

TftpPacket DecodeTftpPacket(const uint8_t* data, size_t size) {
    TftpPacket p;
    // A zero-length datagram gets its own kind so ReceiveFile can end the transfer on it instead
    // of dropping it as malformed.
    if (size == 0) {
        p.kind = TftpPacket::Kind::Empty;
        return p;
    }
    if (size < 2) return p;  // Malformed
    p.opcode = GetU16(data);
    switch (static_cast<TftpOpcode>(p.opcode)) {
        case TftpOpcode::Data:
            // A data packet needs the 4-byte header and at most one 512-byte block, so only sizes
            // 4 to 516 are accepted; a 4-byte packet is a valid empty last block.
            if (size < kTftpHeaderSize || size > kTftpHeaderSize + kTftpBlockSize) return p;
            p.kind = TftpPacket::Kind::Data;
            p.block = GetU16(data + 2);
            // The payload views the caller's buffer, so it is valid only while that buffer is
            // unchanged.
            p.payload = std::string_view(reinterpret_cast<const char*>(data) + kTftpHeaderSize,
                                         size - kTftpHeaderSize);
            return p;
        case TftpOpcode::Error: {
            if (size < kTftpHeaderSize) return p;
            p.kind = TftpPacket::Kind::Error;
            p.errorCode = GetU16(data + 2);
            const char* text = reinterpret_cast<const char*>(data) + kTftpHeaderSize;
            size_t n = size - kTftpHeaderSize;
            // A text without its zero byte ends with the datagram.
            p.errorText.assign(text, std::find(text, text + n, '\0'));
            return p;
        }
        // Any other opcode, ACK and the request opcodes among them, is passed back as Other
        // without reading more bytes.
        default:
            p.kind = TftpPacket::Kind::Other;
            return p;
    }
}

bool EncodeTftpReadRequest(const std::string& fileName, std::vector<uint8_t>& out) {
    static constexpr char kMode[] = "octet";
    out.clear();
    // An embedded zero byte would end the name early in the packet, so such names are refused, as
    // are empty ones.
    if (fileName.empty() || fileName.find('\0') != std::string::npos) return false;
    // sizeof kMode is 6, its zero byte included. A 1015-character name gives 2+1015+1+6 = 1024 and
    // fits; a 1016-character name gives 1025 and is refused.
    if (2 + fileName.size() + 1 + sizeof kMode > kTftpPacketBufferSize) return false;
    PutU16(out, static_cast<uint16_t>(TftpOpcode::Rrq));
    out.insert(out.end(), fileName.begin(), fileName.end());
    out.push_back(0);
    out.insert(out.end(), kMode, kMode + sizeof kMode);  // with its zero byte
    return true;
}

std::vector<uint8_t> EncodeTftpAck(uint16_t block) {
    std::vector<uint8_t> out;
    PutU16(out, static_cast<uint16_t>(TftpOpcode::Ack));
    PutU16(out, block);
    return out;
}

std::vector<uint8_t> EncodeTftpError(uint16_t code, const char* text) {
    std::vector<uint8_t> out;
    PutU16(out, static_cast<uint16_t>(TftpOpcode::Error));
    PutU16(out, code);
    // The length plus one copies the text's zero byte, which ends the message field. text must not
    // be null.
    out.insert(out.end(), text, text + std::char_traits<char>::length(text) + 1);
    return out;
}

// ---- server list ----

bool ResolveCfgHost(const char* host, uint32_t& address, uint32_t& error) {
    HUX_HOST_ADDRESS addr;
    int rc = HUXGetHostByName(host, &addr, AF_INET);
    // On a nonzero return code that code is the error; when the call succeeds but gives no IPv4
    // address, the platform's last error is reported instead.
    if (rc != 0 || addr.family != AF_INET) {
        error = rc != 0 ? static_cast<uint32_t>(rc) : PlatformGetLastError();
        return false;
    }
    // The four address bytes are copied as given, so address keeps the byte order the lookup
    // returned.
    std::memcpy(&address, addr.address, 4);
    return true;
}

std::vector<CorvaneServer> ParseCorvaneServers(std::string_view content,
                                               const CfgHostResolver& resolve) {
    static constexpr std::string_view kGroup = "<corvaneGroup>";
    static constexpr std::string_view kMember = "<member ";
    static constexpr std::string_view kMemberEnd = "</member>";
    std::vector<CorvaneServer> list;
    size_t pos = content.find(kGroup);
    // Without the group tag the list is empty. The tag is searched only once, and members are then
    // looked for anywhere after it.
    if (pos == std::string_view::npos) return list;
    // At most kMaxCorvaneServers entries are read; any member after the tenth is ignored.
    while (list.size() < kMaxCorvaneServers) {
        size_t start = content.find(kMember, pos);
        if (start == std::string_view::npos) break;
        size_t end = content.find(kMemberEnd, start);
        if (end == std::string_view::npos) break;
        // The view runs from "<member " up to the closing tag, less that tag's last character.
        std::string_view member = content.substr(start, end + kMemberEnd.size() - 1 - start);

        std::string_view priorityText, portText, hostText;
        size_t p = member.find("priority=");
        // Each search runs only when the one before it found something, so a missing attribute or
        // quote makes q2 npos.
        size_t q1 = p == std::string_view::npos ? p : member.find('"', p);
        size_t q2 = q1 == std::string_view::npos ? q1 : member.find('"', q1 + 1);
        // Any malformed member ends the scan, and the servers already read are still returned.
        if (q2 == std::string_view::npos) break;
        priorityText = member.substr(q1 + 1, q2 - q1 - 1);
        if (!TagText(member, "<ethernetPhonePort>", "</ethernetPhonePort>", portText)) break;
        if (!TagText(member, "<processNodeName>", "</processNodeName>", hostText)) break;

        CorvaneServer s;
        long priority = 0, port = 0;
        // The port must lie in 0 to 65535; the priority may be negative, down to -2147483647.
        if (!ParseDecimal(priorityText, 0x7FFFFFFFL, priority) ||
            !ParseDecimal(portText, 0xFFFF, port) || port < 0) {
            // A value that cannot be one is not taken as 0 or cut to fit.
            OVLTraceMessage("(CfgReader)\tParseCorvaneInfo(): Invalid priority [%s] or port [%s].",
                            std::string(priorityText).c_str(), std::string(portText).c_str());
            break;
        }
        s.priority = static_cast<int>(priority);
        s.port = static_cast<uint16_t>(port);
        std::string host(hostText);
        in_addr a{};
        uint32_t error = 0;
        // A dotted IPv4 literal is taken as it is, and the resolver is called only for other text.
        if (::inet_pton(AF_INET, host.c_str(), &a) == 1) {
            s.address = a.s_addr;
        } else if (!resolve(host.c_str(), s.address, error)) {
            OVLErrorMessageStatus(
                error,
                "(CfgReader)\tParseCorvaneInfo(): Invalid VRQS hostname/address from TFTP server: "
                "[%s].",
                host.c_str());
            // A host that does not resolve is still listed, with 0xFFFFFFFF as its address.
            s.address = 0xFFFFFFFFu;
        }
        list.push_back(s);
        pos = end + kMemberEnd.size();
    }
    // stable_sort keeps file order for equal keys. The cast compares the low 16 bits as unsigned,
    // so priority -1 becomes 65535 and sorts after priority 2.
    std::stable_sort(list.begin(), list.end(), [](const CorvaneServer& a, const CorvaneServer& b) {
        return static_cast<uint16_t>(a.priority) < static_cast<uint16_t>(b.priority);
    });
    return list;
}

// ---- reader ----

CCfgReader::CCfgReader(const char* serverAddress, uint16_t tftpPort,
                       const CfgReaderSettings& settings)
    : m_serverText(serverAddress ? serverAddress : ""), m_tftpPort(tftpPort), m_settings(settings) {
    m_server.sin_family = AF_INET;
    m_server.sin_port = htons(tftpPort);
    // With a null or unparsable address m_serverValid stays false, and every FetchOnce then
    // returns false without opening a socket.
    m_serverValid = ::inet_pton(AF_INET, m_serverText.c_str(), &m_server.sin_addr) == 1;
}

CCfgReader::~CCfgReader() {
    CloseComms();
}

bool CCfgReader::GetFile(const char* fileName) {
    // Zero or negative attempt counts still give one attempt.
    const int attempts = std::max(1, m_settings.attempts);
    for (int i = 1; i <= attempts; ++i) {
        if (FetchOnce(fileName)) return true;
        // The delay follows every failed attempt, the last one too, so with the defaults a reader
        // that never succeeds spends at least 50 × 500 ms sleeping.
        std::this_thread::sleep_for(std::chrono::milliseconds(m_settings.retryDelayMs));
        OVLTraceMessage(
            "(CfgReader)\tUnable to get XML config file: [%s] from corvane; [%d] of [%d] attempts.",
            fileName ? fileName : "", i, attempts);
    }
    return false;
}

std::vector<CorvaneServer> CCfgReader::ParseCorvaneInfo(const CfgHostResolver& resolve) {
    // m_bytes bounds the scan; after a failed fetch both it and m_content are empty, so the list
    // is empty.
    return ParseCorvaneServers(std::string_view(m_content).substr(0, m_bytes), resolve);
}

bool CCfgReader::FetchOnce(const char* fileName) {
    // A null or empty name fails at once, and counts as one attempt in GetFile.
    if (!fileName || !*fileName) return false;
    OVLTraceMessage("(CfgReader)\tGetting configuration file: [%s] from TFTP server: [%s].",
                    fileName, m_serverText.c_str());
    if (!m_serverValid) {
        OVLTraceMessage("(CfgReader)\tInvalid TFTP server address: [%s].", m_serverText.c_str());
        return false;
    }
    m_content.clear();
    if (!OpenComms()) {
        OVLTraceMessage("(CfgReader)\tFailed to open communications.");
        return false;
    }
    // ReceiveFile replaces the port with the server's transfer port, so each fetch must send its
    // request to the configured port again.
    m_server.sin_port = htons(m_tftpPort);
    std::vector<uint8_t> request;
    bool ok = false;
    if (!EncodeTftpReadRequest(fileName, request) || !SendTo(request, m_server)) {
        OVLTraceMessage("(CfgReader)\tFailed to send a TFTP GET file request to the TFTP server.");
    } else {
        ok = ReceiveFile();
    }
    // The socket is closed after every attempt, whatever the result.
    CloseComms();
    if (!ok) {
        m_content.clear();
        // A failed attempt frees the partial file as well as emptying it.
        m_content.shrink_to_fit();
        m_bytes = 0;
    }
    return ok;
}

bool CCfgReader::OpenComms() {
    // Any earlier socket is closed first, so only one is ever open.
    CloseComms();
    m_socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0) {
        OVLTraceMessage("(CfgReader)\tFailed to create SOCKET; error: [%d].", errno);
        return false;
    }
    m_bytes = 0;
    // Counting restarts so each transfer begins at block 1 with the port not yet fixed.
    m_expectedBlock = 1;
    return true;
}

void CCfgReader::CloseComms() {
    if (m_socket >= 0) ::close(m_socket);
    m_socket = -1;
}

bool CCfgReader::SendTo(const std::vector<uint8_t>& packet, const sockaddr_in& to) {
    return ::sendto(m_socket, packet.data(), packet.size(), 0,
                    reinterpret_cast<const sockaddr*>(&to),
                    sizeof to) == static_cast<ssize_t>(packet.size());
}

bool CCfgReader::ReceiveFile() {
    using Clock = std::chrono::steady_clock;
    // The buffer holds 1024 bytes, more than the 516 of a full data packet.
    uint8_t buf[kTftpPacketBufferSize];
    // The time-out runs from the last packet that counted, so dropped
    // packets from elsewhere cannot keep the fetch alive.
    auto deadline = Clock::now() + std::chrono::milliseconds(m_settings.receiveTimeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd{m_socket, POLLIN, 0};
        // When no time is left, poll is skipped and ready is 0, which is treated as a time-out.
        int ready = left.count() > 0 ? ::poll(&pfd, 1, static_cast<int>(left.count())) : 0;
        // A signal during poll only restarts the wait; the deadline stays the same.
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            OVLTraceMessage("(CfgReader)\tTFTP receive timed out or failed; error: [%d].",
                            ready < 0 ? errno : ETIMEDOUT);
            return false;
        }
        sockaddr_in from{};
        socklen_t fromLen = sizeof from;
        // With MSG_TRUNC, recvfrom returns the datagram's full length even when it is cut to the
        // buffer, which the size check below relies on.
        ssize_t n = ::recvfrom(m_socket, buf, sizeof buf, MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) {
            OVLTraceMessage("(CfgReader)\tTFTP receive failed; error: [%d].", errno);
            return false;
        }
        // Only the server's address counts, and after block 1 only its transfer port.
        bool fromServer = fromLen >= sizeof from && from.sin_family == AF_INET &&
                          from.sin_addr.s_addr == m_server.sin_addr.s_addr &&
                          (m_expectedBlock == 1 || from.sin_port == m_server.sin_port);
        // Dropped packets do not move the deadline.
        if (!fromServer) {
            OVLTraceMessage("(CfgReader)\tDropped TFTP packet from unexpected source: [%s:%u].",
                            DottedText(from).c_str(), ntohs(from.sin_port));
            continue;
        }
        // A datagram beyond the buffer was cut short by the kernel: not a TFTP packet.
        TftpPacket p = static_cast<size_t>(n) > sizeof buf
                           ? TftpPacket{}
                           : DecodeTftpPacket(buf, static_cast<size_t>(n));
        // An empty datagram, an error packet or any unexpected opcode ends the transfer; only a
        // malformed packet is dropped so that the wait goes on.
        switch (p.kind) {
            case TftpPacket::Kind::Empty:
                OVLTraceMessage("(CfgReader)\tEmpty TFTP datagram from the server.");
                return false;
            case TftpPacket::Kind::Malformed:
                OVLTraceMessage(
                    "(CfgReader)\tMalformed TFTP packet of [%zd] bytes, opcode [%u]; dropped.", n,
                    static_cast<unsigned>(p.opcode));
                continue;
            case TftpPacket::Kind::Error:
                OVLTraceMessage("Received TFTP error: [%s].", p.errorText.c_str());
                return false;
            case TftpPacket::Kind::Other:
                OVLTraceMessage("(CfgReader)\tUnhandled TFTP opcode: [%d].", p.opcode);
                return false;
            case TftpPacket::Kind::Data:
                break;
        }
        // A 1300-byte file arrives as blocks 1, 2 and 3 of 512, 512 and 276 bytes; block 3 is
        // short and ends the transfer. A file of exactly 1024 bytes needs a fourth, empty block.
        if (p.block == m_expectedBlock) {
            if (m_bytes + p.payload.size() > m_settings.maxFileBytes) {
                OVLTraceMessage(
                    "(CfgReader)\tConfiguration file exceeds [%zu] bytes; transfer abandoned.",
                    m_settings.maxFileBytes);
                // On block 1 the transfer port is not yet fixed, so it is taken from this packet
                // so that the error reaches the sender.
                if (m_expectedBlock == 1) m_server.sin_port = from.sin_port;
                SendTo(EncodeTftpError(3, "File too large"), m_server);
                return false;
            }
            // The first data packet fixes the port for the rest of the transfer; after that,
            // packets from any other port are dropped above.
            if (m_expectedBlock == 1) m_server.sin_port = from.sin_port;
            ++m_expectedBlock;
            SendTo(EncodeTftpAck(p.block), m_server);
            m_content.append(p.payload);
            m_bytes += p.payload.size();
            deadline = Clock::now() + std::chrono::milliseconds(m_settings.receiveTimeoutMs);
            // A block shorter than 512 bytes, an empty one too, is the last block.
            if (p.payload.size() < kTftpBlockSize) return true;
        } else if (m_expectedBlock > 1 && p.block == static_cast<uint16_t>(m_expectedBlock - 1)) {
            SendTo(EncodeTftpAck(p.block), m_server);  // our ack was lost
        }
    }
}
