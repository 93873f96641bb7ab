// The ids of the events that components of the node report with their full
// message id, named from the platform's message table, and the table itself
// (the catalogue shows its templates; tests check every report has one).
#pragma once

#include <cstdint>

#define OVL_PLATFORM_MESSAGE(name, id, texts, text) inline constexpr uint32_t name = id;
#include "logging/OVLPlatformMessages.def"
#undef OVL_PLATFORM_MESSAGE

struct OVLPlatformMessage {
    uint32_t id;
    int texts;
    const char* name;
    const char* text;
};

inline constexpr OVLPlatformMessage kOVLPlatformMessages[] = {
#define OVL_PLATFORM_MESSAGE(name, id, texts, text) {id, texts, #name, text},
#include "logging/OVLPlatformMessages.def"
#undef OVL_PLATFORM_MESSAGE
};
