/*
 * Maps message ids to text templates and turns one record into readable text. The library's own
 * messages are matched after the product's message base is removed, and other platform messages
 * are matched by full id. A record whose id matches neither falls back to its id in hex followed
 * by its arguments.
 */
#include "logging/OVLCatalog.h"

#include <cstdio>
#include <vector>

#include "logging/OVL.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLPlatformMessages.h"
#include "platform/MessageInserts.h"

namespace {

struct CatalogEntry {
    uint32_t id;  // for product 1
    const char* text;
};

constexpr CatalogEntry kLibraryMessages[] = {
    {OVL_MSG_TRACE, "%1%2%3%4%5"},
    {OVL_MSG_FAIL, "%1%2%3%4%5"},
    {OVL_MSG_ERROR_TRACE, "%1%2%3%4%5"},
    {OVL_MSG_FORMAT_FAILED,
     "The text of a call with message id %1 could not be formatted. Format: %2"},
    {OVL_MSG_FORMAT_UNREADABLE,
     "The text of a call with message id %1 could not be formatted; its format could not be read."},
    {OVL_MSG_BAD_ARGUMENT, "An argument of an event with message id %1 could not be read."},
    {OVL_MSG_LIBRARY_STARTED, "The logging library has started."},
    {OVL_MSG_WRITE_THREAD_ACTIVE, "The log write thread is active."},
    {OVL_MSG_QUEUE_DELAY,
     "A record waited %1 seconds in the log write queue; %2 records are queued."},
};

}  // namespace

const char* OVLMessageTemplate(uint32_t messageId) {
    // The subtraction is unsigned, so an id below the base wraps around and matches no library
    // entry. For product 2 the base is 0x01000000, so 0x22010003 becomes 0x21010003, the trace
    // template.
    uint32_t own = messageId - OVLLibrary::Instance().MessageBase();
    for (const auto& e : kLibraryMessages) {
        if (e.id == own) return e.text;
    }
    // Events that other components of the platform issue with full ids (no base).
    for (const auto& e : kOVLPlatformMessages) {
        // Platform entries are compared before any base is removed, so these ids are the same for
        // every product.
        if (e.id == messageId) return e.text;
    }
    return nullptr;
}

std::string OVLRecordText(const void* recordFromVersion, size_t available) {
    OVLParsedRecord parsed;
    // A record that cannot be parsed yields an empty text, not a partial one.
    if (!OVLParseRecord(recordFromVersion, available, &parsed)) return {};
    const uint8_t* base = static_cast<const uint8_t*>(recordFromVersion);
    uint32_t id = OVLGetU32(base + ovlrec::kMessageId - 4);
    std::vector<std::string> args(parsed.args, parsed.args + parsed.argCount);
    if (const char* tmpl = OVLMessageTemplate(id))
        return ExpandInserts(tmpl, args, "<OVL Arg Missing>");
    char head[32];
    std::snprintf(head, sizeof head, "Message id 0x%08X", id);
    std::string text = head;
    // For example, id 0x12345678 with arguments "a" and "b" gives "Message id 0x12345678: a, b".
    // With no arguments, only the head is returned.
    for (size_t i = 0; i < args.size(); ++i) {
        text += i ? ", " : ": ";
        text += args[i];
    }
    return text;
}
