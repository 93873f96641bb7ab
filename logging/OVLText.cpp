// The text calls: format, cut into five pieces, issue as one event.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging/OVL.h"
#include "logging/OVLLibrary.h"
#include "platform/ExitCodes.h"
#include "platform/LastError.h"

namespace {

// Holds the optional thread-id prefix plus the formatted text; vsnprintf cuts longer output to
// fit.
constexpr size_t kTextBuffer = 2048;
// Each event argument carries at most 239 characters. Text beyond the last piece is dropped.
constexpr size_t kPieceChars = 239;

uint32_t TraceId() {
    return OVLLibrary::Instance().MessageBase() + OVL_MSG_TRACE;
}

// An id set through OVLSetFailMessageId replaces OVL_MSG_FAIL, and 0 keeps the default. Both are
// offset by the library's message base.
uint32_t FatalId() {
    OVLLibrary& lib = OVLLibrary::Instance();
    uint32_t id = lib.FailMessageId();
    return lib.MessageBase() + (id ? id : OVL_MSG_FAIL);
}

void TextEvent(uint32_t messageId, uint8_t statusType, uint32_t statusCode, const char* format,
               va_list args) OVL_PRINTF(4, 0);

void TextEvent(uint32_t messageId, uint8_t statusType, uint32_t statusCode, const char* format,
               va_list args) {
    OVLLibrary& lib = OVLLibrary::Instance();
    // The id as text names the event in the reports of a bad format only.
    char idText[16];
    // The id text is formatted only when one of the bad-format events needs it.
    auto id = [&] {
        std::snprintf(idText, sizeof idText, "0x%x", messageId);
        return idText;
    };
    if (!format) {
        OVLEventMessageS1(lib.MessageBase() + OVL_MSG_FORMAT_UNREADABLE, 0, 0, id());
        return;
    }

    char text[kTextBuffer];
    size_t used = 0;
    // The prefix is added only when the setting is exactly 1. "[%6d]" pads the id to six columns,
    // so thread 4242 gives "[  4242]" and the text starts at offset 8.
    if (lib.ThreadIdPrefix() == 1) {
        int n = std::snprintf(text, sizeof text, "[%6d]", static_cast<int>(gettid()));
        used = n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The copy is consumed here, so the caller's argument list stays untouched.
    va_list copy;
    va_copy(copy, args);
    // Output that is too long is truncated and does not return a negative value, so only a real
    // formatting failure takes the branch below.
    int n = std::vsnprintf(text + used, sizeof text - used, format, copy);
    va_end(copy);
    if (n < 0) {
        // The format could not be applied to its arguments; the format
        // travels as an argument, never as a format.
        OVLEventMessageS2(lib.MessageBase() + OVL_MSG_FORMAT_FAILED, 0, 0, id(), format);
        return;
    }

    char pieces[kOVLMaxArgs][kPieceChars + 1];
    const char* rest = text;
    // The length counts the prefix too, so the prefix travels in the first piece.
    size_t remaining = std::strlen(text);
    // Every piece is filled and terminated, even when empty. For example, 500 characters give 239,
    // 239 and 22 characters, then two empty pieces.
    for (auto& piece : pieces) {
        size_t take = remaining < kPieceChars ? remaining : kPieceChars;
        std::memcpy(piece, rest, take);
        piece[take] = 0;
        rest += take;
        remaining -= take;
    }
    OVLEventMessageS5(messageId, statusType, statusCode, pieces[0], pieces[1], pieces[2], pieces[3],
                      pieces[4]);
}

// Ends the process through the library's exit path with the fatal-report exit code.
[[noreturn]] void FatalExit() {
    OVLExitWithCallbacks(static_cast<int32_t>(ExitCode::FatalReport), true);
}

}  // namespace

void OVLReportTextMessage(uint32_t messageId, uint8_t statusType, uint32_t statusCode, bool fatal,
                          const char* format, va_list args) {
    TextEvent(messageId, statusType, statusCode, format, args);
    // The event is issued before the exit, so the fatal line reaches the log and its sinks.
    if (fatal) FatalExit();
}

void OVLTraceMessageV(const char* format, va_list args) {
    TextEvent(TraceId(), OVL_STATUS_NONE, 0, format, args);
}

void OVLTraceMessage(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    TextEvent(TraceId(), OVL_STATUS_NONE, 0, format, ap);
    va_end(ap);
}

void OVLErrorMessageErrno(const char* format, ...) {
    uint32_t code = static_cast<uint32_t>(errno);  // before formatting can change it
    va_list ap;
    va_start(ap, format);
    TextEvent(TraceId(), OVL_STATUS_ERRNO, code, format, ap);
    va_end(ap);
}

void OVLErrorMessageStatus(uint32_t status, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    TextEvent(TraceId(), OVL_STATUS_API, status, format, ap);
    va_end(ap);
}

void OVLErrorMessageLastError(const char* format, ...) {
    // The last error is read before formatting, which could change it.
    uint32_t code = PlatformGetLastError();
    va_list ap;
    va_start(ap, format);
    TextEvent(TraceId(), OVL_STATUS_API, code, format, ap);
    va_end(ap);
}

void OVLErrorTraceMessage(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // Issued under the error-trace id, with no status attached.
    TextEvent(OVLLibrary::Instance().MessageBase() + OVL_MSG_ERROR_TRACE, OVL_STATUS_NONE, 0,
              format, ap);
    va_end(ap);
}

void OVLFailMessage(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    // The fatal id reads the fail id that is current when the call is made. FatalExit never
    // returns.
    TextEvent(FatalId(), OVL_STATUS_NONE, 0, format, ap);
    va_end(ap);
    FatalExit();
}

void OVLFailMessageErrno(const char* format, ...) {
    // errno is kept before TextEvent runs, because formatting and issuing the event may change it.
    uint32_t code = static_cast<uint32_t>(errno);
    va_list ap;
    va_start(ap, format);
    TextEvent(FatalId(), OVL_STATUS_ERRNO, code, format, ap);
    va_end(ap);
    FatalExit();
}

void OVLFailMessageStatus(uint32_t status, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    TextEvent(FatalId(), OVL_STATUS_API, status, format, ap);
    va_end(ap);
    FatalExit();
}

void OVLFailMessageLastError(const char* format, ...) {
    uint32_t code = PlatformGetLastError();
    va_list ap;
    va_start(ap, format);
    TextEvent(FatalId(), OVL_STATUS_API, code, format, ap);
    va_end(ap);
    FatalExit();
}
