/*
 * Turns media-routing protocol numbers into log texts; each switch is filled from the rows of
 * MRValueTexts.def through the macro defined just before that include.
 */
#include "mediarouting/MRValueTexts.h"

#include "mediarouting/MRTrace.h"

namespace {

const char* TagNameOnly(uint8_t tag) {
    static const char* const kCallVariables[10] = {
        "CallVariable_1", "CallVariable_2", "CallVariable_3", "CallVariable_4", "CallVariable_5",
        "CallVariable_6", "CallVariable_7", "CallVariable_8", "CallVariable_9", "CallVariable_10"};
    if (tag >= 13 && tag <= 22) return kCallVariables[tag - 13];
    switch (tag) {
#define MR_TAG_NAME(t, name) \
    case t:                  \
        return name;
#include "mediarouting/MRValueTexts.def"
    }
    return "???";
}

}  // namespace

std::string MRTagName(uint32_t tag) {
    // Only the low byte selects the name: tag 0x0134 is shown with the name for 0x34 and " (52)".
    const uint8_t low = static_cast<uint8_t>(tag & 0xFF);
    std::string text = TagNameOnly(low);
    text += " (";
    text += std::to_string(low);
    text += ")";
    return text;
}

std::string ConvertVRUMsgErrCodeToString(int code) {
    switch (code) {
#define MR_ERROR_TEXT(c, text) \
    case c:                    \
        return text;
#include "mediarouting/MRValueTexts.def"
    }
    // A code without a row is a fatal report; MRFailMessage does not return, so no return value
    // follows.
    MRFailMessage("Invalid error code passed to ConvertVRUMsgErrCodeToString().");
}

std::string MRMessageTypeName(uint32_t type) {
    switch (type) {
#define MR_TYPE_NAME(t, name) \
    case t:                   \
        return name;
#include "mediarouting/MRValueTexts.def"
    }
    return "??? Unknown message type";
}

std::string MRReasonName(int32_t code) {
    const char* name = "???";
    switch (code) {
#define MR_REASON_NAME(c, n) \
    case c:                  \
        name = n;            \
        break;
#include "mediarouting/MRValueTexts.def"
    }
    return '(' + std::to_string(code) + ") " + name;
}

std::string MRStatusText(int32_t code) {
    const char* text = "??? Unknown status";
    switch (code) {
#define MR_STATUS_TEXT(c, t) \
    case c:                  \
        text = t;            \
        break;
#include "mediarouting/MRValueTexts.def"
    }
    return std::string(text) + " (" + std::to_string(code) + ")";
}
