/*
 * Clamps the configured dial rate and the congestion level into their ranges, and derives the rate
 * a congestion level allows. Each replaced rate is logged. The status check accepts dialer states
 * 0 to 4 and logs any other value.
 */
#include "dialer/model/PortThrottle.h"

#include "logging/OVL.h"

double ClampConfiguredPortThrottle(double rate) {
    // The test is written as a negated comparison so that NaN takes the default along with zero
    // and negatives, because NaN fails every comparison.
    if (!(rate > 0)) {
        OVLTraceMessage("(CML)\tPortThrottle: [%f] is out of range, reset to default value: [%f].",
                        rate, kDefaultPortThrottle);
        return kDefaultPortThrottle;
    }
    if (rate > kMaximumPortThrottle) {
        OVLTraceMessage(
            "(CML)\tPortThrottle: [%f] is more than maximum value: [%f], reset to maximum value: "
            "[%f].",
            rate, kMaximumPortThrottle, kMaximumPortThrottle);
        return kMaximumPortThrottle;
    }
    if (rate < kMinimumPortThrottle) {
        OVLTraceMessage(
            "(CML)\tPortThrottle: [%f] is less than minimum value: [%f], reset to minimum value: "
            "[%f].",
            rate, kMinimumPortThrottle, kMinimumPortThrottle);
        return kMinimumPortThrottle;
    }
    return rate;
}

int32_t ClampCongestionLevel(int32_t level) {
    if (level < 0) return 0;
    if (level > 100) return 100;
    return level;
}

double AtLeastMinimumPortThrottle(double rate) {
    if (rate < kMinimumPortThrottle) {
        OVLTraceMessage(
            "(CML)\tPortThrottle: [%f] is less than minimum value: [%f], reset to minimum value: "
            "[%f].",
            rate, kMinimumPortThrottle, kMinimumPortThrottle);
        return kMinimumPortThrottle;
    }
    return rate;
}

double EffectivePortThrottle(int32_t congestionLevel, double rate) {
    // The int level times the double rate is computed in double. For example, level 50 at rate 15
    // gives 7.5, and level 2 at rate 15 gives 0.3, which is raised to 0.5.
    return AtLeastMinimumPortThrottle(congestionLevel * rate / 100);
}

bool IsAcceptableActivationStatus(int32_t status) {
    if (status >= 0 && status <= 4) return true;
    OVLTraceMessage("(CML)\tProcessActivateDialer(): Invalid dialer status: [%d] ignored.", status);
    return false;
}
