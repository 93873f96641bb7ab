// The computer name as the system records it: the host name, at most 15
// characters.
#pragma once

#include <string>

inline constexpr size_t kComputerNameMax = 15;

// Fills name with the host name cut to 15 characters. On failure returns
// false, sets the last error and leaves name empty.
bool PlatformGetComputerName(std::string& name);
