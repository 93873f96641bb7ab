/*
 * Measures, over windows of call attempts, the share of INVITEs the gateway refused for lack of
 * resources, and reacts to that share. Each call to CalculateResNotAvailRate reads the server's
 * running counters and subtracts the snapshot taken when the window started. A window is judged
 * only once it holds SIP_CAPACITY_WINDOW_CALLS attempts: a rate above the alert threshold is
 * reported, and when throttle-down is enabled the port throttle is lowered through the apply
 * callback. TrackConfiguredThrottle keeps the base throttle that the step size and the floor are
 * computed from, and tells a throttle this check set apart from one set elsewhere.
 */
#include "telephony/sip/CSipCapacityCheck.h"

#include <cstdio>

#include "logging/OVL.h"
#include "telephony/sip/CSipUATelephonyServer.h"
#include "telephony/sip/SipCoreServices.h"

CSipCapacityCheck::CSipCapacityCheck(CSipUATelephonyServer* server,
                                     std::function<void(double)> apply)
    : m_pServer(server), m_apply(std::move(apply)) {}

// A current throttle equal to m_dLoweredTo is still the one this check applied, so the base is
// kept and later steps count from it. Example: a base of 20 is lowered to 18; if 18 is read next
// time, the base stays 20. If an operator has set 25 instead, 25 becomes the base and m_dLoweredTo
// is cleared.
void CSipCapacityCheck::TrackConfiguredThrottle(double current) {
    // A throttle this check did not set came from configuration or an
    // operator: it becomes the value the floor is measured against.
    if (m_dConfigured <= 0 || current != m_dLoweredTo) {
        m_dConfigured = current;
        m_dLoweredTo = -1;
    }
}

void CSipCapacityCheck::CalculateResNotAvailRate() {
    const uint32_t calls = m_pServer->GetCallsAttempted();
    const uint32_t refusals = m_pServer->GetResourceNotAvailable();
    // Modular differences: the counters only grow, and may wrap.
    const uint32_t attempted = calls - m_nAttemptedAtStart;
    const uint32_t refused = refusals - m_nRefusedAtStart;
    ++m_nWindowCount;
    // Thresholds are whole percents, so an alert value of 1 is compared as a rate of 0.01.
    const double alert = m_nAlert * 0.01;
    const double throttleDown = m_nThrottleDown * 0.01;
    const double current = m_pServer->GetPortThrottle();
    TrackConfiguredThrottle(current);
    const double configured = m_dConfigured;
    // The elapsed time quoted in the reports: one check interval for each call since the window
    // started.
    const int32_t seconds = m_pServer->GetCapacityCheckInterval() * m_nWindowCount;
    // With no attempts the window is neither judged nor restarted, although its count has already
    // grown above.
    if (attempted == 0) return;

    const double rate = static_cast<double>(refused) / attempted;
    OVLTraceMessage(
        "(SipServer)\tCalculateResNotAvailRate(): Calls attempted: [%ld], SNA count: [%d], SNA "
        "rate: [%lf], config-current throttle: [%lf-%lf], alert-throttle threshold: [%lf-%lf].",
        static_cast<long>(attempted), static_cast<int>(refused), rate, configured, current, alert,
        throttleDown);
    if (rate > alert) {
        // A high rate on too few attempts is not reported, and the window goes on collecting.
        if (attempted < SIP_CAPACITY_WINDOW_CALLS) return;  // the window keeps growing
        OVLTraceMessage(
            "(SipServer)\tCalculateResNotAvailRate(): VGW or carrier has been overdialed in the "
            "past %d seconds. SNA Rate: [%lf].",
            seconds, rate);
        ISipCampaignEventReporter* reporter = m_pServer->GetReporter();
        char t1[32], t2[64], t3[96];
        std::snprintf(t1, sizeof t1, "%d", seconds);
        std::snprintf(t2, sizeof t2, "%lf", rate);
        std::snprintf(t3, sizeof t3, "%f-%f", configured, current);
        if (reporter) reporter->ReportEvent3(SIP_EVENT_CAPACITY_ALERT, t1, t2, t3, 480, 10);

        if (m_pServer->IsThrottleDownEnabled() && rate > throttleDown && configured > 0.5) {
            // Example: a base of 20 gives a step of 2, so the throttle goes 20, 18, ... down to
            // 10, and 8 is refused as below half. Under 10 the step is 0.5, so a base of 5 goes
            // down to 2.5.
            const int32_t step = static_cast<int32_t>(configured * 0.1);
            const double lowered = configured < 10 ? current - 0.5 : current - step;
            // current > lowered refuses a step of zero. The other two tests keep the throttle at
            // or above half the base and at or above 0.5.
            if (current > lowered && lowered >= configured * 0.5 && lowered >= 0.5) {
                if (m_apply) m_apply(lowered);
                m_dLoweredTo = lowered;
                OVLTraceMessage(
                    "(SipServer)\tCalculateResNotAvailRate(): Port throttle has been adjusted "
                    "from: [%2.1f] to: [%2.1f].",
                    current, lowered);
                std::snprintf(t1, sizeof t1, "%d", step);
                std::snprintf(t2, sizeof t2, "%d", seconds);
                std::snprintf(t3, sizeof t3, "%f-%f", lowered, configured);
                if (reporter)
                    reporter->ReportEvent3(SIP_EVENT_THROTTLE_LOWERED, t1, t2, t3, 480, 10);
            }
        }
    }
    // Only a window of SIP_CAPACITY_WINDOW_CALLS attempts or more restarts, so a quiet window
    // keeps accumulating rather than being judged on a small count.
    if (attempted >= SIP_CAPACITY_WINDOW_CALLS) {
        m_nWindowCount = 0;
        m_nAttemptedAtStart = calls;
        m_nRefusedAtStart = refusals;
    }
}
