/*
 * Formats printf-style trace and failure lines once each, then sends the text to the OVL logger
 * and to an optional observer. The observer lives in a function-local static and is replaced by
 * CTISetTraceObserver. For a trace the logger sees the line before the observer. For a failure the
 * observer sees it first, because the OVL failure call comes last in a function declared not to
 * return.
 */
#include "cti/CTITrace.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

namespace {
// The static is created on first use, so tracing during static initialisation still finds a valid,
// empty function.
std::function<void(const std::string&)>& Observer() {
    static std::function<void(const std::string&)> observer;
    return observer;
}

std::string FormatLine(const char* format, va_list ap) OVL_PRINTF(1, 0);
std::string FormatLine(const char* format, va_list ap) {
    // The first vsnprintf uses a copy, so the original ap is still unread if the line must be
    // formatted a second time.
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string line;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        line.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        // n excludes the terminator, so the buffer needs n + 1 bytes. A 600-character line is
        // formatted into 601 bytes and trimmed back to 600. A negative n leaves the line empty.
        line.resize(static_cast<size_t>(n) + 1);
        vsnprintf(line.data(), line.size(), format, ap);
        line.resize(static_cast<size_t>(n));
    }
    return line;
}

}  // namespace

void CTITraceMessage(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string line = FormatLine(format, ap);
    va_end(ap);
    // Passing the text through "%s" keeps any percent signs in the already formatted line from
    // being read as format directives.
    OVLTraceMessage("%s", line.c_str());
    if (auto& obs = Observer()) obs(line);
}

void CTIFailMessage(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string line = FormatLine(format, ap);
    va_end(ap);
    if (auto& obs = Observer()) obs(line);
    OVLFailMessage("%s", line.c_str());
}

void CTISetTraceObserver(std::function<void(const std::string&)> observer) {
    Observer() = std::move(observer);
}
