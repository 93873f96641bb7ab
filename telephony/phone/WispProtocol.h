// The station protocol's wire format: frames, message ids, the bodies the
// station client sends and the fields it reads, and the value tables (tones,
// call states, keypad buttons). Everything is written and read field by field
// in little-endian order; IPv4 addresses travel in the order of their dotted
// text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// Header: body length (message id included), a reserved word, then the id.
inline constexpr size_t kWispLengthSize = 8;
// The message id is the body's first word; a shorter body has no id.
inline constexpr uint32_t kWispMinBody = 4;
// Bodies announced longer than this are refused with their connection.
inline constexpr uint32_t kWispMaxBody = 1024;
inline constexpr uint32_t kWispStationType = 5;
// Room for "DVK", a 12-character device name and its zero.
inline constexpr size_t kWispDeviceNameSize = 16;
inline constexpr size_t kWispDeviceNameMax = 12;

namespace wisp_send {
#define X(id, name, len) inline constexpr uint32_t name = id;
#include "telephony/phone/WispSendMessages.def"
#undef X
}  // namespace wisp_send

namespace wisp_read {
#define X(id, name, len) inline constexpr uint32_t name = id;
#include "telephony/phone/WispReadMessages.def"
#undef X
}  // namespace wisp_read

struct WispMessageInfo {
    uint32_t id;
    const char* name;
    // Send table: the body length; read table: the shortest body decoded.
    uint32_t length;
};

std::span<const WispMessageInfo> WispSendTable();
std::span<const WispMessageInfo> WispReadTable();
// Null for an id not in the table.
const WispMessageInfo* FindWispSendMessage(uint32_t id);
const WispMessageInfo* FindWispReadMessage(uint32_t id);

// ---- Frames ----------------------------------------------------------------

enum class WispFrameStatus {
    Ok,
    Incomplete,  // more bytes needed; nothing consumed
    BadLength,   // announced body too short to hold a message id
    Oversize,    // announced body longer than kWispMaxBody
};
const char* WispFrameStatusText(WispFrameStatus s);

// Checks an 8-byte header and gives the announced body length. The reserved
// word is not checked.
WispFrameStatus CheckWispHeader(const uint8_t* header, uint32_t& bodyLength);

struct WispFrame {
    uint32_t messageId = 0;
    // The body from the message id on; points into the parsed buffer.
    const uint8_t* body = nullptr;
    uint32_t bodyLength = 0;
};

// Parses the first frame of data. On Ok, frameSize is the number of bytes the
// frame takes (header and body). BadLength and Oversize leave the stream
// unusable: the caller drops the connection.
WispFrameStatus ParseWispFrame(const uint8_t* data, size_t size, WispFrame& frame,
                               size_t& frameSize);

// Header and body in one buffer, ready for one send.
std::vector<uint8_t> EncodeWispFrame(const std::vector<uint8_t>& body);

// ---- Bodies the station client sends (message id first) ----------------------

using WispIPv4 = std::array<uint8_t, 4>;  // dotted order

// A body of just the id, for the messages that carry no data.
std::vector<uint8_t> BuildWispEmpty(uint32_t id);
// "DVK" and the device name (cut to 12 characters), zero-filled to 16 bytes.
std::array<uint8_t, kWispDeviceNameSize> WispDeviceName(const std::string& deviceName);
std::vector<uint8_t> BuildWispRegister(const std::string& deviceName, const WispIPv4& ip);
std::vector<uint8_t> BuildWispTokenReq(const std::string& deviceName, const WispIPv4& ip);
std::vector<uint8_t> BuildWispKeypadButton(uint32_t button);
std::vector<uint8_t> BuildWispLineStatReq(uint32_t line = 1);
std::vector<uint8_t> BuildWispCapabilities();
std::vector<uint8_t> BuildWispOpenReceiveAck(uint32_t status, const WispIPv4& ip, uint32_t port,
                                             uint32_t channelReference);
std::vector<uint8_t> BuildWispSoftKeyEvent(uint32_t event, uint32_t serverLineId,
                                           uint32_t callReference);

inline constexpr uint32_t kWispOpenReceiveAccepted = 0;
inline constexpr uint32_t kWispOpenReceiveRefused = 1;
// Soft key events: transfer starts and completes a transfer on the primary
// line; drop-other-line ends the call on the other line.
inline constexpr uint32_t kWispSoftKeyTransfer = 4;
inline constexpr uint32_t kWispSoftKeyDropOtherLine = 10;

// ---- Messages the station client reads ------------------------------------

enum class WispDecodeStatus {
    Ok,
    Unknown,  // id not read by the client: ignored
    Short,    // body ends before a field the client uses: dropped
};

// The fields the client uses; which are set depends on the id.
struct WispMessage {
    uint32_t id = 0;
    const char* name = "";
    uint32_t keepAliveSeconds = 0;         // register ack
    uint32_t standbyKeepAliveSeconds = 0;  // register ack
    uint32_t tone = 0;                     // start tone
    uint32_t line = 0;                     // call info
    uint32_t callReference = 0;            // call info, call state
    uint32_t callState = 0;                // call state
    uint32_t serverLineId = 0;             // call state
    uint32_t resetType = 0;                // reset
    uint32_t channelReference = 0;         // open receive
    uint32_t payloadCode = 0;              // open receive
    uint32_t status = 0;                   // unregister ack (0 success)
    uint32_t waitSeconds = 0;              // token reject
    // Line stat: directory number; version; display text (blanks trimmed);
    // register reject: reason.
    std::string text;
    // Button template: bytes 4-99; server res: bytes 0-283.
    std::vector<uint8_t> data;
};

WispDecodeStatus DecodeWispMessage(const WispFrame& frame, WispMessage& msg);

// ---- Value tables ------------------------------------------------------------

// "undefined" for values the table has no name for.
const char* WispToneName(uint32_t tone);
const char* WispCallStateName(uint32_t state);
bool WispIsInsideDialTone(uint32_t tone);
bool WispIsOutsideDialTone(uint32_t tone);
// Payload codes on which the receive side runs call-progress analysis.
bool WispPayloadAllowsCpa(uint32_t payloadCode);

// The keypad button of a dialled character, or -1 for one that is not dialled.
int WispKeypadButton(char c);
// The buttons of a number; dialled gets the characters that were kept.
std::vector<uint32_t> WispDialButtons(const std::string& number, std::string& dialled);
