/*
 * Formats each media-routing log line once, passes it to the process log through a plain "%s"
 * format, and hands the same text to an optional observer kept in a mutex-guarded shared slot.
 */
#include "mediarouting/MRTrace.h"

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <utility>

namespace {

struct ObserverSlot {
    std::mutex lock;
    std::shared_ptr<std::function<void(const std::string&)>> fn;
};

ObserverSlot& Slot() {
    static ObserverSlot slot;
    return slot;
}

void Notify(const std::string& line) {
    // The observer is copied under the lock and called after the lock is released, so a concurrent
    // MRSetTraceObserver cannot destroy the function mid-call, and an observer may itself log or
    // replace the observer.
    std::shared_ptr<std::function<void(const std::string&)>> fn;
    {
        std::lock_guard<std::mutex> g(Slot().lock);
        fn = Slot().fn;
    }
    if (fn) (*fn)(line);
}

std::string FormatLine(const char* format, va_list ap) OVL_PRINTF(1, 0);
std::string FormatLine(const char* format, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    // The first pass uses a copy because vsnprintf consumes the list. A 700-character line returns
    // n = 700, so the string is sized to 701 for the NUL, written from ap and trimmed back to 700;
    // a negative n gives an empty line.
    int n = vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    std::string line;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        line.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        line.resize(static_cast<size_t>(n) + 1);
        vsnprintf(line.data(), line.size(), format, ap);
        line.resize(static_cast<size_t>(n));
    }
    return line;
}

}  // namespace

void MRTraceMessage(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string line = FormatLine(format, ap);
    va_end(ap);
    OVLTraceMessage("%s", line.c_str());
    Notify(line);
}

void MRErrorMessageStatus(uint32_t status, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string line = FormatLine(format, ap);
    va_end(ap);
    OVLErrorMessageStatus(status, "%s", line.c_str());
    Notify(line);
}

void MRFailMessage(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string line = FormatLine(format, ap);
    va_end(ap);
    // The observer is told first because MRFailMessage is declared not to return once the fatal
    // report is made.
    Notify(line);
    OVLFailMessage("%s", line.c_str());
}

void MRFailMessageStatus(uint32_t status, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string line = FormatLine(format, ap);
    va_end(ap);
    Notify(line);
    OVLFailMessageStatus(status, "%s", line.c_str());
}

void MRSetTraceObserver(std::function<void(const std::string&)> observer) {
    auto fn = observer ? std::make_shared<std::function<void(const std::string&)>>(std::move(observer))
                       : nullptr;
    std::lock_guard<std::mutex> g(Slot().lock);
    Slot().fn = std::move(fn);
}
