// Plain value routines over an open store key. They keep no state: a failure
// returns false and leaves the store's status (or 13 for a value of the wrong
// type or size) as the thread's last error (PlatformGetLastError). Memory they
// return comes from malloc and is the caller's to free().
#pragma once

#include <cstdint>

#include "platform/Registry.h"

bool RegUtilGetDword(reg::HKEY key, const char* name, uint32_t* value);
bool RegUtilGetInt(reg::HKEY key, const char* name, int32_t* value);
bool RegUtilGetWord(reg::HKEY key, const char* name, uint16_t* value);  // false above 65535
bool RegUtilGetByte(reg::HKEY key, const char* name, uint8_t* value);   // false above 255
bool RegUtilGetBinary(reg::HKEY key, const char* name, uint8_t** data, uint32_t* size);
// True only when the value has exactly `size` bytes.
bool RegUtilGetBinaryExact(reg::HKEY key, const char* name, void* buffer, uint32_t size);
// Any type. The data is followed by two zero bytes not counted in *size, so
// text can be used as it is.
bool RegUtilGetValue(reg::HKEY key, const char* name, uint8_t** data, uint32_t* size, uint32_t* type);
// As RegUtilGetValue; REG_EXPAND_SZ comes back with %VARIABLES% expanded.
bool RegUtilGetValueExpanded(reg::HKEY key, const char* name, uint8_t** data, uint32_t* size, uint32_t* type);
bool RegUtilGetSz(reg::HKEY key, const char* name, char** text);      // REG_SZ only
bool RegUtilGetString(reg::HKEY key, const char* name, char** text);  // REG_SZ or REG_EXPAND_SZ (expanded)
bool RegUtilGetMultiSz(reg::HKEY key, const char* name, char** list, uint32_t* size = nullptr);

bool RegUtilSetDword(reg::HKEY key, const char* name, uint32_t value);
bool RegUtilSetBinary(reg::HKEY key, const char* name, const void* data, uint32_t size);
bool RegUtilSetSz(reg::HKEY key, const char* name, const char* text);
bool RegUtilSetMultiSz(reg::HKEY key, const char* name, const char* list, uint32_t size);

reg::LSTATUS RegUtilOpenKey(reg::HKEY root, const char* path, reg::REGSAM access, reg::HKEY* result);
reg::LSTATUS RegUtilCreateKey(reg::HKEY root, const char* path, reg::REGSAM access, reg::HKEY* result);
reg::LSTATUS RegUtilCloseKey(reg::HKEY key);

// %NAME% replaced by the environment variable; unknown names stay as written.
char* RegUtilExpandEnvironment(const char* text);
