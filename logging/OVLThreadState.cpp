/*
 * Keeps logging state per thread in one thread-local struct reached through State(): a keep flag,
 * a copy of the last record stored and a free 32-bit value. Records are stored only by callers
 * that first see OVLThreadKeepsLastEvent return true, and OVLGetLastEvent and OVLFormatLastEvent
 * read that copy back on the same thread.
 */
#include "logging/OVLThreadState.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "logging/OVL.h"
#include "logging/OVLCatalog.h"

namespace {

struct ThreadState {
    bool keep = false;
    bool hasLast = false;
    uint32_t value = 0;
    uint8_t last[kOVLMaxRecord] = {};
};

ThreadState& State() {
    // Made on first use in each thread, so no thread ever sees another's flag, copy or value.
    thread_local ThreadState state;
    return state;
}

}  // namespace

bool OVLThreadKeepsLastEvent() {
    return State().keep;
}

void OVLThreadStoreLastEvent(const OVLRecord& record) {
    ThreadState& s = State();
    std::memcpy(s.last, record.bytes, kOVLMaxRecord);
    s.hasLast = true;
}

void OVLThreadClearLastEvent() {
    State().hasLast = false;
}

void OVLSetKeepLastEvent(int flag) {
    State().keep = flag != 0;
}

const uint8_t* OVLGetLastEvent() {
    ThreadState& s = State();
    // Null until a record has been stored, and again after a clear.
    return s.hasLast ? s.last : nullptr;
}

int OVLFormatLastEvent(char** text, uint32_t /*language*/) {
    if (!text) return 0;
    *text = nullptr;
    const uint8_t* last = OVLGetLastEvent();
    if (!last) return 0;
    // Skips the four-byte length at the head of the image, as a file reader does before parsing.
    std::string formatted = OVLRecordText(last + 4, kOVLMaxRecord - 4);
    // The caller owns the result and frees it with free; on any failure *text stays null and 0 is
    // returned.
    char* copy = static_cast<char*>(std::malloc(formatted.size() + 1));
    if (!copy) return 0;
    std::memcpy(copy, formatted.c_str(), formatted.size() + 1);
    *text = copy;
    return 1;
}

uint32_t OVLGetThreadValue() {
    return State().value;
}

void OVLSetThreadValue(uint32_t value) {
    State().value = value;
}
