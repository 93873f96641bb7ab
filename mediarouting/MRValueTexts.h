// Texts of the media-routing protocol's numbers for log lines and message
// renderings (tables in MRValueTexts.def). Each returns a new string and
// keeps no state.
#pragma once

#include <cstdint>
#include <string>

// Field error codes of the elements and messages.
enum MRErrorCode : int {
    MR_ERR_NONE = 0,
    MR_ERR_DUPLICATE_FIELD = 1,
    MR_ERR_REQUIRED_FIELD_MISSING = 2,
    MR_ERR_MESSAGE_TOO_SHORT = 3,
    MR_ERR_MESSAGE_TOO_LONG = 4,
    MR_ERR_INVALID_REASON = 5,
    MR_ERR_INVALID_STATUS = 6,
    MR_ERR_WRONG_MESSAGE_TYPE = 7,
    MR_ERR_INVALID_MESSAGE_LENGTH = 8,
    MR_ERR_INVALID_MESSAGE_TYPE = 9,
    MR_ERR_WRONG_FIELD_TAG = 10,
    MR_ERR_INVALID_FIELD_LENGTH = 11,
    MR_ERR_BUFFER_TOO_SHORT = 12,
    MR_ERR_INVALID_FIELD_TYPE = 13,
};

// Name, " (", the tag in decimal, ")"; only the low byte counts.
std::string MRTagName(uint32_t tag);
// The text of a field error code; any other code is a fatal report.
std::string ConvertVRUMsgErrCodeToString(int code);
// "??? Unknown message type" for a type without a name.
std::string MRMessageTypeName(uint32_t type);
// "(", the code, ") ", then the reason name ("???" when unknown).
std::string MRReasonName(int32_t code);
// The status text ("??? Unknown status" when unknown), " (", the code, ")".
std::string MRStatusText(int32_t code);

// True for the message types of the protocol: 1001-1007 and 1100-1114.
inline bool MRIsValidMessageType(uint32_t type) {
    return (type >= 1001 && type <= 1007) || (type >= 1100 && type <= 1114);
}
