#include <cstdio>
#include <new>

#include "logging/CExceptionHandlerEx.h"
#include "logging/OVL.h"
#include "logging/OVLLibrary.h"
#include "logging/OVLRecordPool.h"
#include "logging/OVLSinks.h"
#include "logging/OVLThreadState.h"
#include "platform/Clock.h"

namespace {

// An argument that cannot be read is replaced by an event naming the id of
// the event that carried it.
void ReportBadArgument(uint32_t failedId) {
    OVLThreadClearLastEvent();
    char idText[16];
    std::snprintf(idText, sizeof idText, "0x%x", failedId);
    const char* strings[kOVLMaxArgs] = {idText};
    OVLBuildEventRecord(OVLLibrary::Instance().MessageBase() + OVL_MSG_BAD_ARGUMENT, 0, 0, 0,
                        nullptr, 0, 1, nullptr, strings);
}

}  // namespace

void OVLBuildEventRecord(uint32_t messageId, uint8_t statusType, uint32_t statusCode,
                         uint16_t rawLength, const void* rawData, int numberCount, int stringCount,
                         const int32_t numbers[5], const char* const strings[5]) {
    OVLCrashPrepareThread();  // a thread that reports can also report its crash
    OVLLibrary& lib = OVLLibrary::Instance();
    int n = numberCount < 0 ? 0 : (numberCount > kOVLMaxArgs ? kOVLMaxArgs : numberCount);
    int s = stringCount < 0 ? 0 : (stringCount > kOVLMaxArgs - n ? kOVLMaxArgs - n : stringCount);

    bool readable = (n == 0 || numbers) && (s == 0 || strings) && (rawLength == 0 || rawData);
    for (int i = 0; readable && i < s; ++i) readable = strings[i] != nullptr;
    if (!readable) {
        ReportBadArgument(messageId);
        return;
    }

    OVLRecordPtr record = OVLTakeRecord();
    if (!record) return;  // no memory: the event is dropped silently

    OVLLibrary::Identity origin = lib.GetIdentity();
    OVLRecordFields f;
    f.messageId = messageId;
    f.statusType = statusType;
    f.statusCode = statusCode;
    f.systemType = origin.systemType;
    f.systemId = origin.systemId;
    f.side = origin.side;
    f.fileTime = GetSystemTimeAsFileTime();
    f.processName = origin.processName;
    f.computerName = origin.computerName;
    f.numberCount = n;
    for (int i = 0; i < n; ++i) f.numbers[i] = numbers[i];
    f.stringCount = s;
    for (int i = 0; i < s; ++i) f.strings[i] = strings[i];
    f.rawData = rawData;
    f.rawLength = rawLength;
    // Before initialisation every record is shown unless display was
    // overridden explicitly.
    bool show = lib.DisplayValue() != 0 || (!lib.DisplayOverrideFlag() && !lib.Initialized());
    f.flags = show ? kOVLFlagDisplay : 0;
    OVLEncodeRecord(f, record->bytes);

    // The kept copy is taken after the flags are final, so it equals the
    // record dispatched byte for byte.
    if (OVLThreadKeepsLastEvent())
        OVLThreadStoreLastEvent(*record);
    else
        OVLThreadClearLastEvent();

    OVLDispatchEvent(std::move(record));
}
