// Entry points that read or change library settings.
#include <mutex>

#include "logging/OVL.h"
#include "logging/OVLLibrary.h"

uint32_t OVLGetTraceMask() {
    return OVLLibrary::Instance().TraceMask();
}

int OVLSetUserDataTrace(uint32_t bit, int on) {
    // Bit numbers are 1-based: 0 is rejected with a trace line, and the call returns 0.
    if (bit == 0) {
        OVLTraceMessage(
            "Error in OVLSetUserDataTrace - Called with 0 Bit Value - Values must be 1-based - "
            "Returning Trace False");
        return 0;
    }
    // Returns 1 exactly when SetUserDataBit returns true; any nonzero on counts as setting the
    // bit.
    return OVLLibrary::Instance().SetUserDataBit(bit, on != 0) ? 1 : 0;
}

int OVLUserDataTraceOn(uint32_t bit) {
    // Same 1-based rule as OVLSetUserDataTrace: a 0 bit never reads as on.
    if (bit == 0) {
        OVLTraceMessage(
            "Error in OVLUserDataTraceOn - Called with 0 Bit Value - Values must be 1-based - "
            "Returning Trace False");
        return 0;
    }
    return OVLLibrary::Instance().UserDataBit(bit) ? 1 : 0;
}

void OVLSetFailMessageId(uint32_t id) {
    OVLLibrary::Instance().SetFailMessageId(id);
}

void OVLSetThreadIdPrefix(int flag) {
    OVLLibrary::Instance().SetThreadIdPrefix(flag);
}

int OVLGetThreadIdPrefix() {
    return OVLLibrary::Instance().ThreadIdPrefix();
}

void OVLSetDisplayOverride(int value) {
    OVLLibrary& lib = OVLLibrary::Instance();
    // Flag and value change under one library lock, so no other thread sees one updated without
    // the other.
    std::lock_guard<std::recursive_mutex> lock(lib.Lock());
    lib.SetDisplayOverrideFlag(value);
    lib.SetDisplayValue(value);
}

void OVLSwapDisplayOverride(int value, OVLDisplaySaved* saved) {
    OVLLibrary& lib = OVLLibrary::Instance();
    std::lock_guard<std::recursive_mutex> lock(lib.Lock());
    // A null saved sets the override without keeping the old state.
    if (saved) {
        saved->displayValue = lib.DisplayValue();
        saved->overrideFlag = lib.DisplayOverrideFlag();
    }
    lib.SetDisplayOverrideFlag(value);
    lib.SetDisplayValue(value);
}

// A null saved is ignored. Otherwise the value is restored before the flag, the reverse of the
// order in which they were set.
void OVLRestoreDisplayOverride(const OVLDisplaySaved* saved) {
    if (!saved) return;
    OVLLibrary& lib = OVLLibrary::Instance();
    std::lock_guard<std::recursive_mutex> lock(lib.Lock());
    lib.SetDisplayValue(saved->displayValue);
    lib.SetDisplayOverrideFlag(saved->overrideFlag);
}

const char* OVLGetRegistryBase() {
    return OVLLibrary::Instance().RegistryBase();
}

void OVLSetDebugBreak(int flag) {
    // Any nonzero flag turns debug break on.
    OVLLibrary::Instance().SetDebugBreak(flag != 0);
}
