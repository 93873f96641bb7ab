// Non-fatal trace lines of the CTI core. Every line goes to OVLTraceMessage;
// tests can also watch the lines through an observer.
#pragma once

#include <functional>
#include <string>

#include "logging/OVL.h"

void CTITraceMessage(const char* format, ...) OVL_PRINTF(1, 2);

// Fatal report through OVLFailMessage, shown to the observer first.
[[noreturn]] void CTIFailMessage(const char* format, ...) OVL_PRINTF(1, 2);

// Installs (or, with an empty function, removes) a watcher of every line.
// Meant for tests; not synchronised with concurrent tracing.
void CTISetTraceObserver(std::function<void(const std::string&)> observer);
