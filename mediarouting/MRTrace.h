// Log lines of the media-routing client. Every line goes to the process log;
// tests can also watch the lines through an observer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "logging/OVL.h"

void MRTraceMessage(const char* format, ...) OVL_PRINTF(1, 2);
// An error line that carries a status code (socket or TLS error).
void MRErrorMessageStatus(uint32_t status, const char* format, ...) OVL_PRINTF(2, 3);

// Fatal reports: shown to the observer, then OVLFailMessage(Status).
[[noreturn]] void MRFailMessage(const char* format, ...) OVL_PRINTF(1, 2);
[[noreturn]] void MRFailMessageStatus(uint32_t status, const char* format, ...) OVL_PRINTF(2, 3);

// Installs (or, with an empty function, removes) a watcher of every line.
// Meant for tests; the watcher may be called from any thread.
void MRSetTraceObserver(std::function<void(const std::string&)> observer);
