// The process status title: a line of at most 255 characters that other
// local processes read from a named shared-memory section of 256 bytes
// ("Global\<name>", the name derived from the title), guarded across
// processes by the named mutex "Global\VOSKStatusMutex".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr size_t kOVLStatusTitleBytes = 256;
inline constexpr const char* kOVLStatusMutexName = "Global\\VOSKStatusMutex";
inline constexpr uint32_t kOVLStatusMutexWaitMs = 10000;

// Publishes the title. Failures are traced and leave the previous title.
void OVLUpdateProcessStatus(const char* title);

// The section name of a title: first word, "-", second word and, when the
// fourth word contains "vqr", "-" and the fourth word; empty for a title of
// fewer than four blank-separated words.
std::string OVLStatusSectionName(const std::string& title);
