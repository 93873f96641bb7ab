// The dial rate the campaign manager configures (calls per second) and the
// congestion level that scales it.
#pragma once

#include <cstdint>

inline constexpr double kDefaultPortThrottle = 15.0;
inline constexpr double kMaximumPortThrottle = 60.0;
inline constexpr double kMinimumPortThrottle = 0.5;

// The configured rate: not above 0 gives the default, above 60 the maximum,
// below 0.5 the minimum, each with its log line.
double ClampConfiguredPortThrottle(double rate);
// 0 to 100 percent.
int32_t ClampCongestionLevel(int32_t level);
// level x rate / 100, at least the minimum (with its log line).
double EffectivePortThrottle(int32_t congestionLevel, double rate);
// A rate below the minimum becomes the minimum, with its log line.
double AtLeastMinimumPortThrottle(double rate);

// Whether an activation status (message 710) is a dialer state the peer may
// set: 0 to 4. Others are logged and leave the state alone.
bool IsAcceptableActivationStatus(int32_t status);
