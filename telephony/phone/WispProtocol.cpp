/*
 * Encodes the bodies the station client sends and decodes the fields it reads, all at fixed
 * little-endian offsets. The message tables come from X-macro .def files, so one list yields both
 * the header's wisp_send and wisp_read id constants and the id, name and length rows here.
 * Outgoing bodies are byte vectors that begin with the message id and are wrapped for sending by
 * EncodeWispFrame. Incoming frames come from ParseWispFrame or the frame assembler and go to
 * DecodeWispMessage, which checks the body against the read table's shortest length before
 * touching any offset.
 */
#include "telephony/phone/WispProtocol.h"

#include <algorithm>
#include <cstring>

namespace {

// Each X row becomes {id, stringified name, length}; the length here is the body length of a
// message the client sends.
constexpr WispMessageInfo kSendTable[] = {
#define X(id, name, len) {id, #name, len},
#include "telephony/phone/WispSendMessages.def"
#undef X
};

// The same row shape, but the length is the shortest body DecodeWispMessage accepts for that id.
constexpr WispMessageInfo kReadTable[] = {
#define X(id, name, len) {id, #name, len},
#include "telephony/phone/WispReadMessages.def"
#undef X
};

struct ValueName {
    uint32_t value;
    const char* name;
};

// Tone names are made by stringifying the .def identifier.
constexpr ValueName kTones[] = {
#define X(value, name) {value, #name},
#include "telephony/phone/WispTones.def"
#undef X
};

// Unlike the tone rows, these rows supply their name text as an expression, so it is used as given
// rather than stringified.
constexpr ValueName kCallStates[] = {
#define X(value, name) {value, name},
#include "telephony/phone/WispCallStates.def"
#undef X
};

constexpr uint32_t kInsideDialTone = 33;
constexpr uint32_t kOutsideDialTone = 34;
// Some servers send these for the inside and outside dial tones.
constexpr uint32_t kInsideDialToneAlt = 65;
constexpr uint32_t kOutsideDialToneAlt = 66;

constexpr uint32_t kCapabilityEntries = 18;
constexpr uint32_t kCapabilityWord2 = 100;
constexpr uint32_t kCapabilityCodes[] = {4, 12, 11, 15, 16};

constexpr size_t kButtonTemplateEnd = 100;
constexpr size_t kServerResSize = 284;

// Linear scan in which the first row with a matching id wins. An id absent from the table gives
// null, which DecodeWispMessage turns into Unknown.
const WispMessageInfo* Find(std::span<const WispMessageInfo> table, uint32_t id) {
    for (const auto& m : table)
        if (m.id == id) return &m;
    return nullptr;
}

// Shared by WispToneName and WispCallStateName. The fixed fallback text lets callers log any value
// without a null check.
const char* NameOf(std::span<const ValueName> table, uint32_t value) {
    for (const auto& v : table)
        if (v.value == value) return v.name;
    return "undefined";
}

// Same little-endian decode the assembler uses, so fields read the same on any host.
uint32_t GetU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Appends the low byte first, matching GetU32. For example, 0x01020304 is written as 04 03 02 01.
void PutU32(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(uint8_t(v));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 24));
}

void PutBytes(std::vector<uint8_t>& b, const uint8_t* p, size_t n) {
    b.insert(b.end(), p, p + n);
}

// Text from offset to its zero or the end of the body.
std::string TextAt(const WispFrame& f, size_t offset) {
    // An offset at or past the end gives an empty string instead of reading outside the body.
    if (offset >= f.bodyLength) return {};
    const uint8_t* p = f.body + offset;
    size_t n = f.bodyLength - offset;
    // Without a zero byte the text runs to bodyLength, so an unterminated field never reads beyond
    // the received body.
    const void* zero = std::memchr(p, 0, n);
    if (zero) n = static_cast<const uint8_t*>(zero) - p;
    return std::string(reinterpret_cast<const char*>(p), n);
}

std::string TrimBlanks(const std::string& s) {
    // Only spaces and tabs are trimmed, and an all-blank string becomes empty.
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// Body shared by register and token request: id (4), device name (16), the words 0 and 1, the four
// address bytes, and the station type, for 36 bytes. Register appends one more word, making 40.
std::vector<uint8_t> StationIdentity(uint32_t id, const std::string& deviceName,
                                     const WispIPv4& ip) {
    std::vector<uint8_t> b;
    PutU32(b, id);
    auto name = WispDeviceName(deviceName);
    PutBytes(b, name.data(), name.size());
    PutU32(b, 0);
    PutU32(b, 1);
    PutBytes(b, ip.data(), ip.size());
    PutU32(b, kWispStationType);
    return b;
}

}  // namespace

std::span<const WispMessageInfo> WispSendTable() {
    return kSendTable;
}
std::span<const WispMessageInfo> WispReadTable() {
    return kReadTable;
}
const WispMessageInfo* FindWispSendMessage(uint32_t id) {
    return Find(kSendTable, id);
}
const WispMessageInfo* FindWispReadMessage(uint32_t id) {
    return Find(kReadTable, id);
}

const char* WispFrameStatusText(WispFrameStatus s) {
    switch (s) {
        case WispFrameStatus::Ok:
            return "ok";
        case WispFrameStatus::Incomplete:
            return "incomplete frame";
        case WispFrameStatus::BadLength:
            return "frame length too short for a message id";
        case WispFrameStatus::Oversize:
            return "frame length over 1024 bytes";
    }
    return "unknown";
}

// Only the header's first word is read. Oversize is tested before BadLength, so 2000 gives
// Oversize, 2 gives BadLength, and 4 through 1024 are accepted.
WispFrameStatus CheckWispHeader(const uint8_t* header, uint32_t& bodyLength) {
    bodyLength = GetU32(header);
    if (bodyLength > kWispMaxBody) return WispFrameStatus::Oversize;
    if (bodyLength < kWispMinBody) return WispFrameStatus::BadLength;
    return WispFrameStatus::Ok;
}

WispFrameStatus ParseWispFrame(const uint8_t* data, size_t size, WispFrame& frame,
                               size_t& frameSize) {
    frameSize = 0;
    // With fewer than 8 bytes, frameSize stays 0 so the caller keeps its buffer and waits for
    // more.
    if (size < kWispLengthSize) return WispFrameStatus::Incomplete;
    uint32_t bodyLength = 0;
    WispFrameStatus s = CheckWispHeader(data, bodyLength);
    if (s != WispFrameStatus::Ok) return s;
    // size is at least 8 here, so the subtraction cannot wrap. For example, 20 bytes with 16
    // announced is Incomplete, and with 12 announced it is Ok with frameSize 20.
    if (size - kWispLengthSize < bodyLength) return WispFrameStatus::Incomplete;
    // The frame points into data rather than copying it, so data must outlive the frame.
    frame.body = data + kWispLengthSize;
    frame.bodyLength = bodyLength;
    frame.messageId = GetU32(frame.body);
    frameSize = kWispLengthSize + bodyLength;
    return WispFrameStatus::Ok;
}

std::vector<uint8_t> EncodeWispFrame(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> f;
    f.reserve(kWispLengthSize + body.size());
    // The length word counts the body only, id included, and is followed by a zero reserved word.
    // For example, BuildWispEmpty's 4-byte body becomes a 12-byte frame.
    PutU32(f, static_cast<uint32_t>(body.size()));
    PutU32(f, 0);
    PutBytes(f, body.data(), body.size());
    return f;
}

std::vector<uint8_t> BuildWispEmpty(uint32_t id) {
    std::vector<uint8_t> b;
    PutU32(b, id);
    return b;
}

std::array<uint8_t, kWispDeviceNameSize> WispDeviceName(const std::string& deviceName) {
    std::array<uint8_t, kWispDeviceNameSize> out{};
    // The name is cut to 12 characters, so at most 15 bytes are copied and byte 15 of the zeroed
    // array stays 0. For example, "AB" gives "DVKAB" followed by 11 zero bytes.
    std::string s = "DVK" + deviceName.substr(0, kWispDeviceNameMax);
    std::memcpy(out.data(), s.data(), s.size());
    return out;
}

std::vector<uint8_t> BuildWispRegister(const std::string& deviceName, const WispIPv4& ip) {
    auto b = StationIdentity(wisp_send::StationRegisterMsg, deviceName, ip);
    PutU32(b, 1);
    return b;
}

std::vector<uint8_t> BuildWispTokenReq(const std::string& deviceName, const WispIPv4& ip) {
    return StationIdentity(wisp_send::StationTokenReqMsg, deviceName, ip);
}

std::vector<uint8_t> BuildWispKeypadButton(uint32_t button) {
    auto b = BuildWispEmpty(wisp_send::StationKeypadButtonMsg);
    PutU32(b, button);
    return b;
}

std::vector<uint8_t> BuildWispLineStatReq(uint32_t line) {
    auto b = BuildWispEmpty(wisp_send::StationLineStatReqMsg);
    PutU32(b, line);
    return b;
}

std::vector<uint8_t> BuildWispCapabilities() {
    auto b = BuildWispEmpty(wisp_send::StationCapabilitesResMsg);
    // The count word is the number of real codes (5), not the number of entries written.
    PutU32(b, static_cast<uint32_t>(std::size(kCapabilityCodes)));
    // Exactly 18 entries of four words are always written: the first five carry a code and the
    // word 100, and the rest are zero. The body is therefore always 4 + 4 + 18 × 16 = 296 bytes.
    for (uint32_t i = 0; i < kCapabilityEntries; ++i) {
        bool used = i < std::size(kCapabilityCodes);
        PutU32(b, used ? kCapabilityCodes[i] : 0);
        PutU32(b, used ? kCapabilityWord2 : 0);
        PutU32(b, 0);
        PutU32(b, 0);
    }
    return b;
}

std::vector<uint8_t> BuildWispOpenReceiveAck(uint32_t status, const WispIPv4& ip, uint32_t port,
                                             uint32_t channelReference) {
    auto b = BuildWispEmpty(wisp_send::StationOpenReceiveAckMsg);
    PutU32(b, status);
    // The address bytes go out in dotted order, not as a little-endian word.
    PutBytes(b, ip.data(), ip.size());
    PutU32(b, port);
    PutU32(b, channelReference);
    return b;
}

std::vector<uint8_t> BuildWispSoftKeyEvent(uint32_t event, uint32_t serverLineId,
                                           uint32_t callReference) {
    auto b = BuildWispEmpty(wisp_send::StationSoftKeyEventMsg);
    PutU32(b, event);
    PutU32(b, serverLineId);
    PutU32(b, callReference);
    return b;
}

WispDecodeStatus DecodeWispMessage(const WispFrame& f, WispMessage& m) {
    // m is reset first so fields from an earlier decode never leak into this one.
    m = WispMessage{};
    m.id = f.messageId;
    const WispMessageInfo* info = FindWispReadMessage(f.messageId);
    // An id the client does not read leaves name empty and only id set.
    if (!info) return WispDecodeStatus::Unknown;
    m.name = info->name;
    // Returning Short after id and name are set lets the caller log which message was dropped.
    // Every fixed offset below is read only once the body has met the table's shortest length.
    if (f.bodyLength < info->length) return WispDecodeStatus::Short;
    const uint8_t* p = f.body;
    switch (f.messageId) {
        case wisp_read::StationRegisterAckMsg:
            m.keepAliveSeconds = GetU32(p + 4);
            m.standbyKeepAliveSeconds = GetU32(p + 16);
            break;
        case wisp_read::StationStartToneMsg:
            m.tone = GetU32(p + 4);
            break;
        case wisp_read::StationCallInfoMsg:
            m.line = GetU32(p + 132);
            m.callReference = GetU32(p + 136);
            break;
        case wisp_read::StationLineStatMsg:
            m.text = TextAt(f, 8);
            break;
        case wisp_read::StationButtonTemplateMsg:
            m.data.assign(p + 4, p + kButtonTemplateEnd);
            break;
        case wisp_read::StationVersionMsg:
        case wisp_read::StationRegisterRejectMsg:
            m.text = TextAt(f, 4);
            break;
        case wisp_read::StationDisplayTextMsg:
            // Display text is trimmed of surrounding blanks; version and reject texts are kept as
            // received.
            m.text = TrimBlanks(TextAt(f, 4));
            break;
        case wisp_read::StationServerResMsg:
            m.data.assign(p, p + kServerResSize);
            break;
        case wisp_read::StationResetMsg:
            m.resetType = GetU32(p + 4);
            break;
        case wisp_read::StationOpenReceiveMsg:
            m.channelReference = GetU32(p + 8);
            m.payloadCode = GetU32(p + 16);
            break;
        case wisp_read::StationCallStateMsg:
            m.callState = GetU32(p + 4);
            m.serverLineId = GetU32(p + 8);
            m.callReference = GetU32(p + 12);
            break;
        case wisp_read::StationUnregisterAckMsg:
            m.status = GetU32(p + 4);
            break;
        case wisp_read::RegisterTokenRejectMsg:
            m.waitSeconds = GetU32(p + 4);
            break;
        // A read-table id with no case here decodes Ok with just id and name set.
        default:
            break;
    }
    return WispDecodeStatus::Ok;
}

const char* WispToneName(uint32_t tone) {
    return NameOf(kTones, tone);
}
const char* WispCallStateName(uint32_t state) {
    return NameOf(kCallStates, state);
}
bool WispIsInsideDialTone(uint32_t tone) {
    return tone == kInsideDialTone || tone == kInsideDialToneAlt;
}
bool WispIsOutsideDialTone(uint32_t tone) {
    return tone == kOutsideDialTone || tone == kOutsideDialToneAlt;
}
bool WispPayloadAllowsCpa(uint32_t payloadCode) {
    return payloadCode == 2 || payloadCode == 4;
}

// Digits map to buttons 0-9, '*' to 14 and '#' to 15. Any other character gives -1.
int WispKeypadButton(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c == '*') return 14;
    if (c == '#') return 15;
    return -1;
}

// Characters without a button are dropped from both outputs, so dialled shows exactly what is
// keyed. For example, "555-12#" gives buttons 5, 5, 5, 1, 2, 15 and dialled "55512#".
std::vector<uint32_t> WispDialButtons(const std::string& number, std::string& dialled) {
    std::vector<uint32_t> buttons;
    dialled.clear();
    for (char c : number) {
        int b = WispKeypadButton(c);
        if (b < 0) continue;
        buttons.push_back(static_cast<uint32_t>(b));
        dialled.push_back(c);
    }
    return buttons;
}
