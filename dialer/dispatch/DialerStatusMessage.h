// The dialer-status message (700) to the campaign manager: 3 when the dialer
// became up, 0 when it stopped being up, 5 and 6 for maintenance steps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dialer/cmlink/CMMessages.h"

inline constexpr size_t kDialerStatusSize = 16;

// {700, 0, client type 10, status}, little-endian.
void BuildDialerStatusMessage(int32_t status, uint8_t out[kDialerStatusSize]);
